#pragma once
// A timer clock whose time moves only when the test moves it. Its waits look again every
// millisecond, so a move is never missed.
#include <atomic>
#include <chrono>

#include "base/timers.hpp"

namespace tovrani::testing {

class ManualClock {
 public:
  base::TimerClock Clock() {
    return base::TimerClock{
        .now = [this] { return Now(); },
        .wait_until =
            [this](std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::TimerClock::TimePoint due,
                   const std::function<bool()>& done) {
              while (!done()) {
                if (Now() >= due) return false;
                cv.wait_for(lk, std::chrono::milliseconds(1));
              }
              return true;
            },
    };
  }
  base::TimerClock::TimePoint Now() const {
    return base::TimerClock::TimePoint(std::chrono::nanoseconds(offset_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<std::chrono::nanoseconds::rep> offset_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace tovrani::testing
