#pragma once
// The web server's route tables and the pieces that serve them (internal to live).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "net/http.hpp"
#include "system/storage/bootstrap.hpp"

namespace tovrani::live {

enum class LimiterKind { kNone, kGeneral, kAuth, kEngine };
enum class Gate { kNone, kGuard, kSetupLock };

struct OuterRoute {
  std::string path;
  LimiterKind limiter;
  Gate gate;
};

// What a request to the engine may carry: its largest route, an attachment upload.
inline constexpr std::size_t kEngineBodyCap = 52u << 20;
// The body cap of an outer route: the engine's own, the largest of the inner routes' for
// "/api/", small JSON elsewhere.
std::size_t OuterBodyCap(std::string_view path);

// The outer table in registration order, ending with "/engine/" and "/".
const std::vector<OuterRoute>& OuterRoutes();
// The inner table (under the general limiter and the guard), in registration order.
const std::vector<std::string>& InnerRoutes();

// "/events": ready at once, changed usage sessions, a ping each interval.
net::Handler EventsHandler(std::chrono::milliseconds ping_interval,
                           std::function<std::chrono::system_clock::time_point()> now);
// "/api/delegate": the delegate flow's events as a stream.
net::Handler DelegateHandler();
// "/engine/" after the prefix is cut: the gateway at engine_addr with the access code attached.
net::Handler EngineProxy(std::string engine_addr, std::function<auth::Creds()> load_settings);

// The storage manifest of the last successful bootstrap.
void SetManifest(system::storage::Manifest m);
std::optional<system::storage::Manifest> CurrentManifest();
// The code graph's freshness loop; nothing until that package fills the hook.
void StartLumawebFreshness();
void SetLumawebFreshness(std::function<void()> start);

// The handler filled for a route path, or null while none is.
net::Handler FilledRoute(std::string_view path);
// Fill the sign-in, two-factor and setup routes; load reads the settings file.
void RegisterSignInRoutes(std::function<base::Result<auth::Creds>()> load);
void RegisterSetupRoutes(std::function<base::Result<auth::Creds>()> load);

}  // namespace tovrani::live
