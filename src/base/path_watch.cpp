#include "base/path_watch.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tovrani::base {

struct PathWatch::State {
  std::atomic<uint64_t> changes{0};
  // Guarded by the watcher's lock: what is watched, and each watch descriptor's names for it.
  std::vector<std::string> paths;
  std::map<int, std::set<std::string, std::less<>>> names;
  bool on_the_way = false;  // a folder on the way to a path is watched, not yet the path's own
};

namespace {

using State = PathWatch::State;

// The one inotify descriptor of the process and the thread that reads it, for every watch. It is
// made before any watch and goes after the last (static objects end in the reverse order of
// their making), stopping and joining its thread.
class Watcher {
 public:
  static Watcher& Get() {
    static Watcher w;
    return w;
  }
  ~Watcher() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
  }

  bool Watch(State& s, const std::vector<std::string>& paths, const std::vector<std::string>& written) {
    namespace fs = std::filesystem;
    std::lock_guard lk(mu_);
    DropLocked(s);
    if (!StartLocked()) return false;
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    for (const auto& p : paths) {
      fs::path dir = fs::path(p).parent_path();
      std::string name = fs::path(p).filename().string();
      for (;;) {
        const int wd = ::inotify_add_watch(fd_, dir.empty() ? "." : dir.c_str(), kMask);
        if (wd >= 0) {
          Own(s, wd, name);
          break;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || dir.empty() || dir.parent_path() == dir) {
          DropLocked(s);
          return false;
        }
        name = dir.filename().string();
        dir = dir.parent_path();
        s.on_the_way = true;
      }
    }
    for (const auto& p : written) {
      const int wd = ::inotify_add_watch(fd_, p.c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
      if (wd < 0) {
        DropLocked(s);
        return false;
      }
      Own(s, wd, "");  // the file itself
    }
    s.paths = paths;
    s.paths.insert(s.paths.end(), written.begin(), written.end());
    return true;
  }

  bool Watching(const State& s, const std::vector<std::string>& paths) const {
    std::lock_guard lk(mu_);
    return fd_ >= 0 && !s.paths.empty() && s.paths == paths;
  }

  bool Watching(const State& s) const {
    std::lock_guard lk(mu_);
    return fd_ >= 0 && !s.paths.empty();
  }

  void Drop(State& s) {
    std::lock_guard lk(mu_);
    DropLocked(s);
  }

 private:
  Watcher() = default;

  void Own(State& s, int wd, const std::string& name) {
    s.names[wd].insert(name);
    auto& owners = owners_[wd];
    if (std::find(owners.begin(), owners.end(), &s) == owners.end()) owners.push_back(&s);
  }

  bool StartLocked() {
    if (fd_ == -1) {
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      stop_ = fd_ < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (stop_ < 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -2;  // not asked again: the callers' own checks decide in this process
        return false;
      }
      thread_ = std::thread([this] { Run(); });
    }
    return fd_ >= 0;
  }

  void Run() {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      std::lock_guard lk(mu_);
      if (!DrainLocked()) {
        // The descriptor failed: nothing is watched from here on, and the callers' checks decide.
        for (const auto& [wd, owners] : owners_) {
          for (State* s : owners) Lost(*s);
        }
        owners_.clear();
        ::close(fd_);
        fd_ = -2;
        return;
      }
    }
  }

  // A watch whose folder went, or whose events were lost: counted, and watched again at its
  // owner's next Watch.
  static void Lost(State& s) {
    s.changes.fetch_add(1, std::memory_order_acq_rel);
    s.paths.clear();
  }

  // Reads and counts the queued events; false when the descriptor failed.
  bool DrainLocked() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        Count(*e);
      }
      // A read that left room for another event took all there were.
      if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return true;
    }
  }

  void Count(const inotify_event& e) {
    if (e.mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) {
      for (const auto& [wd, owners] : owners_) {
        for (State* s : owners) Lost(*s);
      }
      return;
    }
    const auto it = owners_.find(e.wd);
    if (it == owners_.end()) return;  // a watch dropped since
    if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      for (State* s : it->second) Lost(*s);
      return;
    }
    // An event without a name is about the watched file itself.
    const std::string_view name = e.len == 0 ? std::string_view() : std::string_view(e.name);
    for (State* s : it->second) {
      auto names = s->names.find(e.wd);
      if (names != s->names.end() && names->second.contains(name)) {
        s->changes.fetch_add(1, std::memory_order_acq_rel);
        // A folder made on the way: watched again, deeper, at the owner's next Watch.
        if (s->on_the_way) s->paths.clear();
      }
    }
  }

  void DropLocked(State& s) {
    for (const auto& [wd, names] : s.names) {
      auto it = owners_.find(wd);
      if (it == owners_.end()) continue;
      std::erase(it->second, &s);
      if (it->second.empty()) {
        if (fd_ >= 0) ::inotify_rm_watch(fd_, wd);
        owners_.erase(it);
      }
    }
    s.names.clear();
    s.paths.clear();
    s.on_the_way = false;
  }

  mutable std::mutex mu_;
  int fd_ = -1;    // -2: inotify could not be had
  int stop_ = -1;  // eventfd that ends the thread
  std::thread thread_;
  std::map<int, std::vector<State*>> owners_;  // watch descriptor → the watches that use it
};

}  // namespace

PathWatch::PathWatch() : state_(std::make_unique<State>()) {
  (void)Watcher::Get();  // made first, so that it outlives this watch
}

PathWatch::~PathWatch() { Watcher::Get().Drop(*state_); }

bool PathWatch::Watch(const std::vector<std::string>& paths, const std::vector<std::string>& written) {
  return Watcher::Get().Watch(*state_, paths, written);
}

bool PathWatch::Watching(const std::vector<std::string>& paths) const {
  return Watcher::Get().Watching(*state_, paths);
}

bool PathWatch::Watching() const { return Watcher::Get().Watching(*state_); }

uint64_t PathWatch::Changes() const { return state_->changes.load(std::memory_order_acquire); }

void PathWatch::Note() { state_->changes.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace tovrani::base
