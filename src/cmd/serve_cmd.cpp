// serve: the model server check, the embedding warm-up, the engine inside this process and
// the web server in the foreground; and the resolvers the other commands share with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/flags.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "base/taskgroup.hpp"
#include "cmd/card_store.hpp"
#include "cmd/serve.hpp"
#include "engine/host.hpp"
#include "live/live.hpp"
#include "net/server.hpp"
#include "runtime/cli/cli.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/runtime.hpp"
#include "shellx/shellx.hpp"
#include "usage/usage.hpp"

namespace tovrani::cmd {

namespace fs = std::filesystem;

std::string Trimmed(const Env& env, std::string_view name) {
  auto v = env.get(name);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

namespace {

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Inside 100.64.0.0/10, the range tailnets hand out.
bool InTailnetRange(const in_addr& a) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return b[0] == 100 && (b[1] & 0xC0) == 64;
}


}  // namespace

std::vector<IfaceAddr> SystemInterfaces() {
  std::vector<IfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const int family = i->ifa_addr->sa_family;
    const void* src = nullptr;
    if (family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(family, src, buf, sizeof buf) == nullptr) continue;
    out.push_back({buf, i->ifa_netmask != nullptr});
  }
  ::freeifaddrs(list);
  return out;
}

Env ProcessEnv() { return ProcessEnv(base::env::Vars{}); }

Env ProcessEnv(const base::env::Vars& vars) {
  Env e;
  e.get = [vars](std::string_view name) { return vars.Get(name); };
  e.set = [vars](std::string_view name, std::string_view value) { vars.Set(name, value); };
  e.settings = [vars] { return auth::Store::FromVars(vars).Load(); };
  e.interfaces = SystemInterfaces;
  e.list_models = [](const std::string& url) {
    return runtime::NewWithKey(url, "").Models(base::Context::Background());
  };
  e.err = [](std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return e;
}

std::string TailscaleIP(const Env& env) {
  for (const IfaceAddr& a : env.interfaces()) {
    if (!a.has_mask) continue;
    in_addr v4{};
    if (::inet_pton(AF_INET, a.ip.c_str(), &v4) != 1) {
      in6_addr v6{};
      if (::inet_pton(AF_INET6, a.ip.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
    }
    if (!InTailnetRange(v4)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr) return buf;
  }
  return "";
}

std::string ResolveBindAddr(const Env& env) {
  if (std::string addr = Trimmed(env, "TOVRANI_ADDR"); !addr.empty()) return addr;
  std::string port = env.get("TOVRANI_PORT").value_or("");
  if (port.empty()) port = "8810";
  const std::string mode = base::ToLower(base::TrimSpace(env.settings().network_mode));
  if (mode == "tailscale" || mode == "tailnet") {
    if (std::string ip = TailscaleIP(env); !ip.empty()) return ip + ":" + port;
    env.err("tovrani: network_mode=tailscale but no tailnet IP found — is tailscale up? falling back to loopback\n");
    return "127.0.0.1:" + port;
  }
  if (mode == "lan" || mode == "all" || mode == "public" || mode == "0.0.0.0") {
    env.err(
        "tovrani: network_mode=\"lan\" is not allowed yet (deferred behind TLS + token scopes, see TOV-LAN-MODE-001) "
        "— falling back to loopback. Use network_mode=\"tailscale\" for remote access today, or TOVRANI_ADDR for an "
        "explicit operator override.\n");
  }
  return "127.0.0.1:" + port;
}

std::string ModelURL(const Env& env) {
  if (std::string u = TrimSlashes(Trimmed(env, "TOVRANI_MODEL_URL")); !u.empty()) return u;
  if (std::string u = TrimSlashes(std::string(base::TrimSpace(env.settings().ollama_url))); !u.empty()) return u;
  return "http://127.0.0.1:11434";
}

std::string ResolveDefaultModel(const auth::Creds& creds, const Env& env) {
  if (std::string m = Trimmed(env, "TOVRANI_MODEL"); !m.empty()) return m;
  if (std::string m = creds.PreferredModel(); !m.empty()) return m;
  for (const std::string& name : env.list_models(ModelURL(env))) {
    if (!name.empty()) return name;
  }
  return "";
}

std::string BrainModel(const Env& env) {
  std::string m = Trimmed(env, "TOVRANI_MODEL");
  return m.empty() ? "qwen3:4b" : m;
}

std::string DelegateModel(const auth::Creds& creds, const Env& env) {
  if (std::string m = Trimmed(env, "TOVRANI_DELEGATE_MODEL"); !m.empty()) return m;
  if (std::string m(base::TrimSpace(creds.delegate_model)); !m.empty()) return m;
  return std::string(base::TrimSpace(creds.tovrani_delegate_model));
}

base::Result<bool> ApplyServeFlags(const Words& args, const Env& env) {
  std::string data, root;
  base::flags::FlagSet flags("serve");
  flags.String("data", &data, "", "data directory (default: the OS user data dir; same as TOVRANI_DATA_DIR)");
  flags.String(
      "root", &root, "",
      "project root for workspace tools and the embedded engine (default: the directory tovrani was launched from)");
  std::string out;
  const int st = flags.Parse(args, out);
  if (st != base::flags::FlagSet::kOK) {
    env.err(out);
    // Asking for help is answered with the option list (written above), not an error.
    if (st == 0) return true;
    return base::Fail(out.substr(0, out.find('\n')));
  }
  auto absolute = [](const std::string& p) -> base::Result<std::string> {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return base::Fail(ec.message());
    std::string s = abs.lexically_normal().string();
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  if (std::string d(base::TrimSpace(data)); !d.empty()) {
    auto abs = absolute(d);
    if (!abs) return base::Failf("--data {}: {}", base::QuoteGo(d), abs.error().Message());
    env.set("TOVRANI_DATA_DIR", *abs);
  }
  if (std::string r(base::TrimSpace(root)); !r.empty()) {
    auto abs = absolute(r);
    if (!abs) return base::Failf("--root {}: {}", base::QuoteGo(r), abs.error().Message());
    std::error_code ec;
    if (!fs::is_directory(*abs, ec)) return base::Failf("--root {} is not a directory", base::QuoteGo(r));
    env.set("TOVRANI_LAUNCH_CWD", *abs);
  }
  return false;
}


// ---- Ctrl-C and SIGTERM ----
//
// serve ends on SIGINT or SIGTERM with every child it started: the engine's stop ends the tool
// services and turns; the model servers this process started run detached from its process
// group, so they are ended here; adopted trees end with their watchdogs once the process is
// gone. A second signal while that runs ends the process at once.

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);

int g_sig_pipe[2] = {-1, -1};
std::atomic<bool> g_signalled{false};

void OnSignal(int sig) {
  if (g_signalled.exchange(true)) ::_exit(128 + sig);
  const unsigned char b = static_cast<unsigned char>(sig);
  const int saved = errno;
  (void)!::write(g_sig_pipe[1], &b, 1);
  errno = saved;
}

struct ShutdownSlot {
  std::mutex mu;
  engine::StopFunc stop_engine;
  std::shared_ptr<runtime::local::Servers> servers;  // the model servers serve started
};

ShutdownSlot& Slot() {
  static ShutdownSlot s;
  return s;
}

void EndChildren() {
  engine::StopFunc stop;
  std::shared_ptr<runtime::local::Servers> servers;
  {
    std::lock_guard lk(Slot().mu);
    stop = std::move(Slot().stop_engine);
    servers = Slot().servers;
  }
  if (stop) stop();
  if (!servers) return;
  servers->StopAll();
  servers->StopOwnedOllama();
}

// Watches the signal pipe for the life of the serve handler; a 0 byte ends the watch.
class SignalWatch {
 public:
  SignalWatch() {
    if (::pipe2(g_sig_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    thread_ = std::jthread([] { Watch(); });
  }
  ~SignalWatch() {
    if (thread_.joinable()) {
      const unsigned char quit = 0;
      (void)!::write(g_sig_pipe[1], &quit, 1);
      thread_.join();
    }
    // No signal ends them now: the record goes with the handler (its servers keep running).
    std::lock_guard lk(Slot().mu);
    Slot().servers.reset();
  }

 private:
  static void Watch() {
    unsigned char b = 0;
    for (;;) {
      const ssize_t n = ::read(g_sig_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || b == 0) return;
      break;
    }
    const int sig = b;
    std::promise<void> done;
    auto finished = done.get_future();
    std::jthread worker([&done] {
      EndChildren();
      done.set_value();
    });
    if (finished.wait_for(kShutdownLimit) != std::future_status::ready) {
      std::fputs("tovrani: stopping took too long — exiting now\n", stderr);
      std::fflush(nullptr);
      ::_exit(128 + sig);
    }
    worker.join();
    std::fflush(nullptr);
    // Ends the way an interrupted program does, so the shell sees the signal.
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }

  std::jthread thread_;
};

}  // namespace

namespace {

// The web server's "/events" follows the process-wide usage watcher through this adapter: each
// subscription forwards the watcher's sessions, as JSON text, on a task of the adapter's that
// ends when the subscription does (or the adapter goes).
class UsageAdapter : public live::UsageWatcher {
 public:
  explicit UsageAdapter(usage::Sources where) : where_(std::move(where)) {}
  void Start() override { usage::DefaultWatcher().Start(base::Context::Background(), where_); }
  std::pair<std::shared_ptr<base::Chan<std::string>>, std::function<void()>> Subscribe() override {
    auto [from, stop] = usage::DefaultWatcher().Subscribe();
    auto to = std::make_shared<base::Chan<std::string>>(16);
    const bool started = tasks_.Go([from, to](const base::Context& ctx) {
      while (auto s = from->Recv(ctx)) (void)to->TrySend(base::json::Marshal(s->ToJson()));
      to->Close();
    });
    if (!started) to->Close();
    return {to, stop};
  }

 private:
  usage::Sources where_;
  base::TaskGroup tasks_;
};

}  // namespace

security::netacl::Options TailnetDaemon(const base::env::Vars& env) {
  security::netacl::Options o;
  if (std::string sock = env.GetOr("TOVRANI_TAILSCALED_SOCKET"); !sock.empty()) o.socket_path = sock;
  return o;
}

engine::Deps EngineDeps(const base::env::Vars& vars) {
  engine::Deps d{.settings = auth::Store::FromVars(vars), .env = vars};
  d.channel_adapters = ChannelAdapters();
  // The model servers the command starts, from the engine and (under serve) the web server.
  d.servers = std::make_shared<runtime::local::Servers>();
  auto poll = base::ParseDuration(base::TrimSpace(vars.GetOr("TOVRANI_SCHEDULE_POLL")));
  if (poll && poll->count() > 0) d.schedule_poll = *poll;
  // The peers' catalogs of this command; serve's web server shares them.
  d.peers = std::make_shared<runtimes::Peers>();
  return d;
}

live::Deps WebDeps(const ServeDeps& deps, const base::env::Vars& env, const std::string& addr,
                   const std::string& model_url, std::string engine_addr) {
  live::Deps d;
  d.addr = addr;
  d.engine_addr = std::move(engine_addr);
  // The command's variables, read at each use; the data folder is fixed here, once.
  d.env = env;
  d.data_dir = auth::DataDir(d.env);
  d.tailnet_daemon = TailnetDaemon(d.env);
  d.model_url = model_url;
  d.agents = deps.agents;
  if (deps.mcp_health) {
    // The checked MCP server reads the folders of this command, which its variables hold.
    std::vector<std::string> extra_env;
    for (const char* name : {"TOVRANI_DATA_DIR", "TOVRANI_LAUNCH_CWD"}) {
      if (auto v = env.Get(name)) extra_env.push_back(std::string(name) + "=" + *v);
    }
    d.agents.Health = [health = deps.mcp_health, extra_env](const base::Context& ctx, const std::string& exe) {
      return health(ctx, exe, extra_env);
    };
  }
  d.open_cards = deps.open_cards;
  d.delegate = live::DelegateFlow();
  d.usage = std::make_shared<UsageAdapter>(usage::SourcesOf(auth::Store::FromVars(env), env));
  return d;
}

namespace {

// The layer of the command's variables that serve's options fill (Run reads them before the
// settings migration and hands serve the variables built over them).
using Layer = std::map<std::string, std::string, std::less<>>;

// serve's options read into the variables they set (never the process's); env for the rest.
base::Result<bool> ReadServeFlags(const Words& args, Env env, Layer& vars) {
  env.set = [&vars](std::string_view name, std::string_view value) {
    vars.insert_or_assign(std::string(name), std::string(value));
  };
  return ApplyServeFlags(args, env);
}

}  // namespace

engine::Deps ServeEngineDeps(const base::env::Vars& vars) {
  engine::Deps d = EngineDeps(vars);
  d.plans = std::make_shared<usage::Worker>();
  d.card_changes = std::make_shared<durnels::ChangeSignal>();
  // The web server changes the llama-server path the engine spawns, and shows the engine's traces.
  d.local_models = engine::LocalModelsOf(d.settings);
  d.traces = engine::TracesOf(d.settings);
  // A shell chosen on the settings page is the one the tools run and the setup report shows.
  d.shells = std::make_shared<shellx::Shells>();
  return d;
}

void ShareWithEngine(live::Deps& web, const engine::Deps& engine) {
  web.local_models = engine.local_models;
  web.traces = engine.traces;
  web.shells = engine.shells;
  // A peer token changed on the web page empties the catalogs the engine's resolver reads.
  web.peers = engine.peers;
  web.servers = engine.servers;
  // The card API's store tells the engine's dispatcher of its changes.
  if (web.open_cards) {
    web.open_cards = [changes = engine.card_changes](const std::string& dir) { return OpenCardStore(dir, changes); };
  }
}

namespace {

// The web server refuses to open a non-loopback address while no access code exists; serve asks
// first, so that such an address ends the command before anything is bound, started or written.
base::Status CheckOpenAddress(const std::string& addr, const auth::Creds& creds) {
  if (live::IsLoopbackAddr(addr) || !creds.api_token.empty()) return {};
  return base::Failf(
      "refusing to bind non-loopback address {} with no api_token configured: complete setup on localhost first (an "
      "open box on the network exposes every tool)",
      base::QuoteGo(addr));
}

// What serve starts beside its web server once that answers: the embedding warm-up on a task of
// tasks, and the engine. The parts the web server uses of the engine: the address asked for or
// the one it bound, and without a running engine the page's probes run with agents of their
// own, which keep their reports.
live::EngineParts StartEngine(const ServeDeps& deps, const base::env::Vars& vars, const engine::Deps& engine_deps,
                              const std::string& model_url, base::TaskGroup& tasks) {
  const Env env = ProcessEnv(vars);
  const std::string engine_addr = Trimmed(env, "TOVRANI_ENGINE_ADDR");
  live::EngineParts parts{.addr = TrimSlashes(engine_addr)};

  // 4. The embedding warm-up, unless the settings switch it off or leave it to the runtime.
  const auth::Creds creds = env.settings();
  if (creds.lumaweb_embed_auto != "off" && creds.lumaweb_embed_runtime != "managed" && deps.embed_warm_up) {
    (void)tasks.Go([warm = deps.embed_warm_up, model_url](const base::Context& ctx) { warm(ctx, model_url); });
  }

  // 5. The engine, unless switched off by any non-empty TOVRANI_NO_ENGINE. The web server's
  // runtime page probes with the engine's command-line agents and shows their MCP reports, its
  // card API wakes the engine's card dispatcher, and it refreshes the engine's plan-limit worker.
  if (env.get("TOVRANI_NO_ENGINE").value_or("").empty()) {
    engine::Options o;
    o.Bind = engine_addr.empty() ? "127.0.0.1:0" : engine_addr;
    o.Data = engine_deps.settings.DataDir();
    o.Root = auth::ProjectRoot(engine_deps.settings, vars);
    o.OllamaURL = model_url;
    o.Model = ResolveDefaultModel(creds, env);
    o.DelegateModel = DelegateModel(creds, env);
    o.Approvals = "bubble";
    o.Insecure = false;
    o.Quiet = true;
    engine::Hooks hooks = engine::DefaultHooks();
    hooks.Built = [&parts](const auto&, const auto&, const std::shared_ptr<runtime::cli::Agents>& agents) {
      parts.cli_agents = agents;
    };
    auto started = engine::Start(o, engine_deps, hooks);
    if (!started) {
      env.err("tovrani: engine embedded start failed (tools disabled): " + started.error().Message() + "\n");
      parts.cli_agents = nullptr;  // they went with the engine
    } else {
      if (engine_addr.empty()) {
        std::string host_port = started->url;
        if (base::HasPrefix(host_port, "http://")) host_port = host_port.substr(7);
        parts.addr = TrimSlashes(host_port);
        // The children started from here on (the command-line agents, the tools' commands, MCP
        // servers) find the engine through it.
        vars.Set("TOVRANI_ENGINE_ADDR", parts.addr);
      }
      parts.handler = std::move(started->handler);
      parts.plans = engine_deps.plans;
      std::lock_guard lk(Slot().mu);
      Slot().stop_engine = std::move(started->stop);
    }
  }
  if (!parts.cli_agents) {
    parts.cli_agents = std::make_shared<runtime::cli::Agents>(runtime::cli::HostHooks{}, runtime::cli::Runtimes{},
                                                              nullptr, runtime::cli::World{vars, nullptr});
  }
  return parts;
}

}  // namespace

int CmdServe(const ServeDeps& deps, const base::env::Vars& vars) {
  const Env env = ProcessEnv(vars);
  // 1. Where the web server listens: an address it would refuse ends the command here, and a
  // taken port once bound, before a model server and the engine are started for nothing.
  const std::string addr = ResolveBindAddr(env);
  if (auto st = CheckOpenAddress(addr, env.settings()); !st) return Fail("serve: " + st.error().Message());
  SignalWatch signals;
  engine::Deps engine_deps = ServeEngineDeps(vars);
  {
    std::lock_guard lk(Slot().mu);
    Slot().servers = engine_deps.servers;
  }
  // What serve runs beside the engine and the web server: stopped and joined when it returns, so
  // that no task of it is still running while the process ends.
  base::TaskGroup tasks;
  net::Server listener;
  if (auto st = listener.Listen(addr); !st) return Fail("serve: " + st.error().Message());
  const std::string model_url = ModelURL(env);

  // 2. A model server, when one can be started here, before the web server reports on it.
  if (auto st = engine_deps.servers->EnsureOllama(model_url); !st) {
    env.err("tovrani: ollama not started (local models unavailable): " + st.error().Message() + "\n");
  }

  // 3. The web server, until it fails. It answers before the engine has started: steps 4 and 5
  // run on a task from then on, and a handler that uses the engine waits for their end.
  std::promise<live::EngineParts> engine_started;
  const std::shared_future<live::EngineParts> engine = engine_started.get_future().share();
  live::Deps web = WebDeps(deps, vars, addr, model_url);
  web.engine = engine;
  ShareWithEngine(web, engine_deps);
  bool engine_starting = false;
  auto served = live::Serve(std::move(web), listener, [&] {
    engine_starting = tasks.Go([&](const base::Context&) {
      engine_started.set_value(StartEngine(deps, vars, engine_deps, model_url, tasks));
    });
  });
  // The engine is stopped in order before the process ends, so no thread of it outlives main.
  if (engine_starting) engine.wait();
  engine::StopFunc stop;
  {
    std::lock_guard lk(Slot().mu);
    stop = std::move(Slot().stop_engine);
  }
  if (stop) stop();
  if (!served) return Fail("serve: " + served.error().Message());
  return 0;
}

void RegisterServeCommands(ServeDeps deps) {
  // serve's options are read before the settings migration (the hook below), which refuses a bad
  // one; reading stops at the first word that is no option, and the words from there are ignored.
  RegisterCommand(
      "serve", [deps = std::move(deps)](const Words&, const base::env::Vars& vars) { return CmdServe(deps, vars); },
      OwnWords());
  Hooks().apply_serve_flags = [](const Words& args, Layer& vars) { return ReadServeFlags(args, ProcessEnv(), vars); };
  // These take no words of their own (doctor only --json) and ignore any others.
  RegisterCommand("start", CmdStartBg, OwnWords());
  RegisterCommand("stop", CmdStop, OwnWords());
  RegisterCommand("status", CmdStatus, OwnWords());
  RegisterCommand("doctor", CmdDoctor, OwnWords());
}

}  // namespace tovrani::cmd
