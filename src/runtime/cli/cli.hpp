#pragma once
// The command-line coding-agent runtimes (Claude Code, Codex) as the model layer sees them: the
// configuration of one agent turn, what every turn derives from it, and the operations on it.
// What the agents of one host share (the host's hooks, the implementations, the MCP reports and
// the skills cache) is one Agents object, built with the host and carried by every turn's Config.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/runtime.hpp"

namespace tovrani::toolpath {
class Search;
}

namespace tovrani::runtime::cli {

class Agents;
struct FileViews;

// The configuration of one command-line-agent turn; a plain record passed by copy.
struct Config {
  std::string Root;      // the project root the agent works in
  std::string SelfExec;  // path of the running executable, started again as the MCP server
  bool EnableMCP = false;
  std::map<std::string, std::string> MCPEnv;  // extra environment for the agent and its MCP child
  std::string ApprovalMode;                   // "sandbox", "ask", "auto" or "full"
  std::vector<std::string> TrustedScopes;
  std::string SessionKey;  // the chat session the agent's warm process and native session belong to
  // The key the run's tool policy is registered under, which the MCP child asks the engine for;
  // empty: SessionKey. A lean run has a policy key but no SessionKey.
  std::string PolicySession;
  std::string Provider;  // "claude" or "codex"
  std::string Model;     // the agent's own model; empty for its default
  std::string ReasoningEffort;
  std::string SummaryCoversID;  // id of the last message a stored summary covers
  std::string DataDir;          // the data folder the MCP child reads (TOVRANI_DATA_DIR); empty: none
  // The settings a turn runs under, as they were when the turn's configuration was made:
  // cli_harness_settings (the Claude agent loads the user's and the project's own settings),
  // handoff_export_timeout_sec and handoff_export_attempts (0: their defaults, 240 s and 2).
  bool HarnessSettings = true;
  int64_t ExportTimeoutSec = 0;
  int64_t ExportAttempts = 0;
  // What the host's agents share; null: no host hooks, no reports kept, the built-in runtimes,
  // the process's variables and the program's own search path.
  std::shared_ptr<cli::Agents> Agents;

  bool operator==(const Config&) const = default;

  // The agents' world (Agents::world), or the process's without agents.
  const base::env::Vars& vars() const;
  toolpath::Search& toolPath() const;
  // The program found on the variables' PATH, where the CLIs and node are looked up.
  base::Result<std::string> lookPath(std::string_view program) const;

  // ApprovalMode, or "ask" when it is empty.
  std::string approval() const;
  // The mode an approval request for tool carries: under "auto" only the program's own MCP
  // tools go through unasked, so any other tool of the harness is sent as "ask".
  std::string approvalRequestMode(std::string_view tool) const;
  std::string claudePermissionMode() const;
  bool claudeNeedsPromptTool() const;
  // PolicySession, or SessionKey without one.
  const std::string& policySession() const { return PolicySession.empty() ? SessionKey : PolicySession; }

  // The MCP child's environment: MCPEnv plus the approval mode, scopes, session, harness, root
  // and data folder.
  std::map<std::string, std::string> mcpEnv() const;
  // The CLI's own environment: the tool search path's (its variables with PATH set to the search
  // path, as the CLI launcher gives it), with every mcpEnv entry replacing an inherited one, then
  // MCP_TOOL_TIMEOUT and MCP_TIMEOUT.
  std::vector<std::string> processEnv() const;
  // The inline MCP configuration (compact JSON), or "" without MCP or an executable path. It
  // holds the MCP environment, secrets included: hand it to a CLI only through MCPConfigFile.
  std::string mcpConfigJSON() const;
  // The program's tool names the session may use without asking, as the harness spells them.
  std::vector<std::string> preAllowed() const;
  std::vector<std::string> claudeToolFlags() const;
  // The folders of well-formed read-write path scopes, each once, sorted (through the host's
  // file views; none without them).
  std::vector<std::string> writableRoots() const;
  // The host's file views; null without agents.
  const FileViews* files() const;
  // The variables' TOVRANI_CLI_TOOL_TIMEOUT_S when a positive whole number, else 900; read at
  // every call.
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
// ("claude" or "codex"; any other gives none, as does a home folder the variables do not name)
// starts this program, sorted.
std::vector<std::string> SelfRegisteredMCP(std::string_view harness, const base::env::Vars& vars);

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

// A file change as a harness's tool call reports it.
struct FileChange {
  std::string path;
  std::string kind;
  std::string diff;
};

// What the runtimes show of the files a harness's tool call changes, and the writable folders
// among a session's trusted scopes: lent by the host that links the file tools. Each may stay
// absent: approval requests then carry no previews, no "file_change" event is sent, and no
// folder is made writable.
struct FileViews {
  // The previews of the changes the call would make under root, as an approval card shows them.
  std::function<std::vector<base::json::Json>(std::string_view root, std::string_view tool,
                                              const base::json::Json& args)>
      Preview;
  // The changes the call reports.
  std::function<std::vector<FileChange>(std::string_view tool, const base::json::Json& args)> Changes;
  // The folders of the well-formed read-write path scopes, each once, sorted.
  std::function<std::vector<std::string>(const std::vector<std::string>& scopes)> WritableRoots;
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
  // The freshness switch: trust the runtimes' memory over the session store's bindings. Agents
  // turn it on when their variables' TOVRANI_CLI_FRESHNESS is "off".
  bool TrustMemory = false;
  FileViews Files;
};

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

// Implementations in place of the built-in ones (tests put fakes here). An empty one keeps the
// built-in runtime.
struct Runtimes {
  RunFunc Claude;
  RunFunc Codex;
  ExportFunc Export;
};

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
// Whether a program named claude / codex is on the variables' PATH.
bool ClaudeAvailable(const base::env::Vars& vars);
bool CodexAvailable(const base::env::Vars& vars);

// The last state of the program's own MCP server that a session of an agent reported.
struct MCPHealth {
  std::string server;
  std::string status;
  std::string detail;
  std::chrono::system_clock::time_point at;
};

// The newest MCP report of each agent ("claude", "codex", "gemini"), kept for whoever shows it
// (the web server's runtime page): one per program that runs agents and shows their state.
class MCPHealthBook {
 public:
  // Keeps the report of an agent's session; the newest wins. Does nothing unless agent, server
  // and status are all non-empty.
  void Record(const std::string& agent, MCPHealth h);
  // The newest report of the agent's sessions, if any reported.
  std::optional<MCPHealth> Last(const std::string& agent) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, MCPHealth> last_;
};

// The skills a harness reported (warm sidecars, probe runs), each kept for 15 minutes.
struct harnessSkillEntry {
  std::vector<std::string> skills;
  std::vector<std::string> commands;
  std::chrono::steady_clock::time_point at;
};

// What the agents' programs meet of the world, given by whoever builds the host: the variables
// the runtimes read (PATH, on which the CLIs and node are found; HOME, XDG_CACHE_HOME, CODEX_HOME,
// TOVRANI_CLAUDE_SIDECAR and the TOVRANI_ switches) and the tool search path whose environment
// every CLI child gets. The defaults: the process's variables and the program's own search path.
struct World {
  base::env::Vars env;
  std::shared_ptr<toolpath::Search> tool_path;
};

// What the command-line agents of one host share, built with the host (the engine, the MCP
// server process) and handed to every turn through Config::Agents.
class Agents {
 public:
  // host: what the engine lends (may stay empty); impl: runtimes in place of the built-in ones;
  // health: where MCP reports go (null: a book of this object's own); world: where the agents'
  // programs are found and what they read.
  explicit Agents(HostHooks host = {}, Runtimes impl = {}, std::shared_ptr<MCPHealthBook> health = nullptr,
                  World world = {});
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  const World world;
  const HostHooks host;
  const Runtimes impl;
  const std::shared_ptr<MCPHealthBook> health;

  // The skills cache, keyed by the harness name trimmed and lower-cased.
  void RecordHarnessSkills(const std::string& harness, const std::vector<std::string>& skills,
                           const std::vector<std::string>& commands);
  void InvalidateHarnessSkills(const std::string& harness);
  std::optional<std::vector<std::string>> harnessSkillsFresh(const std::string& harness) const;
  // Claude Code's skills, from the cache or from one probe run of the sidecar (35 s at most).
  // harness_settings: the probe loads the user's and the project's own settings (the setting
  // cli_harness_settings).
  base::Result<std::vector<std::string>> ProbeClaudeSkills(const base::Context& ctx, const std::string& root,
                                                           bool harness_settings = true);

 private:
  mutable std::mutex skills_mu_;
  std::map<std::string, harnessSkillEntry> skills_;
  std::mutex probe_mu_;  // one probe run at a time
};

}  // namespace tovrani::runtime::cli
