#pragma once
// Vaulet agents in the engine: one agent run (persona, grants, model, scopes, lessons), the
// agents offered as tools with checked delegation, and the entry points of the agent command
// and the agent chats. The host installs them as the agent members of its hooks.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "brelm/scopes/scopes.hpp"
#include "bus/bus.hpp"
#include "chat/chat.hpp"
#include "engine/bridges.hpp"
#include "lessons/lessons.hpp"
#include "registry/registry.hpp"
#include "session/session.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::engine {

inline constexpr int kMaxDelegationDepth = 3;

// What a caller fills to run an agent once; the run leaves its turn in Result.
struct agentRunRequest {
  vaulet::AgentDef Agent;
  std::string ChatID;
  std::string SessionID;
  std::string Task;
  std::string Model;
  bool Lean = false;
  std::vector<chat::TurnOption> Options;
  chat::Turn Result;
};

struct agentCfgWarning {
  Json extra = Json::object();
  std::string text;
};

// ---- agent runs

void runAgent(const base::Context& ctx, const AgentParts& parts, const SkillsPtr& skills, bool think,
              agentRunRequest& req);
// agent_turn_timeout_seconds of the given settings when above 0, else 2 hours.
std::chrono::nanoseconds agentTurnTimeoutFor(const auth::Creds& settings);
// The names a tool of the registry answers to, and the rest; both in input order.
std::pair<std::vector<std::string>, std::vector<std::string>> splitKnownTools(const std::vector<std::string>& names,
                                                                              const registry::Registry* reg);
// The tool grants: tools, agent_cards for a swarm agent, the vaulet service's tools.
std::vector<std::string> resolveTools(const vaulet::AgentDef& a, const registry::Registry* reg);
// Whether the agent's turn is offered agent tools.
bool allowAgents(const vaulet::AgentDef& a);
// The configuration warnings of one run over the resolved and the known grants.
std::vector<agentCfgWarning> agentConfigWarnings(const vaulet::AgentDef& a, bool allow_agents,
                                                 const std::vector<std::string>& known,
                                                 const std::vector<std::string>& unknown);
// (full system text, identity text).
std::pair<std::string, std::string> resolveSystem(const SkillsPtr& skills, const std::vector<std::string>& known,
                                                  const vaulet::AgentDef& a);
std::vector<std::string> blockedSteps(const std::optional<std::vector<Json>>& tool_calls);
std::vector<std::string> agentScopeEntries(const std::string& data, const vaulet::AgentDef& a);
void publishAgentConfigWarnings(bus::Bus* bus, AgentRunState& state, const std::string& agent,
                                const std::string& chat_id, const std::vector<agentCfgWarning>& warnings);

// ---- agents as tools

// The tool schema of one agent.
mcpclient::ToolSchema agentToolSchema(const vaulet::AgentDef& a);
// Mounts service "agents" (surface "vaulet"): one agent_<name> tool per definition.
void mountAgents(const AgentParts& parts, const SkillsPtr& skills, const std::vector<vaulet::AgentDef>& defs);
Json invokeAgentRun(const base::Context& ctx, const AgentParts& parts, const SkillsPtr& skills,
                    const std::map<std::string, vaulet::AgentDef>& agents, const std::string& name,
                    const std::string& task, const std::string& calling_session, const std::string& chat_id);
// ctx with name appended to its delegation chain.
base::Context withAgent(const base::Context& ctx, const std::string& name);
// Empty when the last agent of chain may call target.
std::optional<std::string> checkDelegation(const std::map<std::string, vaulet::AgentDef>& agents,
                                           const std::vector<std::string>& chain, const std::string& target);
// "[a b c]"
std::string chainText(const std::vector<std::string>& chain);

// ---- agent command and agent chats

struct AgentSummary {
  std::string Name;
  std::string Model;
  bool Enabled = true;
  std::string Schedule;
  std::vector<std::string> Tools;
};

struct agentChatRequest {
  std::string Name;
  std::string Message;
  std::string SessionID;
  std::string Model;
  std::string ChatID;
  bool PreferWarmModel = false;
  bool Think = false;
  std::vector<chat::TurnOption> Options;
};

// A throw-away engine for one command: the local model server, no tools, no store.
struct OneShot {
  AgentParts parts;
  SkillsPtr skills;
};

base::Result<std::pair<vaulet::AgentDef, vaulet::Loaded>> findAgentByName(const std::string& data,
                                                                          const std::string& name);
std::vector<AgentSummary> ListAgentsByName(const std::string& data);
// The data folder is the settings' own; the cloud endpoint comes from env.
OneShot oneShotEngine(const auth::Store& settings, const base::env::Vars& env, const std::string& model_url,
                      const std::string& root, const std::vector<std::string>& skill_roots);
base::Result<chat::Turn> RunAgentByName(const base::Context& ctx, const auth::Store& settings,
                                        const base::env::Vars& env, const std::string& root,
                                        const std::string& model_url, const std::string& name, const std::string& task);
std::string warmModel(const chat::Engine* e);
// The ready or busy model active last (the first of equals); empty when none.
std::string warmModelOf(const std::vector<chat::ModelState>& states);
base::Result<chat::Turn> ChatWithAgent(const base::Context& ctx, const AgentParts& parts, const SkillsPtr& skills,
                                       agentChatRequest req);
base::Result<chat::Turn> ChatWithAgentCLI(const base::Context& ctx, const auth::Store& settings,
                                          const base::env::Vars& env, const std::string& root,
                                          const std::string& model_url, std::shared_ptr<session::Store> store,
                                          const std::string& name, const std::string& message);

// Fills the agent members of hooks with the functions above.
void InstallAgentHooks(AgentHooks& hooks);
// Points the remember tool at the agents' folders under data: a lesson's run key is the
// calling session.
void WireLessons(lessons::Handler& h, const std::string& data);

}  // namespace tovrani::engine
