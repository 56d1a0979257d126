#include "provider/decode.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace tovrani::provider {

std::optional<nlohmann::json> ParseStrict(std::string_view text) {
  // Copying a deeper value would overflow the stack.
  if (base::json::TooDeep(text)) return std::nullopt;
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

base::Result<std::string> ReadCapped(const net::ClientResponse& resp, std::string_view what, std::size_t cap) {
  auto text = resp.ReadAll(cap + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > cap) {
    return base::Failf("{}: the server's reply is larger than {} MiB", what, cap >> 20);
  }
  return text;
}

int64_t ClampCount(int64_t v) { return std::clamp<int64_t>(v, 0, int64_t{1} << 40); }
int64_t ClampNanos(int64_t v) { return std::clamp<int64_t>(v, 0, int64_t{1} << 60); }
int64_t MillisToNanos(double ms) {
  if (!(ms > 0)) return 0;  // NaN too
  if (ms > 1e12) return static_cast<int64_t>(1e18);
  return static_cast<int64_t>(ms * 1e6);
}

std::optional<std::string> StreamError(const nlohmann::json& doc) {
  const nlohmann::json* e = Member(doc, "error");
  if (e == nullptr || e->is_null()) return std::nullopt;
  if (e->is_string()) {
    if (e->get_ref<const std::string&>().empty()) return std::nullopt;
    return e->get<std::string>();
  }
  if (e->is_object()) {
    std::string message;
    if (GetStr(*e, "message", message) && !message.empty()) return message;
  }
  return e->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
