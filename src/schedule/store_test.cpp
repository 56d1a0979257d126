/*
 * Exercises the schedule store against a real SQLite file and checks the JSON records and the
 * preview helper on their own. Each StoreTest case gets a fresh folder, database and store, and
 * the store reads its time from the fixture's now member, so a case moves time by assigning to it.
 * Several cases advance it by a second between writes, because listings are ordered by timestamp.
 */
#include "schedule/store.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"

namespace tovrani::schedule {
namespace {

namespace fs = std::filesystem;

// A store over a real sessions.db in a folder of its own, with a clock the test moves.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folder.
    dir = fs::path(testing::TempDir()) / ("sched-store-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run may have left a folder under the same process id and name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto db = base::sqlite::Db::Open(dir / "sessions.db");
    ASSERT_TRUE(db) << db.error().Message();
    // The local db is the result of Open and hides the member, hence this->.
    this->db = *db;
    // The lambda captures this and not a copy of the time, so later changes to now reach the
    // store.
    auto s = NewStore(this->db, [this] { return now; });
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
  }
  void TearDown() override {
    // The store lets go of the handle first, then the database is closed, and only then is its
    // folder deleted. GoogleTest runs TearDown even after a failed SetUp, so db may still be null.
    store.reset();
    if (db) (void)db->Close();
    fs::remove_all(dir);
  }
  SysTime At(std::string_view t) { return *base::ParseRFC3339(t); }

  fs::path dir;
  std::shared_ptr<base::sqlite::Db> db;
  std::shared_ptr<Store> store;
  SysTime now = *base::ParseRFC3339("2026-06-10T12:00:00Z");
};

TEST_F(StoreTest, SchemaIsIdempotentAndWidensOldTables) {
  // SetUp has already built a store on this database, so this call finds the tables and both added
  // columns in place and must still succeed.
  ASSERT_TRUE(NewStore(db));
  // A database from before the kind and blocked columns gains them.
  auto old = base::sqlite::Db::Open(dir / "old.db");
  ASSERT_TRUE(old);
  // These are the current tables without kind and blocked, so the CREATE statements in NewStore
  // skip them and only its ALTER statements can add the columns.
  ASSERT_TRUE((*old)->ExecScript(
      "CREATE TABLE notifications (id TEXT PRIMARY KEY, agent TEXT NOT NULL, run_id TEXT NOT NULL DEFAULT '', "
      "title TEXT NOT NULL, preview TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', status TEXT NOT NULL "
      "DEFAULT 'done', read INTEGER NOT NULL DEFAULT 0, created_at REAL NOT NULL);"
      "CREATE TABLE scheduled_runs (id TEXT PRIMARY KEY, agent TEXT NOT NULL, origin TEXT NOT NULL, occurrence "
      "REAL NOT NULL DEFAULT 0, status TEXT NOT NULL, started_at REAL NOT NULL, finished_at REAL, model TEXT NOT "
      "NULL DEFAULT '', answer TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', tokens INTEGER NOT NULL "
      "DEFAULT 0)"));
  ASSERT_TRUE(NewStore(*old));
  auto cols = (*old)->Columns("notifications");
  EXPECT_NE(std::find(cols->begin(), cols->end(), "kind"), cols->end());
  cols = (*old)->Columns("scheduled_runs");
  EXPECT_NE(std::find(cols->begin(), cols->end(), "blocked"), cols->end());
  (void)(*old)->Close();
}

TEST_F(StoreTest, UpsertKeepsAnUnchangedSchedulesNextRun) {
  // Four hours before the fixture's clock, so the row is already overdue when the same schedule is
  // saved again.
  const SysTime past = At("2026-06-10T08:00:00Z");
  auto r = store->Upsert("scout", "1h", "", past);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NextRunAt, past);
  // Same spec and zone: the stored instant stays, even in the past.
  r = store->Upsert("scout", "1h", "", At("2026-06-10T13:00:00Z"));
  EXPECT_EQ(r->NextRunAt, past);
  // Only the zone, or only the letter case, changed: replaced.
  r = store->Upsert("scout", "1h", "UTC", At("2026-06-10T13:00:00Z"));
  EXPECT_EQ(r->NextRunAt, At("2026-06-10T13:00:00Z"));
  r = store->Upsert("scout", "1H", "UTC", At("2026-06-10T14:00:00Z"));
  EXPECT_EQ(r->NextRunAt, At("2026-06-10T14:00:00Z"));
  // last_run_at and last_status survive.
  ASSERT_TRUE(store->StartInteractive("manual-scout-1", "scout"));
  ASSERT_TRUE(store->Finish("manual-scout-1", "scout", "m", "a", "", 0, {}, false));
  // Changing the spec takes the conflict branch of the upsert, which must not reset what Finish
  // recorded at 12:00.
  r = store->Upsert("scout", "daily@10:00", "UTC", At("2026-06-11T10:00:00Z"));
  EXPECT_EQ(r->LastStatus, "done");
  EXPECT_EQ(r->LastRunAt, now);
  // A zero next stores NULL, which Due never returns.
  r = store->Upsert("idle", "1h", "", SysTime{});
  EXPECT_EQ(r->NextRunAt, SysTime{});
  // By 2030 scout's instant of 2026-06-11 has long passed, so the one row returned shows that idle
  // was left out for its NULL and not for being in the future.
  now = At("2030-01-01T00:00:00Z");
  auto due = store->Due(now);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(due->front().Agent, "scout");
  auto missing = store->Get("nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoRows()));
  ASSERT_TRUE(store->Forget("scout"));
  // Only idle is left.
  EXPECT_EQ(store->All()->size(), 1u);
}

TEST_F(StoreTest, ClaimIsWonOncePerOccurrence) {
  const SysTime occ = At("2026-06-10T11:00:00Z");
  EXPECT_TRUE(*store->Claim("sched-a-1", "a", occ));
  // Repeats both the run id and the occurrence. Losing is a successful result holding false, so
  // the result and its value are checked apart.
  auto again = store->Claim("sched-a-1", "a", occ);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto other_id = store->Claim("sched-a-other", "a", occ);  // same occurrence, another id
  ASSERT_TRUE(other_id);
  EXPECT_FALSE(*other_id);
  // The same instant for another agent is free, since the unique index pairs agent with
  // occurrence.
  EXPECT_TRUE(*store->Claim("sched-b-1", "b", occ));
  // Interactive runs never conflict.
  EXPECT_TRUE(store->StartInteractive("manual-a-1", "a"));
  EXPECT_TRUE(store->StartInteractive("manual-a-2", "a"));
  // One claimed run and two interactive ones; the two refused claims left no row.
  EXPECT_EQ(store->Runs("a", 50)->size(), 3u);
}

TEST_F(StoreTest, FinishStatusesAndRunJSON) {
  struct Case {
    std::string error;
    std::vector<std::string> blocked;
    bool skipped;
    std::string want;
  };
  // The first two cases set two conditions at once to pin the precedence: an error beats blocked
  // entries, and a skip beats an error.
  const std::vector<Case> cases = {{"boom", {"x"}, false, "error"},
                                   {"boom", {}, true, "skipped"},
                                   {"", {"a", "b", "c"}, false, "degraded"},
                                   {"", {}, false, "done"}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "manual-r-" + std::to_string(i++);
    // Runs lists the newest first, so without this step all four runs would share a start time and
    // a limit of 1 could return another case's run.
    now += std::chrono::seconds(1);
    ASSERT_TRUE(store->StartInteractive(id, "r"));
    ASSERT_TRUE(store->Finish(id, "r", "m", "ans", c.error, 7, c.blocked, c.skipped));
    auto runs = store->Runs("r", 1);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->front().Status, c.want);
    // Covers the trip through the newline-joined column, including the empty list, which must not
    // come back as one empty entry.
    EXPECT_EQ(runs->front().Blocked, c.blocked);
  }
  ASSERT_TRUE(store->StartInteractive("manual-live", "live"));
  auto live = store->Runs("live", 1);
  // Formatted by the same marshaller from the test clock, so the comparison does not depend on how
  // a double is printed.
  const std::string started = base::json::Marshal(base::json::Json(base::UnixSeconds(now)));
  EXPECT_EQ(base::json::Marshal(ToJson(live->front())),
            R"({"id":"manual-live","agent":"live","origin":"interactive","occurrence":"0001-01-01T00:00:00Z",)"
            R"("status":"running","started_at":)" +
                started + "}");
  ASSERT_TRUE(*store->Claim("sched-s-1", "s", At("2026-06-10T11:00:00Z")));
  ASSERT_TRUE(store->Finish("sched-s-1", "s", "m", "", "", 0, {"a", "b"}, false));
  auto s = base::json::ToJson(ToJson(store->Runs("s", 5)->front()));
  // A claimed run shows its real occurrence, unlike the interactive one above with its year-one
  // time.
  EXPECT_EQ(s["occurrence"], "2026-06-10T11:00:00Z");
  EXPECT_EQ(s["blocked"].size(), 2u);
  EXPECT_FALSE(s.contains("answer"));
  EXPECT_TRUE(s.contains("finished_at"));
}

TEST_F(StoreTest, RunsLimitIsClamped) {
  // With 205 rows, more than the highest accepted limit, each size below reflects the limit and
  // not the number of rows.
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(store->StartInteractive("manual-x-" + std::to_string(i), "x"));
  EXPECT_EQ(store->Runs("", 0)->size(), 50u);
  EXPECT_EQ(store->Runs("x", -1)->size(), 50u);
  // Above 200 the limit drops to the default of 50 and not to 200.
  EXPECT_EQ(store->Runs("x", 500)->size(), 50u);
  EXPECT_EQ(store->Runs("x", 200)->size(), 200u);
  EXPECT_EQ(store->Runs("x", 3)->size(), 3u);
}

TEST_F(StoreTest, SweepFinishesOrphansAsErrors) {
  ASSERT_TRUE(store->Upsert("a", "1h", "", now));
  ASSERT_TRUE(*store->Claim("sched-a-1", "a", now));
  ASSERT_TRUE(store->StartInteractive("manual-b-1", "b"));
  ASSERT_TRUE(store->StartInteractive("manual-b-2", "b"));
  // This run is closed before the sweep, so two of the three are left to be swept.
  ASSERT_TRUE(store->Finish("manual-b-2", "b", "", "", "", 0, {}, false));
  auto swept = store->SweepOrphanedRuns();
  ASSERT_TRUE(swept);
  ASSERT_EQ(swept->size(), 2u);
  for (const auto& r : *swept) {
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Error, kOrphanError);
  }
  // The sweep goes through Finish, so agent a's schedule row is stamped as well. Agent b has no
  // schedule row, and its run is closed all the same.
  EXPECT_EQ(store->Get("a")->LastStatus, "error");
  auto runs = store->Runs("", 10);
  ASSERT_TRUE(runs);
  for (const auto& r : *runs) EXPECT_NE(r.Status, "running");
  // Nothing is 'running' any more, so a second sweep has no work.
  EXPECT_TRUE(store->SweepOrphanedRuns()->empty());
}

TEST_F(StoreTest, InboxPreviewsReadsAndRefusesRepeats) {
  // 60 characters over the preview limit, so the stored preview is 240 of them and "…".
  const std::string long_body(300, 'x');
  ASSERT_TRUE(store->Notify({.ID = "n1", .Agent = "a", .Title = "t", .Body = long_body}));
  auto n = store->NotificationByID("n1");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Preview, std::string(240, 'x') + "…");
  EXPECT_EQ(n->Status, "done");
  EXPECT_FALSE(n->Read);
  // A repeated id fails and leaves the first entry.
  EXPECT_FALSE(store->Notify({.ID = "n1", .Title = "second", .Body = "b"}));
  EXPECT_EQ(store->NotificationByID("n1")->Title, "t");
  // Gives n2 a later created_at than n1, which the ordering check further down relies on.
  now += std::chrono::seconds(1);
  // The given preview is kept, and with no body or run id both members must be missing from the
  // JSON below.
  ASSERT_TRUE(store->Notify({.ID = "n2", .Title = "t2", .Preview = "p", .Kind = "channel"}));
  EXPECT_EQ(*store->Unread(), 2);
  EXPECT_EQ(base::json::Marshal(ToJson(*store->NotificationByID("n2"))),
            R"({"id":"n2","agent":"","title":"t2","preview":"p","status":"done","kind":"channel","read":false,)"
            R"("created_at":)" +
                base::json::Marshal(base::json::Json(base::UnixSeconds(now))) + "}");
  ASSERT_TRUE(store->MarkRead("n2"));
  // n1 is the one entry still unread.
  EXPECT_EQ(store->Notifications(true, 50)->size(), 1u);
  ASSERT_TRUE(store->MarkAllRead());
  EXPECT_EQ(*store->Unread(), 0);
  EXPECT_TRUE(store->Notifications(true, 50)->empty());
  // A limit of 0 means the default of 50 and not an empty list.
  auto all = store->Notifications(false, 0);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->front().ID, "n2");  // newest first
  EXPECT_TRUE(all->front().Read);
  ASSERT_TRUE(store->DeleteNotification("n2"));
  // The second delete matches no row and still succeeds.
  ASSERT_TRUE(store->DeleteNotification("n2"));
  EXPECT_TRUE(base::Is(store->NotificationByID("n2").error(), ErrNoRows()));
}

TEST(RecordJSON, EveryMemberInOrderAndTheEmptyOptionalOnesLeftOut) {
  // Every optional member is set, so the expected text fixes the full member order. The start time
  // ends in .25, which a double holds exactly and prints without rounding noise.
  const schedule::Run full{.ID = "r1",
                           .Agent = "a",
                           .Origin = "scheduled",
                           .Occurrence = toTime(1'700'000'000),
                           .Status = "error",
                           .StartedAt = 1'700'000'001.25,
                           .FinishedAt = 1'700'000'002,
                           .Model = "m",
                           .Answer = "<ans>",
                           .Error = "boom",
                           .Tokens = 7,
                           .Blocked = {"x", "y"}};
  EXPECT_EQ(base::json::Marshal(ToJson(full)),
            R"({"id":"r1","agent":"a","origin":"scheduled","occurrence":"2023-11-14T22:13:20Z","status":"error",)"
            R"("started_at":1700000001.25,"finished_at":1700000002,"model":"m","answer":"\u003cans\u003e",)"
            R"("error":"boom","tokens":7,"blocked":["x","y"]})");
  // A default run keeps just the six members that are written unconditionally.
  EXPECT_EQ(base::json::Marshal(ToJson(schedule::Run{})),
            R"({"id":"","agent":"","origin":"","occurrence":"0001-01-01T00:00:00Z","status":"","started_at":0})");
  const Notification note{.ID = "n",
                          .Agent = "a",
                          .RunID = "r1",
                          .Title = "t",
                          .Preview = "p",
                          .Body = "b",
                          .Status = "done",
                          .Kind = "channel",
                          .Read = true,
                          .CreatedAt = 1.5};
  EXPECT_EQ(base::json::Marshal(ToJson(note)),
            R"({"id":"n","agent":"a","run_id":"r1","title":"t","preview":"p","body":"b","status":"done",)"
            R"("kind":"channel","read":true,"created_at":1.5})");
  // read and created_at appear even when false and 0.
  EXPECT_EQ(base::json::Marshal(ToJson(Notification{})),
            R"({"id":"","agent":"","title":"","preview":"","status":"","read":false,"created_at":0})");
}

TEST(Preview, CutsByCodePoints) {
  // Exactly 240 characters remain after trimming, so no "…" is added.
  EXPECT_EQ(preview("  " + std::string(240, 'y') + "\n "), std::string(240, 'y'));
  std::string multi;
  // Each "é" takes two bytes in UTF-8, so a cut by bytes would keep only 120 of them.
  for (int i = 0; i < 250; ++i) multi += "é";
  const std::string p = preview(multi);
  std::string want;
  for (int i = 0; i < 240; ++i) want += "é";
  EXPECT_EQ(p, want + "…");
  // The first 240 code points end in a space, which is trimmed before "…" is added.
  EXPECT_EQ(preview(std::string(239, 'a') + "  bbbb"), std::string(239, 'a') + "…");
}

}  // namespace
}  // namespace tovrani::schedule
