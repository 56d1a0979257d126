// Files, SQLite, crypto and secrets at rest.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"

namespace tovrani::base {
namespace {

// Makes a directory with a random name, so tests running at once do not touch each other's files;
// the test that asks for it removes it.
fs::path TempDir() {
  auto p = fs::temp_directory_path() / ("tovrani-base-" + RandomHex(6));
  fs::create_directories(p);
  return p;
}

TEST(Files, AtomicWriteReplacesWithPermissions) {
  auto dir = TempDir();
  // Nothing here creates "sub", so the first write succeeds only if the helper makes missing
  // parent directories.
  auto p = dir / "sub" / "f.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", static_cast<fs::perms>(0600)));
  ASSERT_TRUE(WriteFileAtomic(p, "two", static_cast<fs::perms>(0600)));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry shows that the second write replaced the file and that no temporary file stayed
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator{}), 1);
  EXPECT_FALSE(ReadFile(dir / "missing"));
  fs::remove_all(dir);
}

// Walks one connection through its basic duties: the journal mode set on opening, bound
// parameters, rollback and adding a column to an existing table.
TEST(Sqlite, WalTransactionsAndWidening) {
  auto dir = TempDir();
  auto db = sqlite::Db::Open(dir / "t.db");
  ASSERT_TRUE(db) << db.error().Message();
  auto& d = **db;
  auto mode = d.QueryRow("PRAGMA journal_mode");
  EXPECT_EQ((*mode)->Text(std::size_t{0}), "wal");
  ASSERT_TRUE(d.ExecScript("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, name TEXT, v REAL)"));
  // The name holds a quote and a DROP statement. Bound as a parameter it stays plain data, so the
  // table still exists for the query that follows.
  ASSERT_TRUE(d.Exec("INSERT INTO t (name, v) VALUES (?, ?)", "Robert'); DROP TABLE t;--", 1.5));
  auto rows = d.Query("SELECT name, v FROM t WHERE name LIKE ?", "Robert%");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Real("v"), 1.5);
  // A failing transaction leaves nothing behind.
  auto st = d.WithTx([](sqlite::Tx& tx) -> Status {
    // The insert itself succeeds, so there is a real change to undo when the callback then returns
    // an error.
    if (auto r = tx.Exec("INSERT INTO t (name) VALUES ('x')"); !r) return std::unexpected(r.error());
    return Fail("stop");
  });
  EXPECT_FALSE(st);
  // Still 1: the row inserted before the transaction, without the 'x' row.
  EXPECT_EQ((*d.QueryRow("SELECT COUNT(*) FROM t"))->Int(std::size_t{0}), 1);
  ASSERT_TRUE(d.AddColumnIfMissing("t", "extra", "TEXT NOT NULL DEFAULT ''"));
  // The repeated call must succeed and change nothing, so that a schema upgrade can run at each
  // start. The table then has id, name, v and extra, which makes 4 columns.
  ASSERT_TRUE(d.AddColumnIfMissing("t", "extra", "TEXT NOT NULL DEFAULT ''"));
  EXPECT_EQ(d.Columns("t")->size(), 4u);
  fs::remove_all(dir);
}

// Each step reads v and writes v + 1 in one transaction. If two transactions could read the same
// value, one increment would vanish, so the final total shows whether they are serialised across
// threads and connections.
TEST(Sqlite, ConcurrentIncrementsLoseNothing) {
  auto dir = TempDir();
  auto db = *sqlite::Db::Open(dir / "c.db");
  ASSERT_TRUE(db->ExecScript("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (0);"));
  auto db2 = *sqlite::Db::Open(dir / "c.db");  // a second connection, as another process would have
  std::vector<std::jthread> ts;
  for (int k = 0; k < 4; ++k) {
    ts.emplace_back([&, k] {
      // Odd k uses db and even k uses db2, so two threads share each connection while the two
      // connections also compete for the file.
      auto& use = k % 2 ? *db : *db2;
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(use.WithTx([](sqlite::Tx& tx) -> Status {
          auto r = tx.QueryRow("SELECT v FROM n");
          if (!r) return std::unexpected(r.error());
          auto w = tx.Exec("UPDATE n SET v = ?", (*r)->Int(std::size_t{0}) + 1);
          if (!w) return std::unexpected(w.error());
          return Ok();
        }));
      }
    });
  }
  // Destroying the jthreads joins them, so the count is read after the last commit: 4 threads of
  // 50 increments give 200.
  ts.clear();
  EXPECT_EQ((*db->QueryRow("SELECT v FROM n"))->Int(std::size_t{0}), 200);
  fs::remove_all(dir);
}

TEST(Crypto, EncodingsAndSignatures) {
  // The last six bits of "hi?" are all ones, index 63, the place where the two alphabets differ:
  // '/' in the standard one and '_' in the URL one.
  EXPECT_EQ(Base64Encode("hi?"), "aGk/");
  EXPECT_EQ(Base64UrlEncode("hi?"), "aGk_");
  EXPECT_EQ(*Base64UrlDecode("aGk_"), "hi?");
  EXPECT_FALSE(Base64Decode("a$=="));
  // Six bytes are 48 bits, which need ten characters of five bits; the expected text also fixes
  // that no '=' padding follows.
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(*Base32Decode("MZXW6YTBOI"), "foobar");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // An Ed25519 seed is exactly 32 bytes; a fixed one keeps the test repeatable.
  std::string seed(32, '\x07');
  auto sig = Ed25519Sign(seed, "msg");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(*Ed25519PublicKey(seed), "msg", *sig));
  // One changed letter in the message must be enough to make the signature fail.
  EXPECT_FALSE(Ed25519Verify(*Ed25519PublicKey(seed), "msh", *sig));
}

// Covers the whole life of a stored secret: protecting it, reading it back, passing plain text
// through, the key file's mode and the refusal of altered data.
TEST(Secret, ProtectedValuesUnreadableButRoundTrip) {
  auto dir = TempDir();
  const fs::path key = dir / "k" / "secret.key";
  // No key file exists yet, nor its directory "k"; Protect has to create both, and the mode check
  // below looks at the result.
  auto p = secret::Protect("sk-live-123", key);
  ASSERT_TRUE(p);
  EXPECT_TRUE(secret::IsProtected(*p));
  EXPECT_FALSE(Contains(*p, "sk-live"));
  EXPECT_EQ(*secret::Unprotect(*p, key), "sk-live-123");
  // A value without the protected form comes back as it is, so settings that hold plain text stay
  // readable.
  EXPECT_EQ(*secret::Unprotect("plain-old", key), "plain-old");
  EXPECT_EQ(*secret::Protect("", key), "");
  struct stat st {};
  ::stat((dir / "k" / "secret.key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string damaged = *p;
  // Picks 'B' when the character is already 'A' and 'A' otherwise, so the text is certain to
  // change. Unprotect must then report an error rather than return altered text.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(secret::Unprotect(damaged, key));
  fs::remove_all(dir);
}

// Outside files are read only when they are regular files within the cap; anything else is
// answered at once rather than blocking or reading without end.
TEST(Files, ReadRegularFileRefusesOtherKinds) {
  auto dir = TempDir();
  auto path = [&](const char* n) { return (dir / n).string(); };
  ASSERT_TRUE(WriteFileAtomic(path("ok"), "{}"));
  // 2000 bytes against the cap of 1024 passed below.
  ASSERT_TRUE(WriteFileAtomic(path("big"), std::string(2000, 'x')));
  // The device behind this link never reaches an end, so a reader that followed it would only stop
  // at its cap.
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  ASSERT_EQ(::symlink(path("ok").c_str(), path("link").c_str()), 0);
  // No process opens this pipe for writing, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    const char* want;  // empty: read fine
  } cases[] = {
      {"ok", ""},
      {"big", "larger than 1024 bytes"},
      {"zero", "symbolic link"},
      {"link", "symbolic link"},
      {"fifo", "not a regular file"},
      {"folder", "not a regular file"},
      {"missing", "No such file"},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(path(c.name), 1024);
    if (*c.want == '\0') {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, "{}");
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    // Only the absent file may count as not existing; a caller that treats "not there" as normal
    // must still see the other refusals as errors.
    EXPECT_EQ(IsNotExist(r.error()), std::string_view(c.name) == "missing") << c.name;
  }
  // Writing in place does not follow a link either.
  EXPECT_FALSE(WriteFileSync(path("link"), "x", static_cast<fs::perms>(0600)));
  // The file behind the link keeps its content, so the refused write did not reach it.
  EXPECT_EQ(*ReadFile(path("ok")), "{}");
  fs::remove_all(dir);
}

// What a writer killed in the middle of an atomic write leaves is removed at the next start;
// the files of live writers, of writers after the start, links and other names stay.
TEST(Files, StaleAtomicTempsGoAtStart) {
  auto dir = TempDir();
  auto at = [&](const std::string& n) { return dir / n; };
  ASSERT_TRUE(WriteFileAtomic(at("settings.json"), "{}"));
  // A writer killed while its temporary file was open.
  const std::string killed_name = "settings.json.tmp-";
  // The pipe tells the parent when the child's file exists. Without it the kill could come before
  // the open, and there would be no leftover to remove.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child puts its own process id in the name; the parent rebuilds the same name from the id
    // that fork returned.
    const std::string name = (dir / killed_name).string() + std::to_string(::getpid()) + "-0123456789ab";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    (void)!::write(fd, "{\"par", 5);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child has created the file and written part of it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  const std::string killed = killed_name + std::to_string(child) + "-0123456789ab";
  // The child has been killed and waited for, so this id no longer belongs to a running process,
  // unlike the id in self.
  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());

  // Five seconds ahead, so that the file the child wrote a moment ago counts as older than the
  // start.
  const auto start = std::chrono::system_clock::now() + std::chrono::seconds(5);
  // Creates a small file and then sets its times, in that order because writing would reset the
  // modification time. Times are cut to whole seconds.
  auto touch = [&](const std::string& n, std::chrono::system_clock::time_point when) {
    std::ofstream(at(n)) << "x";
    const timespec t{std::chrono::system_clock::to_time_t(when), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(n).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const auto hour_ago = start - std::chrono::hours(1);
  touch("state.json.tmp-" + self + "-aaaaaaaaaaaa", hour_ago);                       // this process: alive
  touch("state.json.tmp-" + dead + "-bbbbbbbbbbbb", start + std::chrono::hours(1));  // after the start
  touch("old.json.tmp-cccccccccccc", hour_ago);                                      // older naming, long ago
  touch("recent.json.tmp-dddddddddddd", start - std::chrono::minutes(1));            // older naming, recent
  touch("notes.json.tmp-" + dead + "-nothex", hour_ago);                             // not the helper's name
  ASSERT_TRUE(WriteFileAtomic(at("target"), "kept"));
  // The link and the folder below carry a dead writer's id and a well-formed name, so only their
  // kind can save them from removal.
  ASSERT_EQ(::symlink(at("target").c_str(), at("link.json.tmp-" + dead + "-eeeeeeeeeeee").c_str()), 0);
  fs::create_directory(at("folder.json.tmp-" + dead + "-ffffffffffff"));

  // The two are the killed child's file and the hour-old "old.json" one. Each remaining entry
  // fails one condition: its writer lives, it is too new, its name does not fit or it is not a
  // regular file.
  EXPECT_EQ(RemoveStaleAtomicTemps(dir, start), 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  // Comparing the whole set catches a wrong removal even when the count happens to be right.
  EXPECT_EQ(left,
            (std::set<std::string>{
                "settings.json", "state.json.tmp-" + self + "-aaaaaaaaaaaa", "state.json.tmp-" + dead + "-bbbbbbbbbbbb",
                "recent.json.tmp-dddddddddddd", "notes.json.tmp-" + dead + "-nothex", "target",
                "link.json.tmp-" + dead + "-eeeeeeeeeeee", "folder.json.tmp-" + dead + "-ffffffffffff"}));
  EXPECT_EQ(left.count(killed), 0u);
  EXPECT_EQ(*ReadFile(at("target")), "kept");
  // A directory that does not exist gives 0 rather than an error or an exception.
  EXPECT_EQ(RemoveStaleAtomicTemps(dir / "missing", start), 0u);
  fs::remove_all(dir);
}

TEST(Strings, Utf8Helpers) {
  // The accented letter takes bytes 1 and 2, so a cut at 2 would split it; the result backs up to
  // one byte.
  EXPECT_EQ(TruncateUTF8("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(RuneCount("h\xC3\xA9"), 2u);
  EXPECT_FALSE(ValidUTF8("\xff"));
  // The single bad byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(ToValidUTF8("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  // Split keeps the empty piece between two separators, whereas Fields above treats a run of white
  // space as one break.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace tovrani::base
