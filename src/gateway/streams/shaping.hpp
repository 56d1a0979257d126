#pragma once
// Shaping a session's stored history for a chat view: the summary baseline, the runs'
// presentation events, deferral of large results and the event budget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "session/session.hpp"

namespace tovrani::gateway::streams {

using Json = base::json::Json;

// What part of a conversation a summary stands for.
struct ContextBaseline {
  int64_t CoversThroughSeq = 0;  // "covers_through_seq"
  std::string Author;            // "author"
  std::string Source;            // "source": "tovrani_managed" or "cli_handoff"
  int64_t Chars = 0;             // "chars"
  int64_t Uncovered = 0;         // "uncovered"
  Json ToJson() const;
};

inline constexpr int64_t kDefaultEventBudgetKB = 256;
inline constexpr int64_t kMaxEventBudgetKB = 8192;
inline constexpr std::size_t kDeferResultBytes = 512;
inline constexpr std::size_t kMaxToolNames = 12;
inline constexpr std::size_t kHasFullSlack = 64;

// The session's summary baseline; lookup errors count as absent.
std::optional<ContextBaseline> ActiveBaseline(session::Store* store, std::string_view session_id);
// The runs with only their presentation events, payloads as objects without "result_full";
// with defer, a long tool result that has a preview is replaced by a pointer to it. Runs left
// without events are dropped.
Json PresentationActivityRuns(const std::vector<session::RunTrace>& runs, bool defer);
// Newest first, keeps the events of runs that fit the budget; others get a summary instead.
// The active run and runs without tool calls or diffs always keep theirs. budget <= 0: no-op.
Json BudgetActivityRuns(Json runs, std::string_view active_run_id, int64_t budget);
// The budget in bytes from the environment value and the query value (256 KiB by default,
// at most 8192 KiB; 0 turns budgeting off).
int64_t RunEventsBudgetBytes(const std::optional<std::string>& env_kb, std::string_view query_kb);
// "1", "on", "yes", "true" after trimming, any letter case.
bool IsTrueish(std::string_view s);
// The turns as the trace view lists them (session::Marshal's keys), each payload decoded once
// (an empty one as {}, one that is no JSON as null) and without "result_full", marked
// "has_full" when that held notably more than "result".
Json TraceTurns(const std::vector<session::RunTrace>& turns);

// Whether the type is one of the presentation event types.
bool IsPresentationType(std::string_view type);

}  // namespace tovrani::gateway::streams
