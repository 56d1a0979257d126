#pragma once
// Bounded, closable channel for handing work between threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.hpp"

namespace tovrani::base {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Never blocks: false when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    recv_cv_.notify_one();
    return true;
  }

  // Never blocks: queues v even when full by removing the oldest queued value for which
  // droppable is true; with nothing droppable the queue may grow to twice its capacity, past
  // that (or when closed) false.
  template <class Pred>
  bool SendEvicting(T v, Pred droppable) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (q_.size() >= cap_) {
        auto it = q_.begin();
        while (it != q_.end() && !droppable(*it)) ++it;
        if (it != q_.end()) {
          q_.erase(it);
        } else if (q_.size() >= 2 * cap_) {
          return false;
        }
      }
      q_.push_back(std::move(v));
    }
    recv_cv_.notify_one();
    return true;
  }

  // Blocks while full; false when closed (or ctx ended) before the value was queued.
  bool Send(T v, const Context& ctx = Context::Background()) {
    auto id = ctx.OnDone([this] { Wake(); });
    std::unique_lock lk(mu_);
    send_cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    // The callback takes mu_, so it must be removed with mu_ released.
    lk.unlock();
    ctx.RemoveOnDone(id);
    lk.lock();
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    recv_cv_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained (or ctx ended).
  std::optional<T> Recv(const Context& ctx = Context::Background()) {
    auto id = ctx.OnDone([this] { Wake(); });
    std::unique_lock lk(mu_);
    recv_cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    lk.unlock();
    ctx.RemoveOnDone(id);
    lk.lock();
    if (q_.empty()) return std::nullopt;
    return PopLocked(lk);
  }

  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    if (!recv_cv_.wait_for(lk, timeout, [&] { return !q_.empty() || closed_; })) return std::nullopt;
    return PopLocked(lk);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    return PopLocked(lk);
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  void Wake() {
    std::lock_guard lk(mu_);
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    send_cv_.notify_one();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_, send_cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tovrani::base
