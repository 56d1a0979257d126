// The main of every package's benchmark. A bench builds what it measures over folders and
// variables of its own (a scratch data folder, fixed variables, its own key file), handed over
// through the records the product is wired with, so it leaves the process environment and the
// user's home alone. Like the tests' main, it runs this very executable as a watched child's
// watchdog ("__reap <pid>").
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "procgroup/procgroup.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "__reap") {
    return tovrani::procgroup::RunReaper(std::vector<std::string>(argv + 2, argv + argc));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
