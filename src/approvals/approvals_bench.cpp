// The gate's decision path for an allowed read, timed call by call: CheckRequest answered by
// the mode, CheckRequest answered by a remembered label, and Clear of a read outside the
// project over ten folder scopes where only the last matches. Reports p50 and p99, and beside
// them (floor_p50_us, floor_p99_us) the same decision made raw in the same run: the mode
// compared, the label looked up in a locked set, the path's prefix compared with each folder.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "approvals/approvals.hpp"

namespace tovrani::approvals {
namespace {

void Report(benchmark::State& state, std::vector<double>& ns, const std::string& prefix) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters[prefix + "p50_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters[prefix + "p99_us"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
}

// f timed call by call, then raw as often: the figure and its floor.
template <class F, class R>
void Timed(benchmark::State& state, F&& f, R&& raw) {
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  std::vector<double> floor;
  floor.reserve(ns.size());
  for (std::size_t i = 0; i < ns.size(); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(raw());
    floor.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, ns, "");
  Report(state, floor, "floor_");
}

const Json& Args() {
  static const Json args{{"path", "/work/project/src/main.cpp"}, {"session_id", "s1"}, {"approval_mode", "auto"}};
  return args;
}

void BM_CheckRequestByMode(benchmark::State& state) {
  auto broker = std::make_shared<Broker>();
  Gate gate{broker, "ask", "native"};
  std::string mode = "auto";
  benchmark::DoNotOptimize(mode);
  Timed(
      state, [&] { return gate.CheckRequest("Read /work/project/src/main.cpp", "file_read", "s1", "auto", Args()); },
      [&] { return mode == "auto" || mode == "bypass"; });
}
BENCHMARK(BM_CheckRequestByMode);

void BM_CheckRequestByRememberedLabel(benchmark::State& state) {
  auto broker = std::make_shared<Broker>();
  const std::string label = "Read /work/project/src/main.cpp";
  // Remember the label the way a surface does: allow with remember.
  broker->Publish = [&](const std::string& topic, const Json& data) {
    if (topic == "approval.request") broker->DecideScoped(data["id"].get<std::string>(), true, true);
  };
  for (int i = 0; i < 50; ++i) broker->SetSessionMode("s" + std::to_string(i), "ask");
  Gate gate{broker, "ask", "native"};
  gate.CheckRequest(label, "file_read", "s1", "", Args());
  if (!broker->Remembered("s1", label)) {
    state.SkipWithError("label not remembered");
    return;
  }
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> remembered{{"s1", label}};
  Timed(
      state, [&] { return gate.CheckRequest(label, "file_read", "s1", "", Args()); },
      [&] {
        std::lock_guard lk(mu);
        return remembered.contains({"s1", label});
      });
}
BENCHMARK(BM_CheckRequestByRememberedLabel);

void BM_ClearOutsideReadTenScopes(benchmark::State& state) {
  char tmpl[] = "/tmp/tovrani-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{root};
  std::vector<brelm::scopes::Scope> list;
  for (int i = 0; i < 10; ++i) {
    const std::string dir = root + "/scope" + std::to_string(i) + "/docs";
    std::filesystem::create_directories(dir);
    list.push_back({"path", dir, "ro", ""});
  }
  const std::string target = root + "/scope9/docs/notes/today.md";
  auto set = brelm::scopes::New(list);
  if (!set || set->Clear("ask", "path", target, false)->Value != list.back().Value) {
    state.SkipWithError("the last scope does not clear the target");
    return;
  }
  Timed(
      state, [&] { return set->Clear("ask", "path", target, false).has_value(); },
      [&] {
        const std::string clean = std::filesystem::path(target).lexically_normal().string();
        for (const auto& sc : list) {
          if (clean.starts_with(sc.Value) && (clean.size() == sc.Value.size() || clean[sc.Value.size()] == '/')) {
            return true;
          }
        }
        return false;
      });
}
BENCHMARK(BM_ClearOutsideReadTenScopes);

}  // namespace
}  // namespace tovrani::approvals
