#include "procgroup/procgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace tovrani::procgroup {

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

// ---- /proc ----

namespace {

struct Stat {
  char state = 0;
  int ppid = 0;
  int pgrp = 0;
  unsigned long long start = 0;  // clock ticks after boot: tells a process from a later one of the same id
};

std::optional<Stat> ReadStat(int pid) {
  auto text = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return std::nullopt;
  // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime …
  auto fields = base::Fields(std::string_view(*text).substr(close + 2));
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  Stat st;
  st.state = fields[0][0];
  auto num = [](std::string_view t, auto* out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  if (!num(fields[1], &st.ppid) || !num(fields[2], &st.pgrp) || !num(fields[19], &st.start)) return std::nullopt;
  return st;
}

// Every process under /proc with its parent and group.
std::vector<std::pair<int, Stat>> AllProcesses() {
  std::vector<std::pair<int, Stat>> out;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      int pid = 0;
      const char* name = e->d_name;
      auto [p, ec] = std::from_chars(name, name + std::strlen(name), pid);
      if (ec != std::errc() || *p != '\0' || pid <= 0) continue;
      if (auto st = ReadStat(pid)) out.emplace_back(pid, *st);
    }
    ::closedir(d);
  }
  return out;
}

// Every live descendant of pid, found through the parent ids in /proc. With group set, the
// members of process group pid and their descendants count too: they stay the tree's even
// after the leader is gone and they were handed to another parent.
std::vector<int> Descendants(int root, bool group) {
  std::unordered_multimap<int, int> children;
  std::vector<int> out;
  std::deque<int> queue{root};
  const int self = ::getpid();
  for (const auto& [pid, st] : AllProcesses()) {
    children.emplace(st.ppid, pid);
    if (group && st.pgrp == root && pid != root && pid != self) {
      out.push_back(pid);
      queue.push_back(pid);
    }
  }
  while (!queue.empty()) {
    int p = queue.front();
    queue.pop_front();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (it->second == self) continue;
      if (std::find(out.begin(), out.end(), it->second) != out.end()) continue;
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

// True while process group id exists, that is while any member of it lives.
bool GroupExists(int pgid) { return pgid > 0 && (::kill(-pgid, 0) == 0 || errno == EPERM); }

// Whether the tree of pid includes process group pid: it leads that group, or it is gone and
// the group it led lives on (a group id is never handed out again while the group exists).
bool TreeHasGroup(int pid) {
  if (pid <= 0 || pid == ::getpgrp()) return false;  // never this process's own group
  pid_t g = ::getpgid(pid);
  if (g == pid) return true;
  return g < 0 && errno == ESRCH && GroupExists(pid);
}

// ---- watchdog table ----

struct Job {
  int write_fd = -1;  // the parent pipe; closing it lets the watchdog end the tree
  int watchdog_pid = 0;
};

struct JobTable {
  std::mutex mu;
  std::map<int, Job> jobs;   // by watched pid
  std::vector<Job> retired;  // replaced entries whose pipe stays open until their watchdog ends
  std::vector<std::string> reaper_prefix;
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

void SignalOne(int pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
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
  const bool group = pid_gone ? (pid != ::getpgrp() && GroupExists(pid)) : TreeHasGroup(pid);
  if (pid_gone && !group) return {};
  if (group) ::kill(-pid, SIGSTOP);
  if (!pid_gone && pid != ::getpid()) SignalOne(pid, SIGSTOP);
  std::vector<int> tree = Descendants(pid, group);
  for (int d : tree) SignalOne(d, SIGSTOP);
  for (int d : Descendants(pid, group)) {  // any that forked before the stop reached its parent
    if (std::find(tree.begin(), tree.end(), d) == tree.end()) {
      SignalOne(d, SIGSTOP);
      tree.push_back(d);
    }
  }
  int rc = 0;
  int err = 0;
  if (group) ::kill(-pid, sig);
  if (!pid_gone && ::kill(pid, sig) != 0) {
    rc = -1;
    err = errno;
  }
  for (int d : tree) SignalOne(d, sig);
  if (sig != SIGKILL) {
    // Let them handle the gentle signal.
    if (group) ::kill(-pid, SIGCONT);
    if (!pid_gone) SignalOne(pid, SIGCONT);
    for (int d : tree) SignalOne(d, SIGCONT);
  }
  if (rc != 0 && err != ESRCH && err != EPERM && Alive(pid)) return Fail(base::SysError("kill", err));
  return {};
}

}  // namespace detail

// ---- operations by process id ----

bool Alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto st = ReadStat(pid);
  if (st && (st->state == 'Z' || st->state == 'X')) return false;
  return true;
}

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

void SetReaperCommand(std::vector<std::string> argv_prefix) {
  JobTable& t = Jobs();
  std::lock_guard lk(t.mu);
  t.reaper_prefix = std::move(argv_prefix);
}

Status Adopt(Process* proc) {
  if (proc == nullptr || !proc->Started()) return {};
  const int pid = proc->Pid();

  std::vector<std::string> prefix;
  {
    JobTable& t = Jobs();
    std::lock_guard lk(t.mu);
    prefix = t.reaper_prefix;
  }
  // The running executable itself, not the path its link names: after a self-update replaced
  // the file, that path holds another program (or nothing), while this link still opens ours.
  if (prefix.empty()) prefix.emplace_back("/proc/self/exe");

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(base::SysError("pipe", errno));
  Command cmd;
  cmd.path = prefix[0];
  cmd.args.assign(prefix.begin() + 1, prefix.end());
  cmd.args.push_back("__reap");
  cmd.args.push_back(std::to_string(pid));
  cmd.extra_files = {p[0]};
  cmd.err = Stdio::Inherit();
  // Its own group: a Ctrl-C at the terminal must not end the watchdog before it can act.
  Detach(&cmd);
  auto watchdog = Start(std::move(cmd));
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

// ---- orphans ----

int ClaimOrphans() {
  const int self = ::getpid();
  std::vector<int> children;
  std::map<int, Stat> stats;
  for (const auto& [pid, st] : AllProcesses()) {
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

namespace {

// What the watchdog has been told by its parent: orphans of the tree (re-parented to the
// parent) that must die with it, and whether the parent itself ended the tree.
struct ReaperNotes {
  std::string partial;
  std::vector<std::pair<int, unsigned long long>> orphans;
  bool released = false;

  void Feed(std::string_view data) {
    for (char c : data) {
      if (c != '\n') {
        if (partial.size() < 128) partial.push_back(c);  // longer lines are nothing we sent
        continue;
      }
      auto words = base::Fields(partial);
      if (words.size() == 1 && words[0] == "release") {
        released = true;
      } else if (words.size() == 3 && words[0] == "orphan" && orphans.size() < 65536) {
        int pid = 0;
        unsigned long long start = 0;
        auto a = std::from_chars(words[1].data(), words[1].data() + words[1].size(), pid);
        auto b = std::from_chars(words[2].data(), words[2].data() + words[2].size(), start);
        if (a.ec == std::errc() && b.ec == std::errc() && pid > 0) orphans.emplace_back(pid, start);
      }
      partial.clear();
    }
  }

  // Orphans that still run as the process we were told about.
  std::vector<int> Live() const {
    std::vector<int> out;
    for (const auto& [pid, start] : orphans) {
      auto st = ReadStat(pid);
      if (st && st->start == start && st->state != 'Z' && st->state != 'X') out.push_back(pid);
    }
    return out;
  }
};

}  // namespace

int RunReaper(const std::vector<std::string>& args, std::chrono::milliseconds tick) {
  if (args.empty()) return 2;
  const std::string& word = args[0];
  int pid = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size() || pid <= 0) return 2;

  // Descriptor 3 is "tovrani-parent-pipe", the read end of the parent's pipe. Anything else
  // there (nothing, or a stray file a careless parent leaked) must not trigger a tree kill.
  constexpr int kParentPipe = 3;
  struct stat st {};
  if (::fstat(kParentPipe, &st) != 0 || !S_ISFIFO(st.st_mode)) return 2;

  // The tree is the process and, when it leads one, its process group: members outlive a
  // leader that exits first, and kill(-pgid) reaches them while any one lives.
  const bool group = TreeHasGroup(pid);
  ReaperNotes notes;
  auto tree_alive = [&] { return Alive(pid) || (group && GroupExists(pid)) || !notes.Live().empty(); };

  using Clock = std::chrono::steady_clock;
  if (tick.count() <= 0) tick = std::chrono::seconds(2);
  auto next_tick = Clock::now() + tick;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
    struct pollfd pfd = {kParentPipe, POLLIN, 0};
    int rc = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc < 0 && errno == EINTR) continue;
    bool parent_gone = false;
    if (rc > 0) {
      if (pfd.revents & POLLNVAL) {
        parent_gone = true;
      } else {
        ssize_t n = ::read(kParentPipe, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        parent_gone = n <= 0;  // end of file or any read error
        if (n > 0) notes.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      }
    } else if (rc < 0) {
      parent_gone = true;
    }
    if (parent_gone) {
      if (Alive(pid)) {
        (void)KillTree(pid);
      } else if (group) {
        (void)detail::SignalTree(pid, SIGKILL, false, true);
      }
      if (!notes.released) {
        for (int o : notes.Live()) (void)detail::SignalTree(o, SIGKILL, false, false);
      }
      return 0;
    }
    if (Clock::now() >= next_tick) {
      if (!tree_alive()) return 0;
      next_tick += tick;
    }
  }
}

}  // namespace tovrani::procgroup
