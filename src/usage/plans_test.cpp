/*
 * Tests the plan limits from parsing up to the background worker. The limits live in one
 * process-wide state, so tests that depend on it start with ResetPlanState. The worker's loop runs
 * on the test's own thread against a clock that never sleeps, and the recorded waits are compared
 * with the expected schedule. The command-line probe is run against a fake CLI, with its
 * arguments, working folder and clean-up checked afterwards.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/cli/fake_cli.hpp"
#include "fakes/test_support.hpp"
#include "usage/usage.hpp"

namespace tovrani::usage {
namespace {
using namespace std::chrono_literals;
using Woke = WorkerClock::Woke;

TEST(PlanLimits, ClaudeLinesAndWindowLabels) {
  // Four lines give two limits: the first does not fit the pattern, and "1.2.3" fits it but is not
  // a whole number for strtod.
  const auto l = ParseClaudeUsage(
      "intro\nCurrent session: 42.5% used \xC2\xB7 resets 5pm (Europe/Berlin)\n  Current week (all models): 10% used\n"
      "Current bad: 1.2.3% used\n");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(base::json::Marshal(l[0].ToJson()), R"({"label":"Session","usedPct":42.5,"resets":"5pm","resetsAt":0})");
  EXPECT_EQ(l[1].label, "Week (all models)");
  EXPECT_EQ(l[1].resets, "");
  // Each case holds the minutes, the default and the label. The last two have no positive length
  // and so fall back to the default.
  const std::pair<std::pair<int64_t, int64_t>, const char*> cases[] = {
      {{300, 0}, "Session (5h)"},  {{10080, 0}, "Week"},        {{2880, 0}, "2-day window"},
      {{4320, 0}, "3-day window"}, {{120, 0}, "2-hour window"}, {{90, 0}, "90-minute window"},
      {{0, 300}, "Session (5h)"},  {{-5, 10080}, "Week"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(WindowLabel(in.first, in.second), want) << in.first;
  // Only the primary window is filled in, so the secondary one must not appear.
  RateLimits rl;
  rl.primary_window_min = 300;
  rl.primary_used_pct = 12;
  const auto c = CodexPlanLimits(rl);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].label, "Session (5h)");
  EXPECT_TRUE(CodexPlanLimits(std::nullopt).empty());
}

// A session of a provider that is neither claude nor codex, so Summarize turns it into a model
// row. All its tokens are input, which makes the processed total equal to tokens.
Session Own(const std::string& model, int64_t tokens, bool active, base::SysTime last) {
  Session s;
  s.provider = "ollama";
  s.model = model;
  s.is_active = active;
  s.totals.input = tokens;
  s.totals.calls = 1;
  s.last_activity_at = Time::Local(last);
  return s;
}

TEST(PlanLimits, SummaryCardsAndModelRows) {
  ResetPlanState();
  const auto now = std::chrono::system_clock::now();
  Session cx1, cx2;
  cx1.provider = cx2.provider = "codex";
  cx1.last_activity_at = Time::Local(now - 2h);
  cx2.last_activity_at = Time::Local(now - 1h);
  // Both codex sessions report limits; the one active an hour later must supply the plan type, so
  // "pro" wins over "old".
  cx1.rate_limits = RateLimits{1, 0, 300, 0, 0, 0, "old"};
  cx2.rate_limits = RateLimits{2, 0, 300, 0, 0, 0, "pro"};
  cx2.turns.push_back({Time::Local(now - 30min), "", 1000, 50, 800, 0, false, 0});
  Session cl;
  cl.provider = "claude";
  cl.turns.push_back({Time::Local(now - 30min), "", 1000, 50, 800, 0, false, 0});
  const std::vector<Session> list{cx1,
                                  cx2,
                                  cl,
                                  Own("b", 500, false, now),
                                  Own("a", 500, false, now),
                                  Own("big", 900, false, now - 72h),
                                  Own("small", 10, true, now)};
  const Summary s = Summarize(list, {}, now);
  ASSERT_EQ(s.plans.size(), 2u);
  EXPECT_EQ(s.plans[0].label, "Claude Code");
  // The state was reset, so the card shows the note for limits that were never read.
  EXPECT_EQ(s.plans[0].note, "plan limits not read yet — Tovrani refreshes them in the background");
  // The same turn is given to both providers: claude counts 1000 + 50 + 800 = 1850, codex leaves
  // out the 800 read from cache and counts 1050.
  EXPECT_EQ(s.plans[0].tokens.session, 1850);
  EXPECT_EQ(s.plans[1].plan_type, "pro");
  EXPECT_EQ(s.plans[1].tokens.weekly, 1050);
  std::vector<std::string> order;
  for (const auto& m : s.models) order.push_back(m.model);
  // "small" leads because it is active despite its 10 tokens, "big" follows with 900, and the tie
  // at 500 is settled by name although "b" came first in the list.
  EXPECT_EQ(order, (std::vector<std::string>{"small", "big", "a", "b"}));
  // Activity 72 hours ago lies before today's midnight but within seven days. The month is not
  // checked, because 72 hours ago may fall in the previous one.
  EXPECT_EQ(s.models[1].today, 0);
  EXPECT_EQ(s.models[1].week, 900);
  EXPECT_EQ(s.models[1].total, 900);
  const std::string json = s.Marshal();
  EXPECT_TRUE(json.starts_with(R"({"plans":[{"provider":"claude","label":"Claude Code","active":false,"limits":null,)"))
      << json;
  EXPECT_TRUE(Summarize({}, {}, now).Marshal().starts_with(R"({"plans":null,"models":null,"updatedAt":")"));
}

// A clock that answers every wait at once and records it; a kick is taken only when queued.
struct FakeClock {
  base::SysTime now = std::chrono::system_clock::now();
  std::vector<std::chrono::milliseconds> waits;
  // The number of waits to answer before the loop is told to end; left at 0, the first wait
  // already ends it.
  std::size_t stop_after = 0;
  std::function<void(std::size_t)> during;  // runs inside wait number n
  // The functions keep a pointer to this object, so it must outlive every worker that uses the
  // clock.
  WorkerClock Make() {
    WorkerClock c;
    c.now = [this] { return now; };
    c.jitter_ms = [] { return 44999; };
    c.wait = [this](const base::Context&, std::chrono::milliseconds d, base::Chan<int>* kick) {
      if (waits.size() >= stop_after) return Woke::kDone;
      waits.push_back(d);
      // Runs before the check for a kick, so one queued here can be taken by this very wait if it
      // listens.
      if (during) during(waits.size() - 1);
      if (kick && kick->TryRecv()) {
        // A kicked wait is recorded as 0 ms and does not move the time. A wait without a channel
        // leaves the kick queued and runs its full length.
        waits.back() = 0ms;
        return Woke::kKick;
      }
      // Moving the time by the whole wait lets Fresh see the limits grow old without any real
      // delay.
      now += d;
      return Woke::kTimer;
    };
    return c;
  }
};

TEST(PlanWorker, BackoffAndReturnAfterSuccess) {
  ResetPlanState();
  FakeClock clock;
  clock.stop_after = 7;
  int probes = 0;
  Worker w;
  w.Clock = clock.Make();
  w.Probe = [&]() -> Limits {
    ++probes;
    // Five failures, then success: the pauses climb 15, 30, 60 and stay at 60 until the sixth
    // probe, after which the normal pause of 300 s plus the fixed jitter of 44999 ms returns.
    if (probes <= 5) return {{}, "none"};
    return {{{"Session", 1, "", 0}}, ""};
  };
  w.Loop(base::Context::Background());
  using std::chrono::minutes;
  const std::vector<std::chrono::milliseconds> want{50s,         minutes(15), minutes(30),   minutes(60),
                                                    minutes(60), minutes(60), 300s + 44999ms};
  EXPECT_EQ(clock.waits, want);
  EXPECT_EQ(probes, 7);  // one after every wait: the state is never fresh for this long
}

TEST(PlanWorker, KicksWithinSecondsGiveOneProbe) {
  ResetPlanState();
  FakeClock clock;
  clock.stop_after = 4;
  int probes = 0;
  Worker w;
  w.Clock = clock.Make();
  w.Probe = [&]() -> Limits {
    ++probes;
    return {{{"Session", 1, "", 0}}, ""};
  };
  // Two more turns end while the first one's 25 s run.
  clock.during = [&](std::size_t n) {
    // Wait 1 is the 25-second one, which does not listen. Of the two kicks sent here the channel
    // keeps one, which ends wait 2 at once.
    if (n == 1) {
      w.TurnCompleted();
      w.TurnCompleted();
    }
  };
  // Queued before the loop runs, so the first wait ends immediately instead of lasting 50 seconds.
  w.TurnCompleted();
  w.Loop(base::Context::Background());
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{0ms, 25s, 0ms, 25s}));
  // The second round comes 25 seconds after the probe, well within the 120 seconds for which
  // limits stay fresh.
  EXPECT_EQ(probes, 1);  // the second nudge finds the state fresh
}

TEST(PlanWorker, SnapshotAndCancelledRefresh) {
  ResetPlanState();
  testing::TempDir dir;
  Worker w;
  w.DataDir = dir.path();
  std::vector<std::string> published;
  w.OnUpdate = [&](const std::vector<PlanLimit>&, const std::string& note) { published.push_back(note); };
  w.Probe = []() -> Limits { return {{{"Session", 42.5, "5pm", 0}}, ""}; };
  EXPECT_EQ(w.RefreshNow(base::Context::Background()).limits.size(), 1u);
  const auto file = base::ReadFile(dir.Path() / "usage_plans.json");
  ASSERT_TRUE(file);
  // Only the beginning is compared, as the time that follows differs on every run.
  EXPECT_TRUE(file->starts_with(
      R"({"limits":[{"label":"Session","usedPct":42.5,"resets":"5pm","resetsAt":0}],"note":"","fetched":")"))
      << *file;
  // A caller gone away: its note comes back, nothing else changes.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the wait for the answer ends at once.
  cancel();
  // The pause keeps the answer from arriving first; an answer that is already there would win over
  // the cancellation.
  w.Probe = []() -> Limits {
    std::this_thread::sleep_for(50ms);
    return {};
  };
  EXPECT_EQ(w.RefreshNow(ctx).note, "usage probe cancelled");
  EXPECT_EQ(ClaudePlanLimits().limits.size(), 1u);
  // Byte for byte the same file, its time included, shows that Store was not called again.
  EXPECT_EQ(*base::ReadFile(dir.Path() / "usage_plans.json"), *file);
  EXPECT_EQ(published.size(), 1u);
  // A new worker reads the snapshot back.
  ResetPlanState();
  auto again = std::make_shared<Worker>();
  again->DataDir = dir.path();
  // The loop ends at its first wait, so no probe runs and only the snapshot can fill the state.
  again->Clock.wait = [](const base::Context&, std::chrono::milliseconds, base::Chan<int>*) { return Woke::kDone; };
  again->Start(base::Context::Background());
  // Can be checked without waiting, because Start loads the file on the calling thread before it
  // launches the loop.
  EXPECT_EQ(ClaudePlanLimits().limits[0].resets, "5pm");
}

TEST(PlanProbe, TheFakeClaudeAnswersAndItsTranscriptGoes) {
  testing::FakeCLI cli;
  auto path = toolpath::Over(cli.Vars());
  auto read = [&] { return ReadClaudeUsage(base::Context::Background(), *path, cli.Vars()); };
  const Limits l = read();
  ASSERT_EQ(l.limits.size(), 2u) << l.note << cli.Log().size();
  EXPECT_EQ(l.limits[0].label, "Session");
  EXPECT_EQ(l.limits[0].resets, "5pm");
  const auto log = cli.Log();
  ASSERT_FALSE(log.empty());
  // The exact arguments matter: without the JSON output format the reply could not be parsed as an
  // object.
  EXPECT_EQ(log.back()["argv"], (nlohmann::json{"-p", "/usage", "--output-format", "json"}));
  const std::string cwd = log.back()["cwd"];
  EXPECT_TRUE(cwd.find("tovrani-usage-probe-") != std::string::npos) << cwd;
  // Repeats the folder naming of RemoveProbeSession for the characters expected in a temp path.
  std::string folder = cwd;
  for (char& c : folder)
    if (c == '/' || c == '.') c = '-';
  EXPECT_FALSE(std::filesystem::exists(cli.Home() + "/.claude/projects/" + folder +
                                       "/5f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f.jsonl"));
  // The program runs but its output is no JSON object, which gives a different note from a CLI
  // that cannot be found.
  cli.Script({{"usage", {{"stdout", "not json"}}}});
  EXPECT_EQ(read().note, "Claude CLI returned no readable plan limits");
  // The lookup now fails before any process is started.
  cli.HidePrograms();
  EXPECT_EQ(read().note, "Claude CLI is not on PATH — plan limits unavailable");
}

TEST(PlanProbe, RemoveOnlyForUUIDIds) {
  testing::TempDir home;
  // "-x" is what "/x" becomes after flattening, so the file lies exactly where the calls below
  // would delete it if the id were accepted.
  const std::string dir = home.path() + "/.claude/projects/-x";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/keep.jsonl") << "{}";
  RemoveProbeSession(home.path(), "/x", "keep");
  // Joined to the folder, this id would lead back to the same file, so only the check on its shape
  // keeps the file.
  RemoveProbeSession(home.path(), "/x", "../-x/keep");
  EXPECT_TRUE(std::filesystem::exists(dir + "/keep.jsonl"));
}

}  // namespace
}  // namespace tovrani::usage
