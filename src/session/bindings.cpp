// Native threads of command-line agent harnesses bound to a chat, with their checkpoints.
#include <string>

#include "session/internal.hpp"
#include "session/session.hpp"

namespace tovrani::session {

using namespace detail;

// Picks the thread that both CLISession and CLICheckpoint report. Stale rows are filtered out, and
// the active row sorts first. With no active row left, the thread with the latest success wins,
// then the newest created, then the last inserted. Column 0 is the thread id, column 1 its
// checkpoint, with NULL read as empty.
std::optional<sql::Row> Store::chooseBinding(std::string_view session_id, std::string_view harness) {
  if (!db_) return std::nullopt;
  auto row = db_->QueryRow(
      "SELECT cli_session_id, COALESCE(last_seen_message_id, '') FROM cli_bindings "
      "WHERE session_id = ? AND harness = ? AND stale = 0 "
      "ORDER BY active DESC, last_success_at DESC, created_at DESC, rowid DESC LIMIT 1",
      session_id, harness);
  // A failed query, no match and an empty thread id all read as no binding.
  if (!row || !*row || (*row)->Text(0).empty()) return std::nullopt;
  return std::move(**row);
}

std::optional<CLISessionRef> Store::CLISession(std::string_view session_id, std::string_view harness) {
  auto chosen = chooseBinding(session_id, harness);
  if (!chosen) return std::nullopt;
  // The count starts at 0 and stays there when no cli_sessions row exists, as after
  // DropCLISession, when an older thread may be chosen.
  CLISessionRef ref{chosen->Text(0), 0};
  if (auto row =
          db_->QueryRow("SELECT sent FROM cli_sessions WHERE session_id = ? AND harness = ?", session_id, harness);
      row && *row) {
    ref.Sent = (*row)->Int(0);
  }
  return ref;
}

std::optional<CLICheckpointRef> Store::CLICheckpoint(std::string_view session_id, std::string_view harness) {
  auto chosen = chooseBinding(session_id, harness);
  if (!chosen) return std::nullopt;
  return CLICheckpointRef{chosen->Text(0), chosen->Text(1)};
}

Status Store::activateBinding(std::string_view session_id, std::string_view harness, std::string_view thread_id,
                              std::string_view last_seen_message_id, bool success) {
  if (!db_) return base::Fail(NotOpen());
  return db_->WithTx([&](sql::Tx& tx) -> Status {
    // One reading of the clock serves both created_at and last_success_at, so a first successful
    // save stores equal times. An unsuccessful one passes 0.0, which MAX ignores against any later
    // time.
    double now = Now();
    // An existing checkpoint is never blanked, and the last success only moves forward.
    auto r = tx.Exec(
        "INSERT INTO cli_bindings (session_id, harness, cli_session_id, last_seen_message_id, "
        "active, stale, last_success_at, created_at) VALUES (?, ?, ?, ?, 1, 0, ?, ?) "
        "ON CONFLICT(session_id, harness, cli_session_id) DO UPDATE SET active = 1, stale = 0, "
        "last_seen_message_id = CASE WHEN excluded.last_seen_message_id <> '' "
        "THEN excluded.last_seen_message_id ELSE last_seen_message_id END, "
        "last_success_at = MAX(last_success_at, excluded.last_success_at)",
        session_id, harness, thread_id, last_seen_message_id, success ? now : 0.0, now);
    if (!r) return base::Fail(r.error());
    // Clearing the other threads in the same transaction keeps at most one active row per session
    // and harness. A failure here is returned from the transaction body along with the upsert.
    r = tx.Exec(
        "UPDATE cli_bindings SET active = 0 WHERE session_id = ? AND harness = ? "
        "AND cli_session_id <> ?",
        session_id, harness, thread_id);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
}

Status Store::SaveCLISession(std::string_view session_id, std::string_view harness, std::string_view thread_id,
                             int64_t sent) {
  // Missing ids count as nothing to save, not as an error, and are checked before the store is.
  if (session_id.empty() || harness.empty() || thread_id.empty()) return base::Ok();
  // This goes first because it also reports a store that is not open, before db_ is used below.
  // The empty checkpoint and false leave any earlier checkpoint and success time as they were.
  if (auto st = activateBinding(session_id, harness, thread_id, "", false); !st) return st;
  auto r = db_->Exec(
      "INSERT INTO cli_sessions (session_id, harness, cli_session_id, sent, updated_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(session_id, harness) DO UPDATE SET "
      "cli_session_id = excluded.cli_session_id, sent = excluded.sent, "
      "updated_at = excluded.updated_at",
      session_id, harness, thread_id, sent, Now());
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

void Store::SaveCLICheckpoint(std::string_view session_id, std::string_view harness, std::string_view thread_id,
                              std::string_view last_seen_message_id) {
  if (session_id.empty() || harness.empty() || thread_id.empty()) return;
  (void)activateBinding(session_id, harness, thread_id, last_seen_message_id, true);
}

void Store::MarkBindingStale(std::string_view session_id, std::string_view harness, std::string_view thread_id) {
  if (!db_) return;
  // A named thread is marked whether active or not; an empty id means whichever thread is active
  // now.
  if (!thread_id.empty()) {
    (void)db_->Exec(
        "UPDATE cli_bindings SET stale = 1, active = 0 "
        "WHERE session_id = ? AND harness = ? AND cli_session_id = ?",
        session_id, harness, thread_id);
    return;
  }
  (void)db_->Exec("UPDATE cli_bindings SET stale = 1, active = 0 WHERE session_id = ? AND harness = ? AND active = 1",
                  session_id, harness);
}

void Store::DropCLISession(std::string_view session_id, std::string_view harness) {
  if (!db_) return;
  // The binding row is kept but marked stale, so chooseBinding can fall back to an older thread
  // while the sent count is deleted.
  MarkBindingStale(session_id, harness, "");
  (void)db_->Exec("DELETE FROM cli_sessions WHERE session_id = ? AND harness = ?", session_id, harness);
}

}  // namespace tovrani::session
