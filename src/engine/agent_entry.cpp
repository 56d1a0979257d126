// The ways a person reaches one agent: the agent command (list, one-shot run, chat) on a
// throw-away engine, the agent chats of the gateway, and the hooks the host installs.
#include <filesystem>

#include <fmt/format.h>

#include "agents/agents.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "engine/agents.hpp"
#include "engine/delegates.hpp"
#include "engine/host.hpp"
#include "inproc/inproc.hpp"
#include "net/http_client.hpp"
#include "provider/endpoints.hpp"
#include "provider/ollama.hpp"
#include "runtimes/runtimes.hpp"

namespace tovrani::engine {

namespace fs = std::filesystem;

// Loads the vaulets anew at each call and compares names exactly; if two agents share a name, the
// first one loaded wins. The whole load is returned with the agent because a one-shot run also
// needs its SkillRoots.
base::Result<std::pair<vaulet::AgentDef, vaulet::Loaded>> findAgentByName(const std::string& data,
                                                                          const std::string& name) {
  vaulet::Loaded loaded = vaulet::Load(data);
  for (const auto& a : loaded.Agents) {
    if (a.Name == name) return std::pair{a, loaded};
  }
  return base::Failf("no agent named {} (checked {}/vaulets/*/vaulet.json)", base::QuoteGo(name), data);
}

// The model shown is the resolved one, with the definition's model passed as the fallback.
// Disabled agents are listed too, with their flag.
std::vector<AgentSummary> ListAgentsByName(const std::string& data) {
  std::vector<AgentSummary> out;
  for (const auto& a : vaulet::Load(data).Agents) {
    out.push_back(AgentSummary{a.Name, agents::ResolveModel(data, a.Name, a.Model), agents::IsEnabled(data, a.Name),
                               a.Schedule, a.Tools});
  }
  return out;
}

// Builds a complete engine for one command, with its own bus, registry, timers and run state. The
// resolver, the engine and the provider share the one timers object. No session store is set here;
// a caller that wants sessions adds it to the parts afterwards.
OneShot oneShotEngine(const auth::Store& settings, const base::env::Vars& env, const std::string& model_url,
                      const std::string& root, const std::vector<std::string>& skill_roots) {
  const std::string& data = settings.DataDir();
  auto bus = bus::Bus::New("");
  auto reg = std::make_shared<registry::Registry>();
  auto timers = std::make_shared<base::Timers>();  // the one-shot engine's timer thread
  auto resolver = runtimes::New(model_url, env.GetOr("TOVRANI_CLOUD_URL"), env.GetOr("TOVRANI_CLOUD_KEY"), timers, env,
                                settings.KeyFile());
  resolver->CLIDataDir = env.GetOr("TOVRANI_DATA_DIR");
  // The callbacks hold a copy of settings, since they outlive this call's reference, and load the
  // values when they are called rather than when the engine is built.
  resolver->CLISettings = [settings] { return settings.Load(); };
  resolver->Local = LocalModelsOf(settings);
  auto e = std::make_shared<chat::Engine>(inproc::Hints(), timers);
  e->Shell = env.GetOr("SHELL");
  e->Env = chat::ReadEnv(env);
  e->Traces = TracesOf(settings);
  e->Prov = provider::NewOllama(model_url, provider::Identifying(net::Client{}), timers);
  e->Handoff = [settings] { return chat::HandoffSettingsOf(settings.Load()); };  // the agent may hold a session
  e->Resolve = ResolveThrough(resolver);
  e->Reg = reg;
  e->Bus = bus;
  auto skills = std::make_shared<brelm::tools::skills::Handler>();
  std::error_code ec;
  // With an error code a failed lookup gives an empty path instead of throwing, and the engine is
  // still built.
  skills->Root = fs::absolute(root, ec).string();
  skills->ExtraRoots = skill_roots;
  skills->Where = brelm::tools::skills::Places{.data_dir = data, .env = env};
  // Filled by position, so a member added or moved in AgentParts shifts these values and nulls.
  AgentParts parts{e, reg, nullptr, bus, data, nullptr, std::make_shared<AgentRunState>(), nullptr};
  parts.TurnTimeout = [settings] { return agentTurnTimeoutFor(settings.Load()); };
  return OneShot{std::move(parts), skills};
}

base::Result<chat::Turn> RunAgentByName(const base::Context& ctx, const auth::Store& settings,
                                        const base::env::Vars& env, const std::string& root,
                                        const std::string& model_url, const std::string& name,
                                        const std::string& task) {
  // The lookup comes first, so an unknown name fails before an engine is built.
  auto found = findAgentByName(settings.DataDir(), name);
  if (!found) return std::unexpected(found.error());
  OneShot eng = oneShotEngine(settings, env, model_url, root, found->second.SkillRoots);
  // The clock in nanoseconds gives each run a chat id of its own. Session and model are left
  // empty, and the true marks the run as unattended.
  agentRunRequest req{found->first, fmt::format("cli-{}-{}", name, base::NowUnixNano()), "", task, "", true, {}, {}};
  runAgent(ctx, eng.parts, eng.skills, false, req);
  // runAgent returns its outcome through the request, which is why req is a named variable and is
  // read after the call.
  return req.Result;
}

// Picks the most recently active model among those ready or busy. With a ready one last active at
// 5, a busy one at 9 and one in another state at 12, the busy one is chosen. On a tie the earlier
// entry stays, and without a candidate the result is empty.
std::string warmModelOf(const std::vector<chat::ModelState>& states) {
  const chat::ModelState* best = nullptr;
  for (const auto& s : states) {
    if (s.Status != "ready" && s.Status != "busy") continue;
    if (!best || s.LastActive > best->LastActive) best = &s;
  }
  return best ? best->Model : "";
}

std::string warmModel(const chat::Engine* e) { return e ? warmModelOf(e->ModelStates()) : ""; }

// Settles session, model and chat id in that order and then hands over to runAgent. Without a
// session store the given session id is passed on with no check of its owner.
base::Result<chat::Turn> ChatWithAgent(const base::Context& ctx, const AgentParts& parts, const SkillsPtr& skills,
                                       agentChatRequest req) {
  auto found = findAgentByName(parts.Data, req.Name);
  if (!found) return std::unexpected(found.error());
  const vaulet::AgentDef& def = found->first;
  std::string session = req.SessionID;
  if (auto store = parts.Sessions) {
    // The parts are const but the engine behind the pointer is shared, so this changes it for its
    // other users too. A store that is already set is kept.
    if (parts.Chat && !parts.Chat->Sessions) parts.Chat->Sessions = store;
    if (!session.empty()) {
      auto owner = store->SessionAgent(session);
      // A session is accepted only if the store names this agent as its owner. A failed lookup
      // gets the same refusal, so the caller does not learn which of the two happened.
      if (!owner || *owner != req.Name) {
        return base::Failf("session {} does not belong to agent {}", base::QuoteGo(session), base::QuoteGo(req.Name));
      }
    } else {
      auto sid = store->EnsureAgentSession(req.Name);
      if (!sid) return base::Fail(base::Wrap("agent session", sid.error()));
      session = *sid;
    }
  }
  std::string model = req.Model;
  // An explicit model wins, then whatever is configured for the agent; a warm model is taken only
  // when neither exists and the caller asked for it. With nothing warm the model stays empty and
  // runAgent receives it so.
  if (model.empty() && req.PreferWarmModel && agents::ResolveModel(parts.Data, def.Name, def.Model).empty()) {
    model = warmModel(parts.Chat.get());
  }
  const std::string chat_id = req.ChatID.empty() ? fmt::format("dm-{}-{}", req.Name, base::NowUnixNano()) : req.ChatID;
  // The options are moved out of req here, so they must not be read from it afterwards; Think is a
  // separate member and still valid below.
  agentRunRequest run{def, chat_id, session, req.Message, model, false, std::move(req.Options), {}};
  runAgent(ctx, parts, skills, req.Think, run);
  return run.Result;
}

base::Result<chat::Turn> ChatWithAgentCLI(const base::Context& ctx, const auth::Store& settings,
                                          const base::env::Vars& env, const std::string& root,
                                          const std::string& model_url, std::shared_ptr<session::Store> store,
                                          const std::string& name, const std::string& message) {
  // The engine needs its skill roots before the name is looked up, so the vaulets are loaded here
  // and again in ChatWithAgent, which also reports an unknown name.
  OneShot eng = oneShotEngine(settings, env, model_url, root, vaulet::Load(settings.DataDir()).SkillRoots);
  // Must be set before the chat: ChatWithAgent attaches this store to the new engine and, as no
  // session id is given, gets the agent's session from it.
  eng.parts.Sessions = std::move(store);
  agentChatRequest req;
  req.Name = name;
  req.Message = message;
  req.PreferWarmModel = true;
  req.Think = true;
  return ChatWithAgent(ctx, eng.parts, eng.skills, std::move(req));
}

namespace {

// A call through the invoke hook from inside a running agent run continues that run's chain.
base::Context originContext(const base::Context& ctx, const AgentParts& parts, const std::string& origin_session,
                            const std::string& chat_id) {
  // A context that already carries a chain is kept as it is; adding the recorded names would list
  // them twice.
  if (!vaulet::Chain(ctx).empty() || !parts.Runs) return ctx;
  auto chain = parts.Runs->ChainOf(origin_session, chat_id);
  if (!chain) return ctx;
  base::Context out = ctx;
  // Adds the names in their recorded order: a chain of a, b gives a context in which a was entered
  // first and b from within it.
  for (const auto& name : *chain) out = withAgent(out, name);
  return out;
}

}  // namespace

void WireLessons(lessons::Handler& h, const std::string& data) {
  // data is captured by value because the handler keeps this function after the call returns.
  // Lessons are opened in the agent's own folder under vaulets.
  h.Open = [data](const std::string& agent) { return lessons::OpenFor((fs::path(data) / "vaulets" / agent).string()); };
  h.RunID = [](const std::string& session) { return session; };
}

// Fills the table through which the host calls into this code. The lambdas capture nothing, so
// they stay valid however long the table lives; what a call needs comes in as arguments.
void InstallAgentHooks(AgentHooks& h) {
  h.LoadVaulets = [](const std::string& data) { return vaulet::Load(data); };
  h.MountAgents = [](const base::Context&, const AgentParts& parts, SkillsPtr skills,
                     const std::vector<vaulet::AgentDef>& defs) { mountAgents(parts, skills, defs); };
  h.FindAgentByName = [](const std::string& data, const std::string& name) -> base::Result<vaulet::AgentDef> {
    auto found = findAgentByName(data, name);
    if (!found) return std::unexpected(found.error());
    return found->first;
  };
  // Takes the definition as given: unlike ChatWithAgent it does no lookup by name, no check of the
  // session's owner and no choice of a warm model.
  h.RunAgent = [](const base::Context& ctx, const AgentParts& parts, SkillsPtr skills, bool think,
                  const vaulet::AgentDef& def, const std::string& chat_id, const std::string& session_id,
                  const std::string& message, const std::string& model, bool unattended) {
    agentRunRequest req{def, chat_id, session_id, message, model, unattended, {}, {}};
    runAgent(ctx, parts, skills, think, req);
    return req.Result;
  };
  h.ChatWithAgent = [](const base::Context& ctx, const AgentParts& parts, SkillsPtr skills, const std::string& agent,
                       const std::string& message, const std::string& session_id, const std::string& model,
                       const std::string& chat_id, bool model_choice, bool think,
                       std::vector<chat::TurnOption> options) {
    return ChatWithAgent(
        ctx, parts, skills,
        agentChatRequest{agent, message, session_id, model, chat_id, model_choice, think, std::move(options)});
  };
  h.InvokeAgentRun = [](const base::Context& ctx, const AgentParts& parts, SkillsPtr skills,
                        const std::map<std::string, vaulet::AgentDef>& by_name, const std::string& agent,
                        const std::string& task, const std::string& origin_session, const std::string& chat_id) {
    // The context is extended first, so that invokeAgentRun sees the agents already running in
    // that session and chat even when the call arrives with a bare context.
    return invokeAgentRun(originContext(ctx, parts, origin_session, chat_id), parts, skills, by_name, agent, task,
                          origin_session, chat_id);
  };
  h.ResolveModel = [](const std::string& data, const std::string& agent, const std::string& fallback) {
    return agents::ResolveModel(data, agent, fallback);
  };
  h.IsEnabled = [](const std::string& data, const std::string& agent) { return agents::IsEnabled(data, agent); };
  h.BlockedSteps = [](const std::optional<std::vector<Json>>& calls) { return blockedSteps(calls); };
}

}  // namespace tovrani::engine
