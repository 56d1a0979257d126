// Speed of the file tools on a large file and of the line diff at its size limit. Each
// benchmark reports p50 and p99 of single runs.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "brelm/tools/fileops/fileops.hpp"

namespace fo = tovrani::brelm::tools::fileops;
using Json = fo::Json;

namespace {

double Percentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  if (s.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(s.size()))) - 1;
  return s[std::min(i, s.size() - 1)];
}

void Percentiles(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(40)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return Percentile(v, 0.50); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return Percentile(v, 0.99); })
      ->ReportAggregatesOnly(true);
}

// A 10 MB project file of 200,000 numbered lines.
struct BigFile {
  std::string root;
  std::string path;
  int lines = 0;
  BigFile() {
    char tmpl[] = "/tmp/tovrani-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    path = root + "/big.txt";
    std::ofstream out(path);
    std::string line;
    for (std::size_t size = 0; size < 10'000'000; ++lines) {
      line = fmt::format("line {:07d} of the large benchmark file, padded to fifty\n", lines);
      out << line;
      size += line.size();
    }
  }
  ~BigFile() { std::filesystem::remove_all(root); }
};

BigFile& Big() {
  static BigFile f;
  return f;
}

// n lines joined by newlines (no final newline, so exactly n lines to align).
std::string Numbered(int n, int changed) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += '\n';
    s += i == changed ? "changed line" : fmt::format("line {} of the text", i);
  }
  return s;
}

void BM_ReadRangeAtTheEnd(benchmark::State& state) {
  fo::Handler h;
  h.Root = Big().root;
  Json args = {{"path", "big.txt"}, {"start_line", Big().lines - 50}, {"end_line", Big().lines}};
  for (auto _ : state) {
    Json r = h.Handle("file_read", args);
    if (r["shown_lines"][1] != Big().lines) state.SkipWithError("wrong range");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadRangeAtTheEnd)->Apply(Percentiles);

void BM_EditOneLine(benchmark::State& state) {
  fo::Handler h;
  h.Root = Big().root;
  h.Gate = std::make_shared<tovrani::brelm::AllowAll>();
  std::string a = fmt::format("line {:07d} of the large", Big().lines / 2);
  std::string b = a + " (edited)";
  bool forward = true;
  for (auto _ : state) {
    Json r =
        h.Handle("file_edit", {{"path", "big.txt"}, {"old_string", forward ? a : b}, {"new_string", forward ? b : a}});
    if (r.value("ok", false) != true) state.SkipWithError(r.dump().c_str());
    forward = !forward;
  }
}
BENCHMARK(BM_EditOneLine)->Apply(Percentiles);

void BM_DiffHundredThousandLines(benchmark::State& state) {
  std::string a = Numbered(100000, -1), b = Numbered(100000, 5000);
  for (auto _ : state) benchmark::DoNotOptimize(fo::MakeDiff(a, b, "f"));
}
BENCHMARK(BM_DiffHundredThousandLines)->Apply(Percentiles);

void BM_DiffTwoThousandLines(benchmark::State& state) {
  std::string a = Numbered(2000, -1), b = Numbered(2000, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(fo::MakeDiff(a, b, "f"));
}
BENCHMARK(BM_DiffTwoThousandLines)->Apply(Percentiles);

}  // namespace
