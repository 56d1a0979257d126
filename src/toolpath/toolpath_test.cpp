/*
 * Checks the merged tool path, its status report and the environment handed to children, mostly
 * through a Search built over a Fake that answers from memory. A test sets the fake's variables,
 * folders and shell output, scans, then compares the whole path string, so both order and
 * duplicates are covered. Three tests run real shell scripts through the real probes instead, to
 * cover output parsing, the time limit and cancellation. The tests of background scans wait for a
 * visible sign of progress before the next step, because the scan runs beside the test.
 */
#include "toolpath/toolpath.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "procgroup/procgroup.hpp"

namespace tp = tovrani::toolpath;
namespace base = tovrani::base;
using namespace std::chrono_literals;

namespace {

// An in-memory system for a scan. The probes read these fields through a pointer to this object,
// so it must outlive the Search built on it, and a field changed in mid-test counts from the next
// probe call. The exception is goos, which is copied when Probes() is called and so has to be set
// before that.
struct Fake {
  std::map<std::string, std::string> env;
  std::set<std::string> dirs;
  std::vector<std::string> environ_entries;
  std::string shell_output;
  base::Status shell_status;
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  std::string goos = "linux";
  // Starts at the clock's zero point and moves only when a test adds to it, so the minute limit
  // can be tested without waiting.
  std::chrono::steady_clock::time_point now{};

  tp::Probes Probes() {
    tp::Probes p;
    p.goos = goos;
    // An unset variable reads as an empty string, so a test need not list the ones it does not
    // care about.
    p.getenv = [this](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    };
    // Fails when the test sets no HOME, which lets a scan run without a home folder.
    p.home_dir = [this]() -> base::Result<std::string> {
      if (env.count("HOME")) return env["HOME"];
      return base::Fail("no home");
    };
    p.is_dir = [this](const std::string& d) { return dirs.count(d) > 0; };
    p.environ = [this] { return environ_entries; };
    // Logs each call so that tests can count shell probes and check the exact arguments. It
    // ignores the context and returns at once, so limits and cancellation need the real probes.
    p.run = [this](const base::Context&, const std::string& prog, const std::vector<std::string>& args) {
      runs.emplace_back(prog, args);
      return std::make_pair(shell_output, shell_status);
    };
    p.now = [this] { return now; };
    return p;
  }
};

// Each test scans with a search path object of its own; the program's one stays untouched.
class ToolpathTest : public ::testing::Test {};

using tovrani::testing::TempDir;

}  // namespace

// A fresh search path has not scanned yet: it hands out the PATH its probes see.
TEST_F(ToolpathTest, BeforeAnyScanTheProcessPathIsHandedOut) {
  Fake f;
  f.env["PATH"] = "/own/bin:/usr/bin";
  f.environ_entries = {"A=1", "PATH=/own/bin:/usr/bin"};
  tp::Search s(f.Probes());
  EXPECT_EQ(s.PathValue(), "/own/bin:/usr/bin");
  auto st = s.Status();
  EXPECT_EQ(st["probed"], false);
  EXPECT_EQ(st["entries"], 2);
  EXPECT_FALSE(st.contains("degraded"));
  EXPECT_EQ(s.Environ(), (std::vector<std::string>{"A=1", "PATH=/own/bin:/usr/bin"}));
  // Neither building the object nor reading its path, status or environment may start a shell.
  EXPECT_TRUE(f.runs.empty());
}

// The order is configured folders, login shell, own PATH, known folders, and the first occurrence
// wins. Configured folders are kept even when missing from the machine, while known ones must
// exist.
TEST_F(ToolpathTest, MergeOrderDuplicatesAndKnownRoots) {
  Fake f;
  // The spaces around /login/bin are trimmed, which makes it a duplicate of the shell's entry.
  // /Usr/Bin differs from /usr/bin in case alone and stays a separate entry.
  f.env = {{"PATH", "/usr/bin: /login/bin :/Usr/Bin"}, {"HOME", "/home/u"}, {"NVM_BIN", "/nvm/bin"}};
  f.dirs = {"/home/u/.cargo/bin", "/usr/local/bin", "/nvm/bin"};  // the other known roots are missing
  // Text on both sides of the markers stands for what a login shell's start-up files may print.
  // The blank entry between the colons must be dropped.
  f.shell_output = "Welcome!\n__TOV_PATH_B__/login/bin:/usr/bin:  :/extra/one__TOV_PATH_E__\nbye";
  tp::Search s(f.Probes());
  s.Configure({"/extra/one", "/does/not/exist", "  ", "/usr/local/bin"}, true);
  std::string merged = s.Rescan();
  EXPECT_EQ(merged,
            "/extra/one:/does/not/exist:/usr/local/bin:/login/bin:/usr/bin:/Usr/Bin:"
            "/home/u/.cargo/bin:/nvm/bin");
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].second,
            (std::vector<std::string>{"-lic", "printf \"__TOV_PATH_B__%s__TOV_PATH_E__\" \"$PATH\""}));
  EXPECT_EQ(f.runs[0].first, "/bin/sh");  // SHELL unset
  EXPECT_EQ(s.PathValue(), merged);
  auto st = s.Status();
  EXPECT_EQ(st["probed"], true);
  // Three configured folders, two new ones from the shell, /Usr/Bin from the own PATH and two
  // known folders make eight.
  EXPECT_EQ(st["entries"], 8);
  EXPECT_FALSE(st.contains("degraded"));

  // With the probe switched off: extra folders, own PATH, existing known roots.
  s.Configure({"/extra/one"}, false);
  // /usr/local/bin is no longer configured, so it moves back to its place among the known folders,
  // and /login/bin now comes from the own PATH. The run count checked next stays at 1 because no
  // shell was asked.
  EXPECT_EQ(s.Rescan(), "/extra/one:/usr/bin:/login/bin:/Usr/Bin:/home/u/.cargo/bin:/usr/local/bin:/nvm/bin");
  EXPECT_EQ(f.runs.size(), 1u);
  EXPECT_FALSE(s.Status().contains("degraded"));
}

TEST_F(ToolpathTest, FailedProbeDegradesButStillMerges) {
  Fake f;
  f.env = {{"PATH", "/usr/bin"}, {"SHELL", "/usr/local/bin/fish"}};
  // The run itself succeeds here, so the error checked below can come only from the missing
  // markers.
  f.shell_output = "no markers here";
  tp::Search s(f.Probes());
  s.Configure({"/x"}, true);
  EXPECT_EQ(s.Rescan(), "/x:/usr/bin");
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].first, "/usr/local/bin/fish");
  // In fish, PATH is a list rather than one string, so the command joins it with colons before
  // printing. Other shells get the plain printf form.
  EXPECT_EQ(f.runs[0].second,
            (std::vector<std::string>{"-l", "-c",
                                      "printf \"%s\" \"__TOV_PATH_B__\"(string join : $PATH)\"__TOV_PATH_E__\""}));
  auto st = s.Status();
  EXPECT_EQ(st["degraded"], true);
  EXPECT_EQ(st["error"], "login shell answered but the PATH markers were not found in its output");
  EXPECT_EQ(st["effect"], "tools run with the daemon's own PATH until a rescan succeeds");

  // The output still lacks the markers, yet the run's own error is the one reported: a failed run
  // takes precedence over what it printed.
  f.shell_status = base::Fail("exit status 1");
  s.Rescan();
  EXPECT_EQ(s.Status()["error"], "exit status 1");
}

TEST_F(ToolpathTest, CutMarkers) {
  const std::string kErr = "login shell answered but the PATH markers were not found in its output";
  struct Case {
    std::string in, want;
  };
  // The text runs up to the last end marker, so in the second case an earlier one stays part of
  // the result. Nothing between the markers is a valid empty answer, not an error.
  const Case ok[] = {
      {"__TOV_PATH_B__/a:/b__TOV_PATH_E__", "/a:/b"},
      {"motd\n__TOV_PATH_B__/a__TOV_PATH_E__ tail __TOV_PATH_E__", "/a__TOV_PATH_E__ tail "},
      {"__TOV_PATH_B____TOV_PATH_E__", ""},
  };
  for (const auto& c : ok) {
    auto r = tp::CutMarkers(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.want);
  }
  // In turn: no begin marker, no end marker, the two in the wrong order, and a text where a single
  // underscore joins them, so that neither marker is whole.
  for (std::string bad :
       {"/a:/b__TOV_PATH_E__", "__TOV_PATH_B__/a", "__TOV_PATH_E____TOV_PATH_B__/a", "__TOV_PATH_B_TOV_PATH_E__"}) {
    auto r = tp::CutMarkers(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), kErr);
  }
}

// Each entry whose full name is PATH in any letter case is rewritten in place under the name PATH,
// so two spellings give two equal entries. PATHX has a different name and is left alone.
TEST_F(ToolpathTest, EnvironReplacesEveryPathSpelling) {
  Fake f;
  f.env = {{"PATH", "/p"}};
  f.environ_entries = {"Path=/old", "A=1", "path=/older", "PATHX=keep"};
  tp::Search s(f.Probes());
  s.Configure({"/new"}, false);
  s.Rescan();
  EXPECT_EQ(s.Environ(), (std::vector<std::string>{"PATH=/new:/p", "A=1", "PATH=/new:/p", "PATHX=keep"}));
  // With no PATH entry to replace, one is added at the end, so a child still receives the merged
  // path.
  f.environ_entries = {"A=1"};
  EXPECT_EQ(s.Environ(), (std::vector<std::string>{"A=1", "PATH=/new:/p"}));
}

TEST_F(ToolpathTest, WindowsRules) {
  Fake f;
  f.goos = "windows";
  // The quotes keep C:\semi;colon together as one entry in spite of its semicolon. Entries are
  // compared exactly as spelled, so c:\windows stays beside C:\Windows, while the second
  // C:\Windows, already given by the shell probe, is dropped.
  f.env = {{"PATH", "C:\\Windows;\"C:\\semi;colon\";c:\\windows"},
           {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
           {"USERPROFILE", "C:\\Users\\u"}};
  f.dirs = {"C:\\Users\\u\\AppData\\Roaming\\npm", "C:\\Program Files\\nodejs"};
  f.shell_output = "__TOV_PATH_B__C:\\user\\bin;;C:\\Windows__TOV_PATH_E__";
  tp::Search s(f.Probes());
  s.Configure({}, true);
  EXPECT_EQ(s.Rescan(),
            "C:\\user\\bin;C:\\Windows;C:\\semi;colon;c:\\windows;C:\\Program Files\\nodejs;"
            "C:\\Users\\u\\AppData\\Roaming\\npm");
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].first, "powershell");
  EXPECT_EQ(f.runs[0].second[0], "-NoProfile");
  EXPECT_EQ(f.runs[0].second[3],
            "\"__TOV_PATH_B__\"+[Environment]::GetEnvironmentVariable('Path','User')+';'+"
            "[Environment]::GetEnvironmentVariable('Path','Machine')+\"__TOV_PATH_E__\"");
  // An empty Windows list has no entries, while the POSIX split keeps the empty middle entry of
  // a::b. Dropping blanks is left to the merge.
  EXPECT_EQ(tp::SplitList("windows", "a;\"b;c\";d"), (std::vector<std::string>{"a", "b;c", "d"}));
  EXPECT_TRUE(tp::SplitList("windows", "").empty());
  EXPECT_EQ(tp::SplitList("linux", "a::b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(ToolpathTest, NoteMissingScansAtMostOncePerMinute) {
  Fake f;
  f.env = {{"PATH", "/usr/bin"}};
  f.shell_output = "__TOV_PATH_B__/first__TOV_PATH_E__";
  tp::Search s(f.Probes());
  s.Configure({}, true);
  // Before any scan a missing command scans at once.
  EXPECT_TRUE(s.NoteMissing());
  EXPECT_EQ(f.runs.size(), 1u);
  // The scan above is fresh: no rescan, no change, until 60 seconds have passed.
  f.shell_output = "__TOV_PATH_B__/second__TOV_PATH_E__";
  // The shell would now answer /second, so a scan made too early would show in the path as well as
  // in the run count.
  EXPECT_FALSE(s.NoteMissing());
  f.now += 59s;
  EXPECT_FALSE(s.NoteMissing());
  EXPECT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(s.PathValue(), "/first:/usr/bin");
  // Exactly 60 seconds after the last scan: the limit is inclusive, since 59 was still too early.
  f.now += 1s;
  EXPECT_TRUE(s.NoteMissing());
  EXPECT_EQ(s.PathValue(), "/second:/usr/bin");
  // An unchanged result rescans but reports no change, and starts a new minute.
  f.now += 60s;
  EXPECT_FALSE(s.NoteMissing());
  EXPECT_EQ(f.runs.size(), 3u);
  // This is 150 seconds on the fake clock, but only 30 after the unchanged rescan at 120, which is
  // the one that counts.
  f.now += 30s;
  EXPECT_FALSE(s.NoteMissing());
  EXPECT_EQ(f.runs.size(), 3u);
}

// A real login shell run: a fake shell script prints a greeting around the markers.
TEST_F(ToolpathTest, RealLoginShellProbe) {
  TempDir dir;
  // The script exits with 9 unless its first argument is -lic, then sets its own PATH and
  // evaluates the command it was given. The markers therefore have to survive a real shell's
  // quoting and the greeting around them.
  std::string shell = dir.Script("fakeshell",
                                 "echo 'Welcome to the fake shell'\n"
                                 "[ \"$1\" = -lic ] || exit 9\n"
                                 "PATH=/from/login:/usr/bin\n"
                                 "eval \"$2\"\n"
                                 "echo; echo 'logout'\n");
  std::string failing = dir.Script("badshell", "echo broken >&2; exit 3\n");
  tp::Probes p = tp::RealProbes();
  std::string which = shell;
  auto real_getenv = p.getenv;
  // Captures the script's path by reference, so assigning it later switches the shell without
  // installing new probes.
  p.getenv = [&which, real_getenv](std::string_view k) {
    if (k == "SHELL") return which;
    return real_getenv(k);
  };
  tp::Search s(p);
  s.Configure({}, true);
  std::string merged = s.Rescan();
  auto entries = tp::SplitList("linux", merged);
  // Only the first two entries are fixed by the script. What follows depends on the PATH and the
  // folders of the machine running the test.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], "/from/login");
  EXPECT_EQ(entries[1], "/usr/bin");
  EXPECT_FALSE(s.Status().contains("degraded"));

  which = failing;
  s.Rescan();
  auto st = s.Status();
  EXPECT_EQ(st["degraded"], true);
  EXPECT_EQ(st["error"], "exit status 3");
  // Tools then run with this process's own PATH plus the other sources.
  EXPECT_EQ(tp::SplitList("linux", s.PathValue())[0], tp::SplitList("linux", base::env::GetOr("PATH"))[0]);
}

TEST_F(ToolpathTest, HangingLoginShellIsKilledAfterTheLimit) {
  TempDir dir;
  std::string pidfile = dir.path() + "/bg.pid";
  // The script leaves a child running in the background and writes down its pid, so the test can
  // tell whether the whole process tree was killed and not just the shell.
  std::string shell = dir.Script("slowshell", "sleep 300 & echo $! > " + pidfile + "\nwait\n");
  tp::Probes p = tp::RealProbes();
  auto real_getenv = p.getenv;
  p.getenv = [shell, real_getenv](std::string_view k) { return k == "SHELL" ? shell : real_getenv(k); };
  p.probe_limit = 300ms;
  tp::Search s(p);
  // Without a Configure call the login shell is still probed, so this scan runs into the 300 ms
  // limit.
  s.Rescan();
  EXPECT_EQ(s.Status()["degraded"], true);
  std::ifstream in(pidfile);
  int bg = 0;
  in >> bg;
  // The pid stays 0 when the file is missing or empty, and checking whether process 0 is alive
  // would prove nothing.
  ASSERT_GT(bg, 0);
  // Polls, because a killed process can remain visible for a moment.
  EXPECT_TRUE(tovrani::testing::Eventually([&] { return !tovrani::procgroup::Alive(bg); }));
}

// Stopping does not wait out the probe's limit: the background scan's probe is cancelled.
TEST_F(ToolpathTest, StopCancelsTheBackgroundProbe) {
  TempDir dir;
  std::string pidfile = dir.path() + "/bg.pid";
  std::string shell = dir.Script("slowshell", "sleep 300 & echo $! > " + pidfile + "\nwait\n");
  tp::Probes p = tp::RealProbes();
  auto real_getenv = p.getenv;
  p.getenv = [shell, real_getenv](std::string_view k) { return k == "SHELL" ? shell : real_getenv(k); };
  // Far longer than any test run, so only the cancel can end this probe.
  p.probe_limit = std::chrono::hours(1);
  tp::Search s(p);
  s.Startup();
  // Waits until the pid has been written, so Stop meets a probe that is really running. The size
  // must be above zero because the shell creates the file before echo fills it, and the error code
  // form does not throw while the file is absent.
  ASSERT_TRUE(tovrani::testing::Eventually([&] {
    std::error_code ec;
    auto size = std::filesystem::file_size(pidfile, ec);
    return !ec && size > 0;
  }));
  s.Stop();  // would hang for the hour without the cancel
  // A cancelled scan still counts as a scan: it merges the other sources and records the failed
  // probe.
  EXPECT_EQ(s.Status()["probed"], true);
  EXPECT_EQ(s.Status()["degraded"], true);
  std::ifstream in(pidfile);
  int bg = 0;
  in >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(tovrani::testing::Eventually([&] { return !tovrani::procgroup::Alive(bg); }));
}

// A search path object of its own (a server's) scans with its own probes and leaves the
// program's one as it was.
TEST_F(ToolpathTest, AnInstanceIsIndependentOfTheProgramsPath) {
  Fake mine;
  mine.env["PATH"] = "/mine/bin";
  mine.shell_output = "__TOV_PATH_B__/shell/bin__TOV_PATH_E__";
  tp::Search search(mine.Probes());
  EXPECT_EQ(search.PathValue(), "/mine/bin");
  search.Configure({"/extra"}, true);
  EXPECT_EQ(search.Rescan(), "/extra:/shell/bin:/mine/bin");
  EXPECT_EQ(search.PathValue(), "/extra:/shell/bin:/mine/bin");
  EXPECT_EQ(search.Status()["probed"], true);

  // Holds only as long as no test in this test program scans the shared object.
  EXPECT_EQ(tp::Process().Status()["probed"], false);
  EXPECT_EQ(tp::Process().PathValue(), base::env::GetOr("PATH"));
}

// A program in a configured folder is found before the first scan, after it, and when the folder
// is configured after a scan, without another probe of the login shell.
TEST_F(ToolpathTest, ConfiguredFoldersAreSearchedAtOnce) {
  TempDir tools, other;
  tools.Script("tv-configured-only", "exit 0\n");
  Fake f;
  f.env["PATH"] = other.path();
  f.shell_output = "__TOV_PATH_B__/login/bin__TOV_PATH_E__";
  // The steps run in order on one Search, each starting from the state the previous one left. The
  // probe count is a running total, so it stays at 1 once the single scan is done, however often
  // the folders change.
  struct Step {
    std::string name;
    std::function<void(tp::Search&)> act;
    bool found;
    std::string path;
    std::size_t probes;
  } steps[] = {
      {"nothing configured", [](tp::Search&) {}, false, other.path(), 0},
      {"configured, not scanned", [&](tp::Search& s) { s.Configure({tools.path()}, true); }, true,
       tools.path() + ":" + other.path(), 0},
      {"scanned", [](tp::Search& s) { s.Rescan(); }, true, tools.path() + ":/login/bin:" + other.path(), 1},
      {"taken out after the scan", [](tp::Search& s) { s.Configure({}, true); }, false, "/login/bin:" + other.path(),
       1},
      {"put back after the scan", [&](tp::Search& s) { s.Configure({tools.path()}, true); }, true,
       tools.path() + ":/login/bin:" + other.path(), 1},
  };
  tp::Search s(f.Probes());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(s);
    EXPECT_EQ(s.LookPath("tv-configured-only").has_value(), step.found);
    EXPECT_EQ(s.PathValue(), step.path);
    EXPECT_EQ(f.runs.size(), step.probes);
  }
}

// A search path over fixed variables is a record of its own: lookups use its PATH alone and a
// child started from it gets its variables, never the process's.
TEST_F(ToolpathTest, OverFixedVariablesFindsAndHandsOnOnlyThose) {
  TempDir bin;
  bin.Script("tv-only-here", "exit 0\n");
  auto search = tp::Over(base::env::Vars::Fixed({{"PATH", bin.path()}, {"HOME", "/h"}}));
  EXPECT_EQ(search->LookPath("tv-only-here"), bin.path() + "/tv-only-here");
  EXPECT_FALSE(search->LookPath("sh"));  // on the process's PATH, not on this one
  EXPECT_FALSE(tp::Process().LookPath("tv-only-here"));
  EXPECT_EQ(search->Environ(), (std::vector<std::string>{"HOME=/h", "PATH=" + bin.path()}));
  // Compares addresses: the very object passed in must come back, not an equal one.
  EXPECT_EQ(&tp::OrProcess(search), search.get());
  EXPECT_EQ(&tp::OrProcess(nullptr), &tp::Process());
}

// The engine and its tool tier both start the program's search path: while the first scan
// probes the login shell, a second start probes nothing more; once it ended, a start scans again.
TEST_F(ToolpathTest, AStartWhileAScanRunsProbesTheShellOnce) {
  Fake f;
  f.env["SHELL"] = "/bin/bash";
  f.shell_output = "__TOV_PATH_B__/login/bin__TOV_PATH_E__";
  tp::Probes p = f.Probes();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Atomic because the scan's thread raises it while the test's thread polls it.
  std::atomic<int> probes{0};
  // Holds the first probe until the test releases it, which keeps that scan running while the
  // second start arrives. The flag stays set, so the scan after that passes straight through.
  p.run = [&](const base::Context&, const std::string&, const std::vector<std::string>&) {
    ++probes;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return std::make_pair(f.shell_output, base::Status{});
  };
  // Declared after the mutex, the condition variable and the flag its probe uses, so it is
  // destroyed before them.
  tp::Search s(p);
  s.Startup();
  ASSERT_TRUE(tovrani::testing::Eventually([&] { return probes.load() == 1; }));
  s.Startup();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(tovrani::testing::Eventually([&] { return s.Status()["probed"] == true; }));
  // Waits for the background work to end, so the count checked next is final.
  s.Stop();
  EXPECT_EQ(probes.load(), 1);
  // Stop is not permanent: a later start scans again.
  s.Startup();
  EXPECT_TRUE(tovrani::testing::Eventually([&] { return probes.load() == 2; }));
  s.Stop();
}
