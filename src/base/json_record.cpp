#include "base/json_record.hpp"

#include "base/strings.hpp"

namespace tovrani::base::json {

namespace {

// A text as the writer's text for it reads back: invalid UTF-8 replaced byte by byte.
std::string WrittenText(const std::string& s) { return ValidUTF8(s) ? s : ToValidUTF8(s); }

// A float as the writer's text for it reads back (integral text reads as an integer, NaN and
// the infinities are written as null): that text read by the reader.
OrderedJson WrittenFloat(double f) { return ParseOrdered(FormatFloat(f)).value_or(nullptr); }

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
