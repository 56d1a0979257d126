/*
 * Bounds what a model server sends, from body size to counters and durations, and extracts the
 * error text of a stream record.
 */
#include "provider/decode.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace tovrani::provider {

base::Result<std::string> ReadCapped(const net::ClientResponse& resp, std::string_view what, std::size_t cap) {
  // One byte past the cap tells a body of exactly cap bytes, which passes, from a longer one.
  auto text = resp.ReadAll(cap + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > cap) {
    return base::Failf("{}: the server's reply is larger than {} MiB", what, cap >> 20);
  }
  return text;
}

int64_t ClampCount(int64_t v) { return std::clamp<int64_t>(v, 0, int64_t{1} << 40); }
int64_t ClampNanos(int64_t v) { return std::clamp<int64_t>(v, 0, int64_t{1} << 60); }
int64_t MillisToNanos(double ms) {
  if (!(ms > 0)) return 0;  // NaN too
  // Tested before the cast, as converting a double outside int64's range is undefined.
  if (ms > 1e12) return static_cast<int64_t>(1e18);
  return static_cast<int64_t>(ms * 1e6);
}

std::optional<std::string> StreamError(const nlohmann::json& doc) {
  const nlohmann::json* e = base::json::strict::Member(doc, "error");
  if (e == nullptr || e->is_null()) return std::nullopt;
  if (e->is_string()) {
    if (e->get_ref<const std::string&>().empty()) return std::nullopt;
    return e->get<std::string>();
  }
  if (e->is_object()) {
    std::string message;
    if (base::json::strict::GetStr(*e, "message", message) && !message.empty()) return message;
  }
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return e->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovrani::provider
