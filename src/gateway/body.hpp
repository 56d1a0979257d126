#pragma once
// Typed reads of a management route's JSON body (read with ReadObject): a member that is absent
// or null stays unset, a member of another type refuses the body (so a caller can answer its
// "body must be" text).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "gateway/request_util.hpp"

namespace tovrani::gateway::body {

using Json = base::json::Json;

// The member (exact key first, then ignoring case), or nullptr when absent or null.
inline const Json* Present(const Json& o, std::string_view key) {
  const Json* v = base::json::strict::Member(o, key);
  return v && !v->is_null() ? v : nullptr;
}

inline bool Text(const Json& o, std::string_view key, std::optional<std::string>& out) {
  const Json* v = Present(o, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

inline bool Flag(const Json& o, std::string_view key, std::optional<bool>& out) {
  const Json* v = Present(o, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

inline bool Int(const Json& o, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Present(o, key);
  if (!v) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

inline bool Texts(const Json& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* v = Present(o, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

// A text member read as "" when unset.
inline bool Text(const Json& o, std::string_view key, std::string& out) {
  std::optional<std::string> v;
  if (!Text(o, key, v)) return false;
  if (v) out = std::move(*v);
  return true;
}

}  // namespace tovrani::gateway::body
