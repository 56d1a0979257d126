#pragma once
// What a CLI turn sends: the whole transcript to a new native session, a handoff text, or only
// what the resumed native session has not seen; and, after the turn, what the session now holds.
// Also the handoff export: the source CLI's own summary of its native session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/cli/cli.hpp"
#include "runtime/cli/turn.hpp"
#include "runtime/runtime.hpp"

namespace tovrani::runtime::cli {

// The transport state of one chat session on one harness.
struct cliSession {
  std::string id;          // the native session or thread id
  int64_t sent = 0;        // non-system messages the CLI had at the end of its last good turn
  std::string lastSeenID;  // the checkpoint: the last message the native session has seen
  std::string summaryID;   // the summary-covers id of the summary last sent to it
  std::string systemHash;  // the digest of the system prompt last used
};

// Session key → state, for one harness. Kept in memory only; the session store's bindings are
// reached through the engine host's hooks.
struct sessionTable {
  std::mutex mu;
  std::map<std::string, cliSession> entries;
};
sessionTable& claudeSessions();
sessionTable& codexSessions();

// The transport's answer for one turn.
struct Decision {
  std::string prompt;
  std::string resumeID;  // empty: a new native session
  std::string mode;      // flatten, new-handoff, resume-delta, resume-handoff
  std::string reason;
  int64_t sent = 0;    // messages sent
  std::string system;  // the system prompt's text, handed to the CLI separately
};
// The "transport" event the runtimes publish for a decision.
runtime::Event transportEvent(const Decision& d);

// The host's hooks of a turn's configuration; null without them. host in the calls below reaches
// the session store's bindings (null: memory alone).
const HostHooks* hostOf(const Config& cfg);

Decision promptForSession(const std::string& session_key, const std::string& harness,
                          const std::vector<runtime::Message>& messages, const std::string& summary_covers_id,
                          sessionTable& table, const HostHooks* host = nullptr);
// A new native session given the whole context, whatever the table or the store holds: the
// retry after a resume the CLI no longer knows.
Decision freshSession(const std::string& session_key, const std::vector<runtime::Message>& messages,
                      const std::string& summary_covers_id, sessionTable& table);
// succeeded: the turn ended without error and produced a result or text; cancelled: its
// context was cancelled. A runtime that wants a stale native session forgotten passes both false.
void finishTurnForSession(const std::string& session_key, const std::string& harness,
                          const std::vector<runtime::Message>& messages, const std::string& native_id, bool succeeded,
                          bool cancelled, sessionTable& table, const HostHooks* host = nullptr);
std::optional<cliSession> lookup(const std::string& session_key, const std::string& harness, sessionTable& table,
                                 const HostHooks* host = nullptr);
void noteSystemHash(const std::string& session_key, const std::string& digest, sessionTable& table);
void noteSummarySent(const std::string& session_key, const std::string& summary_covers_id, bool summary_present,
                     sessionTable& table);

std::string flattenTranscript(const std::vector<runtime::Message>& messages);
std::string handoffPrompt(std::string_view summary, const std::vector<runtime::Message>& messages,
                          std::string_view new_message, bool fresh, std::string_view summary_covers_id, bool replaces);
// The first 8 bytes of the text's SHA-256 as 16 hex digits; "" for "".
std::string systemDigest(std::string_view text);

// ---- handoff export ----

// The failure of one export attempt: Reason is the error's text, Detail the captured output for
// the user, Cause the underlying failure (may be none).
struct HandoffError {
  std::string Reason;
  std::string Detail;
  std::optional<base::Error> Cause;

  // As an error: its text is Reason, unwrapping gives Cause, and the chat engine finds Detail.
  base::Error ToError() const;
};
// The Detail of a failed export, "" when err carries none.
std::string HandoffDetail(const base::Error& err);

std::string exportPrompt(const std::vector<runtime::Message>& tail);
base::Result<std::vector<std::string>> handoffArgs(std::string_view harness, std::string_view native_id,
                                                   std::string_view model);
// The last line of the CLI's output that reads as a failure, or "".
std::string handoffFailureLine(std::string_view output, std::string_view error_output, std::string_view prompt);

// Starts one export attempt's time limit: a context under ctx that ends with kDeadlineExceeded
// when the limit passes. Tests end an attempt when they choose instead.
using ExportAttemptLimit =
    std::function<std::pair<base::Context, base::CancelFunc>(const base::Context& ctx, std::chrono::seconds limit)>;

// The export itself (ExportHandoff without the installed-hook seam): per-attempt limits from
// handoff_export_timeout_sec / handoff_export_attempts, each started by attempt_limit (a timer
// when null).
base::Result<std::string> exportHandoff(const base::Context& ctx, const std::string& harness,
                                        const std::string& native_id, const std::vector<runtime::Message>& tail,
                                        const Config& cfg, const ExportAttemptLimit& attempt_limit = nullptr);

}  // namespace tovrani::runtime::cli
