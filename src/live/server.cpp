#include "net/server.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "auth/browser_session.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "live/live.hpp"
#include "live/models.hpp"
#include "live/product.hpp"
#include "live/routes.hpp"
#include "live/runtime_settings.hpp"
#include "net/middleware.hpp"
#include "net/mux.hpp"
#include "procgroup/process.hpp"
#include "provider/ollama.hpp"
#include "runtime/local/detect.hpp"
#include "runtime/local/spawn.hpp"
#include "security/netacl/netacl.hpp"
#include "security/ratelimit/ratelimit.hpp"
#include "system/storage/bootstrap.hpp"
#include "trace/trace.hpp"

namespace tovrani::live {


namespace {

// An Origin value taken apart: "http://Box:8810" → scheme "http", authority "box:8810", name
// "box", port 8810 (the scheme's own port when none is written). nullopt for anything else
// than a scheme, "://" and a host with an optional port ("null" included).
struct Origin {
  std::string scheme, authority, name;
  int port = 0;
};
// A port written in decimal, 1 to 65535; 0 for anything else.
int PortNumber(std::string_view digits) {
  int n = 0;
  if (digits.empty() || digits.size() > 5) return 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && p == digits.data() + digits.size() && n >= 1 && n <= 65535 ? n : 0;
}

std::optional<Origin> ParseOrigin(std::string_view value) {
  const auto sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = base::ToLower(value.substr(0, sep));
  const std::string_view authority = value.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@\\ \t") != std::string_view::npos) return std::nullopt;
  o.authority = base::ToLower(authority);
  o.name = security::netacl::HostHeaderName(authority);
  std::string_view after = authority;  // what follows the host
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    after = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (o.name.empty()) return std::nullopt;
  if (after.empty()) {
    o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
    return o.port ? std::optional(o) : std::nullopt;
  }
  if (after.front() != ':') return std::nullopt;
  o.port = PortNumber(after.substr(1));
  return o.port ? std::optional(o) : std::nullopt;
}

// The port a request reached (its connection's local port); 0 when unknown.
int ServedPort(const net::Request& r) {
  std::string host, port;
  if (!security::ratelimit::SplitHostPort(r.local_addr, &host, &port)) return 0;
  return PortNumber(port);
}

// The cross-origin refusal, behind network admission. A browser names the page a request comes
// from in Origin; a page of another origin (another scheme, host or port: a local dev server
// on 127.0.0.1:3000 shares the owner's cookie) is refused. The page's origin must be this
// server as the request reached it: its scheme and port, and the Host it asked for or an
// accepted host name (a proxy in front may rewrite the Host header).
net::Handler CrossOrigin(std::function<auth::Creds()> load, std::string bind_host, net::Handler next) {
  return [load = std::move(load), bind_host = std::move(bind_host), next = std::move(next)](net::ResponseWriter& w,
                                                                                            net::Request& r) {
    const auto origins = r.header.Values("Origin");
    if (!origins.empty()) {
      const auto o = origins.size() == 1 ? ParseOrigin(origins.front()) : std::nullopt;
      const bool same_server = o && o->scheme == (r.tls ? "https" : "http") && o->port == ServedPort(r) &&
                               (o->authority == base::ToLower(r.host) ||
                                security::netacl::AllowedHostValues(bind_host, load()).contains(o->name));
      if (!same_server) {
        net::WriteJSONExact(w, net::kStatusForbidden, kCrossOriginBody);
        return;
      }
    }
    next(w, r);
  };
}

// The lines after the address line, which names the address the listener actually bound.
std::vector<std::string> StartLines(const base::Context& ctx, const Server& s, const auth::Creds& creds) {
  const std::string& model_url = s.model_url;
  const bool probes = s.deps.probes;
  std::vector<std::string> lines;
  runtime::local::GPU gpu{"cpu", "", 0, ""};
  bool ollama = false;
  bool claude = false;
  if (probes) {
    gpu = runtime::local::DetectGPU();
    provider::Ollama client{nullptr};  // lists models only: it never chats, so it needs no timers
    client.BaseURL = model_url;
    auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(2));
    auto models = client.ListModels(limited);
    cancel();
    ollama = models && !models->empty();
    claude = s.LookPath("claude").has_value();
  }
  lines.push_back(fmt::format("  auth={} gpu={}({}) ollama={} claude={}", creds.api_token.empty() ? "false" : "true",
                              gpu.Vendor, gpu.Name, ollama ? "true" : "false", claude ? "true" : "false"));
  if (!gpu.Note.empty()) lines.push_back("  gpu: " + gpu.Note);
  return lines;
}

}  // namespace

void Logf(const brainlog::Log& log, std::string_view source, std::string_view level, std::string_view message) {
  log.Append(level, source, message);
}

Server::Server(Deps d)
    : deps(std::move(d)),
      store(deps.data_dir, base::secret::KeyPath(deps.env)),
      sessions(std::make_shared<auth::BrowserSessionStore>(
          [path = auth::BrowserSessionsPath(deps.data_dir)] { return path; }, base::NowUnixSec)),
      activity(std::make_shared<const brainlog::Log>(deps.data_dir)) {
  model_jobs.log = activity;
  if (deps.local_models) cluster.backends.local = deps.local_models;
  cluster.backends.peers = deps.peers;
  cluster.backends.servers = deps.servers;
}

const AgentServices& Server::Agents() const {
  std::call_once(agents_once_, [this] {
    AgentServices a = deps.agents;
    a.cli_agents = Engine().cli_agents;
    agents_ = WithDefaults(std::move(a), deps.tool_path);
  });
  return agents_;
}

base::Result<std::string> Server::LookPath(std::string_view name) const {
  return procgroup::LookPath(name, deps.env.GetOr("PATH"));
}

security::tailscale::Options Server::Tailnet() const {
  security::tailscale::Options o;
  o.vars = deps.env;
  return o;
}

bool IsLoopbackAddr(std::string_view addr) {
  std::string host, port;
  if (!security::ratelimit::SplitHostPort(addr, &host, &port)) return false;
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

net::Handler SetupLock(net::Handler next, std::function<base::Result<auth::Creds>()> load,
                       std::shared_ptr<auth::BrowserSessionStore> sessions) {
  return [next = std::move(next), load = std::move(load), sessions = std::move(sessions)](net::ResponseWriter& w,
                                                                                          net::Request& r) {
    const auto checked = load();
    if (!checked) return auth::WriteSettingsUnreadable(w);
    const auth::Creds& creds = *checked;
    if (creds.api_token.empty() || auth::Matches(auth::BearerFrom(r), creds.api_token) ||
        sessions->Valid(r, creds.api_token)) {
      next(w, r);
      return;
    }
    net::WriteJSONExact(w, net::kStatusUnauthorized, kSetupLockedBody);
  };
}

namespace {

// The defaults of the fields left empty, from the record's variables.
void FillDefaults(Deps& d) {
  if (d.data_dir.empty()) d.data_dir = auth::DataDir(d.env);
  if (!d.load_settings) {
    d.load_settings = [store = auth::Store(d.data_dir, base::secret::KeyPath(d.env))] { return store.LoadChecked(); };
  }
  if (!d.now) d.now = [] { return std::chrono::system_clock::now(); };
  if (!d.engine_addr) d.engine_addr = d.env.GetOr("TOVRANI_ENGINE_ADDR");
  if (!d.model_url) {
    std::string url(base::TrimSpace(d.env.GetOr("TOVRANI_MODEL_URL")));
    d.model_url = url.empty() ? "http://127.0.0.1:11434" : url;
  }
  if (!d.dist) d.dist = net::MemTree(EmbeddedFiles()).Sub("dist");
  if (!d.local_models) {
    const auth::Creds c = auth::Store(d.data_dir, base::secret::KeyPath(d.env)).Load();
    d.local_models = std::make_shared<runtime::local::Configured>(c.llama_server_bin, c.llama_model);
  }
  if (!d.traces) d.traces = trace::Store::Open(d.data_dir, std::make_shared<trace::Bus>());
  if (!d.tailnet_daemon) d.tailnet_daemon = security::netacl::Options{};
  if (!d.tool_path) d.tool_path = std::shared_ptr<toolpath::Search>(&toolpath::Process(), [](toolpath::Search*) {});
  if (!d.shells) d.shells = std::make_shared<shellx::Shells>();
  if (!d.peers) d.peers = std::make_shared<runtimes::Peers>();
  if (!d.servers) d.servers = std::make_shared<runtime::local::Servers>();
  if (!d.engine.valid()) {
    std::promise<EngineParts> given;
    given.set_value({*d.engine_addr, d.engine_handler, d.agents.cli_agents, d.plans});
    d.engine = given.get_future().share();
  }
}

// The rate limiters, read once from the settings.
struct Limiters {
  std::shared_ptr<security::ratelimit::Limiter> general, auth, engine;
};
Limiters MakeLimiters(const auth::Creds& creds) {
  using security::ratelimit::ClampRate;
  using security::ratelimit::Limiter;
  auto rate = [](int64_t v, int def, int max) {
    return ClampRate(static_cast<int>(std::clamp<int64_t>(v, -1, 1 << 30)), def, max);
  };
  return {std::make_shared<Limiter>(rate(creds.rate_limit_general_per_min, 60, 6000)),
          std::make_shared<Limiter>(rate(creds.rate_limit_auth_per_min, 8, 60)),
          std::make_shared<Limiter>(rate(creds.rate_limit_engine_per_min, 300, 20000))};
}

// A route's handler behind its access gate and rate limiter.
net::Handler Wrap(const Server& s, const Limiters& lims, LimiterKind limiter, Gate gate, net::Handler h) {
  switch (gate) {
    case Gate::kGuard: h = s.guard->Middleware(std::move(h)); break;
    case Gate::kSetupLock: h = SetupLock(std::move(h), s.deps.load_settings, s.sessions); break;
    case Gate::kNone: break;
  }
  std::shared_ptr<security::ratelimit::Limiter> lim;
  switch (limiter) {
    case LimiterKind::kGeneral: lim = lims.general; break;
    case LimiterKind::kAuth: lim = lims.auth; break;
    case LimiterKind::kEngine: lim = lims.engine; break;
    case LimiterKind::kNone: break;
  }
  if (!lim) return h;
  auto key = [guard = s.guard](const net::Request& r) {
    return security::ratelimit::ClientIP(r, guard->Creds().trust_forwarded_for);
  };
  // The middleware refers to its limiter; the closure keeps it alive.
  return
      [lim, limited = lim->Middleware(key, std::move(h))](net::ResponseWriter& w, net::Request& r) { limited(w, r); };
}

// The route table served. The guarded routes under the general limiter share one guard and that
// limiter in front of a mux of their own, mounted at the API subtree (so an unknown "/api/…" path
// meets the guard before its 404) and at each such route outside it; a mount takes the largest
// body of its routes.
net::Handler Routes(const ServerPtr& s, const Limiters& lims) {
  auto inner = std::make_shared<net::ServeMux>();
  auto outer = std::make_shared<net::ServeMux>();
  std::map<std::string, std::size_t> mounts;
  for (auto& route : RouteTable(s)) {
    net::Handler h = route.handler ? net::Checked({.methods = std::move(route.methods.list),
                                                   .refusal = std::move(route.methods.refusal),
                                                   .body = route.body},
                                                  std::move(route.handler))
                                   : net::Unavailable(route.pattern);
    if (route.limiter == LimiterKind::kGeneral && route.gate == Gate::kGuard) {
      const std::size_t cap = route.body_cap ? route.body_cap : kGuardedBodyCap;
      auto& mount = mounts[route.pattern.starts_with(kAPISubtree) ? std::string(kAPISubtree) : route.pattern];
      mount = std::max(mount, cap);
      (void)inner->Handle(route.pattern, net::CapBody(cap, std::move(h)));
    } else {
      h = net::CapBody(route.body_cap ? route.body_cap : net::kDefaultBodyCap, std::move(h));
      (void)outer->Handle(route.pattern, Wrap(*s, lims, route.limiter, route.gate, std::move(h)));
    }
  }
  for (const auto& [mount, cap] : mounts) {
    net::Handler h = net::CapBody(cap, inner->AsHandler());
    (void)outer->Handle(mount, Wrap(*s, lims, LimiterKind::kGeneral, Gate::kGuard, std::move(h)));
  }
  // AsHandler refers to its mux; the closure keeps both alive.
  return [inner, outer](net::ResponseWriter& w, net::Request& r) { outer->ServeHTTP(w, r); };
}

}  // namespace

base::Result<Web> Build(Deps deps) {
  FillDefaults(deps);
  if (!deps.dist) return base::Fail("live: the embedded application has no dist folder");

  // An open box on the network is refused.
  if (auto now_creds = deps.load_settings();
      !IsLoopbackAddr(deps.addr) && (!now_creds || now_creds->api_token.empty())) {
    return base::Failf(
        "refusing to bind non-loopback address {} with no api_token configured: complete setup on localhost first (an "
        "open box on the network exposes every tool)",
        base::QuoteGo(deps.addr));
  }

  auto server = std::make_shared<Server>(std::move(deps));
  const Deps& d = server->deps;
  server->model_url = *d.model_url;
  server->settings = [load = d.load_settings] { return load().value_or(auth::Creds{}); };
  while (server->model_url.ends_with('/')) server->model_url.pop_back();

  // The data directory.
  if (auto manifest = system::storage::Bootstrap(d.data_dir); !manifest) {
    Logf(*server->activity, "storage", "error", "storage bootstrap failed: " + manifest.error().Message());
    StdLog("tovrani storage bootstrap failed: " + manifest.error().Message());
  } else {
    server->SetManifest(*manifest);
    Logf(*server->activity, "storage", "info", "storage ready: sessions.db, brain.db, models.db, vezi_traces.jsonl");
  }

  // The code-graph freshness loop belongs to the code graph, which fills this hook.
  if (d.code_graph_freshness) {
    d.code_graph_freshness();
  } else {
    server->startLumawebFreshness();
  }

  server->guard = std::make_shared<auth::Guard>(
      d.load_settings, server->sessions,
      [path = auth::Store(d.data_dir, {}).ConfigPath()] { return auth::FileVersion(path); });
  const auth::Creds creds = server->guard->Creds();
  net::Handler pipeline = Routes(server, MakeLimiters(creds));

  Web web;
  web.guard = server->guard;
  web.server = server;

  // The pipeline: admission (host, client, device; then the cross-origin refusal), access
  // log, route table.
  pipeline = AccessLogMW(std::move(pipeline), d.data_dir, d.now);
  std::string bind_host;
  if (std::string port; !security::ratelimit::SplitHostPort(d.addr, &bind_host, &port)) bind_host.clear();
  auto admission_load = [guard = server->guard] { return guard->Creds(); };
  pipeline = CrossOrigin(admission_load, bind_host, std::move(pipeline));
  pipeline = security::netacl::Middleware(admission_load, bind_host, std::move(pipeline), *d.tailnet_daemon);
  web.handler = std::move(pipeline);
  return web;
}

base::Status Serve(Deps deps, net::Server& server, const std::function<void()>& serving) {
  auto web = Build(std::move(deps));
  if (!web) return base::Fail(web.error());
  server.handler = web->handler;
  // Port 0 binds a port of the kernel's choosing: the start line and the links the routes hand
  // out name the one a browser can open. No handler runs before Serve, so this write races none.
  web->server->deps.addr = server.Addr();
  StdLog("tovrani serve → http://" + web->server->deps.addr);
  // The probes take longer than a first answer; their lines follow once they are done.
  (void)web->server->tasks.Go([s = web->server.get()](const base::Context& ctx) {
    for (const auto& line : StartLines(ctx, *s, s->guard->Creds())) StdLog(line);
  });
  if (serving) serving();
  return server.Serve();
}

}  // namespace tovrani::live
