/*
 * Drives the schedule runner through sync, tick, manual runs, start and stop, and checks three
 * outputs for each step: rows in the store, events on the bus, and calls of the executor. The
 * fixture wires a runner to a database file, a bus and a clock that moves by hand, so a test syncs
 * jobs, moves the clock past the due time and ticks. Runs finish on their own tasks, so tests wait
 * for the event that ends a run before they read its rows. The last tests leave the fake clock
 * behind and start this same binary as a second process, to check claims and interrupted runs
 * across processes.
 */
#include "schedule/runner.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/gofmt.hpp"
#include "fakes/self_child.hpp"
#include "procgroup/process.hpp"


namespace tovrani::schedule {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrani::testing::Env;
using tovrani::testing::Say;
using tovrani::testing::WaitForParentsGo;

// A wall clock the test moves; safe to read from run tasks.
struct FakeClock {
  // Counts ticks in SysTime's own unit, whatever that is on the platform, which is why Add casts
  // before it adds.
  std::atomic<int64_t> ns;
  explicit FakeClock(SysTime t) : ns(t.time_since_epoch().count()) {}
  SysTime operator()() const { return SysTime(SysTime::duration(ns.load())); }
  void Set(SysTime t) { ns = t.time_since_epoch().count(); }
  void Add(std::chrono::nanoseconds d) { ns += std::chrono::duration_cast<SysTime::duration>(d).count(); }
};

// A gate a fake executor waits at until the test opens it.
struct Gate {
  // Guards open and entered; both are changed under it before the waiters are woken, so no wake-up
  // is lost.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Counts the entry before it blocks, so AwaitEntered can tell that a run is inside the executor.
  // The wait gives up after 20 s, so a test that fails before Open does not leave the run task
  // stuck for good. Once opened, the gate stays open for later callers.
  void Pass() {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return open; });
  }
  // True as soon as at least n calls have reached Pass, whether or not they have left it; false
  // after 20 s.
  bool AwaitEntered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return entered >= n; });
  }
};

// Dereferences the parse result directly, so t must be a well-formed RFC 3339 time.
SysTime At(std::string_view t) { return *base::ParseRFC3339(t); }

// Must be called from inside a running test, because the name of the current test is part of the
// path. The process id keeps parallel test processes apart, and the removal clears what an earlier
// process with the same id may have left.
fs::path TestDir(std::string_view tag) {
  fs::path d = fs::path(::testing::TempDir()) / ("sched-run-" + std::to_string(::getpid()) + "-" + std::string(tag) +
                                                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Opens its own database handle on each call, so two calls on one file give two stores that meet
// only in the database. A null clock is passed by the tests that run on real time.
std::shared_ptr<Store> OpenStore(const fs::path& file, Clock now) {
  auto db = base::sqlite::Db::Open(file);
  EXPECT_TRUE(db) << db.error().Message();
  auto s = NewStore(*db, std::move(now));
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

// Runners made here share the bus, the clock, the exec hook and the execs counter, so a test with
// two runners sees their events and executor calls added together.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = TestDir("main");
    store = OpenStore(dir / "sessions.db", [this] { return clock(); });
    bus = bus::Bus::New("");
    sub = bus->Subscribe("");
    runner = MakeRunner(store);
  }
  // The runner goes first because its run tasks use the store and publish on the bus; the store is
  // closed before its directory is removed.
  void TearDown() override {
    runner.reset();
    sub.Cancel();
    if (store) (void)store->DB()->Close();
    fs::remove_all(dir);
  }
  std::unique_ptr<Runner> MakeRunner(std::shared_ptr<Store> s) {
    auto r = std::make_unique<Runner>();
    r->Store = std::move(s);
    r->Bus = bus;
    r->Now = [this] { return clock(); };
    // Looks up exec when a run starts, not when the runner is built, so a test can set or replace
    // the hook after SetUp. It has to do so before the step that starts the run.
    r->Exec = [this](const base::Context& ctx, const std::string& agent, const std::string& task,
                     const std::string& run_id) {
      // Counted on entry, so a run still blocked in the hook is already included.
      ++execs;
      return exec ? exec(ctx, agent, task, run_id) : Result{.Model = "m", .Answer = "pong"};
    };
    return r;
  }
  // Every event published so far, in order.
  const std::vector<bus::Event>& Events() {
    while (auto e = sub.Ch->TryRecv()) events.push_back(std::move(*e));
    return events;
  }
  // Searches the whole log since SetUp, so counts are cumulative: a test that has seen one event
  // of a topic must wait for the second, not for one more.
  std::vector<bus::Event> Topic(std::string_view topic) {
    std::vector<bus::Event> out;
    for (const auto& e : Events()) {
      if (e.Topic == topic) out.push_back(e);
    }
    return out;
  }
  // Strings come back without JSON quotes, other values as their JSON text, and a missing key as
  // an empty string.
  std::string Field(const bus::Event& e, std::string_view key) {
    const auto* v = e.Get(key);
    return v && v->is_string() ? v->get<std::string>() : (v ? v->dump() : "");
  }
  // The errors the runners published, for a failure's message.
  std::string Errors() {
    std::string out;
    for (const auto& e : Topic("agent.schedule_error")) out += Field(e, "error") + "; ";
    return out;
  }
  // Waits for the n-th event of topic.
  bool AwaitTopic(std::string_view topic, std::size_t n = 1) {
    // Uses the steady clock because the fixture's clock stands still while the test waits.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (Topic(topic).size() >= n) return true;
      // An event received here joins the same log that Events fills, so waiting for one topic
      // loses nothing of the others and keeps their order.
      if (auto e = sub.Ch->RecvFor(50ms)) events.push_back(std::move(*e));
    }
    return false;
  }

  fs::path dir;
  FakeClock clock{At("2026-06-10T12:00:00Z")};
  std::shared_ptr<Store> store;
  std::shared_ptr<bus::Bus> bus;
  bus::Subscription sub;
  std::vector<bus::Event> events;
  // Atomic because run tasks increment it while the test thread reads it.
  std::atomic<int> execs{0};
  // When empty, the runner's executor answers "pong" at once.
  Executor exec;
  std::unique_ptr<Runner> runner;
};

const Job kScout{.Agent = "scout", .Task = "ping", .Spec = "1h"};

// Of the five jobs one is stored, three are reported, and idle is passed over silently: an agent
// with no spec has no schedule, which is not an error.
TEST_F(RunnerTest, SyncKeepsValidSchedulesAndReportsTheRest) {
  const std::vector<Job> jobs = {kScout,
                                 {.Agent = "fast", .Task = "go", .Spec = "every 30s"},
                                 {.Agent = "lazy", .Spec = "1h"},
                                 {.Agent = "idle", .Task = "x"},
                                 {.Agent = "mars", .Task = "x", .Spec = "daily@10:00", .TZ = "Mars/Base"}};
  ASSERT_TRUE(runner->Sync(jobs));
  auto rows = store->All();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Agent, "scout");
  EXPECT_EQ(rows->front().NextRunAt, clock() + 1h);
  auto errors = Topic("agent.schedule_error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(Field(errors[0], "agent"), "fast");
  EXPECT_EQ(Field(errors[0], "error"), "schedule \"every 30s\" is below the 1m0s floor");
  EXPECT_EQ(Field(errors[1], "agent"), "lazy");
  EXPECT_EQ(Field(errors[1], "error"), kNeedsTask);
  EXPECT_EQ(Field(errors[2], "tz"), "Mars/Base");
  EXPECT_EQ(errors[0].Service, "schedule");
  auto scheduled = Topic("agent.scheduled");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(Field(scheduled[0], "schedule"), "every 1h");
  EXPECT_EQ(Field(scheduled[0], "next"), "2026-06-10T13:00:00Z");

  // A later sync with the same spec keeps the instant; a changed spec replaces it.
  clock.Add(10min);
  ASSERT_TRUE(runner->Sync({kScout}));
  // Ten minutes have passed, so a recomputed time would be 13:10; 13:00 shows that the stored one
  // was kept. Otherwise repeated syncs could push a run back forever.
  EXPECT_EQ(store->Get("scout")->NextRunAt, At("2026-06-10T13:00:00Z"));
  ASSERT_TRUE(runner->Sync({{.Agent = "scout", .Task = "ping", .Spec = "daily@10:00", .TZ = "UTC"}}));
  // It is 12:10, so today's 10:00 has gone by and the next one is tomorrow's.
  EXPECT_EQ(store->Get("scout")->NextRunAt, At("2026-06-11T10:00:00Z"));
  // An agent that lost its task is forgotten.
  ASSERT_TRUE(runner->Sync({{.Agent = "scout", .Spec = "1h"}}));
  EXPECT_TRUE(store->All()->empty());
}

TEST_F(RunnerTest, MissedOccurrenceIsSkippedAndAnnounced) {
  ASSERT_TRUE(runner->Sync({kScout}));
  clock.Add(70min);  // due ten minutes ago; nothing ran it
  ASSERT_TRUE(runner->Sync({kScout}));
  auto missed = Topic("agent.schedule_missed");
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(Field(missed[0], "was_due"), "2026-06-10T13:00:00Z");
  // Counted from the sync at 13:10 plus one hour, not from the missed 13:00, which would give
  // 14:00.
  EXPECT_EQ(Field(missed[0], "next"), "2026-06-10T14:10:00Z");
  EXPECT_EQ(Field(missed[0], "note"), kMissedNote);
  EXPECT_EQ(Field(Topic("agent.scheduled").back(), "next"), "2026-06-10T14:10:00Z");
  runner->tick({kScout});
  EXPECT_EQ(execs.load(), 0);
  // A missed occurrence leaves no run row; the event is its trace here.
  EXPECT_TRUE(store->Runs("", 10)->empty());
}

TEST_F(RunnerTest, DueOccurrenceRunsOnceAndLandsInTheInbox) {
  ASSERT_TRUE(runner->Sync({kScout}));
  // Ten seconds late on purpose, to tell the occurrence (13:00:00) from the time of the tick
  // (13:00:10).
  clock.Set(At("2026-06-10T13:00:10Z"));
  runner->tick({kScout});
  ASSERT_TRUE(AwaitTopic("agent.scheduled_done"));
  runner->tick({kScout});  // the row has advanced: nothing is due
  EXPECT_EQ(execs.load(), 1);
  auto runs = store->Runs("scout", 10);
  ASSERT_EQ(runs->size(), 1u);
  // The number is the occurrence in Unix seconds, 13:00:00 and not the tick's 13:00:10. Two
  // runners that see the same due row therefore arrive at the same id.
  EXPECT_EQ(runs->front().ID, "sched-scout-1781096400");
  EXPECT_EQ(runs->front().Origin + "|" + runs->front().Status + "|" + runs->front().Answer, "scheduled|done|pong");
  auto n = store->NotificationByID("ntf-sched-scout-1781096400");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "Scheduled run — scout");
  EXPECT_EQ(n->Status, "done");
  EXPECT_FALSE(n->Read);
  EXPECT_EQ(Field(Topic("agent.scheduled_run")[0], "occurrence"), "2026-06-10T13:00:00Z");
  auto ntf = Topic("notification.new");
  ASSERT_EQ(ntf.size(), 1u);
  EXPECT_EQ(*ntf[0].Get("unread"), 1);
  EXPECT_EQ(Field(ntf[0], "preview"), "pong");
  EXPECT_EQ(Field(Topic("agent.scheduled_done")[0], "status"), "done");
  // The interval restarts from the tick: 13:00:10 plus one hour.
  EXPECT_EQ(store->Get("scout")->NextRunAt, At("2026-06-10T14:00:10Z"));
  EXPECT_EQ(store->Get("scout")->LastStatus, "done");
}

TEST_F(RunnerTest, TwoRunnersOnOneDatabaseFireEachOccurrenceOnce) {
  // A second handle on the same file, so the two runners share no memory that could keep them from
  // both taking an occurrence.
  auto other_store = OpenStore(dir / "sessions.db", [this] { return clock(); });
  auto other = MakeRunner(other_store);
  ASSERT_TRUE(runner->Sync({kScout}));
  for (int round = 0; round < 10; ++round) {
    // One second past the due time read back from the row, so each round has a new occurrence and
    // a new run id.
    clock.Set(store->Get("scout")->NextRunAt + 1s);
    std::thread a([&] { runner->tick({kScout}); });
    std::thread b([&] { other->tick({kScout}); });
    a.join();
    b.join();
    // Waits for the run to end before the next round; an agent still busy would have its next
    // occurrence dropped and the count would fall short.
    ASSERT_TRUE(AwaitTopic("agent.scheduled_done", round + 1)) << "round " << round << ", errors: " << Errors();
  }
  // The second runner is destroyed before its store is closed, in the same order as in TearDown.
  other.reset();
  (void)other_store->DB()->Close();
  EXPECT_EQ(execs.load(), 10);
  EXPECT_EQ(store->Runs("scout", 50)->size(), 10u);
  EXPECT_EQ(store->Notifications(false, 50)->size(), 10u);
}

TEST_F(RunnerTest, LocalBudgetQueuesTheSecondModelAndNotesItOncePerFiveMinutes) {
  auto pool = std::make_shared<modelpool::Pool>([] { return int64_t{1}; });
  runner->Pool = pool;
  // Gives the model's name and whether it is local; only local models count against the budget.
  runner->ClassifyRun = [](const std::string& agent) { return std::pair{"model-" + agent, true}; };
  Gate gate;
  exec = [&](const base::Context&, const std::string& agent, const std::string&, const std::string&) {
    if (agent == "a") gate.Pass();
    return Result{.Model = "model-" + agent, .Answer = "ok"};
  };
  const std::vector<Job> jobs = {{.Agent = "a", .Task = "t", .Spec = "1h"}, {.Agent = "b", .Task = "t", .Spec = "1h"}};
  ASSERT_TRUE(runner->Sync(jobs));
  clock.Add(1h);
  runner->tick(jobs);
  // From here a sits in the executor and holds the one slot, so b stays queued until the gate
  // opens.
  ASSERT_TRUE(gate.AwaitEntered(1));
  ASSERT_EQ(Topic("agent.schedule_queued").size(), 1u);
  EXPECT_EQ(Field(Topic("agent.schedule_queued")[0], "agent"), "b");
  EXPECT_EQ(Field(Topic("agent.schedule_queued")[0], "model"), "model-b");
  // The first note came at 13:00:00. The ticks at 13:00:30 and 13:04:30 fall within five minutes
  // of it and stay quiet; the one at 13:05:30 brings the second note.
  clock.Add(30s);
  runner->tick(jobs);
  clock.Add(4min);
  runner->tick(jobs);
  EXPECT_EQ(Topic("agent.schedule_queued").size(), 1u);  // within 5 minutes: no second note
  // A queued occurrence gets no run row, and its schedule row stays due, which is how a later tick
  // finds it again.
  EXPECT_TRUE(store->Runs("b", 5)->empty());
  clock.Add(1min);
  runner->tick(jobs);
  EXPECT_EQ(Topic("agent.schedule_queued").size(), 2u);
  gate.Open();
  ASSERT_TRUE(AwaitTopic("agent.scheduled_done"));
  // The admission is released as the run's task ends, just after its delivery.
  for (int i = 0; i < 2000 && pool->Models() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool->Models(), 0u);
  runner->tick(jobs);  // the slot is free: b runs, still for its own occurrence
  ASSERT_TRUE(AwaitTopic("agent.scheduled_done", 2));
  auto b = store->Runs("b", 5);
  ASSERT_EQ(b->size(), 1u);
  // The run starts at 13:05:30 but keeps the occurrence it was queued for.
  EXPECT_EQ(b->front().Occurrence, At("2026-06-10T13:00:00Z"));
  EXPECT_EQ(execs.load(), 2);
}

TEST_F(RunnerTest, WithoutAPoolTheRunnerKeepsTheSameBudgetItself) {
  int64_t limit = 0;  // below 1 counts as 1
  // Captured by reference, so the change to limit further down reaches the runner without a new
  // sync.
  runner->LocalModelsLimit = [&] { return limit; };
  runner->ClassifyRun = [](const std::string& agent) { return std::pair{"model-" + agent, agent != "cloudy"}; };
  Gate gate;
  exec = [&](const base::Context&, const std::string& agent, const std::string&, const std::string&) {
    if (agent == "a") gate.Pass();
    return Result{.Answer = "ok"};
  };
  const std::vector<Job> jobs = {{.Agent = "a", .Task = "t", .Spec = "1h"},
                                 {.Agent = "b", .Task = "t", .Spec = "1h"},
                                 {.Agent = "cloudy", .Task = "t", .Spec = "1h"}};
  ASSERT_TRUE(runner->Sync(jobs));
  clock.Add(1h);
  runner->tick(jobs);
  ASSERT_TRUE(gate.AwaitEntered(1));
  ASSERT_TRUE(AwaitTopic("agent.scheduled_done"));  // the cloud model is never held back
  EXPECT_EQ(Field(Topic("agent.scheduled_done")[0], "agent"), "cloudy");
  ASSERT_EQ(Topic("agent.schedule_queued").size(), 1u);
  EXPECT_EQ(Field(Topic("agent.schedule_queued")[0], "agent"), "b");
  // Run a still holds one slot, so a limit of 2 leaves one for b.
  limit = 2;  // read at the next admission
  clock.Add(30s);
  runner->tick(jobs);
  ASSERT_TRUE(AwaitTopic("agent.scheduled_done", 2));
  EXPECT_EQ(Field(Topic("agent.scheduled_done")[1], "agent"), "b");
  gate.Open();
  ASSERT_TRUE(AwaitTopic("agent.scheduled_done", 3));
  EXPECT_EQ(execs.load(), 3);
}

TEST_F(RunnerTest, BusyAgentsOccurrenceIsDroppedAndManualRunsRefused) {
  Gate gate;
  exec = [&](const base::Context&, const std::string&, const std::string&, const std::string&) {
    gate.Pass();
    return Result{.Answer = "slow"};
  };
  ASSERT_TRUE(runner->Sync({kScout}));
  clock.Add(1h);
  runner->tick({kScout});
  ASSERT_TRUE(gate.AwaitEntered(1));
  // Taken once the first run is inside the executor and blocked there, so an event added later
  // would have to come from the second tick or the refused manual run.
  const std::size_t before = Events().size();
  clock.Add(1h);
  runner->tick({kScout});
  // The tick at 14:00 moves the row on to 15:00 although it starts nothing; left at 14:00, the
  // occurrence would run late as soon as the agent was free.
  EXPECT_EQ(store->Get("scout")->NextRunAt, clock() + 1h);  // advanced
  EXPECT_EQ(store->Runs("scout", 10)->size(), 1u);          // no second run row
  auto busy = runner->RunNow(base::Context::Background(), kScout);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "scout is already running — its result will land in the thread and the bell");
  EXPECT_EQ(store->Runs("scout", 10)->size(), 1u);
  EXPECT_EQ(Events().size(), before);  // nothing reported
  gate.Open();
  ASSERT_TRUE(AwaitTopic("agent.scheduled_done"));
  // The 14:00 occurrence is dropped for good, not made up when the first run ends.
  EXPECT_EQ(execs.load(), 1);
}

// Covers how a result maps to a status: an error outranks blocked steps, blocked steps or a failed
// review give degraded, and the rest is done. In the error case the body is the error alone, yet
// the event still carries the blocked list.
TEST_F(RunnerTest, OutcomesGiveTitlesBodiesAndStatuses) {
  struct Case {
    Result res;
    std::string status, title, body;
    std::size_t blocked;
  };
  const std::string tail =
      "\n\nTreat the result above as partial. Change this vaulet's permissions if it should act on its own.";
  const std::vector<Case> cases = {
      {{.Answer = "fine"}, "done", "Run now — a", "fine", 0},
      {{.Answer = "half", .Blocked = {"write x", "run y"}},
       "degraded",
       "Run now — a (incomplete)",
       "half\n\n---\nThis run could not finish everything:\n  · write x\n  · run y" + tail,
       2},
      {{.Answer = "meh", .ReviewFailed = true},
       "degraded",
       "Run now — a (incomplete)",
       "meh\n\n---\nThis run could not finish everything:\n  · " + std::string(kReviewLine) + tail,
       1},
      {{.Answer = "x", .Error = "model down", .Blocked = {"write x"}}, "error", "Run now FAILED — a", "model down", 1},
  };
  for (const auto& c : cases) {
    exec = [&](const base::Context&, const std::string&, const std::string&, const std::string&) { return c.res; };
    clock.Add(1s);
    // An empty task is accepted here, though Sync refuses to schedule one. RunNow returns after
    // the run has ended and been delivered, so the checks below need no waiting.
    auto run = runner->RunNow(base::Context::Background(), {.Agent = "a", .Task = ""});
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->Status, c.status);
    EXPECT_EQ(run->Origin, "interactive");
    auto n = store->NotificationByID("ntf-" + run->ID);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Title, c.title);
    EXPECT_EQ(n->Body, c.body);
    EXPECT_EQ(n->Status, c.status);
    auto done = Topic("agent.scheduled_done").back();
    EXPECT_EQ(Field(done, "status"), c.status);
    EXPECT_EQ(done.Get("blocked")->size(), c.blocked);
    EXPECT_EQ(Field(Topic("agent.scheduled_run").back(), "origin"), "interactive");
  }
}

TEST_F(RunnerTest, DisabledAgentIsSkippedQuietlyWhenScheduledAndNotedWhenRunByHand) {
  const std::string reason = "occurrence skipped — this vaulet is disabled. Enable it to resume its schedule.";
  exec = [&](const base::Context&, const std::string&, const std::string&, const std::string&) {
    return Result{.Model = "m", .Answer = reason, .Skipped = true};
  };
  auto run = runner->RunNow(base::Context::Background(), kScout);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "skipped");
  auto n = store->NotificationByID("ntf-" + run->ID);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "Run now skipped — scout (vaulet disabled)");
  EXPECT_EQ(n->Body, reason);
  EXPECT_EQ(n->Status, "skipped");
  // The event's title is shorter than the stored one: it leaves out the reason in brackets.
  EXPECT_EQ(Field(Topic("notification.new")[0], "title"), "Run now skipped — scout");
  EXPECT_EQ(Field(Topic("agent.scheduled_done")[0], "status"), "skipped");

  ASSERT_TRUE(runner->Sync({kScout}));
  clock.Add(1h);
  runner->tick({kScout});
  // The manual run above published the first of these events, so the scheduled one is the second.
  ASSERT_TRUE(AwaitTopic("agent.scheduled_done", 2));
  EXPECT_EQ(store->Runs("scout", 1)->front().Status, "skipped");
  // The one entry is from the manual run. Someone who asked for a run gets an answer, while a
  // disabled agent's schedule would otherwise fill the inbox with skips.
  EXPECT_EQ(store->Notifications(false, 50)->size(), 1u);  // no entry for the scheduled skip
  EXPECT_EQ(Topic("notification.new").size(), 1u);
}

TEST_F(RunnerTest, StartPollsOnePeriodLaterAndRunsAreBoundedByTheTimeLimit) {
  std::vector<std::chrono::nanoseconds> sleeps;
  std::mutex mu;
  // Called from the poll task, hence the lock. The first call returns true and lets one tick
  // happen; the second returns false, which ends polling.
  runner->Sleep = [&](const base::Context&, std::chrono::nanoseconds d) {
    std::lock_guard lk(mu);
    sleeps.push_back(d);
    return sleeps.size() == 1;  // one tick, then the poll task ends
  };
  // Takes precedence over the Timeout field and cuts the run off after 20 ms of real time,
  // whatever the fake clock says.
  runner->TimeoutFn = [] { return std::chrono::nanoseconds(20ms); };
  exec = [](const base::Context& ctx, const std::string&, const std::string&, const std::string&) {
    // Returns as soon as the context ends; the 20 s only bound the test if the limit fails to
    // work.
    ctx.WaitFor(20s);
    return Result{.Error = ctx.Err() ? ctx.Err()->Message() : "not cut off"};
  };
  ASSERT_TRUE(runner->Sync({kScout}));
  clock.Add(1h);
  runner->Start(base::Context::Background(), [] { return std::vector<Job>{kScout}; });
  ASSERT_TRUE(AwaitTopic("agent.scheduled_done"));
  {
    std::lock_guard lk(mu);
    ASSERT_GE(sleeps.size(), 1u);
    // Poll was left at 0, so the default of 30 s applies, and the sleep comes before the first
    // tick.
    EXPECT_EQ(sleeps[0], std::chrono::nanoseconds(30s));
  }
  EXPECT_EQ(Field(Topic("agent.scheduled_done")[0], "error"), "context deadline exceeded");
  EXPECT_EQ(store->Runs("scout", 1)->front().Status, "error");

  Runner bare;
  EXPECT_EQ(bare.runTimeout(), std::chrono::nanoseconds(2h));
  bare.TimeoutFn = [] { return std::chrono::nanoseconds(0); };
  bare.Timeout = 5min;
  // A TimeoutFn that yields 0 counts as unset, so the Timeout field is used; with neither set, the
  // two-hour default above holds.
  EXPECT_EQ(bare.runTimeout(), std::chrono::nanoseconds(5min));
}

TEST_F(RunnerTest, EngineStopCancelsRunsThatStillFinishAndDeliver) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Polls every millisecond of real time and reports false once the context has ended, as a
  // Sleeper must. The fake clock stays at 13:00, so the many ticks still find just one due
  // occurrence.
  runner->Sleep = [](const base::Context& c, std::chrono::nanoseconds) { return !c.WaitFor(1ms); };
  Gate gate;
  exec = [&](const base::Context& c, const std::string&, const std::string&, const std::string&) {
    gate.Pass();
    c.WaitFor(20s);
    return Result{.Error = c.Done() ? "cancelled" : "ran on"};
  };
  gate.Open();  // only its entry is awaited
  ASSERT_TRUE(runner->Sync({kScout}));
  clock.Add(1h);
  runner->Start(ctx, [] { return std::vector<Job>{kScout}; });
  // Makes sure the cancel hits a run in progress and not one that has yet to start.
  ASSERT_TRUE(gate.AwaitEntered(1));
  cancel();
  // Joins the run, so its row and inbox entry are final when they are read below.
  runner->Stop();
  EXPECT_EQ(store->Runs("scout", 1)->front().Error, "cancelled");
  EXPECT_TRUE(store->NotificationByID("ntf-" + store->Runs("scout", 1)->front().ID));
}

// ---------------------------------------------------------------- other processes

constexpr std::string_view kModeEnv = "TOVRANI_SCHEDULE_CHILD";
constexpr std::string_view kFileEnv = "TOVRANI_SCHEDULE_CHILD_DB";

// The other engine. It waits until its standard input closes, so that two children tick at the
// same moment, then ticks once over the database it is given with the real clock:
//   tick  runs what is due and prints "ran <run id>" from the executor;
//   hang  prints "started <run id>" from the executor and never returns from it.
TEST(ChildProcess, Main) {
  const std::string mode = Env(kModeEnv);
  // In an ordinary test run the variable is unset and this test does nothing.
  if (mode.empty()) GTEST_SKIP() << "runs only as the child of the tests in this file";
  WaitForParentsGo();
  auto store = OpenStore(Env(kFileEnv), nullptr);
  Runner r;
  r.Store = store;
  r.Exec = [&](const base::Context&, const std::string&, const std::string&, const std::string& run_id) {
    if (mode == "hang") {
      Say("started " + run_id);
      // Ignores its context, so the run can end only with the process; that leaves the unfinished
      // row the parent looks for.
      for (;;) ::pause();
    }
    Say("ran " + run_id);
    return Result{.Answer = "pong"};
  };
  r.tick({kScout});
  r.Stop();  // joins the run
  Say("end");
  // Leaves at once with status 0, without destructors or the test framework's closing steps.
  std::_Exit(0);
}

using Child = tovrani::testing::SelfChild;

// Runs this same binary again; the variables tell ChildProcess.Main what to do and on which file.
Child StartChild(std::string_view mode, const fs::path& db) {
  return tovrani::testing::StartSelf({{kModeEnv, std::string(mode)}, {kFileEnv, db.string()}});
}

// The schedule row of scout made due on the real clock, ago seconds back (a distinct whole second
// per occurrence, as run ids count seconds).
void MakeDue(Store& s, std::chrono::seconds ago) {
  const SysTime at = std::chrono::system_clock::now() - ago;
  // Upsert makes sure the row exists, and Advance then sets its due time, also when an earlier
  // round has already moved it an hour ahead.
  ASSERT_TRUE(s.Upsert("scout", "1h", "", at));
  ASSERT_TRUE(s.Advance("scout", at));
}

TEST(TwoProcesses, TickingTogetherRunTheOccurrenceOnce) {
  const fs::path d = TestDir("procs");
  const fs::path db = d / "sessions.db";
  auto store = OpenStore(db, nullptr);
  for (int round = 0; round < 3; ++round) {
    // Due 100, 110 and 120 seconds ago, to keep the run ids of the rounds apart.
    MakeDue(*store, std::chrono::seconds(100 + 10 * round));
    Child a = StartChild("tick", db);
    Child b = StartChild("tick", db);
    // Both children are started before either input is closed, so that the time one takes to start
    // does not give the other a clear lead.
    a.proc.CloseStdin();
    b.proc.CloseStdin();
    int ran = 0;
    std::string all;
    for (Child* c : {&a, &b}) {
      for (const auto& l : c->ReadLines()) {
        // Adds 1 for a line printed by the executor; other output is kept only for the failure
        // message.
        ran += l.starts_with("ran ");
        all += l + "\n";
      }
      // Waits only after the output has been read to its end, so a child cannot block on a full
      // pipe while the parent waits for it.
      ASSERT_TRUE(c->proc.Wait());
    }
    EXPECT_EQ(ran, 1) << "round " << round << "\n" << all;
  }
  EXPECT_EQ(store->Runs("scout", 50)->size(), 3u);
  (void)store->DB()->Close();
  fs::remove_all(d);
}

TEST(TwoProcesses, RunCutOffByAKillIsReportedAndNeverRunAgain) {
  const fs::path d = TestDir("kill");
  const fs::path db = d / "sessions.db";
  auto store = OpenStore(db, nullptr);
  MakeDue(*store, 1s);
  Child hung = StartChild("hang", db);
  hung.proc.CloseStdin();
  std::string run_id;
  // Reads line by line and skips whatever else the child prints before its executor reports.
  while (run_id.empty()) {
    auto lines = hung.ReadLines(1);
    ASSERT_EQ(lines.size(), 1u) << "the child ended before its run started";
    // "started " is 8 characters long, so what remains is the run id.
    if (lines[0].starts_with("started sched-scout-")) run_id = lines[0].substr(8);
  }
  // Killed while inside the executor, so the child has no chance to record an outcome.
  ASSERT_TRUE(hung.proc.Kill());
  (void)hung.proc.Wait();

  auto b = bus::Bus::New("");
  // The prefix keeps notification events out, so the first event received below is the sweep's
  // error report.
  auto sub = b->Subscribe("agent.");
  std::atomic<int> execs{0};
  {
    Runner r;
    r.Store = store;
    r.Bus = b;
    r.Exec = [&](const base::Context&, const std::string&, const std::string&, const std::string&) {
      ++execs;
      return Result{};
    };
    // Ends the poll task before its first tick, so Start does no more than the sweep and the
    // explicit tick below is the only one.
    r.Sleep = [](const base::Context&, std::chrono::nanoseconds) { return false; };
    r.Start(base::Context::Background(), [] { return std::vector<Job>{kScout}; });
    // The child moved the schedule row on when it took the occurrence, so nothing is due although
    // the run never finished.
    r.tick({kScout});
    r.Stop();
  }
  EXPECT_EQ(execs.load(), 0);
  auto runs = store->Runs("scout", 10);
  ASSERT_EQ(runs->size(), 1u);
  // Still the child's row, now closed as an error; no new run took its place.
  EXPECT_EQ(runs->front().ID, run_id);
  EXPECT_EQ(runs->front().Status, "error");
  EXPECT_EQ(runs->front().Error, kOrphanError);
  // An interrupted run's inbox entry has its own id prefix, unlike the "ntf-" of a delivered run.
  auto n = store->NotificationByID("n-orphan-" + run_id);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "Run interrupted — scout");
  EXPECT_EQ(n->Body, kOrphanBody);
  EXPECT_EQ(n->Status, "error");
  auto ev = sub.Ch->TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Topic, "agent.schedule_error");
  EXPECT_EQ(ev->Get("error")->get<std::string>(), "orphaned by engine restart");
  EXPECT_EQ(ev->Get("run_id")->get<std::string>(), run_id);
  sub.Cancel();
  (void)store->DB()->Close();
  fs::remove_all(d);
}

}  // namespace
}  // namespace tovrani::schedule
