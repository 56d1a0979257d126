#pragma once
// Files written whole (temporary file, then rename) and small file helpers.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tovrani::base {

namespace fs = std::filesystem;

// Writes data to a temporary file beside path, syncs it and renames it over path.
// perm applies to the new file (0600 for credentials). Parent folders are created (0755).
// The temporary file is named path's name + ".tmp-" + the writer's process id + "-" + 12
// random hex digits, so one left by a writer that died can be told from one being written.
Status WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms perm = static_cast<fs::perms>(0644));
// Removes from dir (not its subfolders) the temporary files of WriteFileAtomic whose writer died
// before renaming them (killed mid-write): regular files of its naming, last written before
// started, whose process is gone. A name without a process id (an older naming) counts when it
// was last written more than ten minutes before started. Links, folders, other names and the
// files of live processes are left alone. Answers how many files went.
std::size_t RemoveStaleAtomicTemps(const fs::path& dir, std::chrono::system_clock::time_point started);
// The same, for files older than this program's start.
std::size_t RemoveStaleAtomicTemps(const fs::path& dir);
// The same with the temporary file named by pattern inside path's folder, its "*" replaced by
// random digits (".notes-*.tmp"), for folders whose readers know to skip such names.
Status WriteFileAtomicVia(const fs::path& path, std::string_view data, fs::perms perm, std::string_view pattern);
// The same with the bytes handed over in pieces: fill calls write for each, so a file too large
// to hold in memory is still written whole or not at all. A failure of fill or of a write
// leaves nothing at path.
using WriteFn = std::function<Status(std::string_view)>;
Status WriteFileAtomicFrom(const fs::path& path, fs::perms perm, const std::function<Status(const WriteFn&)>& fill);
// Writes data in place (created or truncated), with exactly perm, synced before it returns.
Status WriteFileSync(const fs::path& path, std::string_view data, fs::perms perm);
Result<std::string> ReadFile(const fs::path& path);
// Reads a whole regular file of at most max_bytes. The file is opened without following a
// final link and without waiting on a FIFO or device: a link, anything that is not a regular
// file, and a larger file are errors, answered at once. A missing file's error carries
// Errno{ENOENT}. A database this process has open, or one of its companions, is refused
// unopened (sqlite::kLiveDatabase).
Result<std::string> ReadRegularFile(const fs::path& path, std::size_t max_bytes);
// Whether err is a system call's "no such file or directory".
bool IsNotExist(const Error& err);
// Opens for appending, writes, closes: one record per call.
Status AppendFile(const fs::path& path, std::string_view data, fs::perms perm = static_cast<fs::perms>(0644));
bool FileExists(const fs::path& path);
Status MakeDirs(const fs::path& path, fs::perms perm = static_cast<fs::perms>(0755));
// A folder of the user's own data (chats, keys, logs): created with missing parents, and left
// 0700 whatever the umask; an existing folder this user owns loses its group and other bits. A link is never
// followed.
Status MakeOwnerDir(const fs::path& path);
// Clears the group and other bits (and execute) of an existing regular file this user owns,
// without following a link; a missing file is fine.
Status TightenFile(const fs::path& path);

// An advisory lock (flock) on a lock file, held for the object's lifetime; serialises
// writers across processes. Blocks until the lock is free.
class FileLock {
 public:
  static Result<FileLock> Acquire(const fs::path& lock_path);
  // Takes ownership of an open descriptor that already holds an flock.
  static FileLock Adopt(int locked_fd) { return FileLock(locked_fd); }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The user's home folder ($HOME, else the password database).
fs::path HomeDir();
// The same over the given variables: their HOME, else the account's home folder.
fs::path HomeDir(const env::Vars& vars);

}  // namespace tovrani::base
