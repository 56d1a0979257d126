#include "base/json_record.hpp"

#include "base/strings.hpp"

namespace tovrani::base::json {

namespace {

// A text as the writer's text for it reads back: invalid UTF-8 replaced byte by byte.
std::string WrittenText(const std::string& s) { return ValidUTF8(s) ? s : ToValidUTF8(s); }

// A float as the writer's text for it reads back (integral text reads as an integer, NaN and
// the infinities are written as null): that text read by the reader.
Json WrittenFloat(double f) { return Parse(FormatFloat(f)).value_or(nullptr); }

Json Written(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: {
      const auto i = v.get<int64_t>();
      if (i >= 0) return static_cast<uint64_t>(i);  // non-negative integer text reads as unsigned
      return i;
    }
    case Json::value_t::number_unsigned: return v.get<uint64_t>();
    case Json::value_t::number_float: return WrittenFloat(v.get<double>());
    case Json::value_t::string: return WrittenText(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(Written(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[WrittenText(it.key())] = Written(it.value());
      return out;
    }
    default: return nullptr;  // null, discarded and binary are written as null
  }
}

}  // namespace

Json Object::Member::Tree() const {
  switch (kind) {
    case Kind::kJson: return Written(json);
    case Kind::kRecord: return ToJson(records.front());
    case Kind::kRecords: return ToJson(records);
    case Kind::kRaw: return json::Parse(raw).value_or(nullptr);
  }
  return nullptr;
}

Json ToJson(const Object& record) {
  if (record.value()) return Written(*record.value());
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

}  // namespace tovrani::base::json
