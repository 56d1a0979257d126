#pragma once
// Append-only line logs (events.jsonl, vezi_traces.jsonl) shared by many writers, across
// threads and processes, and by the retention sweep that rotates or rewrites them.
//
// An append opens the file, takes a shared flock on it, checks that the path still names
// the file it opened (a sweep may have replaced it meanwhile), writes one line, closes.
// A rewrite or rotation holds an exclusive flock on the file from its first read to its
// rename, so no append lands in a file that is about to be replaced.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"

namespace tovrani::base {

namespace fs = std::filesystem;

// Writes line plus a line feed at the end of path (created with perm, umask applied). Logs
// hold the user's chats: the owner's alone by default.
Status AppendLine(const fs::path& path, std::string_view line, fs::perms perm = static_cast<fs::perms>(0600));

// One writer's kept-open handle on a line log, for logs appended to at a high rate (a line per
// streamed token). Each Append follows AppendLine's protocol (shared flock, the path still
// names the open file, one write) without an open and close per line; a file a sweep replaced
// is reopened. Appends through one LineLog are written in the order they are called.
//
// A kept handle learns from the one fstat each line takes what AppendLine asks the file system
// for: a size equal to the end of its own last line means that line is still the last, and a
// file unlinked, or renamed or changed in mode since it was last written, sends it to look at the
// path. The path is looked at anyway once kRecheck has passed since it last was.
//
// A line whose write failed part way (a full disk) is left as it stands; the next line, from
// any writer, starts on a line of its own, so that only the torn line is lost.
//
// A log that a sweep only ever renames (events.jsonl, rotated whole) may go without the shared
// flock: a line that races the rename lands whole at the end of the renamed file, and the next
// look at the path moves the writer to the new one. A log a sweep rewrites keeps it. Such a log
// also goes without the fstat between the paced looks while its own last line was written whole:
// within kRecheck of the last look its lines go to the file it has open.
class LineLog {
 public:
  enum class Locking { kShared, kNone };
  // Writes bytes to the open log: WriteAll, or in tests a write that fails part way.
  using WriteFn = std::function<Status(int fd, std::string_view data, const fs::path& path)>;
  // The time that paces the look at the path; tests move it by hand.
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;
  static constexpr std::chrono::milliseconds kRecheck{1000};

  explicit LineLog(fs::path path, fs::perms perm = static_cast<fs::perms>(0600), WriteFn write = {}, NowFn now = {},
                   Locking locking = Locking::kShared)
      : path_(std::move(path)),
        perm_(perm),
        write_(std::move(write)),
        now_(now ? std::move(now) : NowFn(Clock::now)),
        locking_(locking) {}
  ~LineLog();
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  Status Append(std::string_view line);
  const fs::path& Path() const { return path_; }

  // The writer's turn, taken up front: a caller that must keep its own order (taken under
  // its own lock) takes the turn there and writes after letting its lock go.
  class Turn {
   public:
    explicit Turn(LineLog& log) : log_(log), lk_(log.mu_) {}
    Status Append(std::string_view line) { return log_.AppendLocked(WithNewline(line)); }

   private:
    LineLog& log_;
    std::unique_lock<std::mutex> lk_;
  };

 private:
  static std::string WithNewline(std::string_view line);
  Status AppendLocked(std::string_view buf);
  bool Moved(const struct stat& st);

  const fs::path path_;
  const fs::perms perm_;
  const WriteFn write_;
  const NowFn now_;
  const Locking locking_;
  std::mutex mu_;
  // Guarded by mu_: the open file; its size after this handle's last whole line, while that is
  // known (-1 when not); when the path was last seen to name it.
  int fd_ = -1;
  off_t end_ = -1;
  Clock::time_point checked_{};
};

// Exclusive hold on an existing line log (the log file itself is locked): appenders wait until
// the returned lock goes. Fails (errno text, ENOENT included) when the file cannot be opened.
Result<FileLock> LockLineLog(const fs::path& path);

// Calls fn with each line of path (line feed removed, and a carriage return before it),
// the last line included when it has no line feed; fn returns false to stop early. A line
// longer than max_line stops the reading with the error "token too long"; lines handed
// to fn before it stand.
Status ScanLines(const fs::path& path, std::size_t max_line, const std::function<bool(std::string_view)>& fn);

}  // namespace tovrani::base
