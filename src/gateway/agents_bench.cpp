// GET /api/agents over 300 agents, each in its vaulet folder, 30 of them with a stored override
// in models.db: the handler's time per call (p50_us, p99_us; goal: p50 within 10 ms). Beside
// it (floor_p50_us): loading the same vaulet folders alone, which every listing must do.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/agents.hpp"
#include "fakes/test_support.hpp"
#include "gateway/routes_test_util.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::gateway {
namespace {

namespace fs = std::filesystem;

// Sets the number of folders written; the label text in BM_AgentList states the same 300 by hand
// and has to follow a change here.
constexpr int kAgents = 300;

void writeAgents(const fs::path& data) {
  for (int i = 0; i < kAgents; ++i) {
    const std::string name = "agent" + std::to_string(i);
    const fs::path v = data / "vaulets" / name;
    fs::create_directories(v);
    std::ofstream(v / "vaulet.json") << R"({"name":")" << name << R"(","agent":{"name":")" << name
                                     << R"(","system":"You look things up.","model":"m","tools":["file_read"],)"
                                     << R"("schedule":"1h","task":"check the queue"}})";
    // Every tenth agent gets a row, and half of those rows are disabled: agent0 and agent20 are
    // stored enabled, agent10 and agent30 disabled.
    if (i % 10 == 0) (void)agents::Set(data.string(), name, "m-override", i % 20 == 0);
  }
}

// Runs f n times and returns the times in microseconds in ascending order, so a caller can pick a
// percentile by index.
template <class F>
std::vector<double> Times(int n, F&& f) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

void BM_AgentList(benchmark::State& state) {
  tovrani::testing::TempDir dir;
  writeAgents(dir.path());
  Gateway g;
  g.Shared.DataDir = dir.path();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto w = routetest::Get(g.Agents, &AgentFeature::handleAgentList);
    const double d = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    // The check comes after the clock has stopped, so it adds nothing to the sample, and a failed
    // listing ends the run instead of being counted as a fast one.
    if (w.status != 200) {
      state.SkipWithError("list failed");
      return;
    }
    us.push_back(d);
    // Manual time is given in seconds, hence the division: 2500 us is reported as 0.0025.
    state.SetIterationTime(d / 1e6);
  }
  std::sort(us.begin(), us.end());
  // The floor takes as many samples as the listing did, so the emptiness check below covers both
  // vectors.
  const auto floor = Times(static_cast<int>(us.size()), [&] { benchmark::DoNotOptimize(vaulet::Load(dir.path())); });
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // With 50 samples the index is 50 * 99 / 100 = 49, the slowest call; the median above is index
    // 25.
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["floor_p50_us"] = floor[floor.size() / 2];
  }
  state.SetLabel("goal: p50_us <= 10000 (300 agents)");
}
BENCHMARK(BM_AgentList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace tovrani::gateway
