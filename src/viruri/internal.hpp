#pragma once
// Helpers shared by the files of the viruri package.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "viruri/viruri.hpp"

namespace tovrani::viruri::detail {

struct Info {
  bool dir = false;
  bool reg = false;
  bool link = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  unsigned mode = 0;
};
Info FromStat(const struct stat& st);
// stat (links followed); the system's error as "stat <path>: …" with its errno.
Result<Info> Stat(const fs::path& p);
// lstat: the link itself.
Result<Info> Lstat(const fs::path& p);
// Reads a whole regular file of at most max bytes through where resolved leads (a final link
// is never followed here: resolved is the real path).
Result<std::string> ReadBounded(const fs::path& resolved, int64_t max);
// A filesystem error as the system's error (errno kept).
base::Error FsError(std::string_view op, const fs::path& p, const std::error_code& ec);

}  // namespace tovrani::viruri::detail
