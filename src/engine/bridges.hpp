#pragma once
// The bridges: the function values through which the engine's parts reach each other. The
// chat channels do not know the chat engine, the supervisor does not know the approval gate,
// the gateway does not know how to re-root the tools or reload the vaulets, and the schedule
// runner does not know how an agent runs; the host builds one Bridges record over the parts it
// made and installs its members where those parts expect them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "approvals/approvals.hpp"
#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "brainlog/brainlog.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "bus/bus.hpp"
#include "channels/channels.hpp"
#include "chat/chat.hpp"
#include "engine/agent_state.hpp"
#include "engine/approval_routing.hpp"
#include "gateway/gateway.hpp"
#include "mcpauth/mcpauth.hpp"
#include "modelpool/modelpool.hpp"
#include "provider/provider.hpp"
#include "registry/registry.hpp"
#include "runtime/cli/cli.hpp"
#include "schedule/schedule.hpp"
#include "session/session.hpp"
#include "supervisor/supervisor.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::engine {

using Json = base::json::Json;

// The project root every live-root getter reads; only a re-root writes it.
class RootCell {
 public:
  explicit RootCell(std::string root = "") : root_(std::move(root)) {}
  std::string Get() const {
    std::shared_lock lk(mu_);
    return root_;
  }
  // Puts next in the cell and returns what it held.
  std::string Swap(std::string next) {
    std::unique_lock lk(mu_);
    std::swap(root_, next);
    return next;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string root_;
};

// The cancel function of the context the agents are mounted in; replaced and called only under
// its mutex, so a stop and a remount do not race.
struct AgentsCell {
  std::mutex mu;
  base::CancelFunc cancel;  // the first one does nothing
};

// The schedule jobs, one per agent definition.
class JobList {
 public:
  std::vector<schedule::Job> Copy() const {
    std::lock_guard lk(mu_);
    return jobs_;
  }
  void Replace(std::vector<schedule::Job> jobs) {
    std::lock_guard lk(mu_);
    jobs_ = std::move(jobs);
  }

 private:
  mutable std::mutex mu_;
  std::vector<schedule::Job> jobs_;
};

// The engine parts an agent run needs; handed to every agent hook.
struct AgentParts {
  std::shared_ptr<chat::Engine> Chat;
  std::shared_ptr<registry::Registry> Reg;
  std::shared_ptr<supervisor::Supervisor> Sup;
  std::shared_ptr<bus::Bus> Bus;
  std::string Data;
  std::shared_ptr<session::Store> Sessions;  // may be absent
  // The warnings already published and the chains of running runs; absent: a fresh one per run.
  std::shared_ptr<AgentRunState> Runs;
  // The limit of one agent turn; absent: 2 hours.
  std::function<std::chrono::nanoseconds()> TurnTimeout;
};

using SkillsPtr = std::shared_ptr<brelm::tools::skills::Handler>;

// What the bridges need of the agent crews and the command-line agents. Each hook may stay
// absent; the bridge then does the stated least.
struct AgentHooks {
  // The vaulet folders of the data folder, read afresh at each call. Absent: none.
  std::function<vaulet::Loaded(const std::string& data)> LoadVaulets;
  // Mounts one agent tool per definition; runs started later take their own call's context.
  std::function<void(const base::Context& ctx, const AgentParts& parts, SkillsPtr skills,
                     const std::vector<vaulet::AgentDef>& defs)>
      MountAgents;
  // The definition of that exact name. Absent: looked up among LoadVaulets's agents.
  std::function<base::Result<vaulet::AgentDef>(const std::string& data, const std::string& name)> FindAgentByName;
  // One agent turn; an empty session id keeps no conversation. Absent: a turn with an error.
  std::function<chat::Turn(const base::Context& ctx, const AgentParts& parts, SkillsPtr skills, bool think,
                           const vaulet::AgentDef& def, const std::string& chat_id, const std::string& session_id,
                           const std::string& message, const std::string& model, bool unattended)>
      RunAgent;
  std::function<base::Result<chat::Turn>(
      const base::Context& ctx, const AgentParts& parts, SkillsPtr skills, const std::string& agent,
      const std::string& message, const std::string& session_id, const std::string& model, const std::string& chat_id,
      bool model_choice, bool think, std::vector<chat::TurnOption> options)>
      ChatWithAgent;
  std::function<Json(const base::Context& ctx, const AgentParts& parts, SkillsPtr skills,
                     const std::map<std::string, vaulet::AgentDef>& by_name, const std::string& agent,
                     const std::string& task, const std::string& origin_session, const std::string& chat_id)>
      InvokeAgentRun;
  // The model stored for the agent, else fallback. Absent: fallback.
  std::function<std::string(const std::string& data, const std::string& agent, const std::string& fallback)>
      ResolveModel;
  // The agent's stored switch. Absent: enabled.
  std::function<bool(const std::string& data, const std::string& agent)> IsEnabled;
  // The summary lines of a run's refused steps. Absent: none.
  std::function<std::vector<std::string>(const std::optional<std::vector<Json>>& tool_calls)> BlockedSteps;
  // The installed Claude Code's skill names for a root, and dropping that cache, kept by the
  // engine's agents. Absent: an error.
  std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, runtime::cli::Agents& agents,
                                                       const std::string& root, bool harness_settings)>
      ProbeClaudeSkills;
  std::function<void(runtime::cli::Agents& agents, const std::string& harness)> InvalidateHarnessSkills;
};

// An artifact read back from the attachment store.
struct StoredAttachment {
  std::string Data;
  std::string MIME;
  std::string Filename;
};

// The model list of /models: at most 25 entries, then the count of the rest.
inline constexpr std::size_t kModelsShown = 25;
// How long a chat-app turn waits for artifact events still in flight after the turn returned.
inline constexpr std::chrono::milliseconds kArtifactWait{150};

class Bridges {
 public:
  // ---- filled by the host before any bridge is installed
  std::string Data;
  std::shared_ptr<const auth::Store> Settings;  // the user's settings; absent: the zero record
  brelm::tools::skills::Places SkillPlaces;     // where skills are found beyond the project
  std::string Model;                            // the start options' default chat model
  std::string OllamaURL;                        // the start options' model-server URL
  std::string DefaultMode;                      // the default approval mode
  std::shared_ptr<bus::Bus> Bus;
  std::shared_ptr<gateway::Gateway> Gw;
  std::shared_ptr<registry::Registry> Reg;
  std::shared_ptr<supervisor::Supervisor> Sup;
  std::shared_ptr<approvals::Broker> Approvals;
  std::shared_ptr<chat::Engine> Chat;
  std::function<std::shared_ptr<session::Store>()> Sessions;          // the session-store cell
  std::function<std::shared_ptr<NotificationInbox>()> ScheduleStore;  // the schedule-store slot
  // The chat engine's chat-app turn.
  std::function<chat::Turn(const base::Context& ctx, const chat::TurnRequest& req)> RunChannel;
  // The attachment store: stores an inbound file and returns its prompt context; reads a
  // stored artifact back. Absent: every call fails.
  std::function<base::Result<std::string>(const std::string& bytes, const std::string& filename,
                                          const std::string& mime)>
      IngestInboundAttachment;
  std::function<base::Result<StoredAttachment>(const std::string& id)> AttachmentBytes;
  // The models a user can pick. Absent: the runtimes' catalogue of Data and OllamaURL, with the
  // process's variables and no configured model file.
  std::function<std::vector<std::string>(const base::Context& ctx)> Catalogue;
  // The provider of a model, for the persona draft.
  std::function<base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>>(const base::Context& ctx,
                                                                                          const std::string& model)>
      Resolve;
  // The built-in tools' re-root: true when the code graph moved.
  std::function<bool(const std::string& root)> SetToolsRoot;
  // The start-time skills handler (the agent-chat bridge's).
  SkillsPtr StartSkills;
  // The schedule runner's Sync; absent while no runner exists.
  std::function<base::Status(const std::vector<schedule::Job>& jobs)> SyncSchedules;
  AgentHooks Agents;
  std::shared_ptr<RootCell> Root = std::make_shared<RootCell>();
  std::shared_ptr<runtime::cli::Agents> CLIAgents;  // what the engine's agent turns share
  std::shared_ptr<brainlog::Log> Activity;          // the engine's activity log; null: none
  std::shared_ptr<AgentsCell> AgentsCancel = std::make_shared<AgentsCell>();
  std::shared_ptr<JobList> Jobs = std::make_shared<JobList>();
  // The one local-model budget of the engine's background work (scheduled runs and card
  // workers), made by the host at start.
  std::shared_ptr<modelpool::Pool> Pool;
  std::shared_ptr<AgentRunState> AgentRuns = std::make_shared<AgentRunState>();
  // Waits for artifact events still in flight after a chat-app turn returned; null sleeps
  // kArtifactWait. Whatever reached the bus by then is drained before the reply is built.
  std::function<void()> ArtifactGrace;

  // ---- chat channels
  base::Result<channels::Outbound> ChannelTurn(const base::Context& ctx, const channels::Inbound& in,
                                               const std::string& key, const channels::ProgressFunc& progress);
  std::pair<std::string, bool> Command(const std::string& word, const channels::Inbound& in);
  void OwnerNotice(const channels::Notice& n);
  // One purge of the chat-channel inbox through purge (days → rows removed).
  void PurgeInboxOnce(const std::function<base::Result<int64_t>(int64_t days)>& purge);

  // ---- tools and approvals
  base::Status ToolGate(const base::Context& ctx, const std::string& service, const std::string& tool,
                        const std::string& session, const std::string& mode, const Json& args);
  std::pair<std::string, bool> AskPassword(const base::Context& ctx, const std::string& command,
                                           const std::string& session);

  // ---- root, vaulets and agents
  base::Result<base::json::Object> ReRoot(const base::Context& ctx, const std::string& path);
  std::pair<int, std::vector<std::string>> RemountAgents();
  base::json::Object ReloadVaulets();
  base::Result<std::vector<std::string>> HarnessSkills(const base::Context& ctx, const std::string& harness,
                                                       bool refresh);
  base::Result<chat::Turn> AgentChat(const base::Context& ctx, const std::string& agent, const std::string& message,
                                     const std::string& session_id, const std::string& model,
                                     const std::string& chat_id, bool model_choice, bool think,
                                     std::vector<chat::TurnOption> options);
  Json AgentInvoke(const base::Context& ctx, const std::string& agent, const std::string& task,
                   const std::string& origin_session, const std::string& chat_id);
  base::Result<std::string> DraftAgentPersona(const base::Context& ctx, const std::string& agent,
                                              const std::string& purpose);

  // ---- schedules
  schedule::Result ScheduledRun(const base::Context& ctx, const std::string& agent, const std::string& task,
                                const std::string& run_id);
  std::pair<std::string, bool> ClassifyRun(const std::string& agent);
  int64_t LocalModelsLimit() const;
  std::vector<schedule::Job> JobSource() const { return Jobs->Copy(); }

  AgentParts Parts() const;

 private:
  std::shared_ptr<session::Store> store() const { return Sessions ? Sessions() : nullptr; }
  auth::Creds settings() const { return Settings ? Settings->Load() : auth::Creds{}; }
  vaulet::Loaded load() const;
  SkillsPtr skillsFor(const vaulet::Loaded& loaded) const;
  base::Result<vaulet::AgentDef> findAgent(const std::string& name) const;
  std::string agentModel(const vaulet::AgentDef& def) const;
};

// The supervisor's token source: the Authorization value of a remote service from the MCP token
// store (the gateway's sign-in routes write the same one), an expired token refreshed once and
// stored; "" for none.
supervisor::TokenSource MCPTokenSource(std::shared_ptr<mcpauth::Store> store);

// The chat's session title: the channel with each word capitalised, then " · " and the
// sender for a direct chat, else " · group " and the chat id.
std::string channelSessionTitle(const channels::Inbound& in);
// The reply of "/models" for a catalogue and the chat's selected model.
std::string ModelsReply(const std::vector<std::string>& models, const std::string& selected);
// The inbox cap in days: channel_inbox_cap_days (90 when 0 or below), raised to every
// account's retention_days.
int64_t PurgeCapDays(int64_t cap_days, const std::vector<channels::AccountConfig>& accounts);
// How many messages a scheduled agent's journal keeps: 40 for 0, none pruned (0) when negative.
int AgentJournalKeep(int64_t setting);
// Whether a model runs on this machine's local-model pool.
bool RunsLocally(const std::string& model);
// The ids of the services whose folder is exactly prev, re-registered with next; a running one
// is restarted through restart.
std::vector<std::string> reRootServices(registry::Registry* reg, const std::string& prev, const std::string& next,
                                        const std::function<void(const std::string& id)>& restart);

}  // namespace tovrani::engine
