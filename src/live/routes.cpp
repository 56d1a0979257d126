#include "live/routes.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include "live/setup.hpp"
#include "net/middleware.hpp"

namespace tovrani::live {

namespace {

// The node routes read their bodies themselves, up to the cluster cap and one byte more, so the
// gate answers an oversized turn with its own reply; the proof covers the body as sent.
constexpr std::size_t kNodeReadsItsOwn = SIZE_MAX;

// The routes whose handlers other packages provide through deps.handlers.
std::vector<Route> ExternalRoutes(const ServerPtr& s) {
  using L = LimiterKind;
  using G = Gate;
  std::vector<Route> routes = {
      // The handshake answers a node that is off alike for every method: it does not show itself.
      {"/api/node/challenge", L::kAuth, G::kNone, AnyMethod(), NodeChallengeHandler(s)},
      {"/api/node/respond", L::kAuth, G::kNone, AnyMethod(), NodeRespondHandler(s)},
      {"/api/node/status", L::kGeneral, G::kGuard, OnlyBare({"GET"}), NodeStatusHandler(s)},
      {"/api/node/config", L::kAuth, G::kGuard, OnlyBare({"POST"}), NodeConfigHandler(s)},
      {"/api/node/peers", L::kGeneral, G::kGuard, OnlyBare({"GET"}), NodePeersHandler(s)},
      {"/api/node/grants", L::kGeneral, G::kGuard, OnlyBare({"GET", "POST", "DELETE"}), NodeGrantsHandler(s)},
      {"/api/node/links", L::kGeneral, G::kGuard, OnlyBare({"GET", "POST", "DELETE"}), NodeLinksHandler(s)},
      {"/api/node/models", L::kGeneral, G::kNone, OnlyBare({"GET"}), NodeModelsHandler(s), kNodeReadsItsOwn,
       BodyType::kAsSent},
      {"/api/node/infer", L::kGeneral, G::kNone, OnlyBare({"POST"}), NodeInferHandler(s), kNodeReadsItsOwn,
       BodyType::kAsSent},
      {"/api/node/vision", L::kGeneral, G::kNone, OnlyBare({"POST"}), NodeVisionHandler(s), kNodeReadsItsOwn,
       BodyType::kAsSent},
      {"/api/project", L::kGeneral, G::kGuard, Only({"GET", "POST"}, "GET or POST only"), ProjectHandler(s)},
      {"/api/network", L::kGeneral, G::kGuard, Only({"GET", "POST"}, "GET or POST only"), NetworkHandler(s)},
  };
  for (auto& r : routes) {
    if (r.handler) continue;
    if (auto it = s->deps.handlers.find(r.pattern); it != s->deps.handlers.end()) r.handler = it->second;
  }
  return routes;
}

// The proxy to the engine, made at the first request once the engine's parts are known.
net::Handler EngineRoute(const ServerPtr& s) {
  struct Made {
    std::once_flag once;
    net::Handler proxy;
  };
  auto made = std::make_shared<Made>();
  return [s, made](net::ResponseWriter& w, net::Request& r) {
    std::call_once(made->once, [&] {
      const EngineParts& engine = s->Engine();
      made->proxy = EngineProxy(engine.addr, s->settings, engine.handler);
    });
    made->proxy(w, r);
  };
}

}  // namespace

std::vector<Route> CoreRoutes(const ServerPtr& s) {
  using L = LimiterKind;
  using G = Gate;
  auto dist = s->deps.dist;
  return {
      {"/api/access-log", L::kGeneral, G::kGuard, OnlyBare({"GET"}), AccessLogHandler(s->deps.data_dir)},
      {"/api/delegate", L::kGeneral, G::kGuard, Only({"POST"}), DelegateHandler(s)},
      // The stream reads no body.
      {std::string(kEventsPath), L::kGeneral, G::kGuard, OnlyBare({"GET"}), EventsHandler(s), net::kDefaultBodyCap},
      // The engine checks the methods and bodies of its own routes.
      {std::string(kEngineMount), L::kEngine, G::kGuard, AnyMethod(),
       net::StripPrefix(std::string(kEngineMount.substr(0, kEngineMount.size() - 1)), EngineRoute(s)), kEngineBodyCap,
       BodyType::kAsSent},
      {"/", L::kNone, G::kNone, AnyMethod(), AppPage(s->settings, s->guard, dist, net::FileServer(dist))},
  };
}

std::vector<Route> RouteTable(const ServerPtr& s) {
  std::vector<Route> table;
  for (auto section : {CoreRoutes, SignInRoutes, SetupRoutes, ProductRoutes, ModelRoutes, RuntimeRoutes, ExternalRoutes,
                       WorkspaceRoutes}) {
    for (auto& r : section(s)) table.push_back(std::move(r));
  }
  return table;
}

}  // namespace tovrani::live
