#include "procgroup/procgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/child_env.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "procgroup/tree.hpp"

namespace tovrani::procgroup {

using tree::AllProcesses;
using tree::Stat;

using base::Fail;
using base::Status;

// ---- command preparation ----

namespace {
void ApplyFlags(Command* cmd, uint32_t flags) {
  StartAttr& a = cmd->ensure_attr();
  a.creation_flags |= flags;
  a.hide_window = true;
}
}  // namespace

void ConfigureCancel(Command* cmd) {
  if (cmd == nullptr) return;
  ApplyFlags(cmd, kCreateNoWindow | kCreateNewProcessGroup);
  cmd->cancel = [](Process& p) { return KillTreeOf(&p); };
  cmd->wait_delay = std::chrono::milliseconds(500);
}

void Detach(Command* cmd) {
  if (cmd == nullptr) return;
  ApplyFlags(cmd, kCreateNoWindow | kCreateNewProcessGroup);
}

void DetachSession(Command* cmd) {
  if (cmd == nullptr) return;
  ApplyFlags(cmd, kDetachedProcess | kCreateNewProcessGroup);
}

// ---- watchdog table ----

namespace {

struct Job {
  int write_fd = -1;  // the parent pipe; closing it lets the watchdog end the tree
  int watchdog_pid = 0;
};

struct JobTable {
  std::mutex mu;
  std::map<int, Job> jobs;   // by watched pid
  std::vector<Job> retired;  // replaced entries whose pipe stays open until their watchdog ends
  // The sealed in-memory file of each watchdog program image asked for (by the address of its
  // bytes), made on first need; -1 when it could not be made.
  std::map<const char*, int> image_fds;
  std::set<std::pair<int, unsigned long long>> orphans;  // handed to the watchdogs already
};

JobTable& Jobs() {
  static JobTable* t = new JobTable();  // lives as long as the process; its pipes must not close early
  return *t;
}

std::optional<Job> TakeJob(int pid) {
  JobTable& t = Jobs();
  std::lock_guard lk(t.mu);
  auto it = t.jobs.find(pid);
  if (it == t.jobs.end()) return std::nullopt;
  Job j = it->second;
  t.jobs.erase(it);
  return j;
}

// One short line to a watchdog; a watchdog that does not read (stopped, stuck) is given up on
// after a moment rather than holding up the caller.
void TellWatchdog(int fd, std::string_view line) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  (void)WriteAll(ctx, fd, line);
  cancel();
}

// The tree was ended here: the watchdog is told to leave the orphans it holds alone, then its
// pipe closes and it ends whatever is left of the tree.
void RetireJob(Job j) {
  if (j.write_fd < 0) return;
  TellWatchdog(j.write_fd, "release\n");
  ::close(j.write_fd);
}

// A watchdog has ended: its pipe and table entry go with it.
void WatchdogEnded(int watchdog_pid) {
  JobTable& t = Jobs();
  std::lock_guard lk(t.mu);
  for (auto it = t.jobs.begin(); it != t.jobs.end();) {
    if (it->second.watchdog_pid == watchdog_pid) {
      ::close(it->second.write_fd);
      it = t.jobs.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(t.retired, [&](const Job& j) {
    if (j.watchdog_pid != watchdog_pid) return false;
    ::close(j.write_fd);
    return true;
  });
}


}  // namespace

namespace detail {
void ForEachUnownedChild(const std::vector<int>& candidates, const std::function<void(int, bool)>& fn);
}  // namespace detail

namespace detail {

// Signals the tree of pid: its process group when it leads one (or led one and is gone), the
// process, and every descendant. The tree is frozen first so that no member forks past the
// snapshot. With pid_gone the id no longer names the process (it was reaped and may be reused):
// only the group and the group's descendants are signalled.
Status SignalTree(int pid, int sig, bool take_job, bool pid_gone) {
  if (pid <= 0) return {};
  if (take_job) {
    if (auto j = TakeJob(pid)) RetireJob(*j);
  }
  const int err = tree::SignalTree(pid, sig, pid_gone);
  if (err != 0 && err != ESRCH && err != EPERM && Alive(pid)) return Fail(base::SysError("kill", err));
  return {};
}

}  // namespace detail

// ---- operations by process id ----

bool Alive(int pid) { return tree::Alive(pid); }

namespace {
Status SignalPid(int pid, int sig) {
  if (pid <= 0) return {};
  if (::kill(pid, sig) == 0) return {};
  int err = errno;
  if (err == ESRCH || err == EPERM) return {};  // gone, or out of reach
  if (!Alive(pid)) return {};
  return Fail(base::SysError("kill", err));
}
}  // namespace

Status Kill(int pid) { return SignalPid(pid, SIGKILL); }
Status Terminate(int pid) { return SignalPid(pid, SIGTERM); }
Status KillTree(int pid) { return detail::SignalTree(pid, SIGKILL, true, false); }
Status TerminateTree(int pid) { return detail::SignalTree(pid, SIGTERM, false, false); }

Status KillTreeOf(Process* proc) {
  if (proc == nullptr || !proc->Started()) return {};
  Status st = proc->KillTree();
  if (!st) return proc->Kill();
  return {};
}

std::string CommandLine(int pid) {
  if (pid <= 0) return "";
  auto raw = base::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!raw) return "";
  std::string text = std::move(*raw);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return std::string(base::TrimSpace(text));
}

// ---- adoption ----

// An executable without the watchdog program; src/cmd's main defines the one that has it.
[[gnu::weak]] std::string_view EmbeddedReaperImage() { return {}; }

namespace {

// The watchdog program in a sealed memory file, made once per image; -1 without one (no image,
// no command that replaces it, or the file could not be made). Takes t.mu.
int ReaperImageFd(const Reaper& reaper) {
  if (!reaper.command.empty() || reaper.image.empty()) return -1;
  JobTable& t = Jobs();
  std::lock_guard lk(t.mu);
  auto [it, fresh] = t.image_fds.try_emplace(reaper.image.data(), -1);
  if (!fresh) return it->second;
  int fd = ::memfd_create("tovrani-reap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  bool ok = fd >= 0;
  std::string_view left = reaper.image;
  while (ok && !left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) left.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  it->second = fd;
  return fd;
}

// The watchdog command: from the memory file (its descriptor 4 in the child) when there is
// one, else prefix plus "__reap <pid>".
Command ReaperCommand(std::vector<std::string> prefix, int image_fd, int pipe_read, int pid) {
  Command cmd;
  cmd.extra_files = {pipe_read};
  if (image_fd >= 0) {
    prefix = {"/proc/self/fd/4"};
    cmd.extra_files.push_back(image_fd);
  }
  // The running executable itself, not the path its link names: after a self-update replaced
  // the file, that path holds another program (or nothing), while this link still opens ours.
  if (prefix.empty()) prefix.emplace_back("/proc/self/exe");
  cmd.path = prefix[0];
  cmd.args.assign(prefix.begin() + 1, prefix.end());
  cmd.args.push_back("__reap");
  cmd.args.push_back(std::to_string(pid));
  cmd.err = Stdio::Inherit();
  // It reads no setting, so it holds none of the program's secrets.
  cmd.env = base::env::EnvironForOthers();
  // Its own group: a Ctrl-C at the terminal must not end the watchdog before it can act.
  Detach(&cmd);
  return cmd;
}

}  // namespace

Status Adopt(Process* proc, const Reaper& reaper) {
  if (proc == nullptr || !proc->Started()) return {};
  const int pid = proc->Pid();

  const std::vector<std::string>& prefix = reaper.command;
  const int image_fd = ReaperImageFd(reaper);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(base::SysError("pipe", errno));
  auto watchdog = Start(ReaperCommand(prefix, image_fd, p[0], pid));
  if (!watchdog && image_fd >= 0) watchdog = Start(ReaperCommand(prefix, -1, p[0], pid));
  ::close(p[0]);
  if (!watchdog) {
    ::close(p[1]);
    return Fail(watchdog.error());
  }

  {
    JobTable& t = Jobs();
    std::lock_guard lk(t.mu);
    auto it = t.jobs.find(pid);
    if (it != t.jobs.end()) {
      // The id was adopted again: the older watchdog watches the same tree, so its pipe stays
      // open (closing it would end the tree) until it sees the tree go and exits by itself.
      t.retired.push_back(it->second);
    }
    t.jobs[pid] = Job{p[1], watchdog->Pid()};
    // Orphans already handed over belong to the new watchdog's care as well.
    for (const auto& [opid, start] : t.orphans) {
      TellWatchdog(p[1], fmt::format("orphan {} {}\n", opid, start));
    }
  }
  // Reap the watchdog as soon as it ends, so it neither lingers as a zombie nor keeps its pipe.
  // Process-lifetime: a watchdog may outlive every object of this process, and joining the
  // reaper at exit would wait for the tree the watchdog guards.
  std::thread([w = *watchdog]() mutable {
    (void)w.Wait();
    WatchdogEnded(w.Pid());
  }).detach();
  return {};
}

base::Result<Process> StartAdopted(Command cmd, const Reaper& reaper) {
  const int image_fd = ReaperImageFd(reaper);
  int gate[2] = {-1, -1};
  // A socket pair rather than a pipe: opening the gate of a child already gone must not raise
  // SIGPIPE here.
  if (image_fd < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    auto proc = Start(std::move(cmd));
    if (proc) (void)Adopt(&*proc, reaper);
    return proc;
  }
  // The gate's two descriptors follow the child's own, which stay where the command put them.
  const int gate_at = 3 + static_cast<int>(cmd.extra_files.size());
  cmd.extra_files.push_back(gate[0]);
  cmd.extra_files.push_back(image_fd);
  cmd.launcher = {fmt::format("/proc/self/fd/{}", gate_at + 1), "__gate", std::to_string(gate_at),
                  std::to_string(gate_at + 1)};
  auto proc = Start(std::move(cmd));
  ::close(gate[0]);
  if (proc) (void)Adopt(&*proc, reaper);
  // Open the gate: the child runs watched (or, when no watchdog could start, on its own).
  if (proc) (void)::send(gate[1], "g", 1, MSG_NOSIGNAL);
  ::close(gate[1]);
  return proc;
}

// ---- orphans ----

int ClaimOrphans() {
  const int self = ::getpid();
  std::vector<int> children;
  std::map<int, Stat> stats;
  auto own = tree::OwnChildren();
  for (const auto& [pid, st] : own ? *own : AllProcesses()) {
    if (st.ppid == self) {
      children.push_back(pid);
      stats[pid] = st;
    }
  }
  std::vector<std::pair<int, unsigned long long>> fresh;
  std::set<std::pair<int, unsigned long long>> live;
  detail::ForEachUnownedChild(children, [&](int pid, bool started_here) {
    const Stat& st = stats[pid];
    if (st.state == 'Z' || st.state == 'X') {
      int status = 0;
      ::waitpid(pid, &status, WNOHANG);
      return;
    }
    // A child started here whose handles are gone (a detached server) is no orphan.
    if (started_here) return;
    live.emplace(pid, st.start);
  });
  JobTable& t = Jobs();
  std::lock_guard lk(t.mu);
  std::erase_if(t.orphans, [&](const auto& o) { return !live.count(o); });
  for (const auto& o : live) {
    if (t.orphans.insert(o).second) fresh.push_back(o);
  }
  for (const auto& [opid, start] : fresh) {
    std::string line = fmt::format("orphan {} {}\n", opid, start);
    for (auto& [pid, j] : t.jobs) TellWatchdog(j.write_fd, line);
    for (auto& j : t.retired) TellWatchdog(j.write_fd, line);
  }
  return static_cast<int>(live.size());
}

Status BecomeSubreaper(std::chrono::milliseconds sweep_every) {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [&] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      result = Fail(base::SysError("prctl PR_SET_CHILD_SUBREAPER", errno));
      return;
    }
    // Process-lifetime: a subreaper sweeps orphans until the process exits.
    std::thread([sweep_every] {
      for (;;) {
        (void)ClaimOrphans();
        std::this_thread::sleep_for(sweep_every);
      }
    }).detach();
  });
  return result;
}

// ---- the __reap watchdog ----

int RunReaper(const std::vector<std::string>& args, std::chrono::milliseconds tick) {
  return tree::RunReaper(args, tick);
}

}  // namespace tovrani::procgroup
