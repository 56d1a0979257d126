/*
 * Runs folder listing, file reading, guarded writing and entry operations against real files and
 * links placed under project_. Each test makes its own resolver, names the root "project" and
 * passes paths relative to it, then checks the returned values, the error texts with their
 * StatusFor codes and what is left on disk. Steps within a test build on each other, so their
 * order matters.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include "viruri/test_fixture.hpp"

namespace tovrani::viruri {
namespace {

using ExplorerTest = ViruriTest;

// Gives whole seconds only, so the time read back is exactly sec * 1000000000 ns. A failed ASSERT
// leaves just this helper, and the calling test runs on.
void SetMtime(const fs::path& p, int64_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// Folders come before files, and case is ignored within each group: alpha precedes Zeta although Z
// is the smaller byte, and b.txt precedes B2.txt because '.' is smaller than '2'.
TEST_F(ExplorerTest, ListsFoldersFirstByLowerName) {
  fs::create_directories(project_ / "Zeta");
  fs::create_directories(project_ / "alpha");
  Put(project_ / "b.txt", "bb");
  Put(project_ / "B2.txt", "b");
  Put(project_ / "a.txt", "a");
  Put(project_ / ".env", "x");
  // This link leads nowhere; the expected names below leave it out and the listing still succeeds.
  fs::create_symlink(project_ / "gone", project_ / "broken");
  auto r = Resolver();
  auto l = List(r, "project", "");
  ASSERT_TRUE(l) << l.error().Message();
  std::vector<std::string> names;
  for (const auto& e : l->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", ".env", "a.txt", "b.txt", "B2.txt"}));
  EXPECT_TRUE(l->entries[2].hidden);
  std::string json = l->ToObject().Marshal();
  EXPECT_NE(json.find(R"({"name":"alpha","path":"alpha","type":"dir","size":null,"mtime_ns":")"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("root":"project","root_label":"Current Project Directory","base":")"), std::string::npos);

  auto one = List(r, "project", "a.txt");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->path, "a.txt");
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_EQ(one->entries[0].size, 1);
}

TEST_F(ExplorerTest, ReadLimitsAndBinary) {
  auto r = Resolver();
  Put(project_ / "empty.txt", "");
  auto empty = ReadFile(r, "project", "empty.txt");
  ASSERT_TRUE(empty);
  std::string json = empty->ToObject().Marshal();
  // An empty file has neither key in its JSON, so a client must read their absence as no text and
  // size 0.
  EXPECT_EQ(json.find("\"content\""), std::string::npos);
  EXPECT_EQ(json.find("\"size\""), std::string::npos);
  EXPECT_NE(json.find("\"mtime_ns\":\""), std::string::npos) << json;

  // The limit is inclusive: 8 << 20 is 8388608 bytes and still opens, one byte more is refused.
  Put(project_ / "max.txt", std::string(8 << 20, 'a'));
  EXPECT_TRUE(ReadFile(r, "project", "max.txt"));
  Put(project_ / "over.txt", std::string((8 << 20) + 1, 'a'));
  auto over = ReadFile(r, "project", "over.txt");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "file is 8.0 MB — Viruri opens text files up to 8 MB; use an agent or CLI to inspect it");
  EXPECT_EQ(StatusFor(over.error()), 400);

  // A zero byte at index 4095 is the last one inside the first 4096 bytes and marks the file as
  // binary; at index 4096 it goes unseen and the file opens.
  std::string bin(5000, 'a');
  bin[4095] = '\0';
  Put(project_ / "bin.dat", bin);
  auto b = ReadFile(r, "project", "bin.dat");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "binary files cannot be opened in Viruri editor");
  bin[4095] = 'a';
  bin[4096] = '\0';
  Put(project_ / "late.dat", bin);
  EXPECT_TRUE(ReadFile(r, "project", "late.dat"));

  fs::create_directories(project_ / "dir");
  EXPECT_EQ(ReadFile(r, "project", "dir").error().Message(), "path is not a file");
  auto missing = ReadFile(r, "project", "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusFor(missing.error()), 404);
}

TEST_F(ExplorerTest, WriteGuard) {
  auto r = Resolver();
  Put(project_ / "f.txt", "new text");
  // The file gets a time 1000000000 seconds later than stale, so the guard sees a newer disk
  // whatever the clock says.
  SetMtime(project_ / "f.txt", 2000000000);
  const NanoTime stale{int64_t(1000000000) * 1000000000};
  // The disk already holds what is being written: done, nothing touched.
  auto same = WriteFile(r, "project", "f.txt", stale, "new text", false);
  ASSERT_TRUE(same) << same.error().Message();
  // A rewrite would have moved the time to the present, so the unchanged value shows that nothing
  // was written.
  EXPECT_EQ(same->mtime.ns, int64_t(2000000000) * 1000000000);
  auto changed = WriteFile(r, "project", "f.txt", stale, "mine", false);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::Is(changed.error(), kFileChanged));
  EXPECT_EQ(StatusFor(changed.error()), 409);
  EXPECT_EQ(Slurp(project_ / "f.txt"), "new text");
  EXPECT_TRUE(WriteFile(r, "project", "f.txt", stale, "mine", true));
  EXPECT_EQ(Slurp(project_ / "f.txt"), "mine");
  // An equal or newer expectation passes.
  auto cur = ReadFile(r, "project", "f.txt");
  auto ok = WriteFile(r, "project", "f.txt", cur->mtime, "again", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, 5);
  EXPECT_TRUE(ok->content.empty());
  // Missing folders are made; a folder is not a file.
  EXPECT_TRUE(WriteFile(r, "project", "a/b/c.txt", stale, "deep", false));
  EXPECT_EQ(Slurp(project_ / "a" / "b" / "c.txt"), "deep");
  // The folder a exists only because the write above created it.
  EXPECT_EQ(WriteFile(r, "project", "a", std::nullopt, "x", false).error().Message(), "path is not a file");
}

TEST_F(ExplorerTest, WriteKeepsLinksAndModes) {
  auto r = Resolver();
  Put(project_ / "real.sh", "old");
  ::chmod((project_ / "real.sh").c_str(), 0755);
  fs::create_symlink("real.sh", project_ / "alias.sh");
  // Had the write replaced the name alias.sh itself, the link would have become a plain file and
  // real.sh would still hold the old text.
  ASSERT_TRUE(WriteFile(r, "project", "alias.sh", std::nullopt, "new", false));
  EXPECT_TRUE(fs::is_symlink(project_ / "alias.sh"));
  EXPECT_EQ(Slurp(project_ / "real.sh"), "new");
  struct stat st {};
  ::stat((project_ / "real.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ExplorerTest, EntryOperations) {
  auto r = Resolver();
  Put(project_ / "a.txt", "abc");
  fs::create_directories(project_ / "d" / "inner");
  Put(project_ / "d" / "inner" / "x.txt", "x");
  // No row changes the disk, so a.txt and d are still there for the steps after the table. A stat
  // of a missing path and create_dir on an existing folder count as success.
  struct Case {
    std::string op, path, to;
    std::string err;  // empty: success
  } cases[] = {
      {"stat", "missing", "", ""},
      {"delete", "/", "", "cannot delete a Viruri root"},
      {"delete", "missing", "", "does not exist"},
      {"rename", "a.txt", " ", "rename needs a destination"},
      {"rename", "missing", "b.txt", "source does not exist"},
      {"rename", "a.txt", "d", "destination already exists"},
      {"create_dir", "a.txt", "", "a file already exists at that path"},
      {"create_dir", "d", "", ""},
      {"create_file", "a.txt", "", "already exists"},
      {"frob", "a.txt", "", "unknown op \"frob\""},
      {"stat", "  ", "", "path is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.path);
    auto res = EntryOp(r, c.op, "project", c.path, c.to);
    if (c.err.empty()) {
      EXPECT_TRUE(res) << res.error().Message();
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.err);
      // Even the missing paths give 400 here: StatusFor answers 404 only for an error that carries
      // ENOENT, not for the words.
      EXPECT_EQ(StatusFor(res.error()), 400);
    }
  }
  auto st = EntryOp(r, " STAT ", "project", "missing", "");
  EXPECT_EQ(st->ToObject().Marshal(), R"({"ok":true,"op":"stat","root":"project","path":"missing","exists":false})");
  auto found = EntryOp(r, "stat", "project", "a.txt", "");
  EXPECT_TRUE(found->exists);
  EXPECT_EQ(found->size, 3);
  EXPECT_EQ(found->type, "file");

  auto moved = EntryOp(r, "Rename", "project", "a.txt", "e/f/b.txt");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->to, "e/f/b.txt");
  EXPECT_EQ(Slurp(project_ / "e" / "f" / "b.txt"), "abc");

  auto made = EntryOp(r, "create_file", "project", "n/new.txt", "");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->type, "file");
  EXPECT_TRUE(fs::is_regular_file(project_ / "n" / "new.txt"));

  auto gone = EntryOp(r, "delete", "project", "d", "");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, "dir");
  EXPECT_FALSE(fs::exists(project_ / "d"));
}

TEST_F(ExplorerTest, DeletingALinkKeepsItsTarget) {
  auto r = Resolver();
  fs::create_directories(project_ / "keep");
  Put(project_ / "keep" / "k.txt", "k");
  fs::create_symlink(project_ / "keep", project_ / "keep-link");
  ASSERT_TRUE(EntryOp(r, "delete", "project", "keep-link", ""));
  // symlink_status looks at the link itself. A plain exists would follow it and also say false if
  // the target had been deleted and the link left.
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "keep-link")));
  EXPECT_EQ(Slurp(project_ / "keep" / "k.txt"), "k");
}

}  // namespace
}  // namespace tovrani::viruri
