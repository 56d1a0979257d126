/*
 * Turns stored session data into the JSON that the history and trace views show. For the history
 * view, PresentationActivityRuns filters and trims the events of each run, and BudgetActivityRuns
 * then replaces the events of runs that do not fit with a short description. TraceTurns is the
 * fuller view: it keeps every event and removes only the full tool results. ActiveBaseline is the
 * one function that reads the store, and the rest work on their arguments alone, so they can be
 * called in any order and tested without a server.
 */
#include "gateway/streams/shaping.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/strings.hpp"

namespace tovrani::gateway::streams {

Json ContextBaseline::ToJson() const {
  return Json{{"covers_through_seq", CoversThroughSeq},
              {"author", Author},
              {"source", Source},
              {"chars", Chars},
              {"uncovered", Uncovered}};
}

// Chooses the text that stands in for the oldest messages: the active summary version, else the
// legacy summary, and then a CLI handoff if it reaches further. A handoff through 60 beats a
// summary through 40, but at equal reach the summary stays. Returns nullopt when nothing covers
// even one message.
std::optional<ContextBaseline> ActiveBaseline(session::Store* store, std::string_view session_id) {
  if (!store) return std::nullopt;
  ContextBaseline b;
  b.Source = "tovrani_managed";
  auto ver = store->ActiveSummaryVersion(session_id);
  // The outer test is for a lookup that failed and the inner one for a session without a version;
  // both lead to the legacy summary.
  if (ver && *ver) {
    b.CoversThroughSeq = (*ver)->CoversThroughSeq;
    b.Author = (*ver)->Model;
    // This is a length in bytes, so text outside ASCII counts for more than its number of
    // characters.
    b.Chars = static_cast<int64_t>((*ver)->Summary.size());
  } else {
    auto legacy = store->HistorySummary(session_id);
    // A legacy summary that is blank or marked extractive does not count as a baseline.
    if (legacy && *legacy && !base::TrimSpace((*legacy)->Summary).empty() && (*legacy)->Model != "extractive") {
      // The legacy record names the last covered message by id, so it is turned into a sequence
      // number to be comparable with the handoff below.
      b.CoversThroughSeq = store->SeqOf(session_id, (*legacy)->CoveredThrough);
      b.Author = (*legacy)->Model;
      b.Chars = static_cast<int64_t>((*legacy)->Summary.size());
    }
  }
  auto snap = store->ActiveCLIHandoffSnapshot(session_id);
  // Without a summary the comparison is against the initial coverage, so a handoff can also be the
  // only baseline.
  if (snap && *snap && !base::TrimSpace((*snap)->Summary).empty() && (*snap)->CoversThroughSeq > b.CoversThroughSeq) {
    b.CoversThroughSeq = (*snap)->CoversThroughSeq;
    b.Author = "cli:" + (*snap)->Harness;
    b.Source = "cli_handoff";
    b.Chars = static_cast<int64_t>((*snap)->Summary.size());
  }
  if (b.CoversThroughSeq <= 0) return std::nullopt;
  // If the messages cannot be read, the baseline is still returned and Uncovered keeps its initial
  // value.
  if (auto msgs = store->Messages(session_id)) {
    for (const auto& m : *msgs)
      if (m.Seq > b.CoversThroughSeq) ++b.Uncovered;
  }
  return b;
}

// Decides what the activity view shows, by exact match. A new event type stays out of that view
// until it is listed here, and a run made up only of unlisted types is left out altogether.
bool IsPresentationType(std::string_view type) {
  // The length is written out, so it must grow with the list: too many entries do not compile, and
  // too few leave empty ones that would match an empty type.
  static constexpr std::array<std::string_view, 38> kTypes = {"chat.start",
                                                              "chat.tool_call",
                                                              "chat.tool_result",
                                                              "file.diff",
                                                              "chat.note",
                                                              "chat.artifact",
                                                              "chat.waiting_on_context",
                                                              "compaction.running",
                                                              "compaction.midturn.running",
                                                              "compaction.midturn.committed",
                                                              "compaction.midturn.failed",
                                                              "compaction.midturn.skipped",
                                                              "compaction.midturn.measured",
                                                              "compaction.committed",
                                                              "compaction.failed",
                                                              "compaction.superseded",
                                                              "chat.context_ready",
                                                              "cli.compaction.started",
                                                              "cli.compaction.completed",
                                                              "cli.compaction.failed",
                                                              "cli.handoff.requested",
                                                              "cli.handoff.ready",
                                                              "cli.handoff.failed",
                                                              "cli.transport",
                                                              "delegate.start",
                                                              "delegate.done",
                                                              "delegate.error",
                                                              "chat.dispatch_started",
                                                              "model.timing",
                                                              "chat.review",
                                                              "chat.done",
                                                              "chat.model_ready",
                                                              "chat.model_wait_failed",
                                                              "chat.followup",
                                                              "user_message",
                                                              "complete",
                                                              "status",
                                                              "error"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

namespace {

// Lets a reader tell a missing message, such as the answer of a run still going, from a real id.
Json IdOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

// Keeps the order of the runs and of their events. With defer set, a long tool result is replaced
// by a reference to it, provided a preview is there to show instead.
Json PresentationActivityRuns(const std::vector<session::RunTrace>& runs, bool defer) {
  Json out = Json::array();
  for (const auto& run : runs) {
    Json events = Json::array();
    for (const auto& ev : run.Events) {
      if (!IsPresentationType(ev.Type)) continue;
      // Text that is not a JSON object becomes an empty object, so the event still appears with
      // its type and time.
      Json payload = base::json::ParseObject(ev.Payload).value_or(Json::object());
      payload.erase("result_full");
      if (defer && ev.Type == "chat.tool_result") {
        auto res = payload.find("result");
        auto prev = payload.find("preview");
        // The type is tested before get_ref, which throws on a value that is not a string. The
        // length must exceed the limit; a result of exactly that size stays.
        if (res != payload.end() && res->is_string() && res->get_ref<const std::string&>().size() > kDeferResultBytes &&
            prev != payload.end() && prev->is_string() && !prev->get_ref<const std::string&>().empty()) {
          // The iterators are not used after this point, since erasing the member makes the one to
          // it invalid.
          payload.erase("result");
          payload["result_deferred"] = true;
          payload["result_run_id"] = run.RunID;
          payload["result_seq"] = ev.Seq;
        }
      }
      events.push_back(
          Json{{"type", ev.Type}, {"payload", std::move(payload)}, {"seq", ev.Seq}, {"created_at", ev.CreatedAt}});
    }
    if (events.empty()) continue;
    out.push_back(Json{{"run_id", run.RunID},
                       {"status", run.Status},
                       {"created_at", run.CreatedAt},
                       {"user_message_id", IdOrNull(run.UserMessageID)},
                       {"assistant_message_id", IdOrNull(run.AssistantMessageID)},
                       {"events", std::move(events)}});
  }
  return out;
}

// Walks the runs in the given order, so they should come newest first for the newest to keep their
// events. A run that does not fit is not charged, and a later, smaller one may still fit: with a
// budget of 1000 and tool runs of 600, 700 and 300 bytes, the first and third stay.
Json BudgetActivityRuns(Json runs, std::string_view active_run_id, int64_t budget) {
  if (budget <= 0 || !runs.is_array()) return runs;
  int64_t total = 0;
  for (auto& run : runs) {
    auto evs = run.find("events");
    if (evs == run.end() || !evs->is_array() || evs->empty()) continue;
    int64_t size;
    try {
      size = static_cast<int64_t>(base::json::Marshal(*evs).size());
    } catch (...) {
      // A run that cannot be encoded counts as larger than the whole budget, so it is deferred
      // unless it is exempt.
      size = budget + 1;
    }
    int64_t calls = 0;
    bool diffs = false;
    Json names = Json::array();
    for (const auto& ev : *evs) {
      std::string type = base::json::GetString(ev, "type");
      if (type == "file.diff") diffs = true;
      if (type != "chat.tool_call") continue;
      ++calls;
      const Json* p = base::json::Field(ev, "payload");
      std::string tool = p && p->is_object() ? base::json::GetString(*p, "tool") : "";
      // Names are listed once each in order of first use, up to the cap, while calls goes on
      // counting every call.
      if (!tool.empty() && names.size() < kMaxToolNames &&
          std::find(names.begin(), names.end(), Json(tool)) == names.end())
        names.push_back(tool);
    }
    // An empty active id must not match a run that has no id of its own.
    bool active = !active_run_id.empty() && base::json::GetString(run, "run_id") == active_run_id;
    if (active || (calls == 0 && !diffs) || total + size <= budget) {
      // Exempt runs are charged as well, so they can take the total past the budget and push later
      // tool runs out.
      total += size;
      continue;
    }
    // The count is taken before the erase, because evs points into the member that is about to go.
    int64_t count = static_cast<int64_t>(evs->size());
    run.erase("events");
    run["events_deferred"] = true;
    run["event_count"] = count;
    run["tool_calls"] = calls;
    run["tool_names"] = std::move(names);
    run["event_bytes"] = size;
    run["has_diffs"] = diffs;
  }
  return runs;
}

namespace {

// Accepts a whole number of zero or more and nothing else. Parsing stops at the first character
// that is not a digit, so the end check is what refuses 12x; a number too large for 64 bits is
// refused through ec.
std::optional<int64_t> ParseKB(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

// Later sources override earlier ones: default, environment, query. A value that does not parse
// leaves the previous one in place, and 0 passes through to turn the budget off.
int64_t RunEventsBudgetBytes(const std::optional<std::string>& env_kb, std::string_view query_kb) {
  int64_t kb = kDefaultEventBudgetKB;
  if (env_kb)
    if (auto v = ParseKB(*env_kb)) kb = *v;
  if (auto v = ParseKB(query_kb)) kb = *v;
  // The cap comes before the multiplication, so a huge value cannot overflow when turned into
  // bytes.
  return std::min(kb, kMaxEventBudgetKB) * 1024;
}

bool IsTrueish(std::string_view s) {
  std::string v = base::ToLower(base::TrimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

namespace {

// Empty text gives an empty object, undecodable text gives null, and other JSON is returned as it
// is unless it holds result_full. That member is removed, and has_full is set when it was clearly
// longer than the result that stays.
Json TracePayload(const std::string& stored) {
  if (stored.empty()) return Json::object();
  auto parsed = base::json::Parse(stored);
  if (!parsed) return nullptr;
  Json& obj = *parsed;
  auto full = obj.find("result_full");  // end() for anything but an object
  // obj is a reference into parsed, so without the move the return would copy the whole value.
  if (full == obj.end()) return std::move(obj);
  auto result = obj.find("result");
  bool longer = false;
  try {
    // Encoded sizes are compared, so values that are not strings work too. A missing result counts
    // as null, which is 4 bytes.
    const std::size_t kept = base::json::Marshal(result == obj.end() ? Json() : *result).size();
    longer = base::json::Marshal(*full).size() > kept + kHasFullSlack;
  } catch (...) {
    return std::move(obj);  // the payload as stored
  }
  // Erased only after measuring, since full refers to this member.
  obj.erase(full);
  if (longer) obj["has_full"] = true;
  return std::move(obj);
}

// A stored text with each invalid byte as U+FFFD, as a decoded payload's strings read.
std::string Text(const std::string& s) { return base::ValidUTF8(s) ? s : base::ToValidUTF8(s); }

}  // namespace

// Unlike the activity view, this one keeps runs without events, does not filter by type and leaves
// empty ids as empty strings. Text fields pass through Text, so a stray byte in an id or error is
// replaced just as in the payloads.
Json TraceTurns(const std::vector<session::RunTrace>& turns) {
  Json out = Json::array();
  for (const auto& t : turns) {
    Json events = Json::array();
    for (const auto& ev : t.Events) {
      events.push_back(Json{{"created_at", ev.CreatedAt},
                            {"payload", TracePayload(ev.Payload)},
                            {"seq", ev.Seq},
                            {"type", Text(ev.Type)}});
    }
    out.push_back(Json{{"assistant_message_id", Text(t.AssistantMessageID)},
                       {"created_at", t.CreatedAt},
                       {"error", Text(t.Error)},
                       {"events", std::move(events)},
                       {"run_id", Text(t.RunID)},
                       {"status", Text(t.Status)},
                       {"user_message_id", Text(t.UserMessageID)}});
  }
  return out;
}

}  // namespace tovrani::gateway::streams
