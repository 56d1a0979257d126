#include "base/taskgroup.hpp"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/chan.hpp"

namespace tovrani::base {
namespace {

// Tasks that block until the test lets each one go.
struct Gate {
  Chan<int> release{16};
  Chan<std::string> started{16};
  TaskGroup::Task Task(std::string name) {
    return [this, name](const Context& ctx) {
      started.TrySend(name);
      release.Recv(ctx);
    };
  }
};

TEST(TaskGroup, BoundRefusesQueuesOrWaitsAsAsked) {
  Gate gate;
  TaskGroup group(2);
  ASSERT_TRUE(group.Go(gate.Task("a")));
  ASSERT_TRUE(group.Go(gate.Task("b")));
  gate.started.Recv(Context::Background());
  gate.started.Recv(Context::Background());
  EXPECT_EQ(group.Running(), 2u);

  EXPECT_FALSE(group.Go(gate.Task("refused"), TaskGroup::WhenFull::kRefuse));
  ASSERT_TRUE(group.Go(gate.Task("queued"), TaskGroup::WhenFull::kQueue));

  // A waiting caller is let in only once a running task has ended.
  std::atomic<bool> first_released{false};
  auto waiter = std::async(std::launch::async, [&] {
    return group.Go([&](const Context&) { EXPECT_TRUE(first_released.load()); }, TaskGroup::WhenFull::kWait);
  });
  first_released = true;
  gate.release.Send(1);
  EXPECT_EQ(*gate.started.Recv(Context::Background()), "queued");
  gate.release.Send(1);
  gate.release.Send(1);
  EXPECT_TRUE(waiter.get());
  group.Wait();
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_FALSE(gate.started.TryRecv().has_value());  // the refused task never ran
}

TEST(TaskGroup, StopCancelsTasksWakesWaitersAndRefusesNewWork) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  TaskGroup group(1, parent);
  Chan<std::string> causes(4);
  Chan<int> started(4);
  ASSERT_TRUE(group.Go([&](const Context& ctx) {
    started.TrySend(1);
    ctx.Wait();
    causes.TrySend(ctx.Err()->Message());
  }));
  started.Recv(Context::Background());
  auto blocked = std::async(std::launch::async,
                            [&] { return group.Go([](const Context&) { ADD_FAILURE() << "ran after Stop"; }); });
  group.Stop();
  EXPECT_FALSE(blocked.get());
  group.Wait();
  EXPECT_EQ(*causes.TryRecv(), "context canceled");
  EXPECT_FALSE(group.Go([](const Context&) {}));
  EXPECT_FALSE(parent.Done());  // the group's cancel stays inside the group
}

TEST(TaskGroup, ParentEndAndDestructionReachEveryTask) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  {
    TaskGroup group(0, parent);
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(group.Go([&](const Context& ctx) {
        ctx.Wait();
        ended++;
      }));
    }
    cancel_parent();
    group.Wait();
    EXPECT_EQ(ended.load(), 3);
    ASSERT_TRUE(group.Go([&](const Context& ctx) {
      EXPECT_TRUE(ctx.Done());
      ended++;
    }));
  }  // the destructor joins the last task
  EXPECT_EQ(ended.load(), 4);
}

// A task given after another has ended runs on that task's thread, which waits for it; Wait
// ends such a waiting thread at once.
TEST(TaskGroup, AnEndedTasksThreadTakesTheNextTask) {
  TaskGroup group(2);
  Chan<std::thread::id> ran(4);
  auto task = [&](const Context&) { ran.TrySend(std::this_thread::get_id()); };
  ASSERT_TRUE(group.Go(task));
  const auto first = *ran.Recv(Context::Background());
  while (group.Running() != 0) std::this_thread::yield();
  ASSERT_TRUE(group.Go(task));
  EXPECT_EQ(*ran.Recv(Context::Background()), first);
  while (group.Running() != 0) std::this_thread::yield();
  const auto before = std::chrono::steady_clock::now();
  group.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - before, TaskGroup::kIdle);
}

}  // namespace
}  // namespace tovrani::base
