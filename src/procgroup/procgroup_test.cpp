#include "procgroup/procgroup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "procgroup/tree.hpp"

namespace pg = tovrani::procgroup;
namespace base = tovrani::base;
using namespace std::chrono_literals;

namespace {

using tovrani::testing::Eventually;
using tovrani::testing::TempDir;

pg::Command Sh(std::string script) {
  pg::Command c;
  c.path = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Reads whole lines from a pipe until n lines arrived.
std::vector<std::string> ReadLines(int fd, std::size_t n) {
  std::string acc;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  while (static_cast<std::size_t>(std::count(acc.begin(), acc.end(), '\n')) < n) {
    auto chunk = pg::ReadSome(ctx, fd);
    if (!chunk || chunk->empty()) break;
    acc += *chunk;
  }
  std::vector<std::string> lines;
  for (auto& l : base::Split(acc, "\n")) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace

// ---- starting and waiting ----

TEST(ProcessTest, ExitStatusAndStreams) {
  struct Case {
    const char* name;
    std::string script;
    std::string want_out;
    std::string want_err_text;  // empty: success
  };
  const Case cases[] = {
      {"success", "echo hello", "hello\n", ""},
      {"exit code", "echo partial; exit 3", "partial\n", "exit status 3"},
      {"signal", "kill -KILL $$", "", "signal: killed"},
      {"stderr not in stdout", "echo out; echo err >&2", "out\n", ""},
  };
  for (const auto& c : cases) {
    auto [out, st] = pg::Output(Sh(c.script));
    EXPECT_EQ(out, c.want_out) << c.name;
    if (c.want_err_text.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_err_text) << c.name;
      ASSERT_NE(base::As<pg::ExitStatus>(st.error()), nullptr) << c.name;
    }
  }
  auto [combined, st] = pg::CombinedOutput(Sh("echo out; echo err >&2"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(combined, "out\nerr\n");
}

TEST(ProcessTest, EnvironmentFolderInputAndFiles) {
  TempDir dir;
  pg::Command c = Sh("printf '%s|%s|' \"$FOO\" \"$(pwd)\"; cat; echo to-file >&2");
  c.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  c.dir = dir.path();
  c.in = pg::Stdio::Text("from stdin");
  c.err = pg::Stdio::File(dir.path() + "/err.txt");
  auto [out, st] = pg::Output(std::move(c));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out, "bar|" + dir.path() + "|from stdin");
  std::ifstream f(dir.path() + "/err.txt");
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "to-file");
}

TEST(ProcessTest, BareNamesAreFoundOnTheCommandsPath) {
  TempDir dir;
  std::string tool = dir.path() + "/only-here";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\necho found \"$@\"\n";
  }
  ::chmod(tool.c_str(), 0755);
  pg::Command c;
  c.path = "only-here";
  c.args = {"a b", "c"};
  c.env = std::vector<std::string>{"PATH=/nonexistent:" + dir.path()};
  auto [out, st] = pg::Output(std::move(c));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out, "found a b c\n");

  pg::Command missing;
  missing.path = "only-here";
  missing.env = std::vector<std::string>{"PATH=/nonexistent"};
  auto p = pg::Start(std::move(missing));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "exec: \"only-here\": executable file not found in $PATH");
}

TEST(ProcessTest, StartFailures) {
  pg::Command with_error = Sh("true");
  with_error.start_error = base::Error("refused before start");
  auto p1 = pg::Start(std::move(with_error));
  ASSERT_FALSE(p1.has_value());
  EXPECT_EQ(p1.error().Message(), "refused before start");

  pg::Command bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent/folder";
  auto p2 = pg::Start(std::move(bad_dir));
  ASSERT_FALSE(p2.has_value());
  EXPECT_TRUE(base::HasPrefix(p2.error().Message(), "chdir /nonexistent/folder: ")) << p2.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  pg::Command late = Sh("true");
  late.context = ctx;
  auto p3 = pg::Start(std::move(late));
  ASSERT_FALSE(p3.has_value());
  EXPECT_TRUE(base::Is(p3.error(), base::kCanceled));
}

TEST(ProcessTest, PipesBothWays) {
  pg::Command c;
  c.path = "/bin/cat";
  c.in = pg::Stdio::Pipe();
  c.out = pg::Stdio::Pipe();
  auto p = pg::Start(std::move(c));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto ctx = base::Context::Background();
  ASSERT_TRUE(pg::WriteAll(ctx, p->Stdin(), "line one\n").has_value());
  EXPECT_EQ(ReadLines(p->Stdout(), 1), std::vector<std::string>{"line one"});
  p->CloseStdin();
  auto rest = pg::ReadSome(ctx, p->Stdout());
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "");  // end of file once cat saw its input end
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(p->Stdout(), -1);  // Wait closed the pipes

  // Writing to a child that has gone reports an error instead of raising SIGPIPE.
  pg::Command gone = Sh("exit 0");
  gone.in = pg::Stdio::Pipe();
  auto g = pg::Start(std::move(gone));
  ASSERT_TRUE(g.has_value());
  int fd = ::dup(g->Stdin());
  ASSERT_TRUE(g->Wait().has_value());
  auto w = pg::WriteAll(ctx, fd, std::string(100000, 'x'));
  ::close(fd);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find("Broken pipe"), std::string::npos);
}

// The per-thread children lists name the same children as a scan of every process, also for a
// child started from another thread.
TEST(ProcessTest, OwnChildrenMatchTheProcScan) {
  auto a = pg::Start(Sh("exec sleep 300"));
  std::optional<pg::Process> b;
  std::thread([&] { b = pg::Start(Sh("exec sleep 300")).value(); }).join();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  auto own = pg::tree::OwnChildren();
  if (!own) GTEST_SKIP() << "this kernel keeps no per-thread children lists";
  std::set<int> listed, scanned;
  for (const auto& [pid, st] : *own) listed.insert(pid);
  for (const auto& [pid, st] : pg::tree::AllProcesses()) {
    if (st.ppid == ::getpid()) scanned.insert(pid);
  }
  EXPECT_TRUE(listed.count(a->Pid()) && listed.count(b->Pid()));
  EXPECT_EQ(listed, scanned);
  for (auto* p : {&*a, &*b}) {
    (void)p->Kill();
    (void)p->Wait();
  }
}

TEST(ProcessTest, WaitContextBoundsOnlyTheWait) {
  auto p = pg::Start(Sh("exec sleep 300"));
  ASSERT_TRUE(p.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto st = p->Wait(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded));
  EXPECT_TRUE(pg::Alive(p->Pid()));
  ASSERT_TRUE(p->Kill().has_value());
  auto done = p->Wait();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->signal, SIGKILL);
  EXPECT_FALSE(done->canceled);
  EXPECT_TRUE(p->Kill().has_value());  // nothing is sent to a reaped child
}

// ---- cancellation and trees ----

TEST(ProcessTest, CancelWithConfigureCancelKillsTheWholeTree) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  pg::Command c = Sh("sleep 300 & echo $!; sh -c 'sleep 300 & echo $!; wait' & wait");
  c.context = ctx;
  c.out = pg::Stdio::Pipe();
  pg::ConfigureCancel(&c);
  ASSERT_TRUE(c.attr.has_value());
  EXPECT_EQ(c.attr->creation_flags, pg::kCreateNoWindow | pg::kCreateNewProcessGroup);
  EXPECT_TRUE(c.attr->hide_window);
  EXPECT_EQ(c.wait_delay, 500ms);
  auto p = pg::Start(std::move(c));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Pgid(), p->Pid());
  EXPECT_EQ(::getpgid(p->Pid()), p->Pid());
  auto lines = ReadLines(p->Stdout(), 2);
  ASSERT_EQ(lines.size(), 2u);
  int a = std::stoi(lines[0]), b = std::stoi(lines[1]);
  ASSERT_TRUE(pg::Alive(a));
  ASSERT_TRUE(pg::Alive(b));

  cancel();
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->canceled);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->Err().error().Message(), "signal: killed");
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(a) && !pg::Alive(b); }));
}

TEST(ProcessTest, DefaultCancelKillsOnlyTheChild) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  pg::Command c = Sh("sleep 300 & echo $!; wait");
  c.context = ctx;
  c.out = pg::Stdio::Pipe();
  c.wait_delay = 200ms;  // the orphan keeps no pipe here, but keep Wait bounded anyway
  auto p = pg::Start(std::move(c));
  ASSERT_TRUE(p.has_value());
  auto lines = ReadLines(p->Stdout(), 1);
  ASSERT_EQ(lines.size(), 1u);
  int orphan = std::stoi(lines[0]);
  cancel();
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->canceled);
  EXPECT_TRUE(pg::Alive(orphan));
  EXPECT_TRUE(pg::KillTree(orphan).has_value());
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(orphan); }));
}

TEST(ProcessTest, WaitDelayAbandonsPipesHeldByAGrandchild) {
  // The shell exits at once, but a background sleep keeps the output pipe open.
  std::string out;
  pg::Command c = Sh("sleep 300 & echo $!; exit 0");
  c.out = pg::Stdio::Writer([&out](std::string_view s) { out.append(s); });
  c.wait_delay = 300ms;
  pg::Detach(&c);
  auto p = pg::Start(std::move(c));
  ASSERT_TRUE(p.has_value());
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  int bg = std::stoi(out);
  EXPECT_TRUE(pg::Alive(bg));
  EXPECT_TRUE(p->KillTree().has_value());  // the group outlives its reaped leader
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(bg); }));
}

TEST(ProcessTest, IgnoredSigpipeOutlivesTheOutputReader) {
  // The child writes to standard error after its reader has gone, then records that it lives.
  char tmpl[] = "/tmp/tovrani-pg-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  for (bool ignore : {false, true}) {
    std::string mark = dir + (ignore ? "/ignored" : "/default");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    pg::Command c = Sh("echo lost >&2; echo alive > " + mark);
    c.err = pg::Stdio::Fd(fds[1]);
    c.ignore_sigpipe = ignore;
    auto p = pg::Start(std::move(c));
    ::close(fds[1]);
    ASSERT_TRUE(p.has_value());
    auto st = p->Wait();
    ASSERT_TRUE(st.has_value());
    if (ignore) {
      EXPECT_TRUE(std::filesystem::exists(mark));
    } else {
      EXPECT_EQ(st->signal, SIGPIPE);
      EXPECT_FALSE(std::filesystem::exists(mark));
    }
  }
  std::filesystem::remove_all(dir);
}

// ---- operations by process id ----

TEST(ProcgroupTest, NoProcessAndNullCommands) {
  for (int pid : {0, -1, -12345}) {
    EXPECT_FALSE(pg::Alive(pid));
    EXPECT_TRUE(pg::Kill(pid).has_value());
    EXPECT_TRUE(pg::Terminate(pid).has_value());
    EXPECT_TRUE(pg::KillTree(pid).has_value());
    EXPECT_TRUE(pg::TerminateTree(pid).has_value());
    EXPECT_EQ(pg::CommandLine(pid), "");
  }
  pg::ConfigureCancel(nullptr);
  pg::Detach(nullptr);
  pg::DetachSession(nullptr);
  EXPECT_TRUE(pg::Adopt(nullptr).has_value());
  EXPECT_TRUE(pg::KillTreeOf(nullptr).has_value());
  pg::Process unstarted;
  EXPECT_TRUE(pg::Adopt(&unstarted).has_value());
  EXPECT_TRUE(pg::KillTreeOf(&unstarted).has_value());
}

TEST(ProcgroupTest, FlagsAreOredIntoWhatTheCommandCarries) {
  pg::Command c;
  c.ensure_attr().creation_flags = 0x4;
  pg::Detach(&c);
  EXPECT_EQ(c.attr->creation_flags, 0x4u | pg::kCreateNoWindow | pg::kCreateNewProcessGroup);
  EXPECT_FALSE(c.cancel);
  pg::Command s;
  pg::DetachSession(&s);
  EXPECT_EQ(s.attr->creation_flags, pg::kDetachedProcess | pg::kCreateNewProcessGroup);

  s.path = "/bin/sleep";
  s.args = {"300"};
  auto p = pg::Start(std::move(s));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(::getsid(p->Pid()), p->Pid());
  EXPECT_TRUE(pg::KillTreeOf(&*p).has_value());
  EXPECT_EQ(p->Wait()->signal, SIGKILL);
}

TEST(ProcgroupTest, AliveKillAndCommandLine) {
  pg::Command c;
  c.path = "/bin/sleep";
  c.args = {"301", "302"};
  auto p = pg::Start(std::move(c));
  ASSERT_TRUE(p.has_value());
  int pid = p->Pid();
  EXPECT_TRUE(pg::Alive(pid));
  // Right after the start the new image may still be setting up its arguments.
  EXPECT_TRUE(Eventually([&] { return pg::CommandLine(pid) == "/bin/sleep 301 302"; })) << pg::CommandLine(pid);
  ASSERT_TRUE(pg::Terminate(pid).has_value());
  // Exited but not yet reaped: a zombie is not alive and has no command line.
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(pid); }));
  EXPECT_EQ(pg::CommandLine(pid), "");
  EXPECT_EQ(p->Wait()->signal, SIGTERM);
  EXPECT_TRUE(pg::Kill(pid).has_value());  // gone: still success
}

TEST(ProcgroupTest, KillTreeReachesDescendantsOutsideTheGroup) {
  // The background sleep moves to its own session, so only the /proc walk finds it; the shell
  // shares this process's group and leads none.
  pg::Command c = Sh("setsid sleep 300 & echo $!; wait");
  c.out = pg::Stdio::Pipe();
  auto p = pg::Start(std::move(c));
  ASSERT_TRUE(p.has_value());
  auto lines = ReadLines(p->Stdout(), 1);
  ASSERT_EQ(lines.size(), 1u);
  int detached = std::stoi(lines[0]);
  ASSERT_TRUE(Eventually([&] { return ::getsid(detached) == detached; }));
  ASSERT_TRUE(pg::TerminateTree(p->Pid()).has_value());
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(detached); }));
}

TEST(ProcgroupTest, TreeKillByIdReachesTheGroupAfterItsLeaderIsGone) {
  for (bool gentle : {false, true}) {
    pg::Command c = Sh("sleep 300 </dev/null >/dev/null 2>&1 & echo $!");
    c.out = pg::Stdio::Pipe();
    pg::Detach(&c);
    auto p = pg::Start(std::move(c));
    ASSERT_TRUE(p.has_value());
    auto lines = ReadLines(p->Stdout(), 1);
    ASSERT_EQ(lines.size(), 1u);
    int member = std::stoi(lines[0]);
    const int leader = p->Pid();
    ASSERT_EQ(p->Wait()->code, 0);  // the leader is reaped; its group lives on in the member
    ASSERT_FALSE(pg::Alive(leader));
    ASSERT_TRUE(pg::Alive(member));
    ASSERT_TRUE((gentle ? pg::TerminateTree(leader) : pg::KillTree(leader)).has_value());
    EXPECT_TRUE(Eventually([&] { return !pg::Alive(member); })) << (gentle ? "terminate" : "kill");
  }
}

// ---- the watchdog ----

namespace {
int RunReaperProcess(std::vector<std::string> args, bool with_pipe, int* write_end, pg::Process* out) {
  pg::Command c;
  c.path = SelfExe();
  c.args = {"__reap"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  int p[2] = {-1, -1};
  if (with_pipe) {
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    c.extra_files = {p[0]};
  }
  auto proc = pg::Start(std::move(c));
  if (p[0] >= 0) ::close(p[0]);
  EXPECT_TRUE(proc.has_value());
  if (write_end) {
    *write_end = p[1];
  } else if (p[1] >= 0) {
    ::close(p[1]);
  }
  *out = *proc;
  return 0;
}
}  // namespace

TEST(ReaperTest, BadArgumentsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {{}, {"abc"}, {"0"}, {"-5"}, {"12x"}};
  for (const auto& args : cases) {
    pg::Process p;
    RunReaperProcess(args, true, nullptr, &p);
    auto st = p.Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 2) << (args.empty() ? "<none>" : args[0]);
  }
  // A valid pid but no parent pipe at all, or a file in its place.
  pg::Process p;
  RunReaperProcess({std::to_string(::getpid())}, false, nullptr, &p);
  EXPECT_EQ(p.Wait()->code, 2);
  int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pg::Command c;
  c.path = SelfExe();
  c.args = {"__reap", std::to_string(::getpid())};
  c.extra_files = {file};
  auto with_file = pg::Start(std::move(c));
  ::close(file);
  ASSERT_TRUE(with_file.has_value());
  EXPECT_EQ(with_file->Wait()->code, 2);
  EXPECT_EQ(pg::RunReaper({}), 2);
}

TEST(ReaperTest, GateRunsTheProgramOnlyWhenOpened) {
  // The built watchdog program: `__gate` has no other home.
  if (base::env::GetOr("TOVRANI_BINARY_DIR").empty()) GTEST_SKIP() << "run through ctest";
  const std::string reaper = base::env::GetOr("TOVRANI_BINARY_DIR") + "/tovrani_reaper";
  struct Case {
    std::vector<std::string> words;
    bool open;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"3", "4", "/bin/sh", "sh", "-c", "echo ran $0"}, true, 0, "ran sh\n"},
      {{"3", "4", "/bin/sh", "sh", "-c", "echo ran"}, false, 127, ""},  // the parent gave up
      {{"3", "4", "/no/such/program", "x"}, true, 127, ""},
      {{"3", "x", "/bin/sh", "sh"}, true, 2, ""},
      {{"2", "4", "/bin/sh", "sh"}, true, 2, ""},
      {{"3", "4", "/bin/sh"}, true, 2, ""},
  };
  for (const auto& tc : cases) {
    int gate[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate), 0);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pg::Command c;
    c.path = reaper;
    c.args = {"__gate"};
    c.args.insert(c.args.end(), tc.words.begin(), tc.words.end());
    c.extra_files = {gate[0], null};
    c.out = pg::Stdio::Pipe();
    auto p = pg::Start(std::move(c));
    ::close(gate[0]);
    ::close(null);
    ASSERT_TRUE(p.has_value());
    // A gate that refused its arguments may be gone already.
    if (tc.open) (void)::send(gate[1], "g", 1, MSG_NOSIGNAL);
    ::close(gate[1]);
    std::string out;
    while (auto chunk = pg::ReadSome(base::Context::Background(), p->Stdout())) {
      if (chunk->empty()) break;
      out += *chunk;
    }
    EXPECT_EQ(p->Wait()->code, tc.code) << tc.words.back();
    EXPECT_EQ(out, tc.out) << tc.words.back();
  }
}

TEST(ReaperTest, ClosedParentPipeEndsTheWholeTree) {
  pg::Command tree = Sh("sleep 300 & echo $!; sleep 300 & echo $!; wait");
  tree.out = pg::Stdio::Pipe();
  pg::Detach(&tree);
  auto t = pg::Start(std::move(tree));
  ASSERT_TRUE(t.has_value());
  auto lines = ReadLines(t->Stdout(), 2);
  ASSERT_EQ(lines.size(), 2u);

  int write_end = -1;
  pg::Process reaper;
  RunReaperProcess({std::to_string(t->Pid())}, true, &write_end, &reaper);
  ASSERT_GE(write_end, 0);
  ASSERT_TRUE(pg::Alive(t->Pid()));
  ::close(write_end);  // the parent is gone
  auto st = reaper.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(t->Wait()->signal, SIGKILL);
  for (auto& l : lines) {
    int pid = std::stoi(l);
    EXPECT_TRUE(Eventually([&] { return !pg::Alive(pid); })) << pid;
  }
}

TEST(ReaperTest, ExitsWhenTheWatchedProcessIsGone) {
  auto gone = pg::Start(Sh("exit 0"));
  ASSERT_TRUE(gone.has_value());
  int pid = gone->Pid();
  ASSERT_TRUE(gone->Wait().has_value());
  int write_end = -1;
  pg::Process reaper;
  RunReaperProcess({std::to_string(pid)}, true, &write_end, &reaper);
  auto st = reaper.Wait();  // at the first 2-second tick
  ::close(write_end);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
}

// The same through the real executable's hidden command, when it has been built.
TEST(ReaperTest, ExecutableHiddenCommand) {
  auto bin_dir = base::env::Get("TOVRANI_BINARY_DIR");
  std::string exe = bin_dir ? *bin_dir + "/tovrani" : "";
  if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << "tovrani executable not built";
  auto run = [&](std::vector<std::string> args, int pipe_read) {
    pg::Command c;
    c.path = exe;
    c.args = {"__reap"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    if (pipe_read >= 0) c.extra_files = {pipe_read};
    return pg::Start(std::move(c));
  };
  for (auto args : std::vector<std::vector<std::string>>{{}, {"x"}, {"0"}, {"-3"}}) {
    auto p = run(args, -1);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Wait()->code, 2);
  }

  pg::Command tree = Sh("sleep 300 & echo $!; wait");
  tree.out = pg::Stdio::Pipe();
  pg::Detach(&tree);
  auto t = pg::Start(std::move(tree));
  ASSERT_TRUE(t.has_value());
  auto lines = ReadLines(t->Stdout(), 1);
  ASSERT_EQ(lines.size(), 1u);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto reaper = run({std::to_string(t->Pid())}, fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(reaper.has_value());
  ::close(fds[1]);
  EXPECT_EQ(reaper->Wait()->code, 0);
  EXPECT_EQ(t->Wait()->signal, SIGKILL);
  int bg = std::stoi(lines[0]);
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(bg); }));
}

TEST(AdoptTest, TreeDiesWithItsOwner) {
  // An owner process adopts a tree, reports the ids and then exits without cleaning up.
  pg::Command owner;
  owner.path = SelfExe();
  owner.args = {"__adopt_owner"};
  owner.in = pg::Stdio::Pipe();
  owner.out = pg::Stdio::Pipe();
  auto o = pg::Start(std::move(owner));
  ASSERT_TRUE(o.has_value());
  auto lines = ReadLines(o->Stdout(), 2);
  ASSERT_EQ(lines.size(), 2u);
  int leader = std::stoi(lines[0]), grandchild = std::stoi(lines[1]);
  EXPECT_TRUE(pg::Alive(leader));
  EXPECT_TRUE(pg::Alive(grandchild));
  o->CloseStdin();
  EXPECT_EQ(o->Wait()->code, 0);
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(leader) && !pg::Alive(grandchild); }));
}

TEST(AdoptTest, KillTreeReleasesTheWatchdog) {
  pg::Command c = Sh("sleep 300 & echo $!; wait");
  c.out = pg::Stdio::Pipe();
  pg::Detach(&c);
  auto p = pg::Start(std::move(c));
  ASSERT_TRUE(p.has_value());
  auto lines = ReadLines(p->Stdout(), 1);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(pg::Adopt(&*p).has_value());
  ASSERT_TRUE(pg::Adopt(&*p).has_value());  // adopting again replaces the entry
  ASSERT_TRUE(pg::KillTree(p->Pid()).has_value());
  EXPECT_EQ(p->Wait()->signal, SIGKILL);
  int bg = std::stoi(lines[0]);
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(bg); }));
}

TEST(ProcessTest, NulBytesAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char* what;
    std::function<void(pg::Command&)> spoil;
    const char* message;
  };
  const std::string nul(1, '\0');
  const std::vector<Case> cases = {
      {"program", [&](pg::Command& c) { c.path = "/bin/sh" + nul + "x"; }, "program path contains a NUL byte"},
      {"argument", [&](pg::Command& c) { c.args[1] = "touch ok" + nul + "; rm -rf x"; },
       "argument 2 contains a NUL byte"},
      {"environment",
       [&](pg::Command& c) {
         c.env = std::vector<std::string>{"PATH=/bin", "A=b" + nul + "c"};
       },
       "environment variable \"A\" contains a NUL byte"},
      {"folder", [&](pg::Command& c) { c.dir = "/tmp" + nul + "/x"; }, "working folder contains a NUL byte"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    pg::Command c = Sh("touch ok");
    c.dir = dir.path();
    tc.spoil(c);
    auto p = pg::Start(std::move(c));
    ASSERT_FALSE(p.has_value()) << tc.what;
    EXPECT_NE(p.error().Message().find(tc.message), std::string::npos) << tc.what << ": " << p.error().Message();
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ok")) << tc.what;
  }
}

TEST(ProcessTest, DuplicateEnvironmentNamesKeepTheLastEntry) {
  EXPECT_EQ(pg::DedupEnv({"A=1", "B=2", "A=3", "odd", "B=", "odd"}),
            (std::vector<std::string>{"A=3", "odd", "B=", "odd"}));
  TempDir dir;
  std::ofstream(dir.path() + "/tool") << "#!/bin/sh\necho from-last-path\n";
  ::chmod((dir.path() + "/tool").c_str(), 0755);
  pg::Command c;
  c.path = "tool";  // found on the last PATH, which the child must see as well
  c.env = std::vector<std::string>{"PATH=/nonexistent", "OLLAMA_VULKAN=0", "PATH=" + dir.path() + ":/bin:/usr/bin",
                                   "OLLAMA_VULKAN=1"};
  auto [out, st] = pg::Output(std::move(c));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out, "from-last-path\n");
  auto [env, st2] = pg::Output([] {
    pg::Command e = Sh("env | grep -c '^OLLAMA_VULKAN='; echo $OLLAMA_VULKAN");
    e.env = std::vector<std::string>{"PATH=/bin:/usr/bin", "OLLAMA_VULKAN=0", "OLLAMA_VULKAN=1"};
    return e;
  }());
  ASSERT_TRUE(st2.has_value());
  EXPECT_EQ(env, "1\n1\n");
}

namespace {

// Starts this test binary as an owner process (see main) with the given mode words; its first
// output lines are the ids it reports.
pg::Process StartOwner(std::vector<std::string> words, const std::string& exe = SelfExe()) {
  pg::Command owner;
  owner.path = exe;
  owner.args = {"__adopt_owner"};
  owner.args.insert(owner.args.end(), words.begin(), words.end());
  owner.in = pg::Stdio::Pipe();
  owner.out = pg::Stdio::Pipe();
  auto o = pg::Start(std::move(owner));
  EXPECT_TRUE(o.has_value());
  return o ? *o : pg::Process();
}

}  // namespace

TEST(AdoptTest, KilledOwnerEndsTheGroupAfterItsLeaderExited) {
  // The leader exits at once and leaves a member of its group; the owner reaps the leader and
  // reports the member, then dies by SIGKILL after the watchdog has ticked several times.
  pg::Process o = StartOwner({"leader-exits"});
  auto lines = ReadLines(o.Stdout(), 1);
  ASSERT_EQ(lines.size(), 1u);
  int member = std::stoi(lines[0]);
  ASSERT_TRUE(pg::Alive(member));
  std::this_thread::sleep_for(300ms);  // six 50 ms ticks: the watchdog must still be watching
  ASSERT_TRUE(o.Kill().has_value());
  EXPECT_EQ(o.Wait()->signal, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(member); }));
}

TEST(AdoptTest, OrphanedSessionDescendantDiesWithTheOwner) {
  // A double fork into a new session: the middle process exits, so the daemon is handed to the
  // owner (a subreaper), which hands it to the watchdog.
  pg::Process o = StartOwner({"subreaper"});
  auto lines = ReadLines(o.Stdout(), 2);
  ASSERT_EQ(lines.size(), 2u);
  int daemon = std::stoi(lines[1]);
  ASSERT_TRUE(pg::Alive(daemon));
  ASSERT_TRUE(o.Kill().has_value());
  EXPECT_EQ(o.Wait()->signal, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(daemon); }));
}

TEST(AdoptTest, WorksAfterTheExecutableWasReplacedOnDisk) {
  TempDir dir;
  const std::string copy = dir.path() + "/owner";
  std::filesystem::copy_file(SelfExe(), copy);
  ::chmod(copy.c_str(), 0755);
  pg::Process o = StartOwner({"wait-line"}, copy);
  // A self-update: the file is replaced by another program before the owner adopts its child.
  std::filesystem::remove(copy);
  std::ofstream(copy) << "#!/bin/sh\nexit 7\n";
  ::chmod(copy.c_str(), 0755);
  ASSERT_TRUE(pg::WriteAll(base::Context::Background(), o.Stdin(), "go\n").has_value());
  auto lines = ReadLines(o.Stdout(), 2);
  ASSERT_EQ(lines.size(), 2u);
  int leader = std::stoi(lines[0]), grandchild = std::stoi(lines[1]);
  o.CloseStdin();
  EXPECT_EQ(o.Wait()->code, 0);
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(leader) && !pg::Alive(grandchild); }));
}

TEST(AdoptTest, WatchdogFromTheEmbeddedProgramEndsTheTree) {
  if (base::env::GetOr("TOVRANI_BINARY_DIR").empty()) GTEST_SKIP() << "run through ctest";
  pg::Process o = StartOwner({"image"});
  auto lines = ReadLines(o.Stdout(), 3);
  ASSERT_EQ(lines.size(), 3u);
  int leader = std::stoi(lines[0]), grandchild = std::stoi(lines[1]);
  EXPECT_TRUE(base::HasPrefix(lines[2], "/memfd:tovrani-reap")) << lines[2];
  ASSERT_TRUE(o.Kill().has_value());
  EXPECT_EQ(o.Wait()->signal, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(leader) && !pg::Alive(grandchild); }));
}

TEST(AdoptTest, StartAdoptedChildRunsOnlyOnceWatched) {
  // The child looks for its own watchdog the moment it runs, and checks that its descriptors
  // are the command's (3 kept, nothing of the gate's after it).
  if (base::env::GetOr("TOVRANI_BINARY_DIR").empty()) GTEST_SKIP() << "run through ctest";
  pg::Process o = StartOwner({"gate"});
  auto lines = ReadLines(o.Stdout(), 2);
  // Ended and reaped whatever was read: a failed case must not leave the owner behind.
  ASSERT_TRUE(o.Kill().has_value());
  EXPECT_EQ(o.Wait()->signal, SIGKILL);
  ASSERT_EQ(lines.size(), 2u);
  const int child = std::stoi(lines[0]);
  EXPECT_EQ(lines[1], lines[0] + " kept watched");
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(child); }));
}

TEST(AdoptTest, EndedWatchdogsAreReaped) {
  // Zombie children of this process whose name is this binary's: ended watchdogs not yet reaped.
  auto zombie_watchdogs = [] {
    auto self_comm = base::ReadFile("/proc/self/comm").value_or("");
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = base::ReadFile(e.path().string() + "/stat");
      auto comm = base::ReadFile(e.path().string() + "/comm");
      if (!stat || !comm || *comm != self_comm) continue;
      auto rest = base::Fields(stat->substr(stat->rfind(')') + 2));
      if (rest.size() > 1 && rest[0] == "Z" && rest[1] == std::to_string(::getpid())) ++n;
    }
    return n;
  };
  const pg::Reaper fast{.command = {SelfExe(), "__fast"}};
  for (int i = 0; i < 3; ++i) {
    pg::Command c = Sh("exit 0");
    pg::Detach(&c);
    auto p = pg::Start(std::move(c));
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(pg::Adopt(&*p, fast).has_value());
    ASSERT_TRUE(p->Wait().has_value());  // the watchdog sees the tree gone at its next tick
  }
  EXPECT_TRUE(Eventually([&] { return zombie_watchdogs() == 0; }));
}

// The test binary doubles as the watchdog and as an owner process for the tests above.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "__reap") {
    return pg::RunReaper(std::vector<std::string>(argv + 2, argv + argc));
  }
  // A watchdog with a short tick, for tests that wait for it to notice a gone tree.
  if (argc >= 3 && std::string(argv[1]) == "__fast" && std::string(argv[2]) == "__reap") {
    return pg::RunReaper(std::vector<std::string>(argv + 3, argv + argc), 50ms);
  }
  if (argc >= 2 && std::string(argv[1]) == "__adopt_owner") {
    // Modes: none (a leader with a grandchild), "wait-line" (adopt after a line on standard
    // input), "leader-exits" (the leader leaves a group member and exits), "subreaper" (the
    // leader double-forks a daemon into its own session).
    const std::string mode = argc >= 3 ? argv[2] : "";
    pg::Reaper reaper{.command = {"/proc/self/exe", "__fast"}};
    if (mode == "subreaper" && !pg::BecomeSubreaper(10ms)) return 1;
    std::string script = "sleep 300 & echo $!; wait";
    if (mode == "leader-exits") script = "sleep 300 </dev/null >/dev/null 2>&1 & echo $!";
    if (mode == "subreaper") {
      script = "sh -c 'setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!'; exec sleep 300";
    }
    if (mode == "gate") {
      script =
          "if [ -e /proc/$$/fd/3 ] && ! [ -e /proc/$$/fd/4 ] && ! [ -e /proc/$$/fd/5 ]; then f=kept; else f=lost; fi; "
          // Only the owner's children are looked at, with the shell's own read: a command run for
          // every process on a busy machine takes minutes.
          "w=unwatched; for s in /proc/[0-9]*/stat; do read -r _ _ _ pp _ 2>/dev/null < $s || continue; "
          "[ \"$pp\" = \"$PPID\" ] || continue; case \"$(tr '\\0' ' ' 2>/dev/null < ${s%stat}cmdline)\" in "
          "*\"__reap $$ \"*) w=watched;; esac; done; echo $$ $f $w; exec sleep 300";
    }
    if (mode == "image" || mode == "gate") {
      // The static watchdog program the build makes, run from memory as the executable does.
      static std::string image =
          base::ReadFile(base::env::GetOr("TOVRANI_BINARY_DIR") + "/tovrani_reaper").value_or("");
      if (image.empty()) return 3;
      reaper = pg::Reaper{.image = image};
    }
    if (mode == "wait-line") {
      std::string line;
      char b;
      while (::read(0, &b, 1) == 1 && b != '\n') line.push_back(b);
      reaper = pg::Reaper{};  // the default of a test binary: this running executable
    }
    pg::Command c = Sh(script);
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    c.out = pg::Stdio::Fd(fds[1]);
    pg::Detach(&c);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (mode == "gate") c.extra_files = {null};
    auto p = mode == "gate" ? pg::StartAdopted(std::move(c), reaper) : pg::Start(std::move(c));
    ::close(fds[1]);
    ::close(null);
    if (!p) return 1;
    if (mode != "gate" && !pg::Adopt(&*p, reaper)) return 1;
    auto line = ReadLines(fds[0], 1);
    if (line.empty()) return 1;
    std::string msg = std::to_string(p->Pid()) + "\n" + line[0] + "\n";
    if (mode == "leader-exits") {
      if (!p->Wait()) return 1;
      msg = line[0] + "\n";
    }
    if (mode == "image") {
      // Which program the watchdog (this process's other child) runs.
      std::string seen = "none";
      for (const auto& [cpid, st] : pg::tree::AllProcesses()) {
        if (st.ppid != ::getpid() || cpid == p->Pid()) continue;
        char target[256] = {};
        auto link = "/proc/" + std::to_string(cpid) + "/exe";
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0) seen = target;
      }
      msg += seen + "\n";
    }
    if (mode == "subreaper") {
      // Wait until the daemon has been handed to this process and on to the watchdog.
      if (!Eventually([] { return pg::ClaimOrphans() >= 1; })) return 1;
    }
    if (::write(1, msg.data(), msg.size()) < 0) return 1;
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    ::_exit(0);  // no clean-up: the watchdog must act on its own
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
