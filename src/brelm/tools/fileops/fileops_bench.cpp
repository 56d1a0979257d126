// Speed of the file tools on a large file and of the line diff at its size limit. Each
// benchmark reports p50 and p99 of single runs, and its *_Floor beside it the same work done raw
// in the same run: the file read whole and its last lines cut out; the file read, the line
// replaced and written back through the atomic helper; the two texts split into lines and
// compared line by line.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.hpp"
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

void BM_ReadRangeAtTheEnd_Floor(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = tovrani::base::ReadRegularFile(Big().path, 64u << 20).value_or("");
    // Back from the end to just after the 51st line break: the last 50 lines.
    std::size_t at = text.size();
    for (int n = 0; at > 0; --at) {
      if (text[at - 1] == '\n' && ++n == 51) break;
    }
    std::string tail = text.substr(at);
    benchmark::DoNotOptimize(tail);
  }
}
BENCHMARK(BM_ReadRangeAtTheEnd_Floor)->Apply(Percentiles);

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

void BM_EditOneLine_Floor(benchmark::State& state) {
  std::string a = fmt::format("line {:07d} of the large", Big().lines / 2);
  std::string b = a + " (edited)";
  bool forward = true;
  for (auto _ : state) {
    std::string text = tovrani::base::ReadRegularFile(Big().path, 64u << 20).value_or("");
    const std::string& from = forward ? a : b;
    const std::size_t at = text.find(from);
    if (at == std::string::npos) state.SkipWithError("line not found");
    text.replace(at, from.size(), forward ? b : a);
    if (!tovrani::base::WriteFileAtomic(Big().path, text, static_cast<std::filesystem::perms>(0644))) {
      state.SkipWithError("write failed");
    }
    forward = !forward;
  }
  if (!forward) {  // leave the file as the other benchmarks expect it
    std::string text = tovrani::base::ReadRegularFile(Big().path, 64u << 20).value_or("");
    text.replace(text.find(b), b.size(), a);
    (void)tovrani::base::WriteFileAtomic(Big().path, text, static_cast<std::filesystem::perms>(0644));
  }
}
BENCHMARK(BM_EditOneLine_Floor)->Apply(Percentiles);

// The floor of the diffs: both texts split into lines and compared position by position.
std::size_t LinesThatDiffer(const std::string& a, const std::string& b) {
  auto lines = [](const std::string& t) {
    std::vector<std::string_view> out;
    std::string_view v(t);
    for (std::size_t at = 0;;) {
      const std::size_t nl = v.find('\n', at);
      out.push_back(v.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    return out;
  };
  auto la = lines(a), lb = lines(b);
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::min(la.size(), lb.size()); ++i) n += la[i] != lb[i];
  return n + std::max(la.size(), lb.size()) - std::min(la.size(), lb.size());
}

void BM_DiffHundredThousandLines(benchmark::State& state) {
  std::string a = Numbered(100000, -1), b = Numbered(100000, 5000);
  for (auto _ : state) benchmark::DoNotOptimize(fo::MakeDiff(a, b, "f"));
}
BENCHMARK(BM_DiffHundredThousandLines)->Apply(Percentiles);

void BM_DiffHundredThousandLines_Floor(benchmark::State& state) {
  std::string a = Numbered(100000, -1), b = Numbered(100000, 5000);
  for (auto _ : state) benchmark::DoNotOptimize(LinesThatDiffer(a, b));
}
BENCHMARK(BM_DiffHundredThousandLines_Floor)->Apply(Percentiles);

void BM_DiffTwoThousandLines(benchmark::State& state) {
  std::string a = Numbered(2000, -1), b = Numbered(2000, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(fo::MakeDiff(a, b, "f"));
}
BENCHMARK(BM_DiffTwoThousandLines)->Apply(Percentiles);

void BM_DiffTwoThousandLines_Floor(benchmark::State& state) {
  std::string a = Numbered(2000, -1), b = Numbered(2000, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(LinesThatDiffer(a, b));
}
BENCHMARK(BM_DiffTwoThousandLines_Floor)->Apply(Percentiles);

}  // namespace
