// The agents as tools of the in-process service "agents", and the checks on one agent calling
// another.
#include <algorithm>

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "engine/agents.hpp"
#include "inproc/inproc.hpp"

namespace tovrani::engine {

namespace {

// Agent definitions become in-process tools here, and a call to one must pass the delegation check
// before a run starts. mountAgents builds the schemas and a map of definitions; its handler turns
// the tool name into an agent name and calls invokeAgentRun. That looks up the target, lets
// checkDelegation judge the chain, makes a session, calls runAgent and shapes the turn as JSON.
// The chain travels in the context and gains the target inside runAgent, so the check sees the
// callers alone.
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A run that ended in an error, such as a disabled agent, still has this full shape with ok false.
// Unknown agents and refused delegations return an object with just "error".
Json resultMap(const std::string& name, const chat::Turn& t, const std::string& run_session,
               const std::string& chat_id) {
  return Json{{"ok", t.Error.empty()},
              {"agent", name},
              {"answer", t.Answer},
              {"rounds", t.Rounds},
              {"tool_calls", t.ToolCalls ? t.ToolCalls->size() : 0},
              {"error", t.Error},
              {"run_session_id", run_session},
              {"chat_id", chat_id}};
}

// The invocation's own session, owned by the target; empty when none can be made.
std::string runSession(const AgentParts& parts, const std::string& name, const std::string& calling_session) {
  auto store = parts.Chat ? parts.Chat->Sessions : nullptr;
  if (!store) return "";
  const std::string id = fmt::format("s-agent-inv-{}-{}", name, base::NowUnixNano());
  // A failed create does not stop the invocation: the run goes on with an empty session id, and
  // AgentRunState can then find it by its chat id alone.
  if (!store->CreateAgentSession(id, name, "Invoked — " + name, "", calling_session, "")) return "";
  return id;
}

}  // namespace

std::string chainText(const std::vector<std::string>& chain) { return "[" + base::Join(chain, " ") + "]"; }

base::Context withAgent(const base::Context& ctx, const std::string& name) { return vaulet::WithAgent(ctx, name); }

// The caller is the last name in the chain. An empty chain means no agent is calling, so no limit
// applies. A caller missing from the definitions is refused, because its permissions cannot be
// read.
std::optional<std::string> checkDelegation(const std::map<std::string, vaulet::AgentDef>& agents,
                                           const std::vector<std::string>& chain, const std::string& target) {
  if (chain.empty()) return std::nullopt;
  auto it = agents.find(chain.back());
  if (it == agents.end()) return fmt::format("internal error: caller agent {} not found", base::QuoteGo(chain.back()));
  const vaulet::AgentDef& caller = it->second;
  const auto& del = caller.Delegation;
  // This comes before the grants are looked at, so "off" wins even over an explicit agent_ tool.
  if (del && del->Mode == "off") {
    return fmt::format("agent {} may not invoke other agents (delegation.mode is \"off\")", base::QuoteGo(caller.Name));
  }
  const bool open_mode = del && (del->Mode == "auto" || del->Mode == "aggressive");
  // A direct grant suffices in the remaining modes. An open mode with an empty AllowAgents permits
  // any target, and a filled one limits it to the names listed.
  const bool permitted = contains(caller.Tools, "agent_" + target) ||
                         (open_mode && (del->AllowAgents.empty() || contains(del->AllowAgents, target)));
  if (!permitted) {
    return fmt::format(
        "agent {} is not permitted to invoke {} (grant agent_{} in its tools or list it in delegation.allow_agents)",
        base::QuoteGo(caller.Name), base::QuoteGo(target), target);
  }
  // With a limit of 3, the chain [a b] may still call c, but [a b c] may call nobody.
  if (chain.size() >= static_cast<std::size_t>(kMaxDelegationDepth)) {
    return fmt::format("max agent delegation depth ({}) exceeded: chain={}", kMaxDelegationDepth, chainText(chain));
  }
  // The caller is itself in the chain, so this also stops an agent from calling itself.
  if (contains(chain, target)) {
    return fmt::format("cycle detected: agent {} is already in the call chain {}", base::QuoteGo(target),
                       chainText(chain));
  }
  return std::nullopt;
}

mcpclient::ToolSchema agentToolSchema(const vaulet::AgentDef& a) {
  std::string desc = "Agent '" + a.Name + "': scoped worker with its own instructions";
  if (!a.Tools.empty()) desc += " and tools " + base::Join(a.Tools, ",");
  if (a.UseVauletTools && !a.VauletService.empty()) desc += " plus all tools of its vaulet service " + a.VauletService;
  return inproc::schema("agent_" + a.Name, desc,
                        Json{{"task",
                              {{"type", "string"},
                               {"description",
                                "Task for this agent (it cannot see your conversation — be "
                                "self-contained)"}}}},
                        {"task"});
}

void mountAgents(const AgentParts& parts, const SkillsPtr& skills, const std::vector<vaulet::AgentDef>& defs) {
  if (!parts.Sup) return;
  // The handler shares ownership of this map, which keeps the definitions as they were at
  // mounting; changed definitions need a new mount.
  auto by_name = std::make_shared<std::map<std::string, vaulet::AgentDef>>();
  std::vector<mcpclient::ToolSchema> schemas;
  for (const auto& d : defs) {
    (*by_name)[d.Name] = d;  // a later definition of a name replaces the earlier one
    auto s = agentToolSchema(d);
    // A repeated name overwrites its schema in place, matching the map, so one tool is offered per
    // name.
    auto same = std::find_if(schemas.begin(), schemas.end(), [&](const auto& x) { return x.Name == s.Name; });
    if (same != schemas.end()) {
      *same = std::move(s);
    } else {
      schemas.push_back(std::move(s));
    }
  }
  parts.Sup->MountInproc(
      "agents", "vaulet", std::move(schemas),
      [parts, skills, by_name](const base::Context& ctx, const std::string& tool, const Json& args) -> Json {
        // "agent_bob" becomes "bob"; a name without the prefix is looked up as it is.
        const std::string target = tool.size() > 5 && tool.rfind("agent_", 0) == 0 ? tool.substr(6) : tool;
        return invokeAgentRun(ctx, parts, skills, *by_name, target, base::json::GetString(args, "task"),
                              base::json::GetString(args, "session_id"), "");
      });
}

Json invokeAgentRun(const base::Context& ctx, const AgentParts& parts, const SkillsPtr& skills,
                    const std::map<std::string, vaulet::AgentDef>& agents, const std::string& name,
                    const std::string& task, const std::string& calling_session, const std::string& chat_id) {
  auto it = agents.find(name);
  if (it == agents.end()) return Json{{"error", "unknown agent: " + name}};
  const std::vector<std::string> chain = vaulet::Chain(ctx);
  // The check precedes the session and the started event, so a refused call leaves neither behind.
  if (auto refused = checkDelegation(agents, chain, name)) {
    if (parts.Bus) {
      parts.Bus->Publish("agent.delegation_denied", "agents",
                         Json{{"agent", name}, {"chain", chain}, {"error", *refused}});
    }
    return Json{{"error", *refused}};
  }
  const std::string cid = chat_id.empty() ? fmt::format("agent-{}-{}", name, base::NowUnixNano()) : chat_id;
  const std::string run_session = runSession(parts, name, calling_session);
  if (parts.Bus) {
    parts.Bus->Publish("agent.invoke.started", "agents",
                       Json{{"agent", name},
                            {"chat_id", cid},
                            {"session_id", calling_session},
                            {"run_session_id", run_session},
                            {"model", it->second.Model}});
  }
  // The values are positional and follow the field order of agentRunRequest. The empty model makes
  // runAgent resolve it from the agent, and true selects a lean run.
  agentRunRequest req{it->second, cid, run_session, task, "", true, {}, {}};
  runAgent(ctx, parts, skills, false, req);
  const chat::Turn& t = req.Result;
  if (parts.Bus) {
    // Published for failed runs too, with the error in its field, so a started event is followed
    // by a finished one whenever runAgent returns.
    parts.Bus->Publish("agent.invoke.finished", "agents",
                       Json{{"agent", name},
                            {"chat_id", cid},
                            {"rounds", t.Rounds},
                            {"tool_calls", t.ToolCalls ? t.ToolCalls->size() : 0},
                            {"error", t.Error}});
  }
  return resultMap(name, t, run_session, cid);
}

}  // namespace tovrani::engine
