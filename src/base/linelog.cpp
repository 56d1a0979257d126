#include "base/linelog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file_stamp.hpp"
#include "base/write_all.hpp"

namespace tovrani::base {

namespace {

int LockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// True when path names the file st describes.
bool PathNames(const fs::path& path, const struct stat& st) {
  struct stat at {};
  return ::stat(path.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino;
}

// True when path still names the open file fd (not replaced or removed since it was opened).
bool StillAt(int fd, const fs::path& path) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && PathNames(path, st);
}

// Whether a file of size bytes ends with a line feed (or is empty): false after a write that
// stopped part way. A file that cannot be read counts as ending one.
bool EndsLine(int fd, off_t size) {
  if (size <= 0) return true;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, size - 1);
  } while (n < 0 && errno == EINTR);
  return n != 1 || last == '\n';
}

}  // namespace

LineLog::~LineLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LineLog::WithNewline(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  return buf;
}

Status LineLog::Append(std::string_view line) { return Turn(*this).Append(line); }

// One line through a handle of its own: the same protocol as a kept log, opened and closed here.
Status AppendLine(const fs::path& path, std::string_view line, fs::perms perm) {
  return LineLog(path, perm).Append(line);
}

// Whether the path may no longer name the open file st describes. A write sets the file's
// modification and change times alike; a rename (a rotation) or a change of mode after the last
// write leaves the change time ahead, and a file unlinked or renamed over has no links left.
bool LineLog::Moved(const struct stat& st) {
  if (st.st_nlink == 0) return true;
  const auto now = now_();
  if (Nanos(st.st_ctim) == Nanos(st.st_mtim) && now - checked_ < kRecheck) return false;
  if (!PathNames(path_, st)) return true;
  checked_ = now;
  return false;
}

Status LineLog::AppendLocked(std::string_view buf) {
  // A sweep that replaces the file while we wait for the lock makes us reopen; a few rounds are
  // plenty, the last one writes regardless.
  constexpr int kAttempts = 8;
  for (int attempt = 0;; ++attempt) {
    if (fd_ < 0) {
      // Read too: the last byte tells whether a torn line is waiting for its line feed.
      fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(perm_));
      if (fd_ < 0) return Fail(SysError("open " + path_.string(), errno));
      end_ = -1;
      checked_ = now_();  // the open found the file at the path
    }
    const bool lock = locking_ == Locking::kShared;
    // A log no sweep rewrites, whose own last line ended whole, writes without a look at the
    // file between the paced looks at its path: a rotation meanwhile keeps the line whole in the
    // renamed file, and the next look follows it.
    if (!lock && end_ >= 0 && now_() - checked_ < kRecheck) {
      Status st_write = write_ ? write_(fd_, buf, path_) : WriteAll(fd_, buf, path_);
      end_ = st_write ? end_ + static_cast<off_t>(buf.size()) : -1;
      return st_write;
    }
    if (lock && LockRetry(fd_, LOCK_SH) != 0) {
      int e = errno;
      ::close(fd_);
      fd_ = -1;
      return Fail(SysError("flock " + path_.string(), e));
    }
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    if (attempt + 1 < kAttempts && (!known || Moved(st))) {
      // Rotated or removed by a sweep: the next line goes to the file now at the path.
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    std::string fresh;
    std::string_view out = buf;
    // Our own last line still ends the file unless its size moved since; otherwise its last byte says.
    if (known && st.st_size != end_ && !EndsLine(fd_, st.st_size)) {
      // A torn line before ours: it ends here, alone, rather than swallowing this one.
      fresh.reserve(buf.size() + 1);
      fresh.push_back('\n');
      fresh.append(buf);
      out = fresh;
    }
    Status st_write = write_ ? write_(fd_, out, path_) : WriteAll(fd_, out, path_);
    // Another writer's line that lands between our look and our write only makes the file longer
    // than this, so the next look reads the last byte.
    end_ = known && st_write ? st.st_size + static_cast<off_t>(out.size()) : -1;
    if (lock) (void)LockRetry(fd_, LOCK_UN);
    return st_write;
  }
}

Result<FileLock> LockLineLog(const fs::path& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open " + path.string(), errno));
    if (LockRetry(fd, LOCK_EX) != 0) {
      int e = errno;
      ::close(fd);
      return Fail(SysError("flock " + path.string(), e));
    }
    // Another sweep may have replaced the file while we waited; lock the current one.
    if (StillAt(fd, path)) return FileLock::Adopt(fd);
    ::close(fd);
  }
}

Status ScanLines(const fs::path& path, std::size_t max_line, const std::function<bool(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + path.string(), errno));
  std::string pending;
  char buf[65536];
  auto emit = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return fn(l);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(SysError("read " + path.string(), e));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        chunk = {};
        break;
      }
      bool go;
      if (pending.empty()) {
        if (nl > max_line) break;
        go = emit(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        if (pending.size() > max_line) break;
        go = emit(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
      if (!go) {
        ::close(fd);
        return Ok();
      }
    }
    if (!chunk.empty() || pending.size() > max_line) {
      ::close(fd);
      return Fail(Error("token too long"));
    }
  }
  ::close(fd);
  if (!pending.empty()) {
    if (pending.size() > max_line) return Fail(Error("token too long"));
    emit(pending);
  }
  return Ok();
}

}  // namespace tovrani::base
