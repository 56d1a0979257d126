/*
 * Compares the formatters with exact expected texts and checks that durations and times can be
 * read back.
 */
#include "base/gofmt.hpp"

#include <gtest/gtest.h>

namespace tovrani::base {
namespace {

using namespace std::chrono;

TEST(GoFormats, Durations) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {245s, "4m5s"},
      {10min, "10m0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1h, "1h0m0s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {-90s, "-1m30s"},
      {26h + 3min + 4s + 5ms, "26h3m4.005s"},
  };
  // Parsing each text back ties the pair together: a new output form that ParseDuration cannot
  // read fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
  // A missing unit, an unknown unit and empty text are refused.
  EXPECT_FALSE(ParseDuration("5"));
  EXPECT_FALSE(ParseDuration("5x"));
  EXPECT_FALSE(ParseDuration(""));
}

TEST(GoFormats, QuoteAndFloats) {
  EXPECT_EQ(QuoteGo("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  // \x01 is a valid but unprintable rune and \xff is not valid UTF-8, so one string covers two
  // branches of QuoteGo.
  EXPECT_EQ(QuoteGo(std::string("\x01\xff", 2)), R"("\x01\xff")");
  EXPECT_EQ(QuoteGo("h\xC3\xA9"), "\"h\xC3\xA9\"");
  EXPECT_EQ(QuoteGo("\xE2\x80\xA8"), R"("\u2028")");
  // 123456 and 1e6 sit on either side of the upper switch to exponent form, 0.0001 and 1e-05 on
  // either side of the lower one.
  struct F {
    double f;
    std::string want;
  } fs[] = {{0.1, "0.1"},    {3, "3"},           {1e6, "1e+06"}, {123456, "123456"},
            {1e-5, "1e-05"}, {0.0001, "0.0001"}, {-2.5, "-2.5"}, {1e21, "1e+21"}};
  for (const auto& c : fs) EXPECT_EQ(FormatFloatG(c.f), c.want);
}

TEST(GoFormats, RFC3339) {
  SysTime t = FromUnix(0) + seconds(1700000000) + milliseconds(500);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(FormatRFC3339Milli(t), "2023-11-14T22:13:20.500Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(1700000000)), "2023-11-14T22:13:20Z");
  auto p = ParseRFC3339("2023-11-14T23:13:20.5+01:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(FormatRFC3339Nano(*p), "2023-11-14T22:13:20.5Z");
  // All nine digits survive only where the system clock counts in nanoseconds.
  auto q = ParseRFC3339("2023-11-14T22:13:20.123456789Z");
  ASSERT_TRUE(q);
  EXPECT_EQ(FormatRFC3339Nano(*q), "2023-11-14T22:13:20.123456789Z");
  EXPECT_FALSE(ParseRFC3339("2023-11-14 nope"));
  // A time without a zone is refused.
  EXPECT_FALSE(ParseRFC3339("2023-11-14T22:13:20"));
}

}  // namespace
}  // namespace tovrani::base
