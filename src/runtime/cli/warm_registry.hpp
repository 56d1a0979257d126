#pragma once
// The warm children of one coding-agent CLI (the Claude sidecar, the Codex app-server), one per
// chat session key, and the tasks that serve them: each child's output readers and its idle timer.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stdlog.hpp"
#include "base/taskgroup.hpp"

namespace tovrani::runtime::cli {

// The slot through which a warm child's reader hands its messages to the running turn; closing
// it ends the hand-over.
template <class Message>
struct TurnSlot {
  base::Chan<Message> ch{512};
  base::Context done = base::Context::Background();
  base::CancelFunc close;
  TurnSlot() { std::tie(done, close) = base::WithCancel(base::Context::Background()); }
};

// A warm child's standard error: the first 16 KiB kept, its tail shown in failures.
class ChildStderr {
 public:
  ChildStderr();
  // Reads fd to its end (the caller keeps the descriptor), then marks the stream ended.
  void Collect(int fd);
  // Marks the stream ended without reading it (the child has no such pipe).
  void MarkDone() { mark_(); }
  void WaitDone() const { done_.Wait(); }
  // The last 1,500 characters, trimmed, with "…" in front when cut.
  std::string Tail() const;
  // The tail once the stream ended, or after wait.
  std::string Settled(std::chrono::milliseconds wait) const;

 private:
  base::Context done_ = base::Context::Background();
  base::CancelFunc mark_;
  mutable std::mutex mu_;
  std::string text_;
};

// A warm child's idle timer and its "stopped" mark: once stopped, no timer is armed again.
class IdleTimer {
 public:
  // Replaces the armed timer with the one cancel ends (it is ended at once after Stop).
  void Arm(base::CancelFunc cancel) {
    {
      std::lock_guard lk(mu_);
      if (!stopped_) std::swap(cancel_, cancel);
    }
    cancel();
  }
  void Disarm() { Arm(base::CancelFunc()); }
  // Disarms for good; true only for the first call.
  bool Stop() {
    base::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return false;
      stopped_ = true;
      std::swap(cancel_, cancel);
    }
    cancel();
    return true;
  }

 private:
  std::mutex mu_;
  base::CancelFunc cancel_;
  bool stopped_ = false;
};

// Server has `key`, `sig`, alive(), pid(), disarmIdle() and stop(). Each CLI has one registry
// for the life of the process (see warmRegistry in its server file).
template <class Server>
class WarmRegistry {
 public:
  // name and what label the log lines ("codex[key]: reusing warm app-server …").
  WarmRegistry(std::string name, std::string what) : name_(std::move(name)), what_(std::move(what)) {}

  // The child registered under key when it is alive and was started with sig; its idle timer
  // is disarmed. Any other child there is stopped (why tells the log the reason) and null comes back.
  std::shared_ptr<Server> Reuse(const std::string& key, const std::string& sig,
                                const std::function<std::string(const Server& have)>& why = nullptr) {
    if (key.empty()) return nullptr;
    auto have = Find(key);
    if (!have) return nullptr;
    if (have->alive() && have->sig == sig) {
      have->disarmIdle();
      base::StdLog(fmt::format("{}[{}]: reusing warm {} (pid {})", name_, key, what_, have->pid()));
      return have;
    }
    std::string reason = why ? " (" + why(*have) + ")" : "";
    base::StdLog(fmt::format("{}[{}]: replacing {}{}", name_, key, what_, reason));
    have->stop();
    return nullptr;
  }

  void Put(const std::shared_ptr<Server>& s) {
    if (s->key.empty()) return;
    std::lock_guard lk(mu_);
    servers_[s->key] = s;
  }

  std::shared_ptr<Server> Find(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = servers_.find(key);
    return it == servers_.end() ? nullptr : it->second;
  }

  // Removes s, if it is still the child of its key.
  void Forget(const Server* s) {
    if (s->key.empty()) return;
    std::lock_guard lk(mu_);
    if (auto it = servers_.find(s->key); it != servers_.end() && it->second.get() == s) servers_.erase(it);
  }

  void StopAll() {
    std::vector<std::shared_ptr<Server>> all;
    {
      std::lock_guard lk(mu_);
      for (const auto& [key, s] : servers_) all.push_back(s);
    }
    for (const auto& s : all) s->stop();
  }

  // A task that serves a child (reads its output); it may hold the child, so the last reference
  // can go on the group's thread, which the group joins, never the child itself.
  void Go(std::function<void()> fn) {
    tasks_.Go([fn = std::move(fn)](const base::Context&) { fn(); });
  }

  // Runs fire once ttl passes unless the returned cancel runs first.
  base::CancelFunc After(std::chrono::milliseconds ttl, std::function<void()> fire) {
    auto [ctx, cancel] = base::WithTimeout(tasks_.ctx(), ttl);
    tasks_.Go([ctx, fire = std::move(fire)](const base::Context&) {
      ctx.Wait();
      if (ctx.Err() && base::Is(*ctx.Err(), base::kDeadlineExceeded)) fire();
    });
    return cancel;
  }

 private:
  const std::string name_, what_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Server>> servers_;
  base::TaskGroup tasks_;
};

}  // namespace tovrani::runtime::cli
