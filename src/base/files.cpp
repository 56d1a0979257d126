#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/sqlite.hpp"
#include "base/write_all.hpp"

namespace tovrani::base {

Status WriteAll(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write " + path.string(), errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Ok();
}

Status MakeDirs(const fs::path& path, fs::perms perm) {
  if (path.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Ok();
  fs::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(perm)) != 0) {
      int e = errno;
      // EEXIST is fine only when a folder (made by someone else meanwhile) is there.
      if (e == EEXIST && fs::is_directory(cur, ec)) continue;
      return Fail(SysError("mkdir " + cur.string(), e == EEXIST ? ENOTDIR : e));
    }
  }
  return Ok();
}

namespace {
// Clears the bits outside mode on what path names when it is of the wanted kind and ours (never
// adds one); a link is not followed. The file is reached through an O_PATH descriptor: closing an
// ordinary one would drop every POSIX lock this process holds on it, SQLite's among them.
Status TightenMode(const fs::path& path, mode_t kind, mode_t mode) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(SysError("open " + path.string(), errno));
  }
  struct stat st {};
  Status out = Ok();
  if (::fstat(fd, &st) != 0) {
    out = Fail(SysError("stat " + path.string(), errno));
  } else if (const mode_t tight = st.st_mode & 07777 & mode;
             (st.st_mode & S_IFMT) == kind && st.st_uid == ::geteuid() && (st.st_mode & 07777) != tight &&
             ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), tight) != 0) {
    out = Fail(SysError("chmod " + path.string(), errno));
  }
  ::close(fd);
  return out;
}
}  // namespace

Status MakeOwnerDir(const fs::path& path) {
  if (path.empty()) return Ok();
  if (auto st = MakeDirs(path.parent_path()); !st) return st;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir " + path.string(), errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("stat " + path.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir " + path.string(), ENOTDIR));
  return TightenMode(path, S_IFDIR, 0700);
}

Status TightenFile(const fs::path& path) { return TightenMode(path, S_IFREG, 0600); }

Status WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms perm) {
  return WriteFileAtomicFrom(path, perm, [data](const WriteFn& write) { return write(data); });
}

namespace {

// Set while the program's static data is set up, before main: the program's start.
const std::chrono::system_clock::time_point g_program_start = std::chrono::system_clock::now();

bool AllHex(std::string_view s) {
  return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The writer's process id of a temporary name of WriteFileAtomic: 0 for the older naming
// without one, -1 for a name that is not of its naming.
pid_t TempWriter(std::string_view name) {
  auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return -1;
  std::string_view rest = name.substr(at + 5);
  if (AllHex(rest)) return 0;
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || !AllHex(rest.substr(dash + 1))) return -1;
  pid_t pid = 0;
  auto digits = rest.substr(0, dash);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return -1;
  return pid;
}

// Only "no such process" counts as gone: a process of another user still runs.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::size_t RemoveStaleAtomicTemps(const fs::path& dir) { return RemoveStaleAtomicTemps(dir, g_program_start); }

std::size_t RemoveStaleAtomicTemps(const fs::path& dir, std::chrono::system_clock::time_point started) {
  // The folder is read through one descriptor and its entries looked at without following a
  // link, so a link swapped in meanwhile leads nowhere.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  const auto started_s = std::chrono::system_clock::to_time_t(started);
  constexpr time_t kUnknownWriterAge = 10 * 60;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const pid_t pid = TempWriter(name);
    if (pid < 0) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool stale =
        pid == 0 ? st.st_mtime + kUnknownWriterAge < started_s : st.st_mtime < started_s && ProcessGone(pid);
    if (stale && ::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

namespace {

Status WriteAtomic(const fs::path& path, fs::perms perm, std::string_view pattern,
                   const std::function<Status(const WriteFn&)>& fill) {
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto st = MakeDirs(dir); !st) return st;
  }
  std::string name(pattern);
  if (auto star = name.find('*'); star != std::string::npos) {
    name.replace(star, 1, RandomHex(6));
  } else {
    name += RandomHex(6);
  }
  fs::path tmp = dir / name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return Fail(SysError("open " + tmp.string(), errno));
  // The umask must not widen or narrow what the caller asked for.
  ::fchmod(fd, static_cast<mode_t>(perm));
  auto st = fill([&](std::string_view data) { return WriteAll(fd, data, tmp); });
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync " + tmp.string(), errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close " + tmp.string(), errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(SysError("rename " + path.string(), errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

Status WriteFileAtomicVia(const fs::path& path, std::string_view data, fs::perms perm, std::string_view pattern) {
  return WriteAtomic(path, perm, pattern, [data](const WriteFn& write) { return write(data); });
}

Status WriteFileAtomicFrom(const fs::path& path, fs::perms perm, const std::function<Status(const WriteFn&)>& fill) {
  return WriteAtomic(path, perm, path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-*", fill);
}

Status WriteFileSync(const fs::path& path, std::string_view data, fs::perms perm) {
  // A link at path is not followed (the open fails): we write only files we own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(perm));
  if (fd < 0) return Fail(SysError("open " + path.string(), errno));
  // An older file of the same name may carry wider permissions.
  ::fchmod(fd, static_cast<mode_t>(perm));
  auto st = WriteAll(fd, data, path);
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync " + path.string(), errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close " + path.string(), errno));
  return st;
}

namespace {
// Reads fd to its end and closes it; more than max_bytes is an error (the file grew while read).
Result<std::string> ReadAllAndClose(int fd, const fs::path& path, std::size_t max_bytes, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(SysError("read " + path.string(), e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return Failf("{}: larger than {} bytes", path.string(), max_bytes);
    }
  }
  ::close(fd);
  return out;
}
}  // namespace

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + path.string(), errno));
  return ReadAllAndClose(fd, path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> ReadRegularFile(const fs::path& path, std::size_t max_bytes) {
  // Opening and closing a database this process has open would drop its locks.
  if (sqlite::IsLiveDatabase(path)) return Failf("{} {}", path.filename().string(), sqlite::kLiveDatabase);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return Fail(Error(fmt::format("open {}: is a symbolic link", path.string())).WithDetail(Errno{e}));
    return Fail(SysError("open " + path.string(), e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("stat " + path.string(), e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("{}: not a regular file", path.string());
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Failf("{}: larger than {} bytes", path.string(), max_bytes);
  }
  return ReadAllAndClose(fd, path, max_bytes, static_cast<std::size_t>(st.st_size));
}

bool IsNotExist(const Error& err) {
  const Errno* e = As<Errno>(err);
  return e != nullptr && e->code == ENOENT;
}

Status AppendFile(const fs::path& path, std::string_view data, fs::perms perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return Fail(SysError("open " + path.string(), errno));
  auto st = WriteAll(fd, data, path);
  ::close(fd);
  return st;
}

bool FileExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<FileLock> FileLock::Acquire(const fs::path& lock_path) {
  if (auto st = MakeDirs(lock_path.parent_path()); !st) return std::unexpected(st.error());
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open " + lock_path.string(), errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return Fail(SysError("lock " + lock_path.string(), e));
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

fs::path HomeDir() { return HomeDir(env::Vars{}); }

fs::path HomeDir(const env::Vars& vars) {
  if (auto h = vars.Get("HOME"); h && !h->empty()) return *h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace tovrani::base
