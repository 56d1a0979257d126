#include "gateway/live/live.hpp"
#include "procgroup/procgroup.hpp"
#include "engine/delegates.hpp"
#include "engine/host.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "approvals/approvals.hpp"
#include "engine/approval_routing.hpp"
#include "auth/auth.hpp"
#include "auth/engine_record.hpp"
#include "authz/authz.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/selfexe.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "bridge/bridge.hpp"
#include "chat/scaffold/scaffold.hpp"
#include "chat/scoped_run.hpp"
#include "ctxwin/discover.hpp"
#include "inproc/inproc.hpp"
#include "registry/user_mcp.hpp"
#include "net/http_client.hpp"
#include "provider/endpoints.hpp"
#include "provider/ollama.hpp"
#include "questions/questions.hpp"
#include "retention/retention.hpp"
#include "runtimes/runtimes.hpp"
#include "supervisor/supervisor.hpp"
#include "system/storage/models.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::engine {

namespace fs = std::filesystem;

Hooks& DefaultHooks() {
  static Hooks h = [] {
    Hooks d;
    d.OpenChannels = OpenChannels;
    return d;
  }();
  return h;
}

// ---------------------------------------------------------------- adapters

bool ChatAdapter::ModelLoaded(const std::string& model) { return e->ModelLoaded(model); }

Json ChatAdapter::ModelStates() {
  Json out = Json::array();
  for (const auto& s : e->ModelStates()) {
    Json v{{"model", s.Model}, {"status", s.Status}, {"role", s.Role},
           {"last_active", base::FormatRFC3339(s.LastActive)}};
    if (!s.Error.empty()) v["error"] = s.Error;
    out.push_back(std::move(v));
  }
  return out;
}

void ChatAdapter::Ready(const base::Context& ctx, const std::string& model) { e->Ready(ctx, model); }

Json ChatAdapter::Run(const base::Context& ctx, const std::string& chat_id, const std::string& session_id,
                      const std::string& model, bool tools, bool think, bool delegate, const std::string& message,
                      std::vector<chat::TurnOption> options) {
  chat::Turn t = e->Run(ctx, chat_id, session_id, model, tools, think, delegate, message, std::move(options));
  return base::json::Parse(chat::MarshalTurn(t)).value_or(Json());
}

bool ChatAdapter::RuntimeBusy(const std::string& runtime) { return e->RuntimeBusy(runtime); }

base::Status ChatAdapter::StopModel(const base::Context& ctx, const std::string& model) {
  return e->StopModel(ctx, model);
}

void ChatAdapter::QueueUserArtifacts(const std::string& chat_id, std::vector<Json> artifacts) {
  e->QueueUserArtifacts(chat_id, std::move(artifacts));
}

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

std::string DefaultApprovalMode(const std::string& approvals) { return approvals == "off" ? "full" : "ask"; }

ModelHooks MakeModelHooks(const std::string& data, const std::string& approvals) {
  const fs::path dir = data;
  const std::string def = DefaultApprovalMode(approvals);
  auto cfg = [dir](const std::string& m) { return system::storage::GetModelConfig(dir, m); };
  ModelHooks h;
  h.ApprovalMode = [cfg, def](const std::string& m) {
    std::string v = cfg(m).ApprovalMode;
    return v.empty() ? def : approvals::NormalizeMode(v);
  };
  h.CLIApprovalFor = [cfg, def](const std::string& m) {
    std::string v = cfg(m).ApprovalMode;
    return v.empty() ? def : v;
  };
  h.CLIApprovalPinned = [cfg](const std::string& m) { return cfg(m).ApprovalMode; };
  // Compare, then write: a value already stored writes nothing.
  h.SetToolMode = [dir, cfg](const std::string& m, const std::string& v) {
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

bool Tri(const std::optional<bool>& v, bool def) { return v.value_or(def); }

// Everything a started engine holds, released by the stop function in its order.
struct Engine {
  std::unique_ptr<retention::Sweeper> retention;
  std::shared_ptr<bus::Bus> bus;
  std::function<void()> brainlog_end;
  std::shared_ptr<registry::Registry> reg;
  std::shared_ptr<supervisor::Supervisor> sup;
  std::shared_ptr<session::Store> store;
  std::shared_ptr<chat::Engine> chat;
  std::shared_ptr<gateway::Gateway> gw;
  std::shared_ptr<ApprovalRouter> router;
  std::unique_ptr<gateway::live::DelegateMirror> delegate_mirror;
  std::function<void()> channels_close;
  std::function<void()> schedules_stop;
  std::function<void()> cards_close;
  base::CancelFunc root_cancel;
  base::CancelFunc usage_cancel;
  base::CancelFunc tail_cancel;
  std::shared_ptr<Bridges> bridges = std::make_shared<Bridges>();
  std::jthread tail_thread;
  std::jthread spill_thread;
  std::jthread purge_thread;
  std::jthread usage_listener;
  bus::Subscription usage_sub;
  Hooks hooks;
  std::string recorded_in;  // the data folder whose engine record this engine wrote
  bool stopped = false;

  // The stop steps, run for a started engine and for whatever a failed start had built.
  void Stop() {
    if (stopped) return;
    stopped = true;
    if (!recorded_in.empty()) auth::ForgetEngineAddress(recorded_in);
    usage_cancel();
    root_cancel();
    {
      std::lock_guard lk(bridges->AgentsCancel->mu);
      bridges->AgentsCancel->cancel();
    }
    if (schedules_stop) schedules_stop();
    if (sup) sup->StopAll();
    if (hooks.StopAllCodexServers) hooks.StopAllCodexServers();
    if (hooks.StopAllClaudeServers) hooks.StopAllClaudeServers();
    if (gw) {
      // Turns hold models and tool calls; the process is about to end, so they end first.
      gw->CancelTurns();
      gw->WaitTurns();
    }
    if (chat) chat->DrainBackground();
    if (bus) bus->Publish("engine.stopped", "", Json());
    // The purge works on the channel store, so it ends before the store closes.
    if (purge_thread.joinable()) {
      purge_thread.request_stop();
      purge_thread.join();
    }
    if (channels_close) channels_close();
    if (brainlog_end) brainlog_end();
    if (cards_close) cards_close();
    if (store) (void)store->Close();
    if (retention) retention->Stop();
    if (usage_sub.Cancel) usage_sub.Cancel();
    tail_cancel();
  }
};

}  // namespace

base::Result<std::pair<std::string, StopFunc>> Start(Options opts, const Hooks& hooks) {
  // Descendants that detach from their trees (double forks, setsid) are re-parented to the
  // engine, so they end with it.
  if (auto st = procgroup::BecomeSubreaper(); !st) Warn("subreaper: " + st.error().Message());
  // Defaults, and the bind switch before anything else.
  if (opts.Bind.empty()) opts.Bind = "127.0.0.1:8811";
  if (opts.OllamaURL.empty()) opts.OllamaURL = "http://127.0.0.1:11434";
  if (opts.DelegateModel.empty()) opts.DelegateModel = "qwen3.5:4b";
  if (opts.Approvals.empty()) opts.Approvals = "bubble";
  gateway::AllowInsecureBind = opts.Insecure;
  const std::string data = opts.Data;
  const fs::path sysdata = auth::DataDir();
  auto eng = std::make_shared<Engine>();
  eng->hooks = hooks;
  auto fail = [eng](base::Error err) -> base::Result<std::pair<std::string, StopFunc>> {
    eng->Stop();
    return base::Fail(std::move(err));
  };

  // The plugins folder, local model servers left behind, and the retention task.
  std::error_code ec;
  fs::create_directories(fs::path(data) / "plugins", ec);
  if (hooks.SetupReaper) hooks.SetupReaper(data);
  eng->retention = retention::Start(data, retention::LoadPolicy(auth::LoadRawField("storage_retention").value_or("")),
                                    [](const std::string& line) { std::printf("%s\n", line.c_str()); });

  // The bus and the activity log's bridge.
  eng->bus = bus::Bus::New(data);
  brainlog::SetDataDir(data);
  eng->brainlog_end = brainlog::Bridge(eng->bus);

  // The registry with its declared services.
  eng->reg = std::make_shared<registry::Registry>();
  eng->reg->PersistToolsAt(fs::path(data) / "disabled_tools.json");
  auto specs = registry::LoadSpecs(fs::path(data) / "services.json", fs::path(data) / "plugins");
  if (!specs) return fail(base::Wrap("config", specs.error()));
  const std::size_t declared = specs->size();

  // The project root cell.
  std::string root = opts.Root.empty() ? fs::current_path(ec).string() : opts.Root;
  root = fs::absolute(root, ec).string();
  if (ec) root.clear();
  auto br = eng->bridges;
  br->Root = std::make_shared<RootCell>(root);
  br->Data = data;
  br->Model = opts.Model;
  br->OllamaURL = opts.OllamaURL;
  br->Agents = hooks;
  br->Bus = eng->bus;
  br->Reg = eng->reg;
  // The parts below hold the bridges' functions and the bridges hold the parts, so the
  // functions hold the bridges weakly; the engine record keeps them alive.
  std::weak_ptr<Bridges> weak_br = br;
  auto live_root = [cell = br->Root] { return cell->Get(); };
  auto register_spec = [eng, root](registry::ServiceSpec s) {
    if (s.Dir.empty()) s.Dir = root;
    eng->reg->Register(std::move(s));
  };
  for (auto& s : *specs) register_spec(s);

  // The supervisor and the tool policy.
  eng->sup = std::make_shared<supervisor::Supervisor>();
  eng->sup->Reg = eng->reg;
  eng->sup->Bus = eng->bus;
  auto policy = std::make_shared<authz::Policy>(std::shared_ptr<const authz::State>(
      new authz::RegistryState(eng->reg.get()), [reg = eng->reg](const authz::State* s) { delete s; }));
  eng->sup->Policy = policy;
  eng->sup->LogDir = (fs::path(data) / "logs").string();
  br->Sup = eng->sup;

  // The outside delegation tool's event file, tailed onto the bus.
  if (fs::path home = base::HomeDir(); !home.empty()) {
    auto [tctx, tcancel] = base::WithCancel(base::Context::Background());
    eng->tail_cancel = tcancel;
    eng->tail_thread = std::jthread([tctx, home, bus = eng->bus] {
      bridge::TailJSONL(tctx, home / ".porvex_cli" / "events.jsonl", "porvex-cli", bus);
    });
  }

  // Vaulets and the user's MCP servers.
  vaulet::Loaded vaulets;
  if (hooks.LoadVaulets) vaulets = hooks.LoadVaulets(data);
  for (auto& s : vaulets.MCPSpecs) register_spec(s);
  if (auto user = registry::LoadUserMCP(fs::path(data) / "mcp_servers.json"); !user) {
    Warn("user MCP registry warning: " + user.error().Message());
  } else {
    for (auto& s : *user) register_spec(s);
  }
  for (const auto& e : vaulets.Errors) Warn("vaulet warning: " + e);

  // The approval broker, the gate, and the question broker.
  auth::Creds creds = auth::Load();
  auto broker = std::make_shared<approvals::Broker>();
  // Each approval event goes on the bus and then to the router, whose reachability test the
  // broker asks; no surface (event stream, channel, polled inbox) exists in this build yet.
  eng->router = std::make_shared<ApprovalRouter>();
  WireApprovalBroker(*broker, eng->bus, eng->router);
  broker->Timeout = creds.approval_timeout_seconds > 0 ? std::chrono::seconds(creds.approval_timeout_seconds)
                                                      : std::chrono::seconds(300);
  broker->ReachTimeout = std::chrono::seconds(900);
  broker->UnattendedGrace = creds.approval_unattended_grace_s > 0
                                ? std::chrono::seconds(creds.approval_unattended_grace_s)
                                : std::chrono::seconds(10);
  const std::string mode = DefaultApprovalMode(opts.Approvals);
  auto gate = std::make_shared<approvals::Gate>(broker, mode, "native");
  br->Approvals = broker;
  br->DefaultMode = mode;
  // Outside tools ask through the tool gate; remote services sign in with their stored tokens.
  eng->sup->Gate = [weak_br](const base::Context& ctx, const std::string& service, const std::string& tool,
                             const std::string& session, const std::string& m, const Json& args) -> base::Status {
    auto b = weak_br.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->ToolGate(ctx, service, tool, session, m, args);
  };
  eng->sup->Token = MCPTokenSource(data);
  auto qbroker = std::make_shared<questions::Broker>();
  qbroker->Publish = [bus = eng->bus](const std::string& topic, const Json& d) { bus->Publish(topic, "questions", d); };
  qbroker->Timeout = std::chrono::seconds(600);

  // The tool search path and the Ollama reclaim grace.
  toolpath::Configure(creds.toolchain_paths, Tri(creds.tool_path_inherit_login_shell, true));
  toolpath::Startup();
  if (creds.ollama_stop_reclaim_grace_s > 0) {
    provider::SetOllamaReclaimGrace(std::chrono::seconds(creds.ollama_stop_reclaim_grace_s));
  }

  // Providers and the resolver.
  net::Client http = provider::Identifying(net::Client{});
  http.timeout = std::chrono::minutes(30);
  auto chat_prov = provider::NewOllama(opts.OllamaURL, http);
  const std::string cloud_url = base::env::GetOr("TOVRANI_CLOUD_URL");
  const std::string cloud_key = base::env::GetOr("TOVRANI_CLOUD_KEY");
  auto resolver = runtimes::New(opts.OllamaURL, cloud_url, cloud_key);
  ModelHooks mh = MakeModelHooks(data, opts.Approvals);
  const fs::path dir = data;
  auto cfg = [dir](const std::string& m) { return system::storage::GetModelConfig(dir, m); };
  resolver->CloudFor = [dir](const std::string& m) { return system::storage::CloudCreds(dir, m); };
  resolver->CLIApprovalPinned = mh.CLIApprovalPinned;
  resolver->CLIApprovalFor = mh.CLIApprovalFor;
  resolver->CLIActiveModel = [cfg](const std::string& m) { return cfg(m).ActiveModel; };
  resolver->CLIReasoningEffort = [cfg](const std::string& m) { return cfg(m).ReasoningEffort; };
  resolver->Ctx = ctxwin::Cache::Open(data);
  resolver->DataDir = data;
  resolver->CLISelfExec = base::SelfExecutable().value_or("");
  resolver->CLIRoot = root;
  resolver->CLIEnableMCP = true;
  resolver->CLIEnv = {{"TOVRANI_MODEL_URL", opts.OllamaURL},
                      {"TOVRANI_CLOUD_URL", cloud_url},
                      {"TOVRANI_CLOUD_KEY", cloud_key}};
  if (hooks.ConfigureCLICaps) hooks.ConfigureCLICaps(data);

  // The delegate handler; its model is read and changed under the handler's own lock.
  auto delegate = NewDelegateHandler(chat_prov, resolver, opts.DelegateModel, root, eng->bus);

  // The built-in tool service, its recall over the session store that opens below.
  auto store_cell = std::make_shared<std::shared_ptr<session::Store>>();
  auto store_mu = std::make_shared<std::mutex>();
  auto get_store = [store_cell, store_mu] {
    std::lock_guard lk(*store_mu);
    return *store_cell;
  };
  auto recall = std::make_shared<LazyRecall>(get_store);
  inproc::Handler recall_tool = [recall](const base::Context&, const std::string&, const Json& args) -> Json {
    int limit = static_cast<int>(base::json::GetInt(args, "limit", 8));
    auto hits = recall->Search(base::json::GetString(args, "session_id"), base::json::GetString(args, "query"), limit,
                               base::json::GetString(args, "current_message_id"));
    if (!hits) return Json{{"error", hits.error().Message()}};
    Json out = Json::array();
    for (const auto& h : *hits) out.push_back(Json{{"role", h.Role}, {"content", h.Content}, {"seq", h.Seq}});
    return Json{{"results", out}};
  };
  auto asker = std::make_shared<questions::Adapter>(qbroker, "native");
  brelm::tools::cliexec::ElevateFunc elevate = [weak_br](const base::Context& ctx, const std::string& command,
                                                          const std::string& session) {
    auto b = weak_br.lock();
    return b ? b->AskPassword(ctx, command, session) : std::pair<std::string, bool>{"", false};
  };
  auto brelm = inproc::Brelm(root, opts.OllamaURL, gate, delegate, asker, vaulets.SkillRoots, recall_tool, elevate);
  brelm->Files->TrustedReadRoots = {(sysdata / "toolspill").string()};
  auto scope_lookup = approvals::ScopeLookup(broker);
  brelm->Files->Scopes = scope_lookup;
  brelm->CLI->Scopes = scope_lookup;
  brelm->Web->Scopes = scope_lookup;
  delegate->Scopes = scope_lookup;
  br->SetToolsRoot = [brelm](const std::string& r) { return brelm->SetRoot(r); };
  eng->sup->MountInproc(brelm->ID, "brelm", brelm->Tools, brelm->Handler);

  // One pass over the tool-output spill folder, with the limits as the settings hold them now.
  eng->spill_thread = std::jthread([dir = (sysdata / "toolspill").string(), hours = creds.toolspill_ttl_hours,
                                    mb = creds.toolspill_max_mb] {
    chat::SpillGC(dir, std::chrono::hours(std::max<int64_t>(hours, 0)), std::max<int64_t>(mb, 0) * 1024 * 1024);
  });

  // The session store.
  if (auto st = session::Store::Open(data); !st) {
    Warn("sessions warning: " + st.error().Message());
    eng->bus->Publish("sessions.error", "", Json{{"error", st.error().Message()}});
  } else {
    eng->store = *st;
    {
      std::lock_guard lk(*store_mu);
      *store_cell = eng->store;
    }
    if (auto n = eng->store->ReconcileOrphanedRuns(); !n) {
      Warn("sessions warning: reconcile orphaned runs: " + n.error().Message());
    } else if (*n > 0) {
      std::fprintf(stderr, "tovrani: closed %lld chat run(s) left 'running' by a previous process\n",
                   static_cast<long long>(*n));
    }
    if (auto n = eng->store->ReconcileCompactionJobs(); !n) {
      Warn("sessions warning: reconcile compaction jobs: " + n.error().Message());
    } else if (*n > 0) {
      std::fprintf(stderr, "tovrani: marked %lld interrupted compaction job(s) for retry\n",
                   static_cast<long long>(*n));
    }
  }

  // The gateway record.
  auto gw = std::make_shared<gateway::Gateway>();
  eng->gw = gw;
  br->Gw = gw;
  br->Sessions = get_store;
  gw->Reg = eng->reg;
  gw->Sup = eng->sup;
  gw->Bus = eng->bus;
  gw->Version = std::string(kEngineVersion);
  gw->Sessions = eng->store;
  gw->DataDir = data;
  gw->Policy = policy;
  gw->Approvals = broker;
  gw->Questions = qbroker;
  gw->ProjectRoot = root;
  gw->SkillRoots = vaulets.SkillRoots;
  gw->ProjectRootLive = live_root;
  // A human is reachable while a client follows the event streams (or, for approvals, a device
  // polled the inbox lately or a chat channel reaches the session).
  qbroker->CanReach = [] { return gateway::live::SharedPresence().LiveClients() > 0; };
  eng->router->LiveClients = [] { return static_cast<int>(gateway::live::SharedPresence().LiveClients()); };
  eng->router->DevicePolledRecently = [] { return gateway::live::SharedPresence().DevicePolledRecently(); };
  auto token = [] { return std::string(base::TrimSpace(auth::Load().api_token)); };
  gw->Token = token;
  gw->Auth = gateway::TokenAuth(token, [](const std::string& line) { Warn(line); });
  gw->DelegateModelGet = [delegate] { return delegate->CurrentModel(); };
  gw->DelegateModelSet = [delegate](const std::string& m) {
    delegate->SetModel(m);
    (void)auth::SaveFields({{"delegate_model", m}});
  };
  resolver->CLIDelegateModel = gw->DelegateModelGet;
  gw->SteerCLI = [steer = hooks.SteerCodexSession](const std::string& session, const std::string& model,
                                                   const std::string& text) {
    return base::HasPrefix(model, "codex-cli") && steer && steer(session, text);
  };
  resolver->NumCtxOverride = [cfg](const std::string& m) { return static_cast<int>(cfg(m).NumCtx); };
  resolver->MaxOutputOverride = [cfg](const std::string& m) { return static_cast<int>(cfg(m).MaxOutput); };

  // The chat engine, with the limits copied now and the getters read per call.
  auto e = std::make_shared<chat::Engine>();
  eng->chat = e;
  delegate->Scoped = chat::ScopedRunOn(e);
  e->Authz = policy;
  e->Prov = chat_prov;
  e->Resolve = ResolveThrough(resolver);
  e->Model = opts.Model;
  e->Sup = eng->sup;
  e->Reg = eng->reg;
  e->Bus = eng->bus;
  e->MaxRounds = static_cast<int>(creds.max_tool_rounds);
  e->RetryMaxAttempts = static_cast<int>(creds.chat_retry_max_attempts);
  e->RetryBase = std::chrono::milliseconds(creds.chat_retry_base_ms);
  e->ScaffoldFileCap = static_cast<int>(creds.scaffold_context_file_max_chars);
  e->StagnantFinalRounds = static_cast<int>(creds.loop_stagnant_final_rounds);
  e->ClaimMaxNudges = static_cast<int>(creds.claim_check_max_nudges);
  e->ReviewMaxRetries = static_cast<int>(creds.agent_review_max_retries);
  e->MaxParallelTools = static_cast<int>(creds.max_parallel_tools);
  e->SteerNative = Tri(creds.steer_native, true);
  e->VerifyMaxNudges = static_cast<int>(creds.verify_on_stop_max_nudges);
  e->SpillDir = (sysdata / "toolspill").string();
  e->VerifyGate = true;
  e->Sessions = eng->store;
  e->ModelSettings = [resolver](const base::Context& ctx, const std::string& m) { return resolver->ModelSettings(ctx, m); };
  e->Offload = [resolver](const base::Context& ctx, const std::string& m) { return resolver->Offload(ctx, m); };
  e->RegisterApprovalMode = [broker](const std::string& s, const std::string& m) { broker->SetSessionMode(s, m); };
  e->ScaffoldOn = [] { return Tri(auth::Load().native_scaffold, true); };
  e->ScaffoldStyle = [] { return auth::Load().scaffold_style; };
  e->AgentScaffold = [] { return Tri(auth::Load().agent_scaffold, true); };
  e->AgentMemoryOn = [] { return Tri(auth::Load().agent_run_memory, false); };
  e->AgentMemoryMaxChars = [] { return static_cast<int>(auth::Load().agent_memory_max_chars); };
  e->AwarenessOn = [] { return Tri(auth::Load().awareness_stamps, true); };
  e->ClaimCheckOn = [] { return Tri(auth::Load().claim_check_links, true); };
  e->ReviewOn = [] { return Tri(auth::Load().agent_review, true); };
  e->ReviewModel = [] { return auth::Load().agent_review_model; };
  e->HarnessReviewOn = [] { return Tri(auth::Load().agent_review_harness, false); };
  e->AttendedReviewOn = [] { return Tri(auth::Load().agent_review_attended, false); };
  e->MidTurnCompactionOn = [] { return Tri(auth::Load().mid_turn_compaction, false); };
  e->CompactionPolicy = [] {
    auto c = auth::Load();
    return Json{{"ThresholdMessages", c.compaction_threshold_messages},
                {"KeepVerbatimMessages", c.compaction_keep_verbatim_messages},
                {"EveryPairs", c.compaction_every_pairs},
                {"FillThreshold", c.compaction_fill_threshold},
                {"MinPairs", c.compaction_min_pairs},
                {"TailPairs", c.compaction_tail_pairs},
                {"SummaryBudgetWords", c.compaction_summary_budget_words}};
  };
  e->SummaryModel = [delegate] {
    std::string m(base::TrimSpace(auth::Load().summary_model));
    if (!m.empty()) return m;
    return delegate->CurrentModel();
  };
  e->ThinkPref = [cfg](const std::string& m) { return cfg(m).Thinking; };
  e->StreamPref = [cfg](const std::string& m) { return cfg(m).Streaming; };
  e->RolePref = [cfg](const std::string& m) { return cfg(m).Role; };
  e->ApprovalMode = mh.ApprovalMode;
  e->SchemaSupport = [cfg](const std::string& m) { return cfg(m).StructuredOutput; };
  e->SetSchemaSupport = mh.SetSchemaSupport;
  e->ToolMode = [cfg](const std::string& m) { return cfg(m).ToolMode; };
  e->SetToolMode = mh.SetToolMode;
  e->ProjectRoot = live_root;
  e->WorkspaceRoot = live_root;
  e->CancelPending = [broker, qbroker](const std::string& s) {
    broker->CancelSession(s);
    qbroker->CancelSession(s);
  };
  if (eng->store) {
    e->Checkpoint = [store = eng->store](const std::string& session, const std::string& harness,
                                         const std::string& thread, const std::string& last_seen) {
      if (session.empty() || harness.empty() || thread.empty()) return;
      store->SaveCLICheckpoint(session, harness, thread, last_seen);
    };
  }
  e->ExtraImageDirs = [] {
    fs::path home = base::HomeDir();
    if (home.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{(home / ".codex" / "generated_images").string()};
  };

  // Models nobody used for 30 minutes are unloaded; the check runs every 5 minutes.
  e->StartIdleReaper(base::Context::Background(), std::chrono::minutes(30), std::chrono::minutes(5));
  chat::scaffold::SetToolchainLookup(
      [](const std::string& program) { return chat::scaffold::ProgramOnPath(program, toolpath::PathValue()); });

  // The gateway's chat side.
  gw->Chat = std::make_shared<ChatAdapter>(e);
  gw->LiveRun = [e](const std::string& chat_id) { return e->LiveRunSnapshotOf(chat_id); };

  // The attachment store under the user's cache folder; a turn's artifacts are saved through it.
  gw->Attachments = std::make_shared<gateway::AttachmentStore>(gateway::DefaultAttachmentDir());
  e->SaveArtifact = [store = gw->Attachments](const std::string& bytes, const std::string& name,
                                              const std::string& mime) -> base::Result<std::string> {
    auto a = store->SaveBytes(bytes, name, mime);
    if (!a) return base::Fail(a.error());
    return a->id;
  };

  // The bridges' view of the chat engine and the resolver.
  br->Chat = e;
  br->RunChannel = [e](const base::Context& ctx, const std::string& chat_id, const std::string& session_id,
                       const std::string& model, bool tools, bool think, bool delegate, const std::string& message) {
    return e->RunChannel(ctx, chat_id, session_id, model, tools, think, delegate, message);
  };
  br->Resolve = e->Resolve;
  // Chat-app attachments go through the gateway's store.
  br->IngestInboundAttachment = [gw](const std::string& bytes, const std::string& filename, const std::string& mime) {
    return gw->IngestInboundAttachment(bytes, filename, mime);
  };
  br->AttachmentBytes = [gw](const std::string& id) -> base::Result<StoredAttachment> {
    auto b = gw->AttachmentBytes(id);
    if (!b) return base::Fail(b.error());
    return StoredAttachment{std::move(b->data), std::move(b->mime_type), std::move(b->filename)};
  };

  // Chat channels (absent in this build: skipped silently).
  if (hooks.OpenChannels) {
    ChannelWiring wiring;
    wiring.Turn = [weak_br](const base::Context& ctx, const channels::Inbound& in, const std::string& key,
                            const channels::ProgressFunc& progress) -> base::Result<channels::Outbound> {
      auto b = weak_br.lock();
      if (!b) return base::Fail("the engine is stopping");
      return b->ChannelTurn(ctx, in, key, progress);
    };
    wiring.Command = [weak_br](const std::string& word, const channels::Inbound& in) {
      auto b = weak_br.lock();
      return b ? b->Command(word, in) : std::pair<std::string, bool>{"", false};
    };
    wiring.Notify = [weak_br](const channels::Notice& n) {
      if (auto b = weak_br.lock()) b->OwnerNotice(n);
    };
    wiring.Logf = [](const std::string& line) { Warn(line); };
    wiring.Approvals = broker;
    if (auto opened = hooks.OpenChannels(data, wiring, *gw); !opened) {
      Warn("channels store: " + opened.error().Message());
    } else {
      eng->channels_close = opened->Close;
      if (opened->Approvals) eng->router->bindApprovalChannels(opened->Approvals, broker);
      if (opened->Purge) {
        // At once, then every 24 hours.
        eng->purge_thread = std::jthread([weak_br, purge = opened->Purge](std::stop_token st) {
          std::mutex mu;
          std::condition_variable_any cv;
          do {
            if (auto b = weak_br.lock()) b->PurgeInboxOnce(purge);
            std::unique_lock lk(mu);
            cv.wait_for(lk, st, std::chrono::hours(24), [] { return false; });
          } while (!st.stop_requested());
        });
      }
    }
  }

  // The skills' harness folders and the start-time skills handler.
  brelm::tools::skills::SetHarnessDirsHook([] { return auth::Load().skill_harness_dirs; });
  br->StartSkills = std::make_shared<brelm::tools::skills::Handler>();
  br->StartSkills->Root = root;
  br->StartSkills->ExtraRoots = vaulets.SkillRoots;
  gw->HarnessSkills = [weak_br](const base::Context& ctx, const std::string& harness,
                                bool refresh) -> base::Result<std::vector<std::string>> {
    auto b = weak_br.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->HarnessSkills(ctx, harness, refresh);
  };
  gw->AgentChat = [weak_br](const base::Context& ctx, const std::string& agent, const std::string& message,
                            const std::string& session_id, const std::string& model, const std::string& chat_id,
                            bool model_choice, bool think,
                            std::vector<chat::TurnOption> options) -> base::Result<chat::Turn> {
    auto b = weak_br.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->AgentChat(ctx, agent, message, session_id, model, chat_id, model_choice, think, std::move(options));
  };
  gw->AgentInvoke = [weak_br](const base::Context& ctx, const std::string& agent, const std::string& task,
                              const std::string& origin, const std::string& chat_id) -> Json {
    auto b = weak_br.lock();
    if (!b) return Json{{"error", "the engine is stopping"}};
    return b->AgentInvoke(ctx, agent, task, origin, chat_id);
  };
  gw->DraftAgentPersona = [weak_br](const base::Context& ctx, const std::string& agent,
                                    const std::string& purpose) -> base::Result<std::string> {
    auto b = weak_br.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->DraftAgentPersona(ctx, agent, purpose);
  };

  // Schedules, cards and agents.
  auto [root_ctx, root_cancel] = base::WithCancel(base::Context::Background());
  eng->root_cancel = root_cancel;
  if (eng->store && hooks.OpenSchedules) {
    ScheduleWiring wiring;
    wiring.Exec = [weak_br](const base::Context& ctx, const std::string& agent, const std::string& task,
                            const std::string& run_id) {
      auto b = weak_br.lock();
      if (!b) return schedule::Result{.Error = "the engine is stopping"};
      return b->ScheduledRun(ctx, agent, task, run_id);
    };
    wiring.ClassifyRun = [weak_br](const std::string& agent) {
      auto b = weak_br.lock();
      return b ? b->ClassifyRun(agent) : std::pair<std::string, bool>{"", false};
    };
    wiring.LocalModelsLimit = [] { return Bridges::LocalModelsLimit(); };
    wiring.Jobs = [jobs = br->Jobs] { return jobs->Copy(); };
    auto opened = hooks.OpenSchedules(eng->store, root_ctx, wiring, *gw);
    if (!opened) return fail(base::Wrap("schedule store", opened.error()));
    eng->schedules_stop = opened->Stop;
    br->SyncSchedules = opened->Sync;
    if (opened->Inbox) {
      eng->router->SetScheduleStore(opened->Inbox);
      br->ScheduleStore = [inbox = opened->Inbox] { return inbox; };
    }
  }
  if (hooks.StartCardDispatcher) eng->cards_close = hooks.StartCardDispatcher(root_ctx);
  // The first mount; a failed schedule sync is reported and the start goes on.
  for (const auto& err : br->RemountAgents().second) {
    if (base::HasPrefix(err, "schedule: ")) Warn(err);
  }
  gw->ReloadVaulets = [weak_br](const base::Context&) -> base::Result<OrderedJson> {
    auto b = weak_br.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->ReloadVaulets();
  };
  gw->ReRoot = [weak_br](const base::Context& ctx, const std::string& path) -> base::Result<OrderedJson> {
    auto b = weak_br.lock();
    if (!b) return base::Fail("the engine is stopping");
    return b->ReRoot(ctx, path);
  };

  // Event streams, approvals and questions over HTTP, and the sessions and history routes.
  auto live_deps = std::make_shared<gateway::live::Deps>();
  live_deps->Bus = eng->bus;
  live_deps->Sessions = eng->store;
  live_deps->Approvals = broker;
  live_deps->Questions = qbroker;
  live_deps->Delegates = std::make_shared<gateway::live::LiveDelegates>();
  live_deps->StopService = [sup = eng->sup](const std::string& id) { sup->Stop(id); };
  live_deps->StopSession = [weak = std::weak_ptr<gateway::Gateway>(gw)](const base::Context& ctx,
                                                                        const std::string& session) {
    auto g = weak.lock();
    if (!g) return;
    (void)g->StopSession(session);
    // The turn ends on its own task; wait (bounded by ctx) until the session has no running chat.
    while (g->sessionRuns.Load(session).has_value() && base::SleepFor(ctx, std::chrono::milliseconds(20))) {
    }
  };
  live_deps->LiveRun = [e](const std::string& chat_id) -> std::optional<chat::LiveRunSnapshot> {
    auto [snap, ok] = e->LiveRunSnapshotOf(chat_id);
    if (!ok) return std::nullopt;
    return snap;
  };
  for (auto& [pattern, handler] : gateway::live::Routes(live_deps)) gw->Handlers[pattern] = std::move(handler);
  eng->delegate_mirror =
      std::make_unique<gateway::live::DelegateMirror>(eng->bus, live_deps->Delegates, eng->store);

  // The gateway.
  auto url = gw->Start(opts.Bind);
  if (!url) return fail(base::Wrap("gateway", url.error()));
  if (auto st = auth::RecordEngineAddress(data, *url); st) {
    eng->recorded_in = data;
  } else {
    Warn("engine address record: " + st.error().Message());
  }

  // The command-line agents' environment gains the gateway's URLs, built aside and swapped in whole.
  auto env = resolver->CLIEnv;
  env["TOVRANI_APPROVAL_URL"] = *url + "/api/approvals/request";
  env["TOVRANI_QUESTION_URL"] = *url + "/api/questions/ask";
  env["TOVRANI_ENGINE_URL"] = *url;
  resolver->CLIEnv = std::move(env);

  eng->bus->Publish("engine.started", "", Json{{"gateway", *url}, {"version", kEngineVersion}});
  if (!opts.Quiet) {
    std::printf("tovrani-engine v%s\n  gateway:  %s\n  data:     %s\n  services: %zu declared\n",
                std::string(kEngineVersion).c_str(), url->c_str(), data.c_str(), declared);
    std::fflush(stdout);
  }

  // The usage worker and its listener.
  auto [uctx, ucancel] = base::WithCancel(base::Context::Background());
  eng->usage_cancel = ucancel;
  if (hooks.StartUsageWorker) {
    hooks.StartUsageWorker(uctx, [bus = eng->bus](const Json& limits, const std::string& note) {
      bus->Publish("usage.plans", "usage", Json{{"limits", limits}, {"note", note}});
    });
  }
  eng->usage_sub = eng->bus->Subscribe("chat.done");
  eng->usage_listener = std::jthread([ch = eng->usage_sub.Ch, done = hooks.UsageTurnCompleted] {
    while (auto ev = ch->Recv()) {
      const Json* t = ev->Get("cli_transport");
      if (t && t->is_string() && !t->get<std::string>().empty() && done) done();
    }
  });

  // Every registered tool service.
  eng->sup->StartAll();
  StopFunc stop = [eng, resolver] { eng->Stop(); };
  return std::pair{*url, stop};
}

}  // namespace tovrani::engine
