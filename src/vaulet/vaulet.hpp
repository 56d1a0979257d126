#pragma once
// The vaulet folders as loaded: their MCP servers, skill folders, agent definitions and the
// problems met while reading them.
#include <string>
#include <vector>

#include "registry/registry.hpp"

namespace tovrani::vaulet {

struct AgentDef {
  std::string Name;        // "name"
  std::string Model;       // "model"
  std::string Task;        // "task"
  std::string Schedule;    // "schedule"
  std::string ScheduleTZ;  // "schedule_tz"
};

struct Loaded {
  std::vector<registry::ServiceSpec> MCPSpecs;
  std::vector<std::string> SkillRoots;
  std::vector<AgentDef> Agents;
  std::vector<std::string> Errors;
};

}  // namespace tovrani::vaulet
