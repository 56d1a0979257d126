#pragma once
// Typed reads of wire JSON that fail on a value of the wrong type, so that a record which
// does not decode can be skipped whole. Keys match exactly first, then ignoring case. An
// absent key or a null leaves the output unchanged and succeeds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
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

// Parses a whole document; nullopt when it is not valid JSON or nests too deeply.
std::optional<nlohmann::json> ParseStrict(std::string_view text);
// The member for key (exact, then case-insensitive), or nullptr.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

bool GetStr(const nlohmann::json& obj, std::string_view key, std::string& out);
bool GetInt(const nlohmann::json& obj, std::string_view key, int64_t& out);
bool GetFloat(const nlohmann::json& obj, std::string_view key, double& out);
bool GetBool(const nlohmann::json& obj, std::string_view key, bool& out);
// An object member: absent or null gives nullptr and succeeds; another type fails.
bool GetObject(const nlohmann::json& obj, std::string_view key, const nlohmann::json*& out);
// An array member: absent or null gives nullptr and succeeds; another type fails.
bool GetArray(const nlohmann::json& obj, std::string_view key, const nlohmann::json*& out);

}  // namespace tovrani::provider
