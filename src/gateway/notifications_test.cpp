/*
 * Checks PreviewLine and the inbox, health, schedule and memory handlers against real stores in a
 * temporary folder. The fixture opens a session store, puts the schedule store on the same
 * database and hands both to a gateway, with a clock the tests move by hand. Runs are written
 * through the schedule store, their events and messages through the session store, and the health
 * answers join the two by run id. Many expectations compare whole bodies, so key order and the
 * final newline are fixed by them too.
 */
#include <atomic>
#include <condition_variable>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/test_support.hpp"
#include "gateway/routes_test_util.hpp"

namespace tovrani::gateway {
namespace {

using namespace gateway::routetest;
using tovrani::testing::Eventually;
using tovrani::testing::TempDir;

TEST(PreviewLine, Table) {
  const std::string long_word(300, 'x');
  const std::string words = std::string(150, 'a') + " " + std::string(150, 'b');
  // Both texts are 301 bytes long and differ in where the blank lies. At byte 150 it is beyond
  // half of 240 and ends the preview; at byte 100 it is too early, so the cut stays at byte 240.
  const std::string early_blank = std::string(100, 'a') + " " + std::string(200, 'b');
  struct Case {
    std::string text, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"## Heading\nbody", "Heading"},
           {"\n  \n--- \n> * - item one\nnext", "item one"},
           {"#\n>>\n  plain  ", "plain"},
           {long_word, std::string(240, 'x') + "…"},
           {words, std::string(150, 'a') + "…"},
           {early_blank, early_blank.substr(0, 240) + "…"},
       }) {
    EXPECT_EQ(PreviewLine(c.text, 240), c.want) << c.text.substr(0, 40);
  }
  // A cut inside a character leaves its first bytes, for the writer to replace.
  EXPECT_EQ(PreviewLine("é" + std::string(10, 'x'), 1), "\xC3…");
}

// Members are destroyed in reverse order, so the stores go before the folder that holds their
// database. Sessions, Schedule and Runner can be replaced or cleared by a test, while the
// fixture's own pointers keep the stores alive.
struct SchedFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<session::Store> sessions;
  std::shared_ptr<schedule::Store> sched;
  std::unique_ptr<Gateway> g = std::make_unique<Gateway>();
  // Seconds since the Unix epoch, read by the schedule store through its clock. It is atomic
  // because a run started by a test may read it from another thread.
  std::atomic<double> now{1'700'000'000};
  std::atomic<int> polls{0};

  void SetUp() override {
    auto s = session::Store::Open(dir.path());
    ASSERT_TRUE(s);
    sessions = *s;
    // The clock captures the fixture, so time moves for the store only when a test changes now.
    auto st = schedule::NewStore(sessions->DB(), [this] { return schedule::toTime(now.load()); });
    ASSERT_TRUE(st);
    sched = *st;
    g->Shared.Sessions = sessions;
    g->Inbox.Schedule = sched;
    g->Shared.DataDir = dir.path();
    g->Shared.Bus = bus::Bus::New(dir.path());
    // Counts inbox polls, which shows whether a request got as far as the handler.
    g->Inbox.NotePollingDevice = [this] { ++polls; };
  }
  // Drops the gateway while the stores and the folder still exist.
  void TearDown() override { g.reset(); }
  // A finished interactive run of agent, started a second after the previous one.
  std::string Run(const std::string& agent, const std::string& error, const std::string& answer = "") {
    // The id contains the second, so moving the clock keeps ids apart and gives each run its own
    // start time to sort by. The first run of "rev" in a test becomes manual-rev-1700000001.
    now = now + 1;
    std::string id = "manual-" + agent + "-" + std::to_string(static_cast<int64_t>(now.load()));
    EXPECT_TRUE(sched->StartInteractive(id, agent));
    // An empty error finishes the run as "done", any other text as "error". The model "m" and the
    // 7 tokens appear again in the expected health bodies.
    EXPECT_TRUE(sched->Finish(id, agent, "m", answer, error, 7, {}, false));
    return id;
  }
};

TEST_F(SchedFixture, RoutesWithoutTheSchedulerAnswer503First) {
  // Clearing the field after the gateway was built is enough, as the check looks at it on each
  // request.
  g->Inbox.Schedule = nullptr;
  for (const char* pattern : {"/api/notifications", "/api/notifications/get", "/api/notifications/read",
                              "/api/notifications/read-all", "/api/notifications/unread", "/api/agents/runs",
                              "/api/agents/health", "/api/schedules", "/api/schedules/run"}) {
    // GET is wrong for the POST routes in the list, so a 503 from them proves that the scheduler
    // check comes before the method check.
    auto w = Serve(g->Inbox, pattern, "GET");
    EXPECT_EQ(w.status, 503) << pattern;
    EXPECT_EQ(w.body, "the scheduler is not running in this process\n") << pattern;
  }
  // The inbox handler was never reached, so no poll was noted.
  EXPECT_EQ(polls, 0);
  g->Inbox.Schedule = sched;
  // With the store back, the same wrong method now gets the method error.
  EXPECT_EQ(Serve(g->Inbox, "/api/notifications/read", "GET").body, "POST only\n");
  // Calling the handler directly skips the route's check; the shorter message is the handler's
  // own, for a missing runner.
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleScheduleRunNow, R"({"agent":"a"})").body,
            "the scheduler is not running\n");
}

TEST_F(SchedFixture, Inbox) {
  auto w = Get(g->Inbox, &NotificationFeature::handleNotifications, "limit=0");
  EXPECT_EQ(w.body, "{\"items\":[],\"unread\":0}\n");
  EXPECT_EQ(polls, 1);
  for (int i = 0; i < 3; ++i) {
    // One second between notifications makes their order certain, with n2 the newest.
    now = now + 1;
    ASSERT_TRUE(
        sched->Notify({.ID = "n" + std::to_string(i), .Agent = "a", .Title = "T", .Preview = "p", .Status = "done"}));
  }
  ASSERT_TRUE(sched->MarkRead("n0"));
  // The unreadable limit counts as 0, and both unread items still come back, newest first. n0 is
  // left out because it was marked read above.
  auto items = Get(g->Inbox, &NotificationFeature::handleNotifications, "unread=1&limit=x").JSON();
  EXPECT_EQ(items["unread"], 2);
  ASSERT_EQ(items["items"].size(), 2u);
  EXPECT_EQ(items["items"][0]["id"], "n2");
  EXPECT_EQ(Get(g->Inbox, &NotificationFeature::handleNotification, "id=n1").JSON()["title"], "T");
  EXPECT_EQ(Get(g->Inbox, &NotificationFeature::handleNotification).body, "id is required\n");
  w = Get(g->Inbox, &NotificationFeature::handleNotification, "id=zz");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "no such notification\n");
  // An id that does not exist is accepted and leaves the count at 2; the real id after it lowers
  // the count to 1.
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleNotificationRead, R"({"id":"unknown"})").body,
            "{\"ok\":true,\"unread\":2}\n");
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleNotificationRead, R"({"id":"n1"})").body,
            "{\"ok\":true,\"unread\":1}\n");
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleNotificationRead, "{}").body, "body must be {id}\n");
  // An empty body is fine here because the handler does not read one.
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleNotificationReadAll, "").body, "{\"ok\":true,\"unread\":0}\n");
  EXPECT_EQ(Get(g->Inbox, &NotificationFeature::handleUnreadCount).body, "{\"count\":0}\n");
}

TEST_F(SchedFixture, HealthOfNamesAndOfAFailingRun) {
  // Gives three records: a from name, a again from names, and b; the empty part between the commas
  // is dropped.
  auto w = Get(g->Inbox, &NotificationFeature::handleAgentHealth, "name=a&names=a,,b");
  auto h = w.JSON()["health"];
  ASSERT_EQ(h.size(), 3u);
  for (const auto& rec : h) EXPECT_EQ(rec["state"], "never_run");
  EXPECT_EQ(h[2]["name"], "b");
  // Fixes the full record of an agent without runs: every key is present with its zero value, and
  // neither problems nor degraded appears.
  EXPECT_NE(w.body.find(R"({"name":"a","state":"never_run","clean":0,"total":0,"trend":[],"memory_messages":0,)"
                        R"("last_run":{"id":"","status":"","started_at":0,"finished_at":0,"model":"","preview":"",)"
                        R"("error":"","tokens":0,"origin":""},"gates":{"claim":"no_flags","links_flagged":0,)"
                        R"("review":"none"}})"),
            std::string::npos)
      << w.body;
  // A list of separators alone holds no name and counts as missing.
  EXPECT_EQ(Get(g->Inbox, &NotificationFeature::handleAgentHealth, "names=,").body, "?name= or ?names= is required\n");

  Run("rev", "");
  Run("rev", "");
  // Only the newest run fails, which is enough to make the state "failing" while two of three runs
  // stay clean.
  const std::string last = Run("rev", "model gone", "## Report\nall fine");
  auto runs = sessions->EnsureAgentRunSession("rev");
  ASSERT_TRUE(runs);
  ASSERT_TRUE(sessions->StartRun(last, *runs, "", "agent"));  // the agent turn's chat run holds its events
  // The sequence covers each overwrite rule. The note with one link replaces the count of three
  // and the empty note changes nothing; the failed review keeps only "cites x", which then
  // survives the pass; the text that is not JSON is skipped.
  sessions->AppendRunEvent(last, "chat.note", R"({"links":["a","b","c"]})");
  sessions->AppendRunEvent(last, "chat.review", R"({"review":"fail_final","problems":["  ","cites x",3]})");
  sessions->AppendRunEvent(last, "chat.note", R"({"links":["a"]})");
  sessions->AppendRunEvent(last, "chat.note", R"({"links":[]})");
  sessions->AppendRunEvent(last, "chat.review", R"({"review":"pass"})");
  sessions->AppendRunEvent(last, "chat.review", "not json");
  // The one message in the agent's run session is what memory_messages counts below.
  ASSERT_TRUE(sessions->AddMessage(*runs, "m1", "assistant", "noted", ""));

  auto rec = Get(g->Inbox, &NotificationFeature::handleAgentHealth, "name=rev").JSON()["health"][0];
  EXPECT_EQ(rec["state"], "failing");
  EXPECT_EQ(rec["clean"], 2);
  EXPECT_EQ(rec["total"], 3);
  EXPECT_EQ(rec["trend"], Json::parse(R"(["done","done","error"])"));
  EXPECT_EQ(rec["memory_messages"], 1);
  EXPECT_EQ(rec["last_run"]["id"], last);
  // The answer's first line is "## Report"; the heading marks are stripped and the second line is
  // not used.
  EXPECT_EQ(rec["last_run"]["preview"], "Report");
  EXPECT_EQ(rec["last_run"]["error"], "model gone");
  EXPECT_EQ(rec["gates"],
            Json::parse(R"({"claim":"flagged","links_flagged":1,"review":"pass","problems":["cites x"]})"));
  EXPECT_FALSE(rec.contains("degraded"));
  // The whole record in its keys' order, the gates' problems last.
  EXPECT_EQ(Get(g->Inbox, &NotificationFeature::handleAgentHealth, "name=rev").body,
            R"({"health":[{"name":"rev","state":"failing","clean":2,"total":3,"trend":["done","done","error"],)"
            R"("memory_messages":1,"last_run":{"id":"manual-rev-1700000003","status":"error","started_at":1700000003,)"
            R"("finished_at":1700000003,"model":"m","preview":"Report","error":"model gone","tokens":7,)"
            R"("origin":"interactive"},"gates":{"claim":"flagged","links_flagged":1,"review":"pass",)"
            R"("problems":["cites x"]}}]})"
            "\n");

  // Takes the session store from the gateway only. Runs still come from the schedule store, so the
  // state and trend hold, while gates and memory fall back to their defaults and each adds a
  // reason.
  g->Shared.Sessions = nullptr;
  rec = Get(g->Inbox, &NotificationFeature::handleAgentHealth, "name=rev").JSON()["health"][0];
  EXPECT_EQ(rec["degraded"],
            "gate evidence unavailable: no sessions store in this process; memory depth unavailable: no sessions store "
            "in this process");
  EXPECT_EQ(rec["gates"]["claim"], "no_flags");
  EXPECT_EQ(
      Get(g->Inbox, &NotificationFeature::handleAgentHealth, "name=rev").body,
      R"({"health":[{"name":"rev","state":"failing","clean":2,"total":3,"trend":["done","done","error"],)"
      R"("memory_messages":0,"last_run":{"id":"manual-rev-1700000003","status":"error","started_at":1700000003,)"
      R"("finished_at":1700000003,"model":"m","preview":"Report","error":"model gone","tokens":7,)"
      R"("origin":"interactive"},"gates":{"claim":"no_flags","links_flagged":0,"review":"none"},"degraded":"gate)"
      R"( evidence unavailable: no sessions store in this process; memory depth unavailable: no sessions store in)"
      R"( this process"}]})"
      "\n");

  // The run list is newest first, the opposite of the trend.
  auto list = Get(g->Inbox, &NotificationFeature::handleAgentRuns, "name=rev").JSON();
  ASSERT_EQ(list["runs"].size(), 3u);
  EXPECT_EQ(list["runs"][0]["id"], last);
  EXPECT_TRUE(Get(g->Inbox, &NotificationFeature::handleAgentRuns, "name=rev")
                  .body.starts_with(R"({"name":"rev","runs":[{"id":")" + last + "\""));
  EXPECT_EQ(Get(g->Inbox, &NotificationFeature::handleAgentRuns).body, "?name= is required\n");
}

// Runs each list of events through the health route and compares the whole gates object, so a
// problems key that should be absent fails a case just as a wrong value does.
TEST_F(SchedFixture, GatesOfTheNewestRunsEvents) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Events events;
    std::string want;
  };
  // The pairs of reviews differ in one point: a pass after a failure keeps the earlier problems,
  // while a second failure without a list clears them. The last case shows that an unknown
  // verdict, a null payload and broken JSON leave the defaults alone.
  const std::vector<Case> cases = {
      {{}, R"({"claim":"no_flags","links_flagged":0,"review":"none"})"},
      {{{"chat.note", R"({"links":["a","b","c"]})"}}, R"({"claim":"flagged","links_flagged":3,"review":"none"})"},
      {{{"chat.note", R"({"links":["a","b","c"]})"}, {"chat.note", R"({"links":["d"]})"}, {"chat.note", "{}"}},
       R"({"claim":"flagged","links_flagged":1,"review":"none"})"},
      {{{"chat.note", R"({"links":[]})"}, {"chat.other", R"({"links":["x"]})"}},
       R"({"claim":"no_flags","links_flagged":0,"review":"none"})"},
      {{{"chat.review", R"({"review":"fail","problems":["a"," ",1]})"}},
       R"({"claim":"no_flags","links_flagged":0,"review":"fail","problems":["a"]})"},
      {{{"chat.review", R"({"review":"fail","problems":["a"]})"}, {"chat.review", R"({"review":"pass"})"}},
       R"({"claim":"no_flags","links_flagged":0,"review":"pass","problems":["a"]})"},
      {{{"chat.review", R"({"review":"fail","problems":["a"]})"}, {"chat.review", R"({"review":"fail_final"})"}},
       R"({"claim":"no_flags","links_flagged":0,"review":"fail"})"},
      {{{"chat.review", R"({"review":"maybe"})"}, {"chat.review", "null"}, {"chat.review", "[oops"}},
       R"({"claim":"no_flags","links_flagged":0,"review":"none"})"},
  };
  auto session = sessions->EnsureAgentRunSession("gates");
  ASSERT_TRUE(session);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case has its own agent, so its run is the newest one the route finds. All runs share a
    // single session, since events are looked up by run id.
    const std::string agent = "g" + std::to_string(i);
    const std::string run = Run(agent, "");
    // The chat run must exist under the same id as the scheduled run, as this id is what links the
    // events to the health record.
    ASSERT_TRUE(sessions->StartRun(run, *session, "", "agent"));
    for (const auto& [type, payload] : cases[i].events) sessions->AppendRunEvent(run, type, payload);
    auto rec = Get(g->Inbox, &NotificationFeature::handleAgentHealth, "name=" + agent).JSON()["health"][0];
    EXPECT_EQ(rec["gates"], Json::parse(cases[i].want)) << i;
  }
}

TEST_F(SchedFixture, SchedulesDescribeOrReportTheirError) {
  // The half second is lost in the answer, which shows whole seconds: 22:13:20Z.
  ASSERT_TRUE(sched->Upsert("a", "daily@09:30", "UTC", schedule::toTime(1'700'000'000.5)));
  // The store takes a spec that does not parse, and the route reports the error. The zero time
  // keeps next_run_at out of this row.
  ASSERT_TRUE(sched->Upsert("b", "every 10s", "", schedule::SysTime{}));
  auto w = Get(g->Inbox, &NotificationFeature::handleSchedules);
  // Keys are in alphabetical order because the rows are Json objects. Neither schedule has run, so
  // last_run_at is missing from both.
  EXPECT_EQ(w.body, R"j({"schedules":[{"agent":"a","describe":"every day at 09:30 (UTC)","last_status":"",)j"
                    R"("next_run_at":"2023-11-14T22:13:20Z","schedule":"daily@09:30","tz":"UTC"},)"
                    R"({"agent":"b","error":"schedule \"every 10s\" is below the 1m0s floor","last_status":"",)"
                    R"("schedule":"every 10s","tz":""}]})"
                    "\n");
}

TEST_F(SchedFixture, RunNowStartsAndASecondRunIsRefusedOnTheBus) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  auto runner = std::make_shared<schedule::Runner>();
  runner->Store = sched;
  runner->Bus = g->Shared.Bus;
  // Holds the first run open until release is set, so that the second request is certain to meet a
  // running agent. It captures locals by reference, so the run must end before the test returns.
  runner->Exec = [&](const base::Context&, const std::string&, const std::string& task, const std::string&) {
    ++started;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return schedule::Result{.Model = "m", .Answer = "did " + task};
  };
  g->Inbox.Runner = runner;
  // Subscribed before the first request, so the refusal cannot be published unseen.
  auto sub = g->Shared.Bus->Subscribe("agent.schedule_error");
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleScheduleRunNow, R"({"agent":"rev","task":"sweep"})").body,
            "{\"agent\":\"rev\",\"ok\":true,\"status\":\"started\"}\n");
  // Waits until the first run is inside Exec; otherwise the two requests could race and either
  // might be refused.
  ASSERT_TRUE(Eventually([&] { return started == 1; }));
  // The second request also gets "started", because the handler answers before the runner has
  // decided. The refusal arrives only on the bus.
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleScheduleRunNow, R"({"agent":"rev"})").JSON()["status"],
            "started");
  auto ev = sub.Ch->RecvFor(std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Service, "schedule");
  EXPECT_EQ(*ev->Get("agent"), "rev");
  EXPECT_EQ(*ev->Get("error"), "rev is already running — its result will land in the thread and the bell");
  {
    // Set under the mutex the waiting run checks it with, so the wake-up cannot fall between its
    // check and its sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Waits for the spawned turns, so the result is stored before it is read below and Exec no
  // longer uses the locals.
  g->Runs.WaitTurns();
  auto runs = sched->Runs("rev", 5);
  ASSERT_TRUE(runs);
  // The refused request left no run behind; the single entry is the first one, with its task
  // "sweep" in the answer.
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Answer, "did sweep");
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleScheduleRunNow, R"({"task":"x"})").body,
            "body must be {agent, task?}\n");
  sub.Cancel();
}

TEST_F(SchedFixture, MemoryReset) {
  // No vaulet file exists yet, so no agent is known and the name gets a 404.
  auto w = Post(g->Inbox, &NotificationFeature::handleAgentMemoryReset, R"({"agent":"ghost"})");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "unknown agent ghost\n");
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleAgentMemoryReset, "{").body,
            "body must be {\"agent\": \"<name>\"}\n");
  // Makes rev and idle known. The handler loads the agents anew for each request, so the file
  // takes effect at once.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / "vaulets" / "crew" / "vaulet.json",
                                    R"({"agents":[{"name":"rev","task":"t"},{"name":"idle"}]})"));
  // A known agent that has no messages is not an error; it reports 0 forgotten.
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleAgentMemoryReset, R"({"agent":"idle"})").body,
            "{\"agent\":\"idle\",\"forgotten_messages\":0,\"ok\":true}\n");
  auto runs = sessions->EnsureAgentRunSession("rev");
  ASSERT_TRUE(runs);
  ASSERT_TRUE(sessions->AddMessage(*runs, "m1", "assistant", "one", ""));
  ASSERT_TRUE(sessions->AddMessage(*runs, "m2", "assistant", "two", ""));
  EXPECT_EQ(
      Post(g->Inbox, &NotificationFeature::handleAgentMemoryReset, R"({"agent":"rev"})").JSON()["forgotten_messages"],
      2);
  // The count in the answer is not enough: the session itself must be empty afterwards.
  EXPECT_TRUE(sessions->Messages(*runs)->empty());
  // The agent is looked up before the session store is checked, so this 503 needs a known name; an
  // unknown one would get the 404.
  g->Shared.Sessions = nullptr;
  EXPECT_EQ(Post(g->Inbox, &NotificationFeature::handleAgentMemoryReset, R"({"agent":"rev"})").body,
            "session store unavailable\n");
}

}  // namespace
}  // namespace tovrani::gateway
