#include "gateway/gateway.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <thread>

#include "auth/auth.hpp"
#include "auth/guard.hpp"
#include "gateway/attachments.hpp"
#include "gateway/request_util.hpp"
#include "net/middleware.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"

namespace tovrani::gateway {

std::atomic<bool> AllowInsecureBind{false};

namespace {

constexpr std::string_view kBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // "•••"

std::pair<std::string, std::string> SplitHostPort(std::string_view addr, bool& ok) {
  ok = false;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return {};
    ok = true;
    return {std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return {};  // bare IPv6 needs brackets
  ok = true;
  return {std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

bool LoopbackHost(std::string_view host) {
  if (base::ToLower(host) == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The host part of a Host header ("h:1", "[::1]:1", "h").
std::string HostOnly(std::string_view host) {
  bool ok = false;
  auto [h, port] = SplitHostPort(host, ok);
  if (ok) return h;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

OrderedJson RawSchema(const std::string& text) {
  if (text.empty()) return nullptr;
  return base::json::ParseOrdered(text).value_or(nullptr);
}

OrderedJson ToolView(const mcpclient::ToolSchema& t) {
  return base::json::ParseOrdered(mcpclient::MarshalTool(t)).value_or(OrderedJson{{"name", t.Name}});
}

std::vector<std::string> SortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

}  // namespace

bool Method(net::ResponseWriter& w, const net::Request& r, std::string_view want) {
  if (r.method == want) return true;
  net::Error(w, want == "POST" ? "POST only" : "GET only", net::kStatusMethodNotAllowed);
  return false;
}

// The body as one JSON object; nullopt when it is empty, not JSON or not an object.
std::optional<Json> ReadObject(net::Request& r) {
  auto body = r.ReadAll();
  if (!body) return std::nullopt;
  return base::json::ParseObject(*body);
}

// A key that must be a string when present (null counts as absent).
bool OptString(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool OptBool(const Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool IsLoopback(std::string_view addr) {
  bool ok = false;
  auto [host, port] = SplitHostPort(addr, ok);
  if (!ok || host.empty()) return false;
  return LoopbackHost(host);
}

void WriteJSON(net::ResponseWriter& w, const Json& v, int status) { net::WriteJSON(w, status, v); }

void WriteJSON(net::ResponseWriter& w, const OrderedJson& v, int status) { net::WriteJSON(w, status, v); }

net::Middleware TokenAuth(std::function<base::Result<std::string>()> token,
                          std::function<void(const std::string&)> logf) {
  auto once = std::make_shared<std::once_flag>();
  return [token = std::move(token), logf = std::move(logf), once](net::Handler next) -> net::Handler {
    return [token, logf, once, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      auto current = token ? token() : base::Result<std::string>(std::string());
      if (!current) return auth::WriteSettingsUnreadable(w);
      std::string code(base::TrimSpace(*current));
      if (code.empty()) {
        std::call_once(*once, [&] {
          if (logf) {
            logf(
                "engine gateway is UNAUTHENTICATED: no device token configured yet — complete setup; every local "
                "process can reach the tools until then");
          }
        });
        next(w, r);
        return;
      }
      std::string presented;
      std::string authz = r.header.Get("Authorization");
      if (base::HasPrefix(authz, "Bearer ")) {
        presented = authz.substr(7);
      } else {
        presented = r.header.Get("X-Tovrani-Token");
      }
      if (!presented.empty() && auth::Matches(presented, code)) {
        next(w, r);
        return;
      }
      WriteJSON(w,
                Json{{"error", "unauthorized"},
                     {"hint",
                      "engine calls need the device token (Authorization: Bearer …); Tovrani's own CLI and UI "
                      "attach it automatically"}},
                net::kStatusUnauthorized);
    };
  };
}

net::Middleware CrossSite(std::function<std::string()> token) {
  return [token = std::move(token)](net::Handler next) -> net::Handler {
    return [token, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      if (r.header.Has("Origin")) {
        std::string origin = r.header.Get("Origin");
        std::string host;
        if (auto p = origin.find("://"); p != std::string::npos) {
          host = origin.substr(p + 3);
          if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
        }
        if (host.empty() || base::ToLower(host) != base::ToLower(r.host)) {
          net::Error(w, "cross-origin request refused", net::kStatusForbidden);
          return;
        }
      }
      std::string code(base::TrimSpace(token ? token() : std::string()));
      if (code.empty() && !LoopbackHost(HostOnly(r.host))) {
        // Without a code, a foreign Host is a page that rebound its own name onto loopback.
        net::Error(w, "host not accepted while no access code is set", 421);
        return;
      }
      next(w, r);
    };
  };
}

bool LooksSecretFlag(std::string_view lowered) {
  for (std::string_view word : {"key", "token", "secret", "password", "passwd", "auth", "credential"}) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> MaskCommandSecrets(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool mask_next = false;
  for (const auto& a : args) {
    if (mask_next) {
      out.emplace_back(kBullets);
      mask_next = false;
      continue;
    }
    auto eq = a.find('=');
    if (eq != std::string::npos && eq > 0 && LooksSecretFlag(base::ToLower(a.substr(0, eq)))) {
      out.push_back(a.substr(0, eq + 1) + std::string(kBullets));
      continue;
    }
    if (!a.empty() && a[0] == '-' && LooksSecretFlag(base::ToLower(a))) mask_next = true;
    out.push_back(a);
  }
  return out;
}

std::string MaskURLSecrets(std::string_view url) {
  std::string u(url);
  auto scheme = u.find("://");
  std::size_t auth_start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t auth_end = u.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = u.size();
  if (auto at = u.rfind('@', auth_end); at != std::string::npos && at >= auth_start) {
    std::string userinfo = u.substr(auth_start, at - auth_start);
    auto colon = userinfo.find(':');
    std::string masked =
        colon == std::string::npos ? std::string(kBullets) : userinfo.substr(0, colon + 1) + std::string(kBullets);
    u = u.substr(0, auth_start) + masked + u.substr(at);
  }
  auto q = u.find('?');
  if (q == std::string::npos) return u;
  auto hash = u.find('#', q);
  std::string query = u.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string out = u.substr(0, q + 1);
  std::size_t pos = 0;
  bool first = true;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!first) out += "&";
    first = false;
    auto eq = pair.find('=');
    out += eq == std::string::npos ? pair : pair.substr(0, eq + 1) + std::string(kBullets);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  if (hash != std::string::npos) out += u.substr(hash);
  return out;
}

// The console page; any other path under it is not found.
constexpr std::string_view kIndexPath = "/";

net::Route Gateway::route(std::string_view pattern, Member m, std::size_t body_cap) {
  return {std::string(pattern), body_cap, [this, m](net::ResponseWriter& w, net::Request& r) { (this->*m)(w, r); }};
}

std::vector<net::Route> Gateway::coreRoutes() {
  using G = Gateway;
  return {
      route(kIndexPath, &G::handleIndex),
      route("/healthz", &G::handleHealthz),
      route("/api/state", &G::handleState),
      route("/api/services", &G::handleServices),
      route("/api/services/stop", &G::handleServiceStop),
      route("/api/surfaces", &G::handleSurfaces),
      route("/api/tools", &G::handleTools),
      route("/api/tools/toggle", &G::handleToolToggle),
      route("/api/call", &G::handleCall, kTurnBodyCap),
      route("/api/authz/tools", &G::handleAuthzTools),
      route("/api/model/ready", &G::handleModelReady),
      route("/api/model/stop", &G::handleModelStop),
      route("/api/models/state", &G::handleModelStates),
      route("/api/project/root", &G::handleProjectRoot),
      route("/api/config", &G::handleConfig),
  };
}

std::vector<net::Route> Gateway::RouteTable() {
  using G = Gateway;
  std::vector<net::Route> table;
  for (auto section :
       {&G::coreRoutes, &G::mcpRoutes, &G::channelRoutes, &G::skillRoutes, &G::attachmentRoutes, &G::chatRoutes,
        &G::settingsRoutes, &G::runtimeRoutes, &G::agentRoutes, &G::agentTalkRoutes, &G::notificationRoutes}) {
    for (auto& r : (this->*section)()) table.push_back(std::move(r));
  }
  for (auto& r : streams::Routes(Streams)) table.push_back(std::move(r));
  return table;
}

std::vector<std::string> RoutePatterns() {
  Gateway bare;
  std::vector<std::string> out;
  for (const auto& r : bare.RouteTable()) out.push_back(r.pattern);
  return out;
}

void Gateway::handleHealthz(net::ResponseWriter& w, net::Request&) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write("ok");
}

net::Handler Gateway::BuildHandler() {
  auto mux = std::make_shared<net::ServeMux>();
  for (auto& route : RouteTable()) {
    net::Handler h = route.handler ? std::move(route.handler) : net::Unavailable(route.pattern);
    (void)mux->Handle(route.pattern, net::CapBody(route.body_cap, std::move(h)));
  }
  net::Handler handler = [mux](net::ResponseWriter& w, net::Request& r) { mux->ServeHTTP(w, r); };
  if (Auth) handler = Auth(std::move(handler));
  return CrossSite(Token)(std::move(handler));
}

base::Result<std::string> Gateway::Start(const std::string& addr) {
  const bool loopback = IsLoopback(addr);
  if (!loopback && !AllowInsecureBind.load()) {
    return base::Fail(base::Errorf(
        "refusing non-loopback engine bind {}: the engine is a loopback-only internal lane — expose it through the "
        "product server's authenticated /engine proxy, or pass --insecure to accept the risk",
        base::QuoteGo(addr)));
  }
  const auto code = [this] { return std::string(base::TrimSpace(Token ? Token() : std::string())); };
  if (!loopback && code().empty()) {
    return base::Fail(base::Errorf("refusing non-loopback engine bind {} without an access code: complete setup first",
                                   base::QuoteGo(addr)));
  }
  net::Handler handler = BuildHandler();
  if (!loopback) {
    // A listener off loopback never runs open, also when the code is cleared after start.
    handler = [code, next = std::move(handler)](net::ResponseWriter& w, net::Request& r) {
      if (code().empty()) {
        WriteJSON(w, Json{{"error", "unauthorized"}, {"hint", "set an access code before using a non-loopback engine"}},
                  net::kStatusUnauthorized);
        return;
      }
      next(w, r);
    };
  }
  served_ = handler;
  auto server = std::make_shared<net::Server>(std::move(handler));
  if (auto st = server->Listen(addr); !st) return base::Fail(st.error());
  if (auto st = server->Start(); !st) return base::Fail(st.error());
  std::string bound = server->Addr();
  server_ = std::move(server);
  return "http://" + bound;
}

Gateway::~Gateway() {
  if (server_) server_->Stop();
  WaitTurns();
}

void Gateway::spawn(std::function<void()> fn) {
  turns_.Go([fn = std::move(fn)](const base::Context&) { fn(); });
}

void Gateway::WaitTurns() { turns_.Wait(); }

void Gateway::publish(const std::string& topic, Json data) {
  if (Bus) Bus->Publish(topic, "", std::move(data));
}

// ---------------------------------------------------------------- core routes

void Gateway::handleIndex(net::ResponseWriter& w, net::Request& r) {
  if (r.path != kIndexPath) {
    net::NotFound(w, r);
    return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(kConsolePage);
}

std::string Gateway::StoreState() const {
  if (!StoreError.empty()) return StoreError;
  return Sessions ? Sessions->WriteError() : std::string();
}

void Gateway::handleState(net::ResponseWriter& w, net::Request&) {
  int services = 0, running = 0, tools = 0;
  if (Reg) {
    for (const auto& s : Reg->List()) {
      ++services;
      if (s.Status == "running") ++running;
      tools += static_cast<int>(s.ToolsView().size());
    }
  }
  const std::string store_error = StoreState();
  Json store{{"state", store_error.empty() ? "ok" : "down"}};
  if (!store_error.empty()) store["error"] = store_error;
  WriteJSON(w, Json{{"app", "tovrani-engine"},
                    {"version", Version},
                    {"services", services},
                    {"running", running},
                    {"tools", tools},
                    {"dev", Dev},
                    {"store", std::move(store)}});
}

void Gateway::handleServices(net::ResponseWriter& w, net::Request&) {
  OrderedJson out = OrderedJson::array();
  if (Reg) {
    for (const auto& s : Reg->List()) {
      OrderedJson spec;
      spec["id"] = s.Spec.ID;
      spec["kind"] = s.Spec.Kind;
      if (!s.Spec.Command.empty()) spec["command"] = MaskCommandSecrets(s.Spec.Command);
      if (!s.Spec.Dir.empty()) spec["dir"] = s.Spec.Dir;
      if (!s.Spec.Surface.empty()) spec["surface"] = s.Spec.Surface;
      spec["enabled"] = s.Spec.Enabled;
      if (!s.Spec.URL.empty()) spec["url"] = MaskURLSecrets(s.Spec.URL);
      if (!s.Spec.Env.empty()) spec["env_keys"] = SortedKeys(s.Spec.Env);
      if (!s.Spec.Headers.empty()) spec["header_keys"] = SortedKeys(s.Spec.Headers);
      if (s.Spec.OAuth) spec["oauth"] = true;
      OrderedJson v;
      v["spec"] = std::move(spec);
      v["status"] = s.Status;
      if (s.PID != 0) v["pid"] = s.PID;
      v["restarts"] = s.Restarts;
      if (!s.Error.empty()) v["error"] = s.Error;
      if (!s.ToolsView().empty()) {
        OrderedJson tools = OrderedJson::array();
        for (const auto& t : s.ToolsView()) tools.push_back(ToolView(t));
        v["tools"] = std::move(tools);
      }
      out.push_back(std::move(v));
    }
  }
  WriteJSON(w, out);
}

void Gateway::handleSurfaces(net::ResponseWriter& w, net::Request&) {
  Json out = Json::object();
  if (Reg) {
    for (const auto& s : Reg->List()) {
      Json names = Json::array();
      for (const auto& t : s.ToolsView()) names.push_back(t.Name);
      std::string surface = s.Spec.Surface.empty() ? "plugin" : s.Spec.Surface;
      out[surface].push_back(Json{{"service", s.Spec.ID}, {"status", s.Status}, {"tools", std::move(names)}});
    }
  }
  WriteJSON(w, out);
}

void Gateway::handleTools(net::ResponseWriter& w, net::Request&) {
  OrderedJson rows = OrderedJson::array();
  if (Reg) {
    for (const auto& s : Reg->List()) {
      for (const auto& t : s.ToolsView()) {
        OrderedJson row;
        row["service"] = s.Spec.ID;
        row["name"] = t.Name;
        row["description"] = t.Description;
        row["enabled"] = Reg->ToolEnabled(t.Name);
        if (!t.InputSchema.empty()) row["inputSchema"] = RawSchema(t.InputSchema);
        row["service_status"] = s.Status;
        row["service_live"] = s.Status == "running";
        rows.push_back(std::move(row));
      }
    }
  }
  if (rows.empty()) {
    WriteJSON(w, OrderedJson(nullptr));
    return;
  }
  WriteJSON(w, rows);
}

void Gateway::handleToolToggle(net::ResponseWriter& w, net::Request& r) {
  if (!Method(w, r, "POST")) return;
  auto body = ReadObject(r);
  std::string tool, service;
  bool enabled = false;
  if (!body || !OptString(*body, "tool", tool) || !OptString(*body, "service", service) ||
      !OptBool(*body, "enabled", enabled) || (tool.empty() && service.empty()) || !Reg) {
    net::Error(w, "body must be {tool, enabled} or {service, enabled}", net::kStatusBadRequest);
    return;
  }
  if (!service.empty()) {
    auto [count, found] = Reg->SetServiceToolsEnabled(service, enabled);
    if (!found) {
      net::Error(w, "unknown service", net::kStatusNotFound);
      return;
    }
    Json data{{"service", service}, {"enabled", enabled}, {"count", count}};
    publish("tool.toggled", data);
    WriteJSON(w, data);
    return;
  }
  if (!Reg->SetToolEnabled(tool, enabled)) {
    net::Error(w, "unknown tool", net::kStatusNotFound);
    return;
  }
  Json data{{"tool", tool}, {"enabled", enabled}};
  publish("tool.toggled", data);
  WriteJSON(w, data);
}

void Gateway::handleCall(net::ResponseWriter& w, net::Request& r) {
  if (!Method(w, r, "POST")) return;
  auto body = ReadObject(r);
  std::string tool;
  if (!body || !OptString(*body, "tool", tool) || tool.empty()) {
    net::Error(w, "body must be {tool, args}", net::kStatusBadRequest);
    return;
  }
  Json args = Json::object();
  if (auto it = body->find("args"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) {
      net::Error(w, "body must be {tool, args}", net::kStatusBadRequest);
      return;
    }
    args = *it;
  }
  std::string session;
  if (auto it = args.find(supervisor::kSessionArg); it != args.end() && it->is_string())
    session = it->get<std::string>();
  std::optional<authz::Subject> subject;
  if (!session.empty()) subject = authz::Sessions().Get(session);
  if (!subject || !Sup) {
    OrderedJson refusal;
    refusal["tool"] = tool;
    refusal["error"] = authz::NoSubject(tool).Message;
    refusal["reason"] = authz::kNoSubject;
    WriteJSON(w, refusal, net::kStatusForbidden);
    return;
  }
  subject->Origin = "api";
  auto start = std::chrono::steady_clock::now();
  auto res = Sup->CallToolFor(r.ctx, tool, args, *subject);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  OrderedJson out;
  out["tool"] = tool;
  out["ms"] = ms;
  out["result"] = res.Text;
  if (res.Err) {
    out["error"] = res.Err->Message();
    if (const auto* d = authz::AsDenied(*res.Err)) out["reason"] = d->Decision.Reason;
  }
  WriteJSON(w, out);
}

void Gateway::handleAuthzTools(net::ResponseWriter& w, net::Request& r) {
  if (!Method(w, r, "GET")) return;
  std::string session(base::TrimSpace(r.QueryValue("session")));
  std::optional<authz::Subject> found;
  if (!session.empty()) found = authz::Sessions().Get(session);
  authz::Subject subject;
  if (found) {
    subject = *found;
  } else {
    subject.Session = session;
  }
  subject.Origin = "mcp";
  std::shared_ptr<const authz::Policy> policy = Policy;
  if (!policy) {
    auto reg = Reg ? Reg : std::make_shared<registry::Registry>();
    policy = std::make_shared<authz::Policy>(std::shared_ptr<const authz::State>(
        new authz::RegistryState(reg.get()), [reg](const authz::State* s) { delete s; }));
  }
  auto offered = policy->Offer(subject);
  std::sort(offered.begin(), offered.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  Json tools = Json::array(), pre = Json::array(), denied = Json::object();
  for (const auto& o : offered) {
    tools.push_back(o.Name);
    if (o.ReadOnly || !o.Destructive) pre.push_back(o.Name);
  }
  for (const auto& [name, d] : policy->Explain(subject)) {
    if (!d.OK) denied[name] = d.Message;
  }
  int granted = subject.Allow ? static_cast<int>(subject.Allow->size()) : 0;
  WriteJSON(w, Json{{"session", session},
                    {"known", found.has_value()},
                    {"approval_mode", found ? subject.ApprovalMode : ""},
                    {"tools", tools},
                    {"pre_allow", pre},
                    {"denied", denied},
                    {"origin", "mcp"},
                    {"granted", granted},
                    {"restricted", subject.Allow.has_value()}});
}

void Gateway::handleServiceStop(net::ResponseWriter& w, net::Request& r) {
  if (!Method(w, r, "POST")) return;
  auto body = ReadObject(r);
  std::string id;
  if (!body || !OptString(*body, "id", id) || id.empty()) {
    net::Error(w, "body must be {id}", net::kStatusBadRequest);
    return;
  }
  if (Sup) Sup->Stop(id);
  WriteJSON(w, Json{{"status", "ok"}});
}

void Gateway::handleModelReady(net::ResponseWriter& w, net::Request& r) {
  if (!Method(w, r, "POST")) return;
  if (!Chat) {
    WriteJSON(w, Json{{"status", "chat disabled"}});
    return;
  }
  std::string model;
  if (auto body = ReadObject(r)) {
    if (!OptString(*body, "model", model)) model.clear();
  }
  auto chat = Chat;
  spawn([chat, model] { chat->Ready(base::Context::Background(), model); });
  WriteJSON(w, Json{{"status", "loading"}, {"model", model}});
}

void Gateway::handleModelStop(net::ResponseWriter& w, net::Request& r) {
  if (!Method(w, r, "POST")) return;
  if (!Chat) {
    net::Error(w, "chat disabled", net::kStatusServiceUnavailable);
    return;
  }
  auto body = ReadObject(r);
  std::string model;
  if (!body || !OptString(*body, "model", model) || model.empty()) {
    net::Error(w, "body must be {model}", net::kStatusBadRequest);
    return;
  }
  bool was = Chat->ModelLoaded(model);
  if (auto st = Chat->StopModel(r.ctx, model); !st) {
    net::Error(w, st.error().Message(), net::kStatusConflict);
    return;
  }
  WriteJSON(w, Json{{"ok", true}, {"model", model}, {"status", "stopped"}, {"was_running", was}});
}

void Gateway::handleProjectRoot(net::ResponseWriter& w, net::Request& r) {
  if (!Method(w, r, "POST")) return;
  auto body = ReadObject(r);
  std::string path;
  if (!body || !OptString(*body, "path", path) || base::TrimSpace(path).empty()) {
    net::Error(w, "body must be {path}", net::kStatusBadRequest);
    return;
  }
  if (!ReRoot) {
    net::Error(w,
               "live re-rooting is not wired in this build — tools pick up the new project on the engine's next start",
               net::kStatusServiceUnavailable);
    return;
  }
  auto res = ReRoot(r.ctx, std::string(base::TrimSpace(path)));
  if (!res) {
    net::Error(w, res.error().Message(), net::kStatusBadRequest);
    return;
  }
  WriteJSON(w, *res);
}

void Gateway::handleModelStates(net::ResponseWriter& w, net::Request&) {
  WriteJSON(w, Json{{"states", Chat ? Chat->ModelStates() : Json::array()}});
}

void Gateway::handleConfig(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") {
    auto body = ReadObject(r);
    std::optional<std::string> delegate, vision_model, vision_thinking;
    std::optional<int64_t> max_tokens, thinking_max_tokens;
    bool ok = body.has_value();
    auto text = [&](const char* key, std::optional<std::string>& out) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) return;
      if (!it->is_string()) {
        ok = false;
        return;
      }
      out = it->get<std::string>();
    };
    auto integer = [&](const char* key, std::optional<int64_t>& out) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) return;
      if (!it->is_number_integer()) {
        ok = false;
        return;
      }
      out = it->get<int64_t>();
    };
    if (ok) {
      text("delegate_model", delegate);
      text("vision_model", vision_model);
      text("vision_thinking", vision_thinking);
      integer("vision_max_tokens", max_tokens);
      integer("vision_thinking_max_tokens", thinking_max_tokens);
    }
    if (!ok) {
      net::Error(w, "bad request", net::kStatusBadRequest);
      return;
    }
    // Every key is checked before anything changes, so a refused request changes nothing.
    std::map<std::string, Json> changes;
    if (vision_model) changes["vision_model"] = std::string(base::TrimSpace(*vision_model));
    if (vision_thinking) {
      std::string v = base::ToLower(base::TrimSpace(*vision_thinking));
      if (!v.empty() && v != "auto" && v != "off" && v != "on") {
        net::Error(w, "vision_thinking must be auto, off or on", net::kStatusBadRequest);
        return;
      }
      changes["vision_thinking"] = v;
    }
    if (max_tokens) {
      if (*max_tokens < 0 || *max_tokens > 4000) {
        net::Error(w, "vision_max_tokens must be 0..4000", net::kStatusBadRequest);
        return;
      }
      changes["vision_max_tokens"] = *max_tokens;
    }
    if (thinking_max_tokens) {
      if (*thinking_max_tokens < 0 || *thinking_max_tokens > 8000) {
        net::Error(w, "vision_thinking_max_tokens must be 0..8000", net::kStatusBadRequest);
        return;
      }
      changes["vision_thinking_max_tokens"] = *thinking_max_tokens;
    }
    if (delegate && !delegate->empty() && DelegateModelSet) DelegateModelSet(*delegate);
    if (!changes.empty()) {
      if (auto st = saveSettings(changes); !st) {
        net::Error(w, "could not save: " + st.error().Message(), net::kStatusInternalServerError);
        return;
      }
    }
  }
  auth::Creds c = settings();
  WriteJSON(w, Json{{"delegate_model", DelegateModelGet ? DelegateModelGet() : std::string()},
                    {"vision_model", c.vision_model},
                    {"vision_thinking", c.vision_thinking},
                    {"vision_max_tokens", c.vision_max_tokens},
                    {"vision_thinking_max_tokens", c.vision_thinking_max_tokens}});
}

}  // namespace tovrani::gateway
