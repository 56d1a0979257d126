#pragma once
// The schedule store: each scheduled agent's clock, one row per run of an agent's standing task
// and the owner's notification inbox, all in sessions.db on the session store's handle (shared,
// never closed here). Instants are UTC Unix seconds with a fraction.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "schedule/cadence.hpp"
#include "schedule/schedule.hpp"

namespace tovrani::schedule {

using Clock = std::function<SysTime()>;

inline constexpr std::string_view kOrphanError = "the engine restarted while this run was in progress — run it again";
inline constexpr std::string_view kOrphanBody =
    "The engine restarted while this run was in progress, so it never finished. Run it again (Run now, or wait "
    "for the next scheduled occurrence).";

// "sql: no rows in result set": the looked-up row does not exist.
const base::Error& ErrNoRows();

struct Row {
  std::string Agent;
  std::string Spec;
  std::string TZ;
  SysTime NextRunAt{};  // zero: NULL
  SysTime LastRunAt{};
  std::string LastStatus;
};

struct Run {
  std::string ID;
  std::string Agent;
  std::string Origin;  // "scheduled" or "interactive"
  SysTime Occurrence{};
  std::string Status;
  double StartedAt = 0;
  double FinishedAt = 0;
  std::string Model;
  std::string Answer;
  std::string Error;
  int64_t Tokens = 0;
  std::vector<std::string> Blocked;
};

base::json::Object ToJson(const Run& r);
base::json::Object ToJson(const Notification& n);

// The first 240 code points of the trimmed text, trimmed again, with "…" when it was cut.
std::string preview(std::string_view text);

class Store;
// Creates the tables on db (shared, never closed here); now defaults to the system clock.
base::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<base::sqlite::Db> db, Clock now = nullptr);

class Store {
 public:
  base::Result<Row> Upsert(const std::string& agent, const std::string& spec, const std::string& tz, SysTime next);
  base::Result<Row> Get(const std::string& agent);
  base::Result<std::vector<Row>> Due(SysTime now);
  base::Status Advance(const std::string& agent, SysTime next);
  base::Status Forget(const std::string& agent);
  // Every schedule row, ordered by agent.
  base::Result<std::vector<Row>> All();

  // False without an error when another claimer holds the occurrence (or the run id).
  base::Result<bool> Claim(const std::string& run_id, const std::string& agent, SysTime occurrence);
  base::Status StartInteractive(const std::string& run_id, const std::string& agent);
  base::Status Finish(const std::string& run_id, const std::string& agent, const std::string& model,
                      const std::string& answer, const std::string& error, int64_t tokens,
                      const std::vector<std::string>& blocked, bool skipped);
  base::Result<std::vector<Run>> SweepOrphanedRuns();
  base::Result<std::vector<Run>> Runs(const std::string& agent, int limit);

  base::Status Notify(Notification n);
  base::Result<std::vector<Notification>> Notifications(bool unread_only, int limit);
  base::Result<Notification> NotificationByID(const std::string& id);
  base::Status DeleteNotification(const std::string& id);
  base::Status MarkRead(const std::string& id);
  base::Status MarkAllRead();
  base::Result<int64_t> Unread();

  double nowSec() const;
  SysTime Now() const;
  const std::shared_ptr<base::sqlite::Db>& DB() const { return db_; }

 private:
  friend base::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<base::sqlite::Db> db, Clock now);
  Store(std::shared_ptr<base::sqlite::Db> db, Clock now) : db_(std::move(db)), now_(std::move(now)) {}
  base::Result<std::vector<Row>> query(std::string_view sql, const std::vector<base::sqlite::Value>& args);

  std::shared_ptr<base::sqlite::Db> db_;
  Clock now_;
};

// The store's status of a finished run.
std::string FinishStatus(const std::string& error, const std::vector<std::string>& blocked, bool skipped);
SysTime toTime(double sec);
double toSec(SysTime t);

}  // namespace tovrani::schedule
