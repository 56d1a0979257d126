/*
 * Runs Store::Open on real database files in temporary folders and checks what it leaves behind:
 * tables, indexes, numbering, carried-over rows and error texts. Where an older or unusual file is
 * needed, raw SQL builds it through a separate handle in an inner scope, so that handle is gone
 * before the store opens the same path. Results are then read back both through the store's own
 * methods and through plain queries on its handle. Later cases take the file away under an open
 * store, put a stray log in its place, or use a store with no database.
 */
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "session/session.hpp"
#include "session/test_util.hpp"

namespace tovrani::session {
namespace {

namespace sql = base::sqlite;
using testing::TempDir;

// Collects the first column of each row as text. A query that fails is recorded as a non-fatal
// test failure and gives an empty list, so a caller that expects an empty list still ends up in a
// failed test.
std::vector<std::string> Strings(sql::Db& db, const std::string& q) {
  auto rows = db.Query(q);
  EXPECT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> out;
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.Text(std::size_t{0}));
  }
  return out;
}

// One line per schema object, in a fixed order, so two dumps can be compared as plain strings.
// COALESCE is needed because the indexes SQLite makes itself for UNIQUE and PRIMARY KEY have a
// NULL sql column, and joining NULL to text would turn the whole line into NULL. Only the schema
// is compared here, never the rows.
std::string SchemaDump(sql::Db& db) {
  std::string out;
  for (const auto& s : Strings(db,
                               "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') "
                               "FROM sqlite_master ORDER BY type, name")) {
    out += s + "\n";
  }
  return out;
}

TEST(StoreOpen, NewFolderGetsEveryTableInWalModeAndReopeningChangesNothing) {
  TempDir tmp;
  // Neither level exists yet, so the open has to create both folders.
  auto dir = tmp.Path() / "nested" / "data";
  auto s = Store::Open(dir);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(std::filesystem::exists(dir / "sessions.db"));
  auto db = (*s)->DB();

  // The journal mode is stored in the database file, but foreign_keys is a setting of each
  // connection, so the second check speaks for the connection that ran the query.
  EXPECT_EQ(Strings(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(Strings(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  // Listed in name order to match the ORDER BY. The filter on sqlite_ names keeps out
  // sqlite_sequence, which SQLite adds because chat_run_events uses AUTOINCREMENT.
  std::vector<std::string> want = {
      "active_session",        "chat_followups",    "chat_run_events",  "chat_runs",       "cli_bindings",
      "cli_handoff_snapshots", "cli_native_events", "cli_sessions",     "compaction_jobs", "dm_messages",
      "dm_migrations",         "dm_threads",        "session_messages", "sessions",        "summary_versions"};
  EXPECT_EQ(Strings(*db,
                    "SELECT name FROM sqlite_master WHERE type = 'table' "
                    "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            want);
  std::set<std::string> indexes;
  for (auto& n : Strings(*db,
                         "SELECT name FROM sqlite_master WHERE type = 'index' "
                         "AND name NOT LIKE 'sqlite_%'")) {
    indexes.insert(n);
  }
  // A new file gets idx_smsg_seq from the migration step and not from the schema scripts, so this
  // set also shows that the migration ran to that point on an empty database.
  EXPECT_EQ(indexes,
            (std::set<std::string>{"idx_sess_active", "idx_smsg_session", "idx_smsg_seq", "idx_chat_runs_session",
                                   "idx_chat_runs_status", "idx_chat_run_events_run", "idx_summary_versions_session",
                                   "idx_compaction_jobs_session", "idx_cli_native_events_session",
                                   "idx_cli_handoff_session", "idx_cli_handoff_session_asc", "idx_followups_session",
                                   "idx_dm_messages_agent", "idx_cli_bindings_active"}));

  // No session was created first. With foreign keys enforced, the message can only be stored if
  // AddMessage also sees to the row in sessions.
  ASSERT_TRUE((*s)->AddMessage("s-1", "m-1", "user", "hello", ""));
  std::string before = SchemaDump(*db);
  ASSERT_TRUE((*s)->Close());

  // The second open runs every schema and migration step again over the finished file. The message
  // keeps number 1 because the backfill touches only rows whose seq is 0 or NULL.
  auto again = Store::Open(dir);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(SchemaDump(*(*again)->DB()), before);
  auto msgs = (*again)->Messages("s-1");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Seq, 1);
}

TEST(StoreOpen, UnusableFolderFails) {
  TempDir tmp;
  auto file = tmp.Path() / "plain-file";
  ASSERT_TRUE(sql::Db::Open(file));  // a file where the folder should be
  // A path below a regular file cannot become a folder, so the open ends at its first step and has
  // to report that as a failed result.
  EXPECT_FALSE(Store::Open(file / "data"));
}

// The layout an older version left behind: the bootstrap's subset of tables, no attribute or
// sequence columns, the run-event journal with topic/data, and tables of an abandoned design.
constexpr std::string_view kOldLayout = R"sql(
CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT DEFAULT '', started_at REAL NOT NULL,
  last_active_at REAL NOT NULL, model_ref TEXT DEFAULT '', message_count INTEGER DEFAULT 0,
  summary_model TEXT DEFAULT '', history_summary TEXT DEFAULT '', history_pair_count INTEGER DEFAULT 0,
  history_summary_model TEXT DEFAULT '', agent_id TEXT DEFAULT '');
CREATE TABLE session_messages (id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, role TEXT NOT NULL,
  content TEXT NOT NULL, thinking TEXT DEFAULT '', tab TEXT DEFAULT 'tovrani', created_at REAL NOT NULL);
CREATE INDEX idx_smsg_session ON session_messages(session_id, created_at);
CREATE TABLE chat_runs (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'running', user_message_id TEXT, assistant_message_id TEXT,
  error_text TEXT DEFAULT '', created_at REAL NOT NULL, updated_at REAL NOT NULL, completed_at REAL,
  client_source TEXT DEFAULT '');
CREATE TABLE chat_run_events (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL,
  topic TEXT NOT NULL, data TEXT, created_at REAL NOT NULL);
CREATE TABLE active_session (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), session_id TEXT);
CREATE TABLE cli_sessions (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  harness TEXT NOT NULL, cli_session_id TEXT NOT NULL, sent INTEGER NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL, PRIMARY KEY (session_id, harness));
CREATE TABLE dm_threads (agent_id TEXT PRIMARY KEY, title TEXT DEFAULT '', updated_at REAL NOT NULL);
CREATE TABLE dm_messages (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL REFERENCES dm_threads(agent_id),
  role TEXT NOT NULL, content TEXT NOT NULL, created_at REAL NOT NULL);
CREATE TABLE cli_handoff_snapshots (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, source_model TEXT NOT NULL,
  harness TEXT NOT NULL, native_thread_id TEXT NOT NULL, covers_from_seq INTEGER NOT NULL,
  covers_through_seq INTEGER NOT NULL, source_high_water_seq INTEGER NOT NULL, source_hash TEXT NOT NULL,
  excluded_tail_ids_json TEXT NOT NULL DEFAULT '[]', summary_text TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL, error_text TEXT DEFAULT '', export_run_id TEXT DEFAULT '',
  created_at REAL NOT NULL, updated_at REAL NOT NULL);
CREATE TABLE compaction_summaries (id TEXT PRIMARY KEY, body TEXT);
CREATE TABLE compaction_leaves (id TEXT PRIMARY KEY, body TEXT);

INSERT INTO sessions (id, title, started_at, last_active_at, agent_id) VALUES
  ('s-a', 'first chat', 100, 200, ''),
  ('s-b', 'second chat', 110, 210, ''),
  ('s-agent-ada-1', 'ada', 50, 60, 'ada'),
  ('s-agent-ada-0', 'ada older', 70, 80, 'ada'),
  ('s-agent-sched-bob', 'runs', 10, 20, 'bob'),
  ('s-agent-inv-bob-1', 'call', 11, 21, 'bob');
-- s-a: two messages share a time stamp; the id breaks the tie.
INSERT INTO session_messages (id, session_id, role, content, created_at) VALUES
  ('m-3', 's-a', 'user', 'third', 103),
  ('m-1', 's-a', 'user', 'first', 101),
  ('m-2b', 's-a', 'assistant', 'second b', 102),
  ('m-2a', 's-a', 'assistant', 'second a', 102),
  ('m-9', 's-b', 'user', 'only', 500);
INSERT INTO chat_runs (id, session_id, status, created_at, updated_at) VALUES
  ('chat-1', 's-a', 'complete', 100, 100), ('chat-2', 's-b', 'running', 100, 100);
INSERT INTO chat_run_events (run_id, topic, data, created_at) VALUES
  ('chat-1', 'chat.start', '{"a":1}', 1),
  ('chat-2', 'chat.start', NULL, 2),
  ('chat-1', 'chat.tool', '', 3),
  ('chat-1', 'chat.done', '{"ok":true}', 4);
INSERT INTO cli_sessions VALUES
  ('s-a', 'claude', 'thread-1', 4, 300),
  ('s-b', 'codex', '', 2, 301);
INSERT INTO dm_threads VALUES ('ada', 'Ada', 1);
INSERT INTO dm_messages VALUES ('d1', 'ada', 'user', 'hi', 1);
INSERT INTO cli_handoff_snapshots (id, session_id, source_model, harness, native_thread_id,
  covers_from_seq, covers_through_seq, source_high_water_seq, source_hash, status, created_at, updated_at)
  VALUES ('snap-1', 's-a', 'claude', 'claude', 'thread-1', 1, 2, 3, 'h', 'ready', 5, 5);
INSERT INTO compaction_summaries VALUES ('x', 'y');
)sql";

// With or without an older index of the journal's name on the old columns.
class OlderLayout : public ::testing::TestWithParam<bool> {};

// Takes one old file through the whole upgrade and checks each converted table in turn. The checks
// build on each other: the event appended and the binding marked stale along the way are part of
// the state that the reopening at the end starts from.
TEST_P(OlderLayout, IsUpgradedInPlaceKeepingItsRows) {
  TempDir tmp;
  auto dir = tmp.Path() / "data";
  ASSERT_TRUE(base::MakeDirs(dir));
  {
    sql::OpenOptions plain;
    // The old file uses a rollback journal, so the store also has to switch an existing database
    // to WAL.
    plain.wal = false;
    auto old = sql::Db::Open(dir / "sessions.db", plain);
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->ExecScript(kOldLayout));
    // CREATE INDEX IF NOT EXISTS looks only at the name, so an old index on (run_id, id) would
    // pass for the new one on (run_id, seq) unless the upgrade drops it.
    if (GetParam()) {
      ASSERT_TRUE((*old)->ExecScript("CREATE INDEX idx_chat_run_events_run ON chat_run_events(run_id, id)"));
    }
  }

  auto s = Store::Open(dir);
  ASSERT_TRUE(s) << s.error().Message();
  auto& store = **s;
  auto db = store.DB();

  // Messages are numbered per session in (created_at, id) order.
  auto msgs = store.Messages("s-a");
  ASSERT_TRUE(msgs);
  std::vector<std::string> ids;
  std::vector<int64_t> seqs;
  for (auto& m : *msgs) {
    ids.push_back(m.ID);
    seqs.push_back(m.Seq);
  }
  // The rows were inserted as m-3, m-1, m-2b, m-2a, so insertion order cannot produce this list:
  // the times 101, 102, 102, 103 decide first, then m-2a goes before m-2b.
  EXPECT_EQ(ids, (std::vector<std::string>{"m-1", "m-2a", "m-2b", "m-3"}));
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3, 4}));
  // Numbering starts again at 1 in each session, however late the message is.
  EXPECT_EQ(store.SeqOf("s-b", "m-9"), 1);

  // The run-event journal has the current layout, its rows renumbered per run.
  auto evs = store.RunEvents("chat-1");
  ASSERT_TRUE(evs) << evs.error().Message();
  // In the old journal the rows of chat-1 had ids 1, 3 and 4, with the row of chat-2 between them.
  // Numbering by run closes that gap and gives 1, 2, 3.
  ASSERT_EQ(evs->size(), 3u);
  EXPECT_EQ((*evs)[0]["seq"], 1);
  EXPECT_EQ((*evs)[0]["type"], "chat.start");
  EXPECT_EQ((*evs)[0]["payload_json"], "{\"a\":1}");
  EXPECT_EQ((*evs)[1]["seq"], 2);
  // This row had an empty string as data; the copy stores an empty JSON object in its place.
  EXPECT_EQ((*evs)[1]["payload_json"], "{}");
  EXPECT_EQ((*evs)[2]["seq"], 3);
  EXPECT_EQ((*evs)[2]["type"], "chat.done");
  auto evs2 = store.RunEvents("chat-2");
  ASSERT_TRUE(evs2);
  ASSERT_EQ(evs2->size(), 1u);
  // Here the old data was NULL, which the new NOT NULL column could not take as it was.
  EXPECT_EQ((*evs2)[0]["payload_json"], "{}");
  // The renamed journal must be gone once its rows are copied, along with both tables of the
  // dropped design, one of which still held a row.
  EXPECT_EQ(Strings(*db,
                    "SELECT name FROM sqlite_master WHERE name IN ('chat_run_events_old', "
                    "'compaction_summaries', 'compaction_leaves')"),
            std::vector<std::string>{});
  // The column list tells the new index from an old one of the same name.
  EXPECT_EQ(Strings(*db, "SELECT name FROM pragma_index_info('idx_chat_run_events_run')"),
            (std::vector<std::string>{"run_id", "seq"}));
  // SQLite keeps an index attached to its table through a rename, so the owning table is checked
  // as well as the name.
  EXPECT_EQ(Strings(*db, "SELECT tbl_name FROM sqlite_master WHERE name = 'idx_chat_run_events_run'"),
            std::vector<std::string>{"chat_run_events"});
  // New events must continue after the copied ones: the highest number of the run is 3, so this
  // one gets 4.
  store.AppendRunEvent("chat-1", "chat.note", "");
  ASSERT_TRUE((evs = store.RunEvents("chat-1")));
  EXPECT_EQ(evs->back()["seq"], 4);

  // Harness threads became bindings (not the one without an id).
  auto bound = store.CLISession("s-a", "claude");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->ThreadID, "thread-1");
  // The bindings table has no sent column and the migration copies no such value, so the count has
  // to come from the cli_sessions row that stays in place.
  EXPECT_EQ(bound->Sent, 4);
  // The codex row has an empty thread id, which the migration's WHERE clause skips.
  EXPECT_FALSE(store.CLISession("s-b", "codex"));

  // Added columns carry their defaults; older rows are all there.
  auto snap = store.ActiveCLIHandoffSnapshot("s-a");
  // The first test is for a read that worked, the second for a snapshot being there at all.
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->Author, "source_cli");
  EXPECT_EQ((*snap)->Coverage, "source_native");
  auto dm = store.DMMessages("ada");
  ASSERT_TRUE(dm);
  ASSERT_EQ(dm->size(), 1u);
  // The open does not insist on this column as it does on those in its required list, so reading
  // it back here is what covers it.
  EXPECT_EQ((*dm)[0].Origin, "");
  auto list = store.List(0);
  ASSERT_TRUE(list);
  // Of the six sessions in the file, the two with an empty agent_id come back. s-b leads, with a
  // last activity of 210 against 200.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "s-b");

  // The agent with a chat counts as migrated (smallest id, earliest start); the agent with only
  // scheduled-runs and invocation sessions does not.
  EXPECT_EQ(Strings(*db,
                    "SELECT agent_id || ' ' || session_id || ' ' || CAST(migrated_at AS INTEGER) "
                    "FROM dm_migrations ORDER BY agent_id"),
            std::vector<std::string>{"ada s-agent-ada-0 50"});

  // Reopening changes nothing, and a binding marked stale since is not brought back.
  store.MarkBindingStale("s-a", "claude", "thread-1");
  // Taken after the binding is marked stale, so the comparison covers just what the second open
  // does.
  std::string before = SchemaDump(*db);
  ASSERT_TRUE(store.Close());
  auto again = Store::Open(dir);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(SchemaDump(*(*again)->DB()), before);
  // The cli_sessions row is offered to the bindings table again on each open. INSERT OR IGNORE
  // meets the existing key (session, harness, thread id) and leaves the stale mark alone; an
  // insert that replaced the row would make the binding active again.
  EXPECT_FALSE((*again)->CLISession("s-a", "claude"));
  auto msgs2 = (*again)->Messages("s-a");
  ASSERT_TRUE(msgs2);
  EXPECT_EQ(msgs2->size(), 4u);
}

// Runs the upgrade twice, first without the old index and then with it.
INSTANTIATE_TEST_SUITE_P(StoreOpen, OlderLayout, ::testing::Bool());

TEST(StoreOpen, MissingRequiredColumnFailsTheOpen) {
  TempDir tmp;
  {
    auto db = sql::Db::Open(tmp.Path() / "sessions.db");
    ASSERT_TRUE(db);
    // A view cannot be widened, so the harness table keeps lacking its newer column.
    ASSERT_TRUE(
        (*db)->ExecScript("CREATE VIEW cli_sessions AS SELECT 's' AS session_id, 'claude' AS harness, "
                          "'t' AS cli_session_id, 0 AS sent, 0.0 AS updated_at"));
  }
  auto s = Store::Open(tmp.Path());
  ASSERT_FALSE(s);
  // CREATE TABLE IF NOT EXISTS passes over the view because the name is taken, and the failed
  // ALTER is ignored, so the required-column check is what stops the open. Sessions and
  // session_messages come earlier in that check and pass. The prefix is added where the migration
  // is called.
  EXPECT_EQ(s.error().Message(), "migrate: cli_sessions missing required column last_seen_message_id");
}

TEST(StoreOpen, TwoStoresShareOneFile) {
  TempDir tmp;
  auto a = Store::Open(tmp.Path());
  auto b = Store::Open(tmp.Path());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->AddMessage("s-1", "m-1", "user", "from a", ""));
  ASSERT_TRUE((*b)->AddMessage("s-1", "m-2", "assistant", "from b", ""));
  auto msgs = (*a)->Messages("s-1");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  // The second store has to number after the row the first one committed. A counter held in each
  // store would have given this message 1 again.
  EXPECT_EQ((*msgs)[1].Seq, 2);
  EXPECT_EQ((*b)->Active(), "s-1");
}

TEST(StoreOpen, LongChatOfAnOlderFileIsNumberedInOnePass) {
  TempDir tmp;
  // The SQL script below repeats this size as the literal 39999, the highest index counted from 0,
  // so the two must change together.
  constexpr int kMessages = 40000;
  {
    sql::OpenOptions plain;
    plain.wal = false;
    auto old = sql::Db::Open(tmp.Path() / "sessions.db", plain);
    ASSERT_TRUE(old);
    // Messages without numbers; three at a time share a time stamp, so the id breaks ties,
    // and the ids run against the times within each group.
    ASSERT_TRUE((*old)->ExecScript(R"sql(
CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT DEFAULT '', started_at REAL NOT NULL,
  last_active_at REAL NOT NULL, model_ref TEXT DEFAULT '', message_count INTEGER DEFAULT 0);
CREATE TABLE session_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id)
  ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, thinking TEXT DEFAULT '',
  tab TEXT DEFAULT 'tovrani', created_at REAL NOT NULL);
CREATE INDEX idx_smsg_session ON session_messages(session_id, created_at);
INSERT INTO sessions (id, started_at, last_active_at) VALUES ('s-long', 1, 1), ('s-short', 1, 1);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999)
INSERT INTO session_messages (id, session_id, role, content, created_at)
  SELECT printf('m-%05d', 39999 - i), 's-long', 'user', 'hello', 1000 + i / 3 FROM n;
INSERT INTO session_messages (id, session_id, role, content, created_at) VALUES
  ('x-1', 's-short', 'user', 'a', 5), ('x-0', 's-short', 'user', 'b', 6);
)sql"));
  }
  // Numbering row by row took minutes for a chat this long; one pass takes well under a
  // second. The bound only tells the two apart (the benchmark measures it).
  auto start = std::chrono::steady_clock::now();
  auto s = Store::Open(tmp.Path());
  // Measured before any assertion, so it covers the whole open, with schema and migration, and
  // nothing else.
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_LT(took, std::chrono::seconds(15));
  auto& store = **s;
  // Position in (created_at, id) order: the group of time 1000 holds m-39997..m-39999.
  EXPECT_EQ(store.SeqOf("s-long", "m-39997"), 1);
  // The script divides integers, so i = 0, 1, 2 all get time 1000 with ids m-39999, m-39998,
  // m-39997. Sorting by id within that time reverses them: m-39997 is 1 and m-39999 is 3.
  EXPECT_EQ(store.SeqOf("s-long", "m-39999"), 3);
  // The next group, i = 3 to 5 at time 1001, holds m-39996 down to m-39994 and takes the numbers 4
  // to 6 in the same reversed way.
  EXPECT_EQ(store.SeqOf("s-long", "m-39994"), 4);
  EXPECT_EQ(store.SeqOf("s-long", "m-39996"), 6);
  // The last row, i = 39999, has time 1000 + 13333 = 14333 to itself and so gets the highest
  // number.
  EXPECT_EQ(store.SeqOf("s-long", "m-00000"), kMessages);
  // The ids run against the times here too, but the times differ (5 and 6), so the time decides
  // and the id is not consulted.
  EXPECT_EQ(store.SeqOf("s-short", "x-1"), 1);
  EXPECT_EQ(store.SeqOf("s-short", "x-0"), 2);
  auto page = store.MessagesTail("s-long", 10, 0);
  ASSERT_TRUE(page);
  // A page of the newest 10 leaves 39990 older messages, and the page itself ends with the newest.
  EXPECT_EQ(page->Older, kMessages - 10);
  EXPECT_EQ(page->Messages.back().ID, "m-00000");
}

// Turns written into a file that was moved or deleted would be in neither file after a restart:
// once the path no longer names the open file, every write fails with the store's own words; a
// file put back under its name is written again.
TEST(StoreMoved, WritesFailWhileThePathNamesAnotherFileOrNone) {
  // What takes the file away and, where that can be undone, what puts it back. An empty back means
  // the case ends with the refusal.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> away, back;
  };
  const std::vector<Case> cases = {
      {"renamed", [](const auto& db) { std::filesystem::rename(db, db.string() + ".moved"); },
       [](const auto& db) { std::filesystem::rename(db.string() + ".moved", db); }},
      {"deleted", [](const auto& db) { std::filesystem::remove(db); }, nullptr},
      {"replaced",
       [](const auto& db) {
         // An ASSERT leaves only the function it stands in, here the lambda, which therefore has
         // to return nothing. The replacement is written in full under another name first, so the
         // path goes straight from no file to the complete other file.
         ASSERT_TRUE(base::WriteFileAtomic(db.string() + ".new", "other"));
         std::filesystem::rename(db, db.string() + ".old");
         std::filesystem::rename(db.string() + ".new", db);
       },
       nullptr},
  };
  // Each case gets its own folder and store, because after a deletion or replacement the open
  // handle no longer has its file under the path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = Store::Open(tmp.Path());
    ASSERT_TRUE(s) << s.error().Message();
    int n = 0;
    // Each try a turn of its own, so that one written before the refusal cannot answer for it.
    auto turn = [&] {
      const std::string i = std::to_string(++n);
      return (*s)->BeginTurn({.RunID = "r" + i, .SessionID = "s1", .MessageID = "m" + i, .Content = "hi"});
    };
    // Shows that turns are accepted while the file is in place, so the later refusal comes from
    // moving it.
    ASSERT_TRUE(turn());
    c.away(tmp.Path() / "sessions.db");
    // The refusal need not come with the very first write after the move, so turns are tried until
    // one fails with exactly this text.
    EXPECT_TRUE(tovrani::testing::Eventually([&] {
      auto st = turn();
      return !st && st.error().Message() == "the session store was moved or deleted";
    }));
    // A plain statement on the handle is refused as well, so the guard sits below the store's own
    // methods.
    EXPECT_FALSE((*s)->DB()->Exec("UPDATE sessions SET title = 'x'"));
    if (c.back) {
      c.back(tmp.Path() / "sessions.db");
      // The same open store must recover once its file is back, without being reopened.
      EXPECT_TRUE(tovrani::testing::Eventually([&] { return static_cast<bool>(turn()); }));
    }
    (void)(*s)->Close();
  }
}

// A write-ahead log found without its database is kept aside, never taken in by a new store.
TEST(StoreOpen, AnOrphanLogIsKeptAside) {
  TempDir tmp;
  const std::string log = "log of a store that was moved away";
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Path() / "sessions.db-wal", log));
  // The index file beside the log is moved away too; it describes a log that is no longer there
  // under that name.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Path() / "sessions.db-shm", "index"));
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s) << s.error().Message();
  // Writing a turn makes the new store use a log of its own, under the name the orphan had before.
  ASSERT_TRUE((*s)->BeginTurn({.RunID = "r1", .SessionID = "s1", .MessageID = "m1", .Content = "hi"}));
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(tmp.Path())) {
    const std::string name = e.path().filename().string();
    // The suffix is the clock time in seconds, so only the fixed part of the name can be matched.
    // The set-aside index file begins with sessions.db-shm and is not counted.
    if (name.starts_with("sessions.db-wal.orphan-")) {
      kept.push_back(name);
      // The bytes must be unchanged. A file that cannot be read counts as empty text and fails the
      // comparison.
      EXPECT_EQ(base::ReadFile(e.path()).value_or(""), log);
    }
  }
  EXPECT_EQ(kept.size(), 1u);
  (void)(*s)->Close();
}

// A store built without a database answers these reads with an empty success, so callers need no
// special case, while creating a session must fail because there is nowhere to keep it.
TEST(StoreOpen, StoreWithoutHandleAnswersEmptyWhereAllowed) {
  Store none;
  auto trace = none.SessionTrace("s-1", 10);
  ASSERT_TRUE(trace);
  EXPECT_TRUE(trace->empty());
  auto payload = none.RunEventPayload("chat-1", 1);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "");
  EXPECT_EQ(none.Active(), "");
  EXPECT_FALSE(none.Create("s-1", "", ""));
}

}  // namespace
}  // namespace tovrani::session
