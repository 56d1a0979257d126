#pragma once
// JSON: nlohmann::json in memory; our own writer for bytes that must match exactly
// (sorted keys, HTML-safe escapes, shortest floats, exact integers), and a lenient
// reader for decoding documents into records.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tovrani::base::json {

using Json = nlohmann::json;  // objects keep keys sorted, as the writer needs

// Compact form: {"a":1,"b":[true,null]}. Strings escape ", \, control characters,
// < > & and U+2028/U+2029 as \u003c …; invalid UTF-8 bytes become \ufffd.
std::string Marshal(const Json& v);
// Records whose keys keep their insertion (field) order, written with the same escapes.
using OrderedJson = nlohmann::ordered_json;
std::string Marshal(const OrderedJson& v);
// Indented form; no trailing line break. Empty objects and arrays stay "{}" / "[]".
std::string MarshalIndent(const Json& v, std::string_view prefix = "", std::string_view indent = "  ");
// One JSON string literal with the writer's escapes.
std::string Quote(std::string_view s);
// The shortest float text the writer uses ("0.1", "1e+21", "1e-7").
std::string FormatFloat(double f);

// The deepest nesting of arrays and objects accepted from outside: copying or writing a value
// recurses once per level, so a deeper document could overflow the stack.
inline constexpr int kMaxDepth = 10000;
// Whether text nests arrays and objects deeper than kMaxDepth (a scan, no parse).
bool TooDeep(std::string_view text);

// Parses a whole document. Trailing white space is allowed, anything else after it is not;
// a document nested deeper than kMaxDepth is refused.
Result<Json> Parse(std::string_view text);
// Parses and returns the value only when it is an object.
std::optional<Json> ParseObject(std::string_view text);

// The member for key: the exact key first, else the first key equal ignoring ASCII case.
const Json* Field(const Json& obj, std::string_view key);

// Lenient field reads: out keeps its value when the key is absent or of the wrong type.
// Integers accept only integral JSON numbers; floats accept any number.
bool Get(const Json& obj, std::string_view key, std::string& out);
bool Get(const Json& obj, std::string_view key, bool& out);
bool Get(const Json& obj, std::string_view key, int& out);
bool Get(const Json& obj, std::string_view key, int64_t& out);
bool Get(const Json& obj, std::string_view key, double& out);
bool Get(const Json& obj, std::string_view key, std::vector<std::string>& out);
bool Get(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);
bool Get(const Json& obj, std::string_view key, Json& out);
// Three-state switches: absent or wrong type leaves nullopt.
bool Get(const Json& obj, std::string_view key, std::optional<bool>& out);
bool Get(const Json& obj, std::string_view key, std::optional<int>& out);

// Convenience readers returning a default.
std::string GetString(const Json& obj, std::string_view key, std::string def = "");
int64_t GetInt(const Json& obj, std::string_view key, int64_t def = 0);
double GetFloat(const Json& obj, std::string_view key, double def = 0);
bool GetBool(const Json& obj, std::string_view key, bool def = false);

}  // namespace tovrani::base::json
