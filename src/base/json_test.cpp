#include "base/json.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/gofmt.hpp"
#include "base/json_strict.hpp"
#include "base/strings.hpp"

namespace tovrani::base::json {
namespace {

using base::Fields;
using base::Join;
using base::QuoteGo;
using base::TrimSpace;

TEST(JsonWriter, EscapesAndForms) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {Json("q\"\\\n\r\t\x01"), R"("q\"\\\n\r\t\u0001")"},
      {Json("\xE2\x80\xA8x\xE2\x80\xA9"), R"("\u2028x\u2029")"},
      {Json(std::string("bad\xff\xfe.")), R"("bad\ufffd\ufffd.")"},
      {Json(std::string("trunc\xE2\x82")), R"("trunc\ufffd\ufffd")"},
      {Json(std::string("cut\xE2\x82z")), R"("cut\ufffd\ufffdz")"},
      {Json("h\xC3\xA9llo"), "\"h\xC3\xA9llo\""},
      {Json(int64_t{9007199254740993}), "9007199254740993"},
      {Json(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Json(-42), "-42"},
      {Json(0.1), "0.1"},
      {Json(1.0), "1"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(123.456), "123.456"},
      {Json(0.00012), "0.00012"},
      {Json(-0.0), "-0"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(-2.5e-10), "-2.5e-10"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json{{"b", 1}, {"a", {true, nullptr}}}, R"({"a":[true,null],"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.want;
}

TEST(JsonWriter, IndentMatchesTwoSpaceLayout) {
  Json v = {{"z", Json::object()}, {"a", {1, 2}}, {"m", {{"k", "v"}}}};
  EXPECT_EQ(MarshalIndent(v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"m\": {\n    \"k\": \"v\"\n  },\n  \"z\": {}\n}");
}

TEST(JsonReader, LenientFieldsAndRoundTrip) {
  auto doc = Parse(R"({"Name":"x","count":3.5,"n":7,"flag":"yes","list":["a",1],"On":true})");
  ASSERT_TRUE(doc);
  std::string name;
  EXPECT_TRUE(Get(*doc, "name", name));  // case-insensitive fallback
  EXPECT_EQ(name, "x");
  int count = 9;
  EXPECT_FALSE(Get(*doc, "count", count));  // a float does not fit an integer field
  EXPECT_EQ(count, 9);
  double n = 0;
  EXPECT_TRUE(Get(*doc, "n", n));
  EXPECT_EQ(n, 7);
  bool flag = false;
  EXPECT_FALSE(Get(*doc, "flag", flag));
  std::vector<std::string> list{"keep"};
  EXPECT_FALSE(Get(*doc, "list", list));
  EXPECT_EQ(list.size(), 1u);
  std::optional<bool> on;
  EXPECT_TRUE(Get(*doc, "on", on));
  EXPECT_TRUE(on.value());
  std::optional<bool> absent;
  EXPECT_FALSE(Get(*doc, "absent", absent));
  EXPECT_FALSE(absent.has_value());

  auto bad_utf8 = Parse(std::string("{\"k\":\"a\xff\",\"n\":2}"));
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ((*bad_utf8)["k"], "a\xEF\xBF\xBD");
  EXPECT_EQ((*bad_utf8)["n"], 2);

  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(Parse(deep));
  EXPECT_TRUE(Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  EXPECT_FALSE(Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
  EXPECT_TRUE(Parse(R"({"s":"[[[[{{{{"})"));

  // The count of values is bounded too; commas inside strings are text, not values.
  auto values = [](std::size_t n) {
    std::string doc = "[0";
    for (std::size_t i = 1; i < n; ++i) doc += ",0";
    return doc + "]";
  };
  EXPECT_TRUE(Parse(values(kMaxNodes - 1)));  // the array itself is one value
  auto many = Parse(values(kMaxNodes));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "invalid JSON: too many values");
  EXPECT_TRUE(Parse("[\"" + std::string(kMaxNodes + 1, ',') + "\"]"));

  EXPECT_FALSE(Parse("{\"a\":1} trailing"));
  EXPECT_FALSE(Parse("{broken"));
  EXPECT_FALSE(ParseObject("[1]"));

  auto big = Parse(R"({"i":9223372036854775807,"f":1.5})");
  ASSERT_TRUE(big);
  EXPECT_EQ(Marshal(*big), R"({"f":1.5,"i":9223372036854775807})");
}

// Every reader of outside text refuses what would exhaust the stack or memory, whichever form
// it builds; the ordered one keeps the peer's key order.
TEST(JsonReader, EveryFormKeepsTheBounds) {
  std::string many = "[0";
  for (std::size_t i = 1; i < kMaxNodes; ++i) many += ",0";
  many += "]";
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::pair<const char*, std::function<bool(std::string_view)>> readers[] = {
      {"sorted", [](std::string_view t) { return Parse(t).has_value(); }},
      {"ordered", [](std::string_view t) { return Object::Parse(t).has_value(); }},
      {"strict", [](std::string_view t) { return strict::Parse(t).has_value(); }},
      {"check only", [](std::string_view t) { return strict::Valid(t); }},
  };
  for (const auto& [name, read] : readers) {
    EXPECT_FALSE(read(deep)) << name;
    EXPECT_FALSE(read(many)) << name;
    EXPECT_FALSE(read("{broken")) << name;
    // The parser would stop at a NUL and take the document before it.
    EXPECT_FALSE(read(std::string("{\"z\":1}\0", 8))) << name;
    EXPECT_FALSE(read(std::string("{\"z\":1}\0{\"a\":2}", 15))) << name;
    EXPECT_TRUE(read(R"({"z":1,"a":[2]})")) << name;
  }

  auto ordered = Object::Parse(std::string("{\"z\":\"a\xff\",\"a\":{\"y\":1,\"b\":2}}"));
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->Find("z")->Tree(), "a\xEF\xBF\xBD");
  EXPECT_EQ(ordered->Find("a")->raw, R"({"y":1,"b":2})");
  EXPECT_EQ(ordered->members().front().key, "z");
}

// What the reference encoder and decoder do, in one table: large floats keep their shortest
// digits, \b and \f have short escapes, a lone surrogate escape reads as U+FFFD, of record keys
// that differ only in case the later one wins, and trimming and %q follow Unicode's classes.
TEST(GoTextFormats, MatchTheReferenceBehaviour) {
  auto reencode = [](std::string_view doc) {
    auto v = Parse(doc);
    return v ? Marshal(*v) : "error: " + v.error().Message();
  };
  auto field = [](std::string_view doc) {
    auto v = ParseRecord(doc);
    return v ? GetString(*v, "model_name") : std::string("error");
  };
  struct Case {
    const char* what;
    std::function<std::string()> got;
    std::string want;
  } cases[] = {
      {"float 98765432109876543210", [] { return Marshal(Json(98765432109876543210.0)); }, "98765432109876540000"},
      {"float 1.2345678901234566e17", [] { return Marshal(Json(1.2345678901234566e17)); }, "123456789012345660"},
      {"float -4.5e18", [] { return Marshal(Json(-4.5e18)); }, "-4500000000000000000"},
      {"backspace and form feed", [] { return Marshal(Json("\b\f")); }, R"("\b\f")"},
      {"lone high surrogate", [&] { return reencode(R"(["\ud800"])"); }, "[\"\xEF\xBF\xBD\"]"},
      {"lone low surrogate", [&] { return reencode(R"(["a\udc00b"])"); },
       "[\"a\xEF\xBF\xBD"
       "b\"]"},
      {"high before a non-surrogate", [&] { return reencode(R"(["\ud800\u0041"])"); },
       "[\"\xEF\xBF\xBD"
       "A\"]"},
      {"valid pair", [&] { return reencode(R"(["\ud83d\ude00"])"); }, "[\"\xF0\x9F\x98\x80\"]"},
      {"escaped backslash", [&] { return reencode(R"(["\\ud800"])"); }, R"(["\\ud800"])"},
      {"surrogate in a key", [&] { return reencode(R"({"k\ud800":1})"); }, "{\"k\xEF\xBF\xBD\":1}"},
      {"malformed escape", [&] { return reencode(R"(["\u12"])").substr(0, 6); }, "error:"},
      {"case: later wins", [&] { return field(R"({"MODEL_NAME":"a","Model_Name":"b"})"); }, "b"},
      {"case: later beats exact", [&] { return field(R"({"model_name":"a","MODEL_NAME":"b"})"); }, "b"},
      {"case: exact last", [&] { return field(R"({"MODEL_NAME":"a","model_name":"b"})"); }, "b"},
      {"trim no-break space", [] { return std::string(TrimSpace("\xC2\xA0 x \xC2\xA0")); }, "x"},
      {"trim ideographic and em space", [] { return std::string(TrimSpace("\xE3\x80\x80x\xE2\x80\x83")); }, "x"},
      {"trim next line and controls", [] { return std::string(TrimSpace("\xC2\x85x\t\v\f")); }, "x"},
      {"zero-width space is not space", [] { return std::string(TrimSpace("\xE2\x80\x8Bx")); }, "\xE2\x80\x8Bx"},
      {"letter ending in A0 byte", [] { return std::string(TrimSpace("x\xC3\xA0")); }, "x\xC3\xA0"},
      {"lone bytes are not runes", [] { return std::string(TrimSpace("\xA0x\xA0")); }, "\xA0x\xA0"},
      {"trim line separator", [] { return std::string(TrimSpace(" \xE2\x80\xA8 ")); }, ""},
      {"fields on unicode space",
       [] {
         return Join(Fields("a\xC2\xA0"
                            "b\xE3\x80\x80 c"),
                     "|");
       },
       "a|b|c"},
      {"%q no-break space", [] { return QuoteGo("\xC2\xA0"); }, R"("\u00a0")"},
      {"%q em space", [] { return QuoteGo("\xE2\x80\x83"); }, R"("\u2003")"},
      {"%q unassigned", [] { return QuoteGo("\xCD\xB8"); }, R"("\u0378")"},
      {"%q format character", [] { return QuoteGo("\xF3\xA0\x80\x81"); }, R"("\U000e0001")"},
      {"%q next line", [] { return QuoteGo("\xC2\x85"); }, R"("\u0085")"},
      {"%q delete", [] { return QuoteGo("\x7f"); }, R"("\x7f")"},
      {"%q emoji and combining mark", [] { return QuoteGo("\xF0\x9F\x98\x80 \xC3\xA9\xCC\x81"); },
       "\"\xF0\x9F\x98\x80 \xC3\xA9\xCC\x81\""},
      {"%q symbols and letters", [] { return QuoteGo("\xE2\x82\xAC\xE4\xB8\xAD"); }, "\"\xE2\x82\xAC\xE4\xB8\xAD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got(), c.want) << c.what;
}

// Record decoding keeps nested maps whole and treats a repeated key as one member.
TEST(JsonReader, RecordKeys) {
  auto rec = ParseRecord(R"({"MODEL_NAME":"a","Model_Name":"b","env":{"Path":"1","PATH":"2"}})");
  ASSERT_TRUE(rec);
  EXPECT_EQ(Marshal(*rec), R"({"Model_Name":"b","env":{"PATH":"2","Path":"1"}})");
  auto repeated = ParseRecord(R"({"A":1,"a":2,"A":3,"b":1,"b":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(Marshal(*repeated), R"({"A":3,"b":2})");
  EXPECT_FALSE(ParseRecord("[1]"));
}

TEST(JsonWriter, OrderedRecords) {
  Object inner;
  inner.Add("z", 1).Add("a", Json{{"y", 2}, {"b", 3}});  // a map inside keeps sorted keys
  Object rec;
  rec.Add("name", "n<1>")
      .Add("inner", std::move(inner))
      .AddRaw("schema", " {\"type\" : \"object\",\n \"b\":[ 1.50, {} ], \"a\":\"x y&\"} ")
      .Add("list", std::vector<Object>{Object().Add("k", true), Object::Value(Json(7))})
      .Add("empty", std::vector<Object>{})
      .Add("none", Object());
  EXPECT_EQ(rec.Marshal(),
            R"({"name":"n\u003c1\u003e","inner":{"z":1,"a":{"b":3,"y":2}},)"
            R"("schema":{"type":"object","b":[1.50,{}],"a":"x y\u0026"},"list":[{"k":true},7],"empty":[],"none":{}})");
  EXPECT_EQ(rec.MarshalIndent(),
            "{\n  \"name\": \"n\\u003c1\\u003e\",\n  \"inner\": {\n    \"z\": 1,\n    \"a\": {\n      \"b\": 3,\n"
            "      \"y\": 2\n    }\n  },\n  \"schema\": {\n    \"type\": \"object\",\n    \"b\": [\n      1.50,\n"
            "      {}\n    ],\n    \"a\": \"x y\\u0026\"\n  },\n  \"list\": [\n    {\n      \"k\": true\n    },\n"
            "    7\n  ],\n  \"empty\": [],\n  \"none\": {}\n}");
  // A raw value and a plain value indent alike.
  Json same = Json::parse(R"({"type":"object","b":[1.5,{}],"a":"x y&"})");
  EXPECT_EQ(Object().AddRaw("s", same.dump()).MarshalIndent("> ", "\t"),
            Object().Add("s", same).MarshalIndent("> ", "\t"));
  EXPECT_EQ(Marshal(std::vector<Object>{Object().Add("b", 1).Add("a", 2)}), R"([{"b":1,"a":2}])");
}

TEST(JsonWriter, RecordsBuiltInPlaceAndEdited) {
  // Listed fields keep their order, whatever their kind.
  const Object listed{{"ok", true}, {"n", 2}, {"rec", Object{{"z", 1}, {"a", 2}}}, {"list", std::vector<Object>{}}};
  EXPECT_EQ(listed.Marshal(), R"({"ok":true,"n":2,"rec":{"z":1,"a":2},"list":[]})");

  // Set replaces in place; Add appends; Erase removes.
  Object o{{"a", 1}, {"b", 2}};
  o.Set("a", "x").Set("c", Object{{"k", nullptr}}).Erase("b");
  EXPECT_EQ(o.Marshal(), R"({"a":"x","c":{"k":null}})");
  EXPECT_FALSE(o.Erase("b"));
  ASSERT_NE(o.Find("c"), nullptr);
  EXPECT_EQ(o.Find("c")->Tree(), Json::parse(R"({"k":null})"));
  EXPECT_EQ(o.Find("C"), nullptr);  // exact keys only
}

TEST(JsonReader, ObjectKeepsDocumentOrderAndBytes) {
  auto doc = Object::Parse(" {\"z\": [1.50, {\"y\":1,\"b\":2}], \"a\\u0041\": \"\\u00e9<\", \"m\": {}, \"z\": 3.0 } ");
  ASSERT_TRUE(doc) << doc.error().Message();
  // A repeated key keeps its first place and its last value; other values keep their bytes.
  EXPECT_EQ(doc->Marshal(), R"({"z":3.0,"aA":"\u00e9\u003c","m":{}})");
  ASSERT_NE(doc->Find("aA"), nullptr);
  EXPECT_EQ(doc->Find("aA")->Tree(), Json("\u00e9<"));
  doc->Set("m", Json::array({1}));
  EXPECT_EQ(doc->MarshalIndent(), "{\n  \"z\": 3.0,\n  \"aA\": \"\\u00e9\\u003c\",\n  \"m\": [\n    1\n  ]\n}");
  auto nested = Object::Parse(R"({"a":{"q":"}],\"","p":[{"x":[]}]},"b":"\\"})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Find("a")->raw, R"({"q":"}],\"","p":[{"x":[]}]})");
  EXPECT_EQ(nested->Find("b")->raw, R"("\\")");
  for (std::string_view bad : {"[1]", "\"s\"", "{", "{\"a\":1,}", ""}) EXPECT_FALSE(Object::Parse(bad)) << bad;
  EXPECT_TRUE(Object::Parse("{}").value().empty());
}

// One float form whatever the way in: a plain value, a field of an Object (listed, added,
// compact and indented), a list element and the float text alone.
TEST(JsonWriter, FloatsPrintAlikeFromEveryWriter) {
  const std::pair<double, std::string_view> cases[] = {
      {1e20, "100000000000000000000"}, {1e-6, "0.000001"}, {1.5e-7, "1.5e-7"}, {1e21, "1e+21"}, {-0.25, "-0.25"}};
  for (const auto& [f, want] : cases) {
    const std::string w(want);
    EXPECT_EQ(FormatFloat(f), w);
    EXPECT_EQ(Marshal(Json(f)), w);
    EXPECT_EQ(Marshal(Object{{"v", f}}), R"({"v":)" + w + "}");
    EXPECT_EQ(Marshal(Json::array({f})), "[" + w + "]");
    EXPECT_EQ(Marshal(std::vector<Object>{Object::Value(f), Object::EncodedValue(FormatFloat(f))}),
              "[" + w + "," + w + "]");
    EXPECT_EQ(Object().Add("v", f).Marshal(), R"({"v":)" + w + "}");
    EXPECT_EQ(Object().AddEncoded("v", FormatFloat(f)).Marshal(), R"({"v":)" + w + "}");
    EXPECT_EQ(Object().Add("v", f).MarshalIndent(), "{\n  \"v\": " + w + "\n}");
    EXPECT_EQ(MarshalIndent(Json{{"v", f}}), "{\n  \"v\": " + w + "\n}");
  }
}

// Bytes from a peer that are not one valid document, or nest deeper than the limit, are
// written as null; nothing recurses over them.
TEST(JsonWriter, RawValuesAreChecked) {
  const std::size_t million = 1000000;
  std::string deep = R"({"type":"object","properties":)" + std::string(million, '[') + std::string(million, ']') + "}";
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {deep, "null"},
      {"{\"a\":1} {}", "null"},
      {"", "null"},
      {"{broken", "null"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"[\"\xff\"]", R"(["\ufffd"])"},
      {"  \"a\\\" b\"  ", R"("a\" b")"},
      // A string's own escapes are kept; its end is found past an escaped backslash.
      {R"([ "x\\" , "<\"&\u00e9" ])", R"(["x\\","\u003c\"\u0026\u00e9"])"},
      {"{\"k<\":\"\xC3\xA9\xC3\"}", "{\"k\\u003c\":\"\xC3\xA9\\ufffd\"}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Object().AddRaw("v", c.raw).Marshal(), R"({"v":)" + c.want + "}") << c.raw.substr(0, 40);
  EXPECT_FALSE(Compact(deep));
  EXPECT_FALSE(Parse(deep));
}

// The writer, the reader and Compact replace invalid UTF-8 alike: one U+FFFD per bad byte, so a
// text written and read back equals the reader's repair of it.
TEST(JsonWriter, RepairsBadBytesAsTheReaderDoes) {
  for (std::string s : {std::string("ok \xC3\xA9"), std::string("\xff\xfe"), std::string("cut \xE2\x82"),
                        std::string("overlong \xC0\xAF"), std::string("surrogate \xED\xA0\x80"),
                        std::string("\xF0\x9F\x98\x80 then \x80")}) {
    SCOPED_TRACE(QuoteGo(s));
    const std::string repaired = ToValidUTF8(s);
    auto written = Parse(Quote(s));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->get<std::string>(), repaired);
    auto read = Parse("\"" + s + "\"");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get<std::string>(), repaired);
    auto compact = Compact("\"" + s + "\"");
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, Quote(s));
  }
}

// Optional typed request members: the exact key only; absent or null keeps the value; any
// other type fails and keeps it too.
TEST(JsonReader, OptionalTypedMembers) {
  const Json doc = Json::parse(R"({"s":"v","b":true,"n":null,"num":1,"Name":"x"})");
  struct Case {
    std::string key;
    bool ok;
    std::string text;  // the string read, from "keep"
    bool flag;         // the bool read, from false
    bool flag_ok;
  } cases[] = {
      {"s", true, "v", false, false},       {"b", false, "keep", true, true},
      {"n", true, "keep", false, true},     {"absent", true, "keep", false, true},
      {"num", false, "keep", false, false}, {"name", true, "keep", false, true},  // no case-folded match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string text = "keep";
    bool flag = false;
    EXPECT_EQ(GetOptional(doc, c.key, text), c.ok);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(GetOptional(doc, c.key, flag), c.flag_ok);
    EXPECT_EQ(flag, c.flag);
  }
  std::string text = "keep";
  EXPECT_TRUE(GetOptional(Json::array({1}), "s", text)) << "not an object: nothing present";
  EXPECT_EQ(text, "keep");
}

// The strict reader: a present member of the wrong type fails the read and leaves the output
// as it was; absent and null members succeed untouched; keys match ignoring case.
TEST(JsonStrictReader, TypedReads) {
  const Json doc = Json::parse(
      R"({"Name":"a","n":3,"f":1.5,"b":true,"o":{},"l":["x","y"],"m":{"k":"v"},"z":null,"bad":[1],"mix":{"k":1}})");
  std::string s = "keep";
  int64_t n = -1;
  double f = 0;
  bool b = false;
  const Json* o = nullptr;
  std::vector<std::string> l;
  std::map<std::string, std::string> m;
  EXPECT_TRUE(strict::GetStr(doc, "name", s));
  EXPECT_EQ(s, "a");
  EXPECT_TRUE(strict::GetInt(doc, "n", n));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(strict::GetInt(doc, "f", n));  // 1.5 is no integer
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(strict::GetFloat(doc, "n", f));
  EXPECT_EQ(f, 3);
  EXPECT_TRUE(strict::GetBool(doc, "b", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(strict::GetObject(doc, "o", o));
  EXPECT_NE(o, nullptr);
  EXPECT_TRUE(strict::GetObject(doc, "z", o));  // null: nothing, and no failure
  EXPECT_EQ(o, nullptr);
  EXPECT_TRUE(strict::GetStrings(doc, "l", l));
  EXPECT_EQ(l, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(strict::GetStringMap(doc, "m", m));
  EXPECT_EQ(m.at("k"), "v");
  // Wrong types fail, and a list or map with one wrong element adds nothing.
  EXPECT_FALSE(strict::GetStr(doc, "n", s));
  EXPECT_FALSE(strict::GetBool(doc, "name", b));
  EXPECT_FALSE(strict::GetArray(doc, "o", o));
  EXPECT_FALSE(strict::GetStrings(doc, "bad", l));
  EXPECT_EQ(l.size(), 2u);
  EXPECT_FALSE(strict::GetStringMap(doc, "mix", m));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(strict::GetStr(doc, "absent", s));
  EXPECT_EQ(s, "a");
  // A document that is not valid JSON, or too deep, does not parse; invalid UTF-8 fails too.
  EXPECT_FALSE(strict::Parse("{"));
  EXPECT_FALSE(strict::Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
  EXPECT_FALSE(strict::Parse("\"\xff\""));
  EXPECT_TRUE(strict::Parse(R"({"a":[1,2]})"));
}

}  // namespace
}  // namespace tovrani::base::json
