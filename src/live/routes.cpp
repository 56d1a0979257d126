#include "live/routes.hpp"

#include <mutex>

namespace tovrani::live {

std::size_t OuterBodyCap(std::string_view path) {
  if (path == "/engine/") return kEngineBodyCap;
  if (path == "/api/") return 4u << 20;
  return net::kDefaultBodyCap;
}

const std::vector<OuterRoute>& OuterRoutes() {
  using L = LimiterKind;
  using G = Gate;
  static const std::vector<OuterRoute> routes = {
      {"/api/browser-session", L::kAuth, G::kNone},
      {"/api/browser-session/logout", L::kAuth, G::kNone},
      {"/api/capabilities", L::kGeneral, G::kNone},
      {"/api/access-log", L::kGeneral, G::kGuard},
      {"/api/node/challenge", L::kAuth, G::kNone},
      {"/api/node/respond", L::kAuth, G::kNone},
      {"/api/node/status", L::kGeneral, G::kGuard},
      {"/api/node/config", L::kAuth, G::kGuard},
      {"/api/node/peers", L::kGeneral, G::kGuard},
      {"/api/node/grants", L::kGeneral, G::kGuard},
      {"/api/node/links", L::kGeneral, G::kGuard},
      {"/api/node/models", L::kGeneral, G::kNone},
      {"/api/node/infer", L::kGeneral, G::kNone},
      {"/api/node/vision", L::kGeneral, G::kNone},
      {"/api/setup/status", L::kGeneral, G::kNone},
      {"/api/setup/detect", L::kGeneral, G::kSetupLock},
      {"/api/setup/install", L::kGeneral, G::kSetupLock},
      {"/api/setup/install/runtime", L::kGeneral, G::kSetupLock},
      {"/api/setup/gpu-access/fix", L::kAuth, G::kGuard},
      {"/api/setup/install/status", L::kGeneral, G::kSetupLock},
      {"/api/setup/project", L::kGeneral, G::kSetupLock},
      {"/api/setup/network", L::kGeneral, G::kSetupLock},
      {"/api/setup/embedder", L::kGeneral, G::kSetupLock},
      {"/api/setup/complete", L::kGeneral, G::kSetupLock},
      {"/api/", L::kGeneral, G::kGuard},
      {"/events", L::kGeneral, G::kGuard},
      {"/engine/", L::kEngine, G::kGuard},
      {"/", L::kNone, G::kNone},
  };
  return routes;
}

const std::vector<std::string>& InnerRoutes() {
  static const std::vector<std::string> routes = {
      "/api/models",
      "/api/models/provider-presets",
      "/api/models/custom",
      "/api/models/custom/add",
      "/api/models/custom/remove",
      "/api/models/custom/keys",
      "/api/models/pull",
      "/api/models/gguf/download",
      "/api/models/scan",
      "/api/models/jobs",
      "/api/model/config",
      "/api/cli/mcp/status",
      "/api/cli/mcp/repair",
      "/api/mcp/health",
      "/api/cli/mcp/register",
      "/api/cli/mcp/unregister",
      "/api/cli/mcp/install-status",
      "/api/state",
      "/api/version",
      "/api/update",
      "/api/update/status",
      "/api/tovrani/storage",
      "/api/project",
      "/api/runtime/llama-server",
      "/api/runtime/toolchain-paths",
      "/api/runtime/agent-pool",
      "/api/vaulets/",
      "/api/network",
      "/api/viruri/roots",
      "/api/viruri/list",
      "/api/viruri/file",
      "/api/viruri/entry",
      "/api/viruri/search",
      "/api/viruri/media",
      "/api/viruri/download",
      "/api/viruri/html-preview",
      "/api/viruri/database",
      "/api/viruri/database/rows",
      "/api/viruri/database/query",
      "/api/brain-log",
      "/api/zez-izi/traces",
      "/api/zez-izi/status",
      "/api/zez-izi/index",
      "/api/zez-izi/files",
      "/api/zez-izi/search",
      "/api/zez-izi/node",
      "/api/zez-izi/neighbors",
      "/api/zez-izi/impact",
      "/api/usage",
      "/api/usage/summary",
      "/api/usage/refresh",
      "/api/delegate",
      "/api/mfa/local/status",
      "/api/mfa/local/enroll",
      "/api/mfa/local/confirm",
      "/api/mfa/local/disable",
      "/api/mfa/local/cancel",
      "/events",
  };
  return routes;
}

namespace {
std::mutex g_mu;
std::optional<system::storage::Manifest> g_manifest;
std::function<void()> g_freshness;
}  // namespace

void SetManifest(system::storage::Manifest m) {
  std::lock_guard lk(g_mu);
  g_manifest = std::move(m);
}

std::optional<system::storage::Manifest> CurrentManifest() {
  std::lock_guard lk(g_mu);
  return g_manifest;
}

void StartLumawebFreshness() {
  std::function<void()> start;
  {
    std::lock_guard lk(g_mu);
    start = g_freshness;
  }
  if (start) start();
}

void SetLumawebFreshness(std::function<void()> start) {
  std::lock_guard lk(g_mu);
  g_freshness = std::move(start);
}

}  // namespace tovrani::live
