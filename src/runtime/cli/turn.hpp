#pragma once
// What every CLI turn shares, whichever harness runs it: the approval bridge to the running
// engine, the effort gate, file-change events from tool calls, the texts of CLI failures and
// the last MCP health a harness reported.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "clicaps/clicaps.hpp"
#include "net/http_client.hpp"
#include "runtime/cli/cli.hpp"
#include "runtime/runtime.hpp"

namespace tovrani::runtime::cli {

// ---- approval bridge ----

struct ApprovalDecision {
  bool allow = false;
  std::string reason;
};

// The variables' TOVRANI_APPROVAL_TIMEOUT_S + 30 s when that is a positive whole number, else
// 330 s.
std::chrono::seconds approvalBridgeTimeout(const base::env::Vars& vars);

// Attaches the engine's access code: the one of the settings in the turn's data folder (the
// default folder of the turn's variables when it names none).
void attachEngineCode(net::ClientRequest& req, const Config& cfg);

// Asks the running engine whether the harness may run tool. Never decides on its own: an unset
// approval URL, a transport failure, the deadline, a status other than 200 or a reply that does
// not decode is an error, which every caller treats as a denial.
base::Result<ApprovalDecision> askTovrani(const base::Context& ctx, const std::string& tool, const std::string& label,
                                          const base::json::Json& args, const Config& cfg);

// ---- effort gate ----

struct EffortVerdict {
  bool ok = true;
  std::string note;
};
// The effort check: whether the installed CLI accepts effort for model, with a note for the user.
using EffortCheckFunc = std::function<EffortVerdict(const base::Context& ctx, const std::string& harness,
                                                    const std::string& model, const std::string& effort)>;
// The check a turn uses: the levels of the CLI installed on path, as prober finds them
// (clicaps::Check; the process-wide prober unless given). Both must outlive the check.
EffortCheckFunc installedEffortCheck(toolpath::Search& path, clicaps::Prober& prober = clicaps::Std());

// The effort to pass to the CLI, or "" when the CLI does not offer it (the turn then runs at the
// harness's own default). Notes go to ch as "status"/"note" events when a queue is given. An empty
// check passes the effort on.
std::string gateEffort(const base::Context& ctx, const std::string& harness, const std::string& model,
                       const std::string& effort, base::Chan<runtime::Event>* ch, const EffortCheckFunc& check);

// ---- file changes ----

// One "file_change" event per change with a non-blank diff that the tool call makes, as the
// host's file views read it.
std::vector<runtime::Event> fileChangeEvents(const Config& cfg, std::string_view tool, const std::string& tool_id,
                                             const base::json::Json& args);

// ---- failure texts ----

// The sign-in advice for a harness.
std::string signInAdvice(std::string_view harness);
bool looksLikeAuthFailure(std::string_view text);
// The trimmed text, with the harness's sign-in advice appended once when it reads as a sign-in
// problem.
std::string classifyCLIError(std::string_view harness, std::string_view text);
std::string emptyTurnFailure(std::string_view harness, std::string_view subtype, std::string_view stderr_tail);
std::string apiErrorReason(std::string_view harness, std::string_view kind, std::string_view text,
                           std::string_view model);
std::string apiRetryNotice(std::string_view kind, int64_t attempt, int64_t max_retries, int64_t delay_ms);

// ---- MCP health ----

// Replaces the harness's record in agents' book with {server, status, detail, now}; nothing
// without agents, or unless harness, server and status are all non-empty.
void recordMCPHealth(const std::shared_ptr<Agents>& agents, const std::string& harness, const std::string& server,
                     const std::string& status, const std::string& detail);

// ---- package switches ----

// The trimmed variable as a positive whole number (of seconds), or nothing.
std::optional<int64_t> positiveSeconds(const base::env::Vars& vars, std::string_view name);

// The agents' variables, or the process's without agents.
const base::env::Vars& varsOf(const std::shared_ptr<Agents>& agents);

// The program found on the variables' PATH.
base::Result<std::string> lookPathOn(const base::env::Vars& vars, std::string_view program);

// How long a warm CLI child (Claude sidecar, Codex app-server) may sit unused: the variables'
// TOVRANI_CODEX_IDLE_TTL as a duration with units ("90s", "2m", "1h30m") when it parses and is
// positive, else 30 minutes. Read at every call.
std::chrono::milliseconds codexIdleTTL(const base::env::Vars& vars);

// A child's pipe read as a response body, so its lines go through net::LineReader.
std::shared_ptr<net::ResponseBody> fdBody(int fd);

// A runtime event of kind with its state and detail.
runtime::Event event(std::string kind, std::string state = "", std::string detail = "");

// The variables' TOVRANI_CLI_FRESHNESS: "off" (any letter case) makes the transport trust its
// memory; anything else has it consult the session store before every turn. Agents read it once,
// when they are built (HostHooks::TrustMemory).
bool freshnessOff(const base::env::Vars& vars);

}  // namespace tovrani::runtime::cli
