#include "live/runtime_settings.hpp"

#include "auth/auth.hpp"
#include "base/json.hpp"
#include "live/live.hpp"

namespace tovrani::live {

namespace {

void AgentPool(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET" && r.method != "POST") return net::Error(w, "GET or POST", net::kStatusMethodNotAllowed);
  if (r.method == "POST") {
    constexpr std::string_view kShape = "body must be {local_models_in_flight: 0..16}";
    auto body = r.ReadAll(1 << 20);
    auto obj = body ? base::json::ParseObject(*body) : std::nullopt;
    const base::json::Json* v = obj ? base::json::Field(*obj, "local_models_in_flight") : nullptr;
    int64_t n = 0;
    if (!obj || (v && !v->is_null() && !v->is_number_integer())) return net::Error(w, kShape, net::kStatusBadRequest);
    if (v && v->is_number_integer()) n = v->get<int64_t>();
    if (n < 0 || n > 16) return net::Error(w, kShape, net::kStatusBadRequest);
    if (auto st = auth::SaveFields({{"schedule_local_models_in_flight", n}}); !st) {
      return net::Error(w, "save failed: " + st.error().Message(), net::kStatusInternalServerError);
    }
  }
  const int64_t saved = auth::Load().schedule_local_models_in_flight;
  nlohmann::ordered_json out{{"local_models_in_flight", saved}, {"effective", saved > 0 ? saved : 1}};
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(net::kStatusOK);
  (void)w.Write(MarshalOrdered(out) + "\n");
}

}  // namespace

void RegisterRuntimeRoutes() { SetRouteHandler("/api/runtime/agent-pool", AgentPool); }

}  // namespace tovrani::live
