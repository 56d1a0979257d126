/*
 * Checks cancellation, deadlines and value lookup on contexts, then the bounded channel and error
 * wrapping. The tests build chains of contexts, end them by hand or by timer, and inspect the
 * state, cause and callbacks left behind. WaitFor gets limits far longer than the expected delay,
 * so a slow machine passes while a lost wake-up fails.
 */
#include "base/context.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.hpp"

namespace tovrani::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenButNotDetached) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // The value layer between the two is not cancelable itself; linking the child walks past it to
  // reach parent.
  auto [child, cancel_child] = WithCancel(WithValue(parent, "who", std::string("me")));
  Context detached = WithoutCancel(child);
  std::atomic<int> fired{0};
  child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  // Cancelling runs the callbacks on this thread before it returns, so the child and the counter
  // can be checked without waiting.
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), kCanceled));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value<std::string>("who"), nullptr);
  EXPECT_EQ(*detached.Value<std::string>("who"), "me");
  // Callbacks added after the end run at once.
  child.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsWaitsAndChannelReceives) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  Chan<int> ch(1);
  auto start = Clock::now();
  // Nothing is ever sent and the channel stays open, so only the deadline can end this receive.
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 5s);
  auto [c2, cancel2] = WithCancel(Context::Background());
  std::jthread t([&, cancel2 = cancel2] {
    std::this_thread::sleep_for(20ms);
    cancel2.WithCause(Error::Sentinel("custom stop"));
  });
  EXPECT_TRUE(c2.WaitFor(10s));
  EXPECT_EQ(c2.Err()->Message(), "custom stop");
}

TEST(Chan, BoundedTrySendAndCloseDrains) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  // Closing refuses new values but keeps queued ones: 1 and 2 still come out, and only then does
  // Recv return nullopt.
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_FALSE(ch.Recv().has_value());
}

TEST(Error, WrapKeepsCauseInspectable) {
  const Error sentinel = Error::Sentinel("not found");
  struct Status404 {
    int code;
  };
  Error e = Wrap("config", Wrap("open", Error("inner").WithDetail(Status404{404})));
  Error w = Wrap("load", sentinel);
  EXPECT_EQ(e.Message(), "config: open: inner");
  EXPECT_TRUE(Is(w, sentinel));
  EXPECT_FALSE(Is(e, sentinel));
  // The detail was attached to the innermost error, and As has to find it beneath two wraps.
  ASSERT_NE(As<Status404>(e), nullptr);
  EXPECT_EQ(As<Status404>(e)->code, 404);
}

}  // namespace
}  // namespace tovrani::base

namespace tovrani::base {
namespace {

TEST(Context, ManyEarlyCancelledTimeoutsStayCorrect) {
  // Far deadlines cancelled at once exercise the timer queue's sweep; a short one still fires.
  for (int i = 0; i < 5000; ++i) {
    // A sweep starts at 2 * 512 = 1024 queued entries, so 5000 rounds cross that mark several
    // times.
    auto [c, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
    cancel();
    ASSERT_TRUE(c.Done());
  }
  auto [c, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(Is(*c.Err(), kDeadlineExceeded));
}

TEST(Context, DeadlinesSetBehindTheEarliestStillFire) {
  // The timer thread is woken only for a new earliest deadline; the ones behind it are found
  // when it wakes for that one.
  auto [soon, c1] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto [later, c2] = WithTimeout(Context::Background(), std::chrono::milliseconds(40));
  auto [between, c3] = WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  for (const Context* c : {&soon, &between, &later}) {
    EXPECT_TRUE(c->WaitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(Is(*c->Err(), kDeadlineExceeded));
  }
}

}  // namespace
}  // namespace tovrani::base
