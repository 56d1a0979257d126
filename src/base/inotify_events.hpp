#pragma once
// The one reader of a non-blocking inotify descriptor's queued events, shared by the watches
// that ask about a few names in a folder.
#include <functional>

struct inotify_event;

namespace tovrani::base {

// Reads every event queued on fd and hands each to each, until none is left (EAGAIN); false when
// the descriptor failed or ended instead.
bool ReadQueuedEvents(int fd, const std::function<void(const inotify_event&)>& each);

}  // namespace tovrani::base
