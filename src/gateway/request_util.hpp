#pragma once
// Small request checks shared by the gateway's handlers.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "net/http.hpp"

namespace tovrani::gateway {

// Answers 405 "POST only" (or "GET only") unless the method is want.
bool Method(net::ResponseWriter& w, const net::Request& r, std::string_view want);
// The body as one JSON object; nullopt when it is empty, too large, not JSON or not an object.
std::optional<base::json::Json> ReadObject(net::Request& r);
// A key that must be a string (a boolean) when present; null counts as absent.
bool OptString(const base::json::Json& o, const char* key, std::string& out);
bool OptBool(const base::json::Json& o, const char* key, bool& out);

}  // namespace tovrani::gateway
