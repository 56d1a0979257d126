#pragma once
// Text formats that stored files, replies and peers rely on, in one place.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrani::base {

using SysTime = std::chrono::system_clock::time_point;

// Durations as "4m5s", "10m0s", "1.5s", "250ms", "0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses the same forms ("1h30m", "90s", "1.5s", "300ms", "2h").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A double-quoted string with Go's escapes (\n, \t, \", \\, \x.. for bad bytes, \u for
// unprintable runes), as %q prints it.
std::string QuoteGo(std::string_view s);

// Floats as %v / strconv 'g' with shortest precision ("0.1", "1e+21", "3").
std::string FormatFloatG(double f);

enum class TimeZone { kUTC, kLocal };
// "2006-01-02T15:04:05Z07:00" (seconds only).
std::string FormatRFC3339(SysTime t, TimeZone tz = TimeZone::kUTC);
// Up to nine fraction digits, trailing zeros trimmed ("…05.5Z").
std::string FormatRFC3339Nano(SysTime t, TimeZone tz = TimeZone::kUTC);
// Exactly three fraction digits ("…05.500Z").
std::string FormatRFC3339Milli(SysTime t, TimeZone tz = TimeZone::kUTC);
// Accepts RFC 3339 with or without fraction digits, "Z" or a numeric offset.
Result<SysTime> ParseRFC3339(std::string_view s);

// Unix time helpers.
double UnixSeconds(SysTime t);
double NowUnix();  // REAL seconds with fraction
int64_t NowUnixNano();
int64_t NowUnixSec();
SysTime FromUnix(double seconds);

}  // namespace tovrani::base
