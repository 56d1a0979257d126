/*
 * Checks how a root id and a path typed by a user become a target on disk, how timestamps and
 * errors translate into values and status codes, and which files refuse changes. The tests built
 * on RootsTest lay out real folders, files and symbolic links under the fixture's top_, project_
 * and data_, then run the operations through a RootResolver. Refusals are judged by exact message
 * or status, and the write tests also look at the disk afterwards, since an error alone would not
 * prove that nothing was touched.
 */
#include <cerrno>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "viruri/test_fixture.hpp"

namespace tovrani::viruri {
namespace {

using RootsTest = ViruriTest;

TEST_F(RootsTest, ResolveConfinesEverySpelling) {
  fs::create_directories(project_ / "sub");
  fs::create_directories(top_ / "outside");
  Put(project_ / "sub" / "in.txt", "x");
  // A name that merely begins with two dots is an ordinary file, so a plain prefix test for ".."
  // would wrongly refuse it.
  Put(project_ / "..x", "dots");
  Put(top_ / "outside" / "secret.txt", "s");
  fs::create_symlink(top_ / "outside", project_ / "out-link");
  fs::create_symlink(project_ / "sub", project_ / "in-link");
  // The link's target does not exist, so confinement has to follow where the link points and
  // cannot rely on finding something there.
  fs::create_symlink(top_ / "outside" / "nothing-yet", project_ / "dangling-out");
  // Rows cover blank, padded and upper-case root ids, both slash directions, and climbs. In
  // "nothing/../../x" the first ".." cancels the missing "nothing" and the second leaves the
  // project, so it is refused although no such folder exists. "in-link/new/deeper.txt" is accepted
  // although its last two parts do not exist, because a target may be about to be created.
  struct Case {
    std::string root, path;
    std::string want;  // relative target, or the error text
    bool ok;
  } cases[] = {
      {"", "", "", true},
      {"project", "/", "", true},
      {"project", "\\", "", true},
      {"project", "//", "", true},
      {"  PROJECT ", "sub/in.txt", "sub/in.txt", true},
      {"project", "\\sub\\in.txt", "sub/in.txt", true},
      {"project", "/sub/../sub/in.txt", "sub/in.txt", true},
      {"project", "..x", "..x", true},
      {"project", "in-link/in.txt", "in-link/in.txt", true},
      {"project", "in-link/new/deeper.txt", "in-link/new/deeper.txt", true},
      {"project", "../../etc/passwd", "path outside Viruri root", false},
      {"project", "sub/../../outside/secret.txt", "path outside Viruri root", false},
      {"project", "..\\outside\\secret.txt", "path outside Viruri root", false},
      {"project", "nothing/../../x", "path outside Viruri root", false},
      {"project", "out-link/secret.txt", "path outside Viruri root", false},
      {"project", "out-link", "path outside Viruri root", false},
      {"project", "out-link/new.txt", "path outside Viruri root", false},
      {"project", "out-link/a/b/new.txt", "path outside Viruri root", false},
      {"project", "dangling-out", "path outside Viruri root", false},
      {"project", "dangling-out/x", "path outside Viruri root", false},
      {"projectx", "", "unknown Viruri root", false},
      {"home", "", "unknown Viruri root", false},
  };
  auto r = Resolver();
  for (const auto& c : cases) {
    auto t = r.Resolve(c.root, c.path);
    SCOPED_TRACE(c.root + " | " + c.path);
    if (c.ok) {
      ASSERT_TRUE(t) << t.error().Message();
      // The abs path keeps the spelling of the link: "in-link/in.txt" comes back as such and not
      // as "sub/in.txt".
      EXPECT_EQ(relFor(t->abs, t->root), c.want);
      // This also pins the first row, where an empty root id selects the project.
      EXPECT_EQ(t->root_id, "project");
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.want);
    }
  }
  // The explicit length of 16 (7 for "in-link", 1 for the NUL, 8 for the rest) keeps the bytes
  // behind the NUL; without it the string would end at "in-link" and the case would test nothing.
  auto nul = r.Resolve("project", std::string("in-link\0/../../x", 16));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "path contains a NUL character");
  EXPECT_EQ(StatusFor(nul.error()), 400);
  // An absolute path is taken relative to the root, never as itself.
  auto abs = r.Resolve("project", (top_ / "outside" / "secret.txt").string());
  ASSERT_TRUE(abs);
  // With top_ at /tmp/t, the expected target is tmp/t/outside/secret.txt below project_. It need
  // not exist there for Resolve to succeed.
  EXPECT_EQ(abs->abs, project_ / relFor(top_ / "outside" / "secret.txt", "/"));
}

TEST_F(RootsTest, RootsAndMissingProject) {
  auto roots = Resolver().Roots();
  // Must stop the test on failure, since the lines below index both entries.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].id, "project");
  EXPECT_EQ(roots[0].label, "Current Project Directory");
  EXPECT_EQ(roots[0].path, project_.string());
  EXPECT_TRUE(roots[0].exists);
  EXPECT_EQ(roots[1].id, "tovrani");
  EXPECT_EQ(roots[1].label, "Tovrani Home");
  EXPECT_EQ(roots[1].path, data_.string());

  // A missing project folder is still listed as a root, only with exists false; listing its
  // contents is what fails.
  RootResolver gone((top_ / "missing").string(), data_.string());
  EXPECT_FALSE(gone.Roots()[0].exists);
  auto listed = List(gone, "project", "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "path outside Viruri root");
}

TEST_F(RootsTest, ProjectFallsBackToLaunchFolder) {
  // A project path of blanks counts as unset, so the third argument takes over, with its own
  // surrounding spaces trimmed.
  RootResolver r("  ", data_.string(), " " + project_.string() + " ");
  EXPECT_EQ(r.Root("project")->path, project_.string());
}

TEST(NanoTime, ParsesStringsAndNumbers) {
  struct Case {
    // Text and JSON numbers are both accepted. 1700000000123456789 is too large for a double to
    // hold exactly, so whole numbers in text must not pass through one. Fractions are cut toward
    // zero: "-2.7" gives -2, where rounding down would give -3.
    Json in;
    int64_t want;
    // Empty means the row must parse to want; otherwise this is the exact message expected.
    std::string err;
  } cases[] = {
      {"1700000000123456789", 1700000000123456789, ""},
      {" \"42\" ", 42, ""},
      {"-5", -5, ""},
      {"1.9e3", 1900, ""},
      {"-2.7", -2, ""},
      {42, 42, ""},
      {1.5e9, 1500000000, ""},
      {"", 0, "mtime_ns: empty value"},
      {"\"\"", 0, "mtime_ns: empty value"},
      {"null", 0, "mtime_ns: empty value"},
      {nullptr, 0, "mtime_ns: empty value"},
      {"soon", 0, "mtime_ns: \"soon\" is not a timestamp"},
      {"0x10", 0, "mtime_ns: \"0x10\" is not a timestamp"},
      {"inf", 0, "mtime_ns: \"inf\" is not a timestamp"},
      {true, 0, "mtime_ns: \"true\" is not a timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    auto t = NanoTimeFromJson(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(t->ns, c.want);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.err);
    }
  }
  // Written as a string, so readers that hold JSON numbers as doubles do not lose the last digits.
  EXPECT_EQ(ToJson(NanoTime{1234}), Json("1234"));
}

TEST(StatusMap, ByKindThenText) {
  // An errno carried by the error decides first, and survives wrapping: EACCES under "read" still
  // gives 403. Without one the text decides, and unmatched text falls to 400, which is why a bare
  // "does not exist" is 400 while ENOENT is 404.
  struct Case {
    base::Error err;
    int want;
  } cases[] = {
      {base::SysError("stat /x", ENOENT), 404},
      {base::Wrap("read", base::SysError("open /x", EACCES)), 403},
      {base::Error("tovrani.json is managed by Tovrani and cannot be changed in Viruri")
           .WithDetail(base::Errno{EACCES}),
       403},
      {kFileChanged, 409},
      {base::Error("path outside Viruri root"), 403},
      {base::Error("HTML file is too large for Viruri preview"), 413},
      {base::Error(
           "this folder holds more than 50000 files, which is too large to download as one archive — pick a subfolder"),
       413},
      {base::Error("binary files cannot be opened in Viruri editor"), 415},
      {base::Error("Viruri database viewer supports .db files"), 415},
      {base::Error("sqlite: open /p/app.db: unable to open"), 415},
      {base::Error("query exceeded the 2 second time limit"), 408},
      {base::Error("file is 20.0 MB — Viruri opens text files up to 8 MB; use an agent or CLI to inspect it"), 400},
      {base::Error("does not exist"), 400},
      {base::Error("source does not exist"), 400},
      {base::Error("media file not found"), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusFor(c.err), c.want) << c.err.Message();
}

TEST_F(RootsTest, ManagedFilesStayUnchanged) {
  Put(data_ / "tovrani.json", "{\"api_token\":\"x\"}");
  fs::create_directories(data_ / "security");
  Put(data_ / "security" / "browser_sessions.json", "{}");
  auto r = Resolver();
  // Takes results of differing types from WriteFile and EntryOp. A failed ASSERT inside returns
  // from the lambda only, so the remaining operations are still tried.
  auto expect_refused = [&](auto result, std::string_view what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(StatusFor(result.error()), 403) << what;
    EXPECT_TRUE(base::Contains(result.error().Message(), "is managed by Tovrani and cannot be changed in Viruri"))
        << result.error().Message();
  };
  expect_refused(WriteFile(r, "tovrani", "tovrani.json", std::nullopt, "{}", true), "write");
  // The file is new, so the refusal covers the whole folder and not just files already in it.
  expect_refused(WriteFile(r, "tovrani", "security/new.json", std::nullopt, "{}", true), "write in security");
  expect_refused(EntryOp(r, "delete", "tovrani", "tovrani.json", ""), "delete");
  expect_refused(EntryOp(r, "delete", "tovrani", "security", ""), "delete folder");
  expect_refused(EntryOp(r, "rename", "tovrani", "tovrani.json", "old.json"), "rename from");
  Put(data_ / "other.json", "{}");
  // The source is an ordinary file, so only the destination name can cause this refusal.
  expect_refused(EntryOp(r, "rename", "tovrani", "other.json", "cluster-grants.json"), "rename onto");
  expect_refused(EntryOp(r, "create_file", "tovrani", "mcp_oauth.json", ""), "create");
  expect_refused(EntryOp(r, "create_dir", "tovrani", "security/x", ""), "create dir");
  // A project folder that holds the data folder reaches the same files, also through a link.
  RootResolver wide(top_.string(), data_.string());
  fs::create_symlink(data_, top_ / "data-link");
  expect_refused(WriteFile(wide, "project", "data-link/tovrani.json", std::nullopt, "{}", true), "via link");
  // The data folder is not itself a managed file, but deleting it would take the managed ones
  // along.
  expect_refused(EntryOp(wide, "delete", "project", "data", ""), "folder holding them");
  // A refusal must come before any change: the content and the nested file are as they were
  // written above.
  EXPECT_EQ(Slurp(data_ / "tovrani.json"), "{\"api_token\":\"x\"}");
  EXPECT_TRUE(fs::exists(data_ / "security" / "browser_sessions.json"));
  // Reading stays allowed, and so does the rest of the data folder.
  EXPECT_TRUE(ReadFile(r, "tovrani", "tovrani.json"));
  EXPECT_TRUE(WriteFile(r, "tovrani", "notes.txt", std::nullopt, "hi", false));
}

TEST_F(RootsTest, WritesThroughLinksStayInside) {
  fs::create_directories(top_ / "outside");
  fs::create_symlink(top_ / "outside", project_ / "link");
  fs::create_symlink(top_ / "outside" / "target.txt", project_ / "dangling");
  auto r = Resolver();
  // Each operation would create something outside the project if the link were followed;
  // "dangling" would create the link's missing target.
  for (auto [op, path] : {std::pair{"write", "link/new.txt"},
                          {"write", "dangling"},
                          {"create_file", "link/new.txt"},
                          {"create_dir", "link/d"}}) {
    SCOPED_TRACE(std::string(op) + " " + path);
    // Brings the two result types down to one error, so a single pair of checks serves both
    // branches.
    std::optional<base::Error> err;
    if (std::string(op) == "write") {
      auto w = WriteFile(r, "project", path, std::nullopt, "x", false);
      if (!w) err = w.error();
    } else {
      auto e = EntryOp(r, op, "project", path, "");
      if (!e) err = e.error();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), "path outside Viruri root");
  }
  Put(project_ / "a.txt", "a");
  // The source lies inside the project, so the destination has to be checked separately.
  auto moved = EntryOp(r, "rename", "project", "a.txt", "link/a.txt");
  ASSERT_FALSE(moved);
  // Covers the loop above as well as the rename: none of them may have left anything behind.
  EXPECT_TRUE(fs::is_empty(top_ / "outside"));
}

}  // namespace
}  // namespace tovrani::viruri
