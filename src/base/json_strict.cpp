/*
 * Typed reads of a parsed JSON tree that tell a value of the wrong type apart from one that is
 * missing. Text enters through Parse, which checks its bounds before building a tree. The getters
 * look a key up through Present and Member and return false for a wrong type, while absent and
 * null count as success. No state is kept between calls, so reads can come in any order.
 */
#include "base/json_strict.hpp"

namespace tovrani::base::json::strict {

namespace {

// The member to read: nullptr (absent or null) or the value, whose type the caller checks.
const Json* Present(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

std::optional<Json> Parse(std::string_view text) {
  // Copying a deeper value would overflow the stack; a small body of many values would take far
  // more memory than its size.
  if (!WithinBounds(text)) return std::nullopt;
  // The last argument turns exceptions off, so malformed text gives a discarded value, tested
  // next, rather than a throw.
  auto j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool Valid(std::string_view text) { return WithinBounds(text) && Json::accept(text.begin(), text.end()); }

const Json* Member(const Json& obj, std::string_view key) {
  // A non-object has no members, so a getter given [1] finds its key absent and succeeds.
  if (!obj.is_object()) return nullptr;
  return Field(obj, key);
}

bool GetStr(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool GetInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return true;
  // 3 passes, while 3.0 is parsed as a float and fails.
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

bool GetFloat(const Json& obj, std::string_view key, double& out) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool GetBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool GetObject(const Json& obj, std::string_view key, const Json*& out) {
  const Json* v = Present(obj, key);
  // Cleared before the checks, so a failed read leaves nullptr too, where the scalar getters keep
  // the old value.
  out = nullptr;
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  out = v;
  return true;
}

bool GetArray(const Json& obj, std::string_view key, const Json*& out) {
  const Json* v = Present(obj, key);
  out = nullptr;
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  out = v;
  return true;
}

bool GetStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> got;
  for (const auto& el : *v) {
    if (!el.is_string()) return false;
    got.push_back(el.get<std::string>());
  }
  // Reached once every element has proved to be a string. The list is appended: reading ["x"] into
  // {"t"} gives t, x, so a caller that wants replacement passes an empty vector.
  out.insert(out.end(), got.begin(), got.end());
  return true;
}

bool GetStringMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  std::map<std::string, std::string> got;
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string()) return false;
    got[k] = val.get<std::string>();
  }
  // Merges: a key already in out takes the new value, and its other keys stay.
  for (auto& [k, val] : got) out[k] = std::move(val);
  return true;
}

}  // namespace tovrani::base::json::strict
