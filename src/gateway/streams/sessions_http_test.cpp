/*
 * Checks the session endpoints over HTTP through an Env, and the shaping functions by direct call.
 * Route tests set their hooks on deps before Start, then send requests and compare status, JSON or
 * exact body text. Rows in the store may also change after Start, because later requests see the
 * new rows. HistoryTest seeds one long active session whose message numbers, run sizes and summary
 * ranges the expected values are worked out from. The Shaping tests need no server: they build
 * traces or JSON by hand and vary one condition at a time around each limit.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/streams/shaping.hpp"
#include "gateway/streams/test_util.hpp"

namespace tovrani::gateway::streams {
namespace {

using namespace testing;
using tovrani::testing::Eventually;

// Event payloads are stored as text, so the tests encode them here before appending an event or
// filling a RunTrace.
std::string Payload(const Json& j) { return base::json::Marshal(j); }

// Takes one session through its whole life, then sends requests that must be refused. Two sessions
// are made, the second from an undecodable body. One is left after the delete, and the refusals
// must not change that count.
TEST(SessionRoutes, NewRenameActivateDeleteAndRefusals) {
  Env env;
  std::vector<std::string> spilled;
  // Records the ids handed to the spill hook, so the test can tell a real delete from a refused
  // one.
  env.deps->RemoveSessionSpill = [&](const std::string& s) { spilled.push_back(s); };
  env.Start();
  auto created = env.Post("/api/sessions/new", {{"title", "First"}}).json();
  std::string id = created["id"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id.rfind("s-", 0), 0u);
  EXPECT_EQ(created["active"], id);
  EXPECT_EQ(env.Do("POST", "/api/sessions/new", "not json").status, 200) << "an undecodable body is an empty title";

  EXPECT_EQ(env.Post("/api/sessions/rename", {{"id", id}, {"title", "Renamed"}}).json(),
            Json({{"id", id}, {"title", "Renamed"}}));
  EXPECT_EQ(env.Post("/api/sessions/activate", {{"id", id}}).json(), Json({{"active", id}}));
  Json list = env.Get("/api/sessions").json();
  EXPECT_EQ(list["active"], id);
  ASSERT_EQ(list["sessions"].size(), 2u);
  // The order of the two sessions is not part of this check, so the new title may be in either
  // place.
  EXPECT_TRUE(list["sessions"][0]["title"] == "Renamed" || list["sessions"][1]["title"] == "Renamed");

  EXPECT_EQ(env.Post("/api/sessions/delete", {{"id", id}}).json(), Json({{"deleted", id}}));
  // One body serves all three routes: rename needs the title, and the other two must still reach
  // the session lookup with it present.
  for (const char* path : {"/api/sessions/delete", "/api/sessions/rename", "/api/sessions/activate"}) {
    auto none = env.Post(path, {{"id", "s-never"}, {"title", "t"}});
    EXPECT_EQ(none.status, 404) << path;
    EXPECT_EQ(none.body, "session not found\n") << path;
  }
  // Exactly one entry proves that the delete of s-never, answered with 404, did not reach the
  // spill hook.
  EXPECT_EQ(spilled, (std::vector<std::string>{id}));
  EXPECT_EQ(env.Get("/api/sessions").json()["sessions"].size(), 1u);

  // One refused request with its expected status and message; the message is held without the
  // newline that ends the body.
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/sessions/new", "", 405, "POST only"},
           {"GET", "/api/sessions/rename", "", 405, "POST only"},
           {"GET", "/api/sessions/delete", "", 405, "POST only"},
           {"GET", "/api/sessions/activate", "", 405, "POST only"},
           {"POST", "/api/sessions/rename", R"({"title":"x"})", 400, "body must be {id,title}"},
           {"POST", "/api/sessions/delete", "{", 400, "body must be {id}"},
           {"POST", "/api/sessions/rename", "{\"id\":\"" + id + "\",\"title\":\"" + std::string(2 << 20, 't') + "\"}",
            400, "body must be {id,title}"},
           {"POST", "/api/sessions/activate", R"({"id":""})", 400, "body must be {id}"},
           {"POST", "/api/sessions/new", R"({"title":"a\u0000b"})", 400, "title must not contain a NUL character"},
           {"POST", "/api/sessions/rename", R"({"id":"s-never","title":"a\u0000b"})", 400,
            "title must not contain a NUL character"},
           {"GET", "/api/sessions/run-events?id=s-1", "", 400, "id and run_id are required"},
           {"GET", "/api/zez-izi/session-trace/result", "", 400, "run_id required"},
       }) {
    auto r = env.Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.text + "\n") << c.path;
  }
  // A title refused for its NUL must not leave a session behind, so the count is still one.
  EXPECT_EQ(env.Get("/api/sessions").json()["sessions"].size(), 1u);

  // Without a store the routes must say so before they look at parameters: run-events is called
  // here with neither id nor run_id, yet must not answer that they are required.
  Env bare;
  bare.deps->Sessions = nullptr;
  bare.Start();
  EXPECT_EQ(bare.Get("/api/sessions/messages").body, "session store unavailable\n");
  EXPECT_EQ(bare.Get("/api/sessions/run-events").body, "sessions unavailable\n");
}

// The order inside the delete route is what matters here. If the rows were removed before the turn
// had ended, the late AddMessage would bring the session back, and both the message list and the
// session list would be non-empty.
TEST(SessionRoutes, DeleteEndsTheRunningTurnFirstSoTheSessionStaysDeleted) {
  Env env;
  ASSERT_TRUE(env.store->Create("s-busy", "busy", ""));
  // A turn that, as it ends, still writes its answer (which would re-create the session).
  std::atomic<bool> stop{false};
  // The thread is declared after env and stop and so is destroyed before them, which keeps the
  // store and the flag alive for as long as it can use them.
  std::jthread turn([&] {
    while (!stop.load()) std::this_thread::sleep_for(5ms);
    (void)env.store->AddMessage("s-busy", "m-late", "assistant", "late answer", "");
  });
  // The flag has to be set before the join, since the thread leaves its loop only when it sees it.
  // After the join the thread is no longer joinable, so the loop ends and a repeated call has
  // nothing to wait for.
  env.deps->StopSession = [&](const base::Context& ctx, const std::string& s) {
    if (s != "s-busy") return;
    stop.store(true);
    while (turn.joinable() && !ctx.Done()) {
      turn.join();
    }
  };
  env.Start();
  EXPECT_EQ(env.Post("/api/sessions/delete", {{"id", "s-busy"}}).status, 200);
  auto msgs = env.store->Messages("s-busy");
  ASSERT_TRUE(msgs);
  // The late answer was written before StopSession returned, so the delete that follows must take
  // it away too.
  EXPECT_TRUE(msgs->empty());
  auto list = env.store->List(100);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << "the session stays deleted";
}

// A session of 130 messages whose summary covers through 40, with runs.
class HistoryTest : public ::testing::Test {
 protected:
  // Odd messages come from the user and even ones from the assistant. The tests rely on message
  // m-N having sequence number N. Making s-h active lets requests leave out the id.
  void SetUp() override {
    for (int i = 1; i <= 130; ++i) {
      std::string role = i % 2 ? "user" : "assistant";
      ASSERT_TRUE(env_.store->AddMessage("s-h", "m-" + std::to_string(i), role, "text", ""));
    }
    ASSERT_TRUE(env_.store->SetActive("s-h"));
  }
  // Stores a summary of messages 1 to through by creating a job, claiming it and then committing
  // the version against it. The summary text is 8 bytes long, which is the chars value expected in
  // the baseline.
  void Summary(int64_t through) {
    session::CompactionJob job{.ID = "job-" + std::to_string(through),
                               .SessionID = "s-h",
                               .DeltaFromSeq = 1,
                               .DeltaThroughSeq = through,
                               .TargetMessageID = "m-" + std::to_string(through),
                               .SourceHash = "h",
                               .Model = "sum-model"};
    ASSERT_TRUE(env_.store->CreateCompactionJob(job));
    ASSERT_TRUE(env_.store->ClaimCompactionJob(job.ID));
    ASSERT_TRUE(env_.store->CommitSummaryVersion(
        job, session::SummaryVersion{.ID = "v-" + std::to_string(through),
                                     .CoversFromSeq = 1,
                                     .CoversThroughSeq = through,
                                     .CoveredThroughMessageID = "m-" + std::to_string(through),
                                     .Summary = "summary!",
                                     .SourceHash = "h",
                                     .Model = "sum-model"}));
  }
  // A finished run answered by message m-<answer>, with tool calls when tools > 0.
  void Run(const std::string& id, int answer, int tools, std::size_t result_bytes = 10) {
    // The question is taken to be the message just before the answer, so answer should be even:
    // 126 gives the user message m-125.
    ASSERT_TRUE(env_.store->StartRun(id, "s-h", "m-" + std::to_string(answer - 1), "web"));
    env_.store->AppendRunEvent(id, "chat.start", "{}");
    for (int i = 0; i < tools; ++i) {
      // Names repeat after three calls, so a run with more calls still has only tool0, tool1 and
      // tool2.
      env_.store->AppendRunEvent(id, "chat.tool_call", Payload({{"tool", "tool" + std::to_string(i % 3)}}));
      // Event numbers start at 1, so chat.start is 1, the first call is 2 and its result is 3.
      // With three tools that makes 7 events before the model.token. No preview is stored, which
      // matters for deferring results.
      env_.store->AppendRunEvent(id, "chat.tool_result",
                                 Payload({{"result", std::string(result_bytes, 'r')}, {"result_full", "full"}}));
    }
    env_.store->AppendRunEvent(id, "model.token", "{}");  // not shown
    ASSERT_TRUE(env_.store->FinishRun(id, "completed", "m-" + std::to_string(answer), ""));
  }
  Env env_;
};

// Covers page limits, paging backwards, the summarised flags and the choice between two baselines.
TEST_F(HistoryTest, PagesMarkSummarisedAndCarryTheBaseline) {
  Summary(40);
  env_.Start();
  // A limit of 1000 is cut to 500, which still holds all 130 messages, so nothing older remains.
  Json page = env_.Get("/api/sessions/messages?limit=1000").json();
  EXPECT_EQ(page["page_limit"], 500);
  EXPECT_EQ(page["older_count"], 0);
  ASSERT_EQ(page["messages"].size(), 130u);
  EXPECT_EQ(page["id"], "s-h") << "the active session by default";
  // Index 39 is sequence 40, the last one the summary covers; index 40 is sequence 41, the first
  // one after it.
  EXPECT_EQ(page["messages"][39]["summarised"], true);
  EXPECT_EQ(page["messages"][40]["summarised"], false);
  // Uncovered counts the messages after the covered range: 130 - 40 = 90.
  EXPECT_EQ(page["context_baseline"], Json({{"covers_through_seq", 40},
                                            {"author", "sum-model"},
                                            {"source", "tovrani_managed"},
                                            {"chars", 8},
                                            {"uncovered", 90}}));
  EXPECT_EQ(page["event_budget_bytes"], 256 * 1024);

  // before_seq is exclusive: the 50 messages before 120 are 70 to 119, which leaves 1 to 69 as the
  // older ones.
  Json older = env_.Get("/api/sessions/messages?id=s-h&limit=50&before_seq=120").json();
  ASSERT_EQ(older["messages"].size(), 50u);
  EXPECT_EQ(older["messages"][0]["seq"], 70);
  EXPECT_EQ(older["messages"][49]["seq"], 119);
  EXPECT_EQ(older["older_count"], 69);

  // A negative limit asks for the whole history, so the fields that describe a page are absent.
  Json whole = env_.Get("/api/sessions/messages?limit=-5").json();
  EXPECT_EQ(whole["messages"].size(), 130u);
  EXPECT_FALSE(whole.contains("older_count"));
  EXPECT_FALSE(whole.contains("page_limit"));

  // A newer handoff snapshot wins over the summary.
  session::CLIHandoffSnapshot snap{.ID = "snap",
                                   .SessionID = "s-h",
                                   .SourceModel = "claude-cli",
                                   .Harness = "claude",
                                   .CoversThroughSeq = 60,
                                   .SourceHighWaterSeq = 60,
                                   .SourceHash = "x",
                                   .Summary = "handoff",
                                   .Status = "ready"};
  // The snapshot covers through 60 and the summary through 40, so the snapshot has to be chosen
  // from the next request on.
  ASSERT_TRUE(env_.store->SaveCLIHandoffSnapshot(snap));
  Json b = env_.Get("/api/sessions/messages?limit=10").json()["context_baseline"];
  EXPECT_EQ(b["source"], "cli_handoff");
  EXPECT_EQ(b["author"], "cli:claude");
  EXPECT_EQ(b["covers_through_seq"], 60);

  // An unknown session is answered with an empty list and not an error; with no summary or
  // snapshot there is nothing to build a baseline from.
  Json none = env_.Get("/api/sessions/messages?id=s-other").json();
  EXPECT_EQ(none["messages"], Json::array());
  EXPECT_FALSE(none.contains("context_baseline")) << "no baseline, no summarised flags";
}

// Deleting the active session leaves no default to fall back on. The body is compared as text, so
// the empty id, the empty array and the final newline are all fixed.
TEST_F(HistoryTest, NoSessionGivesAnEmptyPage) {
  env_.Start();
  ASSERT_TRUE(env_.store->Delete("s-h"));
  EXPECT_EQ(env_.Get("/api/sessions/messages").body, "{\"id\":\"\",\"messages\":[]}\n");
}

// Two finished runs and a running one go through the message page, the single-run route and the
// trace view. Run-a has three results of 600 bytes each, large enough to exceed a budget of 1 KB.
TEST_F(HistoryTest, RunsAreShapedBudgetedAndLiveStateAdded) {
  Run("run-a", 126, 3, 600);  // older
  Run("run-b", 128, 0);       // no tools: always kept
  // This run is never finished, so it has no answer message and its assistant_message_id must come
  // out as null.
  ASSERT_TRUE(env_.store->StartRun("run-live", "s-h", "m-129", "web"));
  env_.store->AppendRunEvent("run-live", "chat.tool_call", Payload({{"tool", "x"}}));
  // Supplies live state for run-live alone; the other ids get nullopt and count as not running.
  env_.deps->LiveRun = [](const std::string& id) -> std::optional<chat::LiveRunSnapshot> {
    if (id != "run-live") return std::nullopt;
    return chat::LiveRunSnapshot{.ChatID = id, .SessionID = "s-h", .AnswerSoFar = "partial"};
  };
  env_.delegates->Apply(bus::Event{"delegate.start", "", bus::MakeData({{"id", "d1"}, {"model", "m"}})});
  env_.Start();

  // A budget of 0 turns the cutting off, so run-a keeps its events and its payloads can be
  // inspected. The value yes also shows that the flag accepts more than 1.
  Json page = env_.Get("/api/sessions/messages?limit=10&defer_results=yes&event_budget_kb=0").json();
  EXPECT_EQ(page["event_budget_bytes"], 0);
  EXPECT_EQ(page["active_run_id"], "run-live");
  EXPECT_EQ(page["active_run"]["answer_so_far"], "partial");
  EXPECT_EQ(page["live_delegates"][0]["id"], "d1");
  Json runs = page["activity_runs"];
  ASSERT_EQ(runs.size(), 3u) << runs.dump();
  EXPECT_EQ(runs[0]["run_id"], "run-live") << "newest first";
  EXPECT_TRUE(runs[0]["assistant_message_id"].is_null());
  Json a = runs[2];
  ASSERT_EQ(a["run_id"], "run-a");
  ASSERT_EQ(a["events"].size(), 7u) << "model.token is not a presentation event";
  // Index 2 is the first tool result, after chat.start and the first call. At 600 bytes it is long
  // enough to be deferred, so only the missing preview keeps it in place.
  Json result = a["events"][2]["payload"];
  EXPECT_FALSE(result.contains("result_full"));
  EXPECT_TRUE(result.contains("result")) << "no preview: the result stays";

  // A small budget defers the tool-heavy older run but never the running one.
  Json small = env_.Get("/api/sessions/messages?limit=10&event_budget_kb=1").json()["activity_runs"];
  EXPECT_TRUE(small[0].contains("events")) << "the running run";
  EXPECT_TRUE(small[1].contains("events")) << "a run without tool calls";
  EXPECT_EQ(small[2]["events_deferred"], true);
  EXPECT_EQ(small[2]["tool_calls"], 3);
  EXPECT_EQ(small[2]["tool_names"], Json({"tool0", "tool1", "tool2"}));
  EXPECT_EQ(small[2]["event_count"], 7);
  EXPECT_EQ(small[2]["has_diffs"], false);

  // One run by id, and not from another session.
  Json one = env_.Get("/api/sessions/run-events?id=s-h&run_id=run-a").json();
  EXPECT_EQ(one["run"]["run_id"], "run-a");
  // Run-a exists but belongs to s-h, so asking for it under another session must look the same as
  // a missing run.
  auto other = env_.Get("/api/sessions/run-events?id=s-other&run_id=run-a");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "run not found in this session\n");

  // The trace view strips full results and can fetch one.
  Json trace = env_.Get("/api/zez-izi/session-trace?n=1000").json();
  EXPECT_EQ(trace["session_id"], "s-h");
  EXPECT_EQ(trace["turns"].size(), 3u);
  // Event 3 is the first tool result of run-a. Both texts come back here, although the turns
  // themselves leave out the full one; an event number past the end gives 404.
  Json full = env_.Get("/api/zez-izi/session-trace/result?run_id=run-a&seq=3").json();
  EXPECT_EQ(full["result_full"], "full");
  EXPECT_EQ(full["result"], std::string(600, 'r'));
  EXPECT_EQ(env_.Get("/api/zez-izi/session-trace/result?run_id=run-a&seq=99").status, 404);
}

// The trace answers each stored payload as it reads: its members sorted, the writer's number
// forms and escapes, integers beyond a double exact.
TEST_F(HistoryTest, TraceAnswersEachStoredPayloadAsItReads) {
  ASSERT_TRUE(env_.store->StartRun("run-p", "s-h", "m-1", "web"));
  // The large integer is 2^64 - 1, which a double would round. The escape for the accented letter
  // is stored as its six characters, since the string is raw.
  env_.store->AppendRunEvent("run-p", "chat.start",
                             R"({"z":"<\u00e9>","big":18446744073709551615,"f":2.50,"a":[1e2]})");
  env_.store->AppendRunEvent("run-p", "chat.done", "{}");
  ASSERT_TRUE(env_.store->FinishRun("run-p", "completed", "m-2", ""));
  env_.Start();
  auto r = env_.Get("/api/zez-izi/session-trace?n=5");
  ASSERT_EQ(r.status, 200);
  // The body is searched as text because decoding it would hide the differences: 1e2 becomes 100,
  // 2.50 becomes 2.5, the accented letter becomes its two UTF-8 bytes, and the angle brackets are
  // escaped.
  EXPECT_NE(r.body.find(R"("payload":{"a":[100],"big":18446744073709551615,"f":2.5,"z":"\u003c)"
                        "\xC3\xA9"
                        R"(\u003e"})"),
            std::string::npos)
      << r.body;
  Json trace = r.json();
  ASSERT_EQ(trace["turns"].size(), 1u);
  Json events = trace["turns"][0]["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "chat.start");
  EXPECT_EQ(events[1]["payload"], Json::object());
  EXPECT_EQ(trace["turns"][0]["run_id"], "run-p");
}

// A result is deferred only when it is long enough, has a preview and deferral was asked for. The
// first row meets all three conditions, and each other row breaks one of them; 500 bytes is still
// short enough to stay.
TEST(Shaping, DeferralOfLongResultsWithAPreview) {
  struct Case {
    std::size_t bytes;
    bool preview;
    bool defer;
    bool deferred;
  };
  for (auto c : {Case{600, true, true, true}, Case{500, true, true, false}, Case{600, false, true, false},
                 Case{600, true, false, false}}) {
    Json payload = {{"result", std::string(c.bytes, 'x')}, {"result_full", "f"}};
    if (c.preview) payload["preview"] = "short";
    session::RunTrace run{
        .RunID = "r1", .Status = "completed", .Events = {{7, "chat.tool_result", 1.0, Payload(payload)}}};
    Json out = PresentationActivityRuns({run}, c.defer);
    Json p = out[0]["events"][0]["payload"];
    EXPECT_FALSE(p.contains("result_full"));
    EXPECT_EQ(p.contains("result_deferred"), c.deferred) << c.bytes << c.preview << c.defer;
    EXPECT_EQ(p.contains("result"), !c.deferred);
    // The run id and event number replace the text, so a client can ask for exactly this result
    // later.
    if (c.deferred) {
      EXPECT_EQ(p["result_run_id"], "r1");
      EXPECT_EQ(p["result_seq"], 7);
    }
  }
  // The first run loses its model.token but keeps chat.done despite the broken payload. The second
  // has only the unlisted type x and so disappears.
  session::RunTrace hidden{.RunID = "r2", .Events = {{1, "model.token", 1.0, "{}"}, {2, "chat.done", 1.0, "not json"}}};
  Json out = PresentationActivityRuns({hidden, session::RunTrace{.RunID = "r3", .Events = {{1, "x", 0, "{}"}}}}, false);
  ASSERT_EQ(out.size(), 1u) << "a run with no presentation event is left out";
  EXPECT_EQ(out[0]["events"][0]["payload"], Json::object()) << "an undecodable payload is an empty object";
}

TEST(Shaping, BudgetKeepsNewestRunsUntilSpent) {
  // Builds a run in the shape the budget step reads. The 300 bytes of padding make each run larger
  // than the 100 bytes left over in the first check.
  auto run = [](std::string id, int calls, bool diff) {
    Json evs = Json::array();
    for (int i = 0; i < calls; ++i)
      evs.push_back({{"type", "chat.tool_call"}, {"payload", {{"tool", "t" + std::to_string(i)}}}, {"seq", i}});
    if (diff) evs.push_back({{"type", "file.diff"}, {"payload", {{"path", "a"}}}});
    evs.push_back({{"type", "chat.done"}, {"payload", {{"pad", std::string(300, 'p')}}}});
    return Json{{"run_id", id}, {"events", evs}};
  };
  Json runs = Json::array({run("new", 2, false), run("mid", 14, true), run("plain", 0, false), run("old", 1, false)});
  int64_t new_size = static_cast<int64_t>(base::json::Marshal(runs[0]["events"]).size());
  // The first run fits exactly and leaves 100 bytes. Mid does not fit and is deferred without
  // being charged. Plain is kept whatever its size but is charged, and old finds too little left.
  // Mid made 14 calls to different tools, so its list of names reaches the cap.
  Json out = BudgetActivityRuns(runs, "", new_size + 100);
  EXPECT_TRUE(out[0].contains("events"));
  EXPECT_EQ(out[1]["events_deferred"], true);
  EXPECT_EQ(out[1]["tool_names"].size(), 12u) << "at most 12 names";
  EXPECT_EQ(out[1]["has_diffs"], true);
  EXPECT_TRUE(out[2].contains("events")) << "no tool calls or diffs: kept";
  EXPECT_EQ(out[3]["events_deferred"], true) << "the plain run used the rest of the budget";

  // No run fits in 10 bytes, so only the match on its id can keep mid.
  Json active = BudgetActivityRuns(runs, "mid", 10);
  EXPECT_TRUE(active[1].contains("events")) << "the active run is never cut";
  EXPECT_EQ(BudgetActivityRuns(runs, "", 0), runs) << "0 turns budgeting off";
}

TEST(Shaping, BudgetSettingsAndTrueish) {
  struct Case {
    std::optional<std::string> env;
    std::string query;
    int64_t kb;
  };
  // The query wins over the environment value, and either one is ignored if it is not a whole
  // number of zero or more. So 100 with the query x stays 100, while the query 0 is valid and
  // turns the budget off. Spaces are trimmed, and 10000 is cut to 8192.
  for (const auto& c : std::vector<Case>{{std::nullopt, "", 256},
                                         {" 100 ", "", 100},
                                         {"10000", "", 8192},
                                         {"lots", "", 256},
                                         {"-5", "", 256},
                                         {"100", "0", 0},
                                         {"100", "12", 12},
                                         {"100", "x", 100}}) {
    EXPECT_EQ(RunEventsBudgetBytes(c.env, c.query), c.kb * 1024) << c.env.value_or("-") << "/" << c.query;
  }
  // Only four words count as true, in any case and with spaces around them; the single letter y is
  // not one of them.
  for (auto [s, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" On ", true}, {"YES", true}, {"true", true}, {"0", false}, {"y", false}, {"", false}}) {
    EXPECT_EQ(IsTrueish(s), want) << s;
  }
}

// The first two events differ only in how much longer the full text is. Encoded with quotes, 102
// bytes against 7 sets has_full, while 10 against 7 is within the allowed slack. The others have
// no full text and show how arrays, broken text and empty text come out.
TEST(Shaping, TraceTurnsStripFullResultsAndMarkLongerOnes) {
  session::RunTrace t{
      .RunID = "r",
      .Events = {{1, "chat.tool_result", 0, Payload({{"result", "short"}, {"result_full", std::string(100, 'f')}})},
                 {2, "chat.tool_result", 0, Payload({{"result", "short"}, {"result_full", "shortish"}})},
                 {3, "chat.tool_result", 0, Payload({{"result", "kept"}})},
                 {4, "chat.note", 0, "[1,2]"},
                 {5, "chat.note", 0, "not json"},
                 {6, "chat.note", 0, ""}}};
  const Json turns = TraceTurns({t});
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["run_id"], "r");
  // The index counts from 0, so p(0) is the payload of event 1.
  auto p = [&](int i) { return turns[0]["events"][i]["payload"]; };
  EXPECT_EQ(p(0), Json({{"result", "short"}, {"has_full", true}}));
  EXPECT_EQ(p(1), Json({{"result", "short"}}));
  EXPECT_EQ(p(2), base::json::Parse(t.Events[2].Payload).value_or(Json()));
  EXPECT_EQ(p(3), Json({1, 2}));
  EXPECT_EQ(p(4), Json());
  EXPECT_EQ(p(5), Json::object());
  // The same keys and bytes as the stored trace's own record, for a payload kept as stored.
  session::RunTrace kept = t;
  // Removes the two events whose full text is stripped and the two whose text is not valid JSON.
  // What remains passes through unchanged, so both encoders must agree byte for byte.
  kept.Events.erase(kept.Events.begin(), kept.Events.begin() + 2);
  kept.Events.pop_back();
  kept.Events.pop_back();
  EXPECT_EQ(base::json::Marshal(TraceTurns({kept})[0]), session::Marshal(kept));
  // A stored text with a stray byte reads as the decoded payloads' texts do: U+FFFD, unescaped.
  EXPECT_EQ(base::json::Marshal(TraceTurns({{.RunID = "r\xff"}})[0]["run_id"]), "\"r\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tovrani::gateway::streams
