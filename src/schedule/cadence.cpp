/*
 * Turns schedule text into a Spec and works out when it is next due. Parse tries the "daily@"
 * form, then "every ", then a bare duration, and takes its zone from location and its time of day
 * from clock. Next does its calendar arithmetic in local time and converts to an instant last, so
 * a wall-clock time survives a change of the zone's offset. Nothing here keeps state: a caller
 * passes in now and stores the result.
 */
#include "schedule/cadence.hpp"

#include <cctype>
#include <charconv>

#include <date/tz.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::schedule {

namespace {

using base::QuoteGo;

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

base::Error Floor(std::string_view raw) {
  return base::Error("schedule " + QuoteGo(raw) + " is below the " + base::FormatDuration(kFloor) + " floor");
}

// Reads blanks then an unsigned decimal integer at s[i]; false when no digit stands there.
bool ReadInt(std::string_view s, std::size_t& i, int& out) {
  // Skipping blanks before each number is what lets "daily@ 9: 15" through as 09:15.
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) {
    ++i;
  }
  std::size_t j = i;
  // A sign is read rather than refused, so "-5:00" fails clock's range check and not its format
  // check.
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  auto [p, ec] = std::from_chars(s.data() + j, s.data() + s.size(), out);
  // Also reached when the number does not fit an int, so an overlong hour is reported as bad
  // format.
  if (ec != std::errc()) return false;
  if (j > i && s[i] == '-') out = -out;
  i = static_cast<std::size_t>(p - s.data());
  return true;
}

// The instant a wall-clock time of the zone names: in a skipped hour the first instant after
// the gap, in a repeated hour its first occurrence.
SysTime ToSys(const date::time_zone* z, date::local_time<std::chrono::nanoseconds> lt) {
  return SysTime(
      std::chrono::duration_cast<SysTime::duration>(z->to_sys(lt, date::choose::earliest).time_since_epoch()));
}

// The calendar day in the zone, which can differ from the UTC day: 23:30 UTC on 28 March is
// already 29 March in Berlin.
date::local_days LocalDay(const date::time_zone* z, SysTime now) {
  auto lt = z->to_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  return date::floor<date::days>(lt);
}

date::local_time<std::chrono::nanoseconds> At(date::local_days day, int h, int m) {
  return date::local_time<std::chrono::nanoseconds>(day) + std::chrono::hours(h) + std::chrono::minutes(m);
}

}  // namespace

base::Result<std::pair<int, int>> clock(std::string_view text) {
  const std::string bad = "schedule time " + QuoteGo(text) + " must be HH:MM (e.g. daily@10:00)";
  std::string_view t = base::TrimSpace(text);
  if (t.find(':') == std::string_view::npos) return base::Fail(bad);
  std::size_t i = 0;
  int h = 0, m = 0;
  // The colon must follow the hour directly; blanks are skipped before a number, not after it.
  if (!ReadInt(t, i, h) || i >= t.size() || t[i] != ':') return base::Fail(bad);
  ++i;
  if (!ReadInt(t, i, m)) return base::Fail(bad);
  if (h < 0 || h > 23 || m < 0 || m > 59) {
    return base::Fail("schedule time " + Two(h) + ":" + Two(m) + " is not a real time of day");
  }
  return std::pair{h, m};
}

base::Result<std::pair<const date::time_zone*, std::string>> location(std::string_view tz) {
  try {
    // Only the blank test trims. Any other text is looked up as it stands, so " Europe/Berlin" is
    // an unknown zone.
    if (base::TrimSpace(tz).empty() || tz == "Local") {
      try {
        return std::pair{date::current_zone(), std::string(tz.empty() || base::TrimSpace(tz).empty() ? "Local" : tz)};
      } catch (const std::exception&) {
        // A machine without a configured zone runs on UTC.
        return std::pair{date::locate_zone("UTC"), std::string(base::TrimSpace(tz).empty() ? "Local" : tz)};
      }
    }
    // The zone belongs to the date library; a Spec only points to it. If the UTC fallback above
    // throws too, the handler below turns that into an error.
    return std::pair{date::locate_zone(tz), std::string(tz)};
  } catch (const std::exception& e) {
    return base::Fail("unknown timezone " + QuoteGo(tz) + ": " + e.what());
  }
}

base::Result<Spec> Parse(std::string_view spec, std::string_view tz) {
  const std::string raw(base::TrimSpace(spec));
  // Returns before the zone is looked at, so an on-demand agent may carry an unknown one.
  if (raw.empty()) return Spec{};
  // The prefixed forms are read from the lowered text, so "every 1H" works; a bare duration is
  // read from raw, so "1H" is refused.
  const std::string low = Lower(raw);
  Spec out;
  out.Raw = raw;
  if (low.starts_with("daily@")) {
    auto loc = location(tz);
    if (!loc) return base::Fail(loc.error());
    auto hm = clock(std::string_view(low).substr(6));
    if (!hm) return base::Fail(hm.error());
    out.Kind = "daily";
    std::tie(out.Hour, out.Minute) = *hm;
    std::tie(out.Location, out.Zone) = *loc;
    return out;
  }
  if (low.starts_with("every ")) {
    std::string_view rest = std::string_view(low).substr(6);
    auto at = rest.find('@');
    std::string_view dur_part = rest.substr(0, at);
    auto d = base::ParseDuration(base::TrimSpace(dur_part));
    if (!d) {
      return base::Fail("schedule " + QuoteGo(raw) + ": " + QuoteGo(dur_part) +
                        " is not a duration (e.g. every 6h@08:00)");
    }
    if (*d < kFloor) return base::Fail(Floor(raw));
    auto loc = location(tz);
    if (!loc) return base::Fail(loc.error());
    // Without an "@" part Hour and Minute stay 0, which anchors the grid at midnight.
    if (at != std::string_view::npos) {
      auto hm = clock(rest.substr(at + 1));
      if (!hm) return base::Fail(hm.error());
      std::tie(out.Hour, out.Minute) = *hm;
    }
    out.Kind = "every";
    out.Interval = *d;
    std::tie(out.Location, out.Zone) = *loc;
    return out;
  }
  auto d = base::ParseDuration(raw);
  if (!d) {
    return base::Fail("unrecognised schedule " + QuoteGo(raw) +
                      ": want a duration like \"1h\" or a wall-clock time like \"daily@10:00\"");
  }
  if (*d < kFloor) return base::Fail(Floor(raw));
  out.Kind = "interval";
  out.Interval = *d;
  return out;
}

SysTime Spec::Next(SysTime now) const {
  // Counted from now itself, so computing it again later moves the run.
  if (Kind == "interval") return now + std::chrono::duration_cast<SysTime::duration>(Interval);
  if ((Kind != "daily" && Kind != "every") || !Location) return SysTime{};
  const date::local_days day = LocalDay(Location, now);
  if (Kind == "daily") {
    SysTime t = ToSys(Location, At(day, Hour, Minute));
    // Strictly later: asked at exactly 10:00, "daily@10:00" gives tomorrow.
    if (t > now) return t;
    return ToSys(Location, At(day + date::days(1), Hour, Minute));
  }
  SysTime anchor = ToSys(Location, At(day, Hour, Minute));
  // Keeps the anchor at or before now, so the division below never sees a negative span.
  if (anchor > now) anchor = ToSys(Location, At(day - date::days(1), Hour, Minute));
  const auto step = std::chrono::duration_cast<SysTime::duration>(Interval);
  if (step.count() <= 0) return SysTime{};
  // Whole steps since the anchor, plus one. For "every 6h@08:00" at 07:00 the anchor is yesterday
  // 08:00, 23 h hold 3 steps, and the 4th lands on 08:00 today.
  const auto k = (now - anchor) / step;
  return anchor + (k + 1) * step;
}

std::string Spec::Describe() const {
  if (Kind == "daily") return "every day at " + Two(Hour) + ":" + Two(Minute) + " (" + Zone + ")";
  if (Kind == "every") {
    return "every " + base::FormatDuration(Interval) + ", anchored at " + Two(Hour) + ":" + Two(Minute) + " (" + Zone +
           ")";
  }
  if (Kind == "interval") return "every " + Raw;
  return "on demand";
}

}  // namespace tovrani::schedule
