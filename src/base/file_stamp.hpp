#pragma once
// One version of a file or folder as its metadata tells it, for caches of what it held: replaced
// (a new inode), rewritten, resized or touched, it differs.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tovrani::base {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

inline int64_t Nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The stamp of what st describes; the caller's stat or lstat decides whether a link is followed.
inline FileStamp StampOf(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

// The stamp of the regular file at path, a link not followed; none when path names no regular
// file.
inline std::optional<FileStamp> RegularFileStamp(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StampOf(st);
}

// Whether the stamp's times lie more than window in the past: a change made within the file
// system's timestamp granularity of a read could leave the stamp as it was, so a cache keeps
// what it read only from a version that has aged past that.
inline bool SettledAt(const FileStamp& s, std::chrono::nanoseconds window) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanos(now) - std::max(s.mtime_ns, s.ctime_ns) > window.count();
}

}  // namespace tovrani::base
