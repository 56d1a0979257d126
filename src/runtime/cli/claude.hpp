#pragma once
// Claude Code as a chat runtime: where the sidecar program is, the warm sidecar kept per chat
// session, the turn on it, the one-shot print-mode run, and the cache of Claude Code's skills.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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

namespace tovrani::net {
class LineReader;
}  // namespace tovrani::net

namespace tovrani::runtime::cli {

// ---- sidecar location ----

// The sidecar to run: the variables' TOVRANI_CLAUDE_SIDECAR, or with node on their PATH the
// unpacked embedded one or the development script beside the executable's folder; "" when there
// is none.
std::string claudeSidecarPath(const base::env::Vars& vars);
// The embedded sidecar unpacked into the user cache folder of the variables, or "" when this build
// carries none or it cannot be written.
std::string embeddedSidecarBinary(const base::env::Vars& vars);
// The file name the embedded sidecar is unpacked under (without the digest prefix).
std::string embeddedSidecarName();
// Unpacks bytes under the cache folder as "<16 hex digits>-<name>" and returns the path; reuses a
// file only when it is a regular file of the user's own whose content digest matches its name,
// in a folder of the user's own (0700). "" on any failure.
std::string unpackSidecar(std::string_view bytes, const std::string& cache_dir, const std::string& name);
// The folder the embedded sidecar goes to: the variables' XDG_CACHE_HOME (else HOME's .cache, else
// the temporary folder) + "/tovrani/sidecar".
std::string sidecarCacheDir(const base::env::Vars& vars);
// Whether the path is a script run through node (.mjs, .cjs, .js).
bool isSidecarScript(std::string_view path);
// The command that runs the sidecar at path (node for a script, found on the turn's variables'
// PATH), under ctx.
base::Result<procgroup::Command> sidecarCommand(const base::Context& ctx, const std::string& path, const Config& cfg);


// ---- skills cache and probe ----

std::vector<std::string> dedupeSorted(const std::vector<std::string>& list);

// ---- the warm sidecar ----

// One event line of the sidecar.
struct claudeSidecarEvent {
  std::string ev;
  std::string text;
  std::string id;  // raw JSON text of the id
  std::string tool;
  base::json::Json input;
  std::string content;
  std::string session_id;
  base::json::Json servers;
  double cost_usd = 0;
  bool is_error = false;
  std::string subtype;
  std::string error;
  std::string kind;
  int64_t attempt = 0, max_retries = 0, delay_ms = 0, status = 0;
  std::vector<std::string> skills, slash_commands;
};
// Parses one line; nothing for a line that is not an event object (or whose retry numbers are
// not whole numbers).
std::optional<claudeSidecarEvent> parseSidecarEvent(std::string_view line);
// The next event on a sidecar's output, past lines that are not events; nothing at its end.
std::optional<claudeSidecarEvent> nextSidecarEvent(net::LineReader& lines);

using claudeTurn = TurnSlot<claudeSidecarEvent>;


class claudeServer : public std::enable_shared_from_this<claudeServer> {
 public:
  ~claudeServer();
  std::string key;
  std::string sig;
  std::shared_ptr<Agents> agents;  // where its skill reports go
  procgroup::Process cmd;

  std::mutex turnMu;
  std::string sessionID;                             // guarded by turnMu
  bool inited = false;                               // guarded by turnMu
  base::Context dead = base::Context::Background();  // done once the process has ended and been waited for
  std::optional<base::Error> waitErr;                // written before dead is done

  bool alive() const { return !dead.Done(); }
  base::Status send(const base::json::Json& value);
  std::shared_ptr<claudeTurn> beginTurn();
  void endTurn(const std::shared_ptr<claudeTurn>& turn);
  void stop();
  void armIdle();
  void disarmIdle();
  std::string stderrTail() const { return stderr_.Tail(); }
  int pid() const { return cmd.Started() ? cmd.Pid() : 0; }

  // The launch; the rest runs on the reader and collector tasks of the sidecars' registry.
  friend base::Result<std::shared_ptr<claudeServer>> startClaudeServer(const std::string& path,
                                                                       const std::string& system, const Config& cfg);

 private:
  void readLoop(int fd);
  void orphanEvent(const claudeSidecarEvent& ev);
  void deliver(claudeSidecarEvent ev);

  std::mutex writeMu_;
  int stdin_ = -1;  // guarded by writeMu_
  base::CancelFunc markDead_;
  ChildStderr stderr_;
  std::mutex turnPtrMu_;
  std::shared_ptr<claudeTurn> turn_;
  IdleTimer idle_;
};

std::string claudeSpawnSig(const std::string& path, const std::string& system, const Config& cfg);
base::Result<std::shared_ptr<claudeServer>> startClaudeServer(const std::string& path, const std::string& system,
                                                              const Config& cfg);
struct AcquiredServer {
  std::shared_ptr<claudeServer> server;
  bool reused = false;
};
base::Result<AcquiredServer> acquireClaudeServer(const std::string& path, const std::string& system, const Config& cfg);
// The registered sidecar of a session key, if any (for tests and status).
std::shared_ptr<claudeServer> registeredClaudeServer(const std::string& key);
// Stops every registered sidecar; the engine calls it when it stops.
void StopAllClaudeServers();

// ---- turns ----

// The waits of a turn; tests shorten them.
struct claudeLimits {
  std::chrono::milliseconds interrupt{10000};  // from the interrupt op to stopping the sidecar
};
// A turn on the warm sidecar of cfg's session key; closes ch.
void RunClaudeSDK(const base::Context& ctx, const std::vector<runtime::Message>& messages,
                  base::Chan<runtime::Event>& ch, Config cfg);
void runClaudeSDK(const base::Context& ctx, const std::vector<runtime::Message>& messages,
                  base::Chan<runtime::Event>& ch, Config cfg, const claudeLimits& limits);
// The real Claude runtime: the warm road when a sidecar is found, else one print-mode run.
void runClaude(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
               Config cfg);

struct imageBlock {
  std::string mime;
  std::string data;
};
std::vector<imageBlock> imageBlocksIn(const base::json::Json& content);
std::string claudeSystemAppend(const std::string& system, bool with_mcp);
// The MCP arguments of a one-shot run; mcp_config_path is the owner-only file holding the
// configuration ("" when the configuration is empty).
std::vector<std::string> claudeMCPArgs(const Config& cfg, const std::string& mcp_config_path);
// The failure that one stream-JSON line of a run reports: an assistant message carrying an API
// error, or a result marked failed. Empty for any other line.
std::string claudeLineFailure(const base::json::Json& line);

}  // namespace tovrani::runtime::cli
