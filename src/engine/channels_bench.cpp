// An approved sender's chat message from the adapter's Turn call to the start of the engine
// turn (the model is left out: the turn returns at once), over a real channels.db and
// sessions.db and the engine's channel bridge. Reports p50 and p99 in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "channels/manager.hpp"
#include "channels/store.hpp"
#include "engine/bridges.hpp"
#include "fakes/test_support.hpp"
#include "session/session.hpp"

namespace tovrani::engine {
namespace {

using Clock = std::chrono::steady_clock;

class QuietAdapter final : public channels::Adapter {
 public:
  channels::Manifest Manifest() const override {
    channels::Manifest m;
    m.ID = "bench";
    m.Caps.TextLimit = 4096;
    return m;
  }
  base::Result<channels::Receipt> Send(const base::Context&, const channels::Target&,
                                       const channels::Outbound&) override {
    return channels::Receipt{"1", {}};
  }
  base::Status Start(const base::Context&, const std::string&, const channels::Deps&) override { return {}; }
};

void BM_ApprovedMessageToTurnStart(benchmark::State& state) {
  tovrani::testing::TempDir dir;
  auto store = channels::Store::Open(dir.path());
  auto sessions = session::Store::Open(dir.path());
  if (!store || !sessions) {
    state.SkipWithError("stores did not open");
    return;
  }
  auto bus = bus::Bus::New("");
  Bridges br;
  br.Bus = bus;
  br.Sessions = [s = *sessions] { return s; };
  br.ArtifactWait = std::chrono::milliseconds(0);
  Clock::time_point sent;
  std::vector<double> ms;
  br.RunChannel = [&](const base::Context&, const chat::TurnRequest&) {
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    chat::Turn t;
    t.Answer = "ok";
    return t;
  };
  auto m = std::make_shared<channels::Manager>();
  m->store = *store;
  m->turn = [&br](const base::Context& ctx, const channels::Inbound& in, const std::string& key,
                  const channels::ProgressFunc& progress) { return br.ChannelTurn(ctx, in, key, progress); };
  auto code = (*store)->Challenge("bench", "", "7", "@bench");
  (void)(*store)->Approve("bench", code.value_or(""));
  channels::AccountConfig cfg;
  cfg.Channel = "bench";
  auto adapter = std::make_shared<QuietAdapter>();
  int64_t n = 0;
  for (auto _ : state) {
    channels::Inbound in;
    in.Target = {"bench", "", "7", "direct", ""};
    in.From = {"7", "@bench"};
    in.EventID = "e" + std::to_string(++n);
    in.Text = "what changed in the parser?";
    sent = Clock::now();
    auto out = m->entry(base::Context::Background(), adapter, cfg, in);
    benchmark::DoNotOptimize(out);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  (void)(*sessions)->Close();
  (void)(*store)->Close();
}
BENCHMARK(BM_ApprovedMessageToTurnStart)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrani::engine
