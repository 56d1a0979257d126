// The engine's own costs on the hot paths of a turn, with the model taken out: the latency of
// one streamed chunk from the provider's callback to a bus subscriber's "model.token", and the
// time from the entry point to "chat.start" of a stored turn (real sessions.db).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "chat/chat.hpp"
#include "chat/context.hpp"

namespace tovrani::chat {
namespace {

using Clock = std::chrono::steady_clock;

struct BenchDir {
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovrani-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// A backend that answers at once: n chunks of text, each stamped just before its callback.
class StreamProvider final : public provider::Provider {
 public:
  explicit StreamProvider(int n) : n_(n), sent_(n) {}
  base::Result<provider::ChatResponse> Chat(const base::Context&, const std::string&,
                                            const std::vector<provider::Message>&,
                                            const std::vector<provider::ToolDef>&,
                                            provider::ChatOptions opts) override {
    for (int i = 0; i < n_; ++i) {
      sent_[i] = Clock::now();
      if (opts.OnToken) opts.OnToken("tok ");
      took_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_[i]).count());
      // A model streams at most a few hundred chunks a second; leave the subscriber room.
      if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    provider::ChatResponse r;
    r.Content = "done";
    r.PromptTokens = 10;
    r.CompletionTokens = n_;
    return r;
  }
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context&) override { return {}; }
  const std::vector<Clock::time_point>& Sent() const { return sent_; }
  std::vector<double>& Took() { return took_; }

 private:
  int n_;
  std::vector<Clock::time_point> sent_;
  std::vector<double> took_;  // microseconds inside the engine's callback, per chunk
};

std::shared_ptr<Engine> NewEngine(std::shared_ptr<provider::Provider> prov, const std::filesystem::path& dir) {
  auto e = std::make_shared<Engine>(ToolHintMap{}, std::make_shared<base::Timers>());
  e->Prov = std::move(prov);
  e->Model = "m";
  e->Bus = bus::Bus::New("");
  e->Traces = trace::Store::Open(dir, std::make_shared<trace::Bus>());
  e->ModelSettings = [](const base::Context&, const std::string& m) {
    ctxwin::Settings s;
    s.Model = m;
    s.ContextWindow = 8192;
    s.BudgetChars = 18576;
    return s;
  };
  return e;
}

// Per streamed chunk: provider callback → subscriber. Reports p50 and p99 in microseconds, and
// beside them the same hop for bare events published on a bus (floor_p50_us, floor_p99_us).
void BM_TokenToSubscriber(benchmark::State& state) {
  BenchDir dir;
  const int n = 2048;
  auto prov = std::make_shared<StreamProvider>(n);
  auto e = NewEngine(prov, dir.path);
  std::vector<double> lat_us;
  for (auto _ : state) {
    auto sub = e->Bus->Subscribe("model.token");
    std::vector<std::pair<int64_t, Clock::time_point>> got;
    got.reserve(n);
    std::thread reader([&] {
      while (auto ev = sub.Ch->Recv()) {
        auto now = Clock::now();
        got.emplace_back(ev->Get("stream_seq")->get<int64_t>(), now);
      }
    });
    e->Run(base::Context::Background(),
           chat::TurnRequest{.ChatID = "bench", .Model = "m", .Message = "hi", .Think = false});
    sub.Cancel();
    reader.join();
    for (const auto& [seq, at] : got) {
      if (seq < 1 || seq > n) continue;
      lat_us.push_back(std::chrono::duration<double, std::micro>(at - prov->Sent()[seq - 1]).count());
    }
  }
  std::sort(lat_us.begin(), lat_us.end());
  if (!lat_us.empty()) {
    state.counters["p50_us"] = lat_us[lat_us.size() / 2];
    state.counters["p99_us"] = lat_us[lat_us.size() * 99 / 100];
    state.counters["received"] = static_cast<double>(lat_us.size());
  }
  // The floor: the same number of bare "model.token" events published straight onto a bus with
  // the same kind of subscriber thread, read in the same run.
  std::vector<double> floor_us;
  for (int round = 0; round < 4; ++round) {
    auto bare = bus::Bus::New("");
    auto sub = bare->Subscribe("model.token");
    std::vector<std::pair<int64_t, Clock::time_point>> got;
    got.reserve(n);
    std::vector<Clock::time_point> sent(n);
    std::thread reader([&] {
      while (auto ev = sub.Ch->Recv()) got.emplace_back(ev->Get("stream_seq")->get<int64_t>(), Clock::now());
    });
    for (int i = 0; i < n; ++i) {
      sent[i] = Clock::now();
      bare->Publish("model.token", "chat", Json{{"chat_id", "bench"}, {"stream_seq", i + 1}, {"text", "tok "}});
      if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sub.Cancel();
    reader.join();
    for (const auto& [seq, at] : got) {
      if (seq >= 1 && seq <= n)
        floor_us.push_back(std::chrono::duration<double, std::micro>(at - sent[seq - 1]).count());
    }
  }
  std::sort(floor_us.begin(), floor_us.end());
  if (!floor_us.empty()) {
    state.counters["floor_p50_us"] = floor_us[floor_us.size() / 2];
    state.counters["floor_p99_us"] = floor_us[floor_us.size() * 99 / 100];
  }
  // The engine's own work per chunk, without the subscriber thread's wake-up.
  auto& took = prov->Took();
  std::sort(took.begin(), took.end());
  if (!took.empty()) state.counters["callback_p99_us"] = took[took.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TokenToSubscriber)->Unit(benchmark::kMillisecond)->Iterations(20);

// Entry point to "chat.start" for a stored turn: stall guard, registrations, the user message,
// the run start and the model touch on a real sessions.db.
// Argument 1: stored (a real sessions.db); 0: the same turn without a store, which leaves the
// engine's own share.
void BM_EntryToChatStart(benchmark::State& state) {
  BenchDir dir;
  auto e = NewEngine(std::make_shared<StreamProvider>(1), dir.path);
  if (state.range(0) == 1) {
    auto store = session::Store::Open(dir.path);
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      return;
    }
    e->Sessions = *store;
  }
  e->RegisterApprovalMode = [](const std::string&, const std::string&) {};
  e->RegisterScopes = [](const std::string&, const std::vector<std::string>&) {};
  e->CancelPending = [](const std::string&) {};
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    auto sub = e->Bus->Subscribe("chat.start");
    auto t0 = Clock::now();
    e->Run(base::Context::Background(), chat::TurnRequest{.ChatID = "bench-" + std::to_string(++i),
                                                          .SessionID = "s-bench",
                                                          .Model = "m",
                                                          .Message = "hi",
                                                          .Think = false});
    auto ev = sub.Ch->TryRecv();
    sub.Cancel();
    if (!ev) {
      state.SkipWithError("no chat.start");
      return;
    }
    // The event's own time stamp is set at Publish.
    auto published = ev->TS;
    auto wall_t0 = std::chrono::system_clock::now() - (Clock::now() - t0);
    double d = std::chrono::duration<double, std::micro>(published - wall_t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(BM_EntryToChatStart)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);


// History assembly for a long session: the replay under its summary (one read of all 10,000
// stored messages) and the context manifest over the finished package, as a turn runs them
// before its first model call. "read_ms" is the store's read alone, the floor of the whole.
void BM_HistoryAssembly(benchmark::State& state) {
  BenchDir dir;
  auto opened = session::Store::Open(dir.path);
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  auto store = *opened;
  const int n = static_cast<int>(state.range(0));
  const std::string text(400, 'x');
  for (int i = 1; i <= n; ++i) {
    if (!store->AddMessage("s-long", "m-" + std::to_string(i), i % 2 ? "user" : "assistant", text, "")) {
      state.SkipWithError("append failed");
      return;
    }
  }
  (void)store->AddMessage("s-long", "m-now", "user", "the new question", "");
  ctxwin::Settings settings;
  settings.ContextWindow = 1 << 20;
  settings.BudgetChars = 4 << 20;
  std::vector<double> total_ms, read_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto msgs = store->Messages("s-long");
    read_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(msgs);

    auto t1 = Clock::now();
    HistoryReplay replay = SessionContext(store.get(), "s-long", "m-now", settings);
    std::vector<provider::Message> pkg;
    pkg.reserve(replay.Messages.size() + 2);
    provider::Message sys;
    sys.Role = "system";
    sys.Content = kToolsPrompt;
    pkg.push_back(std::move(sys));
    for (auto& m : replay.Messages) pkg.push_back(std::move(m));
    provider::Message user;
    user.Role = "user";
    user.Content = "the new question";
    user.ID = "m-now";
    pkg.push_back(std::move(user));
    ManifestInput in{.SessionID = "s-long",
                     .MessageID = "m-now",
                     .SystemPrompt = kToolsPrompt,
                     .Owner = "tovrani_managed",
                     .Messages = &pkg,
                     .DispatchMode = "stateless_full_context",
                     .KnownSeq = &replay.Seqs};
    Json f = ContextManifestFields(store.get(), in);
    total_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    if (f["raw_seq"].size() != static_cast<std::size_t>(n)) {
      state.SkipWithError("short replay");
      return;
    }
  }
  std::sort(total_ms.begin(), total_ms.end());
  std::sort(read_ms.begin(), read_ms.end());
  state.counters["p50_ms"] = total_ms[total_ms.size() / 2];
  state.counters["p99_ms"] = total_ms[total_ms.size() * 99 / 100];
  state.counters["read_ms"] = read_ms[read_ms.size() / 2];
}
BENCHMARK(BM_HistoryAssembly)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace tovrani::chat
