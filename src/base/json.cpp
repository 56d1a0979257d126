#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings.hpp"

namespace tovrani::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    out += "null";  // not representable in JSON
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" → "1e-7", as the reference encoding writes small exponents.
    auto n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  out += s;
}

template <class J>
void Write(std::string& out, const J& v, std::string_view prefix, std::string_view indent, int depth,
           bool pretty) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      break;
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case J::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case J::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case J::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      break;
    case J::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      break;
    case J::value_t::binary:
      out += "null";
      break;
    case J::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        Write(out, e, prefix, indent, depth + 1, pretty);
      }
      if (pretty) newline(depth);
      out.push_back(']');
      break;
    }
    case J::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (pretty) out.push_back(' ');
        Write(out, it.value(), prefix, indent, depth + 1, pretty);
      }
      if (pretty) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string Marshal(const Json& v) {
  std::string out;
  Write(out, v, "", "", 0, false);
  return out;
}

std::string Marshal(const OrderedJson& v) {
  std::string out;
  Write(out, v, "", "", 0, false);
  return out;
}

std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Write(out, v, prefix, indent, 0, true);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string FormatFloat(double f) {
  std::string out;
  AppendFloat(out, f);
  return out;
}

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Json> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail("invalid JSON: exceeded max depth");
  try {
    // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the whole document, so
    // one stray byte in a hand-edited file does not make every other value read as its default.
    if (!ValidUTF8(text)) {
      std::string fixed = ToValidUTF8(text);
      return Json::parse(fixed.begin(), fixed.end());
    }
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

std::optional<Json> ParseObject(std::string_view text) {
  auto r = Parse(text);
  if (!r || !r->is_object()) return std::nullopt;
  return std::move(*r);
}

const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

bool Get(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool Get(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (!v || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

namespace {
template <class I>
bool GetInteger(const Json& obj, std::string_view key, I& out) {
  const Json* v = Field(obj, key);
  if (!v) return false;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    int64_t x = v->get<int64_t>();
    if (x < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        x > static_cast<int64_t>(std::numeric_limits<I>::max()))
      return false;
    out = static_cast<I>(x);
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t x = v->get<uint64_t>();
    if (x > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(x);
    return true;
  }
  return false;
}
}  // namespace

bool Get(const Json& obj, std::string_view key, int& out) { return GetInteger(obj, key, out); }
bool Get(const Json& obj, std::string_view key, int64_t& out) { return GetInteger(obj, key, out); }

bool Get(const Json& obj, std::string_view key, double& out) {
  const Json* v = Field(obj, key);
  if (!v || !v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool Get(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Field(obj, key);
  if (!v) return false;
  if (v->is_null()) {
    out.clear();
    return true;
  }
  if (!v->is_array()) return false;
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    tmp.push_back(e.get<std::string>());
  }
  out = std::move(tmp);
  return true;
}

bool Get(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = Field(obj, key);
  if (!v || !v->is_object()) return false;
  std::map<std::string, std::string> tmp;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return false;
    tmp[it.key()] = it.value().get<std::string>();
  }
  out = std::move(tmp);
  return true;
}

bool Get(const Json& obj, std::string_view key, Json& out) {
  const Json* v = Field(obj, key);
  if (!v) return false;
  out = *v;
  return true;
}

bool Get(const Json& obj, std::string_view key, std::optional<bool>& out) {
  bool b;
  if (!Get(obj, key, b)) return false;
  out = b;
  return true;
}

bool Get(const Json& obj, std::string_view key, std::optional<int>& out) {
  int i;
  if (!Get(obj, key, i)) return false;
  out = i;
  return true;
}

std::string GetString(const Json& obj, std::string_view key, std::string def) {
  Get(obj, key, def);
  return def;
}
int64_t GetInt(const Json& obj, std::string_view key, int64_t def) {
  Get(obj, key, def);
  return def;
}
double GetFloat(const Json& obj, std::string_view key, double def) {
  Get(obj, key, def);
  return def;
}
bool GetBool(const Json& obj, std::string_view key, bool def) {
  Get(obj, key, def);
  return def;
}

}  // namespace tovrani::base::json
