/*
 * Keeps agent schedules, their run history and a notification inbox in three SQLite tables behind
 * one shared database handle. NewStore must succeed first, since it creates the tables and adds
 * columns that older ones lack. A schedule row goes in through Upsert, comes out of Due once its
 * instant has passed and moves on through Advance. A run opens as 'running' through Claim or
 * StartInteractive and is closed by Finish, which also stamps the agent's schedule row;
 * SweepOrphanedRuns closes leftovers the same way. Failures come back as base::Result or
 * base::Status values, and write times come from the injected clock.
 */
#include "schedule/store.hpp"

#include <cmath>

#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::schedule {

namespace sq = base::sqlite;
using base::json::Object;

namespace {

// The unique index covers only rows with origin 'scheduled'. Interactive runs all store occurrence
// 0, so a full index would let each agent have just one of them. Claim depends on this index to
// let a single caller win an occurrence.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS agent_schedules (
  agent TEXT PRIMARY KEY,
  spec TEXT NOT NULL,
  tz TEXT NOT NULL DEFAULT '',
  next_run_at REAL,
  last_run_at REAL,
  last_status TEXT NOT NULL DEFAULT '',
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS scheduled_runs (
  id TEXT PRIMARY KEY,
  agent TEXT NOT NULL,
  origin TEXT NOT NULL,
  occurrence REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  started_at REAL NOT NULL,
  finished_at REAL,
  model TEXT NOT NULL DEFAULT '',
  answer TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  tokens INTEGER NOT NULL DEFAULT 0,
  blocked TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_scheduled_runs_occurrence
  ON scheduled_runs(agent, occurrence) WHERE origin = 'scheduled';
CREATE INDEX IF NOT EXISTS idx_scheduled_runs_agent ON scheduled_runs(agent, started_at DESC);
CREATE TABLE IF NOT EXISTS notifications (
  id TEXT PRIMARY KEY,
  agent TEXT NOT NULL,
  run_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  preview TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'done',
  kind TEXT NOT NULL DEFAULT '',
  read INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notifications_unread ON notifications(read, created_at DESC);
)";

// RowOf reads these columns by position, so the order here and the indexes there must change
// together.
constexpr std::string_view kRowCols =
    "SELECT agent, spec, tz, next_run_at, last_run_at, last_status FROM agent_schedules";
// RunOf depends on this order in the same way, from id at 0 to blocked at 11.
constexpr std::string_view kRunCols =
    "SELECT id, agent, origin, occurrence, status, started_at, finished_at, model, answer, error, tokens, blocked "
    "FROM scheduled_runs";

// The zero instant stands for "no next run" and becomes NULL; InstantOf turns NULL back into zero.
// As a result the Unix epoch itself cannot be stored as a next run.
sq::Value Instant(SysTime t) { return t == SysTime{} ? sq::Value(nullptr) : sq::Value(toSec(t)); }

SysTime InstantOf(const sq::Row& r, std::size_t i) { return r.IsNull(i) ? SysTime{} : toTime(r.Real(i)); }

Row RowOf(const sq::Row& r) {
  return Row{r.Text(0), r.Text(1), r.Text(2), InstantOf(r, 3), InstantOf(r, 4), r.Text(5)};
}

Run RunOf(const sq::Row& r) {
  Run out;
  out.ID = r.Text(0);
  out.Agent = r.Text(1);
  out.Origin = r.Text(2);
  const double occ = r.Real(3);
  // Interactive runs are stored with occurrence 0, which becomes the zero instant that ToJson
  // tests for.
  out.Occurrence = occ > 0 ? toTime(occ) : SysTime{};
  out.Status = r.Text(4);
  out.StartedAt = r.Real(5);
  out.FinishedAt = r.Real(6);
  out.Model = r.Text(7);
  out.Answer = r.Text(8);
  out.Error = r.Text(9);
  out.Tokens = r.Int(10);
  // Finish joins the entries with newlines, so they are split the same way here. An empty column
  // is left as an empty list and not split into entries.
  if (std::string blocked = r.Text(11); !blocked.empty()) out.Blocked = base::Split(blocked, "\n");
  return out;
}

Notification NotificationOf(const sq::Row& r) {
  Notification n;
  n.ID = r.Text(0);
  n.Agent = r.Text(1);
  n.RunID = r.Text(2);
  n.Title = r.Text(3);
  n.Preview = r.Text(4);
  n.Body = r.Text(5);
  n.Status = r.Text(6);
  n.Kind = r.Text(7);
  n.Read = r.Int(8) != 0;
  n.CreatedAt = r.Real(9);
  return n;
}

// A statement from its column list and the clauses after it.
std::string Sql(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + tail.size());
  out.append(head);
  out.append(tail);
  return out;
}

// An out-of-range limit falls back to 50 and is not cut to the nearest bound: 200 stays 200, but
// 0, -1 and 500 all give 50.
int Clamp(int limit) { return limit >= 1 && limit <= 200 ? limit : 50; }

// Another claimer already holds the row this insert wanted.
bool isUnique(const base::Error& e) {
  std::string t = e.Message();
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values, which UTF-8 bytes can be.
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base::Contains(t, "unique") || base::Contains(t, "constraint failed");
}

}  // namespace

// One shared sentinel, so callers can tell a missing row from a database failure with base::Is.
const base::Error& ErrNoRows() {
  static const base::Error e = base::Error::Sentinel("sql: no rows in result set");
  return e;
}

// The fraction is truncated to whole nanoseconds. A double near 1.7e9 seconds has steps of about
// 0.24 microseconds, so present-day instants keep whole seconds exactly but not every nanosecond.
SysTime toTime(double sec) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(sec * 1e9)))));
}

double toSec(SysTime t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) / 1e9;
}

std::string preview(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // The limit counts code points, not bytes, so text of exactly 240 two-byte characters is
  // returned whole.
  if (base::RuneCount(t) <= 240) return std::string(t);
  std::size_t i = 0;
  for (int n = 0; n < 240 && i < t.size(); ++n) {
    char32_t r;
    std::size_t len = base::DecodeRune(t, i, r);
    // A decode length of 0 still moves on one byte, so the offset advances on every pass.
    i += len == 0 ? 1 : len;
  }
  // The cut can fall just after a space, hence the second trim: 239 letters, two spaces and more
  // text are cut to 239 letters plus one space, and the result is the 239 letters and "…".
  return std::string(base::TrimSpace(t.substr(0, i))) + "…";
}

// The order of the tests is the precedence: a skipped run stays "skipped" even with an error text,
// and an error outranks blocked entries.
std::string FinishStatus(const std::string& error, const std::vector<std::string>& blocked, bool skipped) {
  if (skipped) return "skipped";
  if (!error.empty()) return "error";
  if (!blocked.empty()) return "degraded";
  return "done";
}

Object ToJson(const Run& r) {
  // The zero instant is written as the zero time of day one, as every reader of runs expects.
  std::string occurrence =
      r.Occurrence == SysTime{} ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339Nano(r.Occurrence);
  Object j{{"id", r.ID},         {"agent", r.Agent},
           {"origin", r.Origin}, {"occurrence", std::move(occurrence)},
           {"status", r.Status}, {"started_at", r.StartedAt}};
  // From here on a member is written only when it holds something, so a run that has not finished
  // carries no finished_at.
  if (r.FinishedAt != 0) j.Add("finished_at", r.FinishedAt);
  if (!r.Model.empty()) j.Add("model", r.Model);
  if (!r.Answer.empty()) j.Add("answer", r.Answer);
  if (!r.Error.empty()) j.Add("error", r.Error);
  if (r.Tokens != 0) j.Add("tokens", r.Tokens);
  if (!r.Blocked.empty()) j.Add("blocked", r.Blocked);
  return j;
}

Object ToJson(const Notification& n) {
  Object j{{"id", n.ID}, {"agent", n.Agent}};
  if (!n.RunID.empty()) j.Add("run_id", n.RunID);
  j.Add("title", n.Title).Add("preview", n.Preview);
  if (!n.Body.empty()) j.Add("body", n.Body);
  j.Add("status", n.Status);
  if (!n.Kind.empty()) j.Add("kind", n.Kind);
  j.Add("read", n.Read).Add("created_at", n.CreatedAt);
  return j;
}

base::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<sq::Db> db, Clock now) {
  // Checked first because the handle is dereferenced on the next line.
  if (!db) return base::Fail("schedule schema: no database");
  if (auto st = db->ExecScript(kSchema); !st) return base::Fail(base::Wrap("schedule schema", st.error()));
  // SQLite has no "IF NOT EXISTS" for ADD COLUMN, so the column is added unconditionally and the
  // duplicate-column error counts as success. That is the normal outcome on tables the script
  // above has just created.
  auto add = [&](std::string_view sql, std::string_view what) -> base::Status {
    auto r = db->Exec(sql);
    if (r || sq::IsDuplicateColumn(r.error()) || base::Contains(r.error().Message(), "duplicate column")) {
      return base::Ok();
    }
    return base::Fail(base::Wrap(std::string("schedule schema (") + std::string(what) + ")", r.error()));
  };
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so later columns need their own
  // ALTER. SQLite accepts a NOT NULL column here only with a non-null default.
  if (auto st = add("ALTER TABLE notifications ADD COLUMN kind TEXT NOT NULL DEFAULT ''", "notifications.kind"); !st) {
    return base::Fail(st.error());
  }
  if (auto st = add("ALTER TABLE scheduled_runs ADD COLUMN blocked TEXT NOT NULL DEFAULT ''", "scheduled_runs.blocked");
      !st) {
    return base::Fail(st.error());
  }
  // The constructor is private and NewStore is a friend, which is why this uses new and not
  // std::make_shared.
  return std::shared_ptr<Store>(new Store(std::move(db), std::move(now)));
}

SysTime Store::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
double Store::nowSec() const { return toSec(Now()); }

base::Result<std::vector<Row>> Store::query(std::string_view sql, const std::vector<sq::Value>& args) {
  auto rows = db_->QueryArgs(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Row> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(RowOf(r));
  return out;
}

// One IMMEDIATE transaction: a tick that advances the row between this read and this write
// would otherwise have its instant written back.
base::Result<Row> Store::Upsert(const std::string& agent, const std::string& spec, const std::string& tz,
                                SysTime next) {
  const double now = nowSec();
  auto st = db_->WithTx([&](sq::Tx& tx) -> base::Status {
    auto cur = tx.QueryRow("SELECT spec, tz, next_run_at FROM agent_schedules WHERE agent = ?", agent);
    if (!cur) return base::Fail(cur.error());
    sq::Value at = Instant(next);
    // The stored instant wins when spec and zone match byte for byte and it is not NULL. With
    // 08:00 stored for "1h", a repeat call offering 13:00 keeps 08:00, so an overdue run is not
    // pushed back; "1H" counts as a change and takes the new instant.
    if (*cur && (*cur)->Text(0) == spec && (*cur)->Text(1) == tz && !(*cur)->IsNull(2)) at = (*cur)->At(2);
    // The conflict branch leaves last_run_at and last_status out, so editing a schedule keeps its
    // last outcome.
    auto w = tx.Exec(
        "INSERT INTO agent_schedules (agent, spec, tz, next_run_at, updated_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(agent) DO UPDATE SET spec = excluded.spec, tz = excluded.tz, "
        "next_run_at = excluded.next_run_at, updated_at = excluded.updated_at",
        agent, spec, tz, at, now);
    if (!w) return base::Fail(w.error());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // Read back after the commit, so the caller sees the instant actually stored, which may not be
  // the one passed in.
  return Get(agent);
}

base::Result<Row> Store::Get(const std::string& agent) {
  auto rows = query(Sql(kRowCols, " WHERE agent = ?"), {agent});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNoRows());
  return std::move(rows->front());
}

// The bound is inclusive, and the rows come in no promised order. Nothing is reserved by reading
// them; Claim decides who runs an occurrence.
base::Result<std::vector<Row>> Store::Due(SysTime now) {
  return query(Sql(kRowCols, " WHERE next_run_at IS NOT NULL AND next_run_at <= ?"), {toSec(now)});
}

base::Result<std::vector<Row>> Store::All() { return query(Sql(kRowCols, " ORDER BY agent"), {}); }

// A zero next stores NULL, which takes the agent out of Due until a new instant is written. An
// unknown agent updates no row and still succeeds.
base::Status Store::Advance(const std::string& agent, SysTime next) {
  auto r = db_->Exec("UPDATE agent_schedules SET next_run_at = ?, updated_at = ? WHERE agent = ?", Instant(next),
                     nowSec(), agent);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Removes only the schedule row; the agent's runs and notifications stay.
base::Status Store::Forget(const std::string& agent) {
  auto r = db_->Exec("DELETE FROM agent_schedules WHERE agent = ?", agent);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The insert itself is the test, so there is no gap between checking and claiming. A clash on the
// run id or on agent and occurrence gives false; true means this caller now owns the 'running' row
// and has to close it with Finish.
base::Result<bool> Store::Claim(const std::string& run_id, const std::string& agent, SysTime occurrence) {
  auto r = db_->Exec(
      "INSERT INTO scheduled_runs (id, agent, origin, occurrence, status, started_at) "
      "VALUES (?, ?, 'scheduled', ?, 'running', ?)",
      run_id, agent, toSec(occurrence), nowSec());
  if (r) return true;
  if (isUnique(r.error())) return false;
  return base::Fail(r.error());
}

base::Status Store::StartInteractive(const std::string& run_id, const std::string& agent) {
  auto r = db_->Exec(
      "INSERT INTO scheduled_runs (id, agent, origin, occurrence, status, started_at) "
      "VALUES (?, ?, 'interactive', 0, 'running', ?)",
      run_id, agent, nowSec());
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Store::Finish(const std::string& run_id, const std::string& agent, const std::string& model,
                           const std::string& answer, const std::string& error, int64_t tokens,
                           const std::vector<std::string>& blocked, bool skipped) {
  const std::string status = FinishStatus(error, blocked, skipped);
  // One clock reading serves both updates, so the run's finished_at equals the schedule's
  // last_run_at.
  const double now = nowSec();
  auto r = db_->Exec(
      "UPDATE scheduled_runs SET status = ?, finished_at = ?, model = ?, answer = ?, error = ?, tokens = ?, "
      "blocked = ? WHERE id = ?",
      status, now, model, answer, error, tokens, base::Join(blocked, "\n"), run_id);
  if (!r) return base::Fail(r.error());
  // An agent without a schedule row matches nothing here, which is not an error; interactive runs
  // may belong to such agents.
  auto s = db_->Exec("UPDATE agent_schedules SET last_run_at=?, last_status=? WHERE agent=?", now, status, agent);
  if (!s) return base::Fail(s.error());
  return base::Ok();
}

// Treats every 'running' row as abandoned, whatever its origin, so it must be called before this
// process starts or claims runs of its own.
base::Result<std::vector<Run>> Store::SweepOrphanedRuns() {
  auto rows = db_->Query("SELECT id, agent, origin, started_at FROM scheduled_runs WHERE status = 'running'");
  if (!rows) return base::Fail(rows.error());
  std::vector<Run> out;
  for (const auto& r : *rows) {
    Run run;
    run.ID = r.Text(0);
    run.Agent = r.Text(1);
    run.Origin = r.Text(2);
    run.StartedAt = r.Real(3);
    if (auto st = Finish(run.ID, run.Agent, "", "", std::string(kOrphanError), 0, {}, false); !st) {
      // The runs finished so far are returned with the failure.
      return base::Fail(st.error());
    }
    // The row was read before Finish changed it, so the new status and error are copied in by
    // hand. Occurrence and FinishedAt keep their defaults in the returned runs.
    run.Status = "error";
    run.Error = std::string(kOrphanError);
    out.push_back(std::move(run));
  }
  return out;
}

// An empty agent means the runs of all agents, newest first.
base::Result<std::vector<Run>> Store::Runs(const std::string& agent, int limit) {
  std::string sql(kRunCols);
  std::vector<sq::Value> args;
  if (!agent.empty()) {
    sql += " WHERE agent = ?";
    args.push_back(agent);
  }
  sql += " ORDER BY started_at DESC LIMIT ?";
  args.push_back(int64_t{Clamp(limit)});
  auto rows = db_->QueryArgs(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Run> out;
  for (const auto& r : *rows) out.push_back(RunOf(r));
  return out;
}

// Taken by value so the defaults can be filled in on the copy. The id is the primary key, so a
// repeated one fails and the first entry stays.
base::Status Store::Notify(Notification n) {
  if (n.Preview.empty()) n.Preview = preview(n.Body);
  if (n.Status.empty()) n.Status = "done";
  auto r = db_->Exec(
      "INSERT INTO notifications (id, agent, run_id, title, preview, body, status, kind, read, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
      n.ID, n.Agent, n.RunID, n.Title, n.Preview, n.Body, n.Status, n.Kind, nowSec());
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// NotificationOf reads these by position, so keep both in step.
constexpr std::string_view kNtfCols =
    "SELECT id, agent, run_id, title, preview, body, status, kind, read, created_at FROM notifications";

base::Result<std::vector<Notification>> Store::Notifications(bool unread_only, int limit) {
  std::string sql(kNtfCols);
  if (unread_only) sql += " WHERE read = 0";
  sql += " ORDER BY created_at DESC LIMIT ?";
  auto rows = db_->Query(sql, int64_t{Clamp(limit)});
  if (!rows) return base::Fail(rows.error());
  std::vector<Notification> out;
  for (const auto& r : *rows) out.push_back(NotificationOf(r));
  return out;
}

base::Result<Notification> Store::NotificationByID(const std::string& id) {
  auto row = db_->QueryRow(Sql(kNtfCols, " WHERE id = ?"), id);
  if (!row) return base::Fail(row.error());
  // The outer result reports a failed query and the inner value a missing row, so each needs its
  // own check.
  if (!*row) return base::Fail(ErrNoRows());
  return NotificationOf(**row);
}

base::Status Store::DeleteNotification(const std::string& id) {
  auto r = db_->Exec("DELETE FROM notifications WHERE id=?", id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Store::MarkRead(const std::string& id) {
  auto r = db_->Exec("UPDATE notifications SET read = 1 WHERE id = ?", id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Store::MarkAllRead() {
  auto r = db_->Exec("UPDATE notifications SET read = 1 WHERE read = 0");
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<int64_t> Store::Unread() {
  auto row = db_->QueryRow("SELECT COUNT(*) FROM notifications WHERE read = 0");
  if (!row) return base::Fail(row.error());
  return *row ? (**row).Int(0) : 0;
}

}  // namespace tovrani::schedule
