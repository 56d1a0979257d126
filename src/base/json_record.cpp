#include "base/json_record.hpp"

#include "base/strings.hpp"

namespace tovrani::base::json {

namespace {

// A text as the writer's text for it reads back: invalid UTF-8 replaced byte by byte.
std::string WrittenText(const std::string& s) { return ValidUTF8(s) ? s : ToValidUTF8(s); }

// A float as the writer's text for it reads back (integral text reads as an integer, NaN and
// the infinities are written as null): that text read by the reader.
template <class Out>
Out WrittenFloat(double f) {
  if constexpr (std::is_same_v<Out, Json>) {
    return Parse(FormatFloat(f)).value_or(nullptr);
  } else {
    return ParseOrdered(FormatFloat(f)).value_or(nullptr);
  }
}

template <class Out, class J>
Out Written(const J& v) {
  switch (v.type()) {
    case J::value_t::boolean: return v.template get<bool>();
    case J::value_t::number_integer: {
      const auto i = v.template get<int64_t>();
      if (i >= 0) return static_cast<uint64_t>(i);  // non-negative integer text reads as unsigned
      return i;
    }
    case J::value_t::number_unsigned: return v.template get<uint64_t>();
    case J::value_t::number_float: return WrittenFloat<Out>(v.template get<double>());
    case J::value_t::string: return WrittenText(v.template get_ref<const std::string&>());
    case J::value_t::array: {
      Out out = Out::array();
      for (const auto& e : v) out.push_back(Written<Out>(e));
      return out;
    }
    case J::value_t::object: {
      Out out = Out::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[WrittenText(it.key())] = Written<Out>(it.value());
      return out;
    }
    default: return nullptr;  // null, discarded and binary are written as null
  }
}

OrderedJson FromText(const std::string& text) { return ParseOrdered(text).value_or(nullptr); }

}  // namespace

Json Object::Member::Tree() const {
  switch (kind) {
    case Kind::kJson: return Written<Json>(json);
    case Kind::kRecord: return ToJson(records.front());
    case Kind::kRecords: return ToJson(records);
    case Kind::kRaw: return json::Parse(raw).value_or(nullptr);
  }
  return nullptr;
}

Json ToJson(const Object& record) {
  if (record.value()) return Written<Json>(*record.value());
  if (record.encoded()) return Parse(*record.encoded()).value_or(nullptr);
  Json out = Json::object();
  for (const auto& m : record.members()) out[WrittenText(m.key)] = m.Tree();
  return out;
}

Json ToJson(const std::vector<Object>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(ToJson(r));
  return out;
}

OrderedJson ToOrdered(const Object& record) {
  if (record.value()) return Written<OrderedJson>(*record.value());
  if (record.encoded()) return FromText(*record.encoded());
  OrderedJson out = OrderedJson::object();
  for (const auto& m : record.members()) {
    OrderedJson& slot = out[WrittenText(m.key)];
    switch (m.kind) {
      case Object::Member::Kind::kJson: slot = Written<OrderedJson>(m.json); break;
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
