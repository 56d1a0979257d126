/*
 * Drains a non-blocking inotify descriptor through a stack buffer and hands each event to the
 * callback in place, so a callback must copy whatever it wants to keep after it returns.
 */
#include "base/inotify_events.hpp"

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace tovrani::base {

bool ReadQueuedEvents(int fd, const std::function<void(const inotify_event&)>& each) {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      each(*e);
      // len includes the name's padding, so this lands on the next event's header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    // A read that left room for another event took all there were.
    if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return true;
  }
}

}  // namespace tovrani::base
