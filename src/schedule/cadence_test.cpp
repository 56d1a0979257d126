/*
 * Pins down schedule parsing and the computation of the next run with tables of cases. The first
 * table fixes the exact error texts and which check speaks first when several things are wrong,
 * the second the accepted forms with their fields and descriptions. The third gives instants in
 * UTC, including both Berlin clock changes, and checks that a result lies strictly after the time
 * asked about. The helpers At and Err turn text into an instant and a spec into its error message.
 */
#include "schedule/cadence.hpp"

#include <gtest/gtest.h>

#include "base/gofmt.hpp"

namespace tovrani::schedule {
namespace {

// A mistyped timestamp fails the test but does not stop it; the zero instant stands in so that the
// loop goes on.
SysTime At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : SysTime{};
}

// An empty string means that the spec was accepted.
std::string Err(std::string_view spec, std::string_view tz) {
  auto s = Parse(spec, tz);
  return s ? "" : s.error().Message();
}

TEST(Parse, ErrorsInTheirCheckOrder) {
  struct Case {
    std::string spec, tz, want;
  };
  // A blank before the "@" misses the "daily@" prefix, so "daily @10:00" falls through to the bare
  // duration and gets its message. "0" and "-5m" are valid durations and fail only at the floor.
  // In "Every  X" the quoted spec keeps its case while the quoted part is lowered and keeps its
  // second blank.
  const std::vector<Case> cases = {
      {"daily @10:00", "",
       "unrecognised schedule \"daily @10:00\": want a duration like \"1h\" or a wall-clock time "
       "like \"daily@10:00\""},
      {"daily", "",
       "unrecognised schedule \"daily\": want a duration like \"1h\" or a wall-clock time like "
       "\"daily@10:00\""},
      {"1H", "",
       "unrecognised schedule \"1H\": want a duration like \"1h\" or a wall-clock time like "
       "\"daily@10:00\""},
      {"daily@", "", "schedule time \"\" must be HH:MM (e.g. daily@10:00)"},
      {"daily@1000", "", "schedule time \"1000\" must be HH:MM (e.g. daily@10:00)"},
      {"daily@ab:cd", "", "schedule time \"ab:cd\" must be HH:MM (e.g. daily@10:00)"},
      {"daily@24:00", "", "schedule time 24:00 is not a real time of day"},
      {"daily@10:60", "", "schedule time 10:60 is not a real time of day"},
      {"every 30s", "", "schedule \"every 30s\" is below the 1m0s floor"},
      {"30s", "", "schedule \"30s\" is below the 1m0s floor"},
      {"-5m", "", "schedule \"-5m\" is below the 1m0s floor"},
      {"0", "", "schedule \"0\" is below the 1m0s floor"},
      {"every soon@08:00", "", "schedule \"every soon@08:00\": \"soon\" is not a duration (e.g. every 6h@08:00)"},
      {"Every  X", "", "schedule \"Every  X\": \" x\" is not a duration (e.g. every 6h@08:00)"},
      // The duration is checked before the zone, the zone before the time.
      {"every 30s@99:99", "Mars/Base", "schedule \"every 30s@99:99\" is below the 1m0s floor"},
      {"every 1h@99:99", "", "schedule time 99:99 is not a real time of day"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(c.spec, c.tz), c.want) << c.spec;
  // Only the start is compared, because the rest of the message is the text of the exception from
  // the zone lookup.
  EXPECT_TRUE(Err("daily@10:00", "Mars/Base").starts_with("unknown timezone \"Mars/Base\": "));
  EXPECT_TRUE(Err("daily@99:00", "Mars/Base").starts_with("unknown timezone"));  // zone before time
  EXPECT_TRUE(Err("every 1h@99:99", "Mars/Base").starts_with("unknown timezone"));
  EXPECT_TRUE(Err("daily@10:00", " Europe/Berlin").starts_with("unknown timezone"));  // not trimmed
}

TEST(Parse, FormsAndDescriptions) {
  struct Case {
    std::string spec, tz, kind;
    int hour, minute;
    std::string describe;
  };
  // "Mars/Base" passes for the blank spec and for "1h", since neither form looks up its zone. The
  // "every" form prints its duration normalised, 90m as 1h30m0s, while a bare duration is repeated
  // as written.
  const std::vector<Case> cases = {
      {"", "Mars/Base", "", 0, 0, "on demand"},
      {"   ", "", "", 0, 0, "on demand"},
      {" Daily@10:00 ", "", "daily", 10, 0, "every day at 10:00 (Local)"},
      {"daily@7:5", "UTC", "daily", 7, 5, "every day at 07:05 (UTC)"},
      {"daily@10:30pm", "Europe/Berlin", "daily", 10, 30, "every day at 10:30 (Europe/Berlin)"},
      {"daily@ 9: 15", "Local", "daily", 9, 15, "every day at 09:15 (Local)"},
      {"every 1H", "", "every", 0, 0, "every 1h0m0s, anchored at 00:00 (Local)"},
      {"every 90m", "", "every", 0, 0, "every 1h30m0s, anchored at 00:00 (Local)"},
      {"every 6h@08:00", "UTC", "every", 8, 0, "every 6h0m0s, anchored at 08:00 (UTC)"},
      {"90m", "", "interval", 0, 0, "every 90m"},
      {"1m", "", "interval", 0, 0, "every 1m"},
      {"1h", "Mars/Base", "interval", 0, 0, "every 1h"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec, c.tz);
    // An assertion, not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Message();
    EXPECT_EQ(s->Kind, c.kind) << c.spec;
    EXPECT_EQ(s->Hour, c.hour) << c.spec;
    EXPECT_EQ(s->Minute, c.minute) << c.spec;
    EXPECT_EQ(s->Describe(), c.describe) << c.spec;
  }
  auto d = Parse(" Daily@10:00 ", "");
  // The blanks around the text are gone, but the capital stays: Raw is trimmed and not lowered.
  EXPECT_EQ(d->Raw, "Daily@10:00");
  EXPECT_NE(d->Location, nullptr);
  auto i = Parse("1h", "Mars/Base");
  EXPECT_EQ(i->Location, nullptr);
  EXPECT_EQ(i->Zone, "");
  // The zero instant stands for never, so a caller has to check for it before comparing times.
  EXPECT_EQ(Parse("", "")->Next(At("2026-01-01T00:00:00Z")), SysTime{});
}

TEST(Next, StrictlyAfterNow) {
  struct Case {
    std::string spec, tz, now, want;
  };
  // At 07:00 the 08:00 anchor is still ahead, so the grid counts from the day before: 23 h hold 3
  // steps, and the 4th is 08:00 today. Asked exactly on a grid point, 14:00, it moves on to 20:00.
  // In the last case 00:30Z is 01:30 in Berlin, the anchor is 23:00Z the evening before, and 6 h
  // later is 05:00Z, which local clocks show as 07:00.
  const std::vector<Case> cases = {
      {"every 6h@08:00", "UTC", "2026-06-10T07:00:00Z", "2026-06-10T08:00:00Z"},
      {"every 6h@08:00", "UTC", "2026-06-10T09:00:00Z", "2026-06-10T14:00:00Z"},
      {"every 6h@08:00", "UTC", "2026-06-10T14:00:00Z", "2026-06-10T20:00:00Z"},
      {"every 48h@08:00", "UTC", "2026-12-14T08:00:05Z", "2026-12-16T08:00:00Z"},  // Monday → Wednesday
      {"daily@10:00", "UTC", "2026-06-10T10:00:00Z", "2026-06-11T10:00:00Z"},
      {"daily@10:00", "UTC", "2026-06-10T09:59:59.5Z", "2026-06-10T10:00:00Z"},
      {"every 2h", "UTC", "2026-06-10T00:00:00Z", "2026-06-10T02:00:00Z"},
      {"90m", "", "2026-06-10T00:00:00Z", "2026-06-10T01:30:00Z"},
      // Berlin, spring forward (02:00 CET → 03:00 CEST): 02:30 does not exist, so the first
      // instant after the gap; the next day's 02:30 is CEST.
      {"daily@02:30", "Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
      {"daily@02:30", "Europe/Berlin", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
      {"daily@10:00", "Europe/Berlin", "2026-03-28T09:30:00Z", "2026-03-29T08:00:00Z"},
      // Berlin, fall back (03:00 CEST → 02:00 CET): 02:30 happens twice; only the first counts.
      {"daily@02:30", "Europe/Berlin", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
      {"daily@02:30", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      {"daily@02:30", "Europe/Berlin", "2026-10-25T01:15:00Z", "2026-10-26T01:30:00Z"},
      {"daily@10:00", "Europe/Berlin", "2026-10-25T08:00:00Z", "2026-10-25T09:00:00Z"},
      // An anchored grid across the change: elapsed time from the last 00:00.
      {"every 6h", "Europe/Berlin", "2026-03-29T00:30:00Z", "2026-03-29T05:00:00Z"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec, c.tz);
    ASSERT_TRUE(s) << c.spec;
    const SysTime now = At(c.now);
    const SysTime got = s->Next(now);
    // Results are compared as UTC text with fractions, so a stray part of a second would show.
    EXPECT_EQ(base::FormatRFC3339Nano(got), c.want) << c.spec << " at " << c.now;
    // Checked apart from the expected text, so a wrong entry in the table cannot hide a result
    // that is not later than now.
    EXPECT_GT(got, now) << c.spec << " at " << c.now;
  }
}

}  // namespace
}  // namespace tovrani::schedule
