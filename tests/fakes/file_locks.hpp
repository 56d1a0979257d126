#pragma once
// Whether this process holds a POSIX record lock on a file, read from the kernel's list
// (/proc/locks). SQLite's connections hold such locks on a database while it is open, and the
// process loses all of them when any descriptor of the file is closed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tovrani::testing {

inline bool HoldsPosixLock(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string pid = std::to_string(::getpid()), ino = std::to_string(st.st_ino);
  std::ifstream in("/proc/locks");
  // "1: POSIX  ADVISORY  READ 1234 08:01:5678 1073741826 1073742335"; a waiter, not a holder, has "->"
  // after the number.
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, kind, advisory, mode, who, where;
    f >> id >> kind;
    if (kind == "->") continue;
    f >> advisory >> mode >> who >> where;
    const auto colon = where.rfind(':');
    if (kind == "POSIX" && who == pid && colon != std::string::npos && where.substr(colon + 1) == ino) return true;
  }
  return false;
}

}  // namespace tovrani::testing
