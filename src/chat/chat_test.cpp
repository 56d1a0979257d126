// The engine's building blocks that need no model: texts, environment, the Turn's JSON, profiles and
// options, retries, the stall guard, live runs, model states, timing and tool declarations.
#include "chat/chat.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/manual_clock.hpp"
#include "fakes/test_support.hpp"
#include "net/http_client.hpp"
#include "procgroup/procgroup.hpp"
#include "provider/api_error.hpp"

namespace tovrani::chat {
namespace {

using namespace std::chrono_literals;

// The byte counts pin the wording of every prompt: even a one-character edit to a text fails here,
// so the number has to change together with the text.
TEST(Texts, PromptsAndReplacementsHaveTheirExactLengths) {
  EXPECT_EQ(kChatPrompt.size(), 111u);
  EXPECT_EQ(kToolsPrompt.size(), 621u);
  EXPECT_EQ(kDelegationPrompt.size(), 1246u);
  EXPECT_EQ(kEmptyReplyToolsText.size(), 226u);
  EXPECT_EQ(kEmptyReplyThinkingText.size(), 89u);
  EXPECT_EQ(kEmptyReplyText.size(), 71u);
  // Without tools the second argument has no effect; the plain chat prompt comes back even when
  // delegation is asked for.
  EXPECT_EQ(Engine::ChatSystemPrompt(false, true), kChatPrompt);
  // The length is exactly the sum of the two prompts, 1867, so nothing may be put between them,
  // not even a newline.
  EXPECT_EQ(Engine::ChatSystemPrompt(true, true).size(), 621u + 1246u);
  EXPECT_EQ(Engine::ChatSystemPrompt(true, false), kToolsPrompt);
}

TEST(Env, VariablesParseOrFallBack) {
  struct Case {
    std::map<std::string, std::string> vars;
    Duration stall;
    int64_t think;
    Duration think_time;
    bool debug;
  };
  // The first row holds the defaults. The stall time-out accepts only a positive duration: zero, a
  // negative value or unreadable text gives 12 minutes again. The thinking budgets are looser: 0
  // and -5 are kept as token budgets and 0 is kept as a time budget, so only unreadable text falls
  // back there.
  const Case cases[] = {
      {{}, 12min, 16000, 6min, false},
      {{{"TOVRANI_STALL_TIMEOUT", "90s"}}, 90s, 16000, 6min, false},
      {{{"TOVRANI_STALL_TIMEOUT", "0"}}, 12min, 16000, 6min, false},
      {{{"TOVRANI_STALL_TIMEOUT", "0s"}}, 12min, 16000, 6min, false},
      {{{"TOVRANI_STALL_TIMEOUT", "abc"}}, 12min, 16000, 6min, false},
      {{{"TOVRANI_STALL_TIMEOUT", "-5s"}}, 12min, 16000, 6min, false},
      {{{"TOVRANI_STALL_TIMEOUT", "-5"}}, 12min, 16000, 6min, false},
      {{{"TOVRANI_THINK_BUDGET", "0"}}, 12min, 0, 6min, false},
      {{{"TOVRANI_THINK_BUDGET", "-5"}}, 12min, -5, 6min, false},
      {{{"TOVRANI_THINK_BUDGET", "abc"}}, 12min, 16000, 6min, false},
      {{{"TOVRANI_THINK_TIME_BUDGET", "90s"}, {"TOVRANI_STALL_DEBUG", "1"}}, 12min, 16000, 90s, true},
      {{{"TOVRANI_THINK_TIME_BUDGET", "0"}}, 12min, 16000, 0s, false},
      {{{"TOVRANI_THINK_TIME_BUDGET", "abc"}}, 12min, 16000, 6min, false},
  };
  for (const auto& c : cases) {
    // The lookup is passed in as a function, so the cases never touch the real process environment
    // and cannot affect each other. An absent variable is nullopt, not an empty string.
    auto env = ReadEnv([&](std::string_view n) -> std::optional<std::string> {
      auto it = c.vars.find(std::string(n));
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    });
    // The label shows only the first variable in map order, so the row with two variables is
    // reported as TOVRANI_STALL_DEBUG=1.
    SCOPED_TRACE(c.vars.empty() ? "unset" : c.vars.begin()->first + "=" + c.vars.begin()->second);
    EXPECT_EQ(env.StallTimeout, c.stall);
    EXPECT_EQ(env.ThinkBudget, c.think);
    EXPECT_EQ(env.ThinkTimeBudget, c.think_time);
    EXPECT_EQ(env.StallDebug, c.debug);
  }
}

TEST(TurnJSON, KeysInOrderWithEmptyOnesLeftOut) {
  Turn empty;
  // These four keys are written even when they hold nothing, and unset tool calls become null, not
  // an empty list. The other fields set below appear only once they have a value.
  EXPECT_EQ(MarshalTurn(empty), R"({"answer":"","rounds":0,"tool_calls":null,"tokens":{}})");
  Turn t;
  t.Answer = "a<b";
  t.Transport = "stdio";
  t.Rounds = 2;
  t.ToolCalls = std::vector<Json>{Json{{"round", 1}, {"tool", "x"}}};
  // The tokens are given as prompt, completion, total but come out sorted by key, which keeps the
  // text the same whatever order they were filled in.
  t.Tokens = {{"prompt", 3}, {"completion", 4}, {"total", 7}};
  t.Error = "e";
  t.SentMsgs = 1;
  t.Verified = true;
  t.ExitReason = "error";
  t.RoundsRefunded = 1;
  EXPECT_EQ(MarshalTurn(t),
            R"({"answer":"a\u003cb","cli_transport":"stdio","rounds":2,"tool_calls":[{"round":1,"tool":"x"}],)"
            R"("tokens":{"completion":4,"prompt":3,"total":7},"error":"e","cli_sent_msgs":1,"verified":true,)"
            R"("exit_reason":"error","rounds_refunded":1})");
}

TEST(Profiles, SurfacesAndOptions) {
  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  e.MaxRounds = 7;
  auto chat = e.ProfileChat(true, false, true);
  EXPECT_EQ(chat.Surface, "chat");
  EXPECT_EQ(chat.SystemIdentity, "tovrani/main-chat");
  EXPECT_TRUE(chat.Steer && chat.Verify && chat.Brief && chat.ClaimCheck && chat.RespectThinkPref);
  EXPECT_EQ(chat.MaxRounds, 7);
  auto ch = e.ProfileChannel(true, false, false);
  EXPECT_EQ(ch.Surface, "channel");
  EXPECT_FALSE(ch.Steer || ch.Verify);
  // The empty list here and the nullopt further down are different requests: the first gives an
  // Allow that is set and empty, the second leaves Allow unset. Merging the two would turn "no
  // tools" into "no restriction".
  auto scoped = e.ProfileScoped(true, std::vector<std::string>{}, 0);
  EXPECT_TRUE(scoped.UseTools && scoped.Delegate && scoped.ExcludeAgents && scoped.Verify);
  EXPECT_FALSE(scoped.RespectThinkPref || scoped.Brief || scoped.ClaimCheck);
  ASSERT_TRUE(scoped.Allow);
  EXPECT_TRUE(scoped.Allow->empty());
  EXPECT_FALSE(e.ProfileScoped(true, std::nullopt, 3).Allow);

  struct Case {
    bool lean, attended, review_on, want_review, want_steer;
  };
  // The rows fit two rules: review needs ReviewOn and, besides that, either a lean run or
  // AttendedReviewOn; steering is on exactly when the run is not lean. In the second row review is
  // switched on, but the run is neither lean nor attended, so it gets none.
  const Case cases[] = {
      {true, false, true, true, false},
      {false, false, true, false, true},
      {false, true, true, true, true},
      {true, true, false, false, false},
  };
  for (const auto& c : cases) {
    Engine a{ToolHintMap{}, std::make_shared<base::Timers>()};
    // The hooks capture the row by reference, which is fine because the engine is created and
    // dropped within the same pass of the loop.
    a.ReviewOn = [&] { return c.review_on; };
    a.AttendedReviewOn = [&] { return c.attended; };
    AgentRunOptions o;
    o.Lean = c.lean;
    o.AllowAgents = true;
    auto p = a.ProfileAgentRun(o);
    EXPECT_EQ(p.Review, c.want_review) << c.lean << c.attended;
    EXPECT_EQ(p.Steer, c.want_steer);
    EXPECT_FALSE(p.ExcludeAgents);
    EXPECT_TRUE(p.Brief);    // AgentScaffold unset: on
    EXPECT_FALSE(p.Memory);  // AgentMemoryOn unset: off
  }

  // Options are plain functions applied in order to one profile, so a later one sees what the
  // earlier ones left. The skill and identity texts are trimmed on the way in.
  TurnProfile p;
  for (auto& opt : {WithTurnSkill("  review  "), WithSystemIdentity(" me "), WithTrustedScopes({"a"}), WithMemory(true),
                    WithToolArgs(Json{{"k", 1}, {"agent_tz", "UTC"}}), WithToolArgs(Json{{"k", 2}, {"ns", "x"}})}) {
    opt(p);
  }
  EXPECT_EQ(p.Skill, "review");
  EXPECT_EQ(p.SystemIdentity, "me");
  EXPECT_EQ(p.TrustedScopes, std::vector<std::string>{"a"});
  EXPECT_TRUE(p.Memory);
  // The second set of tool arguments is merged over the first: k goes from 1 to 2, agent_tz
  // survives because the second set does not name it, and ns is added.
  EXPECT_EQ(*p.ToolArgs, (Json{{"k", 2}, {"agent_tz", "UTC"}, {"ns", "x"}}));
}

TEST(Helpers, ClassifyIdentityNarrationAndConstrainedAnswers) {
  // Matching is by prefix and case-sensitive: "claude-cli-opus" still counts as claude, while
  // "Claude-cli" falls through to ollama, the class for names with no known prefix. An empty name
  // gets no class at all.
  const std::tuple<std::string, std::string, std::string> models[] = {
      {"claude-cli", "cli", "claude"}, {"claude-cli-opus", "cli", "claude"}, {"Claude-cli", "ollama", ""},
      {"codex-cli", "cli", "codex"},   {"gemini-cli", "cli", "gemini"},      {"cloud:gpt", "cloud", ""},
      {"gguf:x.gguf", "gguf", ""},     {"qwen3:4b", "ollama", ""},           {"", "", ""},
  };
  for (const auto& [m, cls, h] : models) EXPECT_EQ(ClassifyModel(m), std::pair(cls, h)) << m;

  // A root of blanks counts as no root, so the identity stays free of an empty tag line.
  EXPECT_EQ(SystemIdentityWithRoot("id", "   "), "id");
  EXPECT_EQ(SystemIdentityWithRoot("id", " /p "), "id\n[workspace-root] /p");
  // Each piece is trimmed, blank ones are dropped and the rest are joined by an empty line, so no
  // stray gaps appear where a round had nothing to say.
  EXPECT_EQ(JoinNarration({" a ", "  ", "b"}, " c "), "a\n\nb\n\nc");
  EXPECT_EQ(JoinNarration({}, "  "), "");
  // An object counts as an answer only if its name is blank and its answer is not. The answer is
  // handed back untrimmed, here with its trailing space.
  EXPECT_EQ(ConstrainedAnswer(R"( {"name":" ","answer":"hi "} )"), std::pair(std::string("hi "), true));
  EXPECT_FALSE(ConstrainedAnswer(R"({"name":"f","answer":"hi"})").second);
  EXPECT_FALSE(ConstrainedAnswer(R"({"name":"","answer":"  "})").second);
  EXPECT_EQ(DigestBytes({"a"}).size(), 7u + 64u);
  // Both lists hold the same bytes in a row, so the digest has to take in where one piece ends and
  // the next begins.
  EXPECT_NE(DigestBytes({"a", "b"}), DigestBytes({"ab"}));
  // The limit counts bytes. The accented letter takes bytes two and three, so a cut after two
  // would split it; the cut moves back to the "h" and the ellipsis is added beyond the limit.
  EXPECT_EQ(Preview("h\u00e9llo", 2), "h\u2026");
}

TEST(Retry, ClassifiedByKindNeverByText) {
  auto api = [](int status, Duration retry_after = 0s) {
    provider::APIError e;
    e.Status = status;
    e.RetryAfter = retry_after;
    return e.ToError();
  };
  auto transport = [](net::TransportFailure::Kind k) {
    // The text is the same for every kind, and the last row of the table uses it without the
    // detail. The difference in outcome therefore has to come from the attached detail.
    return base::Error("connection reset by peer").WithDetail(net::TransportFailure{k});
  };
  struct Case {
    const char* name;
    base::Error err;
    bool retry;
    Duration floor;
  };
  // Wrapping must not hide the kind, so some rows wrap the error first. A Retry-After becomes the
  // floor but is capped at 60 s, which is why 120 s comes back as 60 s. Cancellation wins over a
  // transport detail that would otherwise allow a retry, and deadlines, the stall cause among
  // them, are never retried.
  const Case cases[] = {
      {"503 wrapped", base::Wrap("chat", api(503)), true, 0s},
      {"429 with a long Retry-After", api(429, 120s), true, 60s},
      {"408", api(408, 2s), true, 2s},
      {"400", api(400), false, 0s},
      {"early end", base::Wrap("stream", transport(net::TransportFailure::Kind::kEarlyEnd)), true, 0s},
      {"refused", transport(net::TransportFailure::Kind::kResetOrRefused), true, 0s},
      {"time-out", transport(net::TransportFailure::Kind::kTimeout), true, 0s},
      {"cancelled network error",
       base::WrapWith("context canceled", base::kCanceled)
           .WithDetail(net::TransportFailure{net::TransportFailure::Kind::kEarlyEnd}),
       false, 0s},
      {"deadline", base::Wrap("x", base::kDeadlineExceeded), false, 0s},
      {"the stall cause", StallCause(1s), false, 0s},
      {"text that only looks transient", base::Error("connection reset by peer"), false, 0s},
  };
  for (const auto& c : cases) {
    auto d = RetryableProviderError(c.err);
    EXPECT_EQ(d.Retry, c.retry) << c.name;
    EXPECT_EQ(d.Floor, c.floor) << c.name;
  }
}

TEST(Retry, BackoffStaysWithinAQuarterAndItsFloors) {
  // Stands in for the random source with a fixed value: 0 gives the shortest wait, 0.5 the nominal
  // one and 1 the longest.
  auto at = [](double u) { return [u] { return u; }; };
  EXPECT_EQ(RetryBackoff(1, 2s, 0s, at(0)), 1500ms);
  EXPECT_EQ(RetryBackoff(1, 2s, 0s, at(1)), 2500ms);
  // The nominal wait doubles with each attempt: 2 s, 4 s, then 8 s for the third.
  EXPECT_EQ(RetryBackoff(3, 2s, 0s, at(0.5)), 8s);
  // Attempt six would be 64 s but is capped at 30 s. The spread of a quarter is applied after the
  // cap, so the result runs from 22.5 s to 37.5 s and can exceed the cap itself.
  EXPECT_EQ(RetryBackoff(6, 2s, 0s, at(0)), 22500ms);
  EXPECT_EQ(RetryBackoff(6, 2s, 0s, at(1)), 37500ms);
  // 7.5 ms is raised to a minimum of 100 ms.
  EXPECT_EQ(RetryBackoff(1, 10ms, 0s, at(0)), 100ms);
  // A base of zero means the default of 2 s, not a retry without a pause.
  EXPECT_EQ(RetryBackoff(1, 0s, 0s, at(0.5)), 2s);
  // The floor, which comes from Retry-After, overrides a shorter computed wait: 12.5 ms becomes 3
  // s.
  EXPECT_EQ(RetryBackoff(1, 10ms, 3s, at(1)), 3s);
  // Without a given source the wait is random, so only its range can be checked: 4 s for the
  // second attempt, plus or minus one.
  for (int i = 0; i < 50; ++i) {
    Duration d = RetryBackoff(2, 2s, 0s);
    EXPECT_GE(d, 3s);
    EXPECT_LE(d, 5s);
  }
}

using testing::ManualClock;

TEST(StallGuard, FiresWithTheStallCauseUnlessTouched) {
  EXPECT_EQ(StallCause(1s).Message(), "no model output or tool progress for 1s: context deadline exceeded");
  EXPECT_TRUE(base::Is(StallCause(1s), base::kDeadlineExceeded));
  EXPECT_TRUE(IsStall(base::Wrap("stream", StallCause(1s))));
  // A stall is a deadline error, but a bare deadline is not a stall. Code that wants to tell them
  // apart has to ask IsStall, since base::Is matches both.
  EXPECT_FALSE(IsStall(base::kDeadlineExceeded));

  ManualClock t;
  base::Timers timers(t.Clock());
  StallGuard g(base::Context::Background(), 150ms, false, timers);
  for (int i = 0; i < 6; ++i) {  // 300 ms in all, never 150 ms without a touch
    t.Advance(100ms);
    g.Touch();
  }
  g.Arm(10ms);  // never below the initial budget
  EXPECT_EQ(g.Budget(), 150ms);
  t.Advance(149ms);
  // This waits in real time while the manual clock stands still, which gives a guard that fires
  // one millisecond early a chance to show itself.
  EXPECT_FALSE(g.Ctx().WaitFor(20ms));
  t.Advance(1ms);
  ASSERT_TRUE(g.Ctx().WaitFor(10s));
  ASSERT_TRUE(g.Ctx().Err());
  EXPECT_TRUE(IsStall(*g.Ctx().Err()));
  EXPECT_EQ(g.Ctx().Err()->Message(), "no model output or tool progress for 150ms: context deadline exceeded");

  StallGuard stopped(base::Context::Background(), 1h, false, timers);
  // Stopping also ends the context, but with plain cancellation, so a turn that finished normally
  // is not taken for a stall.
  stopped.Stop();
  ASSERT_TRUE(stopped.Ctx().Err());
  EXPECT_TRUE(base::Is(*stopped.Ctx().Err(), base::kCanceled));
}

TEST(StallGuard, HeartbeatKeepsItQuiet) {
  // The interval is a third of the budget, held between 250 ms and 30 s: 90 s gives 30 s, 12
  // minutes would give 4 minutes and is cut to 30 s, and 300 ms would give 100 ms and is raised to
  // 250 ms.
  EXPECT_EQ(HeartbeatInterval(90s), 30s);
  EXPECT_EQ(HeartbeatInterval(3s), 1s);
  EXPECT_EQ(HeartbeatInterval(12min), 30s);
  EXPECT_EQ(HeartbeatInterval(300ms), 250ms);

  ManualClock t;
  base::Timers timers(t.Clock());
  StallGuard g(base::Context::Background(), 300ms, false, timers);
  std::atomic<int> beats{0};
  auto stop = BeatWhileRunning(
      g.Ctx(), 300ms,
      [&] {
        // The touch comes before the count, so once the test sees a new count the guard is already
        // re-armed and the clock may move on.
        g.Touch();
        ++beats;
      },
      timers);
  // Four intervals, over three budgets of time: each beat comes at its interval and re-arms the guard.
  for (int i = 1; i <= 4; ++i) {
    t.Advance(249ms);
    EXPECT_FALSE(g.Ctx().WaitFor(5ms));
    EXPECT_EQ(beats.load(), i - 1);
    t.Advance(1ms);
    // Waiting for the beat before the next advance matters: if the clock ran ahead of it, the
    // guard could reach its 300 ms before being touched.
    ASSERT_TRUE(tovrani::testing::Eventually([&] { return beats.load() == i; })) << i;
  }
  EXPECT_FALSE(g.Ctx().Done());
  stop();
  stop();  // a second stop does nothing
  // Without the beats the same guard fires a budget after the last one.
  t.Advance(300ms);
  EXPECT_TRUE(g.Ctx().WaitFor(10s));
  // The 300 ms just passed are longer than the beat interval of 250 ms, so an unchanged count
  // shows that stop really ended the beats.
  EXPECT_EQ(beats.load(), 4);
  // A missing beat function is allowed, and the returned stop function can still be called.
  BeatWhileRunning(g.Ctx(), 300ms, nullptr, timers)();
}

// Beats keep to the schedule set at the call, however long a beat takes; after a longer pause (a
// machine that slept) the missed beats are not made up: the overdue one and the next come at
// once, and the schedule starts again from there.
TEST(StallGuard, HeartbeatKeepsItsScheduleAndSkipsAPause) {
  ManualClock t;
  base::Timers timers(t.Clock());
  std::atomic<int> beats{0};
  // Interval 1 s; each beat takes 400 ms of the clock.
  auto stop = BeatWhileRunning(
      base::Context::Background(), 3s,
      [&] {
        ++beats;
        // The beat moves the clock itself, so it seems to take 400 ms. The count has already gone
        // up by then, which is why the test calls settle before it relies on the beat being over.
        t.Advance(400ms);
      },
      timers);
  // Every timer due by now has run: a timer set now sets another, which runs after them.
  auto settle = [&] {
    std::promise<void> done;
    timers.At(t.Now(), [&] { timers.At(t.Now(), [&] { done.set_value(); }); });
    done.get_future().wait();
  };
  auto reaches = [&](int n) { return tovrani::testing::Eventually([&] { return beats.load() >= n; }); };
  t.Advance(1s);
  ASSERT_TRUE(reaches(1));
  t.Advance(599ms);
  // Without this the count could still be 1 merely because the timers had not yet run.
  settle();
  EXPECT_EQ(beats.load(), 1);
  t.Advance(1ms);  // 2 s after the call, not 1 s after the first beat ended
  ASSERT_TRUE(reaches(2));
  // The clock goes from 2.4 s to 7.4 s. Beat three, due at 3 s, runs now and ends at 7.8 s; beat
  // four follows at once and ends at 8.2 s. The next is due one second after beat four began, at
  // 8.8 s, which is the 600 ms advanced below.
  t.Advance(5s);
  ASSERT_TRUE(reaches(4));
  settle();
  EXPECT_EQ(beats.load(), 4);
  t.Advance(599ms);
  settle();
  EXPECT_EQ(beats.load(), 4);
  t.Advance(1ms);
  ASSERT_TRUE(reaches(5));
  stop();
}

TEST(Prefill, RatesAndSilenceBudgets) {
  // 60000 tokens at 50 a second take 20 minutes, longer than the 12 minute budget, so the budget
  // grows. 6000 take only 2 minutes, and with no tokens there is nothing to add, so both keep the
  // given budget.
  EXPECT_EQ(PrefillSilenceBudget(12min, 60000, 50), 46min);
  EXPECT_EQ(PrefillSilenceBudget(12min, 6000, 50), 12min);
  EXPECT_EQ(PrefillSilenceBudget(12min, 0, 50), 12min);
  // Four characters count as one token, rounded up, and each message adds 4 more. Five characters
  // make 2 + 4, and an empty message still costs 4, so the sum is 10.
  EXPECT_EQ(PromptTokensEst({provider::Message{.Content = "abcde"}, provider::Message{}}), (5 + 3) / 4 + 4 + 0 + 4);

  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  // Samples that are too small (511 tokens) or too short (1.9 s) are not recorded, so the model
  // still has no rate and reads as 0.
  e.RecordPrefillRate("m", 511, 10'000'000'000);
  e.RecordPrefillRate("m", 5000, 1'900'000'000);
  e.RecordPrefillRate("", 5000, 10'000'000'000);
  EXPECT_EQ(e.PrefillRate("m"), 0);
  // Six rates: 10, 100, 200, 300, 400, 500 tokens/s; the oldest (10) drops out.
  for (int tps : {10, 100, 200, 300, 400, 500}) e.RecordPrefillRate("m", tps * 10, 10'000'000'000);
  // The result is the lowest of the kept rates, not their mean or the latest one.
  EXPECT_DOUBLE_EQ(e.PrefillRate("m"), 100);
}

TEST(LiveRun, SequenceNumbersAreUniqueAcrossThreads) {
  LiveRun lr("c", "s", "m");
  auto s0 = lr.Snapshot();
  EXPECT_EQ(s0.Seq, 0);
  EXPECT_EQ(s0.AnswerSoFar, "");
  EXPECT_GT(s0.StartedAtMS, 0);
  std::mutex mu;
  std::set<int64_t> seen;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        // Answer text, thinking text and a bare Next all draw from one counter. Threads 1 and 3
        // add 250 answer characters each, which makes the 500 checked below.
        int64_t n = t % 2 ? lr.AddAnswer("a") : (i % 2 ? lr.AddThinking("t") : lr.Next());
        // The lock protects only the test's set. The LiveRun call is made before it is taken, so
        // the four threads really do compete for numbers.
        std::lock_guard lk(mu);
        EXPECT_TRUE(seen.insert(n).second);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(lr.Snapshot().Seq, 1000);
  EXPECT_EQ(lr.Snapshot().AnswerSoFar.size(), 500u);
  // Clearing the answer is an event of its own and takes the next number, so the sequence goes on
  // and does not start again.
  int64_t r = lr.ResetAnswer();
  EXPECT_EQ(r, 1001);
  EXPECT_EQ(lr.Snapshot().AnswerSoFar, "");
  EXPECT_EQ(ToJson(lr.Snapshot())["seq"], 1001);
}

TEST(ModelState, OverlappingTurnsAndFallbackSettings) {
  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  e.Bus = bus::Bus::New("");
  auto sub = e.Bus->Subscribe("model.");
  // Window settings: a hook answering no window falls back to 8192 tokens.
  e.ModelSettings = [](const base::Context&, const std::string& m) {
    ctxwin::Settings s;
    s.Runtime = m == "a" ? "ollama" : "";
    s.Source = m == "a" ? "show" : "";
    return s;
  };
  auto s = e.ResolveSettings(base::Context::Background(), "a");
  EXPECT_EQ(s.ContextWindow, 8192);
  EXPECT_EQ(s.BudgetChars, 18576);
  EXPECT_EQ(s.Runtime, "ollama");
  // A source named by the hook is kept and marked as having fallen back. With an empty source only
  // "fallback" is left, as for model b below.
  EXPECT_EQ(s.Source, "show\u2192fallback");
  auto u = e.ResolveSettings(base::Context::Background(), "b");
  EXPECT_EQ(u.Runtime, "unknown");
  EXPECT_EQ(u.Source, "fallback");

  // Without Resolve, the turn goes to Prov under the same name.
  auto r = e.ProvFor(base::Context::Background(), "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "x");
}

TEST(Timing, ReportsOnlyWhatTheBackendMeasured) {
  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  e.Bus = bus::Bus::New("");
  auto sub = e.Bus->Subscribe("model.timing");
  auto start = std::chrono::steady_clock::now();
  provider::ChatResponse cloud;
  cloud.PromptTokens = 5;
  e.EmitTiming(false, "c", "", 1, start, &cloud, std::nullopt);
  provider::ChatResponse local;
  local.CompletionTokens = 150;
  local.EvalDurationNs = 3'000'000'000;
  local.PromptEvalDurationNs = 2'500'000;
  // The last argument is the time of the first token, so the time to first token is 12 ms. Passing
  // nullopt, as the other calls do, means it was not measured.
  e.EmitTiming(false, "c", "s", 2, start, &local, start + 12ms);
  provider::ChatResponse nogen;
  // There is a generation time but no completion tokens, so the duration is reported and the rate
  // is left out.
  nogen.EvalDurationNs = 1'000'000;
  e.EmitTiming(false, "c", "", 3, start, &nogen, std::nullopt);
  e.EmitTiming(false, "c", "", 4, start, nullptr, std::nullopt);

  // Collects the key names so that the test can check the exact set, including what must be
  // absent: the cloud reply has no measured durations, no first token and no session, so none of
  // those keys may appear.
  auto keys = [](const Json& d) {
    std::vector<std::string> k;
    for (const auto& [name, v] : d.items()) k.push_back(name);
    return k;
  };
  auto a = sub.Ch->TryRecv();
  ASSERT_TRUE(a);
  EXPECT_EQ(keys(*a->Data),
            (std::vector<std::string>{"chat_id", "completion_tokens", "prompt_tokens", "round", "total_wall_ms"}));
  auto b = sub.Ch->TryRecv();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b->Data)["ttft_ms"], 12);
  EXPECT_EQ((*b->Data)["generation_ms"], 3000);
  // 2.5 ms is cut down to whole milliseconds, not rounded up.
  EXPECT_EQ((*b->Data)["prompt_eval_ms"], 2);
  // 150 tokens in 3 s.
  EXPECT_DOUBLE_EQ((*b->Data)["gen_tok_per_sec"].get<double>(), 50.0);
  EXPECT_EQ((*b->Data)["session_id"], "s");
  auto c = sub.Ch->TryRecv();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Data->contains("generation_ms"));
  EXPECT_FALSE(c->Data->contains("gen_tok_per_sec"));
  // Four calls but three events: a call without a response publishes nothing.
  EXPECT_FALSE(sub.Ch->TryRecv());
}

TEST(ToolDefs, SortedByNameWhateverTheServiceOrder) {
  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  e.Reg = std::make_shared<registry::Registry>();
  registry::ServiceSpec spec;
  spec.ID = "svc";
  spec.Kind = "inproc";
  spec.Enabled = true;
  e.Reg->Register(spec);
  std::vector<mcpclient::ToolSchema> tools;
  for (const char* n : {"zeta", "Beta", "alpha"}) tools.push_back(mcpclient::ToolSchema{n, "d", "{}", std::nullopt});
  auto list = registry::MakeToolList(std::move(tools));
  // Registering supplies only the spec; the running status and the tool list are put into the
  // service's state here.
  e.Reg->Update("svc", [&](registry::ServiceState& st) {
    st.Status = "running";
    st.Tools = list;
  });
  auto defs = e.ToolDefs("", "chat", std::nullopt, "ask", false, false);
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Function.Name);
  // Names are compared byte by byte, so the capital B sorts before every lower-case letter.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "alpha", "zeta"}));
  // An allow map that is set but empty lets no tool through, while nullopt above let all three
  // pass.
  EXPECT_TRUE(e.ToolDefs("", "chat", std::map<std::string, bool>{}, "ask", false, false).empty());
  // An engine without a registry offers no tools instead of failing.
  Engine none{ToolHintMap{}, std::make_shared<base::Timers>()};
  EXPECT_TRUE(none.ToolDefs("", "chat", std::nullopt, "ask", false, false).empty());
}

}  // namespace
}  // namespace tovrani::chat

// The test binary doubles as the watchdog that the process group library starts beside every
// child (chatprobe, the MCP reference server).
int main(int argc, char** argv) {
  // This has to come before the test framework starts. Otherwise each watchdog process would run
  // the whole suite and start children of its own.
  if (argc >= 2 && std::string(argv[1]) == "__reap") {
    return tovrani::procgroup::RunReaper(std::vector<std::string>(argv + 2, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
