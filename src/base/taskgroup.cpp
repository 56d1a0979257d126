/*
 * Runs tasks on threads that stay for a while after their task and take another. Go gives a task
 * to an idle thread, queues it, refuses it or starts a thread in Run. Counters, queues and flags
 * change under mu_, but joins happen outside it, because an ending thread needs mu_ too.
 */
#include "base/taskgroup.hpp"

#include <utility>

namespace tovrani::base {

// Delegates so that the context and its cancel function come from the same WithCancel call.
TaskGroup::TaskGroup(std::size_t max_running, const Context& parent) : TaskGroup(max_running, WithCancel(parent)) {}

TaskGroup::TaskGroup(std::size_t max_running, std::pair<Context, CancelFunc> root)
    : max_(max_running), ctx_(std::move(root.first)), cancel_(std::move(root.second)) {}

TaskGroup::~TaskGroup() {
  Stop();
  Wait();
}

// Moves the threads of finished tasks out so the caller joins them without the lock.
void TaskGroup::ReapLocked(std::list<Worker>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), workers_, it);
    it = next;
  }
}

bool TaskGroup::Go(Task fn, WhenFull when_full) {
  std::list<Worker> finished;
  std::unique_lock lk(mu_);
  ReapLocked(finished);
  auto full = [&] { return max_ != 0 && running_ >= max_; };
  if (!stopped_ && full()) {
    if (when_full == WhenFull::kRefuse) return false;
    if (when_full == WhenFull::kQueue) {
      queue_.push_back(std::move(fn));
      return true;
    }
    lk.unlock();
    finished.clear();  // joins outside the lock
    lk.lock();
    cv_.wait(lk, [&] { return stopped_ || !full(); });
    ReapLocked(finished);
  }
  if (stopped_) return false;
  // The slot is taken here, under the lock, so two callers cannot both claim the last one.
  running_++;
  if (idle_ > 0) {
    idle_--;
    handoff_.push_back(std::move(fn));
    lk.unlock();
    work_cv_.notify_one();
    return true;
  }
  Worker& w = workers_.emplace_back();
  Worker* self = &w;
  w.thread = std::jthread([this, self, fn = std::move(fn)]() mutable { Run(self, std::move(fn)); });
  lk.unlock();
  return true;
}

void TaskGroup::Run(Worker* self, Task fn) {
  for (;;) {
    fn(ctx_);
    fn = nullptr;  // the task's captures end on its own thread, before the slot is given back
    std::unique_lock lk(mu_);
    if (!queue_.empty()) {
      // The slot passes straight to the queued task: running_ stays as it is, and a caller blocked
      // in Go cannot slip in between.
      fn = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    running_--;
    cv_.notify_all();
    idle_++;
    work_cv_.wait_for(lk, kIdle, [&] { return !handoff_.empty() || stopped_ || waiting_ > 0; });
    if (!handoff_.empty()) {
      // Given to this group's idle threads; Go took one of them for it already.
      fn = std::move(handoff_.front());
      handoff_.pop_front();
      continue;
    }
    idle_--;
    self->done = true;
    cv_.notify_all();
    return;
  }
}

void TaskGroup::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  work_cv_.notify_all();
  cancel_();
}

void TaskGroup::Wait() {
  {
    std::lock_guard lk(mu_);
    waiting_++;
  }
  work_cv_.notify_all();
  for (;;) {
    // Swapping lists keeps each Worker at its address, so the self pointers held by running
    // threads stay valid. The loop then looks again for threads started during the joins.
    std::list<Worker> all;
    {
      std::lock_guard lk(mu_);
      if (workers_.empty()) {
        waiting_--;
        return;
      }
      all.swap(workers_);
    }
    all.clear();  // jthread's destructor joins
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace tovrani::base
