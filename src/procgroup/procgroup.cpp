#include "procgroup/procgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// Fields of /proc/<pid>/stat after the command name: state and parent id.
bool ReadStat(int pid, char* state, int* ppid) {
  auto text = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return false;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return false;
  std::string_view rest(*text);
  rest.remove_prefix(close + 2);  // ") "
  if (state) *state = rest[0];
  if (ppid) {
    rest.remove_prefix(2);
    int v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return false;
    *ppid = v;
  }
  return true;
}

// Every live descendant of pid, found through the parent ids in /proc.
std::vector<int> Descendants(int root) {
  std::unordered_multimap<int, int> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      int pid = 0;
      const char* name = e->d_name;
      auto [p, ec] = std::from_chars(name, name + std::strlen(name), pid);
      if (ec != std::errc() || *p != '\0' || pid <= 0) continue;
      int ppid = 0;
      if (ReadStat(pid, nullptr, &ppid)) children.emplace(ppid, pid);
    }
    ::closedir(d);
  }
  std::vector<int> out;
  std::deque<int> queue{root};
  const int self = ::getpid();
  while (!queue.empty()) {
    int p = queue.front();
    queue.pop_front();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (it->second == self) continue;
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

// ---- watchdog table ----

struct Job {
  int write_fd = -1;  // the parent pipe; closing it lets the watchdog end the tree
  Process watchdog;
};

struct JobTable {
  std::mutex mu;
  std::map<int, Job> jobs;
  std::vector<Job> retired;  // released watchdogs, reaped once they have exited
  std::vector<std::string> reaper_prefix;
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
  Job j = std::move(it->second);
  t.jobs.erase(it);
  return j;
}

void RetireJob(Job j) {
  if (j.write_fd >= 0) {
    ::close(j.write_fd);
    j.write_fd = -1;
  }
  JobTable& t = Jobs();
  std::lock_guard lk(t.mu);
  t.retired.push_back(std::move(j));
}

// Reaps watchdogs that have ended; their table entries go with them.
void SweepJobs() {
  JobTable& t = Jobs();
  std::vector<std::pair<int, Process>> live;
  std::vector<Process> retired;
  {
    std::lock_guard lk(t.mu);
    for (auto& [pid, j] : t.jobs) live.emplace_back(pid, j.watchdog);
    for (auto& j : t.retired) retired.push_back(j.watchdog);
  }
  std::vector<int> ended_pids;
  for (auto& [pid, w] : live) {
    if (w.TryWait()) ended_pids.push_back(w.Pid());
  }
  for (auto& w : retired) {
    if (w.TryWait()) ended_pids.push_back(w.Pid());
  }
  if (ended_pids.empty()) return;
  auto ended = [&](const Process& w) {
    return std::find(ended_pids.begin(), ended_pids.end(), w.Pid()) != ended_pids.end();
  };
  std::lock_guard lk(t.mu);
  for (auto it = t.jobs.begin(); it != t.jobs.end();) {
    if (ended(it->second.watchdog)) {
      if (it->second.write_fd >= 0) ::close(it->second.write_fd);
      it = t.jobs.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(t.retired, [&](const Job& j) { return ended(j.watchdog); });
}

void SignalOne(int pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
}

}  // namespace

namespace detail {

// Signals the tree of pid: its process group when it leads one, the process, and every
// descendant. The tree is frozen first so that no member forks past the snapshot.
Status SignalTree(int pid, int sig, bool take_job) {
  if (pid <= 0) return {};
  if (take_job) {
    if (auto j = TakeJob(pid)) RetireJob(std::move(*j));
  }
  // Never freeze or signal the group this process itself belongs to.
  const bool leader = ::getpgid(pid) == pid && pid != ::getpgrp();
  if (leader) ::kill(-pid, SIGSTOP);
  if (pid != ::getpid()) SignalOne(pid, SIGSTOP);
  std::vector<int> tree = Descendants(pid);
  for (int d : tree) SignalOne(d, SIGSTOP);
  for (int d : Descendants(pid)) {  // any that forked before the stop reached its parent
    if (std::find(tree.begin(), tree.end(), d) == tree.end()) {
      SignalOne(d, SIGSTOP);
      tree.push_back(d);
    }
  }
  int rc = 0;
  int err = 0;
  if (leader) ::kill(-pid, sig);
  if (::kill(pid, sig) != 0) {
    rc = -1;
    err = errno;
  }
  for (int d : tree) SignalOne(d, sig);
  if (sig != SIGKILL) {
    // Let them handle the gentle signal.
    if (leader) ::kill(-pid, SIGCONT);
    SignalOne(pid, SIGCONT);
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
  char state = 0;
  if (ReadStat(pid, &state, nullptr) && (state == 'Z' || state == 'X')) return false;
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
Status KillTree(int pid) { return detail::SignalTree(pid, SIGKILL, true); }
Status TerminateTree(int pid) { return detail::SignalTree(pid, SIGTERM, false); }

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
  SweepJobs();

  std::vector<std::string> prefix;
  {
    JobTable& t = Jobs();
    std::lock_guard lk(t.mu);
    prefix = t.reaper_prefix;
  }
  if (prefix.empty()) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return Fail(base::SysError("readlink /proc/self/exe", errno));
    prefix.emplace_back(buf, static_cast<std::size_t>(n));
  }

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

  std::optional<Job> replaced;
  {
    JobTable& t = Jobs();
    std::lock_guard lk(t.mu);
    auto it = t.jobs.find(pid);
    if (it != t.jobs.end()) replaced = std::move(it->second);
    t.jobs[pid] = Job{p[1], *watchdog};
  }
  if (replaced) {
    // The id was reused: the older watchdog watches the same id now, so its pipe stays open
    // (closing it would end the new tree) until it sees the id go and exits by itself.
    JobTable& t = Jobs();
    std::lock_guard lk(t.mu);
    t.retired.push_back(std::move(*replaced));
  }
  return {};
}

// ---- the __reap watchdog ----

int RunReaper(const std::vector<std::string>& args) {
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

  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + std::chrono::seconds(2);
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
      }
    } else if (rc < 0) {
      parent_gone = true;
    }
    if (parent_gone) {
      (void)KillTree(pid);
      return 0;
    }
    if (Clock::now() >= next_tick) {
      if (!Alive(pid)) return 0;
      next_tick += std::chrono::seconds(2);
    }
  }
}

}  // namespace tovrani::procgroup
