/*
 * Exercises Import and GitURL against real folders, zips and git repositories built on disk. The
 * fixture lays out a source tree with good, hidden, duplicate and badly named skills, and points
 * the import's working copies at a private folder, so a test can tell whether a copy was left
 * behind. Python writes the archives and the git program builds the repository, so both must be on
 * the path. Tests then compare the returned result, the error text and what really landed in the
 * destination.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "brelm/tools/skills/skills.hpp"
#include "fakes/test_support.hpp"
#include "procgroup/process.hpp"

namespace tovrani::brelm::tools::skills {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next step can read it. Binary mode keeps the bytes as given.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns stdout and stderr together. A failing program is recorded with EXPECT, so the test goes
// on after it; ASSERT needs a void function and could not be used here.
std::string run(const std::string& prog, std::vector<std::string> args, const std::string& dir = "") {
  procgroup::Command c;
  c.path = prog;
  c.args = std::move(args);
  c.dir = dir;
  auto [out, st] = procgroup::CombinedOutput(std::move(c));
  EXPECT_TRUE(st) << prog << ": " << out;
  return out;
}

// Entries as (name, bytes); sizes in the headers may be made to lie afterwards.
void zip(const std::string& path, const std::string& entries_py, bool lie = false) {
  // entries_py is pasted in as Python source, so it must be a list of (name, content) pairs. The
  // archive path travels as argv[1] and needs no quoting.
  std::string py =
      "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
      "for n,b in " +
      entries_py + ":\n    z.writestr(n,b)\nz.close()\n";
  // Both copies of the size are patched, since a reader may consult either one. Entries are
  // matched by "big" in the name, so 'ok/big' is altered and 'ok/SKILL.md' keeps its true size.
  if (lie) {
    // The declared uncompressed size of every "big" entry becomes 10, in the local headers and
    // the directory.
    py +=
        "d=bytearray(open(sys.argv[1],'rb').read())\ni=0\n"
        "while True:\n"
        "    i=d.find(b'PK\\x03\\x04',i)\n    if i<0: break\n"
        "    if b'big' in d[i+30:i+30+int.from_bytes(d[i+26:i+28],'little')]: d[i+22:i+26]=(10).to_bytes(4,'little')\n"
        "    i+=4\n"
        "i=0\n"
        "while True:\n"
        "    i=d.find(b'PK\\x01\\x02',i)\n    if i<0: break\n"
        "    if b'big' in d[i+46:i+46+int.from_bytes(d[i+28:i+30],'little')]: d[i+24:i+28]=(10).to_bytes(4,'little')\n"
        "    i+=4\n"
        "open(sys.argv[1],'wb').write(bytes(d))\n";
  }
  run("python3", {"-c", py, path});
}

class Importing : public ::testing::Test {
 protected:
  // The tree holds one case per rule: a-skill has no front matter, so its name comes from the
  // folder and its description from the heading; b-skill and dup both claim "beta"; bad has a name
  // with a space. The hidden folder must appear in neither result list.
  void SetUp() override {
    tmpdir = tmp.path() + "/tmp";
    fs::create_directories(tmpdir);
    limits.TempDir = tmpdir;
    dest = tmp.path() + "/dest";
    src = tmp.path() + "/src";
    put(src + "/b-skill/SKILL.md", "---\nname: beta\ndescription: the second\n---\n");
    put(src + "/b-skill/ref/notes.txt", "n\n");
    put(src + "/b-skill/.secret", "s\n");
    put(src + "/a-skill/SKILL.md", "# Alpha skill\n");
    put(src + "/.hidden/tool/SKILL.md", "hidden\n");
    put(src + "/dup/SKILL.md", "---\nname: beta\n---\n");
    put(src + "/bad/SKILL.md", "---\nname: has space\n---\n");
    fs::create_symlink("/etc/hostname", src + "/a-skill/link");
  }
  // True when the import left no unpacked or cloned copy behind; it works because SetUp routes
  // those copies to tmpdir.
  bool tempEmpty() const { return fs::is_empty(tmpdir); }

  testing::TempDir tmp;
  std::string tmpdir, dest, src;
  ImportLimits limits;  // the real limits, the copies made in tmpdir
};

TEST_F(Importing, FolderTwiceAndReplace) {
  // The blanks around the source must be trimmed, as r.Source shows. The empty timeout is zero,
  // which selects the default limit.
  auto [r, err] = Import(base::Context::Background(), " " + src + " ", false, {}, dest, limits);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(r.Source, src);
  ASSERT_EQ(r.Installed.size(), 2u);
  EXPECT_EQ(r.Installed[0].Name, "a-skill");
  EXPECT_EQ(r.Installed[0].Description, "Alpha skill");
  EXPECT_EQ(r.Installed[0].Files, 1);  // the link stays out
  EXPECT_EQ(r.Installed[1].Name, "beta");
  EXPECT_EQ(r.Installed[1].Path, dest + "/beta/SKILL.md");
  EXPECT_EQ(r.Installed[1].Files, 2);  // the hidden file stays out
  EXPECT_FALSE(fs::exists(dest + "/beta/.secret"));
  EXPECT_EQ(
      r.ToJson()["skipped"],
      Json::array({{{"name", "has space"}, {"reason", "skill name must be letters, digits, _ or - (1-64 chars)"}},
                   {{"name", "beta"},
                    {"reason", "a skill with this name already exists — import again with replace to overwrite it"}}}));

  // Without replace nothing is new: a-skill, both betas and the bad name make the four skipped
  // entries.
  auto [again, e2] = Import(base::Context::Background(), src, false, {}, dest, limits);
  EXPECT_TRUE(again.Installed.empty());
  EXPECT_EQ(again.ToJson()["installed"], nullptr);
  EXPECT_EQ(again.Skipped.size(), 4u);
  auto [rep, e3] = Import(base::Context::Background(), src, true, {}, dest, limits);
  EXPECT_EQ(rep.Installed.size(), 3u);  // with replace the second beta replaces the first
  EXPECT_EQ(rep.Installed[2].Name, "beta");
  // The folder dup holds just its SKILL.md, so a count of 1 shows that the last beta reported is
  // the one from dup, not b-skill with its two files.
  EXPECT_EQ(rep.Installed[2].Files, 1);
}

TEST_F(Importing, SourceTable) {
  // The upper-case extension checks that a zip is recognised whatever the case of its suffix.
  zip(tmp.path() + "/pack.ZIP", "[('one/SKILL.md','# One'),('one/x.txt','x'),('two/SKILL.md','# Two')]");
  put(tmp.path() + "/plain.txt", "x");
  put(tmp.path() + "/noskill/readme.md", "x");
  struct Case {
    std::string source, err;
    std::size_t installed;
  };
  // An empty err means the import must succeed. The rows share one dest, which works because a
  // single row installs anything. The last row must be refused before git could take it for an
  // option.
  const Case cases[] = {
      {tmp.path() + "/pack.ZIP", "", 2},
      {tmp.path() + "/plain.txt",
       tmp.path() + "/plain.txt is a file but not a .zip — give the skill's folder or a zip of it", 0},
      {tmp.path() + "/missing", tmp.path() + "/missing is not a folder, a .zip, a git URL or owner/repo", 0},
      {tmp.path() + "/noskill",
       "no SKILL.md found under " + tmp.path() + "/noskill — a skill is a folder with a SKILL.md inside", 0},
      {"  ", "nothing to import: give a folder, a .zip, a git URL or owner/repo", 0},
      {"--upload-pack=touch /tmp/x", "refusing source \"--upload-pack=touch /tmp/x\": it begins with \"-\"", 0},
  };
  for (const auto& c : cases) {
    auto [r, err] = Import(base::Context::Background(), c.source, false, {}, dest, limits);
    EXPECT_EQ(err ? err->Message() : "", c.err) << c.source;
    EXPECT_EQ(r.Installed.size(), c.installed) << c.source;
  }
  EXPECT_TRUE(fs::exists(dest + "/one/x.txt"));
  // Checked after the whole table, so it covers the import that succeeded as well as the ones that
  // failed.
  EXPECT_TRUE(tempEmpty());
  // Just the bare owner/repo form is expanded; a source already ending in .git or carrying a
  // scheme comes back unchanged.
  EXPECT_EQ(GitURL("someone/skills"), "https://github.com/someone/skills.git");
  EXPECT_EQ(GitURL("someone/skills.git"), "someone/skills.git");
  EXPECT_EQ(GitURL("https://example.org/x"), "https://example.org/x");
}

TEST_F(Importing, HostileZips) {
  struct Case {
    std::string entries, err;
    bool lie;
  };
  // A valid skill comes first in each archive, so a refusal must also keep that good entry from
  // being installed. In the third row each big file fits the limit of 1000 bytes, but 700 + 700 =
  // 1400 does not, so the sizes have to be summed.
  const Case cases[] = {
      {"[('ok/SKILL.md','# ok'),('../evil.txt','x')]", "zip entry \"../evil.txt\" escapes the archive — refused",
       false},
      {"[('ok/SKILL.md','# ok'),('/abs.txt','x')]", "zip entry \"/abs.txt\" escapes the archive — refused", false},
      {"[('ok/SKILL.md','# ok'),('ok/big','a'*700),('ok/big2','b'*700)]",
       "zip is larger than 0 MB when extracted — refused", false},
      // Declared small, really larger: refused whichever check sees it first.
      {"[('ok/SKILL.md','# ok'),('ok/big','a'*5000)]", "", true},
  };
  ImportLimits small = limits;
  // A limit of 1000 bytes is below one megabyte, which is why the expected message says 0 MB.
  small.MaxExtract = 1000;
  int i = 0;
  for (const auto& c : cases) {
    std::string z = tmp.path() + "/h" + std::to_string(i++) + ".zip";
    zip(z, c.entries, c.lie);
    auto [r, err] = Import(base::Context::Background(), z, false, {}, dest, small);
    ASSERT_TRUE(err) << c.entries;
    // An empty err here means that some error is required but its wording is left open, unlike in
    // SourceTable, where it means success.
    if (!c.err.empty()) {
      EXPECT_EQ(err->Message(), c.err) << c.entries;
    }
    EXPECT_TRUE(r.Installed.empty());
    EXPECT_TRUE(tempEmpty()) << c.entries;
    // fs::is_empty throws on a missing path, so this also requires that dest exists after the
    // refusal.
    EXPECT_TRUE(fs::is_empty(dest)) << c.entries;
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/evil.txt"));
}

TEST_F(Importing, GitRepositoryOffline) {
  std::string work = tmp.path() + "/work";
  put(work + "/skills/gitty/SKILL.md", "---\nname: gitty\n---\n# From git\n");
  run("git", {"init", "-q", work});
  run("git", {"-C", work, "add", "."});
  // The identity is passed on the command line because a commit fails on a machine with no git
  // user configured.
  run("git", {"-C", work, "-c", "user.email=t@t", "-c", "user.name=t", "commit", "-qm", "skills"});
  run("git", {"clone", "-q", "--bare", work, tmp.path() + "/repo.git"});
  auto [r, err] = Import(base::Context::Background(), "file://" + tmp.path() + "/repo.git", false, {}, dest, limits);
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(r.Installed.size(), 1u);
  EXPECT_EQ(r.Installed[0].Name, "gitty");
  EXPECT_TRUE(tempEmpty());
  auto [bad, e2] = Import(base::Context::Background(), "file://" + tmp.path() + "/none.git", false, {}, dest, limits);
  ASSERT_TRUE(e2);
  // Only the start is compared, since the rest is git's own text and varies.
  EXPECT_TRUE(e2->Message().starts_with("git clone file://" + tmp.path() + "/none.git failed: ")) << e2->Message();
  EXPECT_TRUE(tempEmpty());
}

}  // namespace
}  // namespace tovrani::brelm::tools::skills
