#include "provider/decode.hpp"

#include "base/json.hpp"

namespace tovrani::provider {

std::optional<nlohmann::json> ParseStrict(std::string_view text) {
  // Copying a deeper value would overflow the stack.
  if (base::json::TooDeep(text)) return std::nullopt;
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  return base::json::Field(obj, key);
}

bool GetStr(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool GetInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  return false;
}

bool GetFloat(const nlohmann::json& obj, std::string_view key, double& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool GetBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool GetObject(const nlohmann::json& obj, std::string_view key, const nlohmann::json*& out) {
  const auto* v = Member(obj, key);
  out = nullptr;
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  out = v;
  return true;
}

bool GetArray(const nlohmann::json& obj, std::string_view key, const nlohmann::json*& out) {
  const auto* v = Member(obj, key);
  out = nullptr;
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  out = v;
  return true;
}

}  // namespace tovrani::provider
