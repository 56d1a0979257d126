/*
 * Pins time_now to one fixed instant, host zone and host name, so whole result strings can be
 * compared. One table covers the choice of zone and its fallbacks; the other tests cover a host
 * without a usable zone, the real clock and an unknown tool name. The named zones must exist in
 * the machine's zone database.
 */
#include "brelm/tools/clock/clock.hpp"

#include <gtest/gtest.h>

namespace tovrani::brelm::tools::clock {
namespace {

// 2024-03-09T16:30:05Z, a Saturday.
Handler fixed(std::string host_zone = "Europe/Berlin") {
  Handler h;
  // Replaces all three sources that would otherwise vary by machine: clock, host zone and host
  // name.
  h.Now = [] { return std::chrono::system_clock::time_point{std::chrono::seconds(1710001805)}; };
  h.HostZone = std::move(host_zone);
  h.HostName = [] { return std::string("box"); };
  return h;
}

TEST(TimeNow, ZoneChoiceTable) {
  struct Case {
    Json args;
    std::string iso, zone, abbrev, source;
    int64_t offset;
    bool degraded;
  };
  // The row with the number 7 is treated as if no zone had been given, so it is not degraded. An
  // unknown name is degraded, whichever of the two arguments it came from.
  const Case cases[] = {
      {{{"timezone", " Asia/Tokyo "}}, "2024-03-10T01:30:05+09:00", "Asia/Tokyo", "JST", "requested", 32400, false},
      {{{"agent_tz", "Asia/Tokyo"}}, "2024-03-10T01:30:05+09:00", "Asia/Tokyo", "JST", "agent schedule", 32400, false},
      {{{"timezone", "UTC"}, {"agent_tz", "Asia/Tokyo"}}, "2024-03-09T16:30:05Z", "UTC", "UTC", "requested", 0, false},
      {Json::object(), "2024-03-09T17:30:05+01:00", "Local", "CET", "host", 3600, false},
      {{{"timezone", 7}}, "2024-03-09T17:30:05+01:00", "Local", "CET", "host", 3600, false},
      {{{"timezone", "Mars/Olympus"}},
       "2024-03-09T17:30:05+01:00",
       "Local",
       "CET",
       "host (requested zone unavailable)",
       3600,
       true},
      {{{"agent_tz", "Mars/Olympus"}},
       "2024-03-09T17:30:05+01:00",
       "Local",
       "CET",
       "host (requested zone unavailable)",
       3600,
       true},
  };
  for (const auto& c : cases) {
    Json r = fixed().Handle("time_now", c.args);
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["iso"], c.iso);
    EXPECT_EQ(r["timezone"], c.zone);
    EXPECT_EQ(r["timezone_abbrev"], c.abbrev);
    EXPECT_EQ(r["timezone_source"], c.source);
    EXPECT_EQ(r["utc_offset_s"], c.offset);
    EXPECT_EQ(r["epoch"], 1710001805);
    // Epoch and UTC text stay the same in all rows, since the zone may change only the local
    // fields.
    EXPECT_EQ(r["utc"], "2024-03-09T16:30:05Z");
    EXPECT_EQ(r["host"], "box");
    EXPECT_EQ(r.contains("degraded"), c.degraded);
    if (c.degraded) {
      ASSERT_EQ(r["notes"].size(), 1u);
      EXPECT_TRUE(r["notes"][0].get<std::string>().starts_with("timezone Mars/Olympus could not be loaded ("));
      EXPECT_TRUE(r["notes"][0].get<std::string>().ends_with("); using the host zone instead"));
    }
  }
  // Nine hours ahead, 16:30:05 on Saturday becomes 01:30:05 on Sunday, so date and weekday must
  // both roll over.
  Json tokyo = fixed().Handle("time_now", {{"timezone", "Asia/Tokyo"}});
  EXPECT_EQ(tokyo["date"], "2024-03-10");
  EXPECT_EQ(tokyo["time"], "01:30:05");
  EXPECT_EQ(tokyo["weekday"], "Sunday");
}

TEST(TimeNow, NoHostZoneFallsBackToUTCAndBlankHostName) {
  // No zone was requested, so the failing host zone adds just one note.
  Handler h = fixed("No/Such_Zone");
  h.HostName = [] { return std::string("  "); };
  Json r = h.Handle("time_now", Json::object());
  EXPECT_EQ(r["timezone_source"], "utc-fallback");
  EXPECT_EQ(r["iso"], "2024-03-09T16:30:05Z");
  EXPECT_EQ(r["notes"], Json::array({"no usable local zone on this host; reporting UTC"}));
  EXPECT_EQ(r["degraded"], true);
  EXPECT_EQ(r["host"], "unknown-host");
}

TEST(TimeNow, SystemClockAndUnknownTool) {
  Json r = New().Handle("time_now", Json::object());
  // Compared as numbers with five seconds of slack, because the two clock readings happen at
  // different moments.
  EXPECT_NEAR(r["epoch"].get<double>(), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_EQ(New().Handle("clock", Json::object()), Json({{"error", "clock: unknown tool clock"}}));
}

}  // namespace
}  // namespace tovrani::brelm::tools::clock
