// One agent run: the agent-run profile assembled from the definition and handed to the chat
// engine, then the run's lessons settled.
#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "agents/agents.hpp"
#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "engine/agents.hpp"
#include "lessons/lessons.hpp"

namespace tovrani::engine {

namespace fs = std::filesystem;

namespace {

// A run passes through these functions in one direction, driven by runAgent: check the agent's
// switch, resolve its tool grants, publish configuration warnings, build the system text, then
// hand a timed turn to the chat engine. The grant list goes through resolveTools and
// splitKnownTools, and the known half feeds the warnings, the prompt and the turn's tool list.
// Lessons are read into the message before the turn and settled after it, where blockedSteps helps
// decide whether the run was clean. Runs share an AgentRunState, which holds the last warning
// signature per agent and the chains in progress. The outcome, refusals included, lands in
// req.Result.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Both lessons::Inject before the turn and lessons::Settle after it get their folder from here, so
// they work on the same place. Data "/d" and name "x" give "/d/vaulets/x".
std::string agentFolder(const std::string& data, const std::string& name) {
  return (fs::path(data) / "vaulets" / name).string();
}

// Moves the elements out of req.Options, which is why req is not const; a caller that runs the
// same request again has to fill them anew.
std::vector<chat::TurnOption> runOptions(const std::string& data, const std::string& identity, agentRunRequest& req) {
  const auto& a = req.Agent;
  std::vector<chat::TurnOption> opts;
  // This takes the identity text without the tool list and folder notes; the full system text
  // reaches the engine as its own argument.
  opts.push_back(chat::WithSystemIdentity(std::string(base::TrimSpace(identity))));
  opts.push_back(chat::WithToolArgs(Json{{"namespace", a.Name}, {"agent_tz", a.ScheduleTZ}}));
  opts.push_back(chat::WithTrustedScopes(agentScopeEntries(data, a)));
  for (auto& o : req.Options) opts.push_back(std::move(o));
  if (a.Memory) opts.push_back(chat::WithMemory(*a.Memory));
  return opts;
}

// Settles the run's lessons and announces what came of it.
void settle(const AgentParts& parts, const agentRunRequest& req, bool clean) {
  const std::string& name = req.Agent.Name;
  auto n = lessons::Settle(agentFolder(parts.Data, name), name, req.SessionID, clean);
  // The lessons are settled before this test, so an engine without a bus still updates them and
  // merely stays silent.
  if (!parts.Bus) return;
  // A failed settle is published directly, without the signature check of
  // publishAgentConfigWarnings, so it is announced on each run that fails this way. A count of
  // zero publishes nothing.
  if (!n) {
    parts.Bus->Publish("agent.config_warning", "",
                       Json{{"agent", name},
                            {"chat_id", req.ChatID},
                            {"warning", "could not update this vaulet's memory: " + n.error().Message()}});
  } else if (*n > 0) {
    parts.Bus->Publish("agent.learned", "", Json{{"agent", name}, {"run_id", req.ChatID}, {"lessons", *n}});
  }
}

// Keeps a running run's ids known with its chain for as long as it runs.
class RunEntry {
 public:
  // Registration is tied to scope: the destructor removes the entry on whatever path the run ends.
  // The state is held by reference and must outlive this object.
  RunEntry(AgentRunState& s, const agentRunRequest& req, std::vector<std::string> chain)
      : s_(s), token_(s.Enter(req.SessionID, req.ChatID, std::move(chain))) {}
  ~RunEntry() { s_.Leave(token_); }
  // A copy would call Leave with the same token and drop the entry while the run is still going.
  RunEntry(const RunEntry&) = delete;
  RunEntry& operator=(const RunEntry&) = delete;

 private:
  AgentRunState& s_;
  int64_t token_;
};

}  // namespace

// Zero and negative values take the default; 90 gives 90 seconds. runAgent comes here with a
// default-constructed Creds when parts.TurnTimeout is empty.
std::chrono::nanoseconds agentTurnTimeoutFor(const auth::Creds& settings) {
  const int64_t s = settings.agent_turn_timeout_seconds;
  if (s > 0) return std::chrono::seconds(s);
  return std::chrono::hours(2);
}

// Without a registry every name counts as unknown. Duplicates are kept, so the sizes of the two
// lists add up to the size of the input.
std::pair<std::vector<std::string>, std::vector<std::string>> splitKnownTools(const std::vector<std::string>& names,
                                                                              const registry::Registry* reg) {
  std::vector<std::string> known, unknown;
  for (const auto& n : names) {
    if (reg && !reg->FindTool(n).empty()) {
      known.push_back(n);
    } else {
      unknown.push_back(n);
    }
  }
  return {known, unknown};
}

std::vector<std::string> resolveTools(const vaulet::AgentDef& a, const registry::Registry* reg) {
  std::vector<std::string> out = a.Tools;
  if (a.Swarm && !contains(out, "agent_cards")) out.push_back("agent_cards");
  // The service's tools are added when the agent opts in, names a service, and the registry has
  // that service with a tool list; otherwise the explicit grants stand alone.
  if (a.UseVauletTools && !a.VauletService.empty() && reg) {
    if (auto st = reg->Get(a.VauletService); st && st->Tools) {
      for (const auto& t : *st->Tools) out.push_back(t.Name);
    }
  }
  return out;
}

// An explicit mode outranks everything else: "off" gives false even for a swarm agent. A
// Delegation with some other mode falls through, so Swarm or a granted name such as "agent_bob"
// decides.
bool allowAgents(const vaulet::AgentDef& a) {
  if (a.Delegation) {
    if (a.Delegation->Mode == "off") return false;
    if (a.Delegation->Mode == "auto" || a.Delegation->Mode == "aggressive") return true;
  }
  if (a.Swarm) return true;
  return std::any_of(a.Tools.begin(), a.Tools.end(), [](const std::string& t) { return startsWith(t, "agent_"); });
}

std::vector<agentCfgWarning> agentConfigWarnings(const vaulet::AgentDef& a, bool allow_agents,
                                                 const std::vector<std::string>& known,
                                                 const std::vector<std::string>& unknown) {
  std::vector<agentCfgWarning> out;
  if (!unknown.empty()) {
    // The Json part is merged into the event as extra fields, while the text also serves as the
    // signature that suppresses repeats.
    out.push_back({Json{{"unknown_tools", unknown}, {"matched", known.size()}},
                   fmt::format("{}'s allowlist names {} tool(s) that no longer exist ({}) — edit the agent's tools",
                               a.Name, unknown.size(), base::Join(unknown, ", "))});
  }
  std::vector<std::string> gated;
  for (const auto& k : known) {
    if (startsWith(k, "agent_")) gated.push_back(k);
  }
  if (!allow_agents && !gated.empty()) {
    out.push_back({Json{{"gated_agent_tools", gated}},
                   fmt::format("{} grants {} but its delegation is set to \"off\" — turn Delegation on under this "
                               "vaulet's Settings › Swarm, or remove the grant",
                               a.Name, base::Join(gated, ", "))});
  }
  return out;
}

// Returns the full text first and the identity second, and runAgent unpacks them in that order.
// The full text is the identity plus sections that depend on the known tools, so with no known
// tools the two are equal.
std::pair<std::string, std::string> resolveSystem(const SkillsPtr& skills, const std::vector<std::string>& known,
                                                  const vaulet::AgentDef& a) {
  std::string identity = "You are \"" + a.Name +
                         "\", a Tovrani agent. When you receive a message, support the user's need using the tools "
                         "and skills available to you; deliver results, not plans.\n\n" +
                         a.System;
  for (const auto& skill : a.Skills) {
    if (!skills) break;
    Json r = skills->Handle("skill_load", Json{{"name", skill}});
    // A skill whose reply has no string content is left out without an error, and the run goes
    // ahead.
    if (auto it = r.find("content"); it != r.end() && it->is_string()) {
      identity += "\n\n--- SKILL: " + skill + " ---\n" + it->get<std::string>();
    }
  }
  if (known.empty()) return {identity, identity};
  std::string full = identity + "\n\nTOOLS: " + base::Join(known, ", ") +
                     " — call one when the task needs real data, a file, code, or an action; otherwise answer "
                     "directly.";
  // The folder section is added when at least one of these tools is known, since the agent needs
  // one to read or keep files there.
  if (std::any_of(known.begin(), known.end(), [](const std::string& t) {
        return t == "cli_exec" || t == "file_write" || t == "file_edit" || t == "file_read";
      })) {
    full += "\n\n## Your folder\n`.tovrani/agents/" + a.Name +
            "` is yours. Keep notes, state, tracked items and anything you want to remember across runs in there "
            "(create it if it does not exist), and read it back at the start of a run. Do not scatter working "
            "files anywhere else.\n";
  }
  std::vector<std::string> peers;
  for (const auto& k : known) {
    // agent_cards and agent_list share the prefix but do not name a peer. The prefix is six
    // characters long, so "agent_bob" yields "bob".
    if (startsWith(k, "agent_") && k != "agent_cards" && k != "agent_list") peers.push_back(k.substr(6));
  }
  if (!peers.empty()) {
    full += "\n\nOther vaulets you may hand a self-contained task to: " + base::Join(peers, ", ") +
            ". Call agent_<name> when your tool list offers it; when it offers invoke_agent instead (CLI harnesses "
            "reach Tovrani's tools through its MCP server), call invoke_agent with name=\"<name>\" and the task. "
            "Never answer for another vaulet from memory.";
  }
  return {full, identity};
}

// Groups blocked calls by tool and reason: two file_write calls blocked with "no scope" become
// "file_write ×2 — no scope". An absent list gives an empty result, which runAgent reads as
// nothing blocked.
std::vector<std::string> blockedSteps(const std::optional<std::vector<Json>>& tool_calls) {
  std::map<std::pair<std::string, std::string>, int> counts;
  if (tool_calls) {
    for (const auto& c : *tool_calls) {
      auto b = c.find("blocked");
      // Trimming is used just for this emptiness test; the reason is grouped and printed as it
      // came.
      if (b == c.end() || !b->is_string() || base::TrimSpace(b->get<std::string>()).empty()) continue;
      auto t = c.find("tool");
      const std::string tool = t != c.end() && t->is_string() ? t->get<std::string>() : "a tool";
      ++counts[{tool, b->get<std::string>()}];
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, n] : counts) {
    out.push_back(n == 1 ? key.first + " — " + key.second : fmt::format("{} ×{} — {}", key.first, n, key.second));
  }
  // The map orders by tool and reason, but the count changes the text: "t — a" comes before "t ×2
  // — b" in the map and after it once sorted as text.
  std::sort(out.begin(), out.end());
  return out;
}

// Stored scopes come first, then the definition's own, trimmed and with blank ones dropped. Kind
// "k", value "v" and access "rw" give "k:v rw"; an empty access leaves "k:v".
std::vector<std::string> agentScopeEntries(const std::string& data, const vaulet::AgentDef& a) {
  std::vector<std::string> out;
  for (const auto& s : brelm::scopes::ForAgent(data, a.Name).List()) {
    out.push_back(s.Kind + ":" + s.Value + (s.Access.empty() ? "" : " " + s.Access));
  }
  for (const auto& t : a.TrustedScopes) {
    if (auto v = base::TrimSpace(t); !v.empty()) out.emplace_back(v);
  }
  return out;
}

void publishAgentConfigWarnings(bus::Bus* bus, AgentRunState& state, const std::string& agent,
                                const std::string& chat_id, const std::vector<agentCfgWarning>& warnings) {
  std::string sig;
  for (const auto& w : warnings) sig += w.text + "\n";
  // SwapWarnings has to stay first in this condition, so that an empty signature is stored too.
  // With signatures A, A, empty, A over four runs, the first and the fourth publish.
  if (!state.SwapWarnings(agent, sig) || warnings.empty() || !bus) return;
  for (const auto& w : warnings) {
    Json data{{"agent", agent}, {"chat_id", chat_id}, {"warning", w.text}};
    for (const auto& [k, v] : w.extra.items()) data[k] = v;
    bus->Publish("agent.config_warning", "agents", std::move(data));
  }
}

void runAgent(const base::Context& ctx, const AgentParts& parts, const SkillsPtr& skills, bool think,
              agentRunRequest& req) {
  const vaulet::AgentDef& a = req.Agent;
  // Clears any turn left from an earlier use, so a refused run reports just its error.
  req.Result = chat::Turn{};
  // A switch that cannot be read does not count as on.
  auto enabled = agents::EnabledChecked(parts.Data, a.Name);
  if (!enabled) {
    req.Result.Error = "agent " + a.Name + ": could not read its settings: " + enabled.error().Message();
    return;
  }
  if (!*enabled) {
    req.Result.Error = "agent " + a.Name + " is disabled";
    return;
  }
  // Without a shared state the run gets a private one: its warnings are compared with nothing
  // earlier, and its chain cannot be found through the engine's state.
  auto state = parts.Runs ? parts.Runs : std::make_shared<AgentRunState>();
  const bool allow = allowAgents(a);
  const std::vector<std::string> resolved = resolveTools(a, parts.Reg.get());
  std::vector<std::string> known, unknown;
  if (!resolved.empty()) std::tie(known, unknown) = splitKnownTools(resolved, parts.Reg.get());
  publishAgentConfigWarnings(parts.Bus.get(), *state, a.Name, req.ChatID,
                             agentConfigWarnings(a, allow, known, unknown));
  auto [system, identity] = resolveSystem(skills, known, a);
  const std::string model = !req.Model.empty() ? req.Model : agents::ResolveModel(parts.Data, a.Name, a.Model);

  base::Context run_ctx = withAgent(ctx, a.Name);
  // The chain is read from run_ctx, after withAgent, so it ends with this agent; a call continuing
  // this chain is then judged with this agent as its caller.
  RunEntry entry(*state, req, vaulet::Chain(run_ctx));
  auto [tctx, cancel] =
      base::WithTimeout(run_ctx, parts.TurnTimeout ? parts.TurnTimeout() : agentTurnTimeoutFor(auth::Creds{}));

  chat::AgentRunOptions o;
  const std::string notes = lessons::Inject(agentFolder(parts.Data, a.Name), a.Name);
  o.Message = notes.empty() ? req.Task : notes + "\n\n---\n\n" + req.Task;
  o.Model = model;
  o.Think = think;
  // The test is on resolved, not known: grants that all turned out unknown still assign an empty
  // list, while an agent without grants leaves the field at its default.
  if (!resolved.empty()) o.Tools = known;
  o.MaxRounds = a.MaxRounds;
  o.Lean = req.Lean;
  o.AllowAgents = allow;
  o.ApprovalMode = a.ApprovalMode;
  o.Options = runOptions(parts.Data, identity, req);
  chat::Turn turn = parts.Chat ? parts.Chat->RunAgentSession(tctx, req.ChatID, req.SessionID, system, o)
                               : chat::Turn{.Error = "no chat engine"};
  cancel();
  // Clean means no error and no blocked tool call, so a missing chat engine counts as not clean.
  // This must come before the move below, which empties the turn.
  settle(parts, req, turn.Error.empty() && blockedSteps(turn.ToolCalls).empty());
  req.Result = std::move(turn);
}

}  // namespace tovrani::engine
