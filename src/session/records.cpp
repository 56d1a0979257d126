// JSON forms of the store's records.
#include "session/session.hpp"

namespace tovrani::session {

namespace {

// Leaves the key out when the value is empty, so a reader must take a missing key as empty. Fields
// that the converters below list directly are written even when empty.
void PutIfSet(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// The keys are the column names of kSessionCols, and all ten are present whatever their values.
Json ToJson(const Session& s) {
  return Json{{"id", s.ID},
              {"title", s.Title},
              {"started_at", s.StartedAt},
              {"last_active_at", s.LastActiveAt},
              {"model_ref", s.ModelRef},
              {"message_count", s.MessageCount},
              {"summary_model", s.SummaryModel},
              {"history_summary", s.HistorySummary},
              {"history_pair_count", s.HistoryPairCount},
              {"history_summary_model", s.HistorySummaryModel}};
}

// The first seven keys are always written, so an empty thinking shows as an empty string, while
// the five from model to run_id appear only when set.
Json ToJson(const Message& m) {
  Json j{{"id", m.ID},           {"session_id", m.SessionID}, {"role", m.Role},
         {"content", m.Content}, {"thinking", m.Thinking},    {"created_at", m.CreatedAt},
         {"seq", m.Seq}};
  PutIfSet(j, "model", m.Model);
  PutIfSet(j, "provider", m.Provider);
  PutIfSet(j, "harness", m.Harness);
  PutIfSet(j, "native_session_id", m.NativeSessionID);
  PutIfSet(j, "run_id", m.RunID);
  // Tests whether a value is held, not what it is: false is written as false, and only an unset
  // one leaves the key out. ScanMessage and ReadMessage do not set it.
  if (m.Summarised) j["summarised"] = *m.Summarised;
  return j;
}

Json ToJson(const DMMessage& m) {
  Json j{{"id", m.ID}, {"agent_id", m.AgentID}, {"role", m.Role}, {"content", m.Content}, {"created_at", m.CreatedAt}};
  PutIfSet(j, "origin", m.Origin);
  return j;
}

// An empty summary still gives its three main keys; only covered_through can be missing.
Json ToJson(const HistorySummary& h) {
  Json j{{"summary", h.Summary}, {"pair_count", h.PairCount}, {"model", h.Model}};
  PutIfSet(j, "covered_through", h.CoveredThrough);
  return j;
}

// Every key is written, with policy_json passed on as it is held and not parsed here.
Json ToJson(const SummaryVersion& v) {
  return Json{{"id", v.ID},
              {"session_id", v.SessionID},
              {"version", v.Version},
              {"parent_id", v.ParentID},
              {"covers_from_seq", v.CoversFromSeq},
              {"covers_through_seq", v.CoversThroughSeq},
              {"covered_through_message_id", v.CoveredThroughMessageID},
              {"pair_count", v.PairCount},
              {"summary", v.Summary},
              {"source_hash", v.SourceHash},
              {"model", v.Model},
              {"mode", v.Mode},
              {"policy_json", v.PolicyJSON},
              {"duration_ms", v.DurationMS},
              {"created_at", v.CreatedAt}};
}

// The set of keys does not depend on the status, so error and completed_at are there for an
// unfinished job too, with whatever the record holds.
Json ToJson(const CompactionJob& j) {
  return Json{{"id", j.ID},
              {"session_id", j.SessionID},
              {"run_id", j.RunID},
              {"base_summary_id", j.BaseSummaryID},
              {"delta_from_seq", j.DeltaFromSeq},
              {"delta_through_seq", j.DeltaThroughSeq},
              {"target_message_id", j.TargetMessageID},
              {"source_hash", j.SourceHash},
              {"status", j.Status},
              {"model", j.Model},
              {"policy_json", j.PolicyJSON},
              {"error", j.Error},
              {"created_at", j.CreatedAt},
              {"updated_at", j.UpdatedAt},
              {"started_at", j.StartedAt},
              {"completed_at", j.CompletedAt}};
}

Json ToJson(const CLIHandoffSnapshot& s) {
  // Starts as an array so that a snapshot with no excluded ids gives [] rather than null.
  Json ids = Json::array();
  for (const auto& id : s.ExcludedTailIDs) ids.push_back(id);
  Json j{{"id", s.ID},
         {"session_id", s.SessionID},
         {"source_model", s.SourceModel},
         {"harness", s.Harness},
         {"native_thread_id", s.NativeThreadID},
         {"covers_from_seq", s.CoversFromSeq},
         {"covers_through_seq", s.CoversThroughSeq},
         {"source_high_water_seq", s.SourceHighWaterSeq},
         {"source_hash", s.SourceHash},
         {"excluded_tail_ids", std::move(ids)},
         {"summary", s.Summary},
         {"status", s.Status},
         {"error", s.Error},
         {"export_run_id", s.ExportRunID},
         {"created_at", s.CreatedAt},
         {"updated_at", s.UpdatedAt}};
  // Unlike error above, which is written even when empty, these two are left out when empty.
  PutIfSet(j, "author", s.Author);
  PutIfSet(j, "coverage", s.Coverage);
  return j;
}

// No key is optional here; an empty model is written as an empty string.
Json ToJson(const Followup& f) {
  return Json{{"id", f.ID},       {"session_id", f.SessionID}, {"message", f.Message},
              {"model", f.Model}, {"status", f.Status},        {"created_at", f.CreatedAt}};
}

}  // namespace tovrani::session
