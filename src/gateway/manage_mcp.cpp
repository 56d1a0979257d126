// The user's MCP servers (list, add, import, switch, reconnect, remove) and their OAuth sign-in.
// Every change stops the server's tool service and, when it is enabled, registers and starts it
// afresh, so nothing waits for an engine restart.
#include "gateway/manage_mcp.hpp"

#include <algorithm>

#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "gateway/request_util.hpp"
#include "mcpclient/mcpclient.hpp"
#include "net/url.hpp"
#include "net/url_parts.hpp"

namespace tovrani::gateway {

namespace fs = std::filesystem;
using base::json::Object;
using registry::UserMCPServer;

namespace {

constexpr std::size_t kImportBodyCap = 262144;
constexpr auto kSignInDeadline = std::chrono::seconds(30);
constexpr auto kProbeLimit = std::chrono::seconds(10);

// A key that must be a list of strings when present.
bool OptStrings(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// A key that must be an object of strings when present.
bool OptStringMap(const Json& o, const char* key, std::map<std::string, std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out.clear();
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

bool OptPresentBool(const Json& o, const char* key, std::optional<bool>& out) {
  bool v = false;
  if (!base::json::GetOptional(o, key, v)) return false;
  if (auto it = o.find(key); it != o.end() && !it->is_null()) out = v;
  return true;
}

std::string StartStatus(const UserMCPServer& s) { return s.Transport() == "stdio" ? "spawning" : "connecting"; }

bool Enabled(const UserMCPServer& s) { return !s.Enabled.has_value() || *s.Enabled; }

std::string ServiceID(std::string_view name) { return "mcp-" + std::string(name); }

}  // namespace

fs::path McpFeature::mcpServersPath() const { return fs::path(c_.dataDir()) / "mcp_servers.json"; }

void McpFeature::stopService(const std::string& id) {
  if (c_.Sup) c_.Sup->Stop(id);
}

void McpFeature::startUserMCP(const std::string& name, const UserMCPServer& server) {
  if (!c_.Reg || !c_.Sup) return;
  auto spec = server.ToSpec(name);
  if (spec.Dir.empty()) spec.Dir = c_.liveRoot();
  c_.Reg->Register(spec);
  c_.Sup->Start(spec.ID);
}

base::Result<std::string> McpFeature::saveAndStartMCP(const std::string& name, const UserMCPServer& server) {
  std::string warning;
  if (server.Transport() == "stdio") {
    auto check = registry::CheckCommandRuntime(server.Command, c_.Env.GetOr("PATH"));
    if (check.Err) return base::Fail(*check.Err);
    warning = check.Warning;
  }
  const auto path = mcpServersPath();
  if (auto st = registry::SaveUserMCPServer(path, name, server); !st) return base::Fail(st.error());
  if (std::string collision = registry::VarCollisionWarning(path, name, server); !collision.empty()) {
    warning = warning.empty() ? collision : warning + " " + collision;
  }
  stopService(ServiceID(name));
  if (Enabled(server)) startUserMCP(name, server);
  return warning;
}

std::vector<net::Route> McpFeature::Routes() {
  using F = McpFeature;
  return {
      Row("/api/mcp/servers", {"GET", "POST"}, *this, &F::handleMCPServers),
      Row("/api/mcp/servers/delete", {"POST"}, *this, &F::handleMCPServerDelete),
      Row("/api/mcp/servers/import", {"POST"}, *this, &F::handleMCPServerImport,
          1u << 20),  // a pasted block; the handler's own limit answers 400
      Row("/api/mcp/servers/toggle", {"POST"}, *this, &F::handleMCPServerToggle),
      Row("/api/mcp/servers/reconnect", {"POST"}, *this, &F::handleMCPServerReconnect),
      Row("/api/mcp/oauth/begin", {"POST"}, *this, &F::handleMCPOAuthBegin),
      Row("/api/mcp/oauth/complete", {"POST"}, *this, &F::handleMCPOAuthComplete),
      Row("/api/mcp/oauth/disconnect", {"POST"}, *this, &F::handleMCPOAuthDisconnect),
  };
}

void McpFeature::handleMCPServers(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") {
    auto servers = registry::readUserMCP(mcpServersPath());
    if (!servers) return net::Error(w, servers.error().Message(), net::kStatusInternalServerError);
    std::vector<Object> list;
    for (const auto& [name, s] : *servers) {  // std::map: byte order
      std::string status = "stopped", error;
      std::size_t tools = 0;
      if (auto st = c_.Reg ? c_.Reg->Get(ServiceID(name)) : std::nullopt) {
        status = st->Status;
        tools = st->ToolsView().size();
        error = st->Error;
      }
      Object v{{"name", name},
               {"type", s.Transport()},
               {"command", s.Command},
               {"args", s.Args},
               {"url", registry::MaskURLSecrets(s.URL)},
               {"env_keys", registry::SecretKeyNames(s.Env)},
               {"header_keys", registry::SecretKeyNames(s.Headers)},
               {"oauth", s.OAuth},
               {"has_token", Tokens ? Tokens->Get(name).second : false},
               {"enabled", Enabled(s)},
               {"status", Enabled(s) ? status : "disabled"},
               {"tools", tools}};
      if (!error.empty()) v.Add("error", error);
      list.push_back(std::move(v));
    }
    return net::WriteJSON(w, net::kStatusOK, Object{{"servers", std::move(list)}});
  }
  auto body = ReadObject(r);
  std::string name;
  UserMCPServer s;
  if (!body || !base::json::GetOptional(*body, "name", name) || !base::json::GetOptional(*body, "type", s.Type) ||
      !base::json::GetOptional(*body, "command", s.Command) || !OptStrings(*body, "args", s.Args) ||
      !OptStringMap(*body, "env", s.Env) || !base::json::GetOptional(*body, "url", s.URL) ||
      !OptStringMap(*body, "headers", s.Headers) || !base::json::GetOptional(*body, "oauth", s.OAuth) ||
      !OptPresentBool(*body, "enabled", s.Enabled) || name.empty()) {
    return net::Error(w, "body must be {name, and either command or url}", net::kStatusBadRequest);
  }
  auto warning = saveAndStartMCP(name, s);
  if (!warning) return net::Error(w, warning.error().Message(), net::kStatusBadRequest);
  Object out{{"ok", true}, {"id", ServiceID(name)}, {"status", StartStatus(s)}};
  if (!warning->empty()) out.Add("warning", *warning);
  net::WriteJSON(w, net::kStatusOK, out);
}

void McpFeature::handleMCPServerImport(net::ResponseWriter& w, net::Request& r) {
  auto raw = r.ReadAll(kImportBodyCap);
  std::optional<Json> body = raw ? base::json::ParseObject(*raw) : std::nullopt;
  std::string text, fallback;
  if (!body || !base::json::GetOptional(*body, "json", text) || !base::json::GetOptional(*body, "name", fallback)) {
    return net::Error(w, "body must be {json}", net::kStatusBadRequest);
  }
  auto parsed = registry::ParseMCPConfigBlock(text, fallback);
  if (!parsed) return net::Error(w, parsed.error().Message(), net::kStatusBadRequest);
  std::vector<Object> results;
  int added = 0;
  for (const auto& [name, s] : *parsed) {  // sorted by name
    auto warning = saveAndStartMCP(name, s);
    Object res{{"name", name}, {"ok", warning.has_value()}};
    if (!warning) {
      res.Add("error", warning.error().Message());
    } else {
      ++added;
      res.Add("status", StartStatus(s));
      if (!warning->empty()) res.Add("warning", *warning);
    }
    results.push_back(std::move(res));
  }
  net::WriteJSON(w, net::kStatusOK, Object{{"ok", added > 0}, {"added", added}, {"results", std::move(results)}});
}

void McpFeature::handleMCPServerToggle(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string name;
  std::optional<bool> enabled;
  if (!body || !base::json::GetOptional(*body, "name", name) || !OptPresentBool(*body, "enabled", enabled) ||
      name.empty() || !enabled) {
    return net::Error(w, "body must be {name, enabled}", net::kStatusBadRequest);
  }
  const auto path = mcpServersPath();
  auto servers = registry::readUserMCP(path);
  if (!servers) return net::Error(w, servers.error().Message(), net::kStatusInternalServerError);
  auto it = servers->find(name);
  if (it == servers->end()) return net::Error(w, "unknown server: " + name, net::kStatusNotFound);
  UserMCPServer s = it->second;
  s.Enabled = *enabled;
  if (auto st = registry::SaveUserMCPServer(path, name, s); !st) {
    return net::Error(w, st.error().Message(), net::kStatusBadRequest);
  }
  stopService(ServiceID(name));
  if (!*enabled) return net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"status", "disabled"}});
  startUserMCP(name, s);
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"status", StartStatus(s)}});
}

void McpFeature::handleMCPServerReconnect(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string name;
  if (!body || !base::json::GetOptional(*body, "name", name) || name.empty()) {
    return net::Error(w, "body must be {name}", net::kStatusBadRequest);
  }
  auto servers = registry::readUserMCP(mcpServersPath());
  if (!servers) return net::Error(w, servers.error().Message(), net::kStatusInternalServerError);
  auto it = servers->find(name);
  if (it == servers->end()) return net::Error(w, "unknown server: " + name, net::kStatusNotFound);
  if (!Enabled(it->second)) {
    return net::Error(w, "server is disabled — enable it first", net::kStatusBadRequest);
  }
  stopService(ServiceID(name));
  startUserMCP(name, it->second);
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"status", StartStatus(it->second)}});
}

void McpFeature::handleMCPServerDelete(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string name;
  if (!body || !base::json::GetOptional(*body, "name", name) || base::TrimSpace(name).empty()) {
    return net::Error(w, "body must be {name}", net::kStatusBadRequest);
  }
  stopService(ServiceID(name));
  // The stored sign-in goes with the server, so a later server of the same name never gets it.
  auto st = Tokens ? registry::RemoveUserMCPServer(mcpServersPath(), name, *Tokens)
                   : registry::DeleteUserMCPServer(mcpServersPath(), name);
  if (!st) return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}});
}

// ---- OAuth sign-in ----

namespace {

// The WWW-Authenticate value of the server's refusal of an anonymous handshake, or "".
std::string ProbeAuthChallenge(const base::Context& ctx, const std::string& url,
                               const std::map<std::string, std::string>& headers) {
  auto client = mcpclient::AttachHTTP(url, headers, nullptr);
  if (!client) return "";
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kProbeLimit);
  auto init = (*client)->Initialize(probe_ctx, kProbeLimit);
  cancel();
  (*client)->Close();
  if (init) return "";
  const auto* challenge = mcpclient::AsAuthChallenge(init.error());
  return challenge ? challenge->WWWAuthenticate : "";
}

bool TokenStore(net::ResponseWriter& w, const net::Request& r, const std::shared_ptr<mcpauth::Store>& store) {
  if (store) return true;
  net::Error(w, "OAuth token store unavailable", net::kStatusServiceUnavailable);
  return false;
}

}  // namespace

void McpFeature::handleMCPOAuthBegin(net::ResponseWriter& w, net::Request& r) {
  if (!TokenStore(w, r, Tokens)) return;
  auto body = ReadObject(r);
  std::string name, client_id;
  std::vector<std::string> scopes;
  if (!body || !base::json::GetOptional(*body, "name", name) ||
      !base::json::GetOptional(*body, "client_id", client_id) || !OptStrings(*body, "scopes", scopes) || name.empty()) {
    return net::Error(w, "body must be {name}", net::kStatusBadRequest);
  }
  auto servers = registry::readUserMCP(mcpServersPath());
  if (!servers) return net::Error(w, servers.error().Message(), net::kStatusInternalServerError);
  auto it = servers->find(name);
  if (it == servers->end()) return net::Error(w, "unknown server: " + name, net::kStatusNotFound);
  const UserMCPServer& s = it->second;
  if (s.URL.empty()) {
    return net::Error(
        w, "OAuth applies to remote (url) servers only — a local command server authenticates through its own env",
        net::kStatusBadRequest);
  }
  const std::string url = registry::ExpandVars(s.URL);
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kSignInDeadline);
  const std::string challenge = ProbeAuthChallenge(ctx, url, s.Headers);
  auto prm = mcpauth::FetchProtectedResourceMetadata(ctx, url, challenge);
  if (!prm) {
    return net::Error(w,
                      "this server does not publish OAuth metadata, so Tovrani cannot discover its sign-in: " +
                          prm.error().Message() +
                          " — if the vendor issues a static token instead, paste it as an Authorization header.",
                      net::kStatusBadRequest);
  }
  if (prm->authorization_servers.empty()) {
    return net::Error(w, "the server's metadata names no authorization server", net::kStatusBadRequest);
  }
  auto md = mcpauth::FetchAuthServerMetadata(ctx, prm->authorization_servers.front());
  if (!md) {
    return net::Error(w, "could not read the authorization server's metadata: " + md.error().Message(),
                      net::kStatusBadGateway);
  }
  mcpauth::Registration client;
  client.client_id = std::string(base::TrimSpace(client_id));
  if (client.client_id.empty()) {
    auto reg = mcpauth::RegisterClient(ctx, *md, std::string(kOAuthRedirectURI), "Tovrani");
    if (!reg)
      return net::Error(w, "dynamic client registration failed: " + reg.error().Message(), net::kStatusBadGateway);
    client = *reg;
    if (client.client_id.empty()) {
      return net::Error(w,
                        "this authorization server does not support automatic app registration — create an OAuth app "
                        "with the vendor, set its redirect URL to " +
                            std::string(kOAuthRedirectURI) + ", then retry with its client_id.",
                        net::kStatusBadRequest);
    }
  }
  auto pkce = mcpauth::NewPKCE();
  if (!pkce) return net::Error(w, pkce.error().Message(), net::kStatusInternalServerError);
  if (scopes.empty()) scopes = prm->scopes_supported;
  std::string authorize =
      mcpauth::AuthorizeURL(*md, client.client_id, std::string(kOAuthRedirectURI), prm->resource, scopes, *pkce);
  const std::string state = pkce->State;
  OAuthPending.File(state,
                    PendingOAuth{name, prm->resource, md->token_endpoint, std::move(client), std::move(*pkce), {}});
  net::WriteJSON(w, net::kStatusOK,
                 Object{{"ok", true},
                        {"authorize_url", authorize},
                        {"session", state},
                        {"redirect_uri", std::string(kOAuthRedirectURI)}});
}

void McpFeature::handleMCPOAuthComplete(net::ResponseWriter& w, net::Request& r) {
  if (!TokenStore(w, r, Tokens)) return;
  auto body = ReadObject(r);
  std::string session, code, redirected;
  if (!body || !base::json::GetOptional(*body, "session", session) || !base::json::GetOptional(*body, "code", code) ||
      !base::json::GetOptional(*body, "redirected_url", redirected)) {
    return net::Error(w, "body must be {session, code}", net::kStatusBadRequest);
  }
  session = std::string(base::TrimSpace(session));
  code = std::string(base::TrimSpace(code));
  redirected = std::string(base::TrimSpace(redirected));
  if (!redirected.empty()) {
    if (auto u = net::ParseURL(redirected)) {
      auto q = net::ParseQuery(u->raw_query).values;
      if (std::string err = q.Get("error"); !err.empty()) {
        std::string desc = q.Get("error_description");
        return net::Error(w, "the authorization server refused: " + err + (desc.empty() ? "" : ": " + desc),
                          net::kStatusBadRequest);
      }
      if (std::string c = q.Get("code"); !c.empty()) code = c;
      if (std::string st = q.Get("state"); !st.empty()) session = st;
    }
  }
  if (code.empty() || session.empty()) {
    return net::Error(w, "need the authorization code (or the full redirected URL)", net::kStatusBadRequest);
  }
  auto pending = OAuthPending.Take(session);
  if (!pending) {
    return net::Error(w, "this sign-in attempt expired or was already used — start it again", net::kStatusBadRequest);
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kSignInDeadline);
  auto token = mcpauth::ExchangeCode(ctx, pending->TokenURL, pending->Client, std::string(kOAuthRedirectURI),
                                     pending->Resource, code, pending->PKCE.Verifier);
  if (!token) return net::Error(w, "token exchange failed: " + token.error().Message(), net::kStatusBadGateway);
  if (auto st = Tokens->Put(pending->Server, *token); !st) {
    return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
  }
  std::string status = "connecting";
  const auto path = mcpServersPath();
  auto servers = registry::readUserMCP(path);
  if (servers) {
    if (auto it = servers->find(pending->Server); it != servers->end()) {
      UserMCPServer s = it->second;
      if (!s.OAuth) {
        s.OAuth = true;
        (void)registry::SaveUserMCPServer(path, pending->Server, s);
      }
      stopService(ServiceID(pending->Server));
      // A switched-off server keeps its new token but stays off, as add and reconnect do.
      if (Enabled(s)) {
        startUserMCP(pending->Server, s);
      } else {
        status = "disabled";
      }
    }
  }
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"server", pending->Server}, {"status", status}});
}

void McpFeature::handleMCPOAuthDisconnect(net::ResponseWriter& w, net::Request& r) {
  if (!TokenStore(w, r, Tokens)) return;
  auto body = ReadObject(r);
  std::string name;
  if (!body || !base::json::GetOptional(*body, "name", name) || name.empty()) {
    return net::Error(w, "body must be {name}", net::kStatusBadRequest);
  }
  if (auto st = Tokens->Delete(name); !st) return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
  stopService(ServiceID(name));
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}});
}

// ---- pending sign-ins ----

std::chrono::system_clock::time_point PendingOAuthTable::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

void PendingOAuthTable::File(const std::string& state, PendingOAuth p) {
  const auto t = now();
  p.Created = t;
  std::lock_guard lk(mu_);
  std::erase_if(m_, [&](const auto& e) { return t - e.second.Created > MaxAge; });
  m_[state] = std::move(p);
}

std::optional<PendingOAuth> PendingOAuthTable::Take(const std::string& state) {
  const auto t = now();
  std::lock_guard lk(mu_);
  auto it = m_.find(state);
  if (it == m_.end()) return std::nullopt;
  PendingOAuth p = std::move(it->second);
  m_.erase(it);
  if (t - p.Created > MaxAge) return std::nullopt;
  return p;
}

std::size_t PendingOAuthTable::Size() {
  std::lock_guard lk(mu_);
  return m_.size();
}

}  // namespace tovrani::gateway
