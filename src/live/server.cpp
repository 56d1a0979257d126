#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/env.hpp"
#include "auth/browser_session.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "live/live.hpp"
#include "live/models.hpp"
#include "live/product.hpp"
#include "live/runtime_settings.hpp"
#include "live/routes.hpp"
#include "net/middleware.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"
#include "procgroup/process.hpp"
#include "provider/ollama.hpp"
#include "runtime/local/detect.hpp"
#include "security/netacl/netacl.hpp"
#include "security/ratelimit/ratelimit.hpp"
#include "system/storage/bootstrap.hpp"
#include "trace/trace.hpp"

namespace tovrani::live {

namespace {

std::mutex g_mu;
std::map<std::string, net::Handler, std::less<>>& Slots() {
  static std::map<std::string, net::Handler, std::less<>> slots;
  return slots;
}
std::string g_bound_addr;
std::shared_ptr<auth::Guard> g_guard;

// The standard log: one line on standard error with the local date and time in front.
void StdLog(std::string_view line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  fmt::print(stderr, "{} {}\n", stamp, line);
  std::fflush(stderr);
}

net::Handler Unfilled(std::string path) {
  return [path = std::move(path)](net::ResponseWriter& w, net::Request&) {
    net::Error(w, path + " is not available in this build", 501);
  };
}

net::Handler SlotOr(const std::string& path) {
  std::lock_guard lk(g_mu);
  auto it = Slots().find(path);
  if (it != Slots().end() && it->second) return it->second;
  return Unfilled(path);
}

// The host[:port] of an Origin value ("http://a:1" → "a:1"); "" when it has no authority.
std::string OriginHost(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  return base::ToLower(rest);
}

// The cross-origin refusal, behind network admission. A browser request whose Origin names
// another host than the one it asked is refused: cross-site pages would otherwise reach every
// tool while no code is set. An Origin naming an accepted Host passes too, since a proxy in
// front may rewrite the Host header.
net::Handler CrossOrigin(std::function<auth::Creds()> load, std::string bind_host, net::Handler next) {
  return [load = std::move(load), bind_host = std::move(bind_host), next = std::move(next)](net::ResponseWriter& w,
                                                                                            net::Request& r) {
    const auto origins = r.header.Values("Origin");
    if (!origins.empty()) {
      const std::string host = base::ToLower(r.host);
      const std::string origin = origins.size() == 1 ? OriginHost(origins.front()) : "";
      const std::string origin_name = security::netacl::HostHeaderName(origin);
      const bool same = !host.empty() && origin == host;
      const bool accepted = !origin_name.empty() && security::netacl::AllowedHostValues(bind_host, load()).contains(origin_name);
      if (origins.size() > 1 || (!same && !accepted)) {
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(net::kStatusForbidden);
        (void)w.Write(kCrossOriginBody);
        return;
      }
    }
    next(w, r);
  };
}

std::vector<std::string> StartLines(const std::string& addr, const auth::Creds& creds, bool probes) {
  std::vector<std::string> lines;
  lines.push_back("tovrani serve → http://" + addr);
  runtime::local::GPU gpu{"cpu", "", 0, ""};
  bool ollama = false;
  bool claude = false;
  if (probes) {
    gpu = runtime::local::DetectGPU();
    provider::Ollama client;
    const std::string url = base::env::GetOr("TOVRANI_MODEL_URL");
    client.BaseURL = !url.empty() ? url : "http://127.0.0.1:11434";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    auto models = client.ListModels(ctx);
    cancel();
    ollama = models && !models->empty();
    claude = procgroup::LookPath("claude").has_value();
  }
  lines.push_back(fmt::format("  auth={} gpu={}({}) ollama={} claude={}", creds.api_token.empty() ? "false" : "true",
                              gpu.Vendor, gpu.Name, ollama ? "true" : "false", claude ? "true" : "false"));
  if (!gpu.Note.empty()) lines.push_back("  gpu: " + gpu.Note);
  return lines;
}

}  // namespace

void SetRouteHandler(std::string path, net::Handler h) {
  std::lock_guard lk(g_mu);
  Slots()[std::move(path)] = std::move(h);
}

net::Handler FilledRoute(std::string_view path) {
  std::lock_guard lk(g_mu);
  auto it = Slots().find(path);
  return it != Slots().end() ? it->second : nullptr;
}

std::string BoundAddr() {
  std::lock_guard lk(g_mu);
  return g_bound_addr;
}

std::shared_ptr<auth::Guard> CurrentGuard() {
  std::lock_guard lk(g_mu);
  return g_guard;
}

void WriteJSONStatus(net::ResponseWriter& w, int status, const base::json::Json& v) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(base::json::Marshal(v) + "\n");
}

std::string MarshalOrdered(const nlohmann::ordered_json& v) {
  std::string raw = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These bytes appear only inside strings in JSON text, so escaping them in place is exact.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void Logf(std::string_view source, std::string_view level, std::string_view message) {
  trace::LogLine line;
  line.Ts = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kLocal);
  line.Level = std::string(level);
  line.Source = std::string(source);
  line.Msg = std::string(message);
  brainlog::SetDataDir(auth::DataDir());
  brainlog::Append(level, source, message);
  trace::Default().Feed()->Publish("log", "", nullptr, nullptr, &line);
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

net::Handler SetupLock(net::Handler next, std::function<base::Result<auth::Creds>()> load) {
  return [next = std::move(next), load = std::move(load)](net::ResponseWriter& w, net::Request& r) {
    const auto checked = load();
    if (!checked) return auth::WriteSettingsUnreadable(w);
    const auth::Creds& creds = *checked;
    if (creds.api_token.empty() || auth::Matches(auth::BearerFrom(r), creds.api_token) ||
        auth::BrowserSessionValid(r, creds.api_token)) {
      next(w, r);
      return;
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(net::kStatusUnauthorized);
    (void)w.Write(kSetupLockedBody);
  };
}

base::Result<Web> Build(Config cfg) {
  if (!cfg.load_settings) cfg.load_settings = [] { return auth::LoadChecked(); };
  // Gates read the checked form; handlers behind them read the settings plain.
  const std::function<auth::Creds()> plain = [checked = cfg.load_settings] {
    return checked().value_or(auth::Creds{});
  };
  RegisterSignInRoutes(cfg.load_settings);
  RegisterSetupRoutes(cfg.load_settings);
  if (cfg.data_dir.empty()) cfg.data_dir = auth::DataDir();
  if (!cfg.now) cfg.now = [] { return std::chrono::system_clock::now(); };
  if (!cfg.engine_addr) {
    cfg.engine_addr = base::env::GetOr("TOVRANI_ENGINE_ADDR");
  }
  RegisterProductRoutes(cfg.data_dir, plain);
  RegisterModelRoutes(cfg.data_dir, plain);
  RegisterRuntimeRoutes();

  // 1. The application's tree.
  std::shared_ptr<const net::MemTree> dist = cfg.dist;
  if (!dist) dist = net::MemTree(EmbeddedFiles()).Sub("dist");
  if (!dist) return base::Fail("live: the embedded application has no dist folder");

  // 2. The bound address.
  {
    std::lock_guard lk(g_mu);
    g_bound_addr = cfg.addr;
  }

  // 3. An open box on the network is refused.
  if (auto now_creds = cfg.load_settings(); !IsLoopbackAddr(cfg.addr) && (!now_creds || now_creds->api_token.empty())) {
    return base::Failf(
        "refusing to bind non-loopback address {} with no api_token configured: complete setup on localhost first (an "
        "open box on the network exposes every tool)",
        base::QuoteGo(cfg.addr));
  }

  // 4. The data directory.
  if (auto manifest = system::storage::Bootstrap(cfg.data_dir); !manifest) {
    Logf("storage", "error", "storage bootstrap failed: " + manifest.error().Message());
    StdLog("tovrani storage bootstrap failed: " + manifest.error().Message());
  } else {
    SetManifest(*manifest);
    Logf("storage", "info", "storage ready: sessions.db, brain.db, models.db, vezi_traces.jsonl");
  }

  // 5. The code-graph freshness loop belongs to the code graph, which fills this hook.
  StartLumawebFreshness();

  // 7. The guard (the inner table's handlers may look it up).
  auto guard = std::make_shared<auth::Guard>(cfg.load_settings);
  {
    std::lock_guard lk(g_mu);
    g_guard = guard;
  }

  // 6. The inner table.
  auto inner = std::make_shared<net::ServeMux>();
  for (const auto& path : InnerRoutes()) {
    net::Handler h;
    if (path == "/events") {
      h = EventsHandler(cfg.ping_interval, cfg.now);
    } else if (path == "/api/delegate") {
      h = DelegateHandler();
    } else {
      h = SlotOr(path);
    }
    (void)inner->Handle(path, std::move(h));
  }

  // 8. The limiters, read once.
  const auth::Creds creds = guard->Creds();
  using security::ratelimit::ClampRate;
  using security::ratelimit::Limiter;
  auto general = std::make_shared<Limiter>(ClampRate(static_cast<int>(std::clamp<int64_t>(creds.rate_limit_general_per_min, -1, 1 << 30)), 60, 6000));
  auto authl = std::make_shared<Limiter>(ClampRate(static_cast<int>(std::clamp<int64_t>(creds.rate_limit_auth_per_min, -1, 1 << 30)), 8, 60));
  auto engine = std::make_shared<Limiter>(ClampRate(static_cast<int>(std::clamp<int64_t>(creds.rate_limit_engine_per_min, -1, 1 << 30)), 300, 20000));
  auto key = [guard](const net::Request& r) {
    return security::ratelimit::ClientIP(r, guard->Creds().trust_forwarded_for);
  };

  // 9. The outer table.
  auto outer = std::make_shared<net::ServeMux>();
  auto setup_load = cfg.load_settings;
  for (const auto& route : OuterRoutes()) {
    net::Handler h;
    if (route.path == "/api/access-log") {
      h = AccessLogHandler(cfg.data_dir);
    } else if (route.path == "/api/" || route.path == "/events") {
      h = inner->AsHandler();
    } else if (route.path == "/engine/") {
      h = net::StripPrefix("/engine", EngineProxy(*cfg.engine_addr, plain));
    } else if (route.path == "/") {
      h = net::FileServer(dist);
    } else {
      h = SlotOr(route.path);
    }
    h = net::CapBody(OuterBodyCap(route.path), std::move(h));
    switch (route.gate) {
      case Gate::kGuard: h = guard->Middleware(std::move(h)); break;
      case Gate::kSetupLock: h = SetupLock(std::move(h), setup_load); break;
      case Gate::kNone: break;
    }
    std::shared_ptr<Limiter> lim;
    switch (route.limiter) {
      case LimiterKind::kGeneral: lim = general; break;
      case LimiterKind::kAuth: lim = authl; break;
      case LimiterKind::kEngine: lim = engine; break;
      case LimiterKind::kNone: break;
    }
    if (lim) {
      // The middleware refers to its limiter; the closure keeps it alive.
      h = [lim, limited = lim->Middleware(key, std::move(h))](net::ResponseWriter& w, net::Request& r) { limited(w, r); };
    }
    (void)outer->Handle(route.path, std::move(h));
  }

  // 10. The start lines.
  Web web;
  web.guard = guard;
  web.start_lines = StartLines(cfg.addr, creds, cfg.probes);

  // 11. The pipeline: admission (host, client, device; then the cross-origin refusal), access
  // log, outer table.
  net::Handler pipeline = [inner, outer](net::ResponseWriter& w, net::Request& r) { outer->ServeHTTP(w, r); };
  pipeline = AccessLogMW(std::move(pipeline), cfg.data_dir, cfg.now);
  std::string bind_host;
  if (std::string port; !security::ratelimit::SplitHostPort(cfg.addr, &bind_host, &port)) bind_host.clear();
  auto admission_load = [guard] { return guard->Creds(); };
  pipeline = CrossOrigin(admission_load, bind_host, std::move(pipeline));
  pipeline = security::netacl::Middleware(admission_load, bind_host, std::move(pipeline));
  web.handler = std::move(pipeline);
  return web;
}

base::Status Serve(std::string_view addr) {
  Config cfg;
  cfg.addr = std::string(addr);
  auto web = Build(std::move(cfg));
  if (!web) return base::Fail(web.error());
  for (const auto& line : web->start_lines) StdLog(line);
  net::Server server(web->handler);
  if (auto st = server.Listen(addr); !st) return st;
  return server.Serve();
}

}  // namespace tovrani::live
