#pragma once
// The work the gateway starts and that outlives its request: chat turns (one per session at a
// time, the session's queued follow-ups drained after it), model warm-ups, and agent runs
// detached from the request that started them. The engine's stop cancels and waits for all of it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/taskgroup.hpp"
#include "gateway/common.hpp"

namespace tovrani::gateway {

class Turns {
 public:
  explicit Turns(const Common& common) : c_(common) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // How long one turn may run.
  std::chrono::nanoseconds TurnDeadline = std::chrono::hours(2);
  // How long a new message waits for a session whose turn has ended but not yet let go.
  std::chrono::nanoseconds SessionReleaseWait = std::chrono::seconds(2);

  // The cancel of each running turn by chat id, and the chat id running in each session.
  SyncMap<std::shared_ptr<base::CancelFunc>> chatCancels;
  SyncMap<std::string> sessionRuns;

  // Starts a turn on its own task, outliving the request; its session's slot in sessionRuns
  // is already held for it.
  void StartTurn(TurnRequest req);
  bool StopChat(const std::string& chat_id);
  std::string StopSession(const std::string& session_id);
  // Cancels every running turn and detached run (the engine's stop).
  void CancelTurns();
  // Waits until every task has ended (tests and shutdown).
  void WaitTurns();
  // Runs the session's queued follow-ups now, with first's switches, when no turn holds the
  // session: a message queued just as the session's turn let go would otherwise wait for the next.
  void RunQueueIfIdle(const TurnRequest& first);
  // Takes the session's slot for chat_id; false when another turn of the session holds it.
  bool holdSession(const std::string& session_id, const std::string& chat_id);
  // Runs fn on the gateway's task group.
  void spawn(std::function<void()> fn);
  // A context independent of any request, ended by its cancel, by CancelTurns, or after timeout
  // (zero: none); key is what forgetDetached takes once the run has ended.
  std::pair<base::Context, std::shared_ptr<base::CancelFunc>> detachedContext(std::chrono::nanoseconds timeout,
                                                                              std::string& key);
  void forgetDetached(const std::string& key, const std::shared_ptr<base::CancelFunc>& cancel);

 private:
  void releaseAfterQueue(const TurnRequest& next, std::string last);
  std::string drainFollowups(const TurnRequest& first, const std::string& last_chat_id);

  const Common& c_;
  std::mutex slot_mu_;
  std::condition_variable slot_cv_;   // a session's slot in sessionRuns was let go
  std::atomic<bool> closing_{false};  // set by CancelTurns: queues are no longer drained
  // Agent runs started off a request (agent chat and invoke, run-now), by a key of their own, so
  // that the engine's stop ends them too, also those no chat id names.
  SyncMap<std::shared_ptr<base::CancelFunc>> detached_;
  base::TaskGroup turns_;  // turns and warm-ups started by requests
};

}  // namespace tovrani::gateway
