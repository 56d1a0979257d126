/*
 * Tests the shell tool on two levels: its text rules are called directly with tables of commands,
 * and its running of commands goes through Handler::Handle with a real shell. The running tests
 * share a fixture that gives each test a new handler rooted in its own temporary directory. Gate,
 * time limit, scope lookup and PATH rescan are hooks on that handler, so a test swaps them before
 * it calls Run. Several tests read marker files left by the commands to learn whether, or how far,
 * a command ran. The confinement diagnosis gets fake lookups, so its verdict does not depend on
 * installed programs.
 */
#include "brelm/tools/cliexec/cliexec.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "fakes/limits.hpp"
#include "fakes/test_support.hpp"

namespace cx = tovrani::brelm::tools::cliexec;
namespace brelm = tovrani::brelm;
namespace scopes = tovrani::brelm::scopes;
namespace base = tovrani::base;
using Json = cx::Json;
using tovrani::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Risk class and auto-run are separate verdicts, so a command classed "safe" may still have to
// ask: git branch -D old is "safe" but not read-only. Each row pins both, so a change to the
// allowlist that lets more through shows up here as a read_only mismatch.
TEST(Classify, ReadOnlyTable) {
  struct Case {
    std::string command;
    std::string risk;
    bool read_only;
    // Passed as allow_project_tests: npm test must ask while this is false and runs at once when
    // it is true.
    bool tests = false;
    // Extra read-only command names. Entries are trimmed, so " mytool " admits mytool, but their
    // case counts, so "MYTOOL" does not. Listing git here still does not let git push through.
    std::vector<std::string> extra = {};
  };
  // Many rows sit just on either side of an edge. Eight ls segments pass and a ninth turns the
  // whole line down. An open quote, a leading assignment, a command substitution or a trailing &
  // does the same. One program can pass in one form and not in another: sort -r is read-only, but
  // sort -ro is not, because the bundled o names an output file.
  const Case cases[] = {
      {"ls | grep x", "safe", true},
      {"ls > out.txt", "destructive", false},
      {"ls 2>/dev/null", "safe", true},
      {"git status && git log", "safe", true},
      {"git push", "risky", false},
      {"git branch -D old", "safe", false},
      {"ls;ls;ls;ls;ls;ls;ls;ls", "safe", true},
      {"ls;ls;ls;ls;ls;ls;ls;ls;ls", "safe", false},
      {"echo \"open", "safe", false},
      {"FOO=1 ls", "safe", false},
      {"\\ls", "safe", true},
      {"LS -la", "safe", true},
      {"npm test", "safe", false},
      {"npm test", "safe", true, true},
      {"go test ./...", "safe", true, true},
      {"go version", "safe", true},
      {"ps aux", "safe", true},
      {"ps -e", "safe", false},
      {"ps e", "safe", false},
      {"mytool --x", "safe", false, false, {"MYTOOL"}},
      {"mytool --x", "safe", true, false, {" mytool "}},
      {"git push", "risky", false, false, {"git"}},
      {"echo $(id)", "safe", false},
      {"sleep 1 &", "safe", false},
      {"rm -rf /tmp/x", "destructive", false},
      {"make all", "risky", false},
      // A head word with a directory part never auto-runs.
      {"./ls", "safe", false},
      {"/usr/bin/ls", "safe", false},
      {"node_modules/.bin/tsc --noEmit", "safe", false},
      {"tsc --noEmit", "safe", true},
      // Listed commands that can write a file through an option.
      {"sort -o out.txt in.txt", "safe", false},
      {"sort -ro out.txt in.txt", "safe", false},
      {"sort --out=x in.txt", "safe", false},
      {"sort -r in.txt", "safe", true},
      {"sort --compress-program=./x -S 1 in.txt", "safe", false},
      {"uniq in.txt out.txt", "safe", false},
      {"uniq -c in.txt", "safe", true},
      {"tree -o listing.txt", "safe", false},
      {"file -C -m magic", "safe", false},
      {"file x.bin", "safe", true},
      {"go env -w GOFLAGS=-x", "safe", false},
      {"go env GOPATH", "safe", true},
      {"git log --output=x", "safe", false},
      {"git reflog", "safe", true},
      {"git reflog expire --all", "safe", false},
      {"git branch feature", "safe", false},
      {"git branch -a", "safe", true},
      {"git branch --list 'f*'", "safe", true},
      {"git stash", "safe", false},
      {"git stash drop show", "safe", false},
      {"git stash list", "safe", true},
      {"git worktree add ../x", "safe", false},
      {"git worktree list", "safe", true},
      {"grep --pre=sh x .", "safe", false},
      {"find . -name x", "safe", true},
      {"find . -delete", "destructive", false},
      {"date -s now", "safe", false},
      {"DEL /S build", "destructive", false},
      {"mklink a b", "destructive", false},
      {"powershell -Command Get-Item", "risky", false},
      {"cmd /c dir", "risky", false},
      {"nc -z host 80", "risky", false},
      {"env", "risky", false},
      {"cat x | tee y", "destructive", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cx::Classify(c.command), c.risk) << c.command;
    EXPECT_EQ(cx::ReadOnly(c.command, c.tests, c.extra), c.read_only) << c.command;
  }
  // Each redirection turns into one blank and the blanks around it stay, so two redirections with
  // three separating spaces leave five blanks between a and b.
  EXPECT_EQ(cx::StripInertRedirects("a 2>&1 >/dev/null b"), "a     b");
}

// GoogleTest builds a new fixture object for each test, so hooks replaced in one test do not leak
// into the next.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Root = dir.path();
    h.Mode = "ask";
    // Lets gated commands go ahead, so tests that are not about approval can run any command line.
    h.Gate = std::make_shared<brelm::AllowAll>();
    // Answers that the search path did not change. Left null, the hook would fall back to a real
    // rescan, and results after exit code 127 would depend on the machine.
    h.NoteMissing = [] { return false; };
  }
  Json Run(Json args) { return h.Handle(tovrani::base::Context::Background(), "cli_exec", args); }

  TempDir dir;
  cx::Handler h;
};

TEST_F(Shell, GateAndReadOnly) {
  // Without a gate a read-only command still runs, while a gated one comes back unrun as a request
  // for approval.
  h.Gate = nullptr;
  Json r = Run({{"command", "ls | grep -c x"}});
  EXPECT_EQ(r["gated"], false) << r.dump();
  EXPECT_EQ(r["auto_run_reason"], "read-only allowlist");
  // The call asks for approval_mode "full", yet the answer reports "ask", the handler's own Mode:
  // arguments written by a model cannot loosen the approval rule here.
  Json bubble = Run({{"command", "make all"}, {"approval_mode", "full"}});
  EXPECT_EQ(bubble, Json({{"ok", false},
                          {"needs_approval", true},
                          {"risk", "risky"},
                          {"tool_label", "make all"},
                          {"command", "make all"},
                          {"mode", "ask"},
                          {"error", "make all requires user approval"}}));
  h.Gate = std::make_shared<brelm::DenyAll>();
  // touch x is classed "safe" but is not on the read-only list, so it reaches the gate and can be
  // denied.
  Json denied = Run({{"command", "touch x"}});
  EXPECT_EQ(denied, Json({{"ok", false},
                          {"error", "User denied the operation"},
                          {"command", "touch x"},
                          {"approval", "deny"},
                          {"risk", "safe"},
                          {"gated", true}}));
  // The error text alone would not prove that nothing ran; the absent file does.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x"));
  EXPECT_EQ(h.Handle(tovrani::base::Context::Background(), "other", Json::object()),
            Json({{"error", "Unknown tool: other"}}));
  // A command that is not a string counts as a missing one instead of being converted to text.
  EXPECT_EQ(Run({{"command", 12}}), Json({{"error", "command is required"}}));
}

// The gate here allows everything, so the refusal must come from a check that does not depend on
// it. The second command merely prints the word, which shows that sudo is refused as an argument
// too.
TEST_F(Shell, SudoRefusedBeforeAnyDecision) {
  for (std::string c : {"sudo ls", "echo sudo"}) {
    Json r = Run({{"command", c}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["command"], c);
    std::string e = r["error"];
    EXPECT_TRUE(base::HasPrefix(e, "sudo is not available")) << e;
    EXPECT_EQ(e.find("Windows"), std::string::npos);
  }
}

TEST_F(Shell, RunsInTheRootAndChecksWorkingDir) {
  TempDir outside;
  std::filesystem::create_directories(dir.path() + "/sub");
  Json r = Run({{"command", "pwd; echo err >&2; exit 4"}, {"working_dir", "sub"}});
  EXPECT_EQ(r["exit_code"], 4);
  EXPECT_EQ(r["ok"], false);
  // The expected path is resolved first because the temporary directory may itself be reached
  // through a symbolic link, while pwd may print the real location.
  EXPECT_EQ(r["stdout"], *brelm::ResolvePath(dir.path() + "/sub") + "\n");
  EXPECT_EQ(r["stderr"], "err\n");
  EXPECT_EQ(r["gated"], true);

  // Grants read and write access to the outside directory, and the lookup below hands that grant
  // to session "S" alone; any other session gets an empty set.
  auto rw = *scopes::New({*scopes::Parse("path:" + outside.path() + " rw", "t")});
  h.Scopes = [&](std::string_view s) { return s == "S" ? rw : scopes::Set(); };
  // A link whose name lies inside the root but whose target lies outside. The "out" row must be
  // refused, so comparing path text without resolving links would not be enough.
  std::filesystem::create_directory_symlink(outside.path(), dir.path() + "/out");
  struct Case {
    std::string wd, session, mode;
    bool allowed;
  };
  // The last two rows differ only in mode: the session's grant opens the outside directory in the
  // normal mode, but sandbox mode refuses it despite the grant.
  const Case cases[] = {
      {"..", "", "", false},           {outside.path(), "", "", false},         {"out", "", "", false},
      {outside.path(), "S", "", true}, {outside.path(), "S", "sandbox", false},
  };
  for (const auto& c : cases) {
    Json res = Run({{"command", "pwd"}, {"working_dir", c.wd}, {"session_id", c.session}, {"approval_mode", c.mode}});
    if (c.allowed) {
      EXPECT_EQ(res["exit_code"], 0) << c.wd << res.dump();
    } else {
      EXPECT_EQ(res, Json({{"error", "working_dir must be inside the project root"}})) << c.wd << c.mode;
    }
  }
}

TEST_F(Shell, TimeoutsAreCapped) {
  // Shrinks the limit handed to StartLimit but not the number in the message: 500 is capped at
  // 300, giving 300 × 3 ms = 900 ms, and the error still says 300s.
  h.Second = 3ms;
  // The limit ends once the shell has printed and reached its sleep, however slow the machine
  // is: the test's own trigger stands in for the timer and keeps the limit it was asked for.
  struct Case {
    Json timeout;
    cx::Duration limit;
    std::string error;
  };
  // Besides the cap, these rows cover odd input: the string "10" is not read as a number and falls
  // back to the default 30, so 90 ms, and 40.9 is cut to 40, so 120 ms.
  const Case cases[] = {
      {500, 900ms, "timed out after 300s"}, {"10", 90ms, "timed out after 30s"}, {40.9, 120ms, "timed out after 40s"}};
  const std::string started = dir.path() + "/started";
  for (const auto& c : cases) {
    // A marker left by the previous row would end the new limit at once, perhaps before this row's
    // echo has printed.
    std::filesystem::remove(started);
    cx::Duration asked{};
    std::jthread ender;
    h.StartLimit = [&](const base::Context& call, cx::Duration limit) {
      asked = limit;
      auto [ctx, cancel] = base::WithCancel(call);
      ender = std::jthread([&started, cancel] {
        tovrani::testing::Eventually([&] { return std::filesystem::exists(started); });
        // The cause makes this cancellation count as an expired limit; the test expects a
        // time-out, not the "stopped" that a plain cancel of the call produces.
        cancel.WithCause(base::kDeadlineExceeded);
      });
      return std::pair{ctx, cancel};
    };
    // The order matters: the marker is created after the echo, so once it exists "hi" has already
    // been written and must appear in the result. The long sleep keeps the shell alive until the
    // limit ends.
    Json r = Run({{"command", "echo hi; : > started; sleep 30"}, {"timeout", c.timeout}});
    ender.join();
    EXPECT_EQ(asked, c.limit) << c.timeout.dump();
    EXPECT_EQ(r["error"], c.error) << r.dump();
    EXPECT_EQ(r["ok"], false);
    // Output read before the limit is kept.
    EXPECT_EQ(r["stdout"], "hi\n") << r.dump();
  }
}

// One sleep runs in the background and one in the foreground, each for 30 seconds. Returning in
// under 10 shows that Handle waits for neither after the caller cancels, even though a background
// child could outlive its shell.
TEST_F(Shell, StopByContextEndsTheTree) {
  auto [ctx, cancel] = tovrani::base::WithCancel(tovrani::base::Context::Background());
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Json r = h.Handle(ctx, "cli_exec", {{"command", "sleep 30 & sleep 30"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r["error"], "stopped") << r.dump();
}

TEST_F(Shell, EndedBeforeItStartedIsATimeoutOrAStop) {
  // On a busy machine a short limit (or a stop) can end before the program has started: the user
  // still sees a time-out or a stop, not a program that could not start, and nothing runs.
  struct Case {
    bool limit_ended, call_ended;
    std::string error;
  };
  // The first row ends the limit and leaves the call alive; the second cancels the call itself.
  // The message must follow whichever of the two ended.
  const Case cases[] = {{true, false, "timed out after 5s"}, {false, true, "stopped"}};
  for (const auto& c : cases) {
    h.StartLimit = tovrani::testing::LimitEndedAtStart(c.limit_ended);
    auto [call, stop] = base::WithCancel(base::Context::Background());
    if (c.call_ended) stop();
    Json r = h.Handle(call, "cli_exec", {{"command", ": > ran"}, {"timeout", 5}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error) << r.dump();
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ran"));
  }
}

TEST_F(Shell, NotFoundRerunsOnceWhenThePathChanged) {
  // Behaves differently on its second run: the first leaves a marker and exits with 127, the next
  // finds the marker and prints "found". The exit code thus tells how often the command ran.
  const std::string cmd = "if [ -f marker ]; then echo found; else touch marker; exit 127; fi";
  Json r = Run({{"command", cmd}});
  EXPECT_EQ(r["exit_code"], 127);
  EXPECT_EQ(r["retry_pointless"], true);
  EXPECT_TRUE(base::HasPrefix(r.value("diagnosis", ""), "command not found, and a fresh PATH scan"));
  // Puts the command back in its first-run state, so the exit code 0 below can only come from a
  // rerun within the same call.
  std::filesystem::remove(dir.path() + "/marker");
  int asked = 0;
  h.NoteMissing = [&] {
    ++asked;
    return true;
  };
  // The hook would answer true every time, so a count of one shows that the rescan is not asked
  // for again after the rerun.
  r = Run({{"command", cmd}});
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(r["exit_code"], 0) << r.dump();
  EXPECT_EQ(r["stdout"], "found\n");
}

TEST_F(Shell, LargeOutputClipped) {
  Json r = Run({{"command", "seq 1 100000"}});
  std::string out = r["stdout"];
  // The notice is added on top of the cap. The sequence is 588,895 bytes long, of which 20,000 are
  // kept, plus 15 for the notice, whose ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(out.size(), cx::kOutputCap + std::string("\n…[truncated]").size());
  EXPECT_TRUE(base::HasPrefix(out, "1\n2\n3\n"));
  EXPECT_TRUE(base::HasSuffix(out, "\n…[truncated]"));
}

TEST(Diagnose, ConfinedBuilds) {
  // Returns fixed answers whatever name is asked for, so each row controls both the path found and
  // the place its links lead to.
  auto lookups = [](std::string looked, std::string resolved) {
    cx::Lookups l;
    l.goos = "linux";
    l.look_path = [looked](std::string_view) -> tovrani::base::Result<std::string> { return looked; };
    l.resolve_links = [resolved](const std::string&) -> tovrani::base::Result<std::string> { return resolved; };
    return l;
  };
  struct Case {
    std::string looked, resolved, stderr_text, goos;
    std::string kind;  // empty: nothing added
  };
  // Confinement can show in the path itself or after resolving links, as with a program that links
  // to /usr/bin/snap. The upper-case flatpak row shows that letter case in stderr is ignored. The
  // last three rows each lack one condition: a confined path, a raw-socket message, or Linux.
  const Case cases[] = {
      {"/snap/bin/nmap", "/snap/bin/nmap", "dnet: Failed to open device eth0", "linux", "snap"},
      {"/usr/bin/nmap", "/usr/bin/snap", "Operation not permitted", "linux", "snap"},
      {"/usr/bin/x", "/var/lib/flatpak/app/x", "COULDN'T OPEN A RAW SOCKET", "linux", "flatpak"},
      {"/usr/bin/nmap", "/usr/bin/nmap", "Operation not permitted", "linux", ""},
      {"/snap/bin/nmap", "/snap/bin/nmap", "some other failure", "linux", ""},
      {"/snap/bin/nmap", "/snap/bin/nmap", "Operation not permitted", "windows", ""},
  };
  for (const auto& c : cases) {
    Json r = {{"exit_code", 1}};
    auto l = lookups(c.looked, c.resolved);
    l.goos = c.goos;
    // The program has to be picked out from behind sudo and its -n option; the texts below must
    // name nmap even in the row whose found path ends in x.
    cx::diagnoseWith(r, "sudo -n nmap -sS 10.0.0.1 2>&1", 1, c.stderr_text, l);
    EXPECT_EQ(r.value("confined", ""), c.kind) << c.looked << " " << c.resolved;
    if (!c.kind.empty()) {
      // Reports the path that was looked up, not the link target: /usr/bin/nmap in the second row,
      // not /usr/bin/snap.
      EXPECT_EQ(r["confined_binary"], c.looked);
      EXPECT_EQ(
          r["remedy"],
          "Install an unconfined build (e.g. the distro package: `apt install nmap`) and re-run, or use a command "
          "that does not need raw sockets.");
      EXPECT_TRUE(
          base::HasPrefix(r["diagnosis"].get<std::string>(), "nmap is installed as a " + c.kind + " package ("));
    }
  }
}

}  // namespace
