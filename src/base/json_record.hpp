#pragma once
// Records and the writer's Object beyond plain writing: a record's JSON form described once as a
// list of fields (key, member) that drives its writer and both readers, and an Object read back
// as the reader's tree.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"

namespace tovrani::base::json {

// The reader's tree that the record's written text reads back as (Parse(record.Marshal())),
// built in memory, for merging into or reading from a record: the same numbers (an integral
// float is an integer, as its text reads) and strings with invalid UTF-8 replaced as the writer
// does. Raw members are read from their bytes.
Json ToJson(const Object& record);
// A list of records as an array.
Json ToJson(const std::vector<Object>& records);
// A list of strings, or null when it is empty: the form records give a list that may be unset.
inline Json StringsOrNull(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

// When the writer leaves a member out.
enum class Omit { kNever, kEmpty };  // kEmpty: "", 0, false, an empty list or map

// One member of a record's JSON form. Supported member types: std::string, bool, int, int64_t,
// double, std::vector<std::string>, std::map<std::string, std::string>.
template <class R, class T>
struct RecordField {
  std::string_view key;
  T R::*member;
  Omit omit = Omit::kNever;
};

namespace record_detail {

template <class T>
bool Empty(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

inline bool Present(const Json& obj, std::string_view key) {
  const Json* v = strict::Member(obj, key);
  return v != nullptr && !v->is_null();
}

template <class T>
bool ReadStrict(const Json& obj, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return strict::GetStr(obj, key, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return strict::GetBool(obj, key, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return strict::GetFloat(obj, key, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return strict::GetInt(obj, key, out);
  } else if constexpr (std::is_same_v<T, int>) {
    int64_t v = out;
    if (!strict::GetInt(obj, key, v)) return false;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // A list or map read replaces the member rather than adding to its default.
    std::vector<std::string> got;
    if (!strict::GetStrings(obj, key, got)) return false;
    if (Present(obj, key)) out = std::move(got);
    return true;
  } else {
    static_assert(std::is_same_v<T, std::map<std::string, std::string>>, "unsupported record member type");
    std::map<std::string, std::string> got;
    if (!strict::GetStringMap(obj, key, got)) return false;
    if (Present(obj, key)) out = std::move(got);
    return true;
  }
}

template <class T>
std::string_view KindName(const T&) {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  if constexpr (std::is_same_v<T, double>) return "a number";
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) return "an integer";
  if constexpr (std::is_same_v<T, std::vector<std::string>>) return "a list of strings";
  return "an object of strings";
}

}  // namespace record_detail

// The record written with its fields in list order.
template <class R, class... T>
Object WriteFields(const R& r, const std::tuple<RecordField<R, T>...>& fields) {
  Object o;
  auto write = [&](const auto& f) {
    const auto& v = r.*f.member;
    if (f.omit == Omit::kEmpty && record_detail::Empty(v)) return;
    o.Add(std::string(f.key), Json(v));
  };
  std::apply([&](const auto&... f) { (write(f), ...); }, fields);
  return o;
}

// The lenient read (json::Get): a member absent or of the wrong type keeps its value.
template <class R, class... T>
void ReadFields(const Json& obj, R& r, const std::tuple<RecordField<R, T>...>& fields) {
  std::apply([&](const auto&... f) { (Get(obj, f.key, r.*f.member), ...); }, fields);
}

// The strict read (json::strict): the first member of the wrong type, in field order, fails it
// ("member count is not an integer"); an absent member or a null keeps its value. obj must be an
// object.
template <class R, class... T>
Status ReadFieldsStrict(const Json& obj, R& r, const std::tuple<RecordField<R, T>...>& fields) {
  Status st = Ok();
  auto read = [&](const auto& f) {
    if (!record_detail::ReadStrict(obj, f.key, r.*f.member)) {
      st = Failf("member {} is not {}", f.key, record_detail::KindName(r.*f.member));
    }
    return st.has_value();
  };
  std::apply([&](const auto&... f) { (read(f) && ...); }, fields);
  return st;
}

}  // namespace tovrani::base::json
