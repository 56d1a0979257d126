// The SQLite wrapper's connections: readers beside the writer, the statement cache, the
// journal-mode switch and closing.
#include "base/sqlite.hpp"

#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "fakes/file_locks.hpp"

namespace tovrani::base::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovrani-sqlite-" + RandomHex(6));
    fs::create_directories(dir_);
    auto db = Db::Open(dir_ / "t.db");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
    ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES ('one')"));
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    fs::remove_all(dir_);
  }
  int64_t CountRows() {
    auto row = db_->QueryRow("SELECT COUNT(*) FROM t");
    return row && *row ? (*row)->Int(std::size_t{0}) : -1;
  }
  // The same on a reader: rows handed to a callback are read there.
  int64_t CountOnReader() {
    int64_t n = -1;
    auto st =
        db_->EachArgs("SELECT COUNT(*) FROM t", {}, [&](const Cursor& r) -> Status { return n = r.Int(0), Ok(); });
    return st ? n : -1;
  }

  fs::path dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(SqliteTest, ReadIsAnsweredWhileAnotherThreadHoldsAWriteTransaction) {
  std::promise<void> inside, release;
  auto done = release.get_future();
  std::thread writer([&] {
    auto st = db_->WithTx([&](Tx& tx) -> Status {
      if (auto r = tx.Exec("INSERT INTO t (v) VALUES ('two')"); !r) return Fail(r.error());
      // A read inside the transaction runs on the writer and sees the uncommitted row.
      auto seen = db_->QueryRow("SELECT COUNT(*) FROM t");
      EXPECT_TRUE(seen && *seen && (*seen)->Int(std::size_t{0}) == 2);
      inside.set_value();
      done.wait();
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
  });
  inside.get_future().wait();
  // The transaction is open until released: this read must not wait for it, and sees the
  // last committed state.
  auto reader = std::async(std::launch::async, [&] {
    // A short read group, which takes the writer when it is free, goes to a reader as well.
    int64_t grouped = -1;
    auto st = db_->WithShortReadTx([&](Tx& tx) -> Status {
      auto n = tx.QueryRow("SELECT COUNT(*) FROM t");
      if (n && *n) grouped = (*n)->Int(std::size_t{0});
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
    return std::pair(CountRows(), grouped);
  });
  const bool answered = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const int64_t during = answered ? CountRows() : -1;
  release.set_value();
  writer.join();
  EXPECT_TRUE(answered) << "the read waited for the write transaction";
  EXPECT_EQ(reader.get(), (std::pair<int64_t, int64_t>(1, 1)));
  EXPECT_EQ(during, 1);
  EXPECT_EQ(CountRows(), 2);
}

TEST_F(SqliteTest, StatementsAreCompiledOnceAndFinalisedOnClose) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (?)", "x"));
    ASSERT_EQ(CountRows(), 2 + i);
  }
  CacheStats before = db_->Stats();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (?)", "y"));
    ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM t"));
  }
  CacheStats after = db_->Stats();
  EXPECT_EQ(after.prepared, before.prepared) << "the same texts are taken from the caches";
  EXPECT_GE(after.reused, before.reused + 10);
  EXPECT_GE(after.cached, 2u);
  EXPECT_EQ(after.connections, 1u) << "reads take the writer while no write holds it";
  ASSERT_TRUE(db_->WithShortReadTx([](Tx& tx) -> Status {
    auto r = tx.QueryRow("SELECT 1");
    return r ? Ok() : Fail(r.error());
  }));
  EXPECT_EQ(db_->Stats().connections, 1u) << "so does a short read group";

  // A cached statement holds no read open: another connection can checkpoint the whole log.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "t.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT COUNT(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  int log = -1, done = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done), SQLITE_OK);
  EXPECT_EQ(log, 0);
  sqlite3_close(other);

  // Close finalises every statement (a plain close fails while one is left) and empties the caches.
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(db_->Stats().cached, 0u);
  EXPECT_EQ(db_->Stats().connections, 0u);
  auto closed = db_->Exec("INSERT INTO t (v) VALUES ('z')");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "sqlite: database is closed");
  EXPECT_FALSE(db_->QueryRow("SELECT 1"));
  EXPECT_TRUE(db_->Close()) << "a second close does nothing";
}

TEST_F(SqliteTest, QueriesThatWriteOrNestRunWhereTheyCan) {
  // A statement that writes, asked for as a query, runs on the writer.
  auto ret = db_->QueryRow("UPDATE t SET v = 'changed' WHERE id = 1 RETURNING v");
  ASSERT_TRUE(ret && *ret) << (ret ? "no row" : ret.error().Message());
  EXPECT_EQ((*ret)->Text(std::size_t{0}), "changed");

  // A query nested in the rows of the same query gets a statement of its own.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES ('two')"));
  int outer = 0, inner = 0;
  auto st = db_->EachArgs("SELECT id FROM t ORDER BY id", {}, [&](const Cursor&) -> Status {
    ++outer;
    return db_->EachArgs("SELECT id FROM t ORDER BY id", {}, [&](const Cursor&) -> Status {
      ++inner;
      return Ok();
    });
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 4);

  // A snapshot does not move while the writer commits: on a reader, or a short group on the
  // writer, whose own thread's writes meanwhile go to a connection beside it and are kept.
  using Group = Status (Db::*)(const std::function<Status(Tx&)>&);
  for (Group group : {&Db::WithReadTx, &Db::WithShortReadTx}) {
    const int64_t at_start = CountRows();
    st = ((*db_).*group)([&](Tx& tx) -> Status {
      auto a = tx.QueryRow("SELECT COUNT(*) FROM t");
      EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES ('three')"));
      EXPECT_TRUE(db_->WithTx([](Tx& w) -> Status {
        auto r = w.Exec("INSERT INTO t (v) VALUES ('3')");
        return r ? Ok() : Fail(r.error());
      }));
      auto b = tx.QueryRow("SELECT COUNT(*) FROM t");
      EXPECT_EQ((*a)->Int(std::size_t{0}), (*b)->Int(std::size_t{0}));
      EXPECT_EQ(CountRows(), at_start);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(CountRows(), at_start + 2);
  }

  // A snapshot taken inside another of the same thread is part of it: its reads, and the Db's
  // own reads in it, do not see a commit made since the outer one began.
  st = db_->WithReadTx([&](Tx&) -> Status {
    const int64_t before = CountRows();
    EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES ('four')"));
    return db_->WithReadTx([&](Tx& tx) -> Status {
      auto n = tx.QueryRow("SELECT COUNT(*) FROM t");
      EXPECT_EQ((*n)->Int(std::size_t{0}), before);
      EXPECT_EQ(CountRows(), before);
      return Ok();
    });
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(CountRows(), 7);
}

TEST_F(SqliteTest, CursorReadsColumnsInPlace) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE k (a, b, c, d)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO k VALUES (NULL, 42, '7up', ?)", Blob{std::string("a\0b", 3)}));
  auto st = db_->EachArgs("SELECT a, b, c, d FROM k", {}, [](const Cursor& r) -> Status {
    EXPECT_EQ(r.Size(), 4);
    EXPECT_TRUE(r.IsNull(0));
    EXPECT_EQ(r.View(0), "");
    EXPECT_EQ(r.Int(0), 0);
    EXPECT_EQ(r.Int(1), 42);
    EXPECT_EQ(r.Text(1), "42");
    EXPECT_EQ(r.Int(2), 7);
    EXPECT_EQ(r.View(3), std::string_view("a\0b", 3));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Str(i), r.View(i)) << "Str reads column " << i << " as View does";
    return Fail("stop");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop") << "the callback's failure ends the query";
}

TEST_F(SqliteTest, ReadersFollowTheWritersSchemaAndData) {
  ASSERT_EQ(CountOnReader(), 1);  // a reader is open and has compiled its statement
  ASSERT_TRUE(db_->ExecScript("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'w'"));
  auto cols = db_->Columns("t");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "v", "w"}));
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES ('two')"));
  EXPECT_EQ(CountOnReader(), 2);
  EXPECT_EQ(db_->Stats().connections, 2u);
}

// The kept handle serves every open of the same file, sees writes of other connections, and
// follows the path when the file is replaced or removed, running init on each new file only.
TEST_F(SqliteTest, SharedHandleFollowsTheFileAtItsPath) {
  const fs::path path = dir_ / "shared.db";
  int inits = 0;
  auto init = [&](Db& d) -> Status {
    ++inits;
    return d.ExecScript("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT)");
  };
  auto value = [](Db& d) {
    auto row = d.QueryRow("SELECT v FROM kv WHERE k = 'a'");
    return row && *row ? (*row)->Text(std::size_t{0}) : std::string("<none>");
  };
  auto first = OpenShared(path, {}, init);
  ASSERT_TRUE(first) << first.error().Message();
  auto again = OpenShared(path, {}, init);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(inits, 1);

  // Another connection (as another process would) writes; the kept handle reads it next time.
  {
    auto other = Db::Open(path);
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Exec("INSERT INTO kv (k, v) VALUES ('a', 'from other')"));
  }
  EXPECT_EQ(value(**OpenShared(path, {}, init)), "from other");
  // A caller that closes the kept handle does not break the next one.
  ASSERT_TRUE((*again)->Close());
  auto reopened = OpenShared(path, {}, init);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(value(**reopened), "from other");
  EXPECT_EQ(inits, 2);
  // The WAL files stay between connections.
  EXPECT_TRUE(fs::exists(fs::path(path.string() + "-wal")));

  // A file renamed over the path is a new file: a new handle, init again, its own rows.
  {
    auto repl = Db::Open(dir_ / "repl.db");
    ASSERT_TRUE(repl);
    ASSERT_TRUE(
        (*repl)->ExecScript("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT); INSERT INTO kv VALUES ('a', 'new')"));
    ASSERT_TRUE((*repl)->Close());
  }
  // Whatever swaps a database file takes its WAL files away with the old one.
  fs::remove(fs::path(path.string() + "-wal"));
  fs::remove(fs::path(path.string() + "-shm"));
  fs::rename(dir_ / "repl.db", path);
  auto replaced = OpenShared(path, {}, init);
  ASSERT_TRUE(replaced);
  EXPECT_NE(reopened->get(), replaced->get());
  EXPECT_EQ(value(**replaced), "new");
  EXPECT_EQ(inits, 3);

  // A removed file is made again, with its schema.
  fs::remove(path);
  fs::remove(fs::path(path.string() + "-wal"));
  fs::remove(fs::path(path.string() + "-shm"));
  auto remade = OpenShared(path, {}, init);
  ASSERT_TRUE(remade);
  EXPECT_EQ(inits, 4);
  EXPECT_EQ(value(**remade), "<none>");
}

// Two owners of tables in one file share its handle: each one's named init runs once on it,
// whichever of them opened it; a failed init fails that call only and is tried again next time.
TEST_F(SqliteTest, SharedHandleRunsEachNamedInitOnce) {
  const fs::path path = dir_ / "owners.db";
  int a_runs = 0, b_runs = 0;
  bool b_fails = true;
  auto a = [&](Db& d) -> Status {
    ++a_runs;
    return d.ExecScript("CREATE TABLE IF NOT EXISTS a (k TEXT)");
  };
  auto b = [&](Db& d) -> Status {
    ++b_runs;
    if (b_fails) return Fail("b not ready");
    return d.ExecScript("CREATE TABLE IF NOT EXISTS b (k TEXT)");
  };
  auto first = OpenShared(path, {}, a, "a");
  ASSERT_TRUE(first);
  auto refused = OpenShared(path, {}, b, "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "b not ready");
  b_fails = false;
  for (int i = 0; i < 2; ++i) {
    auto by_b = OpenShared(path, {}, b, "b");
    ASSERT_TRUE(by_b);
    EXPECT_EQ(by_b->get(), first->get());
    auto by_a = OpenShared(path, {}, a, "a");
    ASSERT_TRUE(by_a);
    EXPECT_EQ(by_a->get(), first->get());
  }
  EXPECT_EQ(a_runs, 1);
  EXPECT_EQ(b_runs, 2);
  EXPECT_TRUE((*first)->Exec("INSERT INTO b (k) VALUES ('x')"));
}

// The files of an open database are known by device and inode, under any name that leads to
// them, until the last handle on the file closes.
TEST_F(SqliteTest, OpenDatabasesAreKnownUntilTheirLastHandleCloses) {
  const fs::path db = dir_ / "t.db";
  fs::create_symlink(db, dir_ / "link.db");
  fs::create_hard_link(db, dir_ / "other-name");
  fs::copy_file(db, dir_ / "copy.db");
  ASSERT_TRUE(fs::exists(dir_ / "t.db-wal") && fs::exists(dir_ / "t.db-shm"));
  const std::pair<const char*, Live> cases[] = {
      {"t.db", Live::kDatabase},      {"link.db", Live::kDatabase},   {"other-name", Live::kDatabase},
      {"t.db-wal", Live::kCompanion}, {"t.db-shm", Live::kCompanion}, {"copy.db", Live::kNo},
      {"t.db-journal", Live::kNo},  // none is there
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(LiveFile(dir_ / name), want) << name;
  EXPECT_TRUE(MayBeLiveDatabase("t.db") && MayBeLiveDatabase("t.db-wal") && MayBeLiveDatabase("t.db-journal"));
  EXPECT_FALSE(MayBeLiveDatabase("copy.db") || MayBeLiveDatabase("t.db-other"));

  auto second = Db::Open(db);
  ASSERT_TRUE(second);
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(LiveFile(db), Live::kDatabase) << "a second handle still has it open";
  ASSERT_TRUE((*second)->Close());
  ASSERT_TRUE((*second)->Close());  // a second close counts nothing
  for (const auto& [name, want] : cases) EXPECT_EQ(LiveFile(dir_ / name), Live::kNo) << name;
  EXPECT_FALSE(MayBeLiveDatabase("t.db"));
  EXPECT_TRUE(ReadRegularFile(db, 1 << 20));
}

// A process keeps its locks on a database it has open through every way this layer touches the
// file: a read of its bytes is refused unopened, a copy is taken through SQLite, and a kept handle
// that is replaced is let go without a descriptor of its own.
TEST_F(SqliteTest, LocksOfAnOpenDatabaseOutliveItsReadersAndCopies) {
  using testing::HoldsPosixLock;
  const fs::path db = dir_ / "t.db";
  ASSERT_EQ(CountRows(), 1);
  ASSERT_TRUE(HoldsPosixLock(db) && HoldsPosixLock(dir_ / "t.db-shm")) << "the premise: WAL connections hold locks";

  for (const char* name : {"t.db", "t.db-wal", "t.db-shm"}) {
    auto read = ReadRegularFile(dir_ / name, 1 << 20);
    ASSERT_FALSE(read) << name;
    EXPECT_NE(read.error().Message().find(kLiveDatabase), std::string::npos) << read.error().Message();
  }
  EXPECT_TRUE(HoldsPosixLock(db) && HoldsPosixLock(dir_ / "t.db-shm"));

  // The copy holds the last commit, checks whole, needs no -wal, and leaves no file behind.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES ('committed last')"));
  auto fd = CopyToScratch(db);
  ASSERT_TRUE(fd) << fd.error().Message();
  char target[4096] = {};
  ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(*fd)).c_str(), target, sizeof target - 1), 0);
  EXPECT_NE(std::string(target).find("(deleted)"), std::string::npos) << target;
  std::string bytes;
  char buf[65536];
  for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  ::close(*fd);
  ASSERT_TRUE(WriteFileSync(dir_ / "copy.db", bytes, fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_TRUE(HoldsPosixLock(db) && HoldsPosixLock(dir_ / "t.db-shm"));
  {
    OpenOptions ro;
    ro.read_only = true;
    ro.readers = 0;
    auto copy = Db::Open(dir_ / "copy.db", ro);
    ASSERT_TRUE(copy);
    auto check = (*copy)->QueryRow("PRAGMA integrity_check");
    auto mode = (*copy)->QueryRow("PRAGMA journal_mode");
    auto last = (*copy)->QueryRow("SELECT v FROM t ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(check && *check && mode && *mode && last && *last);
    EXPECT_EQ((*check)->Text(std::size_t{0}), "ok");
    EXPECT_EQ((*mode)->Text(std::size_t{0}), "delete");
    EXPECT_EQ((*last)->Text(std::size_t{0}), "committed last");
  }
  EXPECT_FALSE(fs::exists(dir_ / "copy.db-wal"));

  // A kept handle that a caller closed is replaced; the new one keeps its locks.
  const fs::path shared = dir_ / "shared.db";
  auto first = OpenShared(shared, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Close());
  auto second = OpenShared(shared, {});
  ASSERT_TRUE(second && *second != *first);
  ASSERT_TRUE((*second)->QueryRow("SELECT count(*) FROM sqlite_master"));
  EXPECT_TRUE(HoldsPosixLock(shared));
}

// What another process sees of the file: python3's SQLite module runs script with the
// database's path as its argument; the child's output, or why it could not run.
std::string InAnotherProcess(const fs::path& dir, const std::string& script, const fs::path& db,
                             const std::function<void(FILE*)>& meanwhile = {}) {
  const fs::path file = dir / "child.py";
  if (!WriteFileSync(file, script, fs::perms::owner_read | fs::perms::owner_write)) return "cannot write the script";
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string cmd = python + " -I -S '" + file.string() + "' '" + db.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "cannot start python3";
  if (meanwhile) meanwhile(p);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

constexpr const char* kCheckScript = R"(import sqlite3, sys
c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=10)
ok = c.execute("PRAGMA integrity_check").fetchone()[0]
n, b = c.execute("SELECT count(*), total(length(v)) FROM t").fetchone()
print(ok, n, int(b))
)";

Status Insert(Querier& q, int rows, int size) {
  for (int i = 0; i < rows; ++i) {
    if (auto r = q.Exec("INSERT INTO t (v) VALUES (?)", std::string(static_cast<std::size_t>(size), 'a' + i % 26)); !r)
      return Fail(r.error());
  }
  return Ok();
}

// Commits of every shape reach the log whole before anyone can see them: a second connection
// and another process read each back, checked page by page. The writer's cache is small, so
// large transactions spill pages to the log before they commit.
TEST_F(SqliteTest, EveryCommitIsInTheLogBeforeOthersSeeIt) {
  struct Case {
    const char* name;
    std::function<Status(Db&)> write;
    int64_t rows, bytes;
  };
  auto tx = [](auto fn) { return [fn](Db& d) { return d.WithTx(fn); }; };
  const Case cases[] = {
      {"one small commit", [](Db& d) { return Insert(d, 1, 10); }, 1, 10},
      {"many small commits", [](Db& d) { return Insert(d, 300, 100); }, 300, 30000},
      {"a commit of a few pages", tx([](Tx& t) { return Insert(t, 20, 3000); }), 20, 60000},
      {"a commit larger than the buffer", tx([](Tx& t) { return Insert(t, 1000, 3000); }), 1000, 3000000},
      {"a spilled transaction rolled back, then a commit",
       [](Db& d) -> Status {
         auto st = d.WithTx([](Tx& t) -> Status {
           if (auto s = Insert(t, 1000, 3000); !s) return s;
           return Fail("undo");
         });
         if (st || st.error().Message() != "undo") return Fail("the transaction was not rolled back");
         return Insert(d, 1, 10);
       },
       1, 10},
      {"a savepoint rolled back after a spill", tx([](Tx& t) -> Status {
         if (auto s = Insert(t, 500, 3000); !s) return s;
         if (auto s = t.ExecScript("SAVEPOINT s"); !s) return s;
         if (auto s = Insert(t, 1000, 3000); !s) return s;
         if (auto s = t.ExecScript("ROLLBACK TO s; RELEASE s"); !s) return s;
         return Insert(t, 10, 100);
       }),
       510, 1501000},
      {"pages rewritten after a spill", tx([](Tx& t) -> Status {
         if (auto s = Insert(t, 1000, 3000); !s) return s;
         return t.ExecScript("UPDATE t SET v = substr(v, 1, 100)");
       }),
       1000, 100000},
      {"a checkpoint that empties the log, then a commit",
       [](Db& d) -> Status {
         if (auto s = d.WithTx([](Tx& t) { return Insert(t, 200, 3000); }); !s) return s;
         if (auto s = d.ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"); !s) return s;
         return d.WithTx([](Tx& t) { return Insert(t, 200, 3000); });
       },
       400, 1200000},
      {"a log restarted from its start",
       [](Db& d) -> Status {
         if (auto s = d.WithTx([](Tx& t) { return Insert(t, 200, 3000); }); !s) return s;
         if (auto s = d.ExecScript("PRAGMA wal_checkpoint(RESTART)"); !s) return s;
         return Insert(d, 10, 100);
       },
       210, 601000},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / ("case" + std::to_string(i++) + ".db");
    OpenOptions opts;
    opts.writer_cache_kib = 64;
    opts.synchronous_normal = true;
    auto db = Db::Open(path, opts);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
    auto st = c.write(**db);
    ASSERT_TRUE(st) << st.error().Message();
    const std::string want = fmt::format("ok {} {}\n", c.rows, c.bytes);

    OpenOptions plain;
    plain.readers = 0;
    auto other = Db::Open(path, plain);
    ASSERT_TRUE(other);
    auto check = (*other)->QueryRow("PRAGMA integrity_check");
    auto seen = (*other)->QueryRow("SELECT count(*), total(length(v)) FROM t");
    ASSERT_TRUE(check && *check && seen && *seen);
    EXPECT_EQ(fmt::format("{} {} {}\n", (*check)->Text(std::size_t{0}), (*seen)->Int(std::size_t{0}),
                          (*seen)->Int(std::size_t{1})),
              want);
    EXPECT_EQ(InAnotherProcess(dir_, kCheckScript, path), want);
    ASSERT_TRUE((*other)->Close());
    ASSERT_TRUE((*db)->Close());
  }
}

// A commit whose frames cannot all be written (the disk is full) fails, and no one sees it.
TEST_F(SqliteTest, ACommitThatCannotReachTheLogFailsUnseen) {
  const fs::path path = dir_ / "full.db";
  OpenOptions opts;
  opts.synchronous_normal = true;
  auto db = Db::Open(path, opts);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(Insert(**db, 1, 10));
  // Files may grow by two pages more; the commit's frames, gathered whole, need ten.
  const auto grown = static_cast<rlim_t>(fs::file_size(path.string() + "-wal") + 8192);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* sigxfsz = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  limited.rlim_cur = grown;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto st = (*db)->WithTx([](Tx& t) { return Insert(t, 10, 3000); });
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, sigxfsz);
  ASSERT_FALSE(st) << "the commit was taken for written";

  EXPECT_EQ(InAnotherProcess(dir_, kCheckScript, path), "ok 1 10\n");
  ASSERT_TRUE(Insert(**db, 1, 10)) << "the next commit goes on";
  EXPECT_EQ(InAnotherProcess(dir_, kCheckScript, path), "ok 2 20\n");
}

// Another process reading in a loop, each read in one snapshot, never sees a commit in part.
TEST_F(SqliteTest, AnotherProcessReadsWholeCommitsWhileTheyAreWritten) {
  OpenOptions opts;
  opts.synchronous_normal = true;
  auto opened = Db::Open(dir_ / "loop.db", opts);
  ASSERT_TRUE(opened);
  Db& db = **opened;
  ASSERT_TRUE(
      db.ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE meta (n INTEGER, done "
                    "INTEGER); INSERT INTO meta VALUES (0, 0)"));
  const std::string script = R"(import sqlite3, sys
c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=10)
reads = 0
while True:
    ok = c.execute("PRAGMA quick_check").fetchone()[0]
    n, want, done = c.execute("SELECT (SELECT count(*) FROM t), n, done FROM meta").fetchone()
    if ok != "ok" or n != want:
        print("torn", ok, n, want)
        break
    reads += 1
    if reads == 1:
        print("ready", flush=True)
    if done:
        print("whole")
        break
)";
  Status wrote = Ok();
  const std::string out = InAnotherProcess(dir_, script, dir_ / "loop.db", [&](FILE* child) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, child) == nullptr || std::string_view(line) != "ready\n") {
      wrote = Fail(std::string("the child did not start: ") + line);
      return;
    }
    for (int i = 0; i < 200 && wrote; ++i) {
      wrote = db.WithTx([&](Tx& t) -> Status {
        if (auto s = Insert(t, 1 + i % 40, 2000); !s) return s;
        auto r = t.Exec("UPDATE meta SET n = (SELECT count(*) FROM t)");
        return r ? Ok() : Fail(r.error());
      });
    }
    if (auto r = db.Exec("UPDATE meta SET done = 1"); !r) wrote = Fail(r.error());
  });
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_EQ(out, "whole\n");
}

TEST_F(SqliteTest, ReadOnlyViewerConnection) {
  std::atomic<bool> stop{false};
  OpenOptions opts;
  opts.wal = false;
  opts.read_only = true;
  opts.readers = 0;
  opts.uri = true;
  opts.query_only = true;
  opts.reads_only = true;
  opts.interrupt = [&] { return stop.load(); };
  auto ro = Db::Open("file:" + (dir_ / "t.db").string() + "?mode=ro", opts);
  ASSERT_TRUE(ro) << ro.error().Message();
  std::vector<std::string> cols;
  int rows = 0;
  ASSERT_TRUE((*ro)->EachWithColumns(
      "SELECT v, typeof(v) AS kind FROM t WHERE 0", {}, [&](const std::vector<std::string>& c) { cols = c; },
      [&](const Cursor&) -> Status { return ++rows, Ok(); }));
  EXPECT_EQ(cols, (std::vector<std::string>{"v", "kind"}));
  EXPECT_EQ(rows, 0);
  auto info = (*ro)->Query("SELECT name FROM pragma_table_info(?)", "t");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->size(), 2u);
  // Writes, other pragmas and attachments are refused; reads go on.
  for (const char* sql : {"INSERT INTO t (v) VALUES ('x')", "PRAGMA query_only=OFF", "ATTACH ':memory:' AS m",
                          "SELECT * FROM pragma_database_list"}) {
    EXPECT_FALSE((*ro)->Exec(sql)) << sql;
  }
  stop = true;
  auto endless = (*ro)->Query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c");
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().Message().find("interrupted"), std::string::npos) << endless.error().Message();
  ASSERT_TRUE((*ro)->Close());
  EXPECT_EQ(CountRows(), 1);
}

}  // namespace
}  // namespace tovrani::base::sqlite
