#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "brelm/tools/fileops/fileops.hpp"
#include "fakes/limits.hpp"
#include "fakes/test_support.hpp"

namespace fo = tovrani::brelm::tools::fileops;
namespace brelm = tovrani::brelm;
namespace base = tovrani::base;
using Json = fo::Json;
using tovrani::testing::TempDir;
using namespace std::chrono_literals;

namespace {

TEST(SplitArgs, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string err;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"  -m\t\"two words\"  ''  x", {"-m", "two words", "x"}, ""},
      {"a'b c'd \"it's\"", {"ab cd", "it's"}, ""},
      {"-m \"open", {}, "unbalanced quote"},
      {"\u00e9t\u00e9 x", {"\u00e9t\u00e9", "x"}, ""},
  };
  for (const auto& c : cases) {
    auto [got, err] = fo::splitArgs(c.text);
    EXPECT_EQ(err, c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(GitOpIsRead, Table) {
  struct Case {
    std::string op, args;
    bool read;
  };
  const Case cases[] = {
      {"status", "", true},
      {"Status", "--short", true},
      {"log --oneline", "", false},  // the op must be a bare subcommand
      {"config", "--get user.name", false},
      {"commit", "-m x", false},
      {"branch", "", true},
      {"branch", "-a -v", true},
      {"branch", "-D old", false},
      {"branch", "--set-upstream-to=origin/main", false},
      {"branch", "newbranch", false},  // creating a branch
      {"branch", "--list feat*", true},
      {"remote", "-v", true},
      {"remote", "add origin x", false},
      {"diff", "--output=/tmp/x", false},
      {"log", "--outp /tmp/x", false},
      {"log", "--oneline", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fo::gitOpIsRead(c.op, c.args), c.read) << c.op << " " << c.args;
}

TEST(TestSeconds, Table) {
  struct Case {
    Json timeout;
    int want;
  };
  const Case cases[] = {{nullptr, 300}, {2000, 1800}, {"20", 300}, {0, 300}, {-3, 300}, {12.9, 12}, {1800, 1800}};
  for (const auto& c : cases) {
    Json args = Json::object();
    if (!c.timeout.is_null()) args["timeout"] = c.timeout;
    EXPECT_EQ(fo::testSeconds(args), c.want) << c.timeout.dump();
  }
}

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Root = dir.path();
    h.Gate = std::make_shared<brelm::AllowAll>();
  }
  void Git(const std::string& args) {
    Json r = h.doGit(base::Context::Background(), args, "");
    ASSERT_EQ(r["ok"], true) << args << r.dump();
  }
  void InitRepo() {
    Git("init -q");
    Git("config user.email t@example.com");
    Git("config user.name T");
  }

  TempDir dir;
  fo::Handler h;
};

const char* kPatch = "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n";

TEST_F(Programs, PatchWithGitFolderOrFile) {
  // .git is a folder: git apply (which prints nothing when it succeeds).
  InitRepo();
  std::string f = dir.File("f.txt", "one\ntwo\n");
  Json r = h.Handle("patch_apply", {{"patch", kPatch}});
  EXPECT_EQ(r["applied"], true) << r.dump();
  EXPECT_EQ(r["stdout"], "");
  EXPECT_EQ(base::ReadFile(f).value_or(""), "one\nTWO\n");
  Json again = h.Handle("patch_apply", {{"patch", kPatch}});
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["applied"], false);
  EXPECT_EQ(again["diff"], kPatch);
  EXPECT_EQ(again["error"], "patch did not apply cleanly");
  EXPECT_FALSE(again["stderr"].get<std::string>().empty());

  // .git is a file (a worktree's link): patch, which names the file it patches.
  TempDir other;
  std::ofstream(other.path() + "/.git") << "gitdir: /nowhere\n";
  std::string g = other.File("f.txt", "one\ntwo\n");
  fo::Handler h2;
  h2.Root = other.path();
  h2.Gate = std::make_shared<brelm::AllowAll>();
  r = h2.Handle("patch_apply", {{"patch", kPatch}});
  EXPECT_EQ(r["applied"], true) << r.dump();
  EXPECT_NE(r["stdout"].get<std::string>().find("f.txt"), std::string::npos);
  EXPECT_EQ(base::ReadFile(g).value_or(""), "one\nTWO\n");

  // git alone on the search path, and .git not a folder: no tool.
  TempDir bin;
  std::filesystem::create_symlink(*tovrani::procgroup::LookPath("git"), bin.path() + "/git");
  h2.Path = tovrani::toolpath::Over(base::env::Vars::Fixed({{"PATH", bin.path()}}));
  r = h2.Handle("patch_apply", {{"patch", kPatch}});
  EXPECT_EQ(r, Json({{"error", "no patch tool available (need git or patch)"}}));
  EXPECT_EQ(h2.Handle("patch_apply", {{"patch", "  \n"}}), Json({{"error", "patch is required"}}));
}

TEST_F(Programs, EditAfterPatchIsStale) {
  std::string f = dir.File("f.txt", "one\ntwo\n");
  ASSERT_EQ(h.Handle("file_read", {{"path", "f.txt"}})["ok"], true);
  ASSERT_EQ(h.Handle("patch_apply", {{"patch", "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n"}})["ok"],
            true);
  Json r = h.Handle("file_edit", {{"path", "f.txt"}, {"old_string", "one"}, {"new_string", "1"}});
  EXPECT_NE(r.value("error", "").find("changed on disk"), std::string::npos) << r.dump();
  EXPECT_EQ(h.Handle("file_edit", {{"path", "f.txt"}, {"old_string", "one"}, {"new_string", "1"}})["ok"], true);
  EXPECT_EQ(base::ReadFile(f).value_or(""), "1\n2\n");
}

TEST_F(Programs, TestRunOutcomes) {
  Json fail = h.Handle("test_run", {{"command", " echo out; echo err >&2; exit 3 "}});
  EXPECT_EQ(fail, Json({{"ok", true},
                        {"command", "echo out; echo err >&2; exit 3"},
                        {"passed", false},
                        {"exit_code", 3},
                        {"stdout", "out\n"},
                        {"stderr", "err\n"}}));
  // 15,000 bytes on each stream: both kept whole, and the pair is still marked.
  Json both = h.Handle("test_run",
                       {{"command", "head -c 15000 /dev/zero | tr '\\0' a; head -c 15000 /dev/zero | tr '\\0' b >&2"}});
  EXPECT_EQ(both["stdout"].get<std::string>().size(), 15000u);
  EXPECT_EQ(both["stderr"].get<std::string>().size(), 15000u);
  EXPECT_EQ(both["truncated"], "output tail shown");
  EXPECT_EQ(both["passed"], true);
  // Large output keeps only its tail.
  Json big = h.Handle("test_run", {{"command", "seq 1 200000"}});
  std::string out = big["stdout"];
  EXPECT_EQ(out.size(), fo::kOutputCap);
  EXPECT_TRUE(base::HasSuffix(out, "\n199999\n200000\n"));
  EXPECT_EQ(h.Handle("test_run", {{"command", " "}}), Json({{"error", "command is required"}}));
}

TEST_F(Programs, TestRunTimeoutEndsTheTree) {
  h.Second = 20ms;  // a timeout of 5 "seconds" is a limit of 100 ms
  // The limit runs out once the tree has printed its first line and started its sleeps, however
  // slow the machine is: the test's own trigger stands in for the timer.
  fo::Duration asked{};
  std::chrono::steady_clock::time_point limit_ended;
  std::jthread ender;
  h.StartLimit = [&](const base::Context& call, fo::Duration limit) {
    asked = limit;
    auto [ctx, cancel] = base::WithCancel(call);
    ender = std::jthread([&, cancel] {
      tovrani::testing::Eventually([&] { return std::filesystem::exists(dir.path() + "/started"); });
      limit_ended = std::chrono::steady_clock::now();
      cancel.WithCause(base::kDeadlineExceeded);
    });
    return std::pair{ctx, cancel};
  };
  // The background sleep keeps the output pipes open; only a tree kill ends the run before it.
  Json r =
      h.Handle("test_run", {{"command", "echo before; : > started; sleep 30 & sleep 30; echo after"}, {"timeout", 5}});
  ender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - limit_ended, 10s);
  EXPECT_EQ(asked, 100ms);
  EXPECT_EQ(r["exit_code"], 124);
  EXPECT_EQ(r["passed"], false);
  EXPECT_EQ(r["stdout"], "before\n");
  EXPECT_TRUE(base::HasSuffix(r["stderr"].get<std::string>(), "\n[timeout]")) << r.dump();

  // The real timer, with no trigger: a run past its limit ends as a time-out too.
  h.StartLimit = nullptr;
  Json timed = h.Handle("test_run", {{"command", "sleep 30"}, {"timeout", 5}});
  EXPECT_EQ(timed["exit_code"], 124) << timed.dump();
}

TEST_F(Programs, TestRunEndedBeforeItStartedIsATimeoutOrACancel) {
  // On a busy machine a short limit (or the caller's stop) can end before the program has
  // started: the user still sees a time-out or a cancel, and nothing runs.
  struct Case {
    bool limit_ended, call_ended;
    int code;
    std::string err;
  };
  const Case cases[] = {{true, false, 124, "\n[timeout]"}, {false, true, 130, "\n[cancelled]"}};
  for (const auto& c : cases) {
    h.StartLimit = tovrani::testing::LimitEndedAtStart(c.limit_ended);
    auto [call, stop] = base::WithCancel(base::Context::Background());
    if (c.call_ended) stop();
    Json r = h.Handle(call, "test_run", {{"command", ": > ran"}, {"timeout", 5}});
    EXPECT_EQ(r["exit_code"], c.code) << r.dump();
    EXPECT_EQ(r["passed"], false);
    EXPECT_EQ(r["stderr"], c.err) << r.dump();
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ran"));
  }
}

TEST_F(Programs, GitOps) {
  InitRepo();
  dir.File("a.txt", "a\n");
  Git("add a.txt");
  h.Gate = nullptr;  // reads need no gate; mutations bubble
  Json st = h.Handle("git_op", {{"op", "status"}, {"args", "--short"}});
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["stdout"], "A  a.txt\n");
  EXPECT_EQ(h.Handle("git_op", {{"op", "commit"}, {"args", "-m \"first commit\""}})["needs_approval"], true);
  h.Gate = std::make_shared<brelm::AllowAll>();
  Json c = h.Handle("git_op", {{"op", "commit"}, {"args", "-q -m \"first commit\""}});
  EXPECT_EQ(c["ok"], true) << c.dump();
  Json log = h.Handle("git_op", {{"op", "log"}, {"args", "--format=%s"}});
  EXPECT_EQ(log["stdout"], "first commit\n");
  EXPECT_EQ(h.Handle("git_op", {{"op", "commit"}, {"args", "-m \"open"}}),
            Json({{"error", "could not parse git args: unbalanced quote"}}));
  Json bad = h.Handle("git_op", {{"op", "nosuchcmd"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["op"], "nosuchcmd");
  EXPECT_NE(bad["exit_code"], 0);
}

}  // namespace
