#pragma once
// The schedule runner: keeps the schedule store in step with the agents the vaulets declare,
// marks runs a previous process left unfinished, wakes every poll period to run the occurrences
// that came due (one task per run, one run per agent at a time, local models within the shared
// budget), runs an agent at once on request, and reports each outcome to the inbox and the bus.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/taskgroup.hpp"
#include "bus/bus.hpp"
#include "modelpool/modelpool.hpp"
#include "schedule/schedule.hpp"
#include "schedule/store.hpp"

namespace tovrani::schedule {

using Executor = std::function<Result(const base::Context& ctx, const std::string& agent, const std::string& task,
                                      const std::string& run_id)>;
// Waits d unless ctx ends first; false when it ended.
using Sleeper = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;

inline constexpr std::string_view kNeedsTask =
    "a schedule needs a standing task — set one, or the agent has nothing to run";
inline constexpr std::string_view kMissedNote =
    "Tovrani was not running when this agent was due. The missed run was SKIPPED (a stale result is worth less "
    "than the model call it costs); the next one is scheduled.";
inline constexpr std::string_view kQueuedNote =
    "queued: the local-model budget is full — this run starts when a slot frees (cloud models are never queued "
    "this way)";
inline constexpr std::string_view kReviewLine =
    "the final answer failed its own review — see the review entry in this run's trace";
inline constexpr std::chrono::minutes kQueuedNoteEvery{5};

// Blocked followed by the failed-review line when ReviewFailed is set.
std::vector<std::string> effectiveBlocked(const Result& r);

class Runner {
 public:
  std::shared_ptr<schedule::Store> Store;
  std::shared_ptr<bus::Bus> Bus;  // absent: nothing is published
  Executor Exec;
  std::chrono::nanoseconds Poll{0};     // 0 or less: 30 s
  std::chrono::nanoseconds Timeout{0};  // 0 or less: 2 hours
  std::function<std::chrono::nanoseconds()> TimeoutFn;
  std::function<std::pair<std::string, bool>(const std::string& agent)> ClassifyRun;
  std::function<int64_t()> LocalModelsLimit;  // used only without Pool
  std::shared_ptr<modelpool::Pool> Pool;
  Clock Now;      // absent: the system clock
  Sleeper Sleep;  // absent: base::SleepFor

  Runner() = default;
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  base::Status Sync(const std::vector<Job>& jobs);
  // Sweeps orphans and starts the poll task on ctx; returns at once.
  void Start(const base::Context& ctx, std::function<std::vector<Job>()> jobs);
  base::Result<Run> RunNow(const base::Context& ctx, const Job& job);
  // One poll step over the current jobs; the poll task calls it every Poll.
  void tick(const std::vector<Job>& jobs);
  // Cancels the poll task and the runs (which still finish and deliver) and joins them.
  void Stop();

  std::chrono::nanoseconds runTimeout() const;

 private:
  SysTime now() const { return Now ? Now() : std::chrono::system_clock::now(); }
  void publish(const std::string& topic, bus::Json data) const;
  // (release, admitted) of a local model run.
  std::pair<modelpool::Release, bool> tryAdmitLocal(const std::string& model);
  void noteQueued(const std::string& agent, const std::string& model);
  void execute(const base::Context& ctx, const Job& job, const std::string& run_id, SysTime occurrence);
  void deliver(const std::string& agent, const std::string& run_id, const std::string& label, const Result& res);
  Result runExec(const base::Context& ctx, const std::string& agent, const std::string& task,
                 const std::string& run_id);
  void finishRunning(const std::string& agent);

  mutable std::mutex mu_;
  std::set<std::string> running_;
  std::map<std::string, int64_t> localInFlight_;
  std::map<std::string, SysTime> queuedNoted_;
  // The poll task and the runs; Start puts them under its context.
  std::unique_ptr<base::TaskGroup> tasks_ = std::make_unique<base::TaskGroup>();
};

}  // namespace tovrani::schedule
