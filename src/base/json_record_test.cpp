/*
 * Tests two ways a record meets its JSON text. The first checks that the tree built in memory
 * equals the one parsed from the written text, with that parse as the reference. The others drive
 * a single field list through writing, strict reading and lenient reading, and look at what each
 * leaves out, rejects or keeps. The strict tests build their input with strict::Parse and the
 * lenient one with ParseObject, as the readers take a tree and not text.
 */
#include "base/json_record.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace tovrani::base::json {
namespace {

// Each tree must be what the written text reads back as, in value and type (dump() tells an
// integer from a float), so that code reading a record's values sees what a reader of its text
// would.
TEST(JsonRecordTree, IsWhatTheWrittenTextReadsBackAs) {
  // Gives a braced list its vector type, so that even an empty one reaches Add as a list of
  // records.
  auto records = [](std::vector<Object> list) { return list; };
  Object nested;
  nested.Add("z", 1).Add("a", Json::array({2.5, "x"}));
  struct Case {
    const char* name;
    Object record;
  } cases[] = {
      {"empty record", Object()},
      {"insertion order and plain types",
       Object().Add("zeta", "z").Add("alpha", true).Add("mid", Json()).Add("n", -7).Add("u", uint64_t{1} << 63)},
      {"integral floats read back as integers",
       Object().Add("one", 1.0).Add("neg", -3.0).Add("negzero", -0.0).Add("big", 1e19).Add("bigger", 1e20)},
      {"other floats",
       Object().Add("tenth", 0.1).Add("sci", 1e21).Add("tiny", 1e-7).Add("max", 1.7976931348623157e308)},
      {"floats JSON cannot hold", Object().Add("nan", std::nan("")).Add("inf", HUGE_VAL)},
      {"invalid UTF-8 in keys and texts",
       Object().Add(std::string("k\xff"), std::string("v\xfe\xC3\xA9\xE2\x82")).Add("line", "a\xE2\x80\xA8<b>&")},
      {"sorted maps inside plain values", Object().Add("map", Json{{"b", 1}, {"a", Json{{"d", 0.5}, {"c", 2.0}}}})},
      {"nested records and lists",
       Object().Add("one", nested).Add("none", records({})).Add("list", records({nested, Object::Value(Json(3))}))},
      {"a peer's raw bytes", Object().AddRaw("raw", R"({ "b" : 1.50, "a" : [1e2, "\u00e9<"], "n": -0 })")},
      {"bytes that are not JSON", Object().AddRaw("bad", "{nope")},
      {"encoded members and elements",
       Object().AddEncoded("enc", R"({"y":[true,null],"x":"s"})").Add("els", records({Object::EncodedValue("[1,2]")}))},
      {"a repeated key keeps its last value", Object().Add("a", 1).Add("b", 2).Add("a", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.record.Marshal();
    // The reference tree comes from the text itself, so a change in the writer's number or string
    // form must be matched in ToJson or the comparisons below fail.
    const auto want = Parse(text);
    ASSERT_TRUE(want.has_value());
    const Json got = ToJson(c.record);
    EXPECT_EQ(got.dump(), want->dump());
    EXPECT_EQ(Marshal(got), Marshal(*want));
    // Each member's own tree, the last of a repeated key winning as in the text.
    std::map<std::string, Json> last;
    // Keys are repaired before the lookup because the parsed text holds them repaired: "k\xff" is
    // found there as k followed by U+FFFD, and at() would throw for the raw key.
    for (const auto& m : c.record.members()) last[ToValidUTF8(m.key)] = m.Tree();
    for (const auto& [key, tree] : last) EXPECT_EQ(tree.dump(), want->at(key).dump()) << key;
    // Each member's own text is what the record writes for it.
    std::string joined = "{";
    // members() holds a repeated key once per Add, and the text does too: adding a, b, a must give
    // {"a":1,"b":2,"a":3}. Only reading it back reduces that to the last value.
    for (const auto& m : c.record.members()) {
      if (joined.size() > 1) joined += ',';
      joined += Marshal(Json(m.key)) + ":" + m.Marshal();
    }
    EXPECT_EQ(joined + "}", text);
  }
  // Elements need not be objects: the last one is a bare string, and the empty record must stay
  // {}.
  const std::vector<Object> list = {nested, Object(), Object::Value(Json("s"))};
  EXPECT_EQ(ToJson(list).dump(), Parse(Marshal(list))->dump());
  EXPECT_EQ(ToJson(std::vector<Object>{}), Json::array());
}

// Has a member of each type RecordField supports, and a second string to be left out when empty.
// The tests fill it by position, so reordering the members changes what their braces mean.
struct Sample {
  std::string name;
  bool on = false;
  int count = 0;
  int64_t big = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::string note;
};

// List order sets both the order of writing and which wrong member the strict read reports. Of the
// two strings only note is marked, so an empty name is written as "" while an empty note
// disappears.
const auto kSampleFields = std::tuple{
    RecordField{"name", &Sample::name},
    RecordField{"on", &Sample::on},
    RecordField{"count", &Sample::count},
    RecordField{"big", &Sample::big},
    RecordField{"ratio", &Sample::ratio},
    RecordField{"tags", &Sample::tags, Omit::kEmpty},
    RecordField{"labels", &Sample::labels, Omit::kEmpty},
    RecordField{"note", &Sample::note, Omit::kEmpty},
};

TEST(JsonRecordFields, WriteInOrderLeavingOutTheEmptyOnesMarked) {
  // 1 << 40 is 1099511627776, too large for a 32-bit int, so big must pass through as int64_t.
  Sample s{"n<", true, 3, int64_t{1} << 40, 0.25, {"a", "b"}, {{"k", "v"}}, "hi"};
  EXPECT_EQ(WriteFields(s, kSampleFields).Marshal(),
            R"({"name":"n\u003c","on":true,"count":3,"big":1099511627776,"ratio":0.25,"tags":["a","b"],)"
            R"("labels":{"k":"v"},"note":"hi"})");
  // With all defaults the five unmarked members still appear with their zero values, and the three
  // marked ones are gone.
  EXPECT_EQ(WriteFields(Sample{}, kSampleFields).Marshal(), R"({"name":"","on":false,"count":0,"big":0,"ratio":0})");

  Sample back;
  ASSERT_TRUE(ReadFieldsStrict(*strict::Parse(WriteFields(s, kSampleFields).Marshal()), back, kSampleFields));
  // Sample has no equality operator, so the two are compared by their written text.
  EXPECT_EQ(WriteFields(back, kSampleFields).Marshal(), WriteFields(s, kSampleFields).Marshal());
}

TEST(JsonRecordFields, StrictReadNamesTheFirstWrongMemberAndKeepsAbsentOnes) {
  // 4294967296 is 2^32: it fits the int64_t that ReadStrict reads first, and then fails the range
  // check for int, which gives the same message as 1.5.
  struct Case {
    const char* doc;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"name":1})", "member name is not a string"},
      {R"({"on":"true"})", "member on is not a boolean"},
      {R"({"count":1.5})", "member count is not an integer"},
      {R"({"count":4294967296})", "member count is not an integer"},  // beyond int
      {R"({"big":"1"})", "member big is not an integer"},
      {R"({"ratio":"0.5"})", "member ratio is not a number"},
      {R"({"tags":["a",1]})", "member tags is not a list of strings"},
      {R"({"tags":"a"})", "member tags is not a list of strings"},
      {R"({"labels":{"k":1}})", "member labels is not an object of strings"},
      {R"({"ratio":"x","name":2})", "member name is not a string"},  // the first in field order
      {R"({})", ""},
      {R"({"name":null,"tags":null,"labels":null,"other":[1]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Starting values differ from the defaults, so a member that was reset instead of kept would
    // show.
    Sample s{"kept", true, 7, 8, 0.5, {"t"}, {{"k", "v"}}, ""};
    const Status st = ReadFieldsStrict(*strict::Parse(c.doc), s, kSampleFields);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    if (st) {
      EXPECT_EQ(s.name, "kept");
      // For a null, GetStrings succeeds with nothing read, and ReadStrict replaces the member only
      // when a non-null value is present.
      EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
      EXPECT_EQ(s.labels.size(), 1u);
    }
  }
  Sample s;
  ASSERT_TRUE(
      ReadFieldsStrict(*strict::Parse(R"({"NAME":"folded","Count":2,"ratio":1,"tags":["x"]})"), s, kSampleFields));
  EXPECT_EQ(s.name, "folded");
  EXPECT_EQ(s.count, 2);
  // An integer is accepted for a double, though a double is not accepted for an integer.
  EXPECT_EQ(s.ratio, 1.0);
  EXPECT_EQ(s.tags, std::vector<std::string>{"x"});  // replaced, not added to
}

TEST(JsonRecordFields, LenientReadTakesWhatFitsAndKeepsTheRest) {
  Sample s{"kept", false, 7, 8, 0.5, {}, {}, "note"};
  // Unlike the strict read, a wrong type does not stop the fields after it: name fails on 5, yet
  // on, big, ratio and tags are still read. The text "9" is not converted to a number.
  ReadFields(*ParseObject(R"({"name":5,"on":true,"count":"9","big":12,"ratio":2,"tags":["a"],"note":null})"), s,
             kSampleFields);
  EXPECT_EQ(s.name, "kept");
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.big, 12);
  EXPECT_EQ(s.ratio, 2.0);
  EXPECT_EQ(s.tags, std::vector<std::string>{"a"});
  // A null counts as not fitting, so it does not clear the member.
  EXPECT_EQ(s.note, "note");
}

}  // namespace
}  // namespace tovrani::base::json
