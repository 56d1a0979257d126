#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrani::base::json {
namespace {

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
      {Json("h\xC3\xA9llo"), "\"h\xC3\xA9llo\""},
      {Json(int64_t{9007199254740993}), "9007199254740993"},
      {Json(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Json(-42), "-42"},
      {Json(0.1), "0.1"},
      {Json(1.0), "1"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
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
  EXPECT_TRUE(Parse(R"({"s":"[[[[{{{{"})"));

  EXPECT_FALSE(Parse("{\"a\":1} trailing"));
  EXPECT_FALSE(Parse("{broken"));
  EXPECT_FALSE(ParseObject("[1]"));

  auto big = Parse(R"({"i":9223372036854775807,"f":1.5})");
  ASSERT_TRUE(big);
  EXPECT_EQ(Marshal(*big), R"({"f":1.5,"i":9223372036854775807})");
}

}  // namespace
}  // namespace tovrani::base::json
