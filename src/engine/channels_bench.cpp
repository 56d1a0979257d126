// An approved sender's chat message from the adapter's entry to the engine turn's "chat.start",
// over a real channels.db and sessions.db, the engine's channel bridge and the chat engine built
// as the engine host builds it (its model is the fake model server). The floor, in the same run
// and on the same engine, session and message: the engine's own RunChannel called directly, to
// the same event. Counters: value_p50_ms/value_p99_ms (the channel path), floor_p50_ms/floor_p99_ms.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "approvals/approvals.hpp"
#include "authz/authz.hpp"
#include "brelm/tools/todo/todo.hpp"
#include "bus/bus.hpp"
#include "channels/manager.hpp"
#include "channels/store.hpp"
#include "engine/bridges.hpp"
#include "engine/host.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/test_support.hpp"
#include "questions/questions.hpp"
#include "registry/registry.hpp"
#include "runtimes/runtimes.hpp"
#include "session/session.hpp"
#include "supervisor/supervisor.hpp"
#include "trace/trace.hpp"

namespace tovrani::engine {
namespace {

using Clock = std::chrono::system_clock;  // the clock of an event's time stamp

// Stands in for a chat platform without any network: Start does nothing and Send answers at once
// with a fixed receipt, so the timings hold no platform delay.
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

// Sorts its own copy, so the caller's samples keep their order. The index is size * p / 100, held
// to the last element: 300 samples give index 150 for p50 and 297 for p99. At least one sample is
// needed, as size() - 1 would wrap around on an empty vector.
double Pct(std::vector<double> xs, int p) {
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, xs.size() * static_cast<std::size_t>(p) / 100)];
}

// The newest chat.start on the queue, or nothing.
std::optional<bus::Event> LastStart(const bus::Subscription& sub) {
  // Empties the queue without blocking, so a start left from one measurement cannot be taken for
  // the next one's. The event must already be queued when this is called, which is why it follows
  // the turn's return.
  std::optional<bus::Event> last;
  while (auto e = sub.Ch->TryRecv()) last = std::move(*e);
  return last;
}

void BM_ApprovedMessageToChatStart(benchmark::State& state) {
  const std::string kMessage = "what changed in the parser?";
  tovrani::testing::TempDir dir;
  auto fake = fakes::FakeModelServer::Start({{"models", {{{"name", "m"}, {"capabilities", {"completion"}}}}},
                                             {"default_reply", {{"events", {{{"text", "ok"}}}}}}});
  auto store = channels::Store::Open(dir.path());
  auto sessions = session::Store::Open(dir.path());
  if (!fake || !store || !sessions) {
    state.SkipWithError("the fake model server or the stores did not start");
    return;
  }
  auto bus = bus::Bus::New("");
  auto reg = std::make_shared<registry::Registry>();
  auto sup = std::make_shared<supervisor::Supervisor>();
  // RegistryState receives a bare pointer, so reg has to stay alive for as long as the policy is
  // used.
  auto policy = std::make_shared<authz::Policy>(std::make_shared<authz::RegistryState>(reg.get()));
  sup->Reg = reg;
  sup->Bus = bus;
  sup->Policy = policy;
  auto timers = std::make_shared<base::Timers>();
  auto resolver = runtimes::New((*fake)->URL(), (*fake)->URL() + "/v1", "", timers, base::env::Vars::Fixed({}),
                                std::filesystem::path(dir.path()) / "secret.key");
  resolver->DataDir = dir.path();
  ChatParts parts;
  parts.Resolver = resolver;
  parts.Model = "m";
  parts.Sup = sup;
  parts.Reg = reg;
  parts.Bus = bus;
  parts.Policy = policy;
  parts.Sessions = *sessions;
  parts.Data = dir.path();
  parts.SpillDir = dir.path() + "/toolspill";
  parts.Broker = std::make_shared<approvals::Broker>();
  parts.Questions = std::make_shared<questions::Broker>();
  parts.Todos = brelm::tools::todo::NewStore();
  parts.Settings = [] { return auth::Creds{}; };
  auto chat = BuildChatEngine(parts, timers);
  chat->Traces = trace::Store::Open(dir.path(), std::make_shared<trace::Bus>());  // not the user's data folder

  Bridges br;
  br.Bus = bus;
  br.Chat = chat;
  br.Sessions = [s = *sessions] { return s; };
  br.ArtifactGrace = [] {};
  // Both measured paths end in this same RunChannel on the same engine, so the difference between
  // them is the work of the channel manager and the bridge.
  br.RunChannel = [chat](const base::Context& ctx, const chat::TurnRequest& req) { return chat->RunChannel(ctx, req); };
  auto m = std::make_shared<channels::Manager>(nullptr);
  // The turn callback below holds br by reference; br is declared before the manager and is
  // therefore destroyed after it.
  m->store = *store;
  m->turn = [&br](const base::Context& ctx, const channels::Inbound& in, const std::string& key,
                  const channels::ProgressFunc& progress) { return br.ChannelTurn(ctx, in, key, progress); };
  // Pairs the sender before timing begins. Channel "bench" and user "7" must match the account and
  // the inbound messages built below, or the approval would belong to someone else.
  auto code = (*store)->Challenge("bench", "", "7", "@bench");
  (void)(*store)->Approve("bench", code.value_or(""));
  channels::AccountConfig cfg;
  cfg.Channel = "bench";
  auto adapter = std::make_shared<QuietAdapter>();
  // Subscribed before the first message, so that each start lands on this queue.
  auto starts = bus->Subscribe("chat.start");

  std::vector<double> value, floor;
  std::string session_id;
  int64_t n = 0;
  for (auto _ : state) {
    // The channel's path, then the engine's own start of the same turn in the same session.
    channels::Inbound in;
    in.Target = {"bench", "", "7", "direct", ""};
    in.From = {"7", "@bench"};
    // Gives every message a fresh id (e1, e2 and so on), so none looks like a repeat of an earlier
    // one.
    in.EventID = "e" + std::to_string(++n);
    in.Text = kMessage;
    // The interval ends at the event's own time stamp, not when entry returns, so the model's
    // reply after chat.start is left out. Both ends need the same clock for the subtraction to
    // mean anything.
    auto t0 = Clock::now();
    auto out = m->entry(base::Context::Background(), adapter, cfg, in);
    benchmark::DoNotOptimize(out);
    auto ev = LastStart(starts);
    if (!ev) {
      state.SkipWithError("no chat.start from the channel's turn");
      // SkipWithError does not leave a range-based loop by itself, hence the explicit break.
      break;
    }
    value.push_back(std::chrono::duration<double, std::milli>(ev->TS - t0).count());
    // Learned from the first channel turn, before the first floor turn runs, so the floor uses the
    // session the channel path created.
    if (session_id.empty()) {
      if (const auto* s = ev->Get("session_id"); s && s->is_string()) session_id = s->get<std::string>();
    }
    chat::TurnRequest req{
        .ChatID = "c-floor-" + std::to_string(n), .SessionID = session_id, .Message = kMessage, .Tools = true};
    t0 = Clock::now();
    auto turn = chat->RunChannel(base::Context::Background(), req);
    benchmark::DoNotOptimize(turn);
    ev = LastStart(starts);
    if (!ev) {
      state.SkipWithError("no chat.start from the engine's own turn");
      break;
    }
    floor.push_back(std::chrono::duration<double, std::milli>(ev->TS - t0).count());
  }
  // Pct needs at least one sample, and a loop that stopped early may have left either vector
  // empty.
  if (!value.empty() && !floor.empty()) {
    state.counters["value_p50_ms"] = Pct(value, 50);
    state.counters["value_p99_ms"] = Pct(value, 99);
    state.counters["floor_p50_ms"] = Pct(floor, 50);
    state.counters["floor_p99_ms"] = Pct(floor, 99);
  }
  starts.Cancel();
  (void)(*sessions)->Close();
  (void)(*store)->Close();
}
// The fixed count gives each percentile 300 samples when the loop completes. The time the library
// reports spans both full turns of an iteration, replies included, so the counters are the figures
// to read.
BENCHMARK(BM_ApprovedMessageToChatStart)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrani::engine
