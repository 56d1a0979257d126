#pragma once
// Schedule specs: the text of an agent's `schedule` with its `schedule_tz`, read into a value
// that says when the agent's standing task next runs.
//   ""                    on demand
//   "daily@HH:MM"         that wall-clock time every day in the zone
//   "every D[@HH:MM]"     every D on a grid anchored at HH:MM (00:00) of the zone's day
//   "D"                   every D after the last computation
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace date {
class time_zone;
}

namespace tovrani::schedule {

using SysTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::nanoseconds kFloor = std::chrono::minutes(1);

struct Spec {
  std::string Kind;  // "daily", "every", "interval", or "" for on demand
  std::chrono::nanoseconds Interval{0};
  int Hour = 0;
  int Minute = 0;
  const date::time_zone* Location = nullptr;  // set for "daily" and "every"
  std::string Raw;                            // trimmed, in the letter case as written
  std::string Zone;                           // the zone text as passed, or "Local"

  // The next run strictly after now; the zero instant (never) on demand.
  SysTime Next(SysTime now) const;
  std::string Describe() const;
};

// The zero Spec together with any error.
base::Result<Spec> Parse(std::string_view spec, std::string_view tz);

// (hour, minute) of "HH:MM"; later text is ignored ("10:30pm" is 10:30).
base::Result<std::pair<int, int>> clock(std::string_view text);
// The zone of a zone text: blank is the system's zone, named "Local".
base::Result<std::pair<const date::time_zone*, std::string>> location(std::string_view tz);

}  // namespace tovrani::schedule
