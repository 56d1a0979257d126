/*
 * Runs the store's run handling against a real database: starting and ending runs, the numbered
 * event journal, held events and the traces read back from them. Most cases call the store's
 * public methods and then check the result through a second read, by a count in SQL or through
 * another store opened on the same database. That second store matters where written data must be
 * told from data still in memory. Failures are provoked with real means, such as a reused id or a
 * capped database size.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/session.hpp"
#include "session/test_util.hpp"

namespace tovrani::session {
namespace {

using RunsTest = testing::StoreTest;

// A run id is never reused: the second start fails and the first run keeps its row and events;
// a stale close touches running runs only.
TEST_F(RunsTest, StartRefusesAnExistingRunAndStaleCloseOnlyEndsRunningOnes) {
  ASSERT_TRUE(store_->Create("s-1", "", ""));
  ASSERT_TRUE(store_->StartRun("chat-1", "s-1", "m-1", "web"));
  store_->AppendRunEvent("chat-1", "chat.start", "{}");
  ASSERT_TRUE(store_->FinishRun("chat-1", "complete", "m-2", ""));
  // The second start names another message, m-9, so it is refused for the run id alone.
  auto again = store_->StartRun("chat-1", "s-1", "m-9", "web");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrRunExists()));
  auto evs = store_->RunEvents("chat-1");
  ASSERT_TRUE(evs);
  EXPECT_EQ(evs->size(), 1u);
  EXPECT_FALSE(store_->ActiveRun("s-1").has_value());
  // The call itself succeeds; the false inside says that no running run was found, as chat-1 is
  // already complete.
  EXPECT_FALSE(*store_->AbortStaleRun("chat-1", "gone"));
  ASSERT_TRUE(store_->StartRun("chat-3", "s-1", "m-3", "web"));
  EXPECT_TRUE(*store_->AbortStaleRun("chat-3", "gone"));
  // The first call changed the status, so the same call now finds nothing to close.
  EXPECT_FALSE(*store_->AbortStaleRun("chat-3", "gone"));
}

// A turn's start is one transaction: the run, the user's message (its session made and made
// active) and the model; a reused run id writes nothing at all.
TEST_F(RunsTest, BeginTurnWritesAllOrNothing) {
  // The session does not exist yet, and MakeActive is not set: it must become active because it is
  // new.
  ASSERT_TRUE(store_->BeginTurn(
      {.RunID = "chat-1", .SessionID = "s-new", .MessageID = "m-1", .Content = "hello there", .ModelRef = "qwen"}));
  EXPECT_EQ(store_->Active(), "s-new");
  EXPECT_EQ(store_->ModelRef("s-new"), "qwen");
  EXPECT_EQ(store_->ActiveRun("s-new"), "chat-1");
  auto msgs = store_->Messages("s-new");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Content, "hello there");
  EXPECT_EQ((*msgs)[0].Seq, 1);
  auto list = store_->List(10);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].Title, TitleOf("hello there"));

  auto again = store_->BeginTurn({.RunID = "chat-1", .SessionID = "s-new", .MessageID = "m-2", .Content = "again"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrRunExists()));
  msgs = store_->Messages("s-new");
  ASSERT_TRUE(msgs);
  // The message m-2 had an unused id and could have been stored; its absence shows that the
  // refused run id stopped the whole start.
  EXPECT_EQ(msgs->size(), 1u);
  EXPECT_EQ(store_->WriteError(), "");  // a refused id is no store failure

  // An existing session is made active with the turn's start only when asked.
  ASSERT_TRUE(store_->Create("s-other", "other", ""));
  // Create made s-other the active session, and this turn in the existing s-new must leave it so.
  ASSERT_TRUE(store_->BeginTurn({.RunID = "chat-2", .SessionID = "s-new", .MessageID = "m-3", .Content = "more"}));
  EXPECT_EQ(store_->Active(), "s-other");
  ASSERT_TRUE(store_->BeginTurn(
      {.RunID = "chat-3", .SessionID = "s-new", .MessageID = "m-4", .Content = "more", .MakeActive = true}));
  EXPECT_EQ(store_->Active(), "s-new");
  // BeginTurn switches the active session before it inserts the run, so this case fails after the
  // switch and proves that it is rolled back.
  ASSERT_FALSE(store_->BeginTurn(
      {.RunID = "chat-3", .SessionID = "s-other", .MessageID = "m-5", .Content = "x", .MakeActive = true}));
  EXPECT_EQ(store_->Active(), "s-new");  // a refused start writes nothing, the active session neither
}

// A full disk: the failing write is reported until a write succeeds, and a finish that could not
// be written lands with that next write.
TEST_F(RunsTest, AFinishThatCouldNotBeWrittenLandsWithTheNextWrite) {
  ASSERT_TRUE(store_->BeginTurn({.RunID = "chat-1", .SessionID = "s-1", .MessageID = "m-1", .Content = "hi"}));
  auto pages = store_->DB()->QueryRow("PRAGMA page_count");
  ASSERT_TRUE(pages && *pages);
  // Caps the database at its present size. The 256 KiB message below needs new pages, so SQLite
  // refuses it as it would on a full disk.
  ASSERT_TRUE(store_->DB()->Exec("PRAGMA max_page_count = " + std::to_string((*pages)->Int(0))));
  auto full = store_->AddMessage("s-1", "m-2", "assistant", std::string(256 * 1024, 'x'), "");
  ASSERT_FALSE(full);
  EXPECT_NE(store_->WriteError(), "");
  store_->FinishRunLater("chat-1", "failed", "the answer could not be saved: disk full");
  // Queuing the finish writes nothing, so the run is still seen as running.
  EXPECT_EQ(store_->ActiveRun("s-1"), "chat-1");
  ASSERT_TRUE(store_->DB()->Exec("PRAGMA max_page_count = 1073741823"));
  // With the cap lifted, a write for a different session is enough to bring the queued finish to
  // the database.
  ASSERT_TRUE(store_->AddMessage("s-2", "m-3", "user", "later", ""));
  EXPECT_EQ(store_->WriteError(), "");
  EXPECT_FALSE(store_->ActiveRun("s-1").has_value());
  auto row = store_->DB()->QueryRow("SELECT status, error_text FROM chat_runs WHERE id = 'chat-1'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Text(0), "failed");
  EXPECT_EQ((*row)->Text(1), "the answer could not be saved: disk full");
}

// Two runs are written in turn, so a shared counter would give chat-1 the numbers 1 and 3 instead
// of 1 and 2.
TEST_F(RunsTest, EventsAreNumberedPerRunAndUnknownRunsAreDropped) {
  ASSERT_TRUE(store_->Create("s-1", "", ""));
  ASSERT_TRUE(store_->StartRun("chat-1", "s-1", "m-1", "web"));
  ASSERT_TRUE(store_->StartRun("chat-2", "s-1", "m-3", "web"));
  store_->AppendRunEvent("chat-1", "chat.start", "{\"model\":\"m\"}");
  store_->AppendRunEvent("chat-2", "chat.start", "{}");
  // An empty payload is stored as "{}", so readers find valid JSON.
  store_->AppendRunEvent("chat-1", "chat.done", "");
  store_->AppendRunEvent("never-started", "chat.start", "{}");

  auto evs = store_->RunEvents("chat-1");
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 2u);
  EXPECT_EQ((*evs)[0]["seq"], 1);
  EXPECT_EQ((*evs)[0]["run_id"], "chat-1");
  EXPECT_EQ((*evs)[1]["seq"], 2);
  EXPECT_EQ((*evs)[1]["payload_json"], "{}");
  EXPECT_GT((*evs)[1]["created_at"].get<double>(), 1.6e9);
  auto payload = store_->RunEventPayload("chat-1", 1);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "{\"model\":\"m\"}");
  auto missing = store_->RunEventPayload("chat-1", 9);
  ASSERT_FALSE(missing);
  // An absent event has its own error and can be told from a failed read.
  EXPECT_TRUE(base::Is(missing.error(), ErrNoRows()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_run_events WHERE run_id = ?", "never-started"), 0);
}

// A held run's events, from any caller, stay in memory until they are written together, in the
// order they came; other runs' events are written at once.
TEST_F(RunsTest, HeldEventsAreWrittenTogetherInOrder) {
  ASSERT_TRUE(store_->BeginTurn({.RunID = "chat-1", .SessionID = "s-1", .MessageID = "m-1", .Content = "hi"}));
  ASSERT_TRUE(store_->BeginTurn({.RunID = "chat-2", .SessionID = "s-2", .MessageID = "m-2", .Content = "hi"}));
  // A second store sees what is in the database and nothing of the first one's held list.
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  store_->HoldRunEvents("chat-1");
  store_->AppendRunEvent("chat-1", "chat.start", "{\"n\":1}");
  // Joined at once, so the event comes from another thread but its place in the order is certain.
  std::thread([&] { store_->AppendRunEvent("chat-1", "chat.note", "{\"n\":2}"); }).join();
  store_->AppendRunEvent("chat-2", "chat.start", "{}");
  store_->AppendRunEvent("chat-1", "chat.context", "");
  // Three events of chat-1 have been added and none is in the database, while the one for chat-2,
  // which is not held, is already there.
  EXPECT_EQ(other->RunEvents("chat-1")->size(), 0u);
  EXPECT_EQ(other->RunEvents("chat-2")->size(), 1u);

  store_->FlushRunEvents("chat-1");
  auto evs = other->RunEvents("chat-1");
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 3u);
  // The numbers are given at the flush and follow the order of arrival: 1, 2, 3.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*evs)[i]["seq"], static_cast<int64_t>(i + 1));
  EXPECT_EQ((*evs)[0]["payload_json"], "{\"n\":1}");
  EXPECT_EQ((*evs)[1]["payload_json"], "{\"n\":2}");
  EXPECT_EQ((*evs)[2]["type"], "chat.context");
  EXPECT_EQ((*evs)[2]["payload_json"], "{}");
  // No longer held: the next event is written at once.
  store_->AppendRunEvent("chat-1", "chat.note", "{}");
  EXPECT_EQ(other->RunEvents("chat-1")->size(), 4u);
}

// A turn's end writes the answer, the run's status, the held events and the closing event as
// one; when it cannot be written, none of it is, and the held events are still kept.
TEST_F(RunsTest, TurnEndIsOneWriteAndKeepsHeldEventsOnFailure) {
  ASSERT_TRUE(store_->BeginTurn({.RunID = "chat-1", .SessionID = "s-1", .MessageID = "m-1", .Content = "hi"}));
  store_->HoldRunEvents("chat-1");
  store_->AppendRunEvent("chat-1", "model.timing", "{}");
  TurnEnd end{.RunID = "chat-1",
              .SessionID = "s-1",
              .Status = "complete",
              .AnswerID = "m-1",  // the user's message has this id: the answer cannot be stored
              .Answer = "fine",
              .Attr = {.Model = "m", .RunID = "chat-1"},
              .EventType = "chat.done",
              .EventPayload = "{\"answer\":\"fine\"}"};
  // The answer's insert fails first, before the run's status is changed and before the held events
  // are taken.
  ASSERT_FALSE(store_->FinishTurn(end));
  EXPECT_EQ(store_->ActiveRun("s-1"), "chat-1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_run_events WHERE run_id = ?", "chat-1"), 0);
  // The one message left is the user's own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM session_messages WHERE session_id = ?", "s-1"), 1);

  // The same end with a free id now goes through, and it must still find the event held before the
  // failure.
  end.AnswerID = "m-2";
  ASSERT_TRUE(store_->FinishTurn(end));
  EXPECT_FALSE(store_->ActiveRun("s-1").has_value());
  auto msgs = store_->Messages("s-1");
  ASSERT_TRUE(msgs && msgs->size() == 2);
  EXPECT_EQ((*msgs)[1].Content, "fine");
  EXPECT_EQ((*msgs)[1].Seq, 2);
  EXPECT_EQ((*msgs)[1].RunID, "chat-1");
  auto traces = store_->SessionTrace("s-1", 5);
  ASSERT_TRUE(traces && traces->size() == 1);
  const RunTrace& t = (*traces)[0];
  EXPECT_EQ(t.Status, "complete");
  EXPECT_EQ(t.AssistantMessageID, "m-2");
  // The held event and the closing one, with the held event first. Had the failure lost it, there
  // would be one.
  ASSERT_EQ(t.Events.size(), 2u);
  EXPECT_EQ(t.Events[0].Type, "model.timing");
  EXPECT_EQ(t.Events[1].Type, "chat.done");
  EXPECT_EQ(t.Events[1].Payload, "{\"answer\":\"fine\"}");
  store_->AppendRunEvent("chat-1", "chat.note", "{}");  // written at once: the turn's end stopped the hold
  // The two events of the turn plus the note just added. A hold still in force would leave the
  // count at 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_run_events WHERE run_id = ?", "chat-1"), 3);
}

// Two stores on one database, two threads on each, write to the same run. The number is worked out
// inside the insert, so writers in different stores cannot both take the same one.
TEST_F(RunsTest, ConcurrentJournalWritersNeverShareANumber) {
  ASSERT_TRUE(store_->Create("s-1", "", ""));
  ASSERT_TRUE(store_->StartRun("chat-1", "s-1", "m-1", "web"));
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Store& s = t % 2 ? *other : *store_;
      for (int i = 0; i < 30; ++i) s.AppendRunEvent("chat-1", "chat.tool", "{}");
    });
  }
  // Destroying the jthreads joins them, so the journal is complete before it is read.
  threads.clear();
  auto evs = store_->RunEvents("chat-1");
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 120u);
  // 4 threads with 30 events each make 120, and numbers that run from 1 to 120 leave room for
  // neither a gap nor a duplicate.
  for (size_t i = 0; i < evs->size(); ++i) EXPECT_EQ((*evs)[i]["seq"], int64_t(i + 1));
}

// Leaves two runs running and one complete, then opens the database anew as a restarted server
// would.
TEST_F(RunsTest, ReconcileAbortsRunsLeftRunning) {
  ASSERT_TRUE(store_->Create("s-1", "", ""));
  ASSERT_TRUE(store_->StartRun("chat-1", "s-1", "m-1", "web"));
  ASSERT_TRUE(store_->StartRun("chat-2", "s-1", "m-3", "web"));
  ASSERT_TRUE(store_->StartRun("chat-3", "s-1", "m-5", "web"));
  ASSERT_TRUE(store_->FinishRun("chat-3", "complete", "m-6", ""));
  // Finishing a run that does not exist is not an error; it changes no row, and the count of 3
  // below shows that none was added.
  ASSERT_TRUE(store_->FinishRun("unknown", "complete", "", ""));

  // The newest running run wins even though a newer one has finished.
  auto active = store_->ActiveRun("s-1");
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, "chat-2");

  // The next process finds them and closes them.
  ASSERT_TRUE(store_->Close());
  auto next = OpenAnother();
  ASSERT_TRUE(next);
  auto n = next->ReconcileOrphanedRuns();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto rows = next->DB()->Query("SELECT id, status, error_text, completed_at IS NOT NULL FROM chat_runs ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // Sorted by id, the first two rows are the runs that were left running; the third was complete
  // and must keep its status.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*rows)[i].Text(std::size_t{1}), "aborted");
    EXPECT_EQ((*rows)[i].Text(std::size_t{2}), "interrupted — server restarted mid-turn");
    EXPECT_EQ((*rows)[i].Int(std::size_t{3}), 1);
  }
  EXPECT_EQ((*rows)[2].Text(std::size_t{1}), "complete");
  EXPECT_FALSE(next->ActiveRun("s-1"));
  auto again = next->ReconcileOrphanedRuns();
  ASSERT_TRUE(again);
  // The first call left no running row, so repeating it closes nothing.
  EXPECT_EQ(*again, 0);
  // The first store was closed above; the fixture goes on with the open one.
  store_ = next;
}

// One run has ended and one is still running, which covers both kinds of trace, and one payload is
// not JSON at all.
TEST_F(RunsTest, TracesCarryEventsWithParsedPayloads) {
  ASSERT_TRUE(store_->Create("s-1", "", ""));
  ASSERT_TRUE(store_->StartRun("chat-1", "s-1", "m-1", "web"));
  store_->AppendRunEvent("chat-1", "chat.start", "{\"a\":[1,2]}");
  store_->AppendRunEvent("chat-1", "chat.broken", "not json");
  ASSERT_TRUE(store_->FinishRun("chat-1", "failed", "m-2", "boom"));
  ASSERT_TRUE(store_->StartRun("chat-2", "s-1", "m-3", "web"));

  auto trace = store_->SessionTrace("s-1", 10);
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->size(), 2u);
  EXPECT_EQ((*trace)[0]["run_id"], "chat-2");
  // A running run has NULL for its answer in the table, and the trace shows it as an empty string.
  EXPECT_EQ((*trace)[0]["assistant_message_id"], "");
  const auto& first = (*trace)[1];
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["error"], "boom");
  EXPECT_EQ(first["user_message_id"], "m-1");
  EXPECT_EQ(first["assistant_message_id"], "m-2");
  ASSERT_EQ(first["events"].size(), 2u);
  EXPECT_EQ(first["events"][0]["payload"], Json::parse("{\"a\":[1,2]}"));
  // The unreadable payload costs the event its content but not its place: type and number remain.
  EXPECT_EQ(first["events"][1]["payload"], Json::object());
  EXPECT_EQ(first["events"][1]["seq"], 2);

  auto none = store_->SessionTrace("", 10);
  // An empty session id gives an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// 55 runs are more than the default of 50, so a fallback to the default can be told from no limit
// at all.
TEST_F(RunsTest, TraceLimitsAndSelection) {
  ASSERT_TRUE(store_->Create("s-1", "", ""));
  for (int i = 1; i <= 55; ++i) {
    std::string id = "chat-" + std::to_string(i);
    ASSERT_TRUE(store_->StartRun(id, "s-1", "u-" + std::to_string(i), "web"));
    ASSERT_TRUE(store_->FinishRun(id, "complete", "a-" + std::to_string(i), ""));
  }
  // Below the range, above it and negative: each must end up at 50. The value 501 also shows that
  // a large limit is not cut to 500.
  for (int limit : {0, 501, -1}) {
    auto t = store_->SessionTrace("s-1", limit);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 50u) << limit;
  }
  auto t = store_->SessionTrace("s-1", 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 3u);

  struct Case {
    std::vector<std::string> assistants, runs;
    std::set<std::string> want;
  };
  // Covers blanks mixed with a real id, answer ids alone, both lists together, both lists naming
  // the same run, blanks alone, and ids that match nothing. The last case holds a quote and SQL
  // text, which must be compared as plain data.
  std::vector<Case> cases = {
      {{"  ", ""}, {"chat-7"}, {"chat-7"}},
      {{"a-2", "a-3"}, {}, {"chat-2", "chat-3"}},
      {{"a-2"}, {"chat-9"}, {"chat-2", "chat-9"}},
      {{"a-2"}, {"chat-2"}, {"chat-2"}},
      {{" ", "\t"}, {""}, {}},
      {{"a-404"}, {"chat-x'; DROP TABLE chat_runs; --"}, {}},
  };
  for (const auto& c : cases) {
    auto got = store_->SessionTraceFor("s-1", c.assistants, c.runs);
    ASSERT_TRUE(got) << got.error().Message();
    std::set<std::string> ids;
    // The set compares the choice of runs without regard to their order.
    for (auto& e : *got) ids.insert(e["run_id"].get<std::string>());
    EXPECT_EQ(ids, c.want);
  }
  // The table still has its 55 rows, so the SQL text in the id was not executed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_runs WHERE session_id = ?", "s-1"), 55);
  // Both ids exist, but in s-1; the session condition must keep them out.
  auto other = store_->SessionTraceFor("s-other", {"a-2"}, {"chat-2"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

// Stores a range of valid and invalid texts as payloads and compares them twice: the trace shows
// the compact form or "{}", while the event itself gives back the stored bytes.
TEST_F(RunsTest, TracePayloadsKeepTheBytesTheCallerStored) {
  ASSERT_TRUE(store_->Create("s-1", "", ""));
  ASSERT_TRUE(store_->StartRun("chat-1", "s-1", "m-1", "web"));
  const std::string deep_ok = std::string(100, '[') + std::string(100, ']');
  // One level beyond the 10000 that are accepted. The brackets balance, so the depth is the sole
  // reason for refusal.
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  struct Case {
    std::string stored, want;
  };
  const std::vector<Case> cases = {
      // Key order, number forms and sizes are kept; white space outside strings goes.
      {R"({"b":1,"a":2.50})", R"({"b":1,"a":2.50})"},
      {"{\n  \"big\": 123456789012345678901234567890,\n  \"x\": [1e400, -0.0E-2]\n}",
       R"({"big":123456789012345678901234567890,"x":[1e400,-0.0E-2]})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"(  "text with \"quotes\" and \u00e9 " )", R"("text with \"quotes\" and \u00e9 ")"},
      // Characters the system's JSON writer escapes are escaped the same way.
      {"[\"<b>&\", \"\xE2\x80\xA8\xE2\x80\xA9\"]", R"(["\u003cb\u003e\u0026","\u2028\u2029"])"},
      {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
      {deep_ok, deep_ok},
      // Anything that is not one JSON value shows as the empty object.
      {"not json", "{}"},
      {R"({"a":})", "{}"},
      {"1 2", "{}"},
      {"[1,]", "{}"},
      {R"({"a" 1})", "{}"},
      {"01", "{}"},
      {"1.", "{}"},
      {"-", "{}"},
      {"1e", "{}"},
      {"tru", "{}"},
      {R"("\x")", "{}"},
      {"\"\x01\"", "{}"},
      {R"("\u12")", "{}"},
      {"{\"a\":1", "{}"},
      {too_deep, "{}"},
  };
  for (const auto& c : cases) store_->AppendRunEvent("chat-1", "chat.tool", c.stored);
  auto trace = store_->SessionTrace("s-1", 10);
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->size(), 1u);
  const auto& events = (*trace)[0].Events;
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Event i belongs to case i because the trace orders events by number. The message is cut to
    // 80 characters, since the nested case is some 20000 long.
    EXPECT_EQ(events[i].Payload, cases[i].want) << cases[i].stored.substr(0, 80);
    // The stored text itself is untouched.
    auto stored = store_->RunEventPayload("chat-1", static_cast<int64_t>(i + 1));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, cases[i].stored);
  }

  // The entry's text places the payload bytes as they are, in a valid document.
  RunTrace one = (*trace)[0];
  one.Events.resize(1);
  std::string text = Marshal(one);
  // A payload that had been parsed and written again could show "a" before "b" or 2.5 for 2.50.
  // The keys after it also fix the sorted order of the event's members.
  EXPECT_NE(text.find(R"("payload":{"b":1,"a":2.50},"seq":1,"type":"chat.tool"})"), std::string::npos) << text;
  // The list form is parsed as a whole, with the same trace twice, so the separator between
  // entries is checked too.
  auto doc = base::json::Parse(Marshal(std::vector<RunTrace>{one, one}));
  ASSERT_TRUE(doc) << text;
  ASSERT_TRUE(doc->is_array());
  // The two ways to JSON must agree: the text from Marshal, once parsed, equals what ToJson
  // builds.
  EXPECT_EQ((*doc)[0], ToJson(one));
}

}  // namespace
}  // namespace tovrani::session
