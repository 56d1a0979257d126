#pragma once
// What a turn's prompt is assembled from, inside the package: the replayed history and the fill
// check, the context manifest, the awareness block and time stamps, the turn skill, and the
// small rules of lean agent runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/chat.hpp"

namespace date {
class time_zone;
}

namespace tovrani::chat {

// ---------------------------------------------------------------- history

struct HistoryReplay {
  std::vector<provider::Message> Messages;  // the summary message first, when one is in effect
  int Count = 0;                            // replayed stored messages (not the summary message)
  // Stored messages after the summary that the window left out, and their characters.
  int Omitted = 0;
  int64_t OmittedChars = 0;
  session::HistorySummary Summary;  // the summary in effect
  // Stored id → sequence number of every replayed message, as read with them.
  std::unordered_map<std::string, int64_t> Seqs;
};

extern const std::string kSummaryHead;  // "Earlier conversation summary for this session:\n"
extern const std::string kSummaryTail;  // "\nUse this as background context. …"

// Replays a session's stored history under its summary. Never fails: a store error gives less.
// A session's stored rows as one turn read them, shared by the steps that prepare it.
using SessionRows = std::shared_ptr<const session::Rows>;
// given when set, else the session's rows read now: all of them when whole, else from ReplayFrom
// on, so that a long summarized session is not held whole (a step that needs the rows before
// them reads them itself).
base::Result<SessionRows> ReadRows(session::Store* store, const std::string& session_id, SessionRows given = nullptr,
                                   bool whole = false);
// The seq from which every row the replay, the fill check and the summary plan look at lies: the
// newest answer at or before what the summaries in effect cover. 0 (the whole session) without a
// summary that names the message it covers through.
int64_t ReplayFrom(session::Store* store, const std::string& session_id);
// budget_chars above 0 bounds the replay by the model's window: the oldest messages that do not
// fit in it beside the summary are left out (never for a harness, which reduces the history itself).
HistoryReplay SessionContext(session::Store* store, const std::string& session_id, const std::string& excluded_id,
                             const ctxwin::Settings& settings, SessionRows rows = nullptr, int64_t budget_chars = 0);
// The characters a package fills: each message's role, text and tool calls, and the tool definitions.
int64_t PackageChars(const std::vector<provider::Message>& msgs, const std::vector<provider::ToolDef>& tools);
// Leaves out the oldest messages between the leading system messages and the last message until
// the package fits in budget_chars (no bound when that is not above 0), then up to the next user
// message, so that whole exchanges stay; returns how many went.
std::size_t FitToWindow(std::vector<provider::Message>& msgs, const std::vector<provider::ToolDef>& tools,
                        int64_t budget_chars);
// The smallest window, in steps of 1024 tokens up to the model's declared length, whose budget
// holds need_chars; the declared length when none does. The window in use when the model declares
// no more than it.
int64_t GrownWindow(const ctxwin::Settings& s, int64_t need_chars);
// Drops the head of kept that the summary covers (by its covered-through id, else by pairs).
std::vector<session::Message> DropSummarized(std::vector<session::Message> kept, const session::HistorySummary& s);
// The summary in effect for a session: the active version, else the rolling summary (an
// extractive one covers nothing), unless a CLI handoff snapshot covers more.
struct coverage {
  std::optional<session::SummaryVersion> active;
  session::HistorySummary summary;
  session::HistorySummary own;  // the session's own summary in effect, a handoff's left aside
  int64_t boundary = 0;         // the sequence number through which it covers the session
  std::string baseID;           // the active version's id
};
base::Result<coverage> SummaryCoverage(session::Store* store, const std::string& session_id);
// ReadRows for a turn's replay, with the summary in effect looked up in the same read as the
// replay's start (cov: unset when it could not be read).
base::Result<SessionRows> ReadRowsCovered(session::Store* store, const std::string& session_id,
                                          std::optional<coverage>& cov);
// Whether the uncovered history holds more than fill_threshold × BudgetChars bytes.
// known: the coverage as the caller read it (unset: read now).
bool ContextFillExceeded(session::Store* store, double fill_threshold, const std::string& session_id,
                         const std::string& excluded_id, const ctxwin::Settings& settings, SessionRows rows = nullptr,
                         const coverage* known = nullptr);

// ---------------------------------------------------------------- manifest

// The offered tools as the manifest encodes them; null without tools.
Json ToolsJson(const std::vector<provider::ToolDef>& defs);
// The package as the manifest encodes it: role, content and the non-empty extras.
Json MessagesJson(const std::vector<provider::Message>& msgs);

struct ManifestInput {
  std::string SessionID;
  std::string MessageID;  // the turn's user message
  std::string SystemPrompt;
  std::string Owner;
  std::vector<provider::Message> const* Messages = nullptr;
  std::vector<provider::ToolDef> const* Tools = nullptr;
  std::string DispatchMode;
  int64_t Coverage = 0;
  bool Validated = true;
  // Sequence numbers already read with the history; others are looked up in the store.
  const std::unordered_map<std::string, int64_t>* KnownSeq = nullptr;
};
// The manifest keys: owner, mode, the four hashes, the id and the replay-range checks.
Json ContextManifestFields(session::Store* store, const ManifestInput& in);

// ---------------------------------------------------------------- awareness

// The build's system and architecture, such as "linux/amd64".
std::string BuildPlatform();
// The host description with os_release_path read for its PRETTY_NAME.
std::string HostOSFrom(const std::string& os_release_path);
// HostOSFrom("/etc/os-release"), computed once per process.
std::string HostOS();
std::string AwarenessBlock(std::string_view host, std::string_view shell, std::string_view root, std::string_view model,
                           int64_t window);
std::string WithAwareness(const std::string& system_prompt, const std::string& block);
// The zone of name in the time-zone database, else the machine's own (UTC when it has none).
const date::time_zone* StampZone(std::string_view name);
std::string StampTurn(const std::string& text, std::chrono::system_clock::time_point t, const date::time_zone* zone);
std::vector<provider::Message> StampHistory(const std::vector<provider::Message>& msgs, const date::time_zone* zone);
bool EndsWithStamp(std::string_view text);

// ---------------------------------------------------------------- turn skill and lean runs

// "claude", "codex" or "gemini" for a model of that command-line agent, else empty.
std::string HarnessOfModel(std::string_view model);
std::string TurnSkillBody(std::string_view name, const std::function<std::string(const std::string&)>& content);
std::string TurnSkillSectionFromBody(std::string_view name, const std::string& body, int cap);
int ScaffoldFileCapFor(int configured, int64_t window);
std::vector<provider::Message> DedupeLeanReplay(std::vector<provider::Message> msgs);
std::pair<std::vector<provider::Message>, int> CapLeanReplay(std::vector<provider::Message> msgs, int cap);
bool NearBudget(const base::Context& ctx, int used, int limit);

}  // namespace tovrani::chat
