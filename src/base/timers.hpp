#pragma once
// One thread that runs timed callbacks for everyone: stall guards, tool heartbeats, the cancel
// watchers of turns, model reclaim timers. The owner of a long-lived object creates one and
// hands it down, so a turn or a call starts no thread of its own for its timers.
//
// Callbacks run one at a time on the timer thread, in the order of their times (timers set
// for the same time in the order they were set). They must be short: a callback that blocks
// holds back every other timer. A callback may set and cancel timers, its own included.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tovrani::base {

// What timers read the time from and wait on; tests give one whose time moves only when they
// move it.
struct TimerClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  // Waits on cv (lk held) until done() holds or now() reaches due; done()'s last value.
  std::function<bool(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint due,
                     const std::function<bool()>& done)>
      wait_until;
  static TimerClock Real();
};

class Timers {
 public:
  using TimePoint = TimerClock::TimePoint;
  using Handle = uint64_t;  // 0 is no timer

  explicit Timers(TimerClock clock = TimerClock::Real());
  // Pending timers are dropped without running; a callback running now finishes first. Must
  // not be called from one of its own callbacks.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs fn at due (at once when due has passed).
  Handle At(TimePoint due, std::function<void()> fn);
  Handle After(std::chrono::nanoseconds d, std::function<void()> fn) { return At(Now() + d, std::move(fn)); }
  // Removes a pending timer; true when it had not started. Never waits.
  bool Cancel(Handle h);
  // Cancel, and when the callback is running, waits until it has returned (except on the timer
  // thread itself). Once it returns the callback neither runs nor will run.
  bool CancelAndWait(Handle h);
  TimePoint Now() const { return clock_.now(); }

 private:
  void Loop();
  using Key = std::pair<TimePoint, Handle>;
  TimerClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;       // the loop's wake-up: an earlier timer or the end
  std::condition_variable done_cv_;  // a callback returned
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<Handle, TimePoint> pending_;
  Handle next_ = 0;
  Handle running_ = 0;
  uint64_t wake_ = 0;  // raised when the loop must look at the queue again
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovrani::base
