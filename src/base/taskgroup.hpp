#pragma once
// A bounded group of short-lived tasks owned by the object that starts them: each task runs on
// a std::jthread with the group's context, Stop cancels the context and Wait joins everything
// still running. A thread whose task ended waits a while (kIdle) for the group's next task, so a
// steady stream of tasks (a turn's helpers, one turn after another) starts no thread each; an
// idle thread that gets none ends, and the next call joins it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.hpp"

namespace tovrani::base {

class TaskGroup {
 public:
  using Task = std::function<void(const Context&)>;

  // What Go does when max_running tasks already run.
  enum class WhenFull {
    kWait,    // block the caller until a slot frees (or the group stops)
    kQueue,   // keep the task; a finishing task's thread runs it next
    kRefuse,  // start nothing and return false
  };

  // max_running 0 means no bound. Tasks see a child of parent that Stop cancels.
  explicit TaskGroup(std::size_t max_running = 0, const Context& parent = Context::Background());
  ~TaskGroup();  // Stop, then Wait
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(ctx). False when the group is stopped or full under kRefuse. Queued tasks that
  // have not started when Stop is called still run, with the cancelled context, so they can
  // answer whoever waits on them.
  bool Go(Task fn, WhenFull when_full = WhenFull::kWait);

  // Cancels the group's context and refuses new tasks; does not wait.
  void Stop();
  // Joins every task, queued ones included. Must not be called from one of the group's tasks.
  void Wait();

  const Context& ctx() const { return ctx_; }
  std::size_t Running() const;

  // How long a thread whose task ended waits for the next one.
  static constexpr std::chrono::seconds kIdle{10};

 private:
  TaskGroup(std::size_t max_running, std::pair<Context, CancelFunc> root);
  struct Worker {
    std::jthread thread;
    bool done = false;
  };
  void Run(Worker* self, Task fn);
  void ReapLocked(std::list<Worker>& out);

  const std::size_t max_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable work_cv_;  // wakes idle threads
  std::list<Worker> workers_;
  std::deque<Task> queue_;    // tasks past the bound (kQueue), for the next thread whose task ends
  std::deque<Task> handoff_;  // tasks given to idle threads, one for each taken from idle_
  std::size_t running_ = 0;
  std::size_t idle_ = 0;     // threads waiting for a task, none given to them yet
  std::size_t waiting_ = 0;  // calls of Wait in progress: idle threads end rather than wait
  bool stopped_ = false;
};

}  // namespace tovrani::base
