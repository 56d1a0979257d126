#include "base/stdlog.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace tovrani::base {

void StdLog(std::string_view line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  fmt::print(stderr, "{} {}\n", stamp, line);
  std::fflush(stderr);
}

}  // namespace tovrani::base
