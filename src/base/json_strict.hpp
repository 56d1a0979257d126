#pragma once
// The strict JSON reader, beside the lenient one of base/json.hpp: typed reads that fail on a
// value of the wrong type, so that a record which does not decode is refused (or skipped) whole.
// Keys match exactly first, then ignoring ASCII case. An absent key or a null leaves the output
// unchanged and succeeds.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tovrani::base::json::strict {

// Parses a whole document; nullopt when it is not valid JSON (invalid UTF-8 included) or nests
// deeper than kMaxDepth.
std::optional<Json> Parse(std::string_view text);
// Whether Parse would accept text, without building its tree: a peer's bytes handed on as they
// came are checked this way.
bool Valid(std::string_view text);
// The member for key (exact, then ignoring case) of an object, or nullptr.
const Json* Member(const Json& obj, std::string_view key);

bool GetStr(const Json& obj, std::string_view key, std::string& out);
// Only integral JSON numbers.
bool GetInt(const Json& obj, std::string_view key, int64_t& out);
bool GetFloat(const Json& obj, std::string_view key, double& out);
bool GetBool(const Json& obj, std::string_view key, bool& out);
// An object member: absent or null gives nullptr and succeeds; another type fails.
bool GetObject(const Json& obj, std::string_view key, const Json*& out);
// An array member: absent or null gives nullptr and succeeds; another type fails.
bool GetArray(const Json& obj, std::string_view key, const Json*& out);
// A list of texts, or an object of texts: every element must be a text.
bool GetStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);
bool GetStringMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);

}  // namespace tovrani::base::json::strict
