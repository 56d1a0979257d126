#pragma once
// Cancellation, deadlines and request-scoped values for every blocking operation.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace tovrani::base {

// The causes a context ends with; Is(ctx.Err(), kCanceled) works through wrapping.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends: the root of every tree.
  static Context Background();

  bool Done() const;
  // The reason the context ended (kCanceled, kDeadlineExceeded or a custom cause), or none.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the timeout passes; true when the context ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  // The returned id removes it again; fn must not block.
  using CallbackId = unsigned long long;
  CallbackId OnDone(std::function<void()> fn) const;
  void RemoveOnDone(CallbackId id) const;

  // Typed values looked up through the parent chain.
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  const std::any* FindValue(std::string_view key) const;
  std::shared_ptr<State> state_;
};

// Cancels the context with kCanceled (or the given cause); safe to call more than once.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  void operator()() const;
  void WithCause(const Error& cause) const;

 private:
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// Keeps the parent's values but never ends with it.
Context WithoutCancel(const Context& parent);
Context WithValue(const Context& parent, std::string key, std::any value);

// Sleeps for d unless ctx ends first; false when the context ended.
bool SleepFor(const Context& ctx, Clock::duration d);

}  // namespace tovrani::base
