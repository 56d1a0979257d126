/*
 * Runs agents' tasks when their stored schedule is due, and on request. Sync brings the Store's
 * rows in line with the configured jobs, Start closes runs left open earlier and starts the
 * polling loop, and tick takes each due row through admission, advance and claim before handing it
 * to the task group. Scheduled and manual runs both go through runExec, Store->Finish and deliver.
 * mu_ guards the task group, the set of running agents, the local-model counts and the queue
 * notes; an agent in running_ is not started a second time.
 */
#include "schedule/runner.hpp"

#include <atomic>

#include "base/defer.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::schedule {

namespace {

std::string Stamp(SysTime t) { return base::FormatRFC3339(t); }

// Whole seconds, used to build the id of a scheduled run, so one occurrence gives the same id
// however often it is computed.
int64_t UnixSec(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

int64_t UnixNano(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A failed review counts as one more blocked item. The stored record and the notification both use
// this list, so they agree on whether a run was complete.
std::vector<std::string> effectiveBlocked(const Result& r) {
  std::vector<std::string> out = r.Blocked;
  if (r.ReviewFailed) out.emplace_back(kReviewLine);
  return out;
}

Runner::~Runner() { Stop(); }

void Runner::Stop() {
  std::unique_ptr<base::TaskGroup> g;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but stopped and waited for outside it: finishing runs need mu_ in
    // finishRunning, so waiting with it held would deadlock. A second call finds nothing and
    // returns.
    g = std::move(tasks_);
  }
  if (!g) return;
  g->Stop();
  g->Wait();
}

void Runner::publish(const std::string& topic, bus::Json data) const {
  if (Bus) Bus->Publish(topic, "schedule", std::move(data));
}

std::chrono::nanoseconds Runner::runTimeout() const {
  // Asked anew for each run, so a changed setting applies to the next one. Zero or less falls back
  // to Timeout, then to two hours.
  if (TimeoutFn) {
    if (auto t = TimeoutFn(); t.count() > 0) return t;
  }
  if (Timeout.count() > 0) return Timeout;
  return std::chrono::hours(2);
}

base::Status Runner::Sync(const std::vector<Job>& jobs) {
  const SysTime now = this->now();
  std::set<std::string> seen;
  for (const auto& job : jobs) {
    const bool no_spec = base::TrimSpace(job.Spec).empty();
    const bool no_task = base::TrimSpace(job.Task).empty();
    if (no_spec || no_task) {
      if (!job.Spec.empty() && job.Task.empty()) {
        publish("agent.schedule_error",
                {{"agent", job.Agent}, {"schedule", job.Spec}, {"error", std::string(kNeedsTask)}});
      }
      // Skipped jobs, here and after a parse error, never enter seen, so a row left from an
      // earlier valid schedule is forgotten below.
      continue;
    }
    auto spec = Parse(job.Spec, job.TZ);
    if (!spec) {
      publish("agent.schedule_error",
              {{"agent", job.Agent}, {"schedule", job.Spec}, {"tz", job.TZ}, {"error", spec.error().Message()}});
      continue;
    }
    seen.insert(job.Agent);
    const SysTime next = spec->Next(now);
    auto row = Store->Upsert(job.Agent, job.Spec, job.TZ, next);
    if (!row) return base::Fail(row.error());
    SysTime at = row->NextRunAt;
    // An occurrence that passed before this call is reported and not made up for. With "every
    // 6h@08:00", a row due at 08:00 and synced at 09:00 moves to 14:00.
    if (at != SysTime{} && at < now) {
      if (auto st = Store->Advance(job.Agent, next); !st) return st;
      publish(
          "agent.schedule_missed",
          {{"agent", job.Agent}, {"was_due", Stamp(at)}, {"next", Stamp(next)}, {"note", std::string(kMissedNote)}});
      at = next;
    }
    publish("agent.scheduled", {{"agent", job.Agent}, {"schedule", spec->Describe()}, {"next", Stamp(at)}});
  }
  auto rows = Store->All();
  if (!rows) return base::Fail(rows.error());
  // Reached only when every job above was stored; a Store error returns earlier and leaves old
  // rows in place.
  for (const auto& r : *rows) {
    if (seen.contains(r.Agent)) continue;
    if (auto st = Store->Forget(r.Agent); !st) return st;
  }
  return base::Ok();
}

void Runner::Start(const base::Context& ctx, std::function<std::vector<Job>()> jobs) {
  if (Poll.count() <= 0) Poll = std::chrono::seconds(30);
  if (Timeout.count() <= 0) Timeout = std::chrono::hours(2);
  // Done before the loop is started, so a run begun by that loop cannot be mistaken for an orphan.
  // A failed sweep is only reported, and polling starts all the same.
  auto swept = Store->SweepOrphanedRuns();
  if (!swept) {
    publish("agent.schedule_error", {{"error", "orphan sweep: " + swept.error().Message()}});
  } else {
    for (const auto& run : *swept) {
      Notification n;
      n.ID = "n-orphan-" + run.ID;
      n.Agent = run.Agent;
      n.RunID = run.ID;
      n.Title = "Run interrupted — " + run.Agent;
      n.Body = std::string(kOrphanBody);
      n.Status = "error";
      (void)Store->Notify(n);
      publish("agent.schedule_error",
              {{"agent", run.Agent}, {"run_id", run.ID}, {"error", "orphaned by engine restart"}});
    }
  }
  base::TaskGroup* g = nullptr;
  {
    auto fresh = std::make_unique<base::TaskGroup>(0, ctx);
    // Declared before the lock and so destroyed after it: mu_ is free again when the old group
    // goes away.
    std::unique_ptr<base::TaskGroup> old;
    std::lock_guard lk(mu_);
    old = std::move(tasks_);
    tasks_ = std::move(fresh);
    g = tasks_.get();
    // The old group held no runs yet (Start comes first); it is let go here.
    if (old) old->Stop();
  }
  g->Go([this, jobs = std::move(jobs)](const base::Context& c) {
    // The loop sleeps first, so the first tick comes one Poll after Start, and it ends once the
    // sleep returns false. The job list is fetched again for each tick.
    auto sleep = Sleep ? Sleep : [](const base::Context& cc, std::chrono::nanoseconds d) {
      return base::SleepFor(cc, std::chrono::duration_cast<base::Clock::duration>(d));
    };
    while (sleep(c, Poll)) tick(jobs ? jobs() : std::vector<Job>{});
  });
}

void Runner::tick(const std::vector<Job>& jobs) {
  std::map<std::string, const Job*> by_agent;
  // The pointers are valid only while jobs lives, which is for this call; a later job for the same
  // agent replaces an earlier one.
  for (const auto& j : jobs) by_agent[j.Agent] = &j;
  auto due = Store->Due(now());
  if (!due) {
    publish("agent.schedule_error", {{"error", "due query failed: " + due.error().Message()}});
    return;
  }
  for (const auto& row : *due) {
    auto it = by_agent.find(row.Agent);
    if (it == by_agent.end()) continue;  // the next Sync removes it
    // A copy, because the task started below can outlive the list.
    const Job job = *it->second;
    auto spec = Parse(row.Spec, row.TZ);
    if (!spec) continue;
    const SysTime occurrence = row.NextRunAt;
    // Does nothing by default, so each exit below can call release whether or not a slot was
    // taken.
    modelpool::Release release = [] {};
    if (ClassifyRun) {
      auto [model, local] = ClassifyRun(row.Agent);
      if (local) {
        auto [rel, ok] = tryAdmitLocal(model);
        if (!ok) {
          // The row is not advanced here, so it stays due and is tried again at the next tick.
          noteQueued(row.Agent, model);
          continue;
        }
        release = std::move(rel);
      }
    }
    // Advance before the claim: the occurrence can then never be taken again from this row.
    if (auto st = Store->Advance(row.Agent, spec->Next(now())); !st) {
      publish("agent.schedule_error", {{"agent", row.Agent}, {"error", st.error().Message()}});
      release();
      continue;
    }
    {
      std::unique_lock lk(mu_);
      // The row has already moved on, so this occurrence is dropped rather than queued.
      if (running_.contains(row.Agent)) {
        // The release made by tryAdmitLocal locks mu_ itself, so the lock has to be let go first.
        lk.unlock();
        release();
        continue;
      }
      running_.insert(row.Agent);
    }
    // Built from the due time and not the current one: agent "a" due 2026-06-10T08:00:00Z gives
    // "sched-a-1781078400".
    const std::string run_id = "sched-" + row.Agent + "-" + std::to_string(UnixSec(occurrence));
    auto won = Store->Claim(run_id, row.Agent, occurrence);
    // A claim that succeeds with false means the occurrence is already taken, which is no error
    // and stays silent. Either way the agent and the slot are given back.
    if (!won || !*won) {
      if (!won) publish("agent.schedule_error", {{"agent", row.Agent}, {"error", won.error().Message()}});
      finishRunning(row.Agent);
      release();
      continue;
    }
    base::TaskGroup* g;
    {
      std::lock_guard lk(mu_);
      // The bare pointer outlives the lock because the loop calling tick is itself a task of this
      // group, and Stop waits for it before the group goes away.
      g = tasks_.get();
    }
    auto task = [this, job, run_id, occurrence, release](const base::Context& c) {
      execute(c, job, run_id, occurrence);
      release();
    };
    if (!g || !g->Go(task)) {
      // Stopping: the claimed run still runs to its record, on a cancelled context.
      auto [dead, cancel] = base::WithCancel(base::Context::Background());
      cancel();
      execute(dead, job, run_id, occurrence);
      release();
    }
  }
}

void Runner::finishRunning(const std::string& agent) {
  std::lock_guard lk(mu_);
  running_.erase(agent);
}

Result Runner::runExec(const base::Context& ctx, const std::string& agent, const std::string& task,
                       const std::string& run_id) {
  auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(runTimeout()));
  // Cancels on every way out, so the timeout does not linger after a run that ends early.
  base::Defer end{[c = cancel] { c(); }};
  // Returned as an error result, so the run is still recorded and announced.
  if (!Exec) return Result{.Error = "no executor"};
  return Exec(rctx, agent, task, run_id);
}

void Runner::execute(const base::Context& ctx, const Job& job, const std::string& run_id, SysTime occurrence) {
  // Runs after deliver, so the agent counts as running until its result has been announced.
  base::Defer end{[&] { finishRunning(job.Agent); }};
  publish("agent.scheduled_run", {{"agent", job.Agent}, {"run_id", run_id}, {"occurrence", Stamp(occurrence)}});
  Result res = runExec(ctx, job.Agent, job.Task, run_id);
  if (auto st = Store->Finish(run_id, job.Agent, res.Model, res.Answer, res.Error, res.Tokens, effectiveBlocked(res),
                              res.Skipped);
      !st) {
    // Only reported, and the result is still delivered; RunNow returns the error instead.
    publish("agent.schedule_error", {{"agent", job.Agent}, {"error", st.error().Message()}});
  }
  deliver(job.Agent, run_id, "Scheduled run", res);
}

void Runner::deliver(const std::string& agent, const std::string& run_id, const std::string& label, const Result& res) {
  // Called after Notify, so the count can include the new entry; a failed query counts as 0.
  auto unread = [&] {
    auto n = Store->Unread();
    return n ? *n : int64_t{0};
  };
  if (res.Skipped) {
    // The label decides: a skipped scheduled run leaves only the done event, while someone who
    // asked for the run is told. The text must match the one RunNow passes.
    if (label == "Run now") {
      Notification n;
      n.ID = "ntf-" + run_id;
      n.Agent = agent;
      n.RunID = run_id;
      n.Title = label + " skipped — " + agent + " (vaulet disabled)";
      n.Body = res.Answer;
      n.Status = "skipped";
      if (auto st = Store->Notify(n); !st) {
        publish("agent.schedule_error", {{"agent", agent}, {"error", st.error().Message()}});
      }
      publish("notification.new", {{"id", n.ID},
                                   {"agent", agent},
                                   {"run_id", run_id},
                                   {"title", label + " skipped — " + agent},
                                   {"preview", preview(res.Answer)},
                                   {"status", "skipped"},
                                   {"unread", unread()}});
    }
    publish("agent.scheduled_done", {{"agent", agent}, {"run_id", run_id}, {"status", "skipped"}, {"error", ""}});
    return;
  }
  const std::vector<std::string> blocked = effectiveBlocked(res);
  Notification n;
  n.ID = "ntf-" + run_id;
  n.Agent = agent;
  n.RunID = run_id;
  n.Title = label + " — " + agent;
  n.Body = res.Answer;
  n.Status = "done";
  if (!blocked.empty()) {
    n.Title = label + " — " + agent + " (incomplete)";
    n.Body = res.Answer + "\n\n---\nThis run could not finish everything:\n  · " + base::Join(blocked, "\n  · ") +
             "\n\nTreat the result above as partial. Change this vaulet's permissions if it should act on its own.";
    n.Status = "degraded";
  }
  // Checked last, so an error replaces the title, body and status of an incomplete run; the
  // blocked items still go out in the done event.
  if (!res.Error.empty()) {
    n.Title = label + " FAILED — " + agent;
    n.Body = res.Error;
    n.Status = "error";
  }
  if (auto st = Store->Notify(n); !st) {
    publish("agent.schedule_error", {{"agent", agent}, {"error", st.error().Message()}});
  }
  publish("notification.new", {{"id", n.ID},
                               {"agent", agent},
                               {"run_id", run_id},
                               {"title", n.Title},
                               {"preview", preview(n.Body)},
                               {"status", n.Status},
                               {"unread", unread()}});
  publish("agent.scheduled_done",
          {{"agent", agent}, {"run_id", run_id}, {"status", n.Status}, {"error", res.Error}, {"blocked", blocked}});
}

base::Result<Run> Runner::RunNow(const base::Context& ctx, const Job& job) {
  {
    std::lock_guard lk(mu_);
    // Checked and inserted under one lock, so of two requests at once only one gets through.
    if (running_.contains(job.Agent)) {
      return base::Fail(job.Agent + " is already running — its result will land in the thread and the bell");
    }
    running_.insert(job.Agent);
  }
  base::Defer end{[&] { finishRunning(job.Agent); }};
  // Nanoseconds keep the ids of quick successive requests apart.
  const std::string run_id = "manual-" + job.Agent + "-" + std::to_string(UnixNano(now()));
  if (auto st = Store->StartInteractive(run_id, job.Agent); !st) return base::Fail(st.error());
  publish("agent.scheduled_run", {{"agent", job.Agent}, {"run_id", run_id}, {"origin", "interactive"}});
  Result res = runExec(ctx, job.Agent, job.Task, run_id);
  if (auto st = Store->Finish(run_id, job.Agent, res.Model, res.Answer, res.Error, res.Tokens, effectiveBlocked(res),
                              res.Skipped);
      !st) {
    return base::Fail(st.error());
  }
  deliver(job.Agent, run_id, "Run now", res);
  auto runs = Store->Runs(job.Agent, 1);
  if (!runs) return base::Fail(runs.error());
  if (runs->empty()) return Run{};
  return std::move(runs->front());
}

// The limit counts distinct models, not runs. With a limit of 1 and model A running, a second run
// of A is admitted, while B is refused until both have released. When a Pool is set, it decides
// instead.
std::pair<modelpool::Release, bool> Runner::tryAdmitLocal(const std::string& model) {
  if (Pool) return Pool->Admit(model, true);
  std::lock_guard lk(mu_);
  if (!localInFlight_.contains(model)) {
    // Called with mu_ held, so the callback must not call back into a method that locks it.
    int64_t limit = LocalModelsLimit ? LocalModelsLimit() : 1;
    if (limit < 1) limit = 1;
    if (static_cast<int64_t>(localInFlight_.size()) >= limit) return {nullptr, false};
  }
  ++localInFlight_[model];
  // Shared by all copies of the release function, so calling it twice gives back one slot only.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return {[this, model, once] {
            if (once->exchange(true)) return;
            std::lock_guard l(mu_);
            auto it = localInFlight_.find(model);
            if (it != localInFlight_.end() && --it->second < 1) localInFlight_.erase(it);
          },
          true};
}

void Runner::noteQueued(const std::string& agent, const std::string& model) {
  const SysTime t = now();
  {
    std::lock_guard lk(mu_);
    auto it = queuedNoted_.find(agent);
    // At most one note per agent in each kQueuedNoteEvery, since a waiting row comes back at every
    // tick.
    if (it != queuedNoted_.end() && t - it->second < kQueuedNoteEvery) return;
    queuedNoted_[agent] = t;
  }
  publish("agent.schedule_queued", {{"agent", agent}, {"model", model}, {"note", std::string(kQueuedNote)}});
}

}  // namespace tovrani::schedule
