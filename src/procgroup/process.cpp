#include "procgroup/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"

namespace tovrani::procgroup {

using base::Clock;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void SignalEvent(int efd) {
  if (efd < 0) return;
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(efd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

// An eventfd that becomes readable when a context ends, so poll() can wait on the context.
class ContextFd {
 public:
  explicit ContextFd(const base::Context& ctx) : ctx_(ctx) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) {
      int fd = fd_;
      id_ = ctx_.OnDone([fd] { SignalEvent(fd); });
    }
  }
  ~ContextFd() {
    if (id_ != 0) ctx_.RemoveOnDone(id_);
    CloseFd(fd_);
  }
  ContextFd(const ContextFd&) = delete;
  ContextFd& operator=(const ContextFd&) = delete;
  int fd() const { return fd_; }

 private:
  base::Context ctx_;
  int fd_ = -1;
  base::Context::CallbackId id_ = 0;
};

int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string EnvLookup(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);  // the last entry wins, as getenv in the child sees it
    }
  }
  return value;
}

// Blocks SIGPIPE on this thread for the object's life and swallows one raised meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  void SawEpipe() { epipe_ = true; }
  ~SigpipeGuard() {
    if (epipe_ && !was_pending_) {
      struct timespec zero {};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
  bool epipe_ = false;
};

// Makes this process ignore SIGPIPE (once) so that children can inherit the ignored signal;
// false when the process handles SIGPIPE itself, which a child cannot inherit.
bool InheritableSigpipeIgnore() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  struct sigaction cur {};
  if (::sigaction(SIGPIPE, nullptr, &cur) != 0) return false;
  if (!(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN) return true;
  if ((cur.sa_flags & SA_SIGINFO) || cur.sa_handler != SIG_DFL) return false;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  return ::sigaction(SIGPIPE, &ign, nullptr) == 0;
}

}  // namespace

// ---- children this process started ----

namespace detail {

// Every child started here and not yet reaped, so that an orphan sweep never reaps one of them.
// Start holds the lock across the spawn: a child cannot exit unregistered.
struct ChildRegistry {
  std::mutex mu;
  std::map<int, std::weak_ptr<Process::State>> children;
};

ChildRegistry& Children() {
  static ChildRegistry* r = new ChildRegistry();  // used from threads that may outlive main
  return *r;
}

void ForgetChild(int pid) {
  ChildRegistry& r = Children();
  std::lock_guard lk(r.mu);
  r.children.erase(pid);
}

// Calls fn(pid, started_here) under the registry's lock for every one of the candidate children
// that no Process handle owns: one Start did not start (an orphan handed to this process), or one
// whose every handle is gone. fn may reap it; a child that Start made stays registered until then.
void ForEachUnownedChild(const std::vector<int>& candidates, const std::function<void(int, bool)>& fn) {
  ChildRegistry& r = Children();
  std::lock_guard lk(r.mu);
  for (int pid : candidates) {
    auto it = r.children.find(pid);
    if (it != r.children.end() && !it->second.expired()) continue;
    fn(pid, it != r.children.end());
  }
}

}  // namespace detail

// ---- ExitStatus ----

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* name = ::strsignal(signal);
    std::string text = name ? base::ToLower(name) : fmt::format("signal {}", signal);
    return "signal: " + text;
  }
  return fmt::format("exit status {}", code);
}

Status ExitStatus::Err() const {
  if (Success()) {
    if (canceled && cancel_cause) return Fail(*cancel_cause);
    return {};
  }
  return Fail(Error(String()).WithDetail(*this));
}

// ---- Process state ----

struct Process::State {
  int pid = -1;
  int pgid = 0;
  int pidfd = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;  // parent ends of Pipe streams
  int cancel_efd = -1;                       // readable once the bound context ended
  int stop_efd = -1;                         // readable when copiers must stop
  std::chrono::milliseconds wait_delay{0};
  std::function<Status(Process&)> cancel;
  base::Context context = base::Context::Background();
  base::Context::CallbackId cb_id = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  ExitStatus status;
  bool canceled = false;
  std::optional<Error> cancel_cause;
  Clock::time_point cancel_time{};
  Clock::time_point exit_time{};
  bool delay_killed = false;
  int copiers_running = 0;
  bool finished = false;  // pipes closed, copiers joined
  bool cb_removed = false;
  std::vector<std::jthread> copiers;

  ~State() {
    SignalEvent(stop_efd);
    for (auto& t : copiers) {
      if (t.joinable()) t.join();
    }
    if (!cb_removed && cb_id != 0) context.RemoveOnDone(cb_id);
    if (!reaped && pid > 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        detail::ForgetChild(pid);
      }
    }
    CloseFd(pidfd);
    CloseFd(in_fd);
    CloseFd(out_fd);
    CloseFd(err_fd);
    CloseFd(cancel_efd);
    CloseFd(stop_efd);
  }

  // Reaps the child if it has exited; true when reaped (now or before). Caller holds mu.
  bool ReapLocked(bool block) {
    if (reaped) return true;
    siginfo_t info{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // Someone else reaped it (ECHILD): the status is unknown.
      reaped = true;
      status.code = -1;
    } else if (info.si_pid == 0) {
      return false;
    } else {
      reaped = true;
      if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
      } else {
        status.code = -1;
        status.signal = info.si_status;
      }
    }
    detail::ForgetChild(pid);
    exit_time = Clock::now();
    status.canceled = canceled;
    status.cancel_cause = cancel_cause;
    cv.notify_all();
    return true;
  }

  void CopierDone() {
    std::lock_guard lk(mu);
    --copiers_running;
    cv.notify_all();
  }
};

int Process::Pid() const { return state_ ? state_->pid : 0; }
int Process::Pgid() const { return state_ ? state_->pgid : 0; }
int Process::Stdin() const { return state_ ? state_->in_fd : -1; }
int Process::Stdout() const { return state_ ? state_->out_fd : -1; }
int Process::Stderr() const { return state_ ? state_->err_fd : -1; }

void Process::CloseStdin() {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  CloseFd(state_->in_fd);
}

std::optional<ExitStatus> Process::TryWait() {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  if (!state_->ReapLocked(false)) return std::nullopt;
  return state_->status;
}

bool Process::Exited() const {
  if (!state_) return false;
  return const_cast<Process*>(this)->TryWait().has_value();
}

Result<ExitStatus> Process::Wait(const base::Context& ctx) {
  if (!state_) return Fail("process not started");
  State& s = *state_;
  ContextFd ctx_fd(ctx);

  // 1. The child's exit.
  for (;;) {
    std::optional<Clock::time_point> deadline;
    bool watch_cancel = true;
    {
      std::lock_guard lk(s.mu);
      if (s.ReapLocked(false)) break;
      if (s.canceled) {
        watch_cancel = false;
        if (s.wait_delay.count() > 0 && !s.delay_killed) {
          deadline = s.cancel_time + s.wait_delay;
          if (Clock::now() >= *deadline) {
            // The cancel action did not end it in time.
            s.delay_killed = true;
            ::kill(s.pid, SIGKILL);
            deadline.reset();
          }
        }
      }
    }
    if (ctx.Done()) return Fail(ctx.Err().value_or(base::kCanceled));
    struct pollfd fds[3];
    int n = 0;
    if (s.pidfd >= 0) fds[n++] = {s.pidfd, POLLIN, 0};
    if (watch_cancel && s.cancel_efd >= 0) fds[n++] = {s.cancel_efd, POLLIN, 0};
    if (ctx_fd.fd() >= 0) fds[n++] = {ctx_fd.fd(), POLLIN, 0};
    int timeout = PollTimeout(deadline);
    if (s.pidfd < 0) timeout = timeout < 0 ? 20 : std::min(timeout, 20);  // no pidfd: poll the child
    ::poll(fds, n, timeout);
  }

  // 2. The bound context no longer matters.
  bool remove_cb = false;
  {
    std::lock_guard lk(s.mu);
    if (!s.cb_removed) {
      s.cb_removed = true;
      remove_cb = s.cb_id != 0;
    }
  }
  if (remove_cb) s.context.RemoveOnDone(s.cb_id);

  // 3. Output copying, bounded by wait_delay from the cancel or the exit, whichever came first.
  {
    auto wake = ctx.OnDone([&s] {
      std::lock_guard lk(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock lk(s.mu);
    if (!s.finished) {
      std::optional<Clock::time_point> deadline;
      if (s.wait_delay.count() > 0) {
        Clock::time_point from = s.canceled ? std::min(s.cancel_time, s.exit_time) : s.exit_time;
        deadline = from + s.wait_delay;
      }
      auto done = [&] { return s.copiers_running == 0 || s.finished || ctx.Done(); };
      if (deadline) {
        if (!s.cv.wait_until(lk, *deadline, done)) SignalEvent(s.stop_efd);
      } else {
        s.cv.wait(lk, done);
      }
      if (!s.finished && !ctx.Done()) {
        s.cv.wait(lk, [&] { return s.copiers_running == 0 || s.finished || ctx.Done(); });
      }
    }
    bool ctx_ended = ctx.Done() && !s.finished && s.copiers_running != 0;
    lk.unlock();
    ctx.RemoveOnDone(wake);
    if (ctx_ended) return Fail(ctx.Err().value_or(base::kCanceled));
  }

  // 4. Join the copiers and close the pipes once.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(s.mu);
    if (!s.finished) {
      s.finished = true;
      threads.swap(s.copiers);
      CloseFd(s.in_fd);
      CloseFd(s.out_fd);
      CloseFd(s.err_fd);
    }
  }
  for (auto& t : threads) t.join();
  std::lock_guard lk(s.mu);
  return s.status;
}

Status Process::Signal(int sig) {
  if (!state_) return {};
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.reaped) return {};
  int rc =
      s.pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, s.pidfd, sig, nullptr, 0)) : ::kill(s.pid, sig);
  if (rc != 0 && errno != ESRCH) return Fail(base::SysError("signal", errno));
  return {};
}

Status Process::Kill() { return Signal(SIGKILL); }

namespace detail {
Status SignalTree(int pid, int sig, bool take_job, bool pid_gone);
}

static Status TreeSignal(Process::State& s, int sig) {
  std::lock_guard lk(s.mu);
  if (s.reaped) {
    // The leader is gone but members of its group may remain; the group id stays reserved
    // while any of them lives.
    if (s.pgid > 0) return detail::SignalTree(s.pgid, sig, sig == SIGKILL, true);
    return {};
  }
  return detail::SignalTree(s.pid, sig, sig == SIGKILL, false);
}

Status Process::KillTree() { return state_ ? TreeSignal(*state_, SIGKILL) : Status{}; }
Status Process::TerminateTree() { return state_ ? TreeSignal(*state_, SIGTERM) : Status{}; }

// ---- Start ----

namespace {

struct ChildFd {
  int target;
  int src;
};

// Descriptors opened while preparing a start; closed unless released.
struct FdList {
  std::vector<int> fds;
  int Add(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  ~FdList() {
    for (int fd : fds) ::close(fd);
  }
};

struct Pipe {
  int r = -1, w = -1;
};

Result<Pipe> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(base::SysError("pipe", errno));
  return Pipe{p[0], p[1]};
}

}  // namespace

namespace {

// A NUL would silently cut the text short and run a different, shorter command.
Status RefuseNul(const Command& cmd) {
  auto has_nul = [](const std::string& t) { return t.find('\0') != std::string::npos; };
  if (has_nul(cmd.path)) return Fail("exec: program path contains a NUL byte");
  for (std::size_t i = 0; i < cmd.args.size(); ++i) {
    if (has_nul(cmd.args[i])) return Fail(fmt::format("exec: argument {} contains a NUL byte", i + 1));
  }
  if (cmd.env) {
    for (const auto& e : *cmd.env) {
      if (has_nul(e)) {
        std::string name = e.substr(0, std::min(e.find('='), e.find('\0')));
        return Fail(fmt::format("exec: environment variable {} contains a NUL byte", base::QuoteGo(name)));
      }
    }
  }
  if (has_nul(cmd.dir)) return Fail("exec: working folder contains a NUL byte");
  return {};
}

}  // namespace

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  // Keep the last entry of each name, in the order of those last entries; an entry without "="
  // is kept as it stands.
  std::vector<std::string> out;
  std::vector<std::string_view> seen;
  out.reserve(env.size());
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto eq = it->find('=');
    if (eq != std::string::npos) {
      std::string_view name(it->data(), eq);
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
    }
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// One start as an object: the descriptors made for the child and the parent's ends, each step
// one stage. What is not released to the process closes when the start ends.
struct Spawner {
  Command& cmd;
  std::string exec_path;
  FdList opened;  // every descriptor made here; the parent's ends are moved out on success
  std::vector<ChildFd> child;
  int in_parent = -1, out_parent = -1, err_parent = -1;
  int feed_fd = -1;                                                          // Text: the feeder's write end
  std::vector<std::pair<int, std::function<void(std::string_view)>>> sinks;  // Writer read ends
  int first_free = 3;
  bool new_session = false;
  bool new_group = false;

  explicit Spawner(Command& c) : cmd(c) {}

  Status program();
  Status input();
  Status outputs();
  Status raiseSources();
  Result<std::shared_ptr<Process::State>> spawn();
  void release(int fd) {
    auto it = std::find(opened.fds.begin(), opened.fds.end(), fd);
    if (it != opened.fds.end()) opened.fds.erase(it);
  }
};

// The program (looked up on PATH when it names no folder) and the working folder.
Status Spawner::program() {
  exec_path = cmd.path;
  if (cmd.path.find('/') == std::string::npos) {
    std::string path_list = cmd.env ? EnvLookup(*cmd.env, "PATH") : base::env::GetOr("PATH");
    auto found = LookPath(cmd.path, path_list);
    if (!found) return Fail(found.error());
    exec_path = *found;
  }
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(base::SysError("chdir " + cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(base::SysError("chdir " + cmd.dir, ENOTDIR));
  }
  return {};
}

// Standard input.
Status Spawner::input() {
  switch (cmd.in.kind()) {
    case Stdio::Kind::kNull: {
      int fd = opened.Add(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (fd < 0) return Fail(base::SysError("open /dev/null", errno));
      child.push_back({0, fd});
      return {};
    }
    case Stdio::Kind::kInherit: child.push_back({0, 0}); return {};
    case Stdio::Kind::kPipe:
    case Stdio::Kind::kText: {
      auto p = MakePipe();
      if (!p) return Fail(p.error());
      opened.Add(p->r);
      opened.Add(p->w);
      child.push_back({0, p->r});
      (cmd.in.kind() == Stdio::Kind::kPipe ? in_parent : feed_fd) = p->w;
      return {};
    }
    case Stdio::Kind::kFile: {
      int fd = opened.Add(::open(cmd.in.path().c_str(), O_RDONLY | O_CLOEXEC));
      if (fd < 0) return Fail(base::SysError("open " + cmd.in.path(), errno));
      child.push_back({0, fd});
      return {};
    }
    case Stdio::Kind::kFd: child.push_back({0, cmd.in.fd()}); return {};
    default: return Fail("exec: standard input cannot be an output sink");
  }
}

// Standard output and standard error, then the extra files.
Status Spawner::outputs() {
  int out_src = -1;
  for (int target : {1, 2}) {
    const Stdio& st = target == 1 ? cmd.out : cmd.err;
    int src = -1;
    switch (st.kind()) {
      case Stdio::Kind::kNull:
        src = opened.Add(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (src < 0) return Fail(base::SysError("open /dev/null", errno));
        break;
      case Stdio::Kind::kInherit: src = target; break;
      case Stdio::Kind::kPipe:
      case Stdio::Kind::kWriter: {
        auto p = MakePipe();
        if (!p) return Fail(p.error());
        opened.Add(p->r);
        opened.Add(p->w);
        src = p->w;
        if (st.kind() == Stdio::Kind::kPipe) {
          (target == 1 ? out_parent : err_parent) = p->r;
        } else {
          sinks.emplace_back(p->r, st.writer());
        }
        break;
      }
      case Stdio::Kind::kFile: {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (st.append() ? O_APPEND : O_TRUNC);
        src = opened.Add(::open(st.path().c_str(), flags, 0644));
        if (src < 0) return Fail(base::SysError("open " + st.path(), errno));
        break;
      }
      case Stdio::Kind::kFd: src = st.fd(); break;
      case Stdio::Kind::kSameAsStdout:
        if (target != 2) return Fail("exec: standard output cannot follow itself");
        src = out_src;
        break;
      case Stdio::Kind::kText: return Fail("exec: an output cannot be fed text");
    }
    if (target == 1) out_src = src;
    child.push_back({target, src});
  }
  for (std::size_t i = 0; i < cmd.extra_files.size(); ++i) {
    child.push_back({static_cast<int>(3 + i), cmd.extra_files[i]});
  }
  first_free = 3 + static_cast<int>(cmd.extra_files.size());
  return {};
}

// Moves every source above the target range so that no dup2 overwrites a later source.
Status Spawner::raiseSources() {
  for (auto& c : child) {
    if (c.src >= first_free) continue;
    int high = ::fcntl(c.src, F_DUPFD_CLOEXEC, first_free);
    if (high < 0) {
      if (c.target <= 2 && errno == EBADF) {
        // An inherited standard stream that this process has closed: give the child /dev/null.
        high = ::open("/dev/null", c.target == 0 ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CLOEXEC);
      }
      if (high < 0) return Fail(base::SysError(fmt::format("dup fd {}", c.src), errno));
    }
    opened.Add(high);
    c.src = high;
  }
  return {};
}

// The spawn itself: descriptors, folder, process group or session, signal mask and defaults,
// arguments and a snapshot of the environment; the child is registered before it can be reaped.
Result<std::shared_ptr<Process::State>> Spawner::spawn() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};
  for (const auto& c : child) posix_spawn_file_actions_adddup2(&actions, c.src, c.target);
  posix_spawn_file_actions_addclosefrom_np(&actions, first_free);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  uint32_t cflags = cmd.attr ? cmd.attr->creation_flags : 0;
  new_session = (cflags & kDetachedProcess) != 0;
  new_group = (cflags & kCreateNewProcessGroup) != 0;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader also leads its own group
  } else if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (cmd.ignore_sigpipe && InheritableSigpipeIgnore()) sigdelset(&all, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (auto& a : cmd.launcher) argv.push_back(a.data());
  if (!cmd.launcher.empty()) argv.push_back(exec_path.data());
  argv.push_back(cmd.path.data());
  for (auto& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string& spawn_path = cmd.launcher.empty() ? exec_path : cmd.launcher[0];
  // A snapshot taken under the environment lock (the live table may change while we spawn),
  // with repeated names resolved as the last entry wins.
  std::vector<std::string> env_list = DedupEnv(cmd.env ? *cmd.env : base::env::Environ());
  std::vector<char*> envp;
  for (auto& e : env_list) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto state = std::make_shared<Process::State>();
  pid_t pid = 0;
  detail::ChildRegistry& reg = detail::Children();
  std::lock_guard lk(reg.mu);
  int rc = ::posix_spawn(&pid, spawn_path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return Fail(base::SysError("fork/exec " + spawn_path, rc));
  reg.children[pid] = state;
  state->pid = pid;
  return state;
}

// A Writer sink: copies the child's output to fn until the end or the stop signal.
void StartSinkCopier(Process::State* raw, int fd, std::function<void(std::string_view)> fn) {
  const int stop_fd = raw->stop_efd;
  raw->copiers_running++;
  raw->copiers.emplace_back([raw, stop_fd, fd, fn = std::move(fn)] {
    char buf[16384];
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (fn) fn(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
    ::close(fd);
    raw->CopierDone();
  });
}

// A Text input: feeds data to the child until it is written, the child closes its input, or the
// stop signal.
void StartFeeder(Process::State* raw, int fd, std::string data) {
  const int stop_fd = raw->stop_efd;
  raw->copiers_running++;
  raw->copiers.emplace_back([raw, stop_fd, fd, data = std::move(data)] {
    SigpipeGuard guard;
    std::size_t off = 0;
    while (off < data.size()) {
      struct pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) break;
      std::size_t chunk = std::min<std::size_t>(data.size() - off, PIPE_BUF);
      ssize_t n = ::write(fd, data.data() + off, chunk);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && errno == EPIPE) guard.SawEpipe();
      break;  // the child closed its input: what it did not read is dropped
    }
    ::close(fd);
    raw->CopierDone();
  });
}

// Binds the context: its end runs the cancel action once while the child has not been reaped.
void BindContext(const std::shared_ptr<Process::State>& state) {
  std::weak_ptr<Process::State> weak = state;
  state->cb_id = state->context.OnDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      if (s->reaped || s->canceled) return;
      s->canceled = true;
      s->cancel_cause = s->context.Err();
      s->cancel_time = Clock::now();
    }
    Process p(s);
    if (s->cancel) {
      (void)s->cancel(p);
    } else {
      (void)p.Kill();
    }
    SignalEvent(s->cancel_efd);
  });
}

}  // namespace

Result<Process> Start(Command cmd) {
  if (cmd.start_error) return Fail(*cmd.start_error);
  if (cmd.context.Done()) return Fail(cmd.context.Err().value_or(base::kCanceled));
  if (cmd.path.empty()) return Fail("exec: no command");
  if (auto st = RefuseNul(cmd); !st) return Fail(st.error());
  Spawner sp(cmd);
  for (auto stage : {&Spawner::program, &Spawner::input, &Spawner::outputs, &Spawner::raiseSources}) {
    if (auto st = (sp.*stage)(); !st) return Fail(st.error());
  }
  auto spawned = sp.spawn();
  if (!spawned) return Fail(spawned.error());
  auto state = *spawned;
  const pid_t pid = state->pid;
  state->pgid = (sp.new_group || sp.new_session) ? pid : 0;
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd >= 0) ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
  state->cancel_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->stop_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->wait_delay = cmd.wait_delay;
  state->cancel = std::move(cmd.cancel);
  state->context = cmd.context;
  for (int fd : {sp.in_parent, sp.out_parent, sp.err_parent, sp.feed_fd}) sp.release(fd);
  for (auto& s : sp.sinks) sp.release(s.first);
  state->in_fd = sp.in_parent;
  state->out_fd = sp.out_parent;
  state->err_fd = sp.err_parent;
  // The spawner now holds only the child's ends and temporary copies; they close on return.
  for (auto& [fd, fn] : sp.sinks) StartSinkCopier(state.get(), fd, std::move(fn));
  if (sp.feed_fd >= 0) StartFeeder(state.get(), sp.feed_fd, cmd.in.text());
  BindContext(state);
  return Process(std::move(state));
}

Status Run(Command cmd) {
  auto p = Start(std::move(cmd));
  if (!p) return Fail(p.error());
  auto st = p->Wait();
  if (!st) return Fail(st.error());
  return st->Err();
}

namespace {
std::pair<std::string, Status> Collect(Command cmd, bool combined) {
  auto buf = std::make_shared<std::string>();
  cmd.out = Stdio::Writer([buf](std::string_view chunk) { buf->append(chunk); });
  if (combined) cmd.err = Stdio::SameAsStdout();
  Status status = Run(std::move(cmd));
  return {std::move(*buf), std::move(status)};
}
}  // namespace

std::pair<std::string, Status> Output(Command cmd) { return Collect(std::move(cmd), false); }
std::pair<std::string, Status> CombinedOutput(Command cmd) { return Collect(std::move(cmd), true); }

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutable(n)) return n;
    return Fail(fmt::format("exec: \"{}\": executable file not found", n));
  }
  if (!n.empty()) {
    for (const auto& dir : base::Split(path_list, ":")) {
      if (dir.empty() || dir[0] != '/') continue;  // a relative entry would run whatever sits in the cwd
      std::string candidate = dir.back() == '/' ? dir + n : dir + "/" + n;
      if (IsExecutable(candidate)) return candidate;
    }
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", n));
}

Result<std::string> LookPath(std::string_view name) { return LookPath(name, base::env::GetOr("PATH")); }

Status WriteAll(const base::Context& ctx, int fd, std::string_view data) {
  if (fd < 0) return Fail(base::SysError("write", EBADF));
  ContextFd cfd(ctx);
  SigpipeGuard guard;
  std::size_t off = 0;
  while (off < data.size()) {
    if (ctx.Done()) return Fail(ctx.Err().value_or(base::kCanceled));
    struct pollfd fds[2] = {{fd, POLLOUT, 0}, {cfd.fd(), POLLIN, 0}};
    if (::poll(fds, cfd.fd() >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("poll", errno));
    }
    if (fds[1].revents & POLLIN) continue;  // the context ended: reported above
    std::size_t chunk = std::min<std::size_t>(data.size() - off, PIPE_BUF);
    ssize_t n = ::write(fd, data.data() + off, chunk);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      int e = n < 0 ? errno : EIO;
      if (e == EPIPE) guard.SawEpipe();
      return Fail(base::SysError("write", e));
    }
  }
  return {};
}

Result<std::string> ReadSome(const base::Context& ctx, int fd, std::size_t max) {
  if (fd < 0) return Fail(base::SysError("read", EBADF));
  ContextFd cfd(ctx);
  std::string buf(std::max<std::size_t>(max, 1), '\0');
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err().value_or(base::kCanceled));
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {cfd.fd(), POLLIN, 0}};
    if (::poll(fds, cfd.fd() >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("poll", errno));
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(base::SysError("read", errno));
  }
}

}  // namespace tovrani::procgroup
