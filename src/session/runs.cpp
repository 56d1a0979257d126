// Runs, their event journals and the traces assembled from them.
#include <string>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "session/internal.hpp"
#include "session/session.hpp"

namespace tovrani::session {

using namespace detail;

namespace {

constexpr std::string_view kOrphanedRunError = "interrupted — server restarted mid-turn";

Json JsonArray(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  return arr;
}

}  // namespace

Status Store::StartRun(std::string_view run_id, std::string_view session_id,
                       std::string_view user_message_id, std::string_view client_source) {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  auto r = db_->Exec(
      "INSERT OR REPLACE INTO chat_runs (id, session_id, status, user_message_id, "
      "assistant_message_id, error_text, created_at, updated_at, completed_at, client_source) "
      "VALUES (?, ?, 'running', ?, NULL, '', ?, ?, NULL, ?)",
      run_id, session_id, user_message_id, now, now, client_source);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

Status Store::FinishRun(std::string_view run_id, std::string_view status,
                        std::string_view assistant_message_id, std::string_view error_text) {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  auto r = db_->Exec(
      "UPDATE chat_runs SET status = ?, assistant_message_id = ?, error_text = ?, "
      "updated_at = ?, completed_at = ? WHERE id = ?",
      status, assistant_message_id, error_text, now, now, run_id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

Result<int64_t> Store::ReconcileOrphanedRuns() {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  auto r = db_->Exec(
      "UPDATE chat_runs SET status = 'aborted', error_text = ?, updated_at = ?, completed_at = ? "
      "WHERE status = 'running'",
      kOrphanedRunError, now, now);
  if (!r) return base::Fail(r.error());
  return r->changes;
}

std::optional<std::string> Store::ActiveRun(std::string_view session_id) {
  if (!db_) return std::nullopt;
  auto row = db_->QueryRow(
      "SELECT id FROM chat_runs WHERE session_id = ? AND status = 'running' "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1",
      session_id);
  if (!row || !*row) return std::nullopt;
  return (*row)->Text(0);
}

void Store::AppendRunEvent(std::string_view run_id, std::string_view type,
                           std::string_view payload_json) {
  if (!db_) return;
  double now = Now();
  std::string_view payload = payload_json.empty() ? std::string_view("{}") : payload_json;
  (void)db_->WithTx([&](sql::Tx& tx) -> Status {
    auto next = tx.QueryRow("SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_run_events WHERE run_id = ?",
                            run_id);
    if (!next) return base::Fail(next.error());
    int64_t seq = *next ? (*next)->Int(0) : 1;
    if (seq < 1) seq = 1;
    auto r = tx.Exec(
        "INSERT INTO chat_run_events (run_id, seq, type, payload_json, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        run_id, seq, type, payload, now);
    if (!r) return base::Fail(r.error());
    (void)tx.Exec("UPDATE chat_runs SET updated_at = ? WHERE id = ?", now, run_id);
    return base::Ok();
  });
}

Result<std::vector<Json>> Store::RunEvents(std::string_view run_id) {
  if (!db_) return base::Fail(NotOpen());
  auto rows = db_->Query(
      "SELECT run_id, seq, type, payload_json, created_at FROM chat_run_events "
      "WHERE run_id = ? ORDER BY seq",
      run_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<Json> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(Json{{"run_id", r.Text(0)},
                       {"seq", r.Int(1)},
                       {"type", r.Text(2)},
                       {"payload_json", r.Text(3)},
                       {"created_at", r.Real(4)}});
  }
  return out;
}

Result<std::string> Store::RunEventPayload(std::string_view run_id, int64_t seq) {
  if (!db_) return std::string();
  auto row = db_->QueryRow("SELECT payload_json FROM chat_run_events WHERE run_id = ? AND seq = ?",
                           run_id, seq);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNoRows());
  return (*row)->Text(0);
}

Result<std::vector<Json>> Store::buildTraces(std::string_view where_sql,
                                             const std::vector<sql::Value>& args, int limit) {
  std::string q =
      "SELECT id, status, created_at, COALESCE(error_text, ''), COALESCE(user_message_id, ''), "
      "COALESCE(assistant_message_id, '') FROM chat_runs WHERE ";
  q.append(where_sql).append(" ORDER BY created_at DESC LIMIT ?");
  std::vector<sql::Value> all = args;
  all.push_back(sql::Arg(limit));
  auto rows = db_->QueryArgs(q, all);
  if (!rows) return base::Fail(rows.error());
  std::vector<Json> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    Json events = Json::array();
    if (auto evs = RunEvents(r.Text(0))) {
      for (const auto& ev : *evs) {
        Json payload = Json::object();
        if (auto parsed = base::json::Parse(ev["payload_json"].get<std::string>())) {
          payload = std::move(*parsed);
        }
        events.push_back(Json{{"seq", ev["seq"]},
                              {"type", ev["type"]},
                              {"created_at", ev["created_at"]},
                              {"payload", std::move(payload)}});
      }
    }
    out.push_back(Json{{"run_id", r.Text(0)},
                       {"status", r.Text(1)},
                       {"created_at", r.Real(2)},
                       {"error", r.Text(3)},
                       {"user_message_id", r.Text(4)},
                       {"assistant_message_id", r.Text(5)},
                       {"events", std::move(events)}});
  }
  return out;
}

Result<std::vector<Json>> Store::SessionTrace(std::string_view session_id, int limit) {
  if (!db_ || session_id.empty()) return std::vector<Json>{};
  if (limit < 1 || limit > 500) limit = 50;
  return buildTraces("session_id = ?", {sql::Arg(session_id)}, limit);
}

Result<std::vector<Json>> Store::SessionTraceFor(
    std::string_view session_id, const std::vector<std::string>& assistant_message_ids,
    const std::vector<std::string>& run_ids) {
  if (!db_ || session_id.empty()) return std::vector<Json>{};
  std::vector<std::string> assistants, runs;
  for (const auto& id : assistant_message_ids) {
    if (!base::TrimSpace(id).empty()) assistants.push_back(id);
  }
  for (const auto& id : run_ids) {
    if (!base::TrimSpace(id).empty()) runs.push_back(id);
  }
  if (assistants.empty() && runs.empty()) return std::vector<Json>{};
  int limit = static_cast<int>(assistants.size() + runs.size());
  // The id lists travel as one JSON array parameter each, so the statement text is fixed.
  if (runs.empty()) {
    return buildTraces(
        "session_id = ? AND assistant_message_id IN (SELECT value FROM json_each(?))",
        {sql::Arg(session_id), sql::Arg(base::json::Marshal(JsonArray(assistants)))}, limit);
  }
  if (assistants.empty()) {
    return buildTraces("session_id = ? AND id IN (SELECT value FROM json_each(?))",
                       {sql::Arg(session_id), sql::Arg(base::json::Marshal(JsonArray(runs)))}, limit);
  }
  return buildTraces(
      "session_id = ? AND (assistant_message_id IN (SELECT value FROM json_each(?)) "
      "OR id IN (SELECT value FROM json_each(?)))",
      {sql::Arg(session_id), sql::Arg(base::json::Marshal(JsonArray(assistants))),
       sql::Arg(base::json::Marshal(JsonArray(runs)))},
      limit);
}

}  // namespace tovrani::session
