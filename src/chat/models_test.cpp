// Model records without a model server: warm-ups held in their backend resolution, stopping,
// the idle reaper under an injected clock, runtime kinds and the session nonce.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "chat/chat.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::chat {
namespace {

using namespace std::chrono_literals;
using tovrani::testing::Eventually;

// A backend that answers nothing; only its presence matters to a warm-up.
class NullProvider final : public provider::Provider {
 public:
  base::Result<provider::ChatResponse> Chat(const base::Context&, const std::string&,
                                            const std::vector<provider::Message>&,
                                            const std::vector<provider::ToolDef>&, provider::ChatOptions) override {
    return provider::ChatResponse{};
  }
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context&) override { return {}; }
};

// Drives a real Engine with an injected clock and resolver, and listens to its "model." events.
// The clock and release_ are atomic because warm-up and reaper threads read them while the test
// changes them.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e_.Bus = bus::Bus::New("");
    sub_ = e_.Bus->Subscribe("model.");
    e_.Clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock_.load())); };
    // Names beginning "bad" fail to resolve; a held name waits until released.
    e_.Resolve =
        [this](const base::Context&,
               const std::string& m) -> base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> {
      while (m == held_ && !release_) std::this_thread::sleep_for(2ms);
      if (base::HasPrefix(m, "bad")) return base::Fail("no such model " + m);
      return std::pair{std::static_pointer_cast<provider::Provider>(prov_), m};
    };
  }
  // Runs fn while a warm-up of model is held in its resolution (status "loading").
  template <class F>
  void WhileLoading(const std::string& model, F fn) {
    // The held name is set before the thread starts, so the resolver is sure to see it. Ready
    // records "loading" before it resolves, which makes that status visible for as long as the
    // resolver waits.
    held_ = model;
    release_ = false;
    std::thread t([&] { e_.Ready(base::Context::Background(), model); });
    ASSERT_TRUE(Eventually([&] { return Status(model) == "loading"; }));
    fn();
    release_ = true;
    // The join lets the warm-up finish, so after this helper the model is "ready", or "error" for
    // a name beginning "bad".
    t.join();
    held_.clear();
  }
  // An empty string means the model has no record, which differs from every status the engine
  // stores.
  std::string Status(const std::string& model) {
    for (const auto& s : e_.ModelStates()) {
      if (s.Model == model) return s.Status;
    }
    return "";
  }
  // Takes whatever is queued and leaves the queue empty, so a bare call also serves to discard the
  // events of earlier steps.
  std::vector<bus::Event> Events() {
    std::vector<bus::Event> out;
    while (auto ev = sub_.Ch->TryRecv()) out.push_back(std::move(*ev));
    return out;
  }

  Engine e_{ToolHintMap{}, std::make_shared<base::Timers>()};
  bus::Subscription sub_;
  std::atomic<int64_t> clock_{1'700'000'000};
  std::shared_ptr<NullProvider> prov_ = std::make_shared<NullProvider>();
  std::string held_;
  std::atomic<bool> release_{false};
};

// Each name is checked while it is loading, since RuntimeBusy looks at busy and loading records
// only; the cloud and CLI names must leave both runtimes idle.
TEST_F(ModelsTest, RuntimeKindsAndSortedRecords) {
  struct Case {
    std::string model;
    bool ollama, llama;
  } cases[] = {{"qwen3:4b", true, false},
               {"gguf:x.gguf", false, true},
               {"cloud:gpt", false, false},
               {"claude-cli", false, false}};
  for (const auto& c : cases) {
    WhileLoading(c.model, [&] {
      EXPECT_EQ(e_.RuntimeBusy("ollama"), c.ollama) << c.model;
      EXPECT_EQ(e_.RuntimeBusy("llama_cpp"), c.llama) << c.model;
      EXPECT_FALSE(e_.RuntimeBusy("vllm")) << c.model;
    });
    EXPECT_FALSE(e_.RuntimeBusy("ollama")) << c.model;  // ready now
  }
  std::vector<std::string> names;
  for (const auto& s : e_.ModelStates()) names.push_back(s.Model);
  // The cases ran in another order, so this list shows that ModelStates sorts by name.
  EXPECT_EQ(names, (std::vector<std::string>{"claude-cli", "cloud:gpt", "gguf:x.gguf", "qwen3:4b"}));
  EXPECT_TRUE(e_.ModelLoaded("qwen3:4b"));
  EXPECT_FALSE(e_.ModelLoaded("other"));
}

TEST_F(ModelsTest, WarmUpIsOneFlightAndWaitersShareItsError) {
  e_.Ready(base::Context::Background(), "bad-1");
  EXPECT_EQ(Status("bad-1"), "error");
  auto evs = Events();
  // The four are model.loading, model.state with "loading", model.state with "error", and
  // model.ready carrying the error.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0].Topic, "model.loading");
  EXPECT_EQ(evs[3].Topic, "model.ready");
  EXPECT_EQ(*evs[3].Get("error"), "no such model bad-1");
  EXPECT_EQ(*evs[1].Get("last_active"), 1'700'000'000);
  // No role was configured for this model, so the engine's default is reported.
  EXPECT_EQ(*evs[1].Get("role"), "chat");

  // A held warm-up: two more calls join it, and no second flight starts.
  held_ = "bad-2";
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; ++i) calls.emplace_back([&] { e_.Ready(base::Context::Background(), "bad-2"); });
  // Of the three calls one owns the flight and is not counted, so two waiters mean that all three
  // have arrived.
  ASSERT_TRUE(Eventually([&] { return Status("bad-2") == "loading" && e_.ReadyWaiters("bad-2") == 2; }));
  // A caller that gives up returns; the flight goes on.
  auto [gone, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the call, so Ready has to return although the flight is still
  // held; if it waited for the flight, the test would hang here, as release_ is set only
  // afterwards.
  cancel();
  e_.Ready(gone, "bad-2");
  release_ = true;
  for (auto& c : calls) c.join();
  int loading = 0, ready = 0;
  for (const auto& ev : Events()) {
    loading += ev.Topic == "model.loading";
    ready += ev.Topic == "model.ready";
  }
  // Four calls in all, yet one loading and one ready event, because only the owner publishes them.
  EXPECT_EQ(loading, 1);
  EXPECT_EQ(ready, 1);
}

// Walks through StopModel's refusals in the order the code checks them: wrong prefix, active
// model, no Offload hook, then a failing hook, and last a stop that succeeds.
TEST_F(ModelsTest, StopModelTexts) {
  EXPECT_EQ(e_.StopModel(base::Context::Background(), "qwen3:4b").error().Message(),
            "only gguf: models are managed by the llama-server control");
  WhileLoading("gguf:a.gguf", [&] {
    EXPECT_EQ(e_.StopModel(base::Context::Background(), "gguf:a.gguf").error().Message(),
              "gguf:a.gguf is loading \u2014 stop the active turn before stopping its server");
  });
  // The model is ready by now, so the busy check passes and the missing hook is what refuses.
  EXPECT_EQ(e_.StopModel(base::Context::Background(), "gguf:a.gguf").error().Message(),
            "runtime offload is unavailable");
  bool fail = true;
  e_.Offload = [&](const base::Context&, const std::string&) -> base::Status {
    if (fail) return base::Fail("server would not stop");
    return base::Ok();
  };
  EXPECT_EQ(e_.StopModel(base::Context::Background(), "gguf:a.gguf").error().Message(), "server would not stop");
  // A failed stop must keep the record, or the engine would forget a server that is still running.
  EXPECT_TRUE(e_.ModelLoaded("gguf:a.gguf"));
  // Drops the warm-up's events so that the two counted below come from the successful stop alone.
  Events();
  fail = false;
  ASSERT_TRUE(e_.StopModel(base::Context::Background(), "gguf:a.gguf"));
  EXPECT_FALSE(e_.ModelLoaded("gguf:a.gguf"));
  auto evs = Events();
  // The idle state comes first because StopModel drops the record before it announces the offload.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Topic, "model.state");
  EXPECT_EQ(
      *evs[0].Data,
      (Json{{"model", "gguf:a.gguf"}, {"status", "idle"}, {"role", ""}, {"error", ""}, {"last_active", -62135596800}}));
  EXPECT_EQ(evs[1].Topic, "model.offloaded");
  EXPECT_EQ(*evs[1].Data, (Json{{"model", "gguf:a.gguf"}, {"reason", "manual"}}));
}

// Time moves only when clock_ is set, so idle ages are exact, while the reaper itself wakes every
// 5 real milliseconds.
TEST_F(ModelsTest, IdleReaperUnloadsOnlyReadyModelsIdleForTheSpan) {
  std::mutex mu;
  std::vector<std::string> offloaded;
  e_.Offload = [&](const base::Context&, const std::string& m) -> base::Status {
    std::lock_guard lk(mu);
    offloaded.push_back(m);
    // A failing offload must still end in a dropped record, with the error carried in the event.
    if (m == "cloud:x") return base::Fail("nothing to unload");
    return base::Ok();
  };
  const int64_t t0 = clock_;
  e_.Ready(base::Context::Background(), "old");
  e_.Ready(base::Context::Background(), "cloud:x");
  e_.Ready(base::Context::Background(), "bad-day");  // in error: never reaped
  clock_ = t0 + 60;
  e_.Ready(base::Context::Background(), "recent");
  clock_ = t0 + 30 * 60;  // "old" is idle exactly 30 minutes, "recent" 29
  Events();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  e_.StartIdleReaper(ctx, 30min, 5ms);
  // The offloaded event is published before the record is dropped, so once ModelLoaded turns false
  // the event has already been sent.
  ASSERT_TRUE(Eventually([&] { return !e_.ModelLoaded("old") && !e_.ModelLoaded("cloud:x"); }));
  // A day later "recent" is past the span too, and so is "bad-day", which has to survive because
  // its status is "error".
  clock_ = t0 + 24 * 3600;
  ASSERT_TRUE(Eventually([&] { return !e_.ModelLoaded("recent"); }));
  cancel();
  EXPECT_TRUE(e_.ModelLoaded("bad-day"));
  std::map<std::string, Json> off;
  for (const auto& ev : Events()) {
    if (ev.Topic == "model.offloaded") off[*ev.Get("model")] = *ev.Data;
  }
  EXPECT_EQ(off["old"], (Json{{"model", "old"}, {"idle_min", 30}}));
  EXPECT_EQ(off["cloud:x"], (Json{{"model", "cloud:x"}, {"idle_min", 30}, {"error", "nothing to unload"}}));
  // The event reports the configured span, not the measured idle time, so this is 30 although the
  // model sat for almost a day.
  EXPECT_EQ(off["recent"]["idle_min"], 30);
  std::lock_guard lk(mu);
  // Many passes ran, but the first one dropped the record, so "old" was offloaded once.
  EXPECT_EQ(std::count(offloaded.begin(), offloaded.end(), "old"), 1);
}

// Eight random bytes become 16 hex digits. The code is kept per session, so the same id gives the
// same code and another id a different one.
TEST(SessionNonce, StableHexAndRetriedAfterAFailure) {
  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  EXPECT_EQ(e.SessionNonce(""), "");
  std::string a = e.SessionNonce("s1");
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(e.SessionNonce("s1"), a);
  EXPECT_NE(e.SessionNonce("s2"), a);

  bool broken = true;
  e.Random = [&](std::size_t n) -> base::Result<std::string> {
    if (broken) return base::Fail("no entropy");
    return std::string(n, '\x01');
  };
  // A failed draw gives an empty code and stores nothing, which is why the same session succeeds
  // below once randomness works: eight bytes of 0x01 read "01" eight times.
  EXPECT_EQ(e.SessionNonce("s3"), "");
  broken = false;
  EXPECT_EQ(e.SessionNonce("s3"), "0101010101010101");
}

}  // namespace
}  // namespace tovrani::chat
