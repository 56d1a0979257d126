/*
 * Answers time_now by choosing a zone, reading the clock once and deriving every time field from
 * that one instant, so the fields cannot disagree. The zone comes from the timezone argument, then
 * agent_tz, then the host, and finally UTC. A name that fails to load does not fail the call: the
 * search moves on and leaves a note, which marks the result as degraded.
 */
#include "brelm/tools/clock/clock.hpp"

#include <unistd.h>

#include <array>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/strings.hpp"

namespace tovrani::brelm::tools::clock {

namespace {

// Gives an empty string for a missing key, a value of another type or arguments that are not an
// object, so callers need a single test for "not given".
std::string strArg(const Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>())) : "";
}

std::string systemHostName() {
  std::array<char, 256> buf{};
  // One byte is held back so the zero-filled buffer stays terminated even when the name is cut.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

// "+09:00" style offset, or "Z" when zero.
std::string offsetText(std::chrono::seconds off) {
  if (off.count() == 0) return "Z";
  long s = off.count();
  char sign = s < 0 ? '-' : '+';
  // The sign is set aside first because division and remainder of a negative number would give
  // negative parts: -12600 becomes 12600, then 3 hours and 30 minutes, printed as -03:30.
  if (s < 0) s = -s;
  return fmt::format("{}{:02}:{:02}", sign, s / 3600, s / 60 % 60);
}

// The host's zone, resolved once: finding it reads the zone links of the system each time.
const date::time_zone* hostZone() {
  // A failure is kept as well: once the lookup has thrown, later calls get null until the process
  // restarts.
  static const date::time_zone* const zone = []() -> const date::time_zone* {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

}  // namespace

Handler New() { return Handler{}; }

Json Handler::Handle(const std::string& tool, const Json& args) const {
  if (tool != "time_now") return Json{{"error", "clock: unknown tool " + tool}};

  std::string name = strArg(args, "timezone");
  std::string source = "requested";
  if (name.empty()) {
    // Consulted only when no timezone was given; a timezone that fails to load goes straight to
    // the host zone, not to this one.
    name = strArg(args, "agent_tz");
    source = "agent schedule";
  }
  std::vector<std::string> notes;
  const date::time_zone* zone = nullptr;
  std::string zone_name;
  if (!name.empty()) {
    try {
      zone = date::locate_zone(name);
      zone_name = name;
    } catch (const std::exception& e) {
      notes.push_back("timezone " + name + " could not be loaded (" + e.what() + "); using the host zone instead");
      source = "host (requested zone unavailable)";
    }
  } else {
    source = "host";
  }
  if (zone == nullptr) {
    try {
      // The cached lookup reports failure as null while locate_zone throws, so both the catch and
      // the null check further down are needed.
      zone = HostZone.empty() ? hostZone() : date::locate_zone(HostZone);
      zone_name = "Local";
    } catch (const std::exception&) {
      zone = nullptr;
    }
  }
  if (zone == nullptr) {
    try {
      zone = date::locate_zone("UTC");
    } catch (const std::exception&) {
    }
    zone_name = "UTC";
    source = "utc-fallback";
    notes.push_back("no usable local zone on this host; reporting UTC");
  }

  auto now = std::chrono::time_point_cast<std::chrono::seconds>(Now ? Now() : std::chrono::system_clock::now());
  std::chrono::seconds offset{0};
  std::string abbrev = "UTC";
  if (zone != nullptr) {
    // Asks for the offset at this very instant, so daylight saving time is taken into account.
    auto info = zone->get_info(now);
    offset = info.offset;
    abbrev = info.abbrev;
  }
  // Shifts the instant by the offset so that plain day arithmetic yields local fields; 16:30:05
  // UTC at +09:00 falls on the next day at 01:30:05.
  auto local = date::local_seconds{now.time_since_epoch() + offset};
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss hms{local - day};
  static constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
  std::string d = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()));
  std::string t = fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto uday = date::floor<date::days>(now);
  date::year_month_day uymd{uday};
  date::hh_mm_ss uhms{now - uday};
  std::string utc = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(uymd.year()),
                                static_cast<unsigned>(uymd.month()), static_cast<unsigned>(uymd.day()),
                                uhms.hours().count(), uhms.minutes().count(), uhms.seconds().count());
  std::string host = std::string(base::TrimSpace(HostName ? HostName() : systemHostName()));
  if (host.empty()) host = "unknown-host";

  Json out = {{"ok", true},
              {"iso", d + "T" + t + offsetText(offset)},
              {"date", d},
              {"time", t},
              {"weekday", kWeekdays[date::weekday{day}.c_encoding()]},
              {"timezone", zone_name},
              {"timezone_abbrev", abbrev},
              {"utc_offset_s", static_cast<int64_t>(offset.count())},
              {"epoch", static_cast<int64_t>(now.time_since_epoch().count())},
              {"utc", utc},
              {"timezone_source", source},
              {"host", host}};
  if (!notes.empty()) {
    out["notes"] = notes;
    out["degraded"] = true;
  }
  return out;
}

}  // namespace tovrani::brelm::tools::clock
