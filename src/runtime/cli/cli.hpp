#pragma once
// The command-line coding-agent runtimes (Claude Code, Codex) as the model layer sees them: the
// configuration of one agent turn, what every turn derives from it, and the operations on it.
// The runtimes install their implementations with Register at start; until they do, Codex turns
// run on the built-in Codex runtime and the other operations behave as when the program is missing. The engine host lends its tool policy
// and session store through InstallHostHooks.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace tovrani::runtime::cli {

// The configuration of one command-line-agent turn; a plain record passed by copy.
struct Config {
  std::string Root;      // the project root the agent works in
  std::string SelfExec;  // path of the running executable, started again as the MCP server
  bool EnableMCP = false;
  std::map<std::string, std::string> MCPEnv;  // extra environment for the agent and its MCP child
  std::string ApprovalMode;                   // "sandbox", "ask", "auto" or "full"
  std::vector<std::string> TrustedScopes;
  std::string SessionKey;  // the chat session the agent's warm process and native session belong to
  std::string Provider;    // "claude" or "codex"
  std::string Model;       // the agent's own model; empty for its default
  std::string ReasoningEffort;
  std::string SummaryCoversID;  // id of the last message a stored summary covers
  std::string DataDir;          // the data folder the MCP child reads (TOVRANI_DATA_DIR); empty: none
  // The settings a turn runs under, as they were when the turn's configuration was made:
  // cli_harness_settings (the Claude agent loads the user's and the project's own settings),
  // handoff_export_timeout_sec and handoff_export_attempts (0: their defaults, 240 s and 2).
  bool HarnessSettings = true;
  int64_t ExportTimeoutSec = 0;
  int64_t ExportAttempts = 0;

  bool operator==(const Config&) const = default;

  // ApprovalMode, or "ask" when it is empty.
  std::string approval() const;
  // The mode an approval request for tool carries: under "auto" only the program's own MCP
  // tools go through unasked, so any other tool of the harness is sent as "ask".
  std::string approvalRequestMode(std::string_view tool) const;
  std::string claudePermissionMode() const;
  bool claudeNeedsPromptTool() const;

  // The MCP child's environment: MCPEnv plus the approval mode, scopes, session, harness, root
  // and data folder.
  std::map<std::string, std::string> mcpEnv() const;
  // The CLI's own environment: this process's (PATH set to the tool search path, as the CLI
  // launcher gives it), with every mcpEnv entry replacing an inherited one, then
  // MCP_TOOL_TIMEOUT and MCP_TIMEOUT.
  std::vector<std::string> processEnv() const;
  // The inline MCP configuration (compact JSON), or "" without MCP or an executable path. It
  // holds the MCP environment, secrets included: hand it to a CLI only through MCPConfigFile.
  std::string mcpConfigJSON() const;
  // The program's tool names the session may use without asking, as the harness spells them.
  std::vector<std::string> preAllowed() const;
  std::vector<std::string> claudeToolFlags() const;
  // The folders of well-formed read-write path scopes, each once, sorted.
  std::vector<std::string> writableRoots() const;
  // TOVRANI_CLI_TOOL_TIMEOUT_S when a positive whole number, else 900; read at every call.
  int64_t ToolTimeoutS() const;
};

// The name of the program's MCP server in the CLIs' configuration, and the prefix under which
// the CLIs expose its tools.
inline constexpr std::string_view kServerName = "tovrani-engine";
inline constexpr std::string_view kToolPrefix = "mcp__tovrani-engine__";

// The program's MCP tools that only read, which every session may use without asking.
std::vector<std::string> NativeReadOnlyTools();

// Whether a CLI's MCP server entry (name, command, arguments) starts this program.
bool isTovraniServer(std::string_view name, std::string_view command, const std::vector<std::string>& args);
// The names other than "tovrani-engine" under which the user's own configuration of harness
// ("claude" or "codex"; any other gives none) starts this program, sorted.
std::vector<std::string> SelfRegisteredMCP(std::string_view harness);

// Whether an environment variable holds a secret (TOVRANI_CLOUD_KEY, names ending in _KEY,
// _TOKEN or _SECRET). Such a value never goes on a command line, where any local user can read
// it: it reaches a CLI through its environment or an owner-only file.
bool IsSecretEnvName(std::string_view name);

// The inline MCP configuration in an owner-only file (0600) inside a private temporary folder
// (0700), removed with the object. Claude Code is given its path instead of the JSON itself.
class MCPConfigFile {
 public:
  MCPConfigFile() = default;
  MCPConfigFile(MCPConfigFile&& other) noexcept;
  MCPConfigFile& operator=(MCPConfigFile&& other) noexcept;
  MCPConfigFile(const MCPConfigFile&) = delete;
  MCPConfigFile& operator=(const MCPConfigFile&) = delete;
  ~MCPConfigFile();

  // The file for cfg's mcpConfigJSON; an empty object (Path() "") when that is empty.
  static base::Result<MCPConfigFile> Write(const Config& cfg);
  const std::string& Path() const { return path_; }

 private:
  void remove();
  std::string dir_;
  std::string path_;
};

// A CLI binding of the session store, as the engine host's lookup hook reports it.
struct StoredBinding {
  std::string NativeID;
  int64_t Sent = 0;
  std::string Checkpoint;  // the id of the last message the native session has seen
};

// What the engine host lends the CLI runtimes. Each hook may stay absent (a process without an
// engine or without a session store): the runtimes then work from memory alone.
struct HostHooks {
  // The tool names the session may use without asking (bare names of the program's tools).
  std::function<std::vector<std::string>(const std::string& session)> PreAllow;
  std::function<std::optional<StoredBinding>(const std::string& session, const std::string& harness)> Lookup;
  std::function<void(const std::string& session, const std::string& harness, const std::string& native_id,
                     int64_t sent)>
      Save;
  std::function<void(const std::string& session, const std::string& harness)> Drop;
};

// Installs the engine host's hooks for the whole process and returns the ones installed before.
HostHooks InstallHostHooks(HostHooks hooks);
HostHooks CurrentHostHooks();

// Runs one turn and sends its events on ch. The channel is closed when the call returns, on
// every path, cancellation included. A failure is an "error" event, success a "done" event whose
// SessionID is the agent's native session id.
using RunFunc = std::function<void(const base::Context& ctx, const std::vector<runtime::Message>& messages,
                                   base::Chan<runtime::Event>& ch, Config cfg)>;
// The agent's own summary of its native conversation.
using ExportFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& program,
                                                           const std::string& native_thread_id,
                                                           const std::vector<runtime::Message>& messages, Config cfg)>;
using AvailableFunc = std::function<bool()>;

// The implementations a runtime package installs. An empty hook keeps the built-in default.
struct Runtimes {
  RunFunc Claude;
  RunFunc Codex;
  ExportFunc Export;
  AvailableFunc ClaudeAvailable;
  AvailableFunc CodexAvailable;
};

// Installs hooks for the whole process and returns the ones installed before. Called at start,
// before turns run (tests install fakes and put the old hooks back afterwards).
Runtimes Register(Runtimes hooks);

void RunClaude(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
               Config cfg);
void RunCodex(const base::Context& ctx, const std::vector<runtime::Message>& messages, base::Chan<runtime::Event>& ch,
              Config cfg);
// The source CLI's summary of its native session, leaving out the final messages (the tail,
// which the caller sends verbatim). Errors: "%s has no native thread id to export" for a blank
// id, "%s CLI does not expose a safe native handoff export", "%s CLI not found: %w" when the
// program is not on the search path, or the last attempt's failure (its detail the CLI's output).
base::Result<std::string> ExportHandoff(const base::Context& ctx, const std::string& program,
                                        const std::string& native_thread_id,
                                        const std::vector<runtime::Message>& messages, Config cfg);
// The last state of the program's own MCP server that a session of an agent reported.
struct MCPHealth {
  std::string server;
  std::string status;
  std::string detail;
  std::chrono::system_clock::time_point at;
};
// Keeps the report of an agent ("claude", "codex", "gemini") session; the newest wins. Does
// nothing unless agent, server and status are all non-empty.
void RecordMCPHealth(const std::string& agent, MCPHealth h);
// The newest report of the agent's sessions, if any reported.
std::optional<MCPHealth> LastMCPHealth(const std::string& agent);

// Whether a program named claude / codex is on the executable search path.
bool ClaudeAvailable();
bool CodexAvailable();

}  // namespace tovrani::runtime::cli
