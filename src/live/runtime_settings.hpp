#pragma once
// The web server's agent runtime settings routes: the coding agents' MCP link (status, repair,
// registration), the MCP server's self-test, the reasoning-effort overlay, the llama-server
// path, the toolchain folders and the agent pool.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/cli/cli.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::live {

// The outcome of one MCP link check of a coding agent.
struct ProbeResult {
  std::string kind = "unknown";  // the agent, or "unknown"
  bool available = false;        // the agent's program was found
  bool called = false;           // the MCP server was reached
  bool succeeded = false;
  std::vector<std::string> tools_seen;
  std::string detail;
  std::string error;
  std::string server_status;
  bool unknown = false;  // the outcome is not known yet
  bool tools_listed = false;
};
base::json::Object ToJSON(const ProbeResult& p);

// The MCP server's self-test report.
struct HealthResult {
  bool ok = false;
  std::string server;
  std::string version;
  int tool_count = 0;
  std::string sample_tool;
  bool sample_ok = false;
  std::optional<std::vector<std::string>> tools;
  std::string detail;
  std::string error;
};
base::json::Object ToJSON(const HealthResult& h);

// The outcome of one registration operation with a coding agent.
struct InstallResult {
  std::string provider;
  std::string status;
  std::string method;
  std::string path;
  std::string docs_url;
  std::string detail;
  std::string error;
};
base::json::Object ToJSON(const InstallResult& r);

// One agent's or model's reasoning-effort capabilities.
struct EffortLevel {
  std::string name;
  std::string description;
};
struct Effort {
  std::string provider;
  std::string model;
  std::string source;  // "cli_probe", "model_list_rpc", "shipped_default" or "unsupported"
  std::vector<EffortLevel> levels;
  std::string default_level;
  std::string binary_id;
  std::string version;
  std::string probe_error;
  std::string probed_at;
};
// Probed from the installed program or read from its model list.
bool Discovered(const Effort& e);

// One model a coding agent offers.
struct CLIModel {
  std::string id;
  std::string label;
  std::vector<std::string> thinking_levels;
};
base::json::Object ToJSON(const CLIModel& m);

// The services of the coding-agent runtimes and the MCP server that these routes call. An empty
// hook takes the built-in default, which needs nothing beyond this process.
struct AgentServices {
  // What the probe's agent turn shares (serve: its engine's agents, so a probe runs with the
  // engine's pre-allowed tools and reports its MCP state where the engine's sessions do); null:
  // no host hooks and no reports kept.
  std::shared_ptr<runtime::cli::Agents> cli_agents;
  // The last MCP state a session of the agent reported; default: what cli_agents keep, else none.
  std::function<std::optional<runtime::cli::MCPHealth>(const std::string& agent)> LastMCPHealth;
  // One real agent turn that must call the MCP server, of at most limit; default: finds the
  // program only.
  std::function<ProbeResult(const base::Context& ctx, const std::string& agent, const runtime::cli::Config& cfg,
                            std::chrono::milliseconds limit)>
      Probe;
  // The MCP server's self-test against the program at exe.
  std::function<HealthResult(const base::Context& ctx, const std::string& exe)> Health;
  std::function<InstallResult(const base::Context& ctx, const std::string& provider)> Register;
  std::function<InstallResult(const base::Context& ctx, const std::string& provider)> Unregister;
  std::function<InstallResult(const base::Context& ctx, const std::string& provider)> Status;
  // The effort capabilities of an agent (model "" for the agent as a whole); an error means the
  // look-up failed, the Effort is still filled as far as known.
  std::function<std::pair<Effort, base::Status>(const base::Context& ctx, const std::string& agent,
                                                const std::string& model)>
      EffortLookup;
  // The models an agent offers.
  std::function<std::vector<CLIModel>(const std::string& agent)> Available;
  // The running program's path.
  std::function<base::Result<std::string>()> SelfExe;
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds health_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds install_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds effort_limit{std::chrono::seconds(25)};
  // A probe turn's limit unless the environment's TOVRANI_CLI_PROBE_TIMEOUT names another.
  std::chrono::milliseconds probe_limit{std::chrono::seconds(25)};
};
// The services with every empty hook filled with its default; the default probe and effort
// look-up find the agents' programs on path (null: the program's own search path).
AgentServices WithDefaults(AgentServices s, std::shared_ptr<toolpath::Search> path = nullptr);

// The agent a model id belongs to ("claude", "codex", "gemini"), or "".
std::string AgentOf(const std::string& model_id);

// The model list with the effort levels the installed agent really offers laid over it, and the
// agent's effort summary when the whole-agent look-up succeeded.
std::pair<std::vector<CLIModel>, std::optional<base::json::Object>> EffortOverlay(const AgentServices& s,
                                                                                  const std::string& agent,
                                                                                  std::vector<CLIModel> models);
// The agent's models after the overlay (the model settings of an agent's model).
std::pair<std::vector<CLIModel>, std::optional<base::json::Object>> AgentModels(const AgentServices& s,
                                                                                const std::string& agent);

// The MCP link status from what agent sessions already reported; starts nothing.
ProbeResult PassiveCLIMCPStatus(const AgentServices& s, const std::string& model_id);
HealthResult ServerHealth(const AgentServices& s, const base::Context& ctx);
// Where a probe turn runs: the project folder, the data folder (the model's approval mode) and
// the variables handed on to the agent's MCP server.
struct ProbeSite {
  std::string root;
  std::string data_dir;
  base::env::Vars env;
  std::string engine_addr;  // host:port of the engine the probe's approvals go to; "" for none
};
ProbeResult ProbeCLIModel(const AgentServices& s, const base::Context& ctx, const std::string& model_id,
                          const ProbeSite& site);
// The limit of a probe turn: TOVRANI_CLI_PROBE_TIMEOUT of env (a duration such as "90s") when it
// is one of at least a millisecond, else fallback.
std::chrono::milliseconds ProbeLimit(const base::env::Vars& env, std::chrono::milliseconds fallback);

// An absolute path to an existing regular file (links followed, "~" the home folder of env), or
// "" for a blank path.
base::Result<std::string> NormalizeExecutablePath(std::string_view path, const base::env::Vars& env);


}  // namespace tovrani::live
