/*
 * Keeps a flag that says whether a path still leads to a given device and inode. Start sets up the
 * descriptors and the folder watch, checks the path once, and only then starts the thread. The
 * thread sleeps in poll and runs Check again when Relevant finds an event that could matter.
 */
#include "base/named_file_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/inotify_events.hpp"

namespace tovrani::base {

std::unique_ptr<NamedFileWatch> NamedFileWatch::Start(const std::filesystem::path& path, uint64_t dev, uint64_t ino) {
  std::unique_ptr<NamedFileWatch> w(new NamedFileWatch());
  w->path_ = path;
  w->name_ = path.filename().string();
  w->dev_ = dev;
  w->ino_ = ino;
  w->events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  w->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // An early return destroys w, whose destructor closes whichever descriptor was opened.
  if (w->events_ < 0 || w->wake_ < 0) return nullptr;
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  constexpr uint32_t kMask =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(w->events_, dir.c_str(), kMask) < 0) return nullptr;
  // What happened between the file's opening and the watch is seen too.
  w->Check();
  w->thread_ = std::jthread([raw = w.get()](const std::stop_token& stop) { raw->Loop(stop); });
  return w;
}

NamedFileWatch::~NamedFileWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // The thread's poll has no timeout, so the stop request alone would not wake it; this write
    // does.
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (events_ >= 0) ::close(events_);
  if (wake_ >= 0) ::close(wake_);
}

void NamedFileWatch::Check() {
  struct stat st {};
  // Inode numbers are unique only within one device, so both must match. A stat that fails for
  // whatever reason counts as gone.
  const bool same = ::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev_ &&
                    static_cast<uint64_t>(st.st_ino) == ino_;
  gone_.store(!same, std::memory_order_release);
}

void NamedFileWatch::Loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    bool ended = false;
    if (Relevant(ended)) Check();
    // The folder itself went: nothing more will be told about it.
    if (ended) return;
  }
}

bool NamedFileWatch::Relevant(bool& ended) {
  bool relevant = false;
  (void)ReadQueuedEvents(events_, [&](const inotify_event& e) {
    // An overflow event carries no name, and an event about the file may be among those lost, so
    // it forces a check.
    if (e.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) relevant = true;
    if (e.mask & IN_IGNORED) ended = true;
    if (e.len > 0 && name_ == e.name) relevant = true;
  });
  return relevant;
}

}  // namespace tovrani::base
