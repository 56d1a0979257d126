/*
 * Runs Bootstrap against real files in a temporary directory and checks the manifest, the JSON
 * text and what is left on disk. Each test gets its own root from the fixture and builds the
 * starting state it needs, such as an empty path, obsolete tables or a damaged database. The last
 * test brings in session::Store to check that both owners of sessions.db can open it in either
 * order.
 */
#include "system/storage/bootstrap.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "session/session.hpp"

namespace tovrani::system::storage {
namespace {

namespace fs = std::filesystem;

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the test name separates tests within
    // one process. The root is still removed first, since a process id can come back and an
    // aborted run skips TearDown.
    root_ = fs::temp_directory_path() / ("storage-boot-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every file under dir with its size and modification time.
  std::map<std::string, std::pair<uintmax_t, int64_t>> Snapshot(const fs::path& dir) {
    std::map<std::string, std::pair<uintmax_t, int64_t>> out;
    // The iterator yields the entries below dir but not dir itself, so a change to the
    // modification time of dir alone goes unnoticed.
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // Whole nanoseconds in one integer, so 2 s and 5 ns become 2000000005 and two writes within
      // the same second can still differ.
      int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      // Folders get size 0 because file_size is not portable for them; their modification time
      // still shows entries added or removed inside.
      out[e.path().lexically_relative(dir).string()] = {e.is_regular_file() ? e.file_size() : 0, mtime};
    }
    return out;
  }

  fs::path root_;
};

TEST_F(BootstrapTest, EmptyFolderThenSecondRunIsNoOp) {
  // Two missing levels, so the run also has to create the parent folder.
  fs::path dir = root_ / "data" / "nested";
  auto m = Bootstrap(dir);
  ASSERT_TRUE(m) << m.error().Message();
  std::string d = dir.string();

  // The whole text is compared, which fixes key order, table order and the absence of an error key
  // on ready records. The path goes in unescaped, so it must not contain characters that JSON
  // would escape.
  std::string want = R"({"dataDir":")" + d +
                     R"(","dbs":[)"
                     R"({"id":"sessions","label":"Sessions","path":")" +
                     d +
                     R"(/sessions.db","kind":"sqlite","ready":true,)"
                     R"("tables":["active_session","chat_run_events","chat_runs","session_messages","sessions"]},)"
                     R"({"id":"brain","label":"Brain","path":")" +
                     d +
                     R"(/brain.db","kind":"sqlite","ready":true,)"
                     R"("tables":["brain_log"]},)"
                     R"({"id":"models","label":"Models, Agents, Tasks, Brelm","path":")" +
                     d +
                     R"(/models.db","kind":"sqlite","ready":true,)"
                     R"("tables":["agents","model_settings","models","providers","tasks"]}],)"
                     R"("files":[)"
                     R"({"id":"vezi_traces","label":"Vezi traces","path":")" +
                     d +
                     R"(/vezi_traces.jsonl","kind":"jsonl","ready":true},)"
                     R"({"id":"logs","label":"Logs","path":")" +
                     d +
                     R"(/logs","kind":"dir","ready":true},)"
                     R"({"id":"models","label":"Models","path":")" +
                     d + R"(/models","kind":"dir","ready":true}]})";
  EXPECT_EQ(ToJSON(*m), want);

  EXPECT_TRUE(fs::is_regular_file(dir / "vezi_traces.jsonl"));
  EXPECT_EQ(fs::file_size(dir / "vezi_traces.jsonl"), 0u);
  EXPECT_TRUE(fs::is_directory(dir / "logs"));
  EXPECT_TRUE(fs::is_directory(dir / "models"));
  // The mask drops bits outside the rwx groups, such as a set-group-ID bit inherited from the
  // parent: 02700 & 0777 is 0700.
  EXPECT_EQ(fs::status(dir / "logs").permissions() & fs::perms::all, static_cast<fs::perms>(0700));

  // Trace content written meanwhile is left alone; nothing on disk changes on the next run.
  ASSERT_TRUE(base::AppendFile(dir / "vezi_traces.jsonl", "{\"a\":1}\n"));
  // Taken after the append, so the only thing that can make the two snapshots differ is the second
  // Bootstrap.
  auto before = Snapshot(dir);
  auto again = Bootstrap(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(ToJSON(*again), want);
  EXPECT_EQ(Snapshot(dir), before);
}

TEST_F(BootstrapTest, DropsObsoleteTablesAndListsForeignOnes) {
  fs::path dir = root_ / "d";
  fs::create_directories(dir);
  {
    // The inner scope destroys this handle before Bootstrap opens the same file, as EnsureDB does
    // not wait on a busy database.
    auto db = base::sqlite::Db::Open(dir / "sessions.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->ExecScript("CREATE TABLE compaction_leaves (x); CREATE TABLE compaction_summaries (y);"
                          "CREATE TABLE session_summaries (z)"));
  }
  auto m = Bootstrap(dir);
  ASSERT_TRUE(m);
  const DBStatus& s = m->DBs[0];
  ASSERT_TRUE(s.Ready);
  // Both compaction tables are gone, while session_summaries, which no statement names, is kept
  // and listed. It sorts before sessions because '_' is a lower byte than 's'.
  EXPECT_EQ(*s.Tables, (std::vector<std::string>{"active_session", "chat_run_events", "chat_runs", "session_messages",
                                                 "session_summaries", "sessions"}));
}

TEST_F(BootstrapTest, BrokenDatabaseIsReportedAndOthersStillReady) {
  fs::path dir = root_ / "d";
  fs::create_directories(dir);
  // 4096 bytes of 'x' lack the header SQLite requires, so the file is refused as a database
  // instead of being treated as new. An empty file would not do here, since SQLite accepts one as
  // an empty database.
  std::ofstream(dir / "brain.db") << std::string(4096, 'x');
  auto m = Bootstrap(dir);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->DBs[0].Ready);
  EXPECT_FALSE(m->DBs[1].Ready);
  // EnsureDB returns before it lists tables, which leaves the optional unset and gives the null
  // checked in the JSON below.
  EXPECT_FALSE(m->DBs[1].Tables.has_value());
  EXPECT_FALSE(m->DBs[1].Error.empty());
  EXPECT_TRUE(m->DBs[2].Ready);
  std::string json = ToJSON(m->DBs[1]);
  EXPECT_NE(json.find(R"("ready":false,"tables":null,"error":")"), std::string::npos) << json;

  // A file where a folder belongs is the folder's error, not the run's.
  fs::path dir2 = root_ / "d2";
  fs::create_directories(dir2);
  std::ofstream(dir2 / "logs") << "x";
  auto m2 = Bootstrap(dir2);
  ASSERT_TRUE(m2);
  EXPECT_TRUE(m2->Files[0].Ready);
  EXPECT_FALSE(m2->Files[1].Ready);
  EXPECT_FALSE(m2->Files[1].Error.empty());
  // The folder after the failed one is still made, so a failure does not cut the list short.
  EXPECT_TRUE(m2->Files[2].Ready);
}

TEST_F(BootstrapTest, RunErrors) {
  auto empty = Bootstrap("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid argument");
  // Checks the identity of the error as well as its text, since callers can match on the sentinel.
  EXPECT_TRUE(base::Is(empty.error(), kInvalidArgument));

  std::ofstream(root_ / "file") << "x";
  // A regular file stands where a parent folder is needed, so the path cannot be created. The
  // second case puts the file at the data directory's own path, where existing is not enough.
  auto blocked = Bootstrap(root_ / "file" / "data");
  EXPECT_FALSE(blocked);
  auto blocked2 = Bootstrap(root_ / "file");
  EXPECT_FALSE(blocked2);
}


// The bootstrap's older sessions.db layout and the session store's own schema meet in one
// file, whichever of the two comes first.
TEST_F(BootstrapTest, SharesSessionsDbWithTheSessionStore) {
  // With false the order is bootstrap, store, bootstrap; with true the store opens twice before
  // the first bootstrap. Each round has its own folder, because the fixture's root is shared by
  // both.
  for (bool store_first : {false, true}) {
    fs::path dir = root_ / (store_first ? "store-first" : "bootstrap-first");
    if (store_first) {
      auto store = session::Store::Open(dir);
      ASSERT_TRUE(store) << store.error().Message();
      ASSERT_TRUE((*store)->Close());
    } else {
      ASSERT_TRUE(Bootstrap(dir));
    }
    auto store = session::Store::Open(dir);
    ASSERT_TRUE(store) << store.error().Message();
    // Writing a row shows that the store can use the file it was given, beyond just opening it.
    ASSERT_TRUE((*store)->Create("s1", "t", "m"));
    auto rows = (*store)->DB()->Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    ASSERT_TRUE(rows);
    std::vector<std::string> store_tables;
    for (const auto& r : *rows) store_tables.push_back(r.Text(std::size_t{0}));
    // Closed before the next bootstrap so that the store holds no lock on the file: EnsureDB sets
    // no busy timeout and would report a lock as an error.
    ASSERT_TRUE((*store)->Close());

    auto m = Bootstrap(dir);
    ASSERT_TRUE(m);
    const DBStatus& s = m->DBs[0];
    ASSERT_TRUE(s.Ready) << (store_first ? "store first: " : "bootstrap first: ") << s.Error;
    EXPECT_EQ(*s.Tables, store_tables);
    // The bootstrap alone creates five tables, so a larger count proves that the store added its
    // own and that the comparison above covers them.
    EXPECT_GT(store_tables.size(), 5u);
  }
}

}  // namespace
}  // namespace tovrani::system::storage
