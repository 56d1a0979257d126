#include "base/json_record.hpp"

#include <charconv>

#include "base/strings.hpp"

namespace tovrani::base::json {

namespace {

// Invalid UTF-8 replaced byte by byte, as the writer escapes it.
std::string WrittenText(const std::string& s) {
  std::string out;
  std::size_t copied = 0, i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i, cp);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s, copied, i - copied);
    out += "\xEF\xBF\xBD";
    copied = ++i;
  }
  if (copied == 0) return s;
  out.append(s, copied);
  return out;
}

// The number a float's written text reads back as: integral text is an integer.
OrderedJson WrittenFloat(double f) {
  const std::string text = FormatFloat(f);
  if (text == "null") return nullptr;
  if (text.find_first_of(".eE") != std::string::npos) return f;
  const char* end = text.data() + text.size();
  if (text.front() == '-') {
    int64_t i = 0;
    if (auto r = std::from_chars(text.data(), end, i); r.ec == std::errc() && r.ptr == end) return i;
  } else {
    uint64_t u = 0;
    if (auto r = std::from_chars(text.data(), end, u); r.ec == std::errc() && r.ptr == end) return u;
  }
  return f;  // beyond the integers: the text reads back as this float
}

template <class J>
OrderedJson Written(const J& v) {
  switch (v.type()) {
    case J::value_t::boolean: return v.template get<bool>();
    case J::value_t::number_integer: {
      const auto i = v.template get<int64_t>();
      if (i >= 0) return static_cast<uint64_t>(i);  // non-negative integer text reads as unsigned
      return i;
    }
    case J::value_t::number_unsigned: return v.template get<uint64_t>();
    case J::value_t::number_float: return WrittenFloat(v.template get<double>());
    case J::value_t::string: return WrittenText(v.template get_ref<const std::string&>());
    case J::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& e : v) out.push_back(Written(e));
      return out;
    }
    case J::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[WrittenText(it.key())] = Written(it.value());
      return out;
    }
    default: return nullptr;  // null, discarded and binary are written as null
  }
}

OrderedJson FromText(const std::string& text) { return ParseOrdered(text).value_or(nullptr); }

}  // namespace

OrderedJson ToOrdered(const Object& record) {
  if (record.value()) return Written(*record.value());
  if (record.encoded()) return FromText(*record.encoded());
  OrderedJson out = OrderedJson::object();
  for (const auto& m : record.members()) {
    OrderedJson& slot = out[WrittenText(m.key)];
    switch (m.kind) {
      case Object::Member::Kind::kJson: slot = Written(m.json); break;
      case Object::Member::Kind::kRecord: slot = ToOrdered(m.records.front()); break;
      case Object::Member::Kind::kRecords: slot = ToOrdered(m.records); break;
      case Object::Member::Kind::kRaw: slot = FromText(m.raw); break;
    }
  }
  return out;
}

OrderedJson ToOrdered(const std::vector<Object>& records) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : records) out.push_back(ToOrdered(r));
  return out;
}

}  // namespace tovrani::base::json
