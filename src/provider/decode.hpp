#pragma once
// Typed reads of wire JSON that fail on a value of the wrong type, so that a record which
// does not decode can be skipped whole. Keys match exactly first, then ignoring case. An
// absent key or a null leaves the output unchanged and succeeds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrani::provider {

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
