// Symbol extraction on one thread over a corpus folder (TOVRANI_BENCH_CORPUS): every source
// file is read into memory first, then extracted in a loop; the rate is bytes per CPU second.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "brelm/tools/lumaweb/lumaweb.hpp"

namespace {

namespace fs = std::filesystem;
using tovrani::brelm::tools::lumaweb::extract;
using tovrani::brelm::tools::lumaweb::langOfPath;

// Measures how fast extract turns source text into symbols. The file list is built on the first
// call of the benchmark function and kept for later calls, each entry carrying the three arguments
// extract takes. An unset variable or an unreadable folder leaves the list empty, and the
// benchmark then reports an error instead of a rate.
struct Source {
  std::string path, lang, text;
};

const std::vector<Source>& corpus() {
  static const std::vector<Source> files = [] {
    std::vector<Source> out;
    const char* dir = std::getenv("TOVRANI_BENCH_CORPUS");
    if (!dir) return out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::string p = it->path().string();
      std::string lang = langOfPath(p);
      // Skips files above 2 << 20 = 2097152 bytes, the indexer's own limit. A failed file_size
      // returns the largest value, so it is skipped too.
      if (lang.empty() || it->file_size(ec) > (2u << 20)) continue;
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back({p, lang, ss.str()});
    }
    return out;
  }();
  return files;
}

void BM_Extract(benchmark::State& state) {
  const auto& files = corpus();
  if (files.empty()) {
    state.SkipWithError("set TOVRANI_BENCH_CORPUS to a folder of source files");
    return;
  }
  int64_t bytes = 0;
  std::size_t symbols = 0;
  for (auto _ : state) {
    for (const auto& f : files) {
      auto syms = extract(f.text, f.path, f.lang);
      symbols += syms.size();
      bytes += static_cast<int64_t>(f.text.size());
    }
  }
  // Keeps the symbol count observable, so the extraction cannot be optimized away as unused.
  benchmark::DoNotOptimize(symbols);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
