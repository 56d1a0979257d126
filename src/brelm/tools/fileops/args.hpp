/*
 * Reads typed values out of a tool call's JSON arguments. The str, toInt and boolean readers look
 * a key up through arg, which lends a pointer into args, valid only while args lives and is
 * unchanged, and they fall back to a default on null.
 */
#pragma once
// Lenient readers of tool arguments: a value of the wrong kind counts as absent.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tovrani::brelm::tools::fileops {

inline const base::json::Json* arg(const base::json::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

inline std::string str(const base::json::Json& args, std::string_view key) {
  const auto* v = arg(args, key);
  // An absent key, a non-string and a real empty string all come back empty, so a caller cannot
  // tell them apart.
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

inline bool isNumber(const base::json::Json* v) { return v != nullptr && v->is_number(); }

// An integer, or a floating number cut toward zero; else def.
inline int64_t toInt(const base::json::Json& args, std::string_view key, int64_t def) {
  const auto* v = arg(args, key);
  if (v == nullptr) return def;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    // Casting an out-of-range double is undefined, so NaN leaves first and the cut-offs sit just
    // inside the int64_t limits: -2.7 gives -2, 1e30 gives INT64_MAX.
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return def;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return def;
}

inline bool boolean(const base::json::Json& args, std::string_view key) {
  const auto* v = arg(args, key);
  // The string "true" and the number 1 both read as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace tovrani::brelm::tools::fileops
