// start, stop and status: serve as a detached background process, found again through its
// pid file or the process that listens on the web server's port.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "cmd/serve.hpp"
#include "net/http_client.hpp"
#include "procgroup/procgroup.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::cmd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The start gives up after 30 seconds, looking about every quarter second; each lookup tool gets 5
// seconds and has its output cut at 1 MiB.
constexpr auto kStartLimit = 30s;
constexpr auto kStartPoll = 250ms;
constexpr std::size_t kToolOutputMax = 1 << 20;
constexpr auto kToolLimit = 5s;

// Returns 0 for anything but a whole positive number, so callers can use 0 as "no pid". " 42\n"
// gives 42; "42x", "-5", the empty text and a number too large for int give 0.
int ParsePositive(std::string_view text) {
  text = base::TrimSpace(text);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return 0;
  return v;
}

bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The link target of /proc/<who>/exe without the mark of a replaced file.
std::string ExeOf(const std::string& who) {
  std::error_code ec;
  std::string target = fs::read_symlink("/proc/" + who + "/exe", ec).string();
  if (ec) return "";
  constexpr std::string_view kDeleted = " (deleted)";
  // When the program file was replaced while running, Linux adds this mark to the link. Without
  // the cut, an instance started before an update would no longer match this executable.
  if (base::HasSuffix(target, kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// The process's arguments, argv[0] first; empty when it cannot be read.
std::vector<std::string> ArgvOf(int pid) {
  std::vector<std::string> out;
  const int fd = ::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string raw;
  char buf[4096];
  // The limit is tested before each read, so the text may pass 64 KiB by less than one buffer.
  // Beyond that the last argument may be cut short, while the first two, which the callers look
  // at, come first.
  while (raw.size() < 64 * 1024) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < raw.size()) {
    // Arguments are separated by NUL bytes. An empty argument is kept as an empty string, so the
    // positions of the later ones stay right; the closing NUL adds none.
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool OnPath(std::string_view name) { return toolpath::Process().LookPath(name).has_value(); }

// Runs a found tool hidden, bounded in time and output; nullopt when it could not run.
std::optional<std::string> ToolOutput(const std::string& name, std::vector<std::string> args, bool need_success) {
  auto path = toolpath::Process().LookPath(name);
  if (!path) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kToolLimit);
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = *path;
  cmd.args = std::move(args);
  cmd.env = toolpath::Process().Environ();
  auto [out, st] = CollectOutput(std::move(cmd), false, kToolOutputMax);
  cancel();
  if (!st) {
    // lsof answers "nothing found" with a failed exit; ss's status does not matter.
    const auto* exit = base::As<procgroup::ExitStatus>(st.error());
    // With need_success false, an ordinary failed exit still yields the output. A tool that did
    // not start or was stopped by the time limit yields nothing either way.
    if (need_success || exit == nullptr || exit->canceled) return std::nullopt;
  }
  return out;
}

int ListenerPidFromLsof(const std::string& port) {
  auto out = ToolOutput("lsof", {"-iTCP:" + port, "-sTCP:LISTEN", "-t", "-P", "-n"}, true);
  return out ? PidFromLsofOutput(*out) : 0;
}

int ListenerPidFromSS(const std::string& port) {
  auto out = ToolOutput("ss", {"-ltnp"}, false);
  return out ? PidFromSSOutput(*out, port) : 0;
}

// Socket inodes of the process's open descriptors, from /proc/<pid>/fd.
std::set<std::string> SocketInodesOf(int pid) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code forms matter because the process may end, or refuse access, during the walk;
  // what was found until then is returned.
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const std::string link = fs::read_symlink(it->path(), lec).string();
    constexpr std::string_view kSocket = "socket:[";
    if (!lec && base::HasPrefix(link, kSocket) && base::HasSuffix(link, "]")) {
      // Cuts out the number between the marks: "socket:[81734]" gives "81734", the form
      // ListeningInode returns.
      out.insert(link.substr(kSocket.size(), link.size() - kSocket.size() - 1));
    }
  }
  return out;
}

// Serve instances of this program, found by their command lines in /proc; nullopt without /proc.
std::optional<std::vector<int>> ServeInstances() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<int> out;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Process folders are the ones named by digits alone; the other entries of /proc are passed
    // over.
    if (!AllDigits(name)) continue;
    const int pid = ParsePositive(name);
    const std::vector<std::string> argv = ArgvOf(pid);
    // The arguments are compared first because that is cheap; only likely processes go through the
    // fuller check of IsServeInstance.
    if (argv.size() >= 2 && argv[1] == "serve" && IsServeInstance(pid)) out.push_back(pid);
  }
  return out;
}

// The serve instance whose own socket listens on the port, read from /proc: only the instances'
// descriptors are looked at, never every process's. nullopt when /proc cannot be read.
std::optional<int> ListenerPidFromProc(int port) {
  auto instances = ServeInstances();
  if (!instances) return std::nullopt;
  for (int pid : *instances) {
    const std::set<std::string> inodes = SocketInodesOf(pid);
    if (inodes.empty()) continue;
    for (const char* table : {"tcp", "tcp6"}) {
      // The table covers the process's whole network namespace, sockets of other programs
      // included. A row therefore counts only when its inode is also among this process's own
      // descriptors.
      std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
      for (std::string row; std::getline(in, row);) {
        auto inode = ListeningInode(row, port);
        if (inode && inodes.contains(*inode)) return pid;
      }
    }
  }
  // Zero says that /proc was read and no serve instance listens on the port, which differs from
  // nullopt, where the other tools get their turn.
  return 0;
}

// Tells CmdStartBg whether the owner of a port can be looked up at all; where it cannot, an answer
// over HTTP has to do.
bool LookupToolsPresent() { return fs::exists("/proc/self/net/tcp") || OnPath("lsof") || OnPath("ss"); }

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Err(std::string_view text) {
  // Flushing stdout first keeps the two streams in order when both go to the same terminal or
  // file.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The log file opened for writing, emptied, never through a link and only as a regular file.
base::Result<int> OpenLog(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. O_TRUNC is left out so that nothing is
  // emptied before the check below has shown a regular file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return base::Fail(base::SysError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("open {}: not a regular file", path);
  }
  // Emptying the log also removes the start line of an earlier run, which BoundAddr would
  // otherwise take for the new child's address.
  if (::ftruncate(fd, 0) != 0) {
    // errno is saved because close may change it before the message is made.
    const int e = errno;
    ::close(fd);
    return base::Fail(base::SysError("truncate " + path, e));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Non-blocking mode was only for the open and is cleared by now: the flag belongs to the open
  // file, which the child will share. The caller owns the descriptor and closes it.
  return fd;
}

// How much of the child's log is searched for its start line, which comes before the engine and
// the web server log anything.
constexpr std::size_t kStartLineScan = 256 << 10;

// The address the child names in its start line once it listens: the one it bound, which is not
// the one asked for when that has port 0.
std::optional<std::string> BoundAddr(const std::string& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text(kStartLineScan, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  // A failed or empty read becomes empty text, in which no start line is found, so the caller
  // simply looks again later.
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return StartLineAddr(text);
}

}  // namespace

std::optional<std::string> StartLineAddr(std::string_view log) {
  constexpr std::string_view kMark = "tovrani serve → http://";
  const auto at = log.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + kMark.size();
  const auto end = log.find('\n', from);
  if (end == std::string_view::npos) return std::nullopt;  // not the whole line yet
  const std::string_view addr = base::TrimSpace(log.substr(from, end - from));
  if (addr.empty() || PortFromAddr(addr).empty()) return std::nullopt;
  return std::string(addr);
}

// Runs the command to its end and returns what it kept of the output along with the status, so
// output is there for the caller even after a failed exit.
std::pair<std::string, base::Status> CollectOutput(procgroup::Command cmd, bool merged, std::size_t max) {
  struct Sink {
    std::mutex mu;
    std::string text;
  };
  // Shared ownership keeps the buffer and its lock alive for as long as the writer holds them, not
  // just until this function returns.
  auto sink = std::make_shared<Sink>();
  cmd.out = procgroup::Stdio::Writer([sink, max](std::string_view chunk) {
    std::lock_guard lk(sink->mu);
    // Text past the limit is dropped, not refused: with max 10 and 8 bytes held, a chunk of 5 adds
    // 2, and later chunks add nothing while the command runs on.
    if (sink->text.size() < max) sink->text.append(chunk.substr(0, max - sink->text.size()));
  });
  if (merged) cmd.err = procgroup::Stdio::SameAsStdout();
  procgroup::ConfigureCancel(&cmd);
  base::Status status;
  if (auto proc = procgroup::Start(std::move(cmd)); !proc) {
    status = base::Fail(proc.error());
  } else if (auto st = proc->Wait(); !st) {
    status = base::Fail(st.error());
  } else {
    status = st->Err();
  }
  std::lock_guard lk(sink->mu);
  return {sink->text, status};
}

std::string PidFile() { return (fs::path(auth::DataDir()) / "tovrani.pid").string(); }
std::string LogFile() { return (fs::path(auth::DataDir()) / "tovrani.log").string(); }

// Port 0 lets the system choose, so the real address is known only from the log. If the log does
// not name it, the asked address comes back unchanged.
std::string ServedAddr(const std::string& asked) {
  if (PortFromAddr(asked) != "0") return asked;
  return BoundAddr(LogFile()).value_or(asked);
}

std::string BrowseURL(std::string_view listen_addr) {
  std::string_view host = listen_addr;
  std::string_view port;
  if (const auto colon = listen_addr.rfind(':'); colon != std::string_view::npos) {
    host = listen_addr.substr(0, colon);
    port = listen_addr.substr(colon + 1);
    if (host == "0.0.0.0" || host.empty()) return "http://127.0.0.1:" + std::string(port);
  }
  return "http://" + std::string(listen_addr);
}

std::string PortFromAddr(std::string_view addr) {
  // The last colon is the one before the port, also in "[::1]:8080". No colon, or nothing after
  // it, gives an empty string.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= addr.size()) return "";
  return std::string(addr.substr(colon + 1));
}

// Expects one pid per line, as lsof prints with -t, and takes the first valid one; several
// processes may share the socket.
int PidFromLsofOutput(std::string_view out) {
  for (const std::string& line : base::Split(base::TrimSpace(out), "\n")) {
    if (int pid = ParsePositive(line)) return pid;
  }
  return 0;
}

int PidFromSSOutput(std::string_view out, std::string_view port) {
  static const RE2 kPid("pid=([0-9]+)");
  // The colon and the blank fence the number in: port 80 looks for ":80 ", which ":8080 " does not
  // contain.
  const std::string needle = ":" + std::string(port) + " ";
  for (const std::string& line : base::Split(out, "\n")) {
    if (!base::Contains(line, needle)) continue;
    re2::StringPiece input(line);
    std::string num;
    while (RE2::FindAndConsume(&input, kPid, &num)) {
      if (int pid = ParsePositive(num)) return pid;
    }
  }
  return 0;
}

// Returns the inode of a row that is listening on the port, else nullopt; the table's heading
// fails the state test. In the sample row 2262 is hexadecimal for port 8802, and the tenth column,
// 81734, is the inode.
std::optional<std::string> ListeningInode(std::string_view row, int port) {
  // "  1: 0100007F:2262 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 81734 1 ..."
  const std::vector<std::string> cols = base::Fields(row);
  constexpr std::string_view kListen = "0A";
  if (cols.size() < 10 || cols[3] != kListen) return std::nullopt;
  const auto colon = cols[1].rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  unsigned local = 0;
  const std::string_view hex = std::string_view(cols[1]).substr(colon + 1);
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), local, 16);
  if (ec != std::errc() || p != hex.data() + hex.size() || local != static_cast<unsigned>(port)) return std::nullopt;
  // Inode 0 belongs to no open socket, so it could not be matched with a descriptor.
  if (!AllDigits(cols[9]) || cols[9] == "0") return std::nullopt;
  return cols[9];
}

// Returns 0 when no listener is found or the port is not a number of at most five digits. That
// check also keeps the later conversion to int from overflowing.
int ListenerPidForAddr(std::string_view addr) {
  const std::string port = PortFromAddr(addr);
  if (!AllDigits(port) || port.size() > 5) return 0;
  // The tools below walk every socket and every process's descriptors: slow on a machine with
  // many connections open. /proc is read for the serve instances alone.
  if (auto pid = ListenerPidFromProc(ParsePositive(port))) return *pid;
  // Reached only when /proc could not be listed. A 0 from there has already been returned as the
  // final answer.
  if (int pid = ListenerPidFromLsof(port)) return pid;
  return ListenerPidFromSS(port);
}

// A pid alone proves little, since the system reuses them. The process must be alive, have "serve"
// as its first argument, and run this executable or at least carry its file name, so an instance
// installed in another folder counts too.
bool IsServeInstance(int pid) {
  if (pid <= 0 || !procgroup::Alive(pid)) return false;
  const std::vector<std::string> argv = ArgvOf(pid);
  if (argv.size() < 2 || argv[1] != "serve") return false;
  const std::string self = ExeOf("self");
  if (self.empty()) return false;
  if (ExeOf(std::to_string(pid)) == self) return true;
  // Another user's process hides its executable; its program name still tells.
  return fs::path(argv[0]).filename() == fs::path(self).filename();
}

// A missing file, unreadable text and a pid that now belongs to something else all give 0, so a
// stale pid file does no harm.
int RunningPid() {
  auto text = base::ReadRegularFile(PidFile(), 64);
  if (!text) return 0;
  const int pid = ParsePositive(*text);
  return IsServeInstance(pid) ? pid : 0;
}

// The pid file is tried first as the cheap way. The port finds an instance whose file is missing
// or stale, and its owner is checked again because it may be another program.
int ActivePid() {
  if (int pid = RunningPid()) return pid;
  const int pid = ListenerPidForAddr(ServedAddr(ResolveBindAddr()));
  return IsServeInstance(pid) ? pid : 0;
}

bool Serving(std::string_view browse_url, std::chrono::milliseconds timeout) {
  net::Client client;
  client.timeout = timeout;
  client.connect_timeout = timeout;
  auto resp = client.Get(base::Context::Background(), std::string(browse_url) + "/api/setup/status");
  // Any response counts, whatever its status code; only a failed request means that nothing is
  // serving.
  if (!resp) return false;
  resp->Close();
  return true;
}

bool WaitGone(int pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pid <= 0 || !procgroup::Alive(pid)) return true;
    std::this_thread::sleep_for(poll);
  }
  // One last look after the limit, for a process that ended during the final sleep. It also gives
  // a limit of zero one real check.
  return pid <= 0 || !procgroup::Alive(pid);
}

// Three steps, each with its own waiting time: ask the whole tree to end, ask the process alone,
// then kill both. The next step comes only if the process is still alive, so a server that ends in
// time can finish its work.
bool KillOne(int pid, const StopTimings& t) {
  if (pid > 0 && !procgroup::TerminateTree(pid)) (void)procgroup::Terminate(pid);
  if (WaitGone(pid, t.tree_term, t.poll)) return true;
  if (pid > 0) (void)procgroup::Terminate(pid);
  if (WaitGone(pid, t.term, t.poll)) return true;
  if (pid > 0) {
    (void)procgroup::KillTree(pid);
    (void)procgroup::Kill(pid);
  }
  return WaitGone(pid, t.kill, t.poll);
}

std::string JoinPids(const std::vector<int>& pids) {
  std::vector<std::string> parts;
  for (int p : pids) parts.push_back(std::to_string(p));
  return base::Join(parts, ", ");
}

void OpenBrowser(const std::string& url) {
  auto path = toolpath::Process().LookPath("xdg-open");
  // Opening a browser is a courtesy: without xdg-open, or if it fails to start, the command still
  // succeeds.
  if (!path) return;
  procgroup::Command cmd;
  cmd.path = *path;
  cmd.args = {url};
  cmd.env = toolpath::Process().Environ();
  procgroup::Detach(&cmd);
  (void)procgroup::Start(std::move(cmd));
}

int CmdStartBg(const Words&) {
  // 1. One instance at a time.
  if (int pid = ActivePid()) {
    Out(fmt::format("tovrani already running (pid {})\n  UI: {}\n", pid, BrowseURL(ServedAddr(ResolveBindAddr()))));
    return 0;
  }
  // 2. This very executable.
  std::error_code ec;
  // The link names the running program itself, so the child is the same executable whatever PATH
  // or argv[0] say.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("start: " + ec.message());
  // 3. A fresh log.
  if (auto st = base::MakeOwnerDir(auth::DataDir()); !st)
    return Fail("start: cannot open log: " + st.error().Message());
  const std::string log = LogFile();
  auto fd = OpenLog(log);
  if (!fd) return Fail("start: cannot open log: " + fd.error().Message());
  // 4. serve, detached into a session of its own, output to the log, no input.
  procgroup::Command cmd;
  cmd.path = exe.string();
  cmd.args = {"serve"};
  // The child gets this process's environment, so it works out the same data folder and bind
  // address that the checks below use.
  cmd.env = base::env::Environ();
  cmd.in = procgroup::Stdio::Null();
  cmd.out = procgroup::Stdio::Fd(*fd);
  cmd.err = procgroup::Stdio::Fd(*fd);
  procgroup::DetachSession(&cmd);
  // 5. Started: its pid on record.
  auto child = procgroup::Start(std::move(cmd));
  ::close(*fd);
  if (!child) return Fail("start: " + child.error().Message());
  // The pid is recorded before the server answers, so stop and status can find it while it starts.
  // A failed write is passed over, since ActivePid can still go by the port.
  const int pid = child->Pid();
  (void)base::WriteFileAtomic(PidFile(), std::to_string(pid), static_cast<fs::perms>(0644));

  // 6. Serving counts only from the child itself: its start line names the address it bound (the
  // port of its own choosing when asked for port 0), and another program on the port does not count.
  std::string bind = ResolveBindAddr();
  std::string browse = BrowseURL(bind);
  const bool lookup = LookupToolsPresent();
  bool up = false;
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (child->TryWait()) break;  // it ended: nothing of ours will answer
    // Until the start line is in the log there is no address to test, and the loop just waits.
    if (auto bound = BoundAddr(log)) {
      bind = *bound;
      browse = BrowseURL(bind);
      // An answer alone could come from another program on the port, so the listener's pid must be
      // the child's wherever it can be looked up.
      if (Serving(browse, 1s) && (!lookup || ListenerPidForAddr(bind) == pid)) {
        // Asked once more because the child may have ended since the check at the top of the loop;
        // the next round then leaves the loop.
        up = !child->TryWait();
        if (up) break;
      }
    }
    std::this_thread::sleep_for(kStartPoll);
  }
  // 7. Not serving.
  if (!up) {
    // The child is left running and its pid file in place: a slow start may still succeed, and
    // stop can end it.
    Err(fmt::format("tovrani: process started (pid {}) but it is not serving on {} yet.\n  logs: {}\n", pid, browse,
                    log));
    return 1;
  }
  // 8. Serving.
  Out(fmt::format("tovrani started (pid {})\n  UI:    {}\n  bind:  {}\n  logs:  {}\n  stop:  tovrani stop\n", pid,
                  browse, bind, log));
  OpenBrowser(browse);
  return 0;
}

// Stops the instance, then checks that the address has gone quiet. If another serve instance still
// answers there, it is stopped as well.
int CmdStop(const Words&) {
  int pid = ActivePid();
  if (pid == 0) {
    Out("tovrani is not running\n");
    std::error_code ec;
    // Clears away a stale pid file; the error_code keeps a missing one from throwing.
    fs::remove(PidFile(), ec);
    return 0;
  }
  // Fixed once, before anything is killed, so every pass tests the same address.
  const std::string addr = ServedAddr(ResolveBindAddr());
  const std::string browse = BrowseURL(addr);
  std::vector<int> stopped;
  // The limit keeps the command from running forever when something restarts the server each time
  // it is stopped.
  for (int pass = 0; pass < 4; ++pass) {
    if (!KillOne(pid)) {
      Err(fmt::format("tovrani: pid {} did not exit even on SIGKILL\n", pid));
      return 1;
    }
    stopped.push_back(pid);
    std::error_code ec;
    fs::remove(PidFile(), ec);
    if (!Serving(browse, 2s)) {
      Out(fmt::format("tovrani stopped (pid {})\n", JoinPids(stopped)));
      return 0;
    }
    const int next = ActivePid();
    // With no serve instance left to blame, or the same pid again, another pass would gain
    // nothing; the message after the loop then tells what still answers.
    if (next == 0 || next == pid) break;
    Out(fmt::format("tovrani: pid {} exited but {} is still serving — stopping that too\n", pid, next));
    pid = next;
  }
  Err(fmt::format(
      "tovrani: stopped pid {} but {} is STILL answering — something else is holding the port (a leftover child, or a "
      "second instance started another way). Find it with: ss -ltnp | grep {}\n",
      JoinPids(stopped), browse, PortFromAddr(addr)));
  return 1;
}

// Tells three states apart: no instance, an instance that answers, and one that is alive but
// silent. Each exits with 0, so a script has to read the text.
int CmdStatus(const Words&) {
  const int pid = ActivePid();
  const std::string browse = BrowseURL(ServedAddr(ResolveBindAddr()));
  if (pid == 0) {
    Out("tovrani: stopped\n");
  } else if (Serving(browse, 2s)) {
    Out(fmt::format("tovrani: running (pid {}) → {}\n", pid, browse));
  } else {
    Out(fmt::format("tovrani: starting (pid {}, not yet serving) → {}\n", pid, browse));
  }
  return 0;
}

}  // namespace tovrani::cmd
