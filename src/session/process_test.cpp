// One sessions.db shared by several processes: opening at the same moment, appending at the
// same time, and being killed mid-append. The test binary runs itself as the other process.
#include "procgroup/process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "fakes/self_child.hpp"
#include "session/test_util.hpp"


namespace tovrani::session {
namespace {

using testing::TempDir;
using tovrani::testing::Env;
using tovrani::testing::Say;
using tovrani::testing::WaitForParentsGo;
namespace sql = base::sqlite;

// These four variables carry all that a child is told. Start sets them for each child, and
// ChildProcess.Main reads them back. An empty mode is what tells an ordinary run of the test
// binary from a child.
constexpr std::string_view kModeEnv = "TOVRANI_SESSION_CHILD";
constexpr std::string_view kDirEnv = "TOVRANI_SESSION_CHILD_DIR";
constexpr std::string_view kTagEnv = "TOVRANI_SESSION_CHILD_TAG";
constexpr std::string_view kCountEnv = "TOVRANI_SESSION_CHILD_COUNT";

// The other process. It waits until its standard input closes, so that two children start
// their work at the same moment, then opens the store in the folder it is given and:
//   open    exits 0, or prints the error and exits 1;
//   append  appends COUNT messages (0: until killed) to the chat "s-shared", printing each
//           id once AddMessage has returned.
TEST(ChildProcess, Main) {
  const std::string mode = Env(kModeEnv);
  if (mode.empty()) GTEST_SKIP() << "runs only as the child of the tests in this file";
  // The wait comes before Store::Open so that the opens themselves collide. Waiting after it would
  // only test work on a store that is already set up.
  WaitForParentsGo();
  auto store = Store::Open(Env(kDirEnv));
  if (!store) {
    // The "error: " prefix is what Errors looks for in the parent, so the two must change
    // together.
    Say("error: " + store.error().Message());
    // _Exit ends the process at once, without going back to the test runner or running
    // destructors, so the exit status is the one chosen here.
    std::_Exit(1);
  }
  if (mode == "append") {
    const std::string tag = Env(kTagEnv);
    // atol gives 0 for text that is not a number, and 0 means no limit in the loop below.
    const long count = std::atol(Env(kCountEnv).c_str());
    for (long i = 1; count == 0 || i <= count; ++i) {
      // Ids are the tag and a counter, such as "a-1", "a-2". Children that write to one file need
      // different tags to keep their ids apart.
      std::string id = tag + "-" + std::to_string(i);
      if (auto st = (*store)->AddMessage("s-shared", id, "user", "text of " + id, ""); !st) {
        Say("error: " + st.error().Message());
        std::_Exit(1);
      }
      // Printed only after AddMessage has returned without error, so a printed id is a promise
      // that the row is stored. Both append tests rest on this order.
      Say(id);
    }
  }
  // Closed by hand because _Exit runs no destructors; a failing close also makes the child fail.
  if (auto st = (*store)->Close(); !st) {
    Say("error: " + st.error().Message());
    std::_Exit(1);
  }
  std::_Exit(0);
}

using Child = tovrani::testing::SelfChild;

// The child starts but stays blocked in WaitForParentsGo until the caller closes its standard
// input. In mode "open" the tag and count are passed but not read.
Child Start(std::string_view mode, const std::filesystem::path& dir, std::string_view tag = "", long count = 0) {
  return tovrani::testing::StartSelf({{kModeEnv, std::string(mode)},
                                      {kDirEnv, dir.string()},
                                      {kTagEnv, std::string(tag)},
                                      {kCountEnv, std::to_string(count)}});
}

// The lines a child printed that are errors.
std::vector<std::string> Errors(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // rfind with position 0 matches only at the start of the line, so ids and whatever else the
    // child prints are passed over.
    if (l.rfind("error: ", 0) == 0) out.push_back(l);
  }
  return out;
}

// The sessions.db the data-folder bootstrap makes: a subset of the tables, rollback journal.
constexpr std::string_view kBootstrapMade = R"sql(
CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT DEFAULT '', started_at REAL NOT NULL,
  last_active_at REAL NOT NULL, model_ref TEXT DEFAULT '', message_count INTEGER DEFAULT 0,
  summary_model TEXT DEFAULT '', history_summary TEXT DEFAULT '', history_pair_count INTEGER DEFAULT 0,
  history_summary_model TEXT DEFAULT '');
CREATE INDEX IF NOT EXISTS idx_sess_active ON sessions(last_active_at DESC);
CREATE TABLE IF NOT EXISTS session_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES
  sessions(id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, thinking TEXT DEFAULT '',
  tab TEXT DEFAULT 'tovrani', created_at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS idx_smsg_session ON session_messages(session_id, created_at);
CREATE TABLE IF NOT EXISTS chat_runs (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id)
  ON DELETE CASCADE, status TEXT NOT NULL DEFAULT 'running', user_message_id TEXT, assistant_message_id TEXT,
  error_text TEXT DEFAULT '', created_at REAL NOT NULL, updated_at REAL NOT NULL, completed_at REAL,
  client_source TEXT DEFAULT '');
CREATE TABLE IF NOT EXISTS chat_run_events (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL
  REFERENCES chat_runs(id) ON DELETE CASCADE, seq INTEGER NOT NULL, type TEXT NOT NULL, payload_json TEXT NOT
  NULL, created_at REAL NOT NULL, UNIQUE(run_id, seq));
CREATE INDEX IF NOT EXISTS idx_chat_run_events_run ON chat_run_events(run_id, seq);
CREATE TABLE IF NOT EXISTS active_session (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), session_id TEXT);
INSERT INTO sessions (id, started_at, last_active_at) VALUES ('s-old', 1, 1);
INSERT INTO session_messages (id, session_id, role, content, created_at) VALUES
  ('m-2', 's-old', 'assistant', 'b', 2), ('m-1', 's-old', 'user', 'a', 1);
)sql";

// The bootstrap's file with the journal of the older layout (topic and data, no seq).
constexpr std::string_view kOldJournal = R"sql(
DROP INDEX idx_chat_run_events_run;
DROP TABLE chat_run_events;
CREATE TABLE chat_run_events (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL,
  topic TEXT NOT NULL, data TEXT, created_at REAL NOT NULL);
CREATE INDEX idx_chat_run_events_run ON chat_run_events(run_id, id);
INSERT INTO chat_runs (id, session_id, created_at, updated_at) VALUES ('chat-1', 's-old', 1, 1);
INSERT INTO chat_run_events (run_id, topic, data, created_at) VALUES
  ('chat-1', 'chat.start', '{"a":1}', 1), ('chat-1', 'chat.done', '', 2);
)sql";

// Scripts run in the order given, as kOldJournal drops tables that kBootstrapMade creates. With no
// scripts only the folder is made, which leaves creating the database to the racing children.
void MakeFile(const std::filesystem::path& dir, const std::vector<std::string_view>& scripts) {
  ASSERT_TRUE(base::MakeDirs(dir));
  if (scripts.empty()) return;
  sql::OpenOptions plain;
  // Keeps the file in its rollback journal, so the later check for "wal" shows a change made by
  // the children's opens.
  plain.wal = false;
  auto db = sql::Db::Open(dir / "sessions.db", plain);
  ASSERT_TRUE(db) << db.error().Message();
  for (auto s : scripts) ASSERT_TRUE((*db)->ExecScript(s));
  // Closed before any child starts, so this connection takes no part in the race.
  ASSERT_TRUE((*db)->Close());
}

TEST(SharedFile, TwoProcessesOpeningAtTheSameMomentBothSucceed) {
  struct Case {
    std::string name;
    std::vector<std::string_view> scripts;  // none: no file yet
    int rounds;
  };
  const std::vector<Case> cases = {
      {"new file", {}, 50},
      {"file made by the bootstrap", {kBootstrapMade}, 5},
      {"file with the older journal", {kBootstrapMade, kOldJournal}, 5},
  };
  for (const auto& c : cases) {
    // Rounds run five at a time, each pair on a file of its own.
    constexpr int kBatch = 5;
    for (int first = 0; first < c.rounds; first += kBatch) {
      // With 50 rounds this makes ten batches of five, and with 5 rounds a single batch.
      const int n = std::min(kBatch, c.rounds - first);
      std::vector<std::unique_ptr<TempDir>> tmps;
      std::vector<Child> children;
      for (int k = 0; k < n; ++k) {
        tmps.push_back(std::make_unique<TempDir>());
        MakeFile(tmps.back()->Path() / "data", c.scripts);
        children.push_back(Start("open", tmps.back()->Path() / "data"));
        children.push_back(Start("open", tmps.back()->Path() / "data"));
      }
      // Released in a loop of their own, after the whole batch is started, so that the time taken
      // to start a process does not separate the two of a pair.
      for (auto& ch : children) ch.proc.CloseStdin();
      for (auto& ch : children) {
        auto lines = ch.ReadLines();
        EXPECT_EQ(Errors(lines), std::vector<std::string>{}) << c.name;
        auto st = ch.proc.Wait();
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->Success()) << c.name << ": " << st->String();
      }
      for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(c.name + ", round " + std::to_string(first + k));
        auto dir = tmps[k]->Path() / "data";
        // Checked on a plain connection: the store's own open is what the children tested.
        sql::OpenOptions plain;
        plain.wal = false;
        plain.readers = 0;
        auto db = sql::Db::Open(dir / "sessions.db", plain);
        ASSERT_TRUE(db) << db.error().Message();
        // Returns an empty string when the query fails or has no row. No expected value below is
        // empty, so the comparison fails as well.
        auto one = [&](std::string_view q) {
          auto row = (*db)->QueryRow(q);
          EXPECT_TRUE(row && *row) << q;
          return row && *row ? (*row)->Text(std::size_t{0}) : std::string();
        };
        // WAL mode is recorded in the database file, so a plain connection sees what the children
        // set.
        EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
        // Neither name is in the bootstrap's script, so a count of 2 means the opens added both.
        EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('cli_bindings', 'idx_smsg_seq')"), "2");
        if (!c.scripts.empty()) {
          // The bootstrap's table has no seq column and m-2 is inserted before m-1. The expected
          // numbers therefore follow created_at (1 for m-1, 2 for m-2) and not the order of
          // insertion.
          EXPECT_EQ(one("SELECT group_concat(id || ':' || seq) FROM "
                        "(SELECT id, seq FROM session_messages ORDER BY id)"),
                    "m-1:1,m-2:2");
        }
        // Only the case with the older journal has two scripts. Its topic is expected back as
        // type, its rows numbered from 1, and the empty data of chat.done as {}.
        if (c.scripts.size() == 2) {
          EXPECT_EQ(one("SELECT group_concat(seq || ':' || type || ':' || payload_json, ' ') FROM "
                        "(SELECT * FROM chat_run_events ORDER BY seq)"),
                    "1:chat.start:{\"a\":1} 2:chat.done:{}")
              << "the journal was converted once";
        }
      }
      // Stops after the first batch with a failure, since further rounds would mostly repeat it.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(SharedFile, TwoProcessesAppendingAtOnceLoseNoRowAndShareNoNumber) {
  TempDir tmp;
  auto dir = tmp.Path() / "data";
  constexpr long kEach = 150;
  // The folder holds no database yet, so the two children also race to create the file and the
  // session "s-shared" before they compete for numbers.
  Child a = Start("append", dir, "a", kEach), b = Start("append", dir, "b", kEach);
  a.proc.CloseStdin();
  b.proc.CloseStdin();
  std::set<std::string> printed;
  for (Child* ch : {&a, &b}) {
    // Output is read before Wait, because a child blocked on a full pipe would never exit.
    auto lines = ch->ReadLines();
    EXPECT_EQ(Errors(lines), std::vector<std::string>{});
    for (auto& l : lines) {
      // Keeps only ids; the length test comes first so that l[0] and l[1] exist.
      if (l.size() > 2 && (l[0] == 'a' || l[0] == 'b') && l[1] == '-') printed.insert(l);
    }
    auto st = ch->proc.Wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << st->String();
  }
  EXPECT_EQ(printed.size(), static_cast<std::size_t>(2 * kEach));

  auto store = Store::Open(dir);
  ASSERT_TRUE(store) << store.error().Message();
  auto msgs = (*store)->Messages("s-shared");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), static_cast<std::size_t>(2 * kEach));
  std::set<std::string> stored;
  for (std::size_t i = 0; i < msgs->size(); ++i) {
    // Row i must hold number i + 1. If two appends both took 7, the row at index 7 would show 7
    // where 8 is expected; a skipped number shifts the rows after it in the same way.
    EXPECT_EQ((*msgs)[i].Seq, static_cast<int64_t>(i + 1)) << "numbers are gapless and unique";
    stored.insert((*msgs)[i].ID);
  }
  // Equality works both ways: no reported message is missing, and no row is there that was not
  // reported.
  EXPECT_EQ(stored, printed);
  // The count is kept in the session's row, apart from the messages, so a lost update could leave
  // it below 300 even with every message present.
  auto count = (*store)->DB()->QueryRow("SELECT message_count FROM sessions WHERE id = 's-shared'");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ((*count)->Int(std::size_t{0}), 2 * kEach);
}

TEST(SharedFile, AppendsThatReturnedSurviveAKillAtAnyMoment) {
  TempDir tmp;
  auto dir = tmp.Path() / "data";
  // Seeded afresh, so each run of the test kills at different moments.
  std::mt19937 rng(std::random_device{}());
  // Kept across rounds: a later kill must not lose messages from earlier rounds either.
  std::set<std::string> printed;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // All rounds append to the same file, so the tag carries the round to keep ids such as "r0-1"
    // and "r1-1" distinct.
    std::string tag = "r" + std::to_string(round);
    Child c = Start("append", dir, tag, 0);
    c.proc.CloseStdin();
    // Let it append a random number of messages, then kill it a random moment later:
    // between two appends, inside one, or inside a commit.
    auto lines = c.ReadLines(std::uniform_int_distribution<std::size_t>(1, 40)(rng));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ASSERT_TRUE(c.proc.Kill());
    // Ids written before the kill may still be waiting unread in the pipe, and they count as
    // reported too.
    for (auto& l : c.ReadLines()) lines.push_back(l);
    // The exit status is not checked for success, since the child was killed on purpose.
    auto st = c.proc.Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(Errors(lines), std::vector<std::string>{});
    for (auto& l : lines) {
      if (l.rfind(tag + "-", 0) == 0) printed.insert(l);
    }

    auto store = Store::Open(dir);
    ASSERT_TRUE(store) << store.error().Message();
    // SQLite answers with the single row "ok" when it finds no damage.
    auto ok = (*store)->DB()->QueryRow("PRAGMA integrity_check");
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->Text(std::size_t{0}), "ok");
    auto msgs = (*store)->Messages("s-shared");
    ASSERT_TRUE(msgs);
    std::set<std::string> stored;
    for (auto& m : *msgs) stored.insert(m.ID);
    // Checked one way only: a child killed after its commit but before printing leaves a stored
    // row that was never reported.
    for (const auto& id : printed) EXPECT_TRUE(stored.contains(id)) << id << " was reported stored";
    ASSERT_TRUE((*store)->Close());
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tovrani::session
