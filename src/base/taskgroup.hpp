#pragma once
// A bounded group of short-lived tasks owned by the object that starts them: each task runs on
// a std::jthread with the group's context, finished threads are joined by the next call, Stop
// cancels the context and Wait joins everything still running.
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
  std::list<Worker> workers_;
  std::deque<Task> queue_;
  std::size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace tovrani::base
