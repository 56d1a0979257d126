/*
 * Runs callbacks on one thread, taken from a map ordered by time and handle, with the mutex
 * released during each call. A second index from handle to time lets a cancel rebuild the map key,
 * so both containers change together under the mutex. Setters wake the loop through a counter, and
 * the loop signals each finished callback so that a waiting cancel can return.
 */
#include "base/timers.hpp"

#include <cstdio>
#include <exception>

namespace tovrani::base {

TimerClock TimerClock::Real() {
  return TimerClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .wait_until = [](std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint due,
                       const std::function<bool()>& done) { return cv.wait_until(lk, due, done); },
  };
}

Timers::Timers(TimerClock clock) : clock_(std::move(clock)) {
  thread_ = std::thread([this] { Loop(); });
}

Timers::~Timers() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The timed wait in Loop tests only this counter, so stopping_ alone would not end it.
    ++wake_;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Timers::Handle Timers::At(TimePoint due, std::function<void()> fn) {
  Handle h;
  bool earliest;
  {
    std::lock_guard lk(mu_);
    h = ++next_;
    earliest = queue_.empty() || due < queue_.begin()->first.first;
    queue_.emplace(Key{due, h}, std::move(fn));
    pending_.emplace(h, due);
    // A later timer needs no wake-up: the loop finds it when the earlier one is done.
    if (earliest) ++wake_;
  }
  if (earliest) cv_.notify_all();
  return h;
}

bool Timers::Cancel(Handle h) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(h);
  if (it == pending_.end()) return false;
  queue_.erase(Key{it->second, h});
  pending_.erase(it);
  return true;
}

bool Timers::CancelAndWait(Handle h) {
  std::unique_lock lk(mu_);
  if (auto it = pending_.find(h); it != pending_.end()) {
    queue_.erase(Key{it->second, h});
    pending_.erase(it);
    return true;
  }
  // A callback that cancels itself would wait here for its own return, so the timer thread skips
  // the wait.
  if (h != 0 && std::this_thread::get_id() != thread_.get_id()) {
    done_cv_.wait(lk, [&] { return running_ != h; });
  }
  return false;
}

void Timers::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      continue;
    }
    const TimePoint due = queue_.begin()->first.first;
    // Taken under the lock before waiting, so a raise during the wait shows as a difference.
    const uint64_t seen = wake_;
    if (clock_.now() < due && clock_.wait_until(lk, cv_, due, [&] { return wake_ != seen; })) continue;
    // The first timer may have been cancelled while waiting: look again at what is first now.
    auto it = queue_.begin();
    if (it == queue_.end() || clock_.now() < it->first.first) continue;
    std::function<void()> fn = std::move(it->second);
    running_ = it->first.second;
    // Out of pending_ before the unlock: from here Cancel gives false, and running_ is what
    // CancelAndWait watches.
    pending_.erase(running_);
    queue_.erase(it);
    lk.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tovrani: a timer callback failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tovrani: a timer callback failed\n");
    }
    fn = nullptr;  // what it captured goes before a waiting canceller returns
    lk.lock();
    running_ = 0;
    done_cv_.notify_all();
  }
}

}  // namespace tovrani::base
