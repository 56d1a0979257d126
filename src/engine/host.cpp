/*
 * Builds a running engine from options, dependencies and hooks, and hands back its address, a
 * request handler and a stop function. Start makes a Starter, whose Run goes through the stages in
 * a fixed order, later stages using members that earlier ones filled. What must be released is
 * kept in the shared Engine record, whose Stop serves the stop function and a failed start alike.
 * Parts that need one another meet in the bridges, which the callbacks hold weakly. The session
 * store opens after some of its users are built, so those reach it through a getter.
 */
#include "engine/host.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "approvals/approvals.hpp"
#include "auth/auth.hpp"
#include "auth/engine_record.hpp"
#include "authz/authz.hpp"
#include "base/attachment_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/selfexe.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "brelm/tools/cliexec/cliexec.hpp"
#include "brelm/tools/delegate/delegate.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"
#include "brelm/tools/todo/todo.hpp"
#include "bridge/bridge.hpp"
#include "chat/scaffold/scaffold.hpp"
#include "chat/scoped_run.hpp"
#include "clicaps/clicaps.hpp"
#include "ctxwin/discover.hpp"
#include "durnels/durnels.hpp"
#include "engine/agents.hpp"
#include "engine/approval_routing.hpp"
#include "engine/cli_hooks.hpp"
#include "engine/delegates.hpp"
#include "gateway/streams/streams.hpp"
#include "inproc/inproc.hpp"
#include "lessons/lessons.hpp"
#include "net/http_client.hpp"
#include "procgroup/procgroup.hpp"
#include "provider/endpoints.hpp"
#include "provider/ollama.hpp"
#include "questions/questions.hpp"
#include "registry/user_mcp.hpp"
#include "retention/retention.hpp"
#include "runtime/cli/claude.hpp"
#include "runtime/cli/codex.hpp"
#include "runtime/local/servers.hpp"
#include "runtimes/runtimes.hpp"
#include "supervisor/supervisor.hpp"
#include "system/storage/models.hpp"
#include "toolpath/toolpath.hpp"
#include "usage/usage.hpp"

namespace tovrani::engine {

namespace fs = std::filesystem;

// The start tests hooks such as OpenChannels, OpenSchedules and StartCardDispatcher before calling
// them, so a caller can empty one in this set to leave that feature out.
Hooks DefaultHooks() {
  Hooks d;
  d.OpenChannels = OpenChannels;
  d.OpenSchedules = OpenSchedules;
  d.StartCardDispatcher = [](const CardWiring& w) -> std::function<void()> {
    auto cards = startCardDispatcher(w);
    // A null function, not one that does nothing, tells Stop there is no dispatcher to close.
    // Otherwise the returned function owns the dispatcher and keeps it alive.
    if (!cards) return nullptr;
    return [cards] { cards->Close(); };
  };
  InstallAgentHooks(d.Agents);
  d.SetupReaper = [](runtime::local::Servers& servers, const std::string& data) { servers.SetupReaper(data); };
  d.ConfigureCLICaps = clicaps::Configure;
  d.StopAllClaudeServers = runtime::cli::StopAllClaudeServers;
  d.Agents.ProbeClaudeSkills = [](const base::Context& ctx, runtime::cli::Agents& a, const std::string& root,
                                  bool harness_settings) { return a.ProbeClaudeSkills(ctx, root, harness_settings); };
  d.Agents.InvalidateHarnessSkills = [](runtime::cli::Agents& a, const std::string& h) {
    a.InvalidateHarnessSkills(h);
  };
  d.SteerCodexSession = runtime::cli::SteerCodexSession;
  d.StopAllCodexServers = runtime::cli::StopAllCodexServers;
  // The plan-limit worker; it writes its snapshot into the data folder.
  d.StartUsageWorker = [](usage::Worker& w, const base::Context& ctx, const std::string& data,
                          std::function<void(const Json&, const std::string&)> publish) {
    // The folder and the callback are set before Start, so the worker does not run without them.
    w.DataDir = data;
    w.OnUpdate = [publish](const std::vector<usage::PlanLimit>& limits, const std::string& note) {
      publish(usage::LimitsTree(limits), note);
    };
    w.Start(ctx);
  };
  d.UsageTurnCompleted = [](usage::Worker& w) { w.TurnCompleted(); };
  return d;
}

// ---------------------------------------------------------------- adapters

bool ChatAdapter::ModelLoaded(const std::string& model) { return e->ModelLoaded(model); }

// Gives an array even when there are no models. The "error" key is present only on a model that
// has an error, so a reader must test for it.
Json ChatAdapter::ModelStates() {
  Json out = Json::array();
  for (const auto& s : e->ModelStates()) {
    Json v{{"model", s.Model},
           {"status", s.Status},
           {"role", s.Role},
           {"last_active", base::FormatRFC3339Nano(s.LastActive)}};
    if (!s.Error.empty()) v["error"] = s.Error;
    out.push_back(std::move(v));
  }
  return out;
}

void ChatAdapter::Ready(const base::Context& ctx, const std::string& model) { e->Ready(ctx, model); }

base::Result<chat::Turn> ChatAdapter::Run(const base::Context& ctx, gateway::TurnRequest req) {
  return e->Run(ctx, std::move(req));
}

bool ChatAdapter::RuntimeBusy(const std::string& runtime) { return e->RuntimeBusy(runtime); }

base::Status ChatAdapter::StopModel(const base::Context& ctx, const std::string& model) {
  return e->StopModel(ctx, model);
}


// The store is fetched at each search because this object is built before the store opens. With no
// store the search fails with a reason, which a caller can tell from a search that found nothing.
base::Result<std::vector<recall::Hit>> LazyRecall::Search(std::string_view session_id, std::string_view query,
                                                          int limit, std::string_view current_message_id) {
  auto store = get ? get() : nullptr;
  if (!store) return base::Fail("no session store attached");
  auto found = store->Search(session_id, query, limit, current_message_id);
  if (!found) return base::Fail(found.error());
  std::vector<recall::Hit> hits;
  for (const auto& m : *found) hits.push_back({m.Role, m.Content, m.Model, m.Seq});
  return hits;
}

// Just the exact text "off" gives "full". The start's own default "bubble", and a word not known
// here, both give "ask".
std::string DefaultApprovalMode(const std::string& approvals) { return approvals == "off" ? "full" : "ask"; }

// An empty stored mode means the user chose none, so ("", "ask") gives "ask". The default is
// passed on as it is; a stored mode is normalized first.
std::string EffectiveApprovalMode(const std::string& stored, const std::string& def) {
  return stored.empty() ? def : approvals::NormalizeMode(stored);
}

// The hooks read the model's record again at each call, so a changed preference counts from the
// next call on; just the default mode is fixed here. They capture copies, so they outlive the
// arguments.
ModelHooks MakeModelHooks(const std::string& data, const std::string& approvals) {
  const fs::path dir = data;
  const std::string def = DefaultApprovalMode(approvals);
  auto cfg = [dir](const std::string& m) { return system::storage::GetModelConfig(dir, m); };
  ModelHooks h;
  h.ApprovalMode = [cfg, def](const std::string& m) { return EffectiveApprovalMode(cfg(m).ApprovalMode, def); };
  // Hands out the stored text itself, without the normalizing that ApprovalMode above applies.
  h.CLIApprovalFor = [cfg, def](const std::string& m) {
    std::string v = cfg(m).ApprovalMode;
    return v.empty() ? def : v;
  };
  // Gives an empty text where nothing is stored, so a caller can tell a mode chosen for this model
  // from the engine's default.
  h.CLIApprovalPinned = [cfg](const std::string& m) { return cfg(m).ApprovalMode; };
  // Compare, then write: a value already stored writes nothing.
  h.SetToolMode = [dir, cfg](const std::string& m, const std::string& v) {
    // The whole record is read, one field changed and the record saved, which carries the model's
    // other preferences through the write.
    auto c = cfg(m);
    if (c.ToolMode == v) return;
    c.ToolMode = v;
    (void)system::storage::SaveModelConfig(dir, m, c);
  };
  h.SetSchemaSupport = [dir, cfg](const std::string& m, const std::string& v) {
    auto c = cfg(m);
    if (c.StructuredOutput == v) return;
    c.StructuredOutput = v;
    (void)system::storage::SaveModelConfig(dir, m, c);
  };
  return h;
}

namespace {

void Warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Keeps an unset switch apart from one set to false: the login shell's path is inherited when
// unset, and not when stored as false.
bool Tri(const std::optional<bool>& v, bool def) { return v.value_or(def); }

// Everything a started engine holds, released by the stop function in its order.
struct Engine {
  std::unique_ptr<retention::Sweeper> retention;
  std::shared_ptr<bus::Bus> bus;
  std::shared_ptr<brainlog::Log> activity;  // brain.db of the data folder
  std::function<void()> brainlog_end;
  std::shared_ptr<registry::Registry> reg;
  std::shared_ptr<supervisor::Supervisor> sup;
  std::shared_ptr<session::Store> store;
  std::shared_ptr<chat::Engine> chat;
  std::shared_ptr<gateway::Gateway> gw;
  std::shared_ptr<ApprovalRouter> router;
  std::unique_ptr<gateway::streams::DelegateMirror> delegate_mirror;
  // This function and the two below stay empty when their feature was not opened, and Stop then
  // skips them.
  std::function<void()> channels_close;
  std::function<void()> schedules_stop;
  std::function<void()> cards_close;
  base::CancelFunc root_cancel;
  base::CancelFunc usage_cancel;
  base::CancelFunc tail_cancel;
  // Made with the record and not in a stage, because Stop reaches into it even when the start
  // failed before registry().
  std::shared_ptr<Bridges> bridges = std::make_shared<Bridges>();
  // The threads are jthreads, so destroying the record joins those Stop has not joined itself.
  // Stop cancels the context this one follows.
  std::jthread tail_thread;
  std::jthread spill_thread;
  std::jthread purge_thread;
  std::jthread usage_listener;
  bus::Subscription usage_sub;
  // A copy, since Stop can run long after the caller's Hooks object is gone; the Starter holds a
  // mere reference.
  Hooks hooks;
  // Stays empty until serve() has written the record, so a start that failed earlier does not
  // remove a record it did not write.
  std::string recorded_in;  // the data folder whose engine record this engine wrote
  bool stopped = false;

  // The stop steps, run for a started engine and for whatever a failed start had built.
  void Stop() {
    // A repeated call ends here, so the steps below run once.
    if (stopped) return;
    stopped = true;
    // The address goes first, so that whoever looks it up during the shutdown is not sent to an
    // engine that is going away.
    if (!recorded_in.empty()) auth::ForgetEngineAddress(recorded_in);
    usage_cancel();
    root_cancel();
    {
      // The agents' cancel function sits in the bridges under a lock of its own, so it is called
      // with that lock held.
      std::lock_guard lk(bridges->AgentsCancel->mu);
      bridges->AgentsCancel->cancel();
    }
    // Schedules stop before the services do, or a run could come due while its tools are being
    // taken down.
    if (schedules_stop) schedules_stop();
    if (sup) sup->StopAll();
    if (hooks.StopAllCodexServers) hooks.StopAllCodexServers();
    if (hooks.StopAllClaudeServers) hooks.StopAllClaudeServers();
    if (gw) {
      // Turns hold models and tool calls; the process is about to end, so they end first.
      gw->Runs.CancelTurns();
      gw->Runs.WaitTurns();
    }
    // Turns have ended by now, but work they left in the background may go on. It is drained while
    // the bus and the store are still open.
    if (chat) chat->DrainBackground();
    // Published before brainlog_end, so the activity log can still record it.
    if (bus) bus->Publish("engine.stopped", "", Json());
    // The purge works on the channel store, so it ends before the store closes.
    if (purge_thread.joinable()) {
      purge_thread.request_stop();
      purge_thread.join();
    }
    if (channels_close) channels_close();
    if (brainlog_end) brainlog_end();
    if (cards_close) cards_close();
    // Closed after the turns, the background work, the schedules and the cards have ended, since
    // those work with sessions.
    if (store) (void)store->Close();
    if (retention) retention->Stop();
    if (usage_sub.Cancel) usage_sub.Cancel();
    tail_cancel();
  }
};

// The engine's start as an object: the parts built so far are its members, each section one
// stage. A stage that fails ends the start; the engine record releases what was built.
struct Starter {
  Options opts;
  Deps deps;
  std::shared_ptr<const auth::Store> settings;  // deps.settings, shared with the parts that read it
  brelm::tools::skills::Places skill_places;    // the global skills folder and the harness folders
  // A reference: the caller's hooks must outlive the start. What runs later uses the copy in the
  // engine record.
  const Hooks& hooks;
  std::string data;
  // The settings store's folder. It can differ from data, the folder given in the options: spilled
  // tool output and cards go here, sessions and logs there.
  fs::path sysdata;
  std::shared_ptr<Engine> eng = std::make_shared<Engine>();
  // Counts the services of services.json and the plugins folder, for the start message. Those of
  // the vaulets and of the user's MCP file are not included.
  std::size_t declared = 0;
  std::string root;
  // The same object as eng->bridges. Callbacks capture weak_br instead and lock it for the length
  // of a call.
  std::shared_ptr<Bridges> br;
  std::weak_ptr<Bridges> weak_br;
  std::function<std::string()> live_root;
  std::shared_ptr<authz::Policy> policy;
  vaulet::Loaded vaulets;
  // A snapshot taken by approvalsAndQuestions and read again by modelAccess and builtinTools, so
  // those stages must come after it.
  auth::Creds creds;
  std::shared_ptr<approvals::Broker> broker;
  std::shared_ptr<questions::Broker> qbroker;
  std::shared_ptr<mcpauth::Store> tokens;  // one per process: the supervisor's and the gateway's
  std::string mode;
  std::shared_ptr<approvals::Gate> gate;
  // The one timer thread of the turns' guards and the Ollama clients' reclaim timers.
  std::shared_ptr<base::Timers> timers = std::make_shared<base::Timers>();
  // Who follows this engine's event streams, and when a device last polled its inbox.
  std::shared_ptr<gateway::streams::Presence> presence = std::make_shared<gateway::streams::Presence>();
  // The tool subject of each of this engine's chat sessions: set by its turns, read by its gateway's
  // tool calls and its coding agents' tool lists, cleared when its session is deleted.
  std::shared_ptr<authz::SessionTable> subjects = std::make_shared<authz::SessionTable>();
  std::shared_ptr<provider::Provider> chat_prov;
  std::shared_ptr<runtimes::Resolver> resolver;
  std::shared_ptr<brelm::tools::delegate::Handler> delegate;
  // A pointer to a pointer, so that getters handed out before the store opens see it later.
  // openStore fills the inner one under store_mu; null means there is no store.
  std::shared_ptr<std::shared_ptr<session::Store>> store_cell = std::make_shared<std::shared_ptr<session::Store>>();
  std::shared_ptr<std::mutex> store_mu = std::make_shared<std::mutex>();
  std::shared_ptr<inproc::Service> brelm;
  std::shared_ptr<gateway::Gateway> gw;
  std::shared_ptr<chat::Engine> chat;
  base::Context root_ctx = base::Context::Background();
  std::string url;
  std::string store_error;  // why the session store could not be opened

  // Members are initialized in the order of their declaration, not of this list: deps must stand
  // before settings, which copies from it, and settings before skill_places, which reads it.
  Starter(Options o, Deps d, const Hooks& h)
      : opts(std::move(o)),
        deps(std::move(d)),
        settings(std::make_shared<const auth::Store>(deps.settings)),
        skill_places{.data_dir = settings->DataDir(),
                     .env = deps.env,
                     .harness_dirs = [s = settings] { return s->Load().skill_harness_dirs; }},
        hooks(h) {
    // The changes of every card store of the engine (and of serve's web server when it shares
    // them), heard by the dispatcher.
    if (!deps.card_changes) deps.card_changes = std::make_shared<durnels::ChangeSignal>();
    // Parts the caller did not pass are made here, so the stages can use them without a test. A
    // caller that passes its own shares them with the engine.
    if (!deps.local_models) deps.local_models = LocalModelsOf(*settings);
    if (!deps.traces) deps.traces = TracesOf(*settings);
    if (!deps.shells) deps.shells = std::make_shared<shellx::Shells>();
    if (!deps.peers) deps.peers = std::make_shared<runtimes::Peers>();
    if (!deps.servers) deps.servers = std::make_shared<runtime::local::Servers>();
  }

  base::Status Run();
  base::Status defaults();
  base::Status registry();
  void toolPolicy();
  void tailDelegationEvents();
  void userServices();
  void approvalsAndQuestions();
  void modelAccess();
  void builtinTools();
  void openStore();
  void gatewayRecord();
  void chatEngine();
  void channels();
  void skillsAndAgents();
  base::Status schedules();
  void liveRoutes();
  base::Status serve();
  void usage();

  // A service without a folder of its own gets the project root, so root must be known before the
  // first call. The spec is taken by value, which leaves the caller's list unchanged.
  void registerSpec(registry::ServiceSpec s) const {
    if (s.Dir.empty()) s.Dir = root;
    eng->reg->Register(std::move(s));
  }
  // The getter captures the cell and its mutex and not the Starter, which is gone once Start
  // returns. It hands out a shared pointer, so a store in use stays alive while the caller holds
  // it.
  std::function<std::shared_ptr<session::Store>()> storeGetter() const {
    return [cell = store_cell, mu = store_mu] {
      std::lock_guard lk(*mu);
      return *cell;
    };
  }
};

// The order follows what the stages need: the gateway takes its hooks from the built-in tools and
// the store, the chat engine saves artifacts through the gateway's attachments, and serve() comes
// after the routes are set, so no request meets a half-filled gateway. Four stages can fail the
// start; the others warn or skip and go on.
base::Status Starter::Run() {
  if (auto st = defaults(); !st) return st;
  if (auto st = registry(); !st) return st;
  toolPolicy();
  tailDelegationEvents();
  userServices();
  approvalsAndQuestions();
  modelAccess();
  builtinTools();
  openStore();
  gatewayRecord();
  chatEngine();
  channels();
  skillsAndAgents();
  if (auto st = schedules(); !st) return st;
  liveRoutes();
  // Called before serve(), so the caller sees the finished parts before the first request arrives.
  if (hooks.Built) hooks.Built(chat, *gw, resolver->CLIAgents);
  if (auto st = serve(); !st) return st;
  usage();
  // Every registered tool service.
  eng->sup->StartAll();
  return base::Ok();
}

// Defaults, the plugins folder, local model servers left behind, the
// retention task, the bus and the activity log's bridge.
base::Status Starter::defaults() {
  // Descendants that detach from their trees (double forks, setsid) are re-parented to the
  // engine, so they end with it.
  if (auto st = procgroup::BecomeSubreaper(); !st) Warn("subreaper: " + st.error().Message());
  // Empty options alone are filled. The loopback address keeps the gateway to this machine unless
  // the caller names another one.
  if (opts.Bind.empty()) opts.Bind = "127.0.0.1:8811";
  if (opts.OllamaURL.empty()) opts.OllamaURL = "http://127.0.0.1:11434";
  if (opts.DelegateModel.empty()) opts.DelegateModel = "qwen3.5:4b";
  // Passes through DefaultApprovalMode later and gives the mode "ask".
  if (opts.Approvals.empty()) opts.Approvals = "bubble";
  data = opts.Data;
  sysdata = settings->DataDir();
  eng->hooks = hooks;
  // The data folder holds the user's chats: the owner's alone, however it came to exist.
  if (auto st = base::MakeOwnerDir(data); !st) return base::Fail(base::Wrap("data folder", st.error()));
  (void)base::MakeOwnerDir(fs::path(data) / "plugins");
  // What writers killed mid-write left beside the state files and the settings file.
  (void)base::RemoveStaleAtomicTemps(data);
  // With a single folder the sweep above has already done this.
  if (sysdata != fs::path(data)) (void)base::RemoveStaleAtomicTemps(sysdata);
  std::error_code ec;
  if (hooks.SetupReaper) hooks.SetupReaper(*deps.servers, data);
  eng->retention =
      retention::Start(data, retention::LoadPolicy(settings->LoadRawField("storage_retention").value_or("")),
                       [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  // The bus comes before the activity log's bridge, which listens to it, and before the stages
  // that publish on it.
  eng->bus = bus::Bus::New(data);
  eng->activity = std::make_shared<brainlog::Log>(data);
  eng->brainlog_end = brainlog::Bridge(eng->bus, eng->activity);
  return base::Ok();
}

// The registry with its declared services, and the project root cell the bridges share.
base::Status Starter::registry() {
  eng->reg = std::make_shared<registry::Registry>();
  eng->reg->PersistToolsAt(fs::path(data) / "disabled_tools.json");
  // A failure here ends the start, whereas the user's own MCP file, read in userServices, costs
  // just a warning.
  auto specs = registry::LoadSpecs(fs::path(data) / "services.json", fs::path(data) / "plugins");
  if (!specs) return base::Fail(base::Wrap("config", specs.error()));
  declared = specs->size();
  std::error_code ec;
  root = opts.Root.empty() ? fs::current_path(ec).string() : opts.Root;
  // Made absolute so that a later change of the working folder does not move it: "proj" started in
  // /home/u becomes /home/u/proj. If that fails the root is left empty.
  root = fs::absolute(root, ec).string();
  if (ec) root.clear();
  br = eng->bridges;
  // The cell holds the root that can change; the member root keeps the value of the start.
  br->Root = std::make_shared<RootCell>(root);
  br->Data = data;
  br->Settings = settings;
  br->SkillPlaces = skill_places;
  br->Model = opts.Model;
  br->OllamaURL = opts.OllamaURL;
  // Captures copies and not the Starter. The local model files are asked for at each call, so a
  // list fetched later shows the state of that moment.
  br->Catalogue = [data = data, url = opts.OllamaURL, env = deps.env, local = deps.local_models,
                   key = settings->KeyFile()](const base::Context& ctx) {
    return runtimes::Catalogue(ctx, data, url, env, local->ModelFiles(), key);
  };
  br->Agents = hooks.Agents;
  br->Activity = eng->activity;
  br->Bus = eng->bus;
  br->Reg = eng->reg;
  // The parts below hold the bridges' functions and the bridges hold the parts, so the
  // functions hold the bridges weakly; the engine record keeps them alive.
  weak_br = br;
  // Asks the cell at each call, so a part given live_root follows a change of root, while a part
  // given root does not.
  live_root = [cell = br->Root] { return cell->Get(); };
  // Comes after root is settled, since registerSpec fills it into specs that name no folder.
  for (auto& s : *specs) registerSpec(s);
  return base::Ok();
}

// The supervisor and the tool policy.
void Starter::toolPolicy() {
  eng->sup = std::make_shared<supervisor::Supervisor>();
  eng->sup->Reg = eng->reg;
  eng->sup->Bus = eng->bus;
  eng->sup->Env = deps.env;
  // RegistryState gets a bare pointer to the registry. The deleter captures the shared one, which
  // keeps the registry alive until the state is deleted; a default deleter would leave that
  // pointer without an owner behind it.
  policy = std::make_shared<authz::Policy>(std::shared_ptr<const authz::State>(
      new authz::RegistryState(eng->reg.get()), [reg = eng->reg](const authz::State* s) { delete s; }));
  eng->sup->Policy = policy;
  eng->sup->LogDir = (fs::path(data) / "logs").string();
  br->Sup = eng->sup;
}

// The outside delegation tool's event file, tailed onto the bus.
void Starter::tailDelegationEvents() {
  fs::path home = base::HomeDir(deps.env);
  // Without a home folder there is no path to follow, and no thread is started.
  if (home.empty()) return;
  auto [tctx, tcancel] = base::WithCancel(base::Context::Background());
  eng->tail_cancel = tcancel;
  // The thread owns copies of its context, path and bus, so it does not depend on the Starter,
  // which is destroyed while the thread goes on.
  eng->tail_thread = std::jthread([tctx, home, bus = eng->bus] {
    bridge::TailJSONL(tctx, home / ".porvex_cli" / "events.jsonl", "porvex-cli", bus);
  });
}

// Vaulets and the user's MCP servers.
void Starter::userServices() {
  // Without the hook vaulets stays as constructed, and the stages below read it all the same.
  if (hooks.Agents.LoadVaulets) vaulets = hooks.Agents.LoadVaulets(data);
  for (auto& s : vaulets.MCPSpecs) registerSpec(s);
  // A file that cannot be loaded costs the services it lists; the warning is printed and the start
  // goes on.
  if (auto user = registry::LoadUserMCP(fs::path(data) / "mcp_servers.json", deps.env); !user) {
    Warn("user MCP registry warning: " + user.error().Message());
  } else {
    for (auto& s : *user) registerSpec(s);
  }
  for (const auto& e : vaulets.Errors) Warn("vaulet warning: " + e);
}

// The approval broker, the gate, and the question broker.
void Starter::approvalsAndQuestions() {
  // One snapshot for this stage and the next two. Hooks that need the current settings call Load
  // themselves, so a change to the timeouts below needs a new start.
  creds = settings->Load();
  broker = std::make_shared<approvals::Broker>();
  // Each approval event goes on the bus and then to the router, whose reachability test the
  // broker asks; no surface (event stream, channel, polled inbox) exists in this build yet.
  eng->router = std::make_shared<ApprovalRouter>();
  WireApprovalBroker(*broker, eng->bus, eng->router);
  // Zero or a negative number means the default: 120 gives two minutes, 0 gives five.
  broker->Timeout = creds.approval_timeout_seconds > 0 ? std::chrono::seconds(creds.approval_timeout_seconds)
                                                       : std::chrono::seconds(300);
  // Fifteen minutes, fixed here and not read from the settings.
  broker->ReachTimeout = std::chrono::seconds(900);
  // Here too zero means the default, so a setting of 0 gives ten seconds and not an immediate end.
  broker->UnattendedGrace = creds.approval_unattended_grace_s > 0
                                ? std::chrono::seconds(creds.approval_unattended_grace_s)
                                : std::chrono::seconds(10);
  mode = DefaultApprovalMode(opts.Approvals);
  // Uses the same broker and mode as the bridges get below, so built-in tools and outside tools
  // put their requests in one place.
  gate = std::make_shared<approvals::Gate>(broker, mode, "native");
  br->Approvals = broker;
  br->DefaultMode = mode;
  // Outside tools ask through the tool gate; remote services sign in with their stored tokens.
  eng->sup->Gate = [weak = weak_br](const base::Context& ctx, const std::string& service, const std::string& tool,
                                    const std::string& session, const std::string& m,
                                    const Json& args) -> base::Status {
    // Once the bridges are gone the call is refused, so an outside tool does not run without
    // having been through the gate.
    auto b = weak.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->ToolGate(ctx, service, tool, session, m, args);
  };
  tokens = std::make_shared<mcpauth::Store>(fs::path(data) / "mcp_oauth.json", settings->KeyFile());
  eng->sup->Token = MCPTokenSource(tokens);
  qbroker = std::make_shared<questions::Broker>();
  qbroker->Publish = [bus = eng->bus](const std::string& topic, const Json& d) { bus->Publish(topic, "questions", d); };
  // Ten minutes for an answer, fixed here.
  qbroker->Timeout = std::chrono::seconds(600);
}

// The tool search path, the Ollama reclaim grace, the providers, the resolver and the delegate
// handler (its model is read and changed under the handler's own lock).
void Starter::modelAccess() {
  // With no path passed in, the process's own is used. It is configured before Startup and before
  // the agents that look programs up on it are built.
  toolpath::Search& path = toolpath::OrProcess(deps.tool_path);
  path.Configure(creds.toolchain_paths, Tri(creds.tool_path_inherit_login_shell, true));
  path.Startup();
  net::Client http = provider::Identifying(net::Client{});
  // A single request to the local model server may take up to half an hour.
  http.timeout = std::chrono::minutes(30);
  auto ollama = provider::NewOllama(opts.OllamaURL, http, timers);
  chat_prov = ollama;
  const std::string cloud_url = deps.env.GetOr("TOVRANI_CLOUD_URL");
  const std::string cloud_key = deps.env.GetOr("TOVRANI_CLOUD_KEY");
  resolver = runtimes::New(opts.OllamaURL, cloud_url, cloud_key, timers, deps.env, settings->KeyFile());
  // Both Ollama clients give a stopped model back after the configured grace.
  if (creds.ollama_stop_reclaim_grace_s > 0) {
    // Zero or a negative setting leaves the grace both clients were built with.
    ollama->ReclaimGrace = resolver->ollama->ReclaimGrace = std::chrono::seconds(creds.ollama_stop_reclaim_grace_s);
  }
  // The agents lend the CLIs the tool policy and the session store's bindings (opened later), and
  // find and start them with the engine's variables and search path.
  runtime::cli::HostHooks cli_hooks = CLIHostHooks(policy, subjects, storeGetter());
  cli_hooks.Files = inproc::CLIFileViews();
  resolver->CLIAgents = std::make_shared<runtime::cli::Agents>(std::move(cli_hooks), runtime::cli::Runtimes{}, nullptr,
                                                               runtime::cli::World{deps.env, deps.tool_path});
  br->CLIAgents = resolver->CLIAgents;
  ModelHooks mh = MakeModelHooks(data, opts.Approvals);
  const fs::path dir = data;
  auto cfg = [dir](const std::string& m) { return system::storage::GetModelConfig(dir, m); };
  // Looks the credentials up by model when asked, so a record changed while the engine runs is
  // used from the next call on.
  resolver->CloudFor = [dir, key = settings->KeyFile()](const std::string& m) {
    return system::storage::CloudCreds(dir, m, key);
  };
  resolver->CLIApprovalPinned = mh.CLIApprovalPinned;
  resolver->CLIApprovalFor = mh.CLIApprovalFor;
  // This hook and the next read the model's record again at each call.
  resolver->CLIActiveModel = [cfg](const std::string& m) { return cfg(m).ActiveModel; };
  resolver->CLIReasoningEffort = [cfg](const std::string& m) { return cfg(m).ReasoningEffort; };
  resolver->Ctx = ctxwin::Cache::Open(data);
  resolver->DataDir = data;
  resolver->Local = deps.local_models;
  resolver->PeerCatalogs = deps.peers;
  resolver->Servers = deps.servers;
  // If the program cannot find its own path the value is empty; that does not fail the start.
  resolver->CLISelfExec = base::SelfExecutable().value_or("");
  resolver->CLIRoot = root;
  resolver->CLIEnableMCP = true;
  // The gateway's URLs are still missing, because its address is known only after it listens.
  // serve() adds them to these three.
  resolver->CLIEnv = {
      {"TOVRANI_MODEL_URL", opts.OllamaURL}, {"TOVRANI_CLOUD_URL", cloud_url}, {"TOVRANI_CLOUD_KEY", cloud_key}};
  resolver->CLIDataDir = deps.env.GetOr("TOVRANI_DATA_DIR");
  // Gives the current settings at each call, not the snapshot in creds.
  resolver->CLISettings = [settings = settings] { return settings->Load(); };
  resolver->SizingOverride = runtimes::StoredSizing(dir);
  if (hooks.ConfigureCLICaps) hooks.ConfigureCLICaps(data);
  // Not finished yet: builtinTools sets its Scopes, and chatEngine its Scoped once there is a chat
  // engine.
  delegate = NewDelegateHandler(chat_prov, resolver, opts.DelegateModel, root, eng->bus);
}

// The built-in tool service, its recall over the session store that opens below, and one pass
// over the tool-output spill folder with the limits as the settings hold them now.
void Starter::builtinTools() {
  auto recall = std::make_shared<LazyRecall>(storeGetter());
  // A failed search comes back as an "error" value in the tool's answer, so the calling model can
  // read the reason.
  inproc::Handler recall_tool = [recall](const base::Context&, const std::string&, const Json& args) -> Json {
    // Eight hits when the call names no limit.
    int limit = static_cast<int>(base::json::GetInt(args, "limit", 8));
    auto hits = recall->Search(base::json::GetString(args, "session_id"), base::json::GetString(args, "query"), limit,
                               base::json::GetString(args, "current_message_id"));
    if (!hits) return Json{{"error", hits.error().Message()}};
    Json out = Json::array();
    for (const auto& h : *hits) out.push_back(Json{{"role", h.Role}, {"content", h.Content}, {"seq", h.Seq}});
    return Json{{"results", out}};
  };
  brelm::tools::cliexec::ElevateFunc elevate = [weak = weak_br](const base::Context& ctx, const std::string& command,
                                                                const std::string& session) {
    auto b = weak.lock();
    // With the bridges gone nobody can be asked, and the false in the pair says that no password
    // was given.
    return b ? b->AskPassword(ctx, command, session) : std::pair<std::string, bool>{"", false};
  };
  lessons::Handler memory;
  // Must run before the tool service is built, which takes copies of the functions it puts into
  // memory.
  WireLessons(memory, data);
  // One lookup serves the delegate and the built-in tools, so both go by the scopes that
  // RegisterScopes gave the session.
  auto scope_lookup = approvals::ScopeLookup(broker);
  delegate->Scopes = scope_lookup;
  // The trusted read root is the folder where the chat engine spills long tool output, so the
  // tools can read it back even when it lies outside the project. Cards are opened with the shared
  // change signal, which is how the dispatcher hears of a card a tool has changed.
  brelm = inproc::Brelm(inproc::Deps{
      .root = root,
      .model_url = opts.OllamaURL,
      .settings = settings,
      .env = deps.env,
      .tool_path = deps.tool_path,
      .local_models = deps.local_models,
      .shells = deps.shells,
      .peers = deps.peers,
      .servers = deps.servers,
      .provision_embedder = true,
      .gate = gate,
      .scopes = scope_lookup,
      .trusted_read_roots = {(sysdata / "toolspill").string()},
      .elevate = elevate,
      .skill_roots = vaulets.SkillRoots,
      .skill_harness_dirs = skill_places.harness_dirs,
      .delegate = delegate,
      .asker = std::make_shared<questions::Adapter>(qbroker, "native"),
      .recall = recall_tool,
      .cards = durnels::OpenForTool(settings->DataDir(), deps.card_changes),
      .may_assign = cardAssignCheck(data),
      .lessons = memory.Open,
      .lesson_run = memory.RunID,
  });
  // The tools were given the root of the start; this is how the bridges move them to another one.
  br->SetToolsRoot = [b = brelm](const std::string& r) { return b->SetRoot(r); };
  eng->sup->MountInproc(brelm->ID, "brelm", brelm->Tools, brelm->Handler);
  // Runs on its own thread, so a full folder does not hold up the start. It captures the folder
  // and limits by value because the Starter may be gone before the pass ends.
  eng->spill_thread = std::jthread(
      [dir = (sysdata / "toolspill").string(), hours = creds.toolspill_ttl_hours, mb = creds.toolspill_max_mb] {
        // Negative limits count as 0. The size is set in megabytes and passed in bytes: 256
        // becomes 268435456.
        chat::SpillGC(dir, std::chrono::hours(std::max<int64_t>(hours, 0)), std::max<int64_t>(mb, 0) * 1024 * 1024);
      });
}

// The session store; without it the engine goes on with no history and refuses turns.
void Starter::openStore() {
  auto st = session::Store::Open(data);
  if (!st) {
    // Kept for gatewayRecord, which hands it to the gateway next to the null store.
    store_error = st.error().Message();
    Warn("sessions warning: " + st.error().Message());
    eng->bus->Publish("sessions.error", "", Json{{"error", st.error().Message()}});
    return;
  }
  eng->store = *st;
  {
    // Getters made earlier may be called from other threads, so the cell is written under their
    // mutex. From here on recall and the CLI hooks find the store.
    std::lock_guard lk(*store_mu);
    *store_cell = eng->store;
  }
  // Done before schedules or the gateway can start a run, so a run still marked as running belongs
  // to an earlier process and none of this one is closed by mistake.
  if (auto n = eng->store->ReconcileOrphanedRuns(); !n) {
    Warn("sessions warning: reconcile orphaned runs: " + n.error().Message());
  } else if (*n > 0) {
    std::fprintf(stderr, "tovrani: closed %lld chat run(s) left 'running' by a previous process\n",
                 static_cast<long long>(*n));
  }
  // Like the runs above, jobs are reconciled while this process has none of its own. A failure is
  // just warned about.
  if (auto n = eng->store->ReconcileCompactionJobs(); !n) {
    Warn("sessions warning: reconcile compaction jobs: " + n.error().Message());
  } else if (*n > 0) {
    std::fprintf(stderr, "tovrani: marked %lld interrupted compaction job(s) for retry\n", static_cast<long long>(*n));
  }
}

// The gateway: its shared record and the hooks of its features known at this point.
void Starter::gatewayRecord() {
  // This stage fills the record without listening. Later stages add more hooks, and serve() opens
  // the address.
  gw = std::make_shared<gateway::Gateway>();
  eng->gw = gw;
  br->Gw = gw;
  br->Sessions = storeGetter();
  gw->Shared.Reg = eng->reg;
  gw->Shared.Sup = eng->sup;
  gw->Shared.Bus = eng->bus;
  gw->Core.Version = std::string(kEngineVersion);
  gw->Core.Dev = !deps.env.GetOr("TOVRANI_DEV").empty();
  gw->Runtimes.Probes.Local = deps.local_models;
  gw->Prefs.Embedder = {.configured = deps.local_models, .env = deps.env};
  // Null if openStore failed, with StoreError giving the reason. The pointer itself can be handed
  // over here because openStore has run; the bridges take the getter.
  gw->Shared.Sessions = eng->store;
  gw->Shared.StoreError = store_error;
  gw->Shared.DataDir = data;
  gw->Core.Policy = policy;
  gw->Shared.ProjectRoot = root;
  gw->Skills.Roots = vaulets.SkillRoots;
  gw->Shared.ProjectRootLive = live_root;
  gw->Shared.Env = deps.env;
  gw->Shared.Subjects = subjects;
  gw->Shared.ToolPath = deps.tool_path;
  gw->Shared.Shells = deps.shells;
  if (deps.channel_adapters) gw->Shared.ChannelAdapters = deps.channel_adapters;
  gw->Shared.Servers = deps.servers;
  gw->Mcp.Tokens = tokens;
  // A human is reachable while a client follows the event streams (or, for approvals, a device
  // polled the inbox lately or a chat channel reaches the session).
  qbroker->CanReach = [p = presence] { return p->LiveClients() > 0; };
  eng->router->LiveClients = [p = presence] { return static_cast<int>(p->LiveClients()); };
  eng->router->DevicePolledRecently = [p = presence] { return p->DevicePolledRecently(); };
  gw->Inbox.NotePollingDevice = [p = presence] { p->NotePollingDevice(); };
  gw->Shared.Settings = settings;
  gw->Skills.Places = skill_places;
  // Loads the settings at each call, so a new token counts without a restart. Trimming removes a
  // stray line end from a pasted one.
  auto token = [settings = settings] { return std::string(base::TrimSpace(settings->Load().api_token)); };
  gw->Token = token;
  // Settings that cannot be read give an error here and not an empty token, so the check can tell
  // "no token is set" from "the token is unknown".
  auto checked_token = [settings = settings]() -> base::Result<std::string> {
    auto creds = settings->LoadChecked();
    if (!creds) return base::Fail(creds.error());
    return std::string(base::TrimSpace(creds->api_token));
  };
  gw->Auth = gateway::TokenAuth(checked_token, [](const std::string& line) { Warn(line); });
  gw->Core.DelegateModelGet = [d = delegate] { return d->CurrentModel(); };
  // The running handler is switched first, so the next delegation uses the new model, and the
  // choice is then written to the settings.
  gw->Core.DelegateModelSet = [d = delegate, settings = settings](const std::string& m) {
    d->SetModel(m);
    (void)settings->SaveFields({{"delegate_model", m}});
  };
  // The CLIs read the model through the same getter, so a change made through the gateway reaches
  // them too.
  resolver->CLIDelegateModel = gw->Core.DelegateModelGet;
  // The hooks are set just when the built-in service has made such a store; otherwise they stay
  // unset.
  if (auto graph = brelm->Made.Get<brelm::tools::lumaweb::Store>()) {
    gw->Prefs.LumawebEmbedder = [graph] { return graph->EmbedderInfo(); };
    gw->Prefs.LumawebEmbedderSet = [graph](const std::string& url, const std::string& model) {
      graph->SetEndpoint(url, model);
    };
  }
  gw->Chats.SteerCLI = [steer = hooks.SteerCodexSession](const std::string& session, const std::string& model,
                                                         const std::string& text) {
    // Tested from left to right: a model whose name does not begin with "codex-cli", or a missing
    // hook, gives false without a call.
    return base::HasPrefix(model, "codex-cli") && steer && steer(session, text);
  };
  // The attachment store under the user's cache folder; a turn's artifacts are saved through it.
  gw->Attachments.Files = std::make_shared<gateway::AttachmentStore>(base::DefaultAttachmentDir(deps.env));
}

// The chat engine, and its operations handed to the gateway and the bridges.
void Starter::chatEngine() {
  // Carries the parts to BuildChatEngine, which copies what it needs, so it can go at the end of
  // this stage.
  ChatParts p;
  p.Prov = chat_prov;
  p.Resolver = resolver;
  p.Model = opts.Model;
  p.Sup = eng->sup;
  p.Reg = eng->reg;
  p.Bus = eng->bus;
  p.Policy = policy;
  p.Sessions = eng->store;
  p.Data = data;
  p.Approvals = opts.Approvals;
  // The folder builtinTools cleans and lets the tools read. The three places must name the same
  // one.
  p.SpillDir = (sysdata / "toolspill").string();
  p.Traces = deps.traces;
  p.LiveRoot = live_root;
  p.SkillRoots = vaulets.SkillRoots;
  p.SkillPlaces = skill_places;
  p.Broker = broker;
  p.Questions = qbroker;
  p.Todos = brelm->Made.Get<brelm::tools::todo::Handler>()->Store;
  // Asked when a summary needs a model, so it follows a change made through the gateway.
  p.DelegateModel = [d = delegate] { return d->CurrentModel(); };
  p.SaveArtifact = [store = gw->Attachments.Files](const std::string& bytes, const std::string& name,
                                                   const std::string& mime) -> base::Result<std::string> {
    // The store returns a whole attachment record; the chat engine needs just its id.
    auto a = store->SaveBytes(bytes, name, mime);
    if (!a) return base::Fail(a.error());
    return a->id;
  };
  p.Settings = [settings = settings] { return settings->Load(); };
  p.HoldSettings = [settings = settings] { return std::make_shared<auth::Store::Pin>(*settings); };
  p.Home = base::HomeDir(deps.env).string();
  p.Shell = deps.env.GetOr("SHELL");
  p.Env = deps.env;
  p.ToolPath = deps.tool_path;
  chat = BuildChatEngine(p, timers);
  // The log and the subjects are not among the ChatParts, so they are set here, before the engine
  // is handed on.
  chat->Activity = eng->activity;
  chat->Subjects = subjects;
  auto e = chat;
  eng->chat = e;
  // The delegate was built before the chat engine it runs scoped work on, so this link is closed
  // here.
  delegate->Scoped = chat::ScopedRunOn(e);
  // Models nobody used for 30 minutes are unloaded; the check runs every 5 minutes.
  e->StartIdleReaper(base::Context::Background(), std::chrono::minutes(30), std::chrono::minutes(5));
  HandChatToGateway(*gw, e);
  br->Chat = e;
  br->RunChannel = [e](const base::Context& ctx, const chat::TurnRequest& req) { return e->RunChannel(ctx, req); };
  br->Resolve = e->Resolve;
  // Chat-app attachments go through the gateway's store.
  br->IngestInboundAttachment = [g = gw](const std::string& bytes, const std::string& filename,
                                         const std::string& mime) {
    return g->Attachments.IngestInboundAttachment(bytes, filename, mime);
  };
  br->AttachmentBytes = [g = gw](const std::string& id) -> base::Result<StoredAttachment> {
    auto b = g->Attachments.AttachmentBytes(id);
    if (!b) return base::Fail(b.error());
    // Translates the gateway's type into the one the bridges use; the bytes are moved, not copied.
    return StoredAttachment{std::move(b->data), std::move(b->mime_type), std::move(b->filename)};
  };
}

// Chat channels (absent in this build: skipped silently).
void Starter::channels() {
  if (!hooks.OpenChannels) return;
  ChannelWiring wiring;
  wiring.Adapters = gw->Shared.ChannelAdapters;
  wiring.Env = deps.env;
  // The callbacks lock the bridges for the length of one call. Once those are gone a turn gets an
  // error, a command counts as not handled, and a notice is dropped.
  wiring.Turn = [weak = weak_br](const base::Context& ctx, const channels::Inbound& in, const std::string& key,
                                 const channels::ProgressFunc& progress) -> base::Result<channels::Outbound> {
    auto b = weak.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->ChannelTurn(ctx, in, key, progress);
  };
  wiring.Command = [weak = weak_br](const std::string& word, const channels::Inbound& in) {
    auto b = weak.lock();
    return b ? b->Command(word, in) : std::pair<std::string, bool>{"", false};
  };
  wiring.Notify = [weak = weak_br](const channels::Notice& n) {
    if (auto b = weak.lock()) b->OwnerNotice(n);
  };
  wiring.Logf = [](const std::string& line) { Warn(line); };
  wiring.Approvals = broker;
  wiring.Settings = [settings = settings] { return settings->Load(); };
  auto opened = hooks.OpenChannels(data, wiring, *gw);
  // Unlike a schedule store that does not open, this does not fail the start: the engine runs
  // without chat channels.
  if (!opened) {
    Warn("channels store: " + opened.error().Message());
    return;
  }
  eng->channels_close = opened->Close;
  // The router was made before channels existed; from here on it can send approvals to them.
  if (opened->Approvals) eng->router->bindApprovalChannels(opened->Approvals, broker);
  // Without a purge function there is no thread, and Stop finds nothing to join.
  if (!opened->Purge) return;
  // At once, then every 24 hours.
  eng->purge_thread = std::jthread([weak = weak_br, purge = opened->Purge](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    do {
      if (auto b = weak.lock()) b->PurgeInboxOnce(purge);
      std::unique_lock lk(mu);
      // Nobody notifies this condition and its predicate stays false, so the wait ends after a day
      // or when Stop requests it. That is why Stop need not wait for the next round.
      cv.wait_for(lk, st, std::chrono::hours(24), [] { return false; });
    } while (!st.stop_requested());
  });
}

// The skills' harness folders, the start-time skills handler and the agent bridges.
void Starter::skillsAndAgents() {
  // Bound to the root of the start, unlike the handlers of SkillHooks, which ask for the live root
  // at each call.
  br->StartSkills = std::make_shared<brelm::tools::skills::Handler>();
  br->StartSkills->Root = root;
  br->StartSkills->ExtraRoots = vaulets.SkillRoots;
  br->StartSkills->Where = skill_places;
  // The bridges hold the gateway, so a hook on the gateway that owned the bridges would close a
  // circle and neither would be freed. The hooks below capture them weakly for the same reason.
  gw->Skills.HarnessSkills = [weak = weak_br](const base::Context& ctx, const std::string& harness,
                                              bool refresh) -> base::Result<std::vector<std::string>> {
    auto b = weak.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->HarnessSkills(ctx, harness, refresh);
  };
  gw->AgentTalk.AgentChat = [weak = weak_br](const base::Context& ctx, const std::string& agent,
                                             const std::string& message, const std::string& session_id,
                                             const std::string& model, const std::string& chat_id, bool model_choice,
                                             bool think,
                                             std::vector<chat::TurnOption> options) -> base::Result<chat::Turn> {
    auto b = weak.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->AgentChat(ctx, agent, message, session_id, model, chat_id, model_choice, think, std::move(options));
  };
  gw->AgentTalk.AgentInvoke = [weak = weak_br](const base::Context& ctx, const std::string& agent,
                                               const std::string& task, const std::string& origin,
                                               const std::string& chat_id) -> Json {
    auto b = weak.lock();
    // This hook returns plain JSON and has no error channel, so the reason travels in the answer.
    if (!b) return Json{{"error", "the engine is stopping"}};
    return b->AgentInvoke(ctx, agent, task, origin, chat_id);
  };
  gw->AgentTalk.DraftAgentPersona = [weak = weak_br](const base::Context& ctx, const std::string& agent,
                                                     const std::string& purpose) -> base::Result<std::string> {
    auto b = weak.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->DraftAgentPersona(ctx, agent, purpose);
  };
}

// Schedules, cards and agents, on the root context; then the first mount, the reload and the
// re-root bridges.
base::Status Starter::schedules() {
  auto [rctx, rcancel] = base::WithCancel(base::Context::Background());
  root_ctx = rctx;
  // Stored before the context is used, so a failure later in this stage still cancels what runs on
  // it.
  eng->root_cancel = rcancel;
  // One budget for the runner and the card dispatcher; the limit is read at each admission.
  br->Pool = std::make_shared<modelpool::Pool>([weak = weak_br] {
    auto b = weak.lock();
    return b ? b->LocalModelsLimit() : int64_t{0};
  });
  // Schedules need the session store. Without it, or without the hook, none are opened and the
  // start goes on.
  if (eng->store && hooks.OpenSchedules) {
    ScheduleWiring wiring;
    wiring.Exec = [weak = weak_br](const base::Context& ctx, const std::string& agent, const std::string& task,
                                   const std::string& run_id) {
      auto b = weak.lock();
      if (!b) return schedule::Result{.Error = "the engine is stopping"};
      return b->ScheduledRun(ctx, agent, task, run_id);
    };
    wiring.ClassifyRun = [weak = weak_br](const std::string& agent) {
      auto b = weak.lock();
      return b ? b->ClassifyRun(agent) : std::pair<std::string, bool>{"", false};
    };
    wiring.LocalModelsLimit = [weak = weak_br] {
      auto b = weak.lock();
      return b ? b->LocalModelsLimit() : int64_t{0};
    };
    // The runner gets a copy of the job list, so a reload does not change the list while it is
    // being read.
    wiring.Jobs = [jobs = br->Jobs] { return jobs->Copy(); };
    // Worked out from the current settings at each call, so a new timeout needs no restart.
    wiring.TimeoutFn = [settings = settings] { return agentTurnTimeoutFor(settings->Load()); };
    wiring.Poll = deps.schedule_poll;
    wiring.Pool = br->Pool;
    wiring.Bus = eng->bus;
    auto opened = hooks.OpenSchedules(eng->store, root_ctx, wiring, *gw);
    // Ends the start; Start then calls Stop for what the earlier stages built.
    if (!opened) return base::Fail(base::Wrap("schedule store", opened.error()));
    eng->schedules_stop = opened->Stop;
    // Must be set before the first mount below, whose schedule errors come from this sync.
    br->SyncSchedules = opened->Sync;
    // The inbox is optional. If present, the router takes the store itself and the bridges a
    // getter for it.
    if (opened->Inbox) {
      eng->router->SetScheduleStore(opened->Inbox);
      br->ScheduleStore = [inbox = opened->Inbox] { return inbox; };
    }
  }
  if (hooks.StartCardDispatcher) {
    // StoreDir is the folder where builtinTools opens the cards for the tool, and Changes the same
    // signal; with others the dispatcher would not see the cards the tools write.
    CardWiring cards{.Root = root_ctx,
                     .Chat = chat,
                     .Reg = eng->reg,
                     .Sessions = eng->store,
                     .Bus = eng->bus,
                     .Data = data,
                     .Pool = cardPool(br->Pool),
                     .LiveRoot = live_root,
                     .StoreDir = settings->DataDir(),
                     .Changes = deps.card_changes,
                     .Settings = [settings = settings] { return settings->Load(); },
                     .SkillPlaces = skill_places};
    eng->cards_close = hooks.StartCardDispatcher(cards);
  }
  // The first mount; a failed schedule sync is reported and the start goes on.
  for (const auto& err : br->RemountAgents().second) {
    // Just errors beginning with "schedule: " are printed; others returned by the mount are passed
    // over here.
    if (base::HasPrefix(err, "schedule: ")) Warn(err);
  }
  gw->Agents.ReloadVaulets = [weak = weak_br](const base::Context&) -> base::Result<base::json::Object> {
    auto b = weak.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->ReloadVaulets();
  };
  gw->Core.ReRoot = [weak = weak_br](const base::Context& ctx,
                                     const std::string& path) -> base::Result<base::json::Object> {
    auto b = weak.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->ReRoot(ctx, path);
  };
  return base::Ok();
}

// Event streams, approvals and questions over HTTP, and the sessions and history routes.
void Starter::liveRoutes() {
  auto live_deps = std::make_shared<gateway::streams::Deps>();
  live_deps->Bus = eng->bus;
  live_deps->Sessions = eng->store;
  live_deps->Approvals = broker;
  live_deps->Questions = qbroker;
  live_deps->Delegates = std::make_shared<gateway::streams::LiveDelegates>();
  live_deps->Presence = presence;
  live_deps->Subjects = subjects;
  live_deps->StopService = [sup = eng->sup](const std::string& id) { sup->Stop(id); };
  // The gateway holds these dependencies through Streams, so a strong pointer back would keep both
  // alive for good.
  live_deps->StopSession = [weak = std::weak_ptr<gateway::Gateway>(gw)](const base::Context& ctx,
                                                                        const std::string& session) {
    auto g = weak.lock();
    if (!g) return;
    (void)g->Runs.StopSession(session);
    // The turn ends on its own task; wait (bounded by ctx) until the session has no running chat.
    while (g->Runs.sessionRuns.Load(session).has_value() && base::SleepFor(ctx, std::chrono::milliseconds(20))) {
    }
  };
  live_deps->LiveRun = [e = chat](const std::string& chat_id) -> std::optional<chat::LiveRunSnapshot> {
    // Turns the pair into an optional, so a chat without a live run gives nothing instead of an
    // empty snapshot.
    auto [snap, ok] = e->LiveRunSnapshotOf(chat_id);
    if (!ok) return std::nullopt;
    return snap;
  };
  live_deps->RemoveSessionSpill = [e = chat](const std::string& session) { e->RemoveSessionSpill(session); };
  // Reads the variables the engine was given, which need not be those of the process.
  live_deps->Getenv = [env = deps.env](const char* name) { return env.Get(name); };
  // Handed over once filled, and before serve() listens.
  gw->Streams = live_deps;
  // Follows the bus and fills the same delegate table the routes read from. The engine record owns
  // it, so it outlives the Starter.
  eng->delegate_mirror = std::make_unique<gateway::streams::DelegateMirror>(eng->bus, live_deps->Delegates, eng->store);
}

// The gateway serves and its address is recorded; the command-line agents' environment gains
// its URLs (built aside and swapped in whole).
base::Status Starter::serve() {
  auto started = gw->Start(opts.Bind, {.AllowInsecureBind = opts.Insecure});
  if (!started) return base::Fail(base::Wrap("gateway", started.error()));
  url = *started;
  // The address is noted for Stop just when the record was written. A failure leaves a running
  // engine that others cannot find through the record, so it is a warning.
  if (auto st = auth::RecordEngineAddress(data, url); st) {
    eng->recorded_in = data;
  } else {
    Warn("engine address record: " + st.error().Message());
  }
  // Starts from the three variables set in modelAccess, so those stay next to the new ones.
  auto env = resolver->CLIEnv;
  env["TOVRANI_APPROVAL_URL"] = url + std::string(gateway::streams::kApprovalRequestPath);
  env["TOVRANI_QUESTION_URL"] = url + std::string(gateway::streams::kQuestionAskPath);
  env["TOVRANI_ENGINE_URL"] = url;
  resolver->CLIEnv = std::move(env);
  eng->bus->Publish("engine.started", "", Json{{"gateway", url}, {"version", kEngineVersion}});
  if (!opts.Quiet) {
    std::printf("tovrani-engine v%s\n  gateway:  %s\n  data:     %s\n  services: %zu declared\n",
                std::string(kEngineVersion).c_str(), url.c_str(), data.c_str(), declared);
    // Flushed at once, because output to a pipe is buffered and a parent waiting for these lines
    // would not see them yet.
    std::fflush(stdout);
  }
  return base::Ok();
}

// The usage worker and its listener.
void Starter::usage() {
  // A context of its own, apart from the one of schedules and cards, so Stop can end the worker by
  // itself.
  auto [uctx, ucancel] = base::WithCancel(base::Context::Background());
  eng->usage_cancel = ucancel;
  // A worker passed in is shared with the caller. The listener below holds it too, so it lives as
  // long as that thread.
  auto plans = deps.plans ? deps.plans : std::make_shared<usage::Worker>();
  if (hooks.StartUsageWorker) {
    hooks.StartUsageWorker(*plans, uctx, data, [bus = eng->bus](const Json& limits, const std::string& note) {
      bus->Publish("usage.plans", "usage", Json{{"limits", limits}, {"note", note}});
    });
  }
  eng->usage_sub = eng->bus->Subscribe("chat.done");
  eng->usage_listener = std::jthread([ch = eng->usage_sub.Ch, done = hooks.UsageTurnCompleted, plans] {
    // The loop ends when Recv returns nothing, which is what cancelling the subscription in Stop
    // is for.
    while (auto ev = ch->Recv()) {
      const Json* t = ev->Get("cli_transport");
      // Counts turns that went through a command-line agent: the event must carry a non-empty text
      // under "cli_transport". A missing or empty one is passed over.
      if (t && t->is_string() && !t->get<std::string>().empty() && done) done(*plans);
    }
  });
}

}  // namespace

// Takes the two values as they are at this call; the settings store is not kept.
std::shared_ptr<runtime::local::Configured> LocalModelsOf(const auth::Store& settings) {
  const auth::Creds c = settings.Load();
  return std::make_shared<runtime::local::Configured>(c.llama_server_bin, c.llama_model);
}

std::shared_ptr<trace::Store> TracesOf(const auth::Store& settings) {
  // The traces get a bus of their own, apart from the engine's event bus.
  return trace::Store::Open(settings.DataDir(), std::make_shared<trace::Bus>());
}

// The hooks own the chat engine, so it lives at least as long as the gateway they are set on. Must
// run before the gateway serves.
void HandChatToGateway(gateway::Gateway& gw, const std::shared_ptr<chat::Engine>& e) {
  gw.Shared.Chat = std::make_shared<ChatAdapter>(e);
  gw.Chats.SteerNative = [e](const std::string& session) { return e->SteerNativeSession(session); };
  gw.Chats.LiveRun = [e](const std::string& chat_id) { return e->LiveRunSnapshotOf(chat_id); };
  gw.Prefs.CompactionStatus = [e](const std::string& session) { return e->CompactionStatus(session); };
  gw.Prefs.CompactNow = [e](const base::Context& ctx, const std::string& session) {
    return e->CompactNow(ctx, session);
  };
}

// The Starter lives just for this call. On success the returned functions own what must go on
// living; on failure Stop releases the stages that had run, and the caller gets the first error.
base::Result<Started> Start(Options opts, Deps deps, const Hooks& hooks) {
  Starter s(std::move(opts), std::move(deps), hooks);
  if (auto st = s.Run(); !st) {
    s.eng->Stop();
    return base::Fail(st.error());
  }
  // The resolver is captured though the body does not use it: that keeps it alive for as long as
  // the stop function.
  StopFunc stop = [eng = s.eng, resolver = s.resolver] { eng->Stop(); };
  // The handler holds the gateway its routes belong to.
  net::Handler handler = [gw = s.gw, served = s.gw->Served()](net::ResponseWriter& w, net::Request& r) {
    served(w, r);
  };
  return Started{.url = s.url, .stop = stop, .handler = std::move(handler)};
}

}  // namespace tovrani::engine
