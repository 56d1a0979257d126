// Harness compaction notices, handoff snapshots and the durable follow-up queue.
#include <string>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "session/internal.hpp"
#include "session/recall_adapter.hpp"
#include "session/session.hpp"

namespace tovrani::session {

using namespace detail;

namespace {

// How many snapshots one session may hold after a save: an eleventh pushes out the one with the
// oldest updated_at.
constexpr int kSnapshotsKept = 10;

// The order here is the index order ScanSnapshot reads by, so a column added or moved must change
// in both places. COALESCE turns NULLs into the same author and coverage defaults that
// SaveCLIHandoffSnapshot writes for blank ones.
constexpr std::string_view kSnapshotCols =
    "id, session_id, source_model, harness, native_thread_id, covers_from_seq, "
    "covers_through_seq, source_high_water_seq, source_hash, excluded_tail_ids_json, "
    "summary_text, status, COALESCE(error_text, ''), COALESCE(export_run_id, ''), "
    "COALESCE(author, 'source_cli'), COALESCE(coverage, 'source_native'), created_at, updated_at";

// Builds a snapshot by column position, so it fits only rows selected with kSnapshotCols.
CLIHandoffSnapshot ScanSnapshot(const sql::Row& r) {
  CLIHandoffSnapshot s;
  s.ID = r.Text(0);
  s.SessionID = r.Text(1);
  s.SourceModel = r.Text(2);
  s.Harness = r.Text(3);
  s.NativeThreadID = r.Text(4);
  s.CoversFromSeq = r.Int(5);
  s.CoversThroughSeq = r.Int(6);
  s.SourceHighWaterSeq = r.Int(7);
  s.SourceHash = r.Text(8);
  // Text that does not parse, or is not an array, leaves the list empty, and elements that are not
  // strings are skipped. A bad id list therefore does not keep the rest of the snapshot from being
  // read.
  if (auto ids = base::json::Parse(r.Text(9)); ids && ids->is_array()) {
    for (const auto& v : *ids) {
      if (v.is_string()) s.ExcludedTailIDs.push_back(v.get<std::string>());
    }
  }
  s.Summary = r.Text(10);
  s.Status = r.Text(11);
  s.Error = r.Text(12);
  s.ExportRunID = r.Text(13);
  s.Author = r.Text(14);
  s.Coverage = r.Text(15);
  s.CreatedAt = r.Real(16);
  s.UpdatedAt = r.Real(17);
  return s;
}

// Both claim statements end with this. The columns stand in the order claimFollowup fills a
// Followup, from text 0 to 4 and the time at 5.
constexpr std::string_view kFollowupReturning = " RETURNING id, session_id, message, model, status, created_at";

}  // namespace

// ---- Harness compaction notices

Status Store::SaveCLINativeEvent(std::string_view id, std::string_view session_id, std::string_view run_id,
                                 std::string_view harness, std::string_view model, std::string_view native_thread_id,
                                 std::string_view provider_event_id, std::string_view state, const Json& payload) {
  if (!db_) return base::Fail(NotOpen());
  // Saving an id again replaces the whole row, including created_at, so a later state of one event
  // overwrites the earlier one.
  auto r = db_->Exec(
      "INSERT OR REPLACE INTO cli_native_events (id, session_id, run_id, harness, model, "
      "native_thread_id, provider_event_id, state, payload_json, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, session_id, run_id, harness, model, native_thread_id, provider_event_id, state, base::json::Marshal(payload),
      Now());
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// ---- Handoff snapshots

Status Store::SaveCLIHandoffSnapshot(const CLIHandoffSnapshot& snap) {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  // Zero means not set. The replace below rewrites the whole row, so a caller updating a snapshot
  // must pass back its stored CreatedAt to keep it, while updated_at takes the present time on
  // each save.
  double created = snap.CreatedAt == 0 ? now : snap.CreatedAt;
  Json ids = Json::array();
  for (const auto& id : snap.ExcludedTailIDs) ids.push_back(id);
  // Trimming only decides whether the value is blank: "   " becomes source_cli, but a value with
  // other text is stored untrimmed. Coverage follows the same rule.
  std::string author = base::TrimSpace(snap.Author).empty() ? "source_cli" : snap.Author;
  std::string coverage = base::TrimSpace(snap.Coverage).empty() ? "source_native" : snap.Coverage;
  auto r = db_->Exec(
      "INSERT OR REPLACE INTO cli_handoff_snapshots (id, session_id, source_model, harness, "
      "native_thread_id, covers_from_seq, covers_through_seq, source_high_water_seq, source_hash, "
      "excluded_tail_ids_json, summary_text, status, error_text, export_run_id, author, coverage, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      snap.ID, snap.SessionID, snap.SourceModel, snap.Harness, snap.NativeThreadID, snap.CoversFromSeq,
      snap.CoversThroughSeq, snap.SourceHighWaterSeq, snap.SourceHash, base::json::Marshal(ids), snap.Summary,
      snap.Status, snap.Error, snap.ExportRunID, author, coverage, created, now);
  if (!r) return base::Fail(r.error());
  // A session keeps its most recently saved snapshots only; trimming never fails a save.
  (void)db_->Exec(
      "DELETE FROM cli_handoff_snapshots WHERE session_id = ?1 AND id NOT IN ("
      "SELECT id FROM cli_handoff_snapshots WHERE session_id = ?1 "
      "ORDER BY updated_at DESC, rowid DESC LIMIT ?2)",
      snap.SessionID, kSnapshotsKept);
  return base::Ok();
}

// Keeps three outcomes apart for the lookups below: an error when the store is not open or the
// query fails, an empty optional when nothing matches, and otherwise the first row. The SQL must
// select kSnapshotCols, and args must follow the order of its placeholders.
Result<std::optional<CLIHandoffSnapshot>> Store::readSnapshot(std::string_view sql,
                                                              const std::vector<sql::Value>& args) {
  if (!db_) return base::Fail(NotOpen());
  auto rows = db_->QueryArgs(sql, args);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<CLIHandoffSnapshot>{};
  return std::optional<CLIHandoffSnapshot>{ScanSnapshot(rows->front())};
}

// Matches the source position and hash exactly and does not filter on status, so a requested or
// failed snapshot can come back. Callers must check Status before using the summary.
Result<std::optional<CLIHandoffSnapshot>> Store::LatestCLIHandoffSnapshot(std::string_view session_id,
                                                                          int64_t high_water_seq,
                                                                          std::string_view source_hash) {
  // Built on the first call and reused afterwards; the values that vary are bound as arguments.
  static const std::string q =
      WithCols("SELECT ", kSnapshotCols,
               " FROM cli_handoff_snapshots WHERE session_id = ? AND source_high_water_seq = ? "
               "AND source_hash = ? ORDER BY updated_at DESC, rowid DESC LIMIT 1");
  return readSnapshot(q, {sql::Arg(session_id), sql::Arg(high_water_seq), sql::Arg(source_hash)});
}

// The furthest source position outranks the latest save. Given ready snapshots at 35 and 30 and a
// failed one at 50, the one at 35 is returned even if the one at 30 was saved last.
Result<std::optional<CLIHandoffSnapshot>> Store::ActiveCLIHandoffSnapshot(std::string_view session_id) {
  static const std::string q = WithCols("SELECT ", kSnapshotCols,
                                        " FROM cli_handoff_snapshots WHERE session_id = ? AND status = 'ready' "
                                        "ORDER BY source_high_water_seq DESC, updated_at DESC, rowid DESC LIMIT 1");
  return readSnapshot(q, {sql::Arg(session_id)});
}

Result<std::optional<CLIHandoffSnapshot>> Store::LatestReadyCLIHandoff(std::string_view session_id,
                                                                       std::string_view native_thread_id,
                                                                       int64_t high_water_seq) {
  // Without a session or thread there is nothing to match, so this is an empty success, even when
  // the store is not open.
  if (session_id.empty() || native_thread_id.empty()) return std::optional<CLIHandoffSnapshot>{};
  static const std::string q = WithCols("SELECT ", kSnapshotCols,
                                        " FROM cli_handoff_snapshots WHERE session_id = ? AND native_thread_id = ? "
                                        "AND source_high_water_seq = ? AND status = 'ready' "
                                        "ORDER BY updated_at DESC, rowid DESC LIMIT 1");
  return readSnapshot(q, {sql::Arg(session_id), sql::Arg(native_thread_id), sql::Arg(high_water_seq)});
}

// ---- Follow-up queue

Result<std::string> Store::EnqueueFollowup(std::string_view session_id, std::string_view message,
                                           std::string_view model) {
  // Empty input is refused before the store is looked at, so no row with an empty message is
  // written here.
  if (session_id.empty() || message.empty()) {
    return base::Fail("followup needs a session and a message");
  }
  if (!db_) return base::Fail(NotOpen());
  std::string id = base::HexID("fu-", 8);
  auto r = db_->Exec(
      "INSERT INTO chat_followups (id, session_id, message, model, status, created_at) "
      "VALUES (?, ?, ?, ?, 'pending', ?)",
      id, session_id, message, model, Now());
  {
    // Counted whether or not the insert held: a failed one may still have reached the file.
    std::lock_guard lk(followups_->mu);
    // The count and the set change under one lock, after the insert. A look that read the old
    // count sees the change and does not record the session as empty; one that reads the new count
    // starts after the insert and can find the row.
    ++followups_->queued;
    followups_->none.erase(std::string(session_id));
  }
  if (!r) return base::Fail(r.error());
  return id;
}

// Asks the database whether the session has a pending follow-up and, on a clear no, remembers the
// session in followups_->none. ClaimNextSteerable relies on that memory to skip the database. The
// count of queued follow-ups is read before the query and compared after it, to notice an enqueue
// that ran in between.
bool Store::HasPendingFollowup(std::string_view session_id) {
  if (!db_) return false;
  // Far more sessions than a long-running engine keeps turning in would not be remembered.
  constexpr std::size_t kRemembered = 4096;
  uint64_t queued;
  {
    // The lock covers just the read of the count, so an enqueue does not wait for the query below.
    std::lock_guard lk(followups_->mu);
    queued = followups_->queued;
  }
  auto row =
      db_->QueryRow("SELECT 1 FROM chat_followups WHERE session_id = ? AND status = 'pending' LIMIT 1", session_id);
  // A failed query answers no without recording it, so the next call looks again.
  if (!row) return false;
  std::lock_guard lk(followups_->mu);
  if (*row) {
    // This also corrects the memory when the row was queued through another store, whose enqueue
    // did not touch this set.
    followups_->none.erase(std::string(session_id));
    return true;
  }
  // A follow-up queued while the look ran may be one it missed.
  if (followups_->queued != queued) return false;
  // Emptying the full set costs no correctness: a forgotten session is simply looked up again.
  if (followups_->none.size() >= kRemembered) followups_->none.clear();
  followups_->none.emplace(session_id);
  return false;
}

// Reads memory only. True means a look found nothing pending and nothing was queued through this
// store since; false means not known, so the caller has to look.
bool Store::NoFollowupQueued(std::string_view session_id) {
  std::lock_guard lk(followups_->mu);
  return followups_->none.contains(std::string(session_id));
}

// A claim looks before it takes the write lock: a turn's rounds and its end claim far more often
// than anything is queued. A follow-up queued after the look is one queued after the claim.
std::optional<Followup> Store::claimFollowup(std::string_view session_id, std::string_view sql,
                                             const std::vector<sql::Value>& args) {
  if (!db_ || !HasPendingFollowup(session_id)) return std::nullopt;
  auto rows = db_->QueryArgs(sql, args);
  // The update can still return no row after a positive look: another claimer may have taken it,
  // or the oldest one may ask for a different model. A failed update also reads as nothing
  // claimed.
  if (!rows || rows->empty()) return std::nullopt;
  const auto& r = rows->front();
  return Followup{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Real(5)};
}

// Each claim is one UPDATE … RETURNING on the session's oldest pending row, so two claimers
// never take the same follow-up. Ties in created_at fall back to the order of insertion.
std::optional<Followup> Store::ClaimNextFollowup(std::string_view session_id, std::string_view run_id) {
  static const std::string q = std::string(
                                   "UPDATE chat_followups SET status = 'started', claimed_at = ?1, run_id = ?2 "
                                   "WHERE status = 'pending' AND id = ("
                                   "SELECT id FROM chat_followups WHERE session_id = ?3 AND status = 'pending' "
                                   "ORDER BY created_at ASC, rowid ASC LIMIT 1)") +
                               std::string(kFollowupReturning);
  // The arguments go by placeholder number, not by where they appear in the text: ?1 is the claim
  // time, ?2 the run and ?3 the session.
  return claimFollowup(session_id, q, {sql::Arg(Now()), sql::Arg(run_id), sql::Arg(session_id)});
}

// Claims a follow-up for a turn that is already running. Memory is checked first, then
// claimFollowup looks for a pending row, and only then does the update run. If the oldest asks for
// model-b and the next for model-a, a turn on model-a gets nothing until the first has been
// claimed or cancelled.
std::optional<Followup> Store::ClaimNextSteerable(std::string_view session_id, std::string_view run_id,
                                                  std::string_view model) {
  // Steering is asked for by the gateway that queued the follow-up through this store; one
  // queued elsewhere waits for the turn's end, whose claim always looks.
  if (NoFollowupQueued(session_id)) return std::nullopt;
  // Only the oldest pending follow-up may be steered in, and only when it asked for no model
  // or for the running turn's: a younger one never jumps the queue.
  static const std::string q = std::string(
                                   "UPDATE chat_followups SET status = 'steered', claimed_at = ?1, run_id = ?2 "
                                   "WHERE status = 'pending' AND (model IS NULL OR model = '' OR model = ?4) AND id = ("
                                   "SELECT id FROM chat_followups WHERE session_id = ?3 AND status = 'pending' "
                                   "ORDER BY created_at ASC, rowid ASC LIMIT 1)") +
                               std::string(kFollowupReturning);
  return claimFollowup(session_id, q, {sql::Arg(Now()), sql::Arg(run_id), sql::Arg(session_id), sql::Arg(model)});
}

// Touches pending rows only, so follow-ups already started or steered keep their status. A return
// of 0 means either that nothing was pending or that the update failed.
int64_t Store::CancelFollowups(std::string_view session_id) {
  if (!db_) return 0;
  auto r = db_->Exec("UPDATE chat_followups SET status = 'cancelled' WHERE session_id = ? AND status = 'pending'",
                     session_id);
  if (!r) return 0;
  return r->changes;
}

// Lists the queue in the order ClaimNextFollowup would take it, without claiming anything. A store
// that is not open and a failed query both give an empty list.
std::vector<Followup> Store::PendingFollowups(std::string_view session_id) {
  std::vector<Followup> out;
  if (!db_) return out;
  auto rows = db_->Query(
      "SELECT id, session_id, message, model, status, created_at FROM chat_followups "
      "WHERE session_id = ? AND status = 'pending' ORDER BY created_at ASC, rowid ASC",
      session_id);
  if (!rows) return out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(Followup{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Real(5)});
  }
  return out;
}

// ---- Recall

base::Result<std::vector<recall::Hit>> RecallAdapter::Search(std::string_view session_id, std::string_view query,
                                                             int limit, std::string_view current_message_id) {
  // A missing store and a failed search are returned as errors, so a caller can tell them from a
  // search with no hits.
  if (!store_) return base::Fail(NotOpen());
  auto msgs = store_->Search(session_id, query, limit, current_message_id);
  if (!msgs) return base::Fail(msgs.error());
  std::vector<recall::Hit> hits;
  hits.reserve(msgs->size());
  // The messages belong to this call, so their content can be moved out. Hits keep the order of
  // the search results.
  for (auto& m : *msgs) hits.push_back(recall::Hit{m.Role, std::move(m.Content), m.Model, m.Seq});
  return hits;
}

}  // namespace tovrani::session
