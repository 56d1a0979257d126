#pragma once
// Codex as a chat runtime: the warm app-server child kept per chat session (JSON-RPC 2.0 over
// its standard input and output), the turn on it, and the bridges of its approval, elicitation
// and user-input requests to the engine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "procgroup/process.hpp"
#include "runtime/cli/cli.hpp"
#include "runtime/cli/turn.hpp"
#include "runtime/cli/warm_registry.hpp"
#include "runtime/runtime.hpp"

namespace tovrani::runtime::cli {

using Json = base::json::Json;


// One JSON-RPC message of the child. A message with an id and no method answers one of our
// requests; one with a method and an id is the child's request; a method without an id is a
// notification. id, params, result and error stay as the child wrote them (null when absent).
struct codexRPC {
  std::string method;
  std::optional<Json> id;
  Json params, result, error;
  bool hasError() const { return !error.is_null(); }
};
// Decodes one trimmed output line; nothing for a line that is not a JSON-RPC object.
std::optional<codexRPC> parseCodexRPC(std::string_view line);

using codexTurn = TurnSlot<codexRPC>;

struct codexSteerTarget {
  std::string threadID, turnID;
};

using codexReply = std::shared_ptr<base::Chan<codexRPC>>;

class codexServer : public std::enable_shared_from_this<codexServer> {
 public:
  ~codexServer();
  std::string key;
  std::string sig;
  std::shared_ptr<Agents> agents;  // where its MCP reports go
  procgroup::Process cmd;

  std::mutex turnMu;  // held by the turn using the child
  // The thread bound in the child and what it was last given; guarded by turnMu.
  std::string threadID, lastPolicy, lastSandbox;

  base::Context dead = base::Context::Background();  // done once the output ended and the child was waited for
  std::optional<base::Error> waitErr;                // written before dead is done

  bool alive() const { return !dead.Done(); }
  int pid() const { return cmd.Started() ? cmd.Pid() : 0; }

  base::Status send(const Json& message);
  base::Result<codexRPC> request(const base::Context& ctx, const std::string& method, const Json& params);
  base::Result<std::pair<int64_t, codexReply>> requestAsync(const std::string& method, const Json& params);
  void dropPending(int64_t id);
  base::Status respond(const Json& id, const Json& result);
  base::Status respondError(const Json& id, int code, const std::string& message);
  base::Status notify(const std::string& method, const std::optional<Json>& params = std::nullopt);

  std::shared_ptr<codexTurn> beginTurn();
  void endTurn(const std::shared_ptr<codexTurn>& turn);
  void armSteer(const std::string& thread_id, const std::string& turn_id);
  std::shared_ptr<const codexSteerTarget> steerTarget() const { return steer_.load(); }

  std::string stderrTail() const { return stderr_.Tail(); }
  // The tail once the error-stream reader finished, or after 2 s.
  std::string settledStderrTail() const;
  void armIdle();
  void disarmIdle();
  // Closes the input, kills the tree, waits up to 5 s for the child's end. Safe to call twice.
  void stop();

  friend base::Result<std::shared_ptr<codexServer>> startCodexServer(const base::Context& ctx, const std::string& path,
                                                                     const std::vector<std::string>& args,
                                                                     const Config& cfg);

 private:
  void readLoop(int fd);
  void orphanRequest(const codexRPC& msg);

  std::mutex writeMu_;
  int stdin_ = -1;  // guarded by writeMu_
  base::CancelFunc markDead_;
  ChildStderr stderr_;
  std::atomic<int64_t> seq_{0};
  std::mutex pendMu_;
  std::map<int64_t, codexReply> pending_;
  std::atomic<std::shared_ptr<codexTurn>> turn_;
  std::atomic<std::shared_ptr<const codexSteerTarget>> steer_;
  IdleTimer idle_;
};

std::vector<std::string> codexAppServerArgs(const Config& cfg);
std::string codexSpawnSig(const std::vector<std::string>& args, const Config& cfg);
std::string firstSigDiff(std::string_view old_sig, std::string_view new_sig);

base::Result<std::shared_ptr<codexServer>> startCodexServer(const base::Context& ctx, const std::string& path,
                                                            const std::vector<std::string>& args, const Config& cfg);
struct AcquiredCodex {
  std::shared_ptr<codexServer> server;
  bool warm = false;
};
base::Result<AcquiredCodex> acquireCodexServer(const base::Context& ctx, const std::string& path, const Config& cfg);
void releaseCodexServer(const std::shared_ptr<codexServer>& server);
// The registered child of a session key, if any.
std::shared_ptr<codexServer> registeredCodexServer(const std::string& key);

// Delivers text into the session's running native turn; false when it could not.
bool SteerCodexSession(const std::string& session_key, const std::string& text);
// Stops every registered child; the engine calls it when it stops.
void StopAllCodexServers();
void codexRecordMCPStatus(const std::shared_ptr<Agents>& agents, const Json& params);

// ---- approvals, elicitations and questions ----

Json codexApprovalWithChanges(const std::string& method, const Json& params,
                              const std::map<std::string, Json>& streamed);
std::pair<std::string, std::string> codexApprovalLabel(const std::string& method, const Json& params);
Json handleCodexApproval(const base::Context& ctx, const std::string& method, const Json& params,
                         base::Chan<runtime::Event>& ch, const Config& cfg);
Json handleCodexElicitation(const base::Context& ctx, const Json& params, base::Chan<runtime::Event>& ch,
                            const Config& cfg);
// The answers object (question id → {"answers": [texts]}).
Json askCodexUserInput(const base::Context& ctx, const Json& params, const Config& cfg);

// ---- the turn ----

inline constexpr std::chrono::milliseconds kCodexNoProgress = std::chrono::minutes(5);

// The waits of a turn; tests shorten them.
struct codexLimits {
  std::chrono::milliseconds interrupt{10000};  // from turn/interrupt to stopping the child
  // How long a turn may go without progress (an item of the turn, or a request of Codex) before it
  // ends with Codex's last notice: a request that hangs sends no notice at all, and retry notices
  // are no progress. Codex's own reconnects and its fall-back to HTTPS take well under a minute.
  std::chrono::milliseconds noProgress = kCodexNoProgress;
};
// The variables' TOVRANI_CODEX_NO_PROGRESS as a duration with units when it parses and is
// positive, else kCodexNoProgress.
codexLimits codexLimitsOf(const base::env::Vars& vars);
void runCodex(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
              Config cfg, const codexLimits& limits = {});

std::string codexErrorClass(const Json& raw);
std::string codexErrorText(const Json& params);
bool codexArgMismatch(std::string_view text);
std::string codexVersion(const Config& cfg);

// ---- the wiring probe and Gemini CLI ----

struct ProbeResult {
  std::string Kind;
  bool Available = false;
  bool Called = false;
  bool Succeeded = false;
  std::vector<std::string> ToolsSeen;
  std::string Detail;
  std::string Error;
  std::string ServerStatus;
  bool Unknown = false;
  bool ToolsListed = false;
};
inline constexpr std::string_view kProbePrompt =
    "Call the MCP tool named tovrani_models with no arguments. Then reply with exactly the single line: "
    "TOVRANI_PROBE_OK";
// How long a probe's turn may take, from the CLI's start to its answer.
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(25);
// Whether kind's CLI really reaches and calls the program's MCP server, in one real turn of at
// most limit.
ProbeResult Probe(const base::Context& ctx, const std::string& kind, Config cfg,
                  std::chrono::milliseconds limit = kProbeLimit);
// One Gemini CLI turn over the Agent Client Protocol; closes ch.
void RunGemini(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
               Config cfg);

std::string geminiMode(const std::string& approval_mode);
std::vector<std::string> geminiACPArgs(const Config& cfg);
// Whether a Claude stream line is its session's init event (which lists tools, and calls none).
bool isInitEvent(std::string_view line);
void parseInitEvent(std::string_view line, ProbeResult& r);
std::vector<std::string> extractToolNames(std::string_view output);

}  // namespace tovrani::runtime::cli
