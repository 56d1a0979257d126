// The main of every package's benchmark. A bench runs the product's code the way a test does, so
// it gets what a test gets from ctest (tovrani_test_env): a home of its own, here a scratch folder
// made for the run and removed after it, with TOVRANI_DATA_DIR and the XDG folders unset. Whatever
// the code under measure would write into the user's real home (the data folder
// ~/.local/share/tovrani: vaulets.db, vezi_traces.jsonl, …) lands there, and is named on standard
// error, since a bench should keep its files in folders of its own. Like the tests' main, it runs
// this very executable as a watched child's watchdog ("__reap <pid>").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/test_support.hpp"
#include "procgroup/procgroup.hpp"

namespace {

// Every entry under home, relative to it.
std::vector<std::string> Left(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), home, ec).string());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "__reap") {
    return tovrani::procgroup::RunReaper(std::vector<std::string>(argv + 2, argv + argc));
  }
  tovrani::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  for (const char* name :
       {"TOVRANI_DATA_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    ::unsetenv(name);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto left = Left(home.path());
  if (!left.empty()) {
    std::cerr << "bench: wrote " << left.size() << " entries into its home instead of a folder of its own:";
    for (std::size_t i = 0; i < left.size() && i < 8; ++i) std::cerr << " " << left[i];
    std::cerr << "\n";
  }
  return 0;
}
