#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tovrani::base {

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;  // for values
  bool cancelable = false;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  CallbackId next_id = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
  // Set while callbacks run, so RemoveOnDone can wait for one in flight.
  bool firing = false;
  std::thread::id firing_thread;

  // Registration in the parent, removed when this context ends on its own.
  std::shared_ptr<State> cancel_parent;
  CallbackId parent_cb = 0;

  void Cancel(const Error& cause) {
    std::map<CallbackId, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = cause;
      cbs.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard lk(mu);
      firing = false;
    }
    cv.notify_all();
    if (cancel_parent && parent_cb) {
      cancel_parent->Remove(parent_cb);
      cancel_parent.reset();
    }
  }

  CallbackId Add(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        CallbackId id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void Remove(CallbackId id) {
    if (id == 0) return;
    std::unique_lock lk(mu);
    if (callbacks.erase(id)) return;
    // It may be running right now on another thread: wait until it returns.
    if (firing && firing_thread != std::this_thread::get_id()) {
      cv.wait(lk, [&] { return !firing; });
    }
  }
};

namespace {

// One thread fires every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    bool earliest;
    {
      std::lock_guard lk(mu_);
      // Contexts cancelled long before their deadline would otherwise pin their memory
      // until it passes; drop them whenever the queue has doubled since the last sweep.
      if (q_.size() >= 2 * std::max<std::size_t>(swept_size_, 512)) Purge();
      earliest = q_.empty() || when < q_.top().when;
      q_.push(Item{when, std::move(s)});
    }
    // A later deadline needs no wake-up: the thread looks at the queue again when it next wakes,
    // before the earliest's time has passed.
    if (earliest) cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context::State> s;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  // Process-lifetime: the timer is a leaked singleton that contexts may use until exit, so its
  // thread is never joined.
  DeadlineTimer() : th_([this] { Run(); }) { th_.detach(); }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (!s) continue;
      lk.unlock();
      s->Cancel(kDeadlineExceeded);
      lk.lock();
    }
  }
  void Purge() {
    std::vector<Item> keep;
    while (!q_.empty()) {
      Item it = q_.top();
      q_.pop();
      auto s = it.s.lock();
      if (!s) continue;
      bool done;
      {
        std::lock_guard lk(s->mu);
        done = s->done;
      }
      if (!done) keep.push_back(std::move(it));
    }
    q_ = decltype(q_)(std::greater<>(), std::move(keep));
    swept_size_ = q_.size();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t swept_size_ = 0;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  std::thread th_;
};

std::shared_ptr<Context::State> NewChild(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->deadline = parent.Deadline();
  return s;
}

void LinkToParent(const std::shared_ptr<Context::State>& child, const Context& parent) {
  child->cancelable = true;
  // Walk up to the nearest cancelable ancestor.
  std::shared_ptr<Context::State> p = parent.state();
  while (p && !p->cancelable) p = p->parent;
  if (!p) return;
  std::weak_ptr<Context::State> weak = child;
  auto id = p->Add([weak, p_raw = p.get()] {
    if (auto c = weak.lock()) {
      std::optional<Error> e;
      {
        std::lock_guard lk(p_raw->mu);
        e = p_raw->err;
      }
      c->Cancel(e.value_or(kCanceled));
    }
  });
  if (id != 0) {
    std::lock_guard lk(child->mu);
    child->cancel_parent = p;
    child->parent_cb = id;
  }
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->cancelable) {
      std::lock_guard lk(s->mu);
      return s->done;
    }
  }
  return false;
}

std::optional<Error> Context::Err() const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->cancelable) {
      std::lock_guard lk(s->mu);
      return s->err;
    }
  }
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

namespace {
Context::State* NearestCancelable(Context::State* s) {
  while (s && !s->cancelable) s = s->parent.get();
  return s;
}
}  // namespace

bool Context::WaitFor(Clock::duration timeout) const {
  State* s = NearestCancelable(state_.get());
  if (!s) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(s->mu);
  return s->cv.wait_for(lk, timeout, [&] { return s->done; });
}

void Context::Wait() const {
  State* s = NearestCancelable(state_.get());
  if (!s) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->done; });
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  State* s = NearestCancelable(state_.get());
  if (!s) return 0;
  return s->Add(std::move(fn));
}

void Context::RemoveOnDone(CallbackId id) const {
  State* s = NearestCancelable(state_.get());
  if (s) s->Remove(id);
}

const std::any* Context::FindValue(std::string_view key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(kCanceled);
}

void CancelFunc::WithCause(const Error& cause) const {
  if (state_) state_->Cancel(cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  LinkToParent(s, parent);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewChild(parent);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  LinkToParent(s, parent);
  if (deadline <= Clock::now()) {
    s->Cancel(kDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, s);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  // A new cancelable-free layer: Done() stops at no ancestor because the chain walk stops
  // at the first cancelable state, so mark this one cancelable and never cancel it.
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->cancelable = true;
  return Context(s);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->deadline = parent.Deadline();
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

bool SleepFor(const Context& ctx, Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace tovrani::base
