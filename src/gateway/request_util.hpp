#pragma once
// The body read shared by the gateway's handlers.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "net/http.hpp"

namespace tovrani::gateway {

// The body as one JSON object; nullopt when it is empty, too large, not JSON or not an object.
std::optional<base::json::Json> ReadObject(net::Request& r);

}  // namespace tovrani::gateway
