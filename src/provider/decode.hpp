#pragma once
// Bounds for reading model servers' replies and streams; their JSON is read with the strict
// reader of base/json_strict.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "net/http_client.hpp"

namespace tovrani::provider {

// A reply read whole (a model list, a model's details, a load answer) is never read past this.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
// The answer text of one streamed turn, and the argument text of one tool call, stop here.
inline constexpr std::size_t kMaxStreamText = 64u << 20;

// The whole body up to cap; a longer one fails with a text that names what was read.
base::Result<std::string> ReadCapped(const net::ClientResponse& resp, std::string_view what,
                                     std::size_t cap = kMaxBodyBytes);

// Counters and durations from a stream, bounded before any arithmetic: below 0 gives 0, and
// the top leaves room to add several of them.
int64_t ClampCount(int64_t v);
int64_t ClampNanos(int64_t v);
// Milliseconds as sent (any double, NaN included) to bounded nanoseconds.
int64_t MillisToNanos(double ms);

// The text of a stream record's "error" member (a text, or an object's "message", else the
// object itself); nullopt when the record reports no error.
std::optional<std::string> StreamError(const nlohmann::json& doc);

}  // namespace tovrani::provider
