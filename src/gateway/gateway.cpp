/*
 * Joins the routes of all feature sections into one HTTP handler and runs it on a listening
 * server. A request passes the cross-site check first, then Auth if one is set, and then reaches
 * the mux; on a bind off loopback, a check that an access code exists runs before all of these.
 * The code is fetched through a callback at request time instead of being stored, so a changed
 * code takes effect without a restart. Start refuses an address off loopback unless the options
 * allow it and a code is already set.
 */
#include "gateway/gateway.hpp"

#include <arpa/inet.h>

#include "auth/auth.hpp"
#include "auth/guard.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/middleware.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"

namespace tovrani::gateway {

namespace {

// Success is reported through ok, because an empty host is a valid result: ":8080" gives "" and
// "8080". "[::1]:80" gives "::1" and "80". The port text is not checked.
std::pair<std::string, std::string> SplitHostPort(std::string_view addr, bool& ok) {
  ok = false;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // The size test comes before the index, so "[::1]" with no port fails here instead of reading
    // past the end.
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
  // A host without a port fails the split and falls through: "[::1]" loses its brackets, and "h"
  // or a bare "::1" is returned whole.
  if (ok) return h;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace

bool IsLoopback(std::string_view addr) {
  bool ok = false;
  auto [host, port] = SplitHostPort(addr, ok);
  // An empty host, as in ":8080", names no loopback address, so it counts as not loopback.
  if (!ok || host.empty()) return false;
  return LoopbackHost(host);
}

net::Middleware TokenAuth(std::function<base::Result<std::string>()> token,
                          std::function<void(const std::string&)> logf) {
  // The flag is shared by every handler made from this middleware, so the warning is logged once
  // in total, not once per handler or request.
  auto once = std::make_shared<std::once_flag>();
  return [token = std::move(token), logf = std::move(logf), once](net::Handler next) -> net::Handler {
    return [token, logf, once, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      auto current = token ? token() : base::Result<std::string>(std::string());
      // Unreadable settings must not be taken for an empty code: the empty case below lets the
      // request through, so this one has to answer first.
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
      // A Bearer header takes precedence, even when its token is wrong; the other header is read
      // only when Authorization is absent or uses another scheme. The 7 is the length of "Bearer "
      // with its space.
      if (base::HasPrefix(authz, "Bearer ")) {
        presented = authz.substr(7);
      } else {
        presented = r.header.Get("X-Tovrani-Token");
      }
      if (!presented.empty() && auth::Matches(presented, code)) {
        next(w, r);
        return;
      }
      net::WriteJSON(w, net::kStatusUnauthorized,
                     Json{{"error", "unauthorized"},
                          {"hint",
                           "engine calls need the device token (Authorization: Bearer …); Tovrani's own CLI and UI "
                           "attach it automatically"}});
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
      // A loopback Host passes whatever the settings hold: they are read for a foreign one only.
      if (!LoopbackHost(HostOnly(r.host)) && base::TrimSpace(token ? token() : std::string()).empty()) {
        // Without a code, a foreign Host is a page that rebound its own name onto loopback.
        net::Error(w, "host not accepted while no access code is set", 421);
        return;
      }
      next(w, r);
    };
  };
}

std::vector<net::Route> Gateway::RouteTable() {
  std::vector<net::Route> table;
  for (auto section : {Core.Routes(), Mcp.Routes(), Channels.Routes(), Skills.Routes(), Attachments.Routes(),
                       Chats.Routes(), Prefs.Routes(), Runtimes.Routes(), Agents.Routes(), AgentTalk.Routes(),
                       Inbox.Routes(), streams::Routes(Streams)}) {
    // The loop variable is a copy of the section, so its routes can be moved out.
    for (auto& r : section) table.push_back(std::move(r));
  }
  return table;
}

std::vector<std::string> RoutePatterns() {
  // Only the patterns are read from this default gateway, which is never started, so building the
  // route table must not depend on anything set up later.
  Gateway bare;
  std::vector<std::string> out;
  for (const auto& r : bare.RouteTable()) out.push_back(r.pattern);
  return out;
}

net::Handler Gateway::BuildHandler() {
  auto mux = std::make_shared<net::ServeMux>();
  for (auto& route : RouteTable()) {
    // The pattern is copied out first because the route itself is moved in the same call.
    std::string pattern = route.pattern;
    (void)mux->Handle(std::move(pattern), net::Served(std::move(route)));
  }
  net::Handler handler = [mux](net::ResponseWriter& w, net::Request& r) { mux->ServeHTTP(w, r); };
  // The wrapper added last runs first, so the cross-site check comes before Auth. The mux is held
  // by a shared pointer, which keeps it alive as long as a copy of the handler exists.
  if (Auth) handler = Auth(std::move(handler));
  return CrossSite(Token)(std::move(handler));
}

base::Result<std::string> Gateway::Start(const std::string& addr, const StartOptions& opts) {
  const bool loopback = IsLoopback(addr);
  if (!loopback && !opts.AllowInsecureBind) {
    return base::Fail(base::Errorf(
        "refusing non-loopback engine bind {}: the engine is a loopback-only internal lane — expose it through the "
        "product server's authenticated /engine proxy, or pass --insecure to accept the risk",
        base::QuoteGo(addr)));
  }
  // This reads the code anew at each call and captures this, so the gateway must outlive the
  // server that runs the handler.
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
        net::WriteJSON(
            w, net::kStatusUnauthorized,
            Json{{"error", "unauthorized"}, {"hint", "set an access code before using a non-loopback engine"}});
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
  // The server is kept only after Listen and Start have both succeeded, so a failed start leaves
  // nothing new for the destructor to stop.
  server_ = std::move(server);
  return "http://" + bound;
}

Gateway::~Gateway() {
  // The server is stopped before the wait, so that requests do not keep adding turns while the
  // running ones finish.
  if (server_) server_->Stop();
  Runs.WaitTurns();
}

}  // namespace tovrani::gateway
