/*
 * Checks downloads by building archives in memory and reading them back with Python's zipfile, so
 * that names, methods, sizes and modes are judged by a reader outside this program. Each test lays
 * files out on disk, then runs ResolveDownload, PlanArchive, WriteArchive or OpenDownload against
 * them. The plan's counts are compared with a layout known in advance, and its limits are met
 * exactly and then passed by one. The open database test also covers the editor's read and the
 * searches, because a raw read by any of them would cost SQLite its locks.
 */
#include <fcntl.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "fakes/file_locks.hpp"
#include "procgroup/process.hpp"
#include "viruri/test_fixture.hpp"

namespace tovrani::viruri {
namespace {

class DownloadTest : public ViruriTest {
 protected:
  // The archive's entries as Python's zipfile reads them: "name method size" per line.
  std::string ReadBack(const std::string& zip_bytes) {
    fs::path zip = top_ / "out.zip";
    Put(zip, zip_bytes);
    procgroup::Command cmd;
    cmd.path = "python3";
    // testzip returns None when every entry's CRC matches. The top 16 bits of external_attr hold
    // the Unix mode, so 0100644 prints as 0o644; a method of 0 is stored and 8 is deflated.
    cmd.args = {
        "-c",
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size, oct(i.external_attr >> 16 & 0o777))\n",
        zip.string()};
    auto [out, st] = procgroup::Output(std::move(cmd));
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  std::string Archive(const fs::path& dir, std::string_view prefix) {
    std::string bytes;
    auto st = WriteArchive(base::Context::Background(), dir, prefix, [&](std::string_view b) -> Status {
      // The zip writer sets 4096-byte blocks, so no call may bring more. The last block is set to
      // 1 byte, meaning unpadded, so it may be shorter.
      EXPECT_LE(b.size(), 4096u);
      bytes.append(b);
      return base::Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
    return bytes;
  }
};

TEST_F(DownloadTest, ArchiveEntriesAndMethods) {
  fs::path docs = project_ / "docs";
  fs::create_directories(docs / "a");
  fs::create_directories(docs / "empty");
  Put(docs / "a" / "b.txt", std::string(100, 'b'));
  std::string noise;
  uint32_t x = 12345;
  // Unsigned arithmetic wraps, so the sequence is the same on every run. The high byte is taken
  // because the low bits of such a generator repeat quickly.
  for (int i = 0; i < (1 << 20); ++i) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  Put(docs / "img.PNG", noise);
  Put(docs / "big.txt", std::string(1 << 20, 't'));
  Put(docs / "noext", std::string(300, 'n'));
  // Both links count in plan.symlinks and neither is archived. The one to a folder is not entered,
  // or b.txt would be counted twice.
  fs::create_symlink(docs / "big.txt", docs / "link-file");
  fs::create_symlink(docs / "a", docs / "link-dir");
  auto r = Resolver();
  auto target = ResolveDownload(r, "project", "docs");
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->is_dir);
  EXPECT_EQ(target->name, "docs.zip");
  auto plan = PlanArchive(base::Context::Background(), target->abs);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->files, 4);
  // b.txt, big.txt, img.PNG and noext add up to 2097552 bytes; the links and the empty folder add
  // nothing.
  EXPECT_EQ(plan->bytes, 100 + (1 << 20) + (1 << 20) + 300);
  EXPECT_EQ(plan->symlinks, 2);
  // Entries come in lexical order. b.txt is stored because 100 is under 256, img.PNG because its
  // extension is matched in lower case, and noext is deflated at 300. The empty folder leaves no
  // entry.
  EXPECT_EQ(ReadBack(Archive(target->abs, "docs")),
            "docs/a/b.txt 0 100 0o644\n"
            "docs/big.txt 8 1048576 0o644\n"
            "docs/img.PNG 0 1048576 0o644\n"
            "docs/noext 8 300 0o644\n");
}

TEST_F(DownloadTest, RootAndEmptyFolders) {
  auto r = Resolver();
  // The root's own folder name is not shown: ResolveDownload puts tovrani-root in its place, then
  // adds .zip.
  auto root = ResolveDownload(r, "project", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "tovrani-root.zip");
  Put(project_ / "x.txt", "x");
  EXPECT_EQ(ReadBack(Archive(root->abs, "tovrani-root")), "tovrani-root/x.txt 0 1 0o644\n");
  fs::create_directories(project_ / "hollow");
  // No entries still makes a valid archive: zipfile opens it and prints nothing.
  EXPECT_EQ(ReadBack(Archive(project_ / "hollow", "hollow")), "");
  auto file = ResolveDownload(r, "project", "x.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->name, "x.txt");
  EXPECT_EQ(file->size, 1);
  // A pipe is refused by its mode from stat, before an open that could wait for a writer.
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(ResolveDownload(r, "project", "pipe").error().Message(), "\"pipe\" is not a regular file or folder");
}

TEST_F(DownloadTest, PlanLimits) {
  fs::path many = project_ / "many";
  fs::create_directories(many);
  // The limit is tested with a greater-than, so 50000 files pass and the next one fails, even when
  // empty.
  for (int i = 0; i < 50000; ++i) {
    int fd = ::open((many / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto ok = PlanArchive(base::Context::Background(), many);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->files, 50000);
  Put(many / "one-more", "");
  auto over = PlanArchive(base::Context::Background(), many);
  ASSERT_FALSE(over);
  EXPECT_EQ(
      over.error().Message(),
      "this folder holds more than 50000 files, which is too large to download as one archive — pick a subfolder");
  EXPECT_EQ(StatusFor(over.error()), 413);

  fs::path big = project_ / "big";
  fs::create_directories(big);
  // Sparse files: the plan reads sizes only.
  fs::path half = big / "a";
  Put(half, "");
  fs::resize_file(half, int64_t(1) << 30);
  Put(big / "b", "");
  // Two files of 1 GiB make 2147483648 bytes, exactly the limit, which still passes; the single
  // byte in c goes over it.
  fs::resize_file(big / "b", int64_t(1) << 30);
  EXPECT_TRUE(PlanArchive(base::Context::Background(), big));
  Put(big / "c", "x");
  auto large = PlanArchive(base::Context::Background(), big);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(),
            "this folder is larger than 2 GiB, which is too large to download as one archive — pick a subfolder");
}

// A database this process has open leaves only as a consistent copy taken through SQLite, alone
// or in a folder's archive (its -wal and -shm stay behind); its bytes are never read or searched,
// and its connections keep their locks throughout.
TEST_F(DownloadTest, OpenDatabaseLeavesOnlyAsAConsistentCopy) {
  const fs::path db_path = data_ / "sessions.db";
  // The connection has to stay open to the end of the test, since it is what makes the file and
  // its companions live.
  auto db = base::sqlite::Db::Open(db_path);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE m (v TEXT); INSERT INTO m VALUES ('first turn')"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO m VALUES ('last turn')"));
  Put(data_ / "notes.txt", "notes");
  // Checks a database copy with Python's sqlite3: its integrity and its last row.
  auto check = [&](const std::string& script, const fs::path& file) {
    procgroup::Command cmd;
    cmd.path = "python3";
    // The script given by the caller puts the database at argv[2]. The highest rowid is the latest
    // insert, so "last turn" shows that the copy holds the newest commit.
    cmd.args = {"-c",
                "import sqlite3, sys, zipfile\n" + script +
                    "c = sqlite3.connect(sys.argv[2])\n"
                    "print(c.execute('PRAGMA integrity_check').fetchone()[0],"
                    " c.execute('SELECT v FROM m ORDER BY rowid DESC').fetchone()[0])\n",
                file.string(), (top_ / "copy.db").string()};
    auto [out, st] = procgroup::Output(std::move(cmd));
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  };

  auto fd = OpenDownload(db_path, "sessions.db");
  ASSERT_TRUE(fd) << fd.error().Message();
  std::string bytes;
  char buf[65536];
  for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  ::close(*fd);
  Put(top_ / "got.db", bytes);
  EXPECT_EQ(check("import shutil; shutil.copy(sys.argv[1], sys.argv[2])\n", top_ / "got.db"), "ok last turn\n");
  auto wal = OpenDownload(data_ / "sessions.db-wal", "sessions.db-wal");
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().Message(), "sessions.db-wal " + std::string(kLiveCompanion));
  EXPECT_EQ(StatusFor(wal.error()), 409);

  auto plan = PlanArchive(base::Context::Background(), data_);
  ASSERT_TRUE(plan);
  // Only sessions.db and notes.txt count; the companions are left out of the plan as they are of
  // the archive.
  EXPECT_EQ(plan->files, 2);
  const std::string zip = Archive(data_, "data");
  std::string names = ReadBack(zip);
  for (const auto* gone : {"-wal", "-shm"}) EXPECT_EQ(names.find(gone), std::string::npos) << names;
  Put(top_ / "data.zip", zip);
  // The earlier copy goes away, so the second check can only see what the archive held.
  fs::remove(top_ / "copy.db");
  EXPECT_EQ(check("open(sys.argv[2], 'wb').write(zipfile.ZipFile(sys.argv[1]).read('data/sessions.db'))\n",
                  top_ / "data.zip"),
            "ok last turn\n");

  auto r = Resolver();
  auto read = ReadFile(r, "tovrani", "sessions.db");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "sessions.db " + std::string(base::sqlite::kLiveDatabase));
  EXPECT_EQ(StatusFor(read.error()), 409);
  // Both rows contain "turn", so a search that read the database's bytes could find a match.
  EXPECT_TRUE(walkSearch(base::Context::Background(), data_, "turn").empty());
  if (auto rg = procgroup::LookPath("rg")) {
    EXPECT_TRUE(rgSearch(base::Context::Background(), *rg, data_, "turn", base::env::Environ()).empty());
  }
  // POSIX locks belong to the process: closing any descriptor of a file drops all its locks on
  // that file. One raw open and close in the steps above would have lost them.
  EXPECT_TRUE(testing::HoldsPosixLock(db_path));
  EXPECT_TRUE(testing::HoldsPosixLock(data_ / "sessions.db-shm"));
}

TEST_F(DownloadTest, MethodChoice) {
  EXPECT_EQ(methodFor("a.txt", 255), Method::kStore);
  EXPECT_EQ(methodFor("a.txt", 256), Method::kDeflate);
  // The dot belongs to the folder, so README has no extension and its size decides.
  EXPECT_EQ(methodFor("dir.v2/README", 1000), Method::kDeflate);
  EXPECT_EQ(methodFor("x/photo.JPEG", 5000), Method::kStore);
  EXPECT_EQ(methodFor("lib.so", 5000), Method::kStore);
  EXPECT_EQ(methodFor("font.woff2", 5000), Method::kStore);
}

TEST_F(DownloadTest, CancelAndFailedOutputStop) {
  Put(project_ / "d" / "a.txt", std::string(5000, 'a'));
  Put(project_ / "d" / "b.txt", std::string(5000, 'b'));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(PlanArchive(ctx, project_ / "d"));
  // The output accepts everything, so the failure can only come from the context, checked at the
  // first entry.
  EXPECT_FALSE(WriteArchive(ctx, project_ / "d", "d", [](std::string_view) { return base::Ok(); }));
  // Both files deflate to far less than one 4096-byte block, so the output is first called when
  // the archive closes. Its error comes back as it was given, without the "zip: " prefix, because
  // Failure prefers the kept error to libarchive's.
  auto st = WriteArchive(base::Context::Background(), project_ / "d", "d",
                         [](std::string_view) -> Status { return base::Fail("write: client gone"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write: client gone");
}

}  // namespace
}  // namespace tovrani::viruri
