#pragma once
// The command-line coding-agent runtimes (Claude Code, Codex) as the model layer sees them: the
// configuration of one agent turn and the five operations on it. The runtimes themselves live
// in a package above this one and install their implementations with Register at start; until
// they do, every operation behaves as when the agent program is missing.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

  bool operator==(const Config&) const = default;
};

// Runs one turn and sends its events on ch. The channel is closed when the call returns, on
// every path, cancellation included. A failure is an "error" event, success a "done" event whose
// SessionID is the agent's native session id.
using RunFunc = std::function<void(const base::Context& ctx, const std::vector<runtime::Message>& messages,
                                   base::Chan<runtime::Event>& ch, Config cfg)>;
// The agent's own summary of its native conversation.
using ExportFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& program, const std::string& native_thread_id,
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

void RunClaude(const base::Context& ctx, const std::vector<runtime::Message>& messages,
               base::Chan<runtime::Event>& ch, Config cfg);
void RunCodex(const base::Context& ctx, const std::vector<runtime::Message>& messages,
              base::Chan<runtime::Event>& ch, Config cfg);
// Errors: "%s has no native thread id to export" for a blank id, "%s CLI not found: %w" when the
// program is not on the search path, or the failure of the export run.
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
// Keeps the report of an agent ("claude", "codex", "gemini") session; the newest wins.
void RecordMCPHealth(const std::string& agent, MCPHealth h);
// The newest report of the agent's sessions, if any reported.
std::optional<MCPHealth> LastMCPHealth(const std::string& agent);

// Whether a program named claude / codex is on the executable search path.
bool ClaudeAvailable();
bool CodexAvailable();

}  // namespace tovrani::runtime::cli
