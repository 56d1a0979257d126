// Summary versions (an immutable lineage with one head per session) and compaction jobs.
#include <string>

#include "session/internal.hpp"
#include "session/session.hpp"

namespace tovrani::session {

using namespace detail;

namespace {

// The order of these columns is the contract with ScanJob, which reads them by position: id is 0,
// status is 8, completed_at is 15. Adding or moving a column means renumbering there. Nullable
// text is coalesced to an empty string, while started_at and completed_at stay NULL until they are
// stamped.
constexpr std::string_view kJobCols =
    "id, session_id, COALESCE(run_id, ''), COALESCE(base_summary_id, ''), delta_from_seq, "
    "delta_through_seq, target_message_id, source_hash, status, model, policy_json, "
    "COALESCE(error_text, ''), created_at, updated_at, started_at, completed_at";

// Expects a row selected with kJobCols in exactly that order; another select list would put values
// in the wrong fields without an error.
CompactionJob ScanJob(const sql::Row& r) {
  CompactionJob j;
  j.ID = r.Text(0);
  j.SessionID = r.Text(1);
  j.RunID = r.Text(2);
  j.BaseSummaryID = r.Text(3);
  j.DeltaFromSeq = r.Int(4);
  j.DeltaThroughSeq = r.Int(5);
  j.TargetMessageID = r.Text(6);
  j.SourceHash = r.Text(7);
  j.Status = r.Text(8);
  j.Model = r.Text(9);
  j.PolicyJSON = r.Text(10);
  j.Error = r.Text(11);
  j.CreatedAt = r.Real(12);
  j.UpdatedAt = r.Real(13);
  j.StartedAt = r.Real(14);    // NULL reads as 0
  j.CompletedAt = r.Real(15);  // NULL reads as 0
  return j;
}

}  // namespace

// Follows the head id stored on the session to its version row. An unknown session, an empty or
// NULL head, and a head id with no matching version all give an empty optional, so callers can't
// tell these apart; only a failed query or a closed store is an error.
Result<std::optional<SummaryVersion>> Store::ActiveSummaryVersion(std::string_view session_id) {
  if (!db_) return base::Fail(NotOpen());
  auto row = db_->QueryRow(
      "SELECT v.id, v.session_id, v.version, COALESCE(v.parent_id, ''), v.covers_from_seq, "
      "v.covers_through_seq, v.covered_through_message_id, v.pair_count, v.summary_text, "
      "v.source_hash, v.model, v.mode, v.policy_json, v.duration_ms, v.created_at "
      "FROM sessions s JOIN summary_versions v ON v.id = s.history_summary_version_id "
      "WHERE s.id = ? AND COALESCE(s.history_summary_version_id, '') <> ''",
      session_id);
  if (!row) return base::Fail(row.error());
  // The outer Result tells whether the query ran, the inner optional whether it found a row, hence
  // the double dereference below.
  if (!*row) return std::optional<SummaryVersion>{};
  const auto& r = **row;
  SummaryVersion v;
  v.ID = r.Text(0);
  v.SessionID = r.Text(1);
  v.Version = r.Int(2);
  v.ParentID = r.Text(3);
  v.CoversFromSeq = r.Int(4);
  v.CoversThroughSeq = r.Int(5);
  v.CoveredThroughMessageID = r.Text(6);
  v.PairCount = r.Int(7);
  v.Summary = r.Text(8);
  v.SourceHash = r.Text(9);
  v.Model = r.Text(10);
  v.Mode = r.Text(11);
  v.PolicyJSON = r.Text(12);
  v.DurationMS = r.Int(13);
  v.CreatedAt = r.Real(14);
  return std::optional<SummaryVersion>{std::move(v)};
}

// Inserts the job if it is new, then reads back whatever row holds its range, so the returned job
// may carry another ID and a later status than the one passed in. The timestamps of the argument
// are ignored in favour of the current time.
Result<CompactionJob> Store::CreateCompactionJob(CompactionJob job) {
  // These four fields are checked before the store, so an incomplete job gets this message even
  // when the store is closed.
  if (job.ID.empty() || job.SessionID.empty() || job.TargetMessageID.empty() || job.SourceHash.empty()) {
    return base::Fail("incomplete compaction job");
  }
  if (!db_) return base::Fail(NotOpen());
  if (job.Status.empty()) job.Status = "queued";
  if (job.PolicyJSON.empty()) job.PolicyJSON = "{}";
  double now = Now();
  // One job per session, range end and source: a second creation returns the first job.
  auto r = db_->Exec(
      "INSERT OR IGNORE INTO compaction_jobs (id, session_id, run_id, base_summary_id, "
      "delta_from_seq, delta_through_seq, target_message_id, source_hash, status, model, "
      "policy_json, error_text, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      job.ID, job.SessionID, job.RunID, job.BaseSummaryID, job.DeltaFromSeq, job.DeltaThroughSeq, job.TargetMessageID,
      job.SourceHash, job.Status, job.Model, job.PolicyJSON, job.Error, now, now);
  if (!r) return base::Fail(r.error());
  // An ignored insert is not an error, so the read-back decides the result. If the insert was
  // skipped over some other constraint and no row has this range, the caller gets ErrNoRows.
  return CompactionJobForRange(job.SessionID, job.DeltaThroughSeq, job.SourceHash);
}

// Here a missing job is an error, ErrNoRows, unlike LatestCompactionJob, which returns an empty
// optional.
Result<CompactionJob> Store::CompactionJobForRange(std::string_view session_id, int64_t through_seq,
                                                   std::string_view source_hash) {
  if (!db_) return base::Fail(NotOpen());
  // Built on the first call and reused afterwards; initialisation of a function-local static is
  // thread-safe.
  static const std::string q = WithCols(
      "SELECT ", kJobCols, " FROM compaction_jobs WHERE session_id = ? AND delta_through_seq = ? AND source_hash = ?");
  auto row = db_->QueryRow(q, session_id, through_seq, source_hash);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNoRows());
  return ScanJob(**row);
}

// Latest means last touched, not last created: claiming, marking, attaching a run and reconciling
// all set updated_at and so bring a job to the front. Jobs with equal times are ordered by rowid,
// the higher one first.
Result<std::optional<CompactionJob>> Store::LatestCompactionJob(std::string_view session_id) {
  if (!db_) return base::Fail(NotOpen());
  static const std::string q = WithCols(
      "SELECT ", kJobCols, " FROM compaction_jobs WHERE session_id = ? ORDER BY updated_at DESC, rowid DESC LIMIT 1");
  auto row = db_->QueryRow(q, session_id);
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<CompactionJob>{};
  return std::optional<CompactionJob>{ScanJob(**row)};
}

// Sets the status without checking the current one, so any transition is possible here. An unknown
// id changes no row and still returns Ok.
Status Store::MarkCompactionJob(std::string_view job_id, std::string_view status, std::string_view error_text) {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  // Both stamps are set once: re-queuing a failed job keeps its first completion time.
  auto r = db_->Exec(
      "UPDATE compaction_jobs SET status = ?1, error_text = ?2, updated_at = ?3, "
      "started_at = CASE WHEN started_at IS NULL AND ?1 = 'running' THEN ?3 ELSE started_at END, "
      "completed_at = CASE WHEN completed_at IS NULL AND ?1 IN ('committed', 'failed', "
      "'superseded', 'canceled') THEN ?3 ELSE completed_at END "
      "WHERE id = ?4",
      status, error_text, now, job_id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The status test and the change to running are one UPDATE, so when several workers try the same
// job only one sees a changed row and gets true. False covers an unknown id as well as a job in
// any other state. Unlike MarkCompactionJob, a claim overwrites started_at, so a resumed job shows
// the start of its latest attempt.
Result<bool> Store::ClaimCompactionJob(std::string_view job_id) {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  auto r = db_->Exec(
      "UPDATE compaction_jobs SET status = 'running', error_text = '', updated_at = ?, "
      "started_at = ? WHERE id = ? AND status IN ('queued', 'interrupted')",
      now, now, job_id);
  if (!r) return base::Fail(r.error());
  return r->changes == 1;
}

Status Store::AttachCompactionRun(std::string_view job_id, std::string_view run_id) {
  // An empty run id keeps the run already attached and leaves updated_at alone.
  if (run_id.empty()) return base::Ok();
  if (!db_) return base::Fail(NotOpen());
  auto r = db_->Exec("UPDATE compaction_jobs SET run_id = ?, updated_at = ? WHERE id = ?", run_id, Now(), job_id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Turns every running job, in all sessions, into an interrupted one that ClaimCompactionJob
// accepts again, and returns how many there were. Call it before any worker starts: a job still
// being worked on would be reset too and could be claimed twice.
Result<int64_t> Store::ReconcileCompactionJobs() {
  if (!db_) return base::Fail(NotOpen());
  auto r = db_->Exec(
      "UPDATE compaction_jobs SET status = 'interrupted', "
      "error_text = 'interrupted — server restarted during compaction', updated_at = ? "
      "WHERE status = 'running'",
      Now());
  if (!r) return base::Fail(r.error());
  return r->changes;
}

// Adds the version, moves the session head to it and closes the job in one transaction. Session
// and parent come from the job, not from the version argument, and the job's own status is not
// checked, so an unclaimed job can commit.
Status Store::CommitSummaryVersion(const CompactionJob& job, SummaryVersion version) {
  if (!db_) return base::Fail(NotOpen());
  return db_->WithTx([&](sql::Tx& tx) -> Status {
    auto head =
        tx.QueryRow("SELECT COALESCE(history_summary_version_id, '') FROM sessions WHERE id = ?", job.SessionID);
    if (!head) return base::Fail(head.error());
    if (!*head) return base::Fail(ErrNoRows());
    // The summary was built on top of BaseSummaryID; if the head has moved since, committing would
    // drop the newer version from the lineage.
    if ((*head)->Text(0) != job.BaseSummaryID) return base::Fail(ErrSummaryHeadChanged());

    // Zero or less asks for the next free number: a session holding versions 1 and 7 gets 8, an
    // empty one gets 1.
    if (version.Version <= 0) {
      auto top =
          tx.QueryRow("SELECT COALESCE(MAX(version), 0) + 1 FROM summary_versions WHERE session_id = ?", job.SessionID);
      if (!top) return base::Fail(top.error());
      version.Version = *top ? (*top)->Int(0) : 1;
    }
    if (version.CreatedAt == 0) version.CreatedAt = Now();
    if (version.PolicyJSON.empty()) version.PolicyJSON = "{}";

    auto r = tx.Exec(
        "INSERT INTO summary_versions (id, session_id, version, parent_id, covers_from_seq, "
        "covers_through_seq, covered_through_message_id, pair_count, summary_text, source_hash, "
        "model, mode, policy_json, duration_ms, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        version.ID, job.SessionID, version.Version, job.BaseSummaryID, version.CoversFromSeq, version.CoversThroughSeq,
        version.CoveredThroughMessageID, version.PairCount, version.Summary, version.SourceHash, version.Model,
        version.Mode, version.PolicyJSON, version.DurationMS, version.CreatedAt);
    if (!r) return base::Fail(r.error());

    // Clears the older inline summary text, as the version row now holds the summary, and copies
    // the pair count, model and covered message onto the session. The WHERE clause repeats the
    // head check at the moment of writing.
    r = tx.Exec(
        "UPDATE sessions SET history_summary_version_id = ?, history_summary = '', "
        "history_pair_count = ?, history_summary_model = ?, history_covered_through = ? "
        "WHERE id = ? AND COALESCE(history_summary_version_id, '') = ?",
        version.ID, version.PairCount, version.Model, version.CoveredThroughMessageID, job.SessionID,
        job.BaseSummaryID);
    if (!r) return base::Fail(r.error());
    // The version row is already inserted at this point, so this failure depends on WithTx undoing
    // the transaction.
    if (r->changes == 0) return base::Fail(ErrSummaryHeadChanged());

    double now = Now();
    r = tx.Exec(
        "UPDATE compaction_jobs SET status = 'committed', error_text = '', updated_at = ?, "
        "completed_at = ? WHERE id = ?",
        now, now, job.ID);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
}

}  // namespace tovrani::session
