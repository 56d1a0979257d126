/*
 * Checks how a shell is chosen, how shell command lines are built and how command line tools are
 * launched, on a simulated Windows machine and on the real system the tests run on. The Windows
 * cases fill the maps of a fake, pass its callbacks to a Shells object through Configure, and
 * compare the resulting shell, route or command line as plain data, so no Windows program has to
 * exist. The Linux cases write small scripts to a temporary folder and run them, reading from
 * their output which arguments and variables arrived. Some of these go through the process-wide
 * tool path, which the fixture resets after a test so that the order of tests does not matter.
 */
#include "shellx/shellx.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "procgroup/procgroup.hpp"
#include "toolpath/toolpath.hpp"

namespace sx = tovrani::shellx;
namespace pg = tovrani::procgroup;
namespace tp = tovrani::toolpath;
namespace base = tovrani::base;
using namespace std::chrono_literals;

namespace {

// A Windows machine made of maps.
struct FakeWin {
  // An absent key reads as an empty string through getenv, so code under test cannot tell an unset
  // variable from an empty one.
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;  // path → content
  std::map<std::string, std::vector<std::string>> dirs;
  std::map<std::string, std::string> on_path;  // name → resolved
  // Records the paths asked about in order, hits and misses alike; the portable git test reads the
  // search order from it.
  std::vector<std::string> is_file_calls;

  // The callbacks hold a pointer to this object, so it must stay alive while a Shells may still
  // probe through them. They read the maps at call time: a file added or erased after Configure is
  // seen by the next probe.
  sx::Probes Probes() {
    sx::Probes p;
    p.goos = "windows";
    p.getenv = [this](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    };
    p.look_path = [this](std::string_view n) -> base::Result<std::string> {
      auto it = on_path.find(std::string(n));
      if (it == on_path.end()) return base::Fail("not found");
      return it->second;
    };
    p.is_file = [this](const std::string& f) {
      is_file_calls.push_back(f);
      return files.count(f) > 0;
    };
    p.subdirs = [this](const std::string& d) {
      auto it = dirs.find(d);
      return it == dirs.end() ? std::vector<std::string>{} : it->second;
    };
    p.read_small_file = [this](const std::string& f, std::size_t max) -> std::optional<std::string> {
      auto it = files.find(f);
      // A file over the limit looks the same as a missing one; a file of exactly max bytes is
      // still read.
      if (it == files.end() || it->second.size() > max) return std::nullopt;
      return it->second;
    };
    return p;
  }
};

class ShellxTest : public ::testing::Test {
 protected:
  // The tool path is one object for the whole process, so probes or folders set by one test would
  // otherwise reach the next.
  void TearDown() override {
    tp::Process().SetProbes(std::nullopt);
    tp::Process().Configure({}, true);
  }
  sx::Shells shells;
};

using tovrani::testing::TempDir;

using tovrani::testing::Eventually;

}  // namespace

TEST_F(ShellxTest, LinuxUsesShFromThePath) {
  shells.Configure({});
  sx::Shell sh = shells.Current();
  EXPECT_EQ(sh.Kind, "posix");
  EXPECT_EQ(sh.Source, "default");
  // Compared with a fresh lookup, because the folder that holds sh differs between systems.
  EXPECT_EQ(sh.Path, *pg::LookPath("sh"));
  EXPECT_FALSE(shells.Degraded());
}

// A shell that only a toolchain folder of the configured search path holds is the one resolved
// and run, with that path's variables; this process's PATH does not change.
TEST_F(ShellxTest, ShellFromAToolchainFolder) {
  TempDir dir;
  // Prints the marker variable and then its arguments, so one line of output shows both the
  // environment and the arguments that reached it.
  const std::string sh = dir.Script("sh", "echo \"$TOVRANI_SHELL_MARK\" \"$@\"\n");
  const auto process_path = base::env::Get("PATH");
  const auto vars = base::env::Vars::Over({{"TOVRANI_SHELL_MARK", "layer"}});
  auto path = std::make_shared<tp::Search>(tp::RealProbes(vars));
  path->Configure({dir.path()}, false);
  shells.Configure({.Env = vars, .ToolPath = path});

  EXPECT_EQ(shells.Current(), (sx::Shell{sh, "posix", "default"}));
  // Guards the premise: if the system's own lookup already gave this script, the test would say
  // nothing about the toolchain folder.
  EXPECT_NE(pg::LookPath("sh").value_or(""), sh);
  auto [out, st] = pg::Output(shells.Command(base::Context::Background(), "true"));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The script echoes rather than executes, so this shows the two arguments, -c and the command
  // text, that Command passes to a posix shell.
  EXPECT_EQ(out, "layer -c true\n");
  EXPECT_EQ(base::env::Get("PATH"), process_path);
}

// Some cases plant a second candidate that must lose, which is what tests the ranking: the
// configured file exists in the first case, and a bash is on the path in the portable git case.
// The others make the better candidates unusable and check what is left.
TEST_F(ShellxTest, WindowsResolutionOrder) {
  const std::string git = "C:\\Program Files\\Git";
  struct Case {
    const char* name;
    std::function<void(FakeWin&, sx::Options&)> setup;
    sx::Shell want;
  };
  const Case cases[] = {
      {"env var names a file",
       [](FakeWin& w, sx::Options& o) {
         // The surrounding spaces must be trimmed before the file check, since the files map holds
         // only the bare path.
         w.env["TOVRANI_WINDOWS_BASH"] = "  C:\\b\\bash.exe ";
         w.files["C:\\b\\bash.exe"] = "";
         o.BashPath = "C:\\cfg\\bash.exe";
         w.files["C:\\cfg\\bash.exe"] = "";
       },
       {"C:\\b\\bash.exe", "posix", "env"}},
      {"env var names a missing file: config decides",
       [](FakeWin& w, sx::Options& o) {
         // This path has no entry in files, so the check fails and the search moves on instead of
         // returning a shell that cannot start.
         w.env["TOVRANI_WINDOWS_BASH"] = "C:\\missing.exe";
         o.BashPath = "C:\\cfg\\bash.exe";
         w.files["C:\\cfg\\bash.exe"] = "";
       },
       {"C:\\cfg\\bash.exe", "posix", "config"}},
      {"portable git below the data directory",
       [](FakeWin& w, sx::Options& o) {
         o.DataDir = "D:\\data";
         w.files["D:\\data\\runtimes\\portable-git\\2.55.0.3\\bin\\bash.exe"] = "";
         w.on_path["bash"] = "C:\\other\\bash.exe";
       },
       {"D:\\data\\runtimes\\portable-git\\2.55.0.3\\bin\\bash.exe", "posix", "portable"}},
      {"WSL launcher skipped, sh taken",
       [](FakeWin& w, sx::Options&) {
         // The folder must be recognised whatever its case, and passing over bash must not pass
         // over sh as well.
         w.on_path["bash"] = "C:\\WINDOWS\\System32\\bash.exe";
         w.on_path["sh"] = "C:\\tools\\sh.exe";
       },
       {"C:\\tools\\sh.exe", "posix", "path"}},
      {"both launchers: Git install folders",
       [&](FakeWin& w, sx::Options&) {
         w.on_path["bash"] = "C:\\Windows\\System32\\bash.exe";
         // Lower case, forward slashes and the sysnative folder must all be recognised as a
         // launcher's place too.
         w.on_path["sh"] = "c:/windows/sysnative/sh.exe";
         w.env["ProgramFiles"] = "C:\\Program Files";
         w.env["LOCALAPPDATA"] = "C:\\Users\\u\\AppData\\Local";
         // Both install roots hold a shell. The one under ProgramFiles wins although it is only an
         // sh and the other is a bash, so here the root counts before the name of the shell.
         w.files[git + "\\usr\\bin\\sh.exe"] = "";
         w.files["C:\\Users\\u\\AppData\\Local\\Programs\\Git\\bin\\bash.exe"] = "";
       },
       {git + "\\usr\\bin\\sh.exe", "posix", "gitdir"}},
      {"nothing: cmd.exe",
       [](FakeWin& w, sx::Options& o) { o.BashPath = "C:\\folder-not-file"; },
       {"C:\\Windows\\System32\\cmd.exe", "cmd", "cmd-fallback"}},
  };
  for (const auto& c : cases) {
    FakeWin w;
    sx::Options o;
    c.setup(w, o);
    o.probes = w.Probes();
    // The same Shells object serves the whole table, so Configure has to drop the shell found for
    // the previous case.
    shells.Configure(o);
    EXPECT_EQ(shells.Current(), c.want) << c.name;
    EXPECT_EQ(shells.Degraded(), c.want.Kind == "cmd") << c.name;
  }
}

// With no files present PortableShell tries every candidate and returns an empty string, which
// lays its whole search order open in is_file_calls.
TEST_F(ShellxTest, PortableVersionsInPlainTextOrderAfterThePinnedOne) {
  FakeWin w;
  const std::string root = "D:\\d\\runtimes\\portable-git";
  w.dirs[root] = {"2.10.0.1", "2.55.0.3", "2.60.0.1", "2.9.0.1"};
  shells.Configure({.probes = w.Probes()});
  EXPECT_EQ(shells.PortableShell("D:\\d"), "");
  std::vector<std::string> versions;
  for (const auto& f : w.is_file_calls) {
    std::string v = f.substr(root.size() + 1);
    v = v.substr(0, v.find('\\'));
    if (versions.empty() || versions.back() != v) versions.push_back(v);
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"2.55.0.3", "2.9.0.1", "2.60.0.1", "2.10.0.1"}));
  // Within one version usr\bin is tried before bin, and bash before sh.
  EXPECT_EQ(w.is_file_calls[0], root + "\\2.55.0.3\\usr\\bin\\bash.exe");
  EXPECT_EQ(w.is_file_calls[1], root + "\\2.55.0.3\\usr\\bin\\sh.exe");
  EXPECT_EQ(w.is_file_calls[2], root + "\\2.55.0.3\\bin\\bash.exe");

  // No new Configure is needed: PortableShell probes afresh on each call, unlike Current, which
  // keeps its answer.
  w.files[root + "\\2.60.0.1\\usr\\bin\\sh.exe"] = "";
  EXPECT_EQ(shells.PortableShell("D:\\d"), root + "\\2.60.0.1\\usr\\bin\\sh.exe");

  // No data directory: the portable step is skipped entirely.
  w.is_file_calls.clear();
  shells.Configure({});
  shells.Current();
  for (const auto& f : w.is_file_calls) EXPECT_FALSE(base::Contains(f, "portable-git")) << f;
}

TEST_F(ShellxTest, ConfigureAndEnsureConfigured) {
  FakeWin w;
  w.files["C:\\one.exe"] = "";
  w.files["C:\\two.exe"] = "";
  shells.Configure({.BashPath = "C:\\one.exe", .probes = w.Probes()});
  EXPECT_EQ(shells.Current().Path, "C:\\one.exe");
  shells.EnsureConfigured({.BashPath = "C:\\two.exe"});  // already configured: nothing changes
  EXPECT_EQ(shells.Current().Path, "C:\\one.exe");
  shells.Configure({.BashPath = "C:\\two.exe", .probes = w.Probes()});  // drops the cached shell
  EXPECT_EQ(shells.Current().Path, "C:\\two.exe");
  w.files.erase("C:\\two.exe");
  EXPECT_EQ(shells.Current().Path, "C:\\two.exe");  // cached until a refresh
  // The refresh probes again. BashPath still names two.exe, whose file is gone, and one.exe is no
  // longer configured, so cmd.exe is what remains.
  EXPECT_EQ(shells.Refresh().Source, "cmd-fallback");
}

// Each Shells keeps its own options, shell and commands: two in one process (two engines, or an
// engine beside a doctor run) never see each other's configuration.
TEST_F(ShellxTest, TwoShellsKeepTheirOwnChoice) {
  // Separate fakes, so that a shell can only come from the probes of the object that was asked.
  FakeWin win_one, win_two;
  win_one.files["C:\\one\\bash.exe"] = "";
  win_two.files["C:\\two\\bash.exe"] = "";
  sx::Shells one, two;
  one.Configure({.BashPath = "C:\\one\\bash.exe", .probes = win_one.Probes()});
  two.Configure({.BashPath = "C:\\two\\bash.exe", .probes = win_two.Probes()});
  EXPECT_EQ(one.Current(), (sx::Shell{"C:\\one\\bash.exe", "posix", "config"}));
  EXPECT_EQ(two.Current(), (sx::Shell{"C:\\two\\bash.exe", "posix", "config"}));
  // A refresh of one that falls back to cmd.exe leaves the other's shell alone.
  win_one.files.clear();
  EXPECT_EQ(one.Refresh().Source, "cmd-fallback");
  EXPECT_TRUE(one.Degraded());
  EXPECT_FALSE(two.Degraded());
  EXPECT_EQ(two.Command(base::Context::Background(), "true").path, "C:\\two\\bash.exe");
  EXPECT_EQ(two.CurrentOptions().BashPath, "C:\\two\\bash.exe");
  // One that nobody configured yet takes its first configuration, whatever the others hold.
  win_two.files["C:\\fresh\\bash.exe"] = "";
  sx::Shells fresh;
  // Shares its probes with the second object, so only the options can account for the different
  // shells.
  fresh.EnsureConfigured({.BashPath = "C:\\fresh\\bash.exe", .probes = win_two.Probes()});
  EXPECT_EQ(fresh.Current(), (sx::Shell{"C:\\fresh\\bash.exe", "posix", "config"}));
  EXPECT_EQ(two.Current().Path, "C:\\two\\bash.exe");

  // Real shells: one found in a toolchain folder of its own search path, the system's in the
  // other; each command runs in its own object's shell.
  TempDir dir;
  const std::string sh = dir.Script("sh", "echo toolchain \"$@\"\n");
  auto path = std::make_shared<tp::Search>(tp::RealProbes(base::env::Vars::Over({})));
  path->Configure({dir.path()}, false);
  sx::Shells own, plain;
  own.Configure({.ToolPath = path});
  plain.Configure({});
  EXPECT_EQ(own.Current(), (sx::Shell{sh, "posix", "default"}));
  EXPECT_EQ(plain.Current(), (sx::Shell{*pg::LookPath("sh"), "posix", "default"}));
  // The planted script prints its arguments while the system's sh executes them, so the two
  // outputs cannot be confused.
  auto [out, st] = pg::Output(own.Command(base::Context::Background(), "true"));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out, "toolchain -c true\n");
  auto [out2, st2] = pg::Output(plain.Command(base::Context::Background(), "echo plain"));
  ASSERT_TRUE(st2.has_value()) << st2.error().Message();
  EXPECT_EQ(out2, "plain\n");
}

// cmd.exe parses its own command line, so the line is handed over whole in cmd_line and args stays
// empty; quoting argument by argument would change what it sees.
TEST_F(ShellxTest, CmdFallbackCommands) {
  FakeWin w;
  w.env["SystemRoot"] = "C:\\WINNT";
  shells.Configure({.probes = w.Probes()});
  auto ctx = base::Context::Background();
  auto c = shells.Command(ctx, R"(echo "a b" && dir)");
  EXPECT_EQ(c.path, "C:\\WINNT\\System32\\cmd.exe");
  EXPECT_TRUE(c.args.empty());
  ASSERT_TRUE(c.attr.has_value());
  // With /s, cmd.exe removes the first and the last quote after /c and keeps the rest, so the
  // inner quotes need no escaping: what runs is echo "a b" && dir. The /d switch skips AutoRun
  // commands from the registry.
  EXPECT_EQ(c.attr->cmd_line, R"("C:\WINNT\System32\cmd.exe" /d /s /c "echo "a b" && dir")");
  EXPECT_TRUE(c.attr->hide_window);
  EXPECT_EQ(c.attr->creation_flags, pg::kCreateNoWindow);
  EXPECT_FALSE(c.start_error.has_value());

  // Command still returns an object for text it refuses; the error surfaces when that object is
  // started.
  auto bad = shells.Command(ctx, "echo one\necho two");
  auto started = pg::Start(std::move(bad));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message(),
            "command contains control characters that cannot be passed safely through cmd.exe");
}

TEST_F(ShellxTest, HideKeepsFlags) {
  EXPECT_EQ(sx::Hide(nullptr), nullptr);
  pg::Command c;
  c.ensure_attr().creation_flags = pg::kCreateNewProcessGroup;
  EXPECT_EQ(sx::Hide(&c), &c);
  // The new flag must be added with an or: overwriting would lose the process group the caller
  // asked for.
  EXPECT_EQ(c.attr->creation_flags, pg::kCreateNewProcessGroup | pg::kCreateNoWindow);
  EXPECT_TRUE(c.attr->hide_window);
}

// A shell command sees the tool search path and dies with its children when cancelled.
TEST_F(ShellxTest, ShellCommandRunsWithTheToolPathAndDiesWithItsTree) {
  TempDir dir;
  dir.Script("tovrani-stub-tool", "echo stub says \"$1\"\n");
  tp::Process().Configure({dir.path()}, false);
  tp::Process().Rescan();
  shells.Configure({});

  // The quoted a b arrives as a single $1, so the text was parsed by a real shell. This Shells has
  // no search path of its own, so the stub is found through the process-wide one.
  auto [out, st] = pg::Output(shells.Command(base::Context::Background(), "tovrani-stub-tool 'a b'"));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out, "stub says a b\n");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Builds two levels: the shell starts one sleep and a nested sh that starts another, and each
  // prints the pid of its sleep. Killing only the outer shell would leave both sleeps running.
  pg::Command c = shells.Command(ctx, "sleep 300 & echo $!; sh -c 'sleep 300 & echo $!; wait' & wait");
  c.out = pg::Stdio::Pipe();
  // Has to come before Start, which takes the command over.
  pg::ConfigureCancel(&c);
  auto p = pg::Start(std::move(c));
  ASSERT_TRUE(p.has_value());
  std::string acc;
  // A read may bring only part of the output, and cancelling before the second line could kill the
  // nested shell before it has named its child.
  while (std::count(acc.begin(), acc.end(), '\n') < 2) {
    auto chunk = pg::ReadSome(base::Context::Background(), p->Stdout());
    ASSERT_TRUE(chunk.has_value());
    // An empty chunk adds no line, so without this check the loop could spin for ever.
    ASSERT_FALSE(chunk->empty());
    acc += *chunk;
  }
  auto pids = base::Fields(acc);
  ASSERT_EQ(pids.size(), 2u);
  cancel();
  auto done = p->Wait();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->canceled);
  for (auto& s : pids) {
    int pid = std::stoi(s);
    // Wait covers only the shell that was started. Its descendants are reaped by another process a
    // little later, so their end is polled for.
    EXPECT_TRUE(Eventually([&] { return !pg::Alive(pid); })) << pid;
  }
}

TEST_F(ShellxTest, CmdExeQuoting) {
  struct Case {
    std::string in, want;
  };
  // Only the double quote is altered, by doubling it; the other characters special to cmd.exe stay
  // as they are between the outer quotes, and an empty argument still yields a pair of quotes.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\" there", "\"say \"\"hi\"\" there\""},
      {"%PATH% ^ & | < > !", "\"%PATH% ^ & | < > !\""},
  };
  for (const auto& c : cases) {
    auto q = sx::QuoteForCmdExe(c.in);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, c.want);
  }
  // The explicit length keeps the NUL: built from the literal alone, the string would end at "a"
  // and be accepted.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto q = sx::QuoteForCmdExe(bad);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Message(), "argument contains control characters that cannot be passed safely through cmd.exe");
  }
  // Program and arguments are quoted one by one, then the whole is wrapped in one more pair, the
  // one that /s removes. That is why the text after /c begins with two quotes.
  auto line = sx::BuildCmdExeLine("C:\\Windows\\System32\\cmd.exe", "C:\\t\\x.cmd", {"a b", "q\"q"});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"("C:\Windows\System32\cmd.exe" /d /s /c ""C:\t\x.cmd" "a b" "q""q"")");
}

// DescribeCLI names the route and CLICommand builds the command for it, so both are checked on the
// same fake. A batch launcher is bypassed when an exe beside it or the node script it names can be
// found; otherwise cmd.exe has to run it.
TEST_F(ShellxTest, WindowsCommandLineToolRoutes) {
  FakeWin w;
  w.env["PATH"] = "";
  w.on_path = {{"sib", "C:\\bin\\sib.CMD"},       {"shim", "C:\\npm\\shim.cmd"}, {"local", "C:\\loc\\local.cmd"},
               {"broken", "C:\\npm\\broken.bat"}, {"big", "C:\\npm\\big.cmd"},   {"ps", "C:\\s\\tool.ps1"},
               {"node", "C:\\nodejs\\node.exe"},  {"exe", "C:\\bin\\exe.exe"},   {"long", "C:\\bin\\tool.script"}};
  w.files["C:\\bin\\sib.CMD"] = "@echo off";
  w.files["C:\\bin\\sib.exe"] = "";
  // Names two scripts, using both spellings of the launcher's folder, %~dp0 and %dp0%. Only cli.JS
  // exists in files, so it is the one chosen, in spite of its upper-case extension.
  w.files["C:\\npm\\shim.cmd"] = "@\"%~dp0\\node_modules\\x\\cli.JS\" %*\r\n\"%dp0%\\node_modules\\y.js\"";
  w.files["C:\\npm\\node_modules\\x\\cli.JS"] = "";
  w.files["C:\\loc\\local.cmd"] = "\"%dp0%\\app.mjs\" %*";
  w.files["C:\\loc\\app.mjs"] = "";
  // A node.exe beside the launcher is preferred to the one on the path; shim.cmd has no such
  // neighbour and gets C:\nodejs\node.exe.
  w.files["C:\\loc\\node.exe"] = "";
  w.files["C:\\npm\\broken.bat"] = "\"%~dp0\\missing.js\"";
  // Refers to the same existing script as shim.cmd, but the padding takes the file past the read
  // limit, so its text is not available and cmd.exe must run it.
  w.files["C:\\npm\\big.cmd"] = "\"%~dp0\\node_modules\\x\\cli.JS\"" + std::string(1048576, ' ');
  shells.Configure({.probes = w.Probes()});

  struct Case {
    std::string name;
    std::string route;
    std::string via;
  };
  // The last name has a folder part and is in neither map: it is taken as given and routed by its
  // extension, whereas the bare name "absent" ends as not-found.
  const Case cases[] = {
      {"sib", "sibling-exe", "C:\\bin\\sib.exe"},
      {"shim", "node-shim", "C:\\nodejs\\node.exe C:\\npm\\node_modules\\x\\cli.JS"},
      {"local", "node-shim", "C:\\loc\\node.exe C:\\loc\\app.mjs"},
      {"broken", "cmd-wrapper", ""},
      {"big", "cmd-wrapper", ""},
      {"ps", "powershell-file", ""},
      {"exe", "direct", ""},
      {"long", "direct", ""},
      {"absent", "not-found", ""},
      {"C:\\not\\looked\\up.cmd", "cmd-wrapper", ""},
  };
  for (const auto& c : cases) {
    auto d = shells.DescribeCLI(c.name);
    EXPECT_EQ(d["bin"], c.name);
    EXPECT_EQ(d["route"], c.route) << c.name;
    // Only the two routes that replace the launcher carry a via key; for the others the key is
    // missing, not empty.
    if (c.via.empty()) {
      EXPECT_FALSE(d.contains("via")) << c.name;
    } else {
      EXPECT_EQ(d["via"], c.via) << c.name;
    }
    if (c.route == "not-found") EXPECT_EQ(d["resolved"], "");
  }

  auto ctx = base::Context::Background();
  auto sib = shells.CLICommand(ctx, "sib", {"--version"});
  EXPECT_EQ(sib.path, "C:\\bin\\sib.exe");
  EXPECT_EQ(sib.args, std::vector<std::string>{"--version"});
  EXPECT_TRUE(sib.attr->hide_window);
  ASSERT_TRUE(sib.env.has_value());

  auto shim = shells.CLICommand(ctx, "shim", {"-p", "hi"});
  EXPECT_EQ(shim.path, "C:\\nodejs\\node.exe");
  // The script goes in front of the caller's arguments, since node takes its first plain argument
  // as the script to run.
  EXPECT_EQ(shim.args, (std::vector<std::string>{"C:\\npm\\node_modules\\x\\cli.JS", "-p", "hi"}));

  auto wrapped = shells.CLICommand(ctx, "broken", {"say \"hi\"", "x y"});
  EXPECT_EQ(wrapped.path, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_TRUE(wrapped.args.empty());
  EXPECT_EQ(wrapped.attr->cmd_line,
            R"("C:\Windows\System32\cmd.exe" /d /s /c ""C:\npm\broken.bat" "say ""hi""" "x y"")");
  EXPECT_TRUE(wrapped.attr->hide_window);
  auto lf = shells.CLICommand(ctx, "broken", {"two\nlines"});
  ASSERT_TRUE(lf.start_error.has_value());
  EXPECT_EQ(lf.start_error->Message(),
            "argument contains control characters that cannot be passed safely through cmd.exe");

  auto ps = shells.CLICommand(ctx, "ps", {"a"});
  EXPECT_EQ(ps.path, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  // -File must be the last switch, because PowerShell hands everything after the script path to
  // the script.
  EXPECT_EQ(ps.args,
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "C:\\s\\tool.ps1", "a"}));

  auto absent = shells.CLICommand(ctx, "absent", {});
  // An unresolved name is kept as the path, which leaves the failure to the moment the command is
  // started.
  EXPECT_EQ(absent.path, "absent");
}

TEST_F(ShellxTest, LinuxCommandLineTools) {
  TempDir dir;
  // printf repeats its format for each argument, so the bars show where each one ends: the three
  // arguments below give a b|"q"|| and the empty one stays visible.
  std::string tool = dir.Script("tovrani-cli-stub", "printf '%s|' \"$@\"; echo \"$TOVRANI_CLI_MARK\"\n");
  // Found with a folder part: run directly, arguments intact, environment from the tool path.
  tp::Probes marked = tp::RealProbes();
  marked.environ = [] {
    std::vector<std::string> env = base::env::Environ();
    env.emplace_back("TOVRANI_CLI_MARK=env-ok");
    return env;
  };
  tp::Process().SetProbes(marked);
  auto [out, st] = pg::Output(sx::CLICommand(base::Context::Background(), tool, {"a b", "\"q\"", ""}));
  tp::Process().SetProbes(std::nullopt);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out, "a b|\"q\"||env-ok\n");
  auto d = sx::DescribeCLI(tool);
  EXPECT_EQ(d["route"], "direct");
  EXPECT_EQ(d["resolved"], tool);

  // Not on this process's PATH: the bare name is kept and found on the tool search path.
  tp::Process().Configure({dir.path()}, false);
  tp::Process().Rescan();
  EXPECT_EQ(sx::DescribeCLI("tovrani-cli-stub")["route"], "not-found");
  auto [out2, st2] = pg::Output(sx::CLICommand(base::Context::Background(), "tovrani-cli-stub", {"x"}));
  ASSERT_TRUE(st2.has_value()) << st2.error().Message();
  // The mark is empty here because the probes that added it were removed again above.
  EXPECT_EQ(out2, "x|\n");

  // A search path of the caller's own: the bare name is found on it and the tool gets its
  // variables, whatever the program's own path holds.
  tp::Process().Reset();
  auto own = tp::Over(base::env::Vars::Fixed({{"PATH", dir.path()}, {"TOVRANI_CLI_MARK", "record"}}));
  auto [out3, st3] = pg::Output(sx::CLICommand(base::Context::Background(), "tovrani-cli-stub", {"y"}, *own));
  ASSERT_TRUE(st3.has_value()) << st3.error().Message();
  EXPECT_EQ(out3, "y|record\n");

  // Cancelling the context ends the tool.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With exec the sleep takes the place of the script's shell, so the signal reported by Wait is
  // that of the sleep itself.
  std::string sleeper = dir.Script("tovrani-cli-sleeper", "exec sleep 300\n");
  auto p = pg::Start(sx::CLICommand(ctx, sleeper, {}));
  ASSERT_TRUE(p.has_value());
  cancel();
  auto done = p->Wait();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->signal, SIGKILL);
}
