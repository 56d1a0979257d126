#pragma once
// Typed reads of a route's JSON body (read with ReadObject): a member that is absent or null
// stays unset, a member of another type refuses the body (so a caller can answer its "body must
// be" text).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/json_strict.hpp"
#include "gateway/request_util.hpp"

namespace tovrani::gateway::body {

using Json = base::json::Json;

// How a key names its member: the exact key first, then ignoring case (the management routes);
// or the exact key only (a turn's body, whose keys its clients spell exactly).
enum class Keys { kAnyCase, kExact };

// The member, or nullptr when absent or null.
inline const Json* Present(const Json& o, std::string_view key, Keys keys = Keys::kAnyCase) {
  const Json* v = nullptr;
  if (keys == Keys::kAnyCase) {
    v = base::json::strict::Member(o, key);
  } else if (auto it = o.find(key); it != o.end()) {
    v = &*it;
  }
  return v && !v->is_null() ? v : nullptr;
}

inline bool Text(const Json& o, std::string_view key, std::optional<std::string>& out, Keys keys = Keys::kAnyCase) {
  const Json* v = Present(o, key, keys);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

inline bool Flag(const Json& o, std::string_view key, std::optional<bool>& out, Keys keys = Keys::kAnyCase) {
  const Json* v = Present(o, key, keys);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

inline bool Int(const Json& o, std::string_view key, std::optional<int64_t>& out, Keys keys = Keys::kAnyCase) {
  const Json* v = Present(o, key, keys);
  if (!v) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

inline bool Texts(const Json& o, std::string_view key, std::optional<std::vector<std::string>>& out,
                  Keys keys = Keys::kAnyCase) {
  const Json* v = Present(o, key, keys);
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

// One member into a plain field, which keeps its value when the member is unset.
template <class T>
bool Read(const Json& o, std::string_view key, T& out, Keys keys = Keys::kAnyCase) {
  std::optional<T> v;
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = Text(o, key, v, keys);
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = Flag(o, key, v, keys);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    ok = Int(o, key, v, keys);
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>, "unsupported body member type");
    ok = Texts(o, key, v, keys);
  }
  if (ok && v) out = std::move(*v);
  return ok;
}

// A text member read as "" when unset.
inline bool Text(const Json& o, std::string_view key, std::string& out) { return Read(o, key, out); }

// Whether none of the texts holds a NUL. Names, ids and titles are stored and matched as given,
// and a NUL would end one early wherever it reaches a C string or a file name.
inline bool NoNUL(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (t.find('\0') != std::string_view::npos) return false;
  }
  return true;
}

// A body described by a field table: false at the first member of another type, in table order.
template <class R, class... T>
bool Fields(const Json& o, R& r, const std::tuple<base::json::RecordField<R, T>...>& fields,
            Keys keys = Keys::kAnyCase) {
  return std::apply([&](const auto&... f) { return (Read(o, f.key, r.*f.member, keys) && ...); }, fields);
}

}  // namespace tovrani::gateway::body
