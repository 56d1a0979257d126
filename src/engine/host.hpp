#pragma once
// The engine host: builds every long-lived part of the engine in one fixed order, joins them
// with function values, starts the gateway and returns one stop function that takes the
// engine down again in a fixed order.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "brelm/scopes/scopes.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "brelm/tools/todo/todo.hpp"
#include "bus/bus.hpp"
#include "chat/chat.hpp"
#include "durnels/durnels.hpp"
#include "engine/bridges.hpp"
#include "engine/cards.hpp"
#include "gateway/gateway.hpp"
#include "modelpool/modelpool.hpp"
#include "questions/questions.hpp"
#include "recall/searcher.hpp"
#include "registry/registry.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/servers.hpp"
#include "runtimes/runtimes.hpp"
#include "schedule/runner.hpp"
#include "session/session.hpp"
#include "shellx/shellx.hpp"
#include "toolpath/toolpath.hpp"
#include "trace/trace.hpp"
#include "usage/usage.hpp"

namespace tovrani::engine {

using Json = base::json::Json;

inline constexpr std::string_view kEngineVersion = "0.1.0";

struct Options {
  std::string Bind;           // "127.0.0.1:8811" when empty
  std::string Data;           // the engine's data folder
  std::string Root;           // the project root; the working directory when empty
  std::string OllamaURL;      // "http://127.0.0.1:11434" when empty
  std::string Model;          // the default chat model; empty: none
  std::string DelegateModel;  // "qwen3.5:4b" when empty
  std::string Approvals;      // "off": mode "full"; anything else: "ask" ("bubble" when empty)
  bool Insecure = false;
  bool Quiet = false;
};

// What the engine reads of the world outside its own folder, built once per command in src/cmd
// (cmd::EngineDeps) and handed down, as live::Deps is for the web server; the packages below take
// these values and never read the process. A test builds its own over a temporary folder and its
// own variables, so two engines over two data folders run side by side in one process.
struct Deps {
  // The user's data folder (Options::Data may differ under `engine start --data`) and its
  // settings file: the card store, the tool-output spill, the skills and the code graph live
  // there, and every setting is read through it.
  auth::Store settings;
  // The variables the engine and its children read (TOVRANI_CLOUD_URL, TOVRANI_PORT, HOME …);
  // the default is the process's environment, read at each use.
  base::env::Vars env;
  // Where the engine's parts look programs up and what the programs they start are given; the
  // engine configures and scans it from the settings. Null: the program's own
  // (toolpath::Process()).
  std::shared_ptr<toolpath::Search> tool_path;
  // Between looks for due scheduled runs; 0: the runner's default.
  std::chrono::nanoseconds schedule_poll{0};
  // What the engine shares with the command's other servers (serve's web server). Each null:
  // the engine keeps its own.
  // The plan-limit worker the engine starts, refreshed by whoever shows the limits.
  std::shared_ptr<usage::Worker> plans;
  // Told of changes through any card store, so the engine's card dispatcher wakes; the web
  // server's card API opens its own store over the same signal.
  std::shared_ptr<durnels::ChangeSignal> card_changes;
  // The user's llama-server and model files, which serve's web server may change; null: the
  // engine's own, from the settings at its start.
  std::shared_ptr<runtime::local::Configured> local_models;
  // Where the turns' traces are kept and read (Vezi); null: the engine's own over the data folder.
  std::shared_ptr<trace::Store> traces;
  // The shell the built-in tools run commands in and the settings page sets and reports, which
  // serve's web server reports too; null: the engine's own.
  std::shared_ptr<shellx::Shells> shells;
  // The chat-app adapters the engine's accounts run and its channel routes list
  // (cmd::ChannelAdapters()); null: none.
  std::shared_ptr<const channels::Registry> channel_adapters;
  // The peers' catalogs the resolver and the vision tool read, which serve's web server changes
  // when a peer token is added or removed; null: the engine's own.
  std::shared_ptr<runtimes::Peers> peers;
  // The model servers the engine starts and stops (llama-servers, Ollama, the managed embedder),
  // which serve's web server sees and stops too; null: the engine's own.
  std::shared_ptr<runtime::local::Servers> servers;
};

// The engine's own of the shared parts of Deps, for a record that leaves them null: the
// llama-server and model file the settings name now, and a trace store over the data folder.
std::shared_ptr<runtime::local::Configured> LocalModelsOf(const auth::Store& settings);
std::shared_ptr<trace::Store> TracesOf(const auth::Store& settings);

// What the chat channels' manager gets from the engine: the bridges it calls.
struct ChannelWiring {
  std::shared_ptr<const channels::Registry> Adapters;  // the accounts' adapters; null: none
  channels::TurnFunc Turn;
  channels::CommandFunc Command;
  std::function<void(const channels::Notice&)> Notify;
  std::function<void(const std::string& line)> Logf;
  std::shared_ptr<approvals::Broker> Approvals;
  std::function<auth::Creds()> Settings;  // the settings as they are now; absent: the zero record
  base::env::Vars Env;                    // the engine's variables (the reconnect timers)
};
// What an opened channel manager gives back.
struct ChannelHandles {
  std::function<void()> Close;  // stops every account and closes the store
  // Deletes inbox rows older than days; returns how many.
  std::function<base::Result<int64_t>(int64_t days)> Purge;
  std::shared_ptr<ApprovalChannels> Approvals;  // absent: approval cards go to no chat
};
// What the schedule runner gets from the engine.
struct ScheduleWiring {
  std::function<schedule::Result(const base::Context& ctx, const std::string& agent, const std::string& task,
                                 const std::string& run_id)>
      Exec;
  std::function<std::pair<std::string, bool>(const std::string& agent)> ClassifyRun;
  std::function<int64_t()> LocalModelsLimit;
  std::function<std::vector<schedule::Job>()> Jobs;
  // The limit of one run, read at every call.
  std::function<std::chrono::nanoseconds()> TimeoutFn;
  std::shared_ptr<modelpool::Pool> Pool;  // the engine's one local-model budget
  std::shared_ptr<bus::Bus> Bus;
  std::chrono::nanoseconds Poll{0};  // between looks for due runs; 0: the runner's default
};
struct ScheduleHandles {
  std::function<void()> Stop;
  std::function<base::Status(const std::vector<schedule::Job>& jobs)> Sync;  // absent: no runner
  std::shared_ptr<NotificationInbox> Inbox;                                  // the notification inbox
  std::shared_ptr<schedule::Store> Store;
  std::shared_ptr<schedule::Runner> Runner;
};

// What the engine needs of parts that other subsystems build. Every hook may stay absent; the
// step that uses it is then skipped (or uses the stated default). A plain record of fields (the
// agent hooks, the bridges', held as one of them), so that a test can walk every hook.
struct Hooks {
  AgentHooks Agents;
  // Ends local model servers a previous process left; servers records the ones started from now on.
  std::function<void(runtime::local::Servers& servers, const std::string& data)> SetupReaper;
  // Steers a warm Codex session; absent: false.
  std::function<bool(const std::string& session, const std::string& text)> SteerCodexSession;
  std::function<void()> StopAllCodexServers;
  std::function<void()> StopAllClaudeServers;
  std::function<void(const std::string& data)> ConfigureCLICaps;
  // The chat channels: opens their store and manager over the engine's bridges.
  std::function<base::Result<ChannelHandles>(const std::string& data, const ChannelWiring& wiring, gateway::Gateway& g)>
      OpenChannels;
  // Schedules over the session store's database, started on the root context.
  std::function<base::Result<ScheduleHandles>(const std::shared_ptr<session::Store>& store, const base::Context& root,
                                              const ScheduleWiring& wiring, gateway::Gateway& g)>
      OpenSchedules;
  // The card dispatcher over the card wiring; returns its closer (absent when none runs).
  std::function<std::function<void()>(const CardWiring& wiring)> StartCardDispatcher;
  // The usage worker: started with its context and the engine's data folder; told of each
  // finished agent turn.
  std::function<void(usage::Worker& w, const base::Context& ctx, const std::string& data,
                     std::function<void(const Json& limits, const std::string& note)>)>
      StartUsageWorker;
  std::function<void(usage::Worker& w)> UsageTurnCompleted;
  // Called once the chat engine, the gateway and the command-line agents' shared state are
  // wired, before the gateway serves (tests look at the wiring through it).
  std::function<void(const std::shared_ptr<chat::Engine>& chat, const gateway::Gateway& gw,
                     const std::shared_ptr<runtime::cli::Agents>& cli_agents)>
      Built;
};

// The hooks this build fills.
Hooks DefaultHooks();
// The chat channels' store and manager over the engine's bridges (channels_wiring.cpp).
base::Result<ChannelHandles> OpenChannels(const std::string& data, const ChannelWiring& wiring, gateway::Gateway& g);
// The schedule store, inbox and runner on the session database, the runner started on root
// (schedule_wiring.cpp).
base::Result<ScheduleHandles> OpenSchedules(const std::shared_ptr<session::Store>& store, const base::Context& root,
                                            const ScheduleWiring& wiring, gateway::Gateway& g);

// The chat engine as the gateway's runner; every call goes through unchanged.
class ChatAdapter final : public gateway::ChatRunner {
 public:
  explicit ChatAdapter(std::shared_ptr<chat::Engine> e) : e(std::move(e)) {}
  bool ModelLoaded(const std::string& model) override;
  Json ModelStates() override;
  void Ready(const base::Context& ctx, const std::string& model) override;
  base::Result<chat::Turn> Run(const base::Context& ctx, gateway::TurnRequest req) override;
  bool RuntimeBusy(const std::string& runtime) override;
  base::Status StopModel(const base::Context& ctx, const std::string& model) override;

  std::shared_ptr<chat::Engine> e;
};

// The recall search over a session store that opens after the tool service is built.
class LazyRecall final : public recall::Searcher {
 public:
  explicit LazyRecall(std::function<std::shared_ptr<session::Store>()> get) : get(std::move(get)) {}
  base::Result<std::vector<recall::Hit>> Search(std::string_view session_id, std::string_view query, int limit,
                                                std::string_view current_message_id) override;
  std::function<std::shared_ptr<session::Store>()> get;
};

// The per-model settings hooks over models.db in data, with the default approval mode.
struct ModelHooks {
  std::function<std::string(const std::string&)> ApprovalMode;       // normalised
  std::function<std::string(const std::string&)> CLIApprovalFor;     // as stored, else the default
  std::function<std::string(const std::string&)> CLIApprovalPinned;  // as stored
  std::function<void(const std::string&, const std::string&)> SetToolMode;
  std::function<void(const std::string&, const std::string&)> SetSchemaSupport;
};
ModelHooks MakeModelHooks(const std::string& data, const std::string& approvals);
// "full" when approvals is exactly "off", else "ask".
std::string DefaultApprovalMode(const std::string& approvals);
// A model's stored approval mode, normalised; def when none is stored.
std::string EffectiveApprovalMode(const std::string& stored, const std::string& def);

// The parts a chat engine is built from. The engine host fills them from what it started; the
// test harness fills them with its own, so both build the engine through BuildChatEngine.
struct ChatParts {
  std::shared_ptr<provider::Provider> Prov;  // the first Ollama provider
  std::shared_ptr<runtimes::Resolver> Resolver;
  std::string Model;
  std::shared_ptr<supervisor::Supervisor> Sup;
  std::shared_ptr<registry::Registry> Reg;
  std::shared_ptr<bus::Bus> Bus;
  std::shared_ptr<const authz::Policy> Policy;
  std::shared_ptr<session::Store> Sessions;  // may be absent
  std::string Data;                          // models.db lives here
  std::string Approvals;                     // the approvals switch of Options
  std::string SpillDir;
  std::function<std::string()> LiveRoot;
  std::vector<std::string> SkillRoots;       // the vaulets'
  brelm::tools::skills::Places SkillPlaces;  // the global skills folder and the harness folders
  std::shared_ptr<approvals::Broker> Broker;
  std::shared_ptr<questions::Broker> Questions;
  std::shared_ptr<brelm::tools::todo::Store> Todos;  // the built-in service's todo ledger
  std::function<std::string()> DelegateModel;        // the summary model when the settings name none
  std::function<base::Result<std::string>(const std::string& bytes, const std::string& name, const std::string& mime)>
      SaveArtifact;
  std::function<auth::Creds()> Settings;                // the settings as they are now
  std::function<std::shared_ptr<void>()> HoldSettings;  // Settings, held on this thread (chat::Engine)
  std::string Home;                                     // the user's home folder; empty: none
  std::string Shell;                                    // the user's shell (SHELL); empty: none
  base::env::Vars Env;                                  // the engine's variables (the turn's time limits)
  std::shared_ptr<toolpath::Search> ToolPath;           // the engine's (Deps::tool_path); null: the program's own
  std::shared_ptr<trace::Store> Traces;                 // the turns' traces
};
// timers: the thread of the engine's turn timers, shared with whoever owns it.
std::shared_ptr<chat::Engine> BuildChatEngine(const ChatParts& p, std::shared_ptr<base::Timers> timers);
// The gateway's chat side: its runner and the engine operations it calls, bound to e.
void HandChatToGateway(gateway::Gateway& gw, const std::shared_ptr<chat::Engine>& e);

// Trusted scope texts parsed one by one: the usable scopes and each rejected text with its error.
std::pair<std::vector<brelm::scopes::Scope>, std::vector<std::string>> ParseScopeEntries(
    const std::vector<std::string>& texts);

using StopFunc = std::function<void()>;

struct Started {
  std::string url;  // the gateway's
  StopFunc stop;
  // What the gateway's listener serves, for a server in the same process that hands it the
  // streams it would otherwise relay (valid until stop).
  net::Handler handler;
};

// Builds and starts the engine.
base::Result<Started> Start(Options opts, Deps deps, const Hooks& hooks = DefaultHooks());

}  // namespace tovrani::engine
