/*
 * Checks the uninstaller in two ways: the first tests call its path guard, size format and
 * source-tree search directly, and the RunTest cases run the whole command. Each RunTest case gets
 * its own home folder in a temporary directory, reached through a fixed set of variables instead
 * of the real environment. The Run helper catches the printed text, and the cases compare it, the
 * report and the files on disk. Some cases run the command again on the same folders, so later
 * checks depend on what the earlier run left.
 */
#include "uninstall/uninstall.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "fakes/test_support.hpp"
#include "procgroup/process.hpp"

namespace un = tovrani::uninstall;
namespace base = tovrani::base;
namespace fs = std::filesystem;
using tovrani::testing::TempDir;

namespace {

TEST(Guard, RefusesWhatIsNotClearlyTovranis) {
  struct Case {
    std::string path, error;
  };
  // An empty error means the path is accepted. Depth and name work together: "/srv/data" has two
  // levels and is refused, "/srv/My-TOVRANI" also has two but passes because its name contains the
  // program's in some letter case, and "/srv/a/b" passes on its three levels alone. A drive letter
  // is not a level, so "C:\tovrani" counts as one. Backslashes come out doubled because the
  // message quotes the path.
  for (const Case& c : std::vector<Case>{
           {"relative/tovrani/x", "refusing to remove a non-absolute path: \"relative/tovrani/x\""},
           {"/srv/a/../tovrani", "refusing to remove a path containing '..': \"/srv/a/../tovrani\""},
           {"/", "refusing to remove \"/\""},
           {"/home/", "refusing to remove \"/home\""},
           {"/tmp", "refusing to remove \"/tmp\""},
           {"/etc", "refusing to remove \"/etc\""},
           {"/usr", "refusing to remove \"/usr\""},
           {"/opt/", "refusing to remove \"/opt\""},
           {"/var", "refusing to remove \"/var\""},
           {"/Users", "refusing to remove \"/Users\""},
           {"C:\\Users", "refusing to remove \"C:\\\\Users\""},
           {"C:\\", "refusing to remove \"C:\\\\\""},
           {"C:\\tovrani", "refusing to remove a path only 1 level(s) deep: \"C:\\\\tovrani\""},
           {"/data", "refusing to remove a path only 1 level(s) deep: \"/data\""},
           {"/srv/data",
            "refusing to remove \"/srv/data\": it is only two levels deep and is not obviously "
            "Tovrani's own directory"},
           {"/srv/My-TOVRANI", ""},
           {"D:\\x\\Tovrani", ""},
           {"/srv/a/b", ""},
       }) {
    auto st = un::AssertSafeToRemove(c.path, "/home/someone");
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.path;
  }
  TempDir dir;
  // The trailing slash must not hide that this is the home folder; the message shows the path
  // without it.
  auto st = un::AssertSafeToRemove(dir.path() + "/", dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refusing to remove \"" + dir.path() + "\"");
}

TEST(Sizes, HumanSize) {
  EXPECT_EQ(un::HumanSize(512), "512B");
  EXPECT_EQ(un::HumanSize(1023), "1023B");
  EXPECT_EQ(un::HumanSize(1536), "1.5K");
  EXPECT_EQ(un::HumanSize(int64_t{3} << 30), "3.0G");
  // T is the largest unit, so 1024 T is not carried into a higher one.
  EXPECT_EQ(un::HumanSize(int64_t{1024} << 40), "1024.0T");
}

TEST(SourceTree, MarkersWithinSixFolders) {
  TempDir dir;
  const fs::path deep = dir.Path() / "a" / "b" / "c" / "d" / "e" / "f" / "g";
  fs::create_directories(deep / "build");
  const std::string home = "/nonexistent-home";
  // "build" is skipped, so the search starts at g: a marker in g or up to five folders above counts.
  fs::create_directories(dir.Path() / "a" / ".git");
  EXPECT_FALSE(un::InSourceTree((deep / "build" / "tovrani").string(), home));  // a is the sixth above g
  // b is the fifth folder above g (f, e, d, c, b) and the last one searched. An empty file is
  // enough as a marker. With c as the home folder, the walk ends before it gets to b.
  std::ofstream((dir.Path() / "a" / "b" / "CMakeLists.txt").string()) << "";
  EXPECT_TRUE(un::InSourceTree((deep / "build" / "tovrani").string(), home));
  // The search stops at the home folder.
  EXPECT_FALSE(un::InSourceTree((deep / "build" / "tovrani").string(), (dir.Path() / "a" / "b" / "c").string()));
}

// A run in a temporary home with TOVRANI_DATA_DIR set, output kept.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    data_ = dir_.path() + "/home/.local/share/tovrani";
    // PATH names a folder that is not created, so no executable is found through it.
    deps_.env = base::env::Vars::Fixed(
        {{"HOME", dir_.path() + "/home"}, {"TOVRANI_DATA_DIR", data_}, {"PATH", dir_.path() + "/nobin"}});
    fs::create_directories(fs::path(data_) / "runtimes" / "llama");
    std::ofstream(data_ + "/tovrani.json") << R"({"api_token":"code-123"})";
    std::ofstream(data_ + "/runtimes/llama/server") << "binary";
    // A path in the temporary folder where no file is created. It does not count as an installed
    // copy, so the report lists it under source_builds.
    deps_.self_exe = [this] { return base::Result<std::string>(dir_.path() + "/tovrani-check"); };
    // A killed child still answers kill(pid, 0) until it is waited for, so the stop loop may use
    // all of its 40 polls: 200 ms here, against 4 s with the default interval.
    deps_.poll = std::chrono::milliseconds(5);
  }

  base::Status Run(un::Flags f, un::Report& r, std::string* out = nullptr) {
    std::FILE* tmp = std::tmpfile();
    auto st = un::Run(base::Context::Background(), f, deps_, tmp, r);
    // The stream was last written to, so it must be repositioned before it may be read.
    std::rewind(tmp);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) text.append(buf, n);
    std::fclose(tmp);
    if (out) *out = text;
    return st;
  }

  TempDir dir_;
  std::string data_;
  un::Deps deps_;
};

TEST_F(RunTest, DryRunThenLiveRunWithEverythingKept) {
  un::Report r;
  std::string out;
  ASSERT_TRUE(Run({.keep_access_code = true, .keep_runtimes = true}, r, &out));
  EXPECT_TRUE(r.dry_run);
  EXPECT_EQ(r.data_dirs, std::vector<std::string>{data_});
  EXPECT_EQ(r.source_builds, std::vector<std::string>{dir_.path() + "/tovrani-check"});
  EXPECT_TRUE(fs::exists(data_ + "/runtimes/llama/server"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/home/tovrani-access-code.txt"));
  EXPECT_NE(out.find("\nMode: full removal, EXCEPT the downloaded model runtimes you asked to keep.\n"),
            std::string::npos);

  // An installed copy in ~/.local/bin, the unregistration reporting one CLI.
  fs::create_directories(dir_.path() + "/home/.local/bin");
  const std::string installed = tovrani::testing::WriteExecutable(dir_.path() + "/home/.local/bin", "tovrani", "");
  std::vector<std::string> asked;
  // Answers "removed" for one CLI only, so the report must list just that one although all three
  // are asked.
  deps_.unregister = [&](const base::Context&, const std::string& cli) {
    asked.push_back(cli);
    return std::string(cli == "claude" ? "removed" : "not_registered");
  };
  ASSERT_TRUE(Run({.yes = true, .keep_access_code = true, .keep_runtimes = true}, r, &out)) << out;
  // The order counts: Run removes the data directories before the binary. r still holds the dry
  // run's results when it is passed in, so this also relies on Run resetting it.
  EXPECT_EQ(r.removed, (std::vector<std::string>{data_, installed}));
  EXPECT_EQ(r.kept, std::vector<std::string>{data_ + ".runtimes-kept"});
  EXPECT_EQ(r.mcp_removed, std::vector<std::string>{"claude"});
  EXPECT_EQ(asked, (std::vector<std::string>{"claude", "codex", "gemini"}));
  EXPECT_TRUE(r.residue.empty());
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_FALSE(fs::exists(installed));
  // Finding the file with its content in the sibling folder shows that the runtimes were moved out
  // before the data directory was deleted.
  EXPECT_EQ(*base::ReadFile(data_ + ".runtimes-kept/llama/server"), "binary");
  const std::string saved = dir_.path() + "/home/tovrani-access-code.txt";
  EXPECT_EQ(r.access_code_saved_to, saved);
  EXPECT_EQ(*base::ReadFile(saved), "code-123\n");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The blank line follows claude directly, because nothing is printed for the two CLIs that had
  // no registration.
  EXPECT_NE(out.find("  removed  MCP registration from claude\n\nVerifying:\n  clean.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KEPT ON PURPOSE"), std::string::npos);
}

TEST_F(RunTest, RefusalsStopBeforeAnythingIsRemoved) {
  struct Case {
    std::string dir, error;
  };
  const std::string foreign = dir_.path() + "/home/projects/notes";
  fs::create_directories(foreign);
  std::ofstream(foreign + "/todo.txt") << "keep me";
  for (const Case& c : std::vector<Case>{
           {foreign, "refusing to remove \"" + foreign + "\": it does not look like a Tovrani data directory"},
           {dir_.path() + "/home", "refusing to remove \"" + dir_.path() + "/home\""},
       }) {
    deps_.env.Set("TOVRANI_DATA_DIR", c.dir);
    un::Report r;
    std::string out;
    auto st = Run({.yes = true, .json = true}, r, &out);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(out, "");  // JSON mode prints nothing when a removal fails
    EXPECT_TRUE(r.removed.empty());
  }
  deps_.env.Set("TOVRANI_DATA_DIR", data_);
  EXPECT_EQ(*base::ReadFile(foreign + "/todo.txt"), "keep me");
  EXPECT_TRUE(fs::exists(data_ + "/tovrani.json"));
}

TEST_F(RunTest, ASecondInstalledCopyIsResidueUntilTheNextRun) {
  // Two install folders hold a copy, and one run removes only the copy it finds first.
  for (const char* folder : {"/home/.local/bin", "/home/bin"}) {
    fs::create_directories(dir_.path() + folder);
    tovrani::testing::WriteExecutable(dir_.path() + folder, "tovrani", "");
  }
  un::Report r;
  std::string out;
  auto st = Run({.yes = true}, r, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "1 item(s) could not be removed");
  EXPECT_EQ(r.removed, (std::vector<std::string>{data_, dir_.path() + "/home/.local/bin/tovrani"}));
  EXPECT_EQ(r.residue, std::vector<std::string>{dir_.path() + "/home/bin/tovrani"});
  EXPECT_NE(out.find("\nVerifying: RESIDUE REMAINS\n  left     " + dir_.path() + "/home/bin/tovrani\n"),
            std::string::npos);
  // The data directory went in the first run, so the second has only the remaining copy to remove.
  ASSERT_TRUE(Run({.yes = true}, r));
  EXPECT_EQ(r.removed, std::vector<std::string>{dir_.path() + "/home/bin/tovrani"});
  EXPECT_TRUE(r.residue.empty());
}

TEST_F(RunTest, StopsOnlyThisProgramsInstance) {
  // In the first round is_ours denies the pid and the process must survive; in the second it
  // accepts the pid and the run kills the process.
  for (bool ours : {false, true}) {
    tovrani::procgroup::Command cmd;
    cmd.path = "/bin/sleep";
    cmd.args = {"30"};
    auto proc = tovrani::procgroup::Start(std::move(cmd));
    ASSERT_TRUE(proc) << proc.error().Message();
    const int pid = proc->Pid();
    std::ofstream(data_ + "/tovrani.pid") << pid << "\n";
    // Holds references to this round's locals, so it must be replaced, as the next round does,
    // before another run calls it.
    deps_.is_ours = [&](int p) { return ours && p == pid; };
    un::Report r;
    // A dry run touches neither the process nor the pid file.
    ASSERT_TRUE(Run({}, r));
    EXPECT_TRUE(fs::exists(data_ + "/tovrani.pid"));
    ASSERT_TRUE(Run({.yes = true}, r));
    EXPECT_EQ(r.stopped_pid, ours ? pid : 0);
    if (!ours) {
      EXPECT_EQ(::kill(pid, 0), 0) << "a process that is not ours was signalled";
      ::kill(pid, SIGKILL);
    }
    (void)proc->Wait();
    // Recreate the data directory for the next round.
    fs::create_directories(data_);
    std::ofstream(data_ + "/tovrani.json") << "{}";
  }
}

}  // namespace
