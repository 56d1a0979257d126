#pragma once
// The vaulet folders as loaded: their MCP servers, skill folders, agent definitions and the
// problems met while reading them; and the chain of agents a call runs inside.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "registry/registry.hpp"

namespace tovrani::vaulet {

// How an agent may call other agents.
struct DelegationDef {
  std::string Mode;                      // "mode": "off", "auto", "aggressive" or empty
  std::vector<std::string> AllowAgents;  // "allow_agents"
};

struct AgentDef {
  std::string Name;                         // "name"
  std::string System;                       // "system"
  std::vector<std::string> Tools;           // "tools"
  bool UseVauletTools = false;              // "use_vaulet_tools"
  bool Swarm = false;                       // "swarm"
  std::vector<std::string> Skills;          // "skills"
  std::string Model;                        // "model"
  std::string ApprovalMode;                 // "approval_mode"
  int MaxRounds = 0;                        // "max_rounds"
  std::string Task;                         // "task"
  std::string Schedule;                     // "schedule"
  std::string ScheduleTZ;                   // "schedule_tz"
  std::optional<bool> Memory;               // "memory"
  std::vector<std::string> TrustedScopes;   // "trusted_scopes"
  std::optional<DelegationDef> Delegation;  // "delegation"
  // The id of the vaulet's own tool service; empty when it declares none. Never in JSON.
  std::string VauletService;
};

struct Loaded {
  std::vector<registry::ServiceSpec> MCPSpecs;
  std::vector<std::string> SkillRoots;
  std::vector<AgentDef> Agents;
  std::vector<std::string> Errors;
};

// Reads <data>/vaulets/*/vaulet.json afresh. Never fails: problems become Errors lines.
Loaded Load(const std::string& data);
// One agent definition from its JSON object (lenient: a value of the wrong type stays unset).
AgentDef DecodeAgent(const base::json::Json& obj);
// path with a leading "~" put under the home folder, made absolute against base, cleaned.
std::string expandPath(std::string_view path, std::string_view base);
// Whether a name may name a folder under vaulets/: not empty, no separator, not "." or "..",
// no NUL.
bool PlainName(std::string_view name);

// The chain of agent runs a context is inside, outermost first; empty outside any run.
std::vector<std::string> Chain(const base::Context& ctx);
// A context whose chain is ctx's (copied) followed by name.
base::Context WithAgent(const base::Context& ctx, const std::string& name);

}  // namespace tovrani::vaulet
