// Managed compaction: completed exchanges beyond the current summary are folded, by one job per
// exact range and content, into a new immutable summary version that history replay then sends
// instead of the messages it covers. Stored messages are never changed.
#include "chat/compaction.hpp"

#include "base/crypto.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "chat/chat.hpp"
#include "chat/context.hpp"

namespace tovrani::chat {

using Json = base::json::Json;

// ---------------------------------------------------------------- records

Policy Policy::sane() const {
  // Unset values are filled from the pair-based settings first, at two messages a pair, and then
  // from fixed defaults. MinPairs 6 gives a threshold of 12. The threshold is settled before the
  // verbatim tail because the tail is checked against it below.
  Policy p = *this;
  if (p.ThresholdMessages <= 0 && p.MinPairs > 0) p.ThresholdMessages = 2 * p.MinPairs;
  if (p.ThresholdMessages <= 0) p.ThresholdMessages = 20;
  if (p.KeepVerbatimMessages <= 0 && p.TailPairs > 0) p.KeepVerbatimMessages = 2 * p.TailPairs;
  if (p.KeepVerbatimMessages <= 0) p.KeepVerbatimMessages = 2;
  // The tail must stay shorter than the threshold, or a history that has just reached the
  // threshold would have nothing to fold. Threshold 4 with a tail of 6 becomes 4 and 3. Threshold
  // 1 with a tail of 2 would leave a tail of 0, so the pair is reset to 2 and 1.
  if (p.KeepVerbatimMessages >= p.ThresholdMessages) {
    p.KeepVerbatimMessages = p.ThresholdMessages - 1;
    if (p.KeepVerbatimMessages <= 0) {
      p.KeepVerbatimMessages = 1;
      p.ThresholdMessages = 2;
    }
  }
  if (p.SummaryBudgetWords <= 0) p.SummaryBudgetWords = 1200;
  return p;
}

// Lenient by design of its result: a value that is not an object, a missing key or a non-numeric
// entry leaves zero, which sane() later treats as unset for the fields it fills.
Policy PolicyFromJSON(const Json& j) {
  Policy p;
  if (!j.is_object()) return p;
  auto num = [&](const char* k) -> int64_t {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number()) return 0;
    return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
  };
  p.ThresholdMessages = num("ThresholdMessages");
  p.KeepVerbatimMessages = num("KeepVerbatimMessages");
  p.EveryPairs = num("EveryPairs");
  // Read apart from the counts, since num would cut a fraction such as 0.8 down to 0.
  if (auto it = j.find("FillThreshold"); it != j.end() && it->is_number()) p.FillThreshold = it->get<double>();
  p.MinPairs = num("MinPairs");
  p.TailPairs = num("TailPairs");
  p.SummaryBudgetWords = num("SummaryBudgetWords");
  return p;
}

// Written by hand, as PolicyFromJSON reads it: that reader takes a fractional count as its whole
// part (a field table's reader would leave it at zero) and matches keys exactly.
Json ToJson(const Policy& p) {
  return Json{{"ThresholdMessages", p.ThresholdMessages},
              {"KeepVerbatimMessages", p.KeepVerbatimMessages},
              {"EveryPairs", p.EveryPairs},
              {"FillThreshold", p.FillThreshold},
              {"MinPairs", p.MinPairs},
              {"TailPairs", p.TailPairs},
              {"SummaryBudgetWords", p.SummaryBudgetWords}};
}

Json ToJson(const Status& s) {
  Json j{{"model", s.Model},          {"policy", ToJson(s.Policy)},   {"last_at", s.LastAt},
         {"last_model", s.LastModel}, {"last_ms", s.LastMS},          {"last_pairs", s.LastPairs},
         {"last_error", s.LastError}, {"cooling_down", s.CoolingDown}};
  // The job keys are left out when empty, so their absence tells a reader that no stored job
  // shaped this report.
  if (!s.JobID.empty()) j["job_id"] = s.JobID;
  if (!s.JobState.empty()) j["job_state"] = s.JobState;
  return j;
}

// Allows two tokens a word plus a fixed 256, so the default 1200 words give 2656 tokens. Zero or
// negative budgets take that default.
int64_t summaryMaxTokens(int64_t words) {
  if (words <= 0) words = 1200;
  return 2 * words + 256;
}

// Grows with the token limit but never drops below 480 seconds. For 1200 words it is 240 + 2656 /
// 5 = 771 seconds; budgets under 472 words end up on the floor.
std::chrono::seconds summaryTimeout(int64_t words) {
  int64_t s = 240 + summaryMaxTokens(words) / 5;
  return std::chrono::seconds(std::max<int64_t>(s, 480));
}

double nowSec() { return session::Now(); }

// ---------------------------------------------------------------- the engine's tables

namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// Turns are counted, not flagged, so that overlapping turns of one session keep it marked as
// running until the last of them ends. Calls must be paired with turnFinished.
void CompactionState::turnStarted(const std::string& session_id) {
  if (session_id.empty()) return;
  std::lock_guard lk(mu_);
  ++runningTurns_[session_id];
}
void CompactionState::turnFinished(const std::string& session_id) {
  if (session_id.empty()) return;
  std::lock_guard lk(mu_);
  auto it = runningTurns_.find(session_id);
  if (it == runningTurns_.end()) return;
  // The entry has to go at zero because turnRunning tests for the key alone and would otherwise
  // report an idle session as busy.
  if (--it->second <= 0) runningTurns_.erase(it);
}
bool CompactionState::turnRunning(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  return runningTurns_.contains(session_id);
}

// Two things can wake the waiter: finishFlight, or the callback registered here when the context
// ends. If both have happened by the time it looks, the flight's own result wins over the
// cancellation.
base::Status compactionFlight::Wait(const base::Context& ctx) {
  auto id = ctx.OnDone([this] {
    // Taking mu before notifying closes the gap between the waiter's check of the predicate and
    // its going to sleep; a notification sent in that gap would be lost and the wait could outlast
    // its context.
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done || ctx.Done(); });
  bool finished = done;
  std::optional<base::Error> e = err;
  // The outcome has been copied, so the lock is released before the callback is removed. The
  // callback itself needs mu, and holding it here could block one that is just running.
  lk.unlock();
  ctx.RemoveOnDone(id);
  if (!finished) return base::Fail(ctx.Err().value_or(base::kCanceled));
  if (e) return base::Fail(*e);
  return base::Ok();
}

// Lookup and insertion share one lock, so among concurrent callers for a job exactly one is told
// it leads. The leader must see to it that finishFlight is reached, or the others wait until their
// own contexts end.
std::pair<std::shared_ptr<compactionFlight>, bool> CompactionState::flightFor(const std::string& job_id) {
  std::lock_guard lk(mu_);
  if (auto it = flights_.find(job_id); it != flights_.end()) return {it->second, false};
  auto f = std::make_shared<compactionFlight>();
  flights_[job_id] = f;
  return {f, true};
}

// The table entry is dropped before the waiters are woken, so a caller arriving afterwards starts
// a new flight instead of joining a finished one. Waiters hold their own shared pointer and still
// read the result. The two locks are taken one after the other, never nested.
void CompactionState::finishFlight(const std::string& job_id, const std::shared_ptr<compactionFlight>& f,
                                   std::optional<base::Error> err) {
  {
    std::lock_guard lk(mu_);
    // The pointer comparison protects a newer flight registered under the same job ID from being
    // removed by the end of an older one.
    if (auto it = flights_.find(job_id); it != flights_.end() && it->second == f) flights_.erase(it);
  }
  {
    std::lock_guard lk(f->mu);
    f->err = std::move(err);
    f->done = true;
  }
  f->cv.notify_all();
}

void CompactionState::recordStatus(const std::string& session_id, const Status& s) {
  std::lock_guard lk(mu_);
  statuses_[session_id] = s;
}
Status CompactionState::statusOf(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  auto it = statuses_.find(session_id);
  return it == statuses_.end() ? Status{} : it->second;
}

void CompactionState::recordSummaryPath(const std::string& job_id, const std::string& path) {
  std::lock_guard lk(mu_);
  paths_[job_id] = path;
}
std::string CompactionState::takeSummaryPath(const std::string& job_id) {
  std::lock_guard lk(mu_);
  auto it = paths_.find(job_id);
  if (it == paths_.end()) return "unknown";
  std::string p = std::move(it->second);
  paths_.erase(it);
  return p;
}

void CompactionState::markSchema(const std::string& model, bool unsupported) {
  std::lock_guard lk(mu_);
  schemaOff_[model] = unsupported;
}
// A model with no entry counts as supporting schemas; it takes an explicit mark to turn them off,
// and a later markSchema can reverse it.
bool CompactionState::schemaUnsupported(const std::string& model) const {
  std::lock_guard lk(mu_);
  auto it = schemaOff_.find(model);
  return it != schemaOff_.end() && it->second;
}

// Counts live in this object and not in the job row. prepareManagedSummary reads them to decide
// when to stop retrying a job.
int CompactionState::attempts(const std::string& job_id) const {
  std::lock_guard lk(mu_);
  auto it = tries_.find(job_id);
  return it == tries_.end() ? 0 : it->second;
}
void CompactionState::noteAttempt(const std::string& job_id) {
  std::lock_guard lk(mu_);
  ++tries_[job_id];
}
void CompactionState::forgetAttempts(const std::string& job_id) {
  std::lock_guard lk(mu_);
  tries_.erase(job_id);
}

CompactionState& CompactionOps::state(const Engine& e) { return e.compaction_; }

// This text goes into the digest, so the two values here help to identify a job while the other
// policy fields do not: changing the word budget alone leaves the job ID as it was. Changing the
// format would give existing ranges new IDs.
std::string policyJSON(const Policy& p) {
  return fmt::format("{{\"keep_verbatim_messages\":{},\"threshold_messages\":{}}}", p.KeepVerbatimMessages,
                     p.ThresholdMessages);
}

std::string planDigestInput(const std::string& session_id, const std::string& base_id, const std::string& base_text,
                            const std::vector<session::Message>& delta, const std::string& policy_json) {
  // The base summary's ID and text are hashed along with the messages, so the same range folded
  // onto a different base is a different job. Sequence, ID, role and content are kept apart by NUL
  // bytes, and the byte layout must stay stable for stored jobs to be found again.
  std::string in = fmt::format("session={}\nbase={}\nbase_text={}\n", session_id, base_id, base_text);
  for (const auto& m : delta) {
    in += std::to_string(m.Seq);
    in += '\0';
    in += m.ID;
    in += '\0';
    in += m.Role;
    in += '\0';
    in += m.Content;
    in += '\n';
  }
  in += policy_json;
  return in;
}

namespace {

// Whether fewer than threshold completed messages lie past the boundary b, read from the newest
// end of rows (in sequence order), so that a long summarized session is not walked whole.
bool PendingBelow(const session::Rows& rows, const std::string& excluded_id, int64_t b, int64_t threshold) {
  int64_t pending = 0;
  bool completed = false;  // past (older than) the newest answer
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const session::Message& m = *it;  // reached once: a step back through shared runs is not a pointer's
    // Rows are in sequence order, so everything older than this one is already covered by the
    // summary.
    if (m.Seq <= b) break;
    // This filter must match the one in buildCompactionPlan, or the early check would disagree
    // with the full count made there.
    if (m.ID == excluded_id || (m.Role != "user" && m.Role != "assistant") || Blank(m.Content)) continue;
    if (m.Role == "assistant") completed = true;
    // Messages newer than the last answer do not count, as their exchange is still open. With user
    // 5, assistant 6 and user 7 past the boundary and a threshold of 2, 7 is passed over, 6 and 5
    // count, and the threshold is met.
    if (completed && ++pending >= threshold) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- engine operations

Policy CompactionOps::policy(const Engine& e) {
  // Without a host hook the policy is the one sane() would produce from an empty record: threshold
  // 20, tail 2, 1200 words.
  if (!e.CompactionPolicy) return Policy{20, 2, 0, 0, 0, 0, 1200};
  return PolicyFromJSON(e.CompactionPolicy()).sane();
}

std::string CompactionOps::summaryModel(const Engine& e) {
  return e.SummaryModel ? std::string(base::TrimSpace(e.SummaryModel())) : std::string();
}

// Has three outcomes: an error, an empty value when there is nothing to fold, or a plan whose job
// row is already stored. It filters the rows, picks the last answer to fold, copies the uncovered
// messages as the delta and derives the job's identity from their hash.
base::Result<std::optional<compactionPlan>> CompactionOps::buildCompactionPlan(
    Engine& e, const std::string& session_id, const std::string& excluded_id, const std::string& run_id, bool force,
    std::shared_ptr<const session::Rows> rows, coverage* seen, const coverage* known) {
  using Out = std::optional<compactionPlan>;
  // Rows read here come with the summary in effect, looked up in the same read.
  std::optional<coverage> read;
  auto all = rows || known ? ReadRows(e.Sessions.get(), session_id, std::move(rows))
                           : ReadRowsCovered(e.Sessions.get(), session_id, read);
  if (!all) return base::Fail(all.error());
  // From here known may point into the local read, which lives as long as this call.
  if (!known && read) known = &*read;
  const Policy p = policy(e);
  auto cov = known ? base::Result<coverage>(*known) : SummaryCoverage(e.Sessions.get(), session_id);
  if (!cov) return base::Fail(cov.error());
  // Filled before the early exits below, because prepareManagedSummary answers with this coverage
  // when no plan comes back.
  if (seen != nullptr) *seen = *cov;
  const int64_t b = cov->boundary;
  // A forced run may fold fewer messages than the threshold, so it skips this check and the exact
  // one further down.
  if (!force && PendingBelow(**all, excluded_id, b, p.ThresholdMessages)) return Out{};
  // The shared rows are referred to; only the delta is copied into the plan.
  std::vector<const session::Message*> eligible;
  // The pointers refer into the rows held by all, which therefore must stay alive until the plan
  // has taken its copies.
  eligible.reserve((*all)->size());
  for (const auto& m : **all) {
    if (m.ID == excluded_id || (m.Role != "user" && m.Role != "assistant") || Blank(m.Content)) continue;
    eligible.push_back(&m);
  }
  // Finds the newest answer so that trailing questions without one are cut off; they must not
  // disappear into a summary before they are answered.
  int last = -1;
  for (int i = static_cast<int>(eligible.size()) - 1; i >= 0; --i) {
    if (eligible[i]->Role == "assistant") {
      last = i;
      break;
    }
  }
  if (last < 0) return Out{};
  eligible.resize(static_cast<std::size_t>(last) + 1);
  const std::vector<const session::Message*>& completed = eligible;

  int64_t pending = 0;
  for (const auto* m : completed) pending += m->Seq > b ? 1 : 0;
  if (!force && pending < p.ThresholdMessages) return Out{};
  if (p.KeepVerbatimMessages >= static_cast<int64_t>(completed.size())) return Out{};
  // Leaves the verbatim tail out, then steps back to an answer so that no exchange is split. With
  // ten alternating messages, last is 9: a tail of 2 gives cut 7, while a tail of 3 lands on user
  // message 6 and moves to 5, keeping four messages verbatim.
  int cut = last - static_cast<int>(p.KeepVerbatimMessages);
  while (cut >= 0 && completed[cut]->Role != "assistant") --cut;
  // A cut at or before the boundary would add nothing to the summary already in effect.
  if (cut < 0 || completed[cut]->Seq <= b) return Out{};
  if (auto [capped, ok] = capDeltaToBudget(completed, b, cut, inputBudgetChars(e, summaryModel(e))); ok) cut = capped;

  compactionPlan plan;
  plan.policy = p;
  plan.base = cov->active;
  plan.baseSummary = cov->summary;
  plan.target = *completed[cut];
  // Pairs are counted from the session's first row; the rows read may start later.
  auto before = e.Sessions->AnswersBefore(session_id, (*all)->front().Seq);
  if (!before) return base::Fail(before.error());
  // The total spans the session from its start, not just the delta: 12 earlier answers and 4 among
  // the rows up to the cut give 16. Taking front() above is valid because a completed answer was
  // found in these rows.
  plan.pairCount = *before;
  for (int i = 0; i <= cut; ++i) {
    if (completed[i]->Role == "assistant") ++plan.pairCount;
    // Messages the base summary already covers still count as pairs but are not sent to the
    // summarizer again.
    if (completed[i]->Seq > b) plan.delta.push_back(*completed[i]);
  }
  if (plan.delta.empty()) return Out{};
  plan.fromSeq = plan.delta.front().Seq;
  plan.throughSeq = plan.target.Seq;
  plan.policyJSON = policyJSON(p);
  const std::string digest =
      base::Sha256Hex(planDigestInput(session_id, cov->baseID, cov->summary.Summary, plan.delta, plan.policyJSON));
  plan.sourceHash = "sha256:" + digest;

  const std::string model = summaryModel(e);
  // Checked after the range is known and before the job is created, so a session with nothing to
  // fold reports no error, and a missing model leaves no job row behind.
  if (model.empty() || base::EqualFold(model, "extractive")) return base::Fail("no real summary model configured");

  session::CompactionJob job;
  // The ID comes from the content hash, so planning the same range, base and policy again names
  // the same job instead of a second one.
  job.ID = "cmp-" + digest.substr(0, 24);
  job.SessionID = session_id;
  job.RunID = run_id;
  job.BaseSummaryID = cov->baseID;
  job.DeltaFromSeq = plan.fromSeq;
  job.DeltaThroughSeq = plan.throughSeq;
  job.TargetMessageID = plan.target.ID;
  job.SourceHash = plan.sourceHash;
  job.Status = "queued";
  job.Model = model;
  job.PolicyJSON = plan.policyJSON;
  auto stored = e.Sessions->CreateCompactionJob(job);
  if (!stored) return base::Fail(stored.error());
  // The stored row is used, not the one built above, since its status may stem from an earlier
  // run; the callers branch on it.
  plan.job = *stored;
  return Out{std::move(plan)};
}

void CompactionOps::emitCompactionEvent(const Engine& e, const std::string& run_id, const std::string& topic,
                                        Json data) {
  // The bus and the run's event log are independent: a compaction without a run, such as a
  // scheduled one, is still published but not logged.
  if (e.Bus) e.Bus->Publish(topic, "chat", data);
  if (!run_id.empty() && e.Sessions) e.Sessions->AppendRunEvent(run_id, topic, base::json::Marshal(data));
}

// A turn may attach its run to a job that a background task is already executing. Reading the run
// ID again before later events sends them to that turn's log; if the lookup fails, the ID already
// held is kept.
void CompactionOps::refreshCompactionRun(Engine& e, compactionPlan& plan) {
  auto j = e.Sessions->CompactionJobForRange(plan.job.SessionID, plan.job.DeltaThroughSeq, plan.job.SourceHash);
  if (j && !j->RunID.empty()) plan.job.RunID = j->RunID;
}

// Each way out goes through finishFlight, and a new one must too, or the waiters would hang. The
// order is claim, summarize, commit, report, and then release the waiters.
void CompactionOps::executeCompactionPlan(Engine& e, const std::shared_ptr<compactionFlight>& f, compactionPlan plan) {
  const std::string id = plan.job.ID;
  auto claimed = e.Sessions->ClaimCompactionJob(id);
  CompactionState& st = state(e);
  if (!claimed) return st.finishFlight(id, f, claimed.error());
  // Someone else has had the job, so its stored status supplies the answer: committed is success,
  // failed repeats the stored error, and any other state is an error because no flight here would
  // ever end it.
  if (!*claimed) {
    auto j = e.Sessions->CompactionJobForRange(plan.job.SessionID, plan.job.DeltaThroughSeq, plan.job.SourceHash);
    if (!j) return st.finishFlight(id, f, j.error());
    if (j->Status == "committed") return st.finishFlight(id, f, std::nullopt);
    if (j->Status == "failed") return st.finishFlight(id, f, base::Error(j->Error));
    return st.finishFlight(id, f, base::Errorf("compaction job is {} without an active waiter", j->Status));
  }
  refreshCompactionRun(e, plan);
  const auto started = std::chrono::steady_clock::now();
  const std::string sid = plan.job.SessionID;
  emitCompactionEvent(e, plan.job.RunID, "compaction.running",
                      Json{{"job_id", id},
                           {"session_id", sid},
                           {"model", plan.job.Model},
                           {"delta_from_seq", plan.fromSeq},
                           {"delta_through_seq", plan.throughSeq},
                           {"context_owner", "tovrani_managed"}});
  base::Result<std::string> text = base::Fail("summary model returned nothing");
  {
    // The job's own limit, from a fresh background context: a waiter's cancellation ends only its wait.
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), e.summaryTimeoutFor(plan.policy.SummaryBudgetWords));
    text = summarizeIncremental(e, ctx, id, plan.job.Model, plan.baseSummary.Summary, plan.delta,
                                plan.policy.SummaryBudgetWords);
    cancel();
  }
  // A blank reply is turned into an error here so that it takes the failure path and cannot
  // replace a useful summary.
  if (text && Blank(*text)) text = base::Fail("summary model returned nothing");
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!text) {
    // The summarizer may have run for minutes, during which a turn can have attached itself to the
    // job.
    refreshCompactionRun(e, plan);
    const std::string msg = text.error().Message();
    (void)e.Sessions->MarkCompactionJob(id, "failed", msg);
    // Starts from an empty record, so the figures of an earlier success do not appear beside this
    // error.
    Status failed;
    failed.LastAt = nowSec();
    failed.LastModel = plan.job.Model;
    failed.LastError = msg;
    st.recordStatus(sid, failed);
    emitCompactionEvent(e, plan.job.RunID, "compaction.failed",
                        Json{{"job_id", id},
                             {"session_id", sid},
                             {"model", plan.job.Model},
                             {"error", msg},
                             {"context_owner", "tovrani_managed"}});
    return st.finishFlight(id, f, text.error());
  }
  session::SummaryVersion v;
  // Skips the seven characters of "sha256:" and takes the same 24 digits as the job ID, so a job
  // and its summary share their suffix.
  v.ID = "sum-" + plan.sourceHash.substr(7, 24);
  v.SessionID = sid;
  v.ParentID = plan.job.BaseSummaryID;
  // The new version folds in its base summary, so it stands for the session from the first message
  // on and not merely for the delta.
  v.CoversFromSeq = 1;
  v.CoversThroughSeq = plan.throughSeq;
  v.CoveredThroughMessageID = plan.target.ID;
  v.PairCount = plan.pairCount;
  v.Summary = std::string(base::TrimSpace(*text));
  v.SourceHash = plan.sourceHash;
  v.Model = plan.job.Model;
  v.Mode = "incremental";
  v.PolicyJSON = plan.policyJSON;
  v.DurationMS = ms;
  if (auto committed = e.Sessions->CommitSummaryVersion(plan.job, v); !committed) {
    (void)st.takeSummaryPath(id);  // nobody reports the route of a summary that was not committed
    refreshCompactionRun(e, plan);
    const base::Error& err = committed.error();
    // A changed head means another summary took effect meanwhile. That is marked as superseded to
    // keep it apart from a real failure, though the waiters receive the error in both cases.
    const std::string outcome = base::Is(err, session::ErrSummaryHeadChanged()) ? "superseded" : "failed";
    (void)e.Sessions->MarkCompactionJob(id, outcome, err.Message());
    emitCompactionEvent(e, plan.job.RunID, "compaction." + outcome,
                        Json{{"job_id", id}, {"session_id", sid}, {"error", err.Message()}});
    return st.finishFlight(id, f, err);
  }
  refreshCompactionRun(e, plan);
  Status done;
  done.LastAt = nowSec();
  done.LastModel = plan.job.Model;
  // Measured again to include the commit, whereas the version's own duration stops when the
  // summary text arrived.
  done.LastMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  done.LastPairs = plan.pairCount;
  st.recordStatus(sid, done);
  emitCompactionEvent(e, plan.job.RunID, "compaction.committed",
                      Json{{"job_id", id},
                           {"session_id", sid},
                           {"summary_version_id", v.ID},
                           {"model", plan.job.Model},
                           {"delta_from_seq", plan.fromSeq},
                           {"covers_through_seq", plan.throughSeq},
                           {"covered_through", plan.target.ID},
                           {"ms", v.DurationMS},
                           {"chars", v.Summary.size()},
                           {"context_owner", "tovrani_managed"},
                           {"summary_path", st.takeSummaryPath(id)},
                           {"summary_text", v.Summary}});
  // Comes last so that woken waiters find the summary committed and its event already sent.
  st.finishFlight(id, f, std::nullopt);
}

// Gives a turn the summary its history should be replayed with, blocking while a due fold is
// carried out. The leader runs the job on its own thread; other callers wait on the leader's
// flight.
base::Result<std::pair<session::HistorySummary, std::optional<session::SummaryVersion>>>
CompactionOps::prepareManagedSummary(Engine& e, const base::Context& ctx, const std::string& session_id,
                                     const std::string& excluded_id, const std::string& run_id, bool force,
                                     std::shared_ptr<const session::Rows> rows, const coverage* known) {
  using Out = std::pair<session::HistorySummary, std::optional<session::SummaryVersion>>;
  coverage seen;
  auto planned = buildCompactionPlan(e, session_id, excluded_id, run_id, force, std::move(rows), &seen, known);
  if (!planned) return base::Fail(planned.error());
  // No fold due: the summary in effect is the session's own, as the plan read it.
  if (!*planned) return Out{seen.own, seen.active};
  compactionPlan plan = std::move(**planned);
  const std::string id = plan.job.ID;
  // Requeued for another try, since executeCompactionPlan answers an unclaimed failed job with its
  // old error.
  if (plan.job.Status == "failed") {
    (void)e.Sessions->MarkCompactionJob(id, "queued", "");
    plan.job.Status = "queued";
  }
  // After three attempts noted for the same job, the next call falls back to degradeCompaction
  // instead of asking the model again. A call that merely joins a running flight counts as an
  // attempt as well; scheduled and manual compactions do not.
  if (state(e).attempts(id) >= 3) return degradeCompaction(e, run_id, plan);
  state(e).noteAttempt(id);
  (void)e.Sessions->AttachCompactionRun(id, run_id);
  plan.job.RunID = run_id;
  emitCompactionEvent(e, run_id, "chat.waiting_on_context",
                      Json{{"job_id", id},
                           {"session_id", session_id},
                           {"model", plan.job.Model},
                           {"delta_from_seq", plan.fromSeq},
                           {"delta_through_seq", plan.throughSeq},
                           {"context_owner", "tovrani_managed"}});
  // Saved now because the plan is moved away when this caller leads.
  const int64_t through = plan.throughSeq;
  // The turn's events held so far are stored before the wait for the summary.
  if (!run_id.empty()) e.Sessions->FlushRunEvents(run_id);
  auto [f, leader] = state(e).flightFor(id);
  // Returns with the flight finished, so the leader's wait below ends at once with the job's
  // result.
  if (leader) executeCompactionPlan(e, f, std::move(plan));
  if (auto st = f->Wait(ctx); !st) return base::Fail(st.error());
  auto active = e.Sessions->ActiveSummaryVersion(session_id);
  if (!active) return base::Fail(active.error());
  // The active version is read afresh and must reach the planned end: if the plan ran through 46,
  // coverage through 40 is refused, while a newer summary through 50 is accepted.
  if (!*active || (*active)->CoversThroughSeq < through) {
    return base::Fail("compaction completed without the required summary coverage");
  }
  const auto& v = **active;
  emitCompactionEvent(e, run_id, "chat.context_ready",
                      Json{{"job_id", id},
                           {"session_id", session_id},
                           {"summary_version_id", v.ID},
                           {"covers_through_seq", v.CoversThroughSeq},
                           {"context_owner", "tovrani_managed"}});
  return Out{session::HistorySummary{v.Summary, v.PairCount, v.Model, v.CoveredThroughMessageID}, v};
}

void CompactionOps::MaybeCompact(Engine& e, const std::string& session_id) {
  // A session with a turn in progress is left alone, as its rows are still changing.
  if (!e.Sessions || session_id.empty() || state(e).turnRunning(session_id)) return;
  // The decision and the plan read one version of the settings.
  auto held = e.HoldSettings ? e.HoldSettings() : nullptr;
  // Without a model the planner could at best return an error, so the rows are not read at all.
  if (summaryModel(e).empty()) return;
  scheduleManagedCompaction(e, session_id);
}

void CompactionOps::scheduleManagedCompaction(Engine& e, const std::string& session_id) {
  auto planned = buildCompactionPlan(e, session_id, "", "", false);
  // Nobody waits for a scheduled compaction, so a planning error is dropped just like an empty
  // plan.
  if (!planned || !*planned) return;
  compactionPlan plan = std::move(**planned);
  if (plan.job.Status == "committed") return;
  if (plan.job.Status == "failed") (void)e.Sessions->MarkCompactionJob(plan.job.ID, "queued", "");
  auto [f, leader] = state(e).flightFor(plan.job.ID);
  // Another caller is already running this exact job, and its result serves here too.
  if (!leader) return;
  // The task owns the plan and shares the flight, but holds the engine by reference, so the engine
  // has to outlive it.
  e.startCompactionTask([&e, f, plan = std::move(plan)]() mutable { executeCompactionPlan(e, f, std::move(plan)); });
}

Duration Engine::summaryTimeoutFor(int64_t words) const {
  return SummaryTimeoutOverride ? SummaryTimeoutOverride(words) : Duration(summaryTimeout(words));
}

// A background task: stop waits for a job (bounded by its own time limit) rather
// than leaving it running against an engine that is going away.
void Engine::startCompactionTask(std::function<void()> fn) {
  // The task's context is ignored on purpose of the job's own limit, which is set in
  // executeCompactionPlan.
  goBackground([fn = std::move(fn)](const base::Context&) { fn(); });
}

// Compacts on request: the threshold is waived, but the verbatim tail and the rule of ending on an
// answer still hold, so a short session gets an error instead of a summary.
base::Status Engine::CompactNow(const base::Context& ctx, const std::string& session_id) {
  if (!Sessions || session_id.empty()) return base::Fail("no session to compact");
  auto all = Sessions->Messages(session_id);
  if (!all) return base::Fail(all.error());
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    // The newest answer alone decides who owns the conversation; an agent's answers further back
    // do not prevent compaction.
    if (it->Role != "assistant") continue;
    if (!it->Harness.empty()) {
      return base::Failf("this conversation is currently CLI-owned by {}; its native context handles compaction",
                         it->Harness);
    }
    break;
  }
  auto planned = CompactionOps::buildCompactionPlan(*this, session_id, "", "", true);
  if (!planned) return base::Fail(planned.error());
  if (!*planned) return base::Fail("nothing to compact yet: keep-verbatim tail leaves no completed range");
  compactionPlan plan = std::move(**planned);
  if (plan.job.Status == "failed" || plan.job.Status == "interrupted") {
    (void)Sessions->MarkCompactionJob(plan.job.ID, "queued", "");
  }
  auto [f, leader] = compaction_.flightFor(plan.job.ID);
  if (leader) {
    startCompactionTask([this, f = f, plan = std::move(plan)]() mutable {
      CompactionOps::executeCompactionPlan(*this, f, std::move(plan));
    });
  }
  // The job runs in the background even for the leader, so cancelling ctx ends this wait and
  // leaves the job to finish for others.
  return f->Wait(ctx);
}

// Merges the engine's memory with the latest stored job and the active summary, letting the later
// time win and preferring the stored record on a tie. Model and policy come from the current
// settings, not from the last run. Failed lookups are passed over, leaving what is known so far.
Status Engine::CompactionStatus(const std::string& session_id) {
  Status s = compaction_.statusOf(session_id);
  s.Model = CompactionOps::summaryModel(*this);
  s.Policy = CompactionOps::policy(*this);
  if (Sessions && !session_id.empty()) {
    if (auto j = Sessions->LatestCompactionJob(session_id); j && *j && (*j)->UpdatedAt >= s.LastAt) {
      const auto& job = **j;
      s.LastAt = job.UpdatedAt;
      s.LastModel = job.Model;
      // An estimate from the sequence range, for this job alone: 11 through 18 gives 4 pairs. The
      // summary below instead reports the pairs it covers since the session began.
      s.LastPairs = (job.DeltaThroughSeq - job.DeltaFromSeq + 1) / 2;
      s.LastError = job.Error;
      s.JobID = job.ID;
      s.JobState = job.Status;
    }
    if (auto v = Sessions->ActiveSummaryVersion(session_id); v && *v) {
      if ((*v)->CreatedAt >= s.LastAt) {
        s.LastAt = (*v)->CreatedAt;
        s.LastModel = (*v)->Model;
        s.LastPairs = (*v)->PairCount;
      }
      // Memory has no duration when this engine has not compacted the session itself, so the
      // stored version supplies it.
      if (s.LastMS == 0) s.LastMS = (*v)->DurationMS;
    }
  }
  s.CoolingDown = false;
  return s;
}

}  // namespace tovrani::chat
