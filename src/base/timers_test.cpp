#include "base/timers.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/manual_clock.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::base {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ManualClock;

// What the callbacks did, in order; read by the test thread while the timer thread writes.
struct Log {
  std::mutex mu;
  std::vector<std::string> ran;
  std::function<void()> Add(std::string name) {
    return [this, name] {
      std::lock_guard lk(mu);
      ran.push_back(name);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return ran;
  }
  // A timer due now: once it has run, every timer due before it has run too.
  void Settle(Timers& t, ManualClock& c, const std::string& name = "probe") {
    std::promise<void> ran_probe;
    t.At(c.Now(), [&] {
      Add(name)();
      ran_probe.set_value();
    });
    ran_probe.get_future().wait();
  }
};

TEST(Timers, RunInTheOrderOfTheirTimesAndNeverEarly) {
  ManualClock clock;
  Timers t(clock.Clock());
  Log log;
  const auto t0 = clock.Now();
  t.At(t0 + 30ms, log.Add("30"));
  t.At(t0 + 10ms, log.Add("10a"));
  t.At(t0 + 20ms, log.Add("20"));
  t.At(t0 + 10ms, log.Add("10b"));  // same time: after the one set first
  clock.Advance(9ms);
  log.Settle(t, clock, "at 9");
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"at 9"}));
  clock.Advance(11ms);
  log.Settle(t, clock, "at 20");
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"at 9", "10a", "10b", "20", "at 20"}));
  // A time already past runs at once, and a timer set earlier than the one waited for wakes the loop.
  t.At(t0, log.Add("past"));
  t.At(clock.Now() + 5ms, log.Add("25"));
  clock.Advance(5ms);
  log.Settle(t, clock, "at 25");
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"at 9", "10a", "10b", "20", "at 20", "past", "25", "at 25"}));
  clock.Advance(5ms);
  log.Settle(t, clock, "at 30");
  EXPECT_EQ(log.Get().back(), "at 30");
  EXPECT_EQ(log.Get()[log.Get().size() - 2], "30");
}

TEST(Timers, CancelBeforeTheTimeRemovesIt) {
  ManualClock clock;
  Timers t(clock.Clock());
  Log log;
  auto gone = t.After(10ms, log.Add("cancelled"));
  auto waited = t.After(10ms, log.Add("cancelled and waited"));
  auto kept = t.After(10ms, log.Add("kept"));
  EXPECT_TRUE(t.Cancel(gone));
  EXPECT_TRUE(t.CancelAndWait(waited));
  EXPECT_FALSE(t.Cancel(gone));  // once only
  EXPECT_FALSE(t.Cancel(0));
  EXPECT_FALSE(t.CancelAndWait(0));
  clock.Advance(10ms);
  log.Settle(t, clock);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"kept", "probe"}));
  EXPECT_FALSE(t.Cancel(kept));  // ran already
  EXPECT_FALSE(t.CancelAndWait(kept));
}

// Cancelled from another thread just as it comes due: either it never runs, or it has returned
// by the time CancelAndWait does.
TEST(Timers, CancelRacingTheTimeNeverLeavesACallbackBehind) {
  Timers t;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto h = t.After(std::chrono::microseconds(rng() % 200), [started, finished] {
      started->store(true);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      finished->store(true);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    if (t.CancelAndWait(h)) {
      EXPECT_FALSE(started->load()) << i;
    } else {
      EXPECT_TRUE(finished->load()) << i;
    }
  }
  // A removed callback stays removed: nothing left in the queue runs later.
  std::promise<void> last;
  t.After(0ms, [&] { last.set_value(); });
  last.get_future().wait();
}

TEST(Timers, ManyTimersFromManyThreadsRunOnceEachInTimeOrder) {
  ManualClock clock;
  Timers t(clock.Clock());
  const auto t0 = clock.Now();
  std::mutex mu;
  std::vector<std::pair<Timers::TimePoint, Timers::Handle>> ran;
  std::vector<std::pair<Timers::TimePoint, Timers::Handle>> expected;
  std::vector<std::thread> setters;
  for (int k = 0; k < 8; ++k) {
    setters.emplace_back([&, k] {
      std::mt19937 rng(k);
      for (int i = 0; i < 500; ++i) {
        auto due = t0 + std::chrono::milliseconds(1 + rng() % 50);
        auto cell = std::make_shared<Timers::Handle>(0);
        std::unique_lock lk(mu);  // the handle is known before the callback can look at it
        *cell = t.At(due, [&, due, cell] {
          std::lock_guard l(mu);
          ran.emplace_back(due, *cell);
        });
        if (i % 3 == 0) {
          lk.unlock();
          EXPECT_TRUE(t.Cancel(*cell));
        } else {
          expected.emplace_back(due, *cell);
        }
      }
    });
  }
  for (auto& s : setters) s.join();
  clock.Advance(60ms);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return ran.size() >= expected.size();
  }));
  Log log;
  log.Settle(t, clock);
  std::lock_guard lk(mu);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ran, expected);
}

TEST(Timers, GoingAwayDropsPendingTimersAndLetsARunningOneFinish) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> pending_ran{false};
  std::atomic<bool> started{false}, finished{false};
  {
    Timers t;
    t.After(1h, [held, &pending_ran] { pending_ran = true; });
    held.reset();
    t.After(0ms, [&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(pending_ran.load());
  EXPECT_TRUE(watch.expired());  // what the dropped callback held is released
}

// A callback may set timers and cancel its own without waiting on itself.
TEST(Timers, CallbacksSetAndCancelTimers) {
  ManualClock clock;
  Timers t(clock.Clock());
  Log log;
  Timers::Handle self = 0;
  std::promise<void> done;
  self = t.After(1ms, [&] {
    EXPECT_FALSE(t.CancelAndWait(self));
    t.After(1ms, [&] {
      log.Add("chained")();
      done.set_value();
    });
  });
  clock.Advance(1ms);
  log.Settle(t, clock, "between");
  clock.Advance(1ms);
  done.get_future().wait();
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"between", "chained"}));
}

}  // namespace
}  // namespace tovrani::base
