// Downloads: a file as it is, a folder as a zip archive streamed while it is written. A database
// this process has open is never read as bytes: a consistent copy taken through SQLite goes in
// its place, and its -wal, -shm and -journal are left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/archive.hpp"
#include "base/gofmt.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "viruri/internal.hpp"

namespace tovrani::viruri {

namespace {

// Already compressed kinds, stored as they are.
constexpr std::string_view kStored[] = {
    ".png", ".jpg", ".jpeg", ".gif", ".webp", ".avif", ".heic",  ".ico", ".mp4",  ".mov", ".webm", ".mkv", ".avi",
    ".mp3", ".m4a", ".aac",  ".ogg", ".opus", ".flac", ".zip",   ".gz",  ".tgz",  ".bz2", ".xz",   ".zst", ".7z",
    ".rar", ".jar", ".apk",  ".whl", ".pdf",  ".woff", ".woff2", ".br",  ".wasm", ".so",  ".dylib"};

// One entry met by a walk: its path, its relative path ("/" separators) and its lstat.
struct Walked {
  fs::path abs;
  std::string rel;
  struct stat st;
};

// Visits the entries under dir in lexical order, folders before their contents; links are
// reported, never followed. An unreadable folder is left out. visit's failure stops the walk.
Status WalkTree(const fs::path& dir, const std::string& rel_dir, const std::function<Status(const Walked&)>& visit) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    Walked w{dir / name, rel_dir.empty() ? name : rel_dir + "/" + name, {}};
    if (::lstat(w.abs.c_str(), &w.st) != 0) continue;  // removed meanwhile
    if (auto st = visit(w); !st) return st;
    if (S_ISDIR(w.st.st_mode)) {
      if (auto st = WalkTree(w.abs, w.rel, visit); !st) return st;
    }
  }
  return base::Ok();
}

// The -wal, -shm or -journal of a database this process has open: the archive holds the
// database's consistent copy instead, which needs none of them.
bool LiveCompanion(const Walked& w) {
  return base::sqlite::MayBeLiveDatabase(w.abs.filename().string()) &&
         base::sqlite::LiveFile(w.abs, w.st) == base::sqlite::Live::kCompanion;
}

Status Canceled(const base::Context& ctx) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  return base::Ok();
}

// The zip writer on top of out, through libarchive's 4096-byte blocks.
class ZipWriter {
 public:
  ZipWriter(const base::ArchiveLib& lib, const WriteFn& out) : lib_(lib), out_(out) {}
  ~ZipWriter() {
    if (a_) lib_.write_free(a_);
  }

  Status Open() {
    a_ = lib_.write_new();
    if (!a_) return base::Fail("zip: out of memory");
    if (lib_.write_set_format_zip(a_) != ARCHIVE_OK ||
        // The fastest deflate level: the archive streams to a browser, where time counts more than bytes.
        lib_.write_set_format_option(a_, "zip", "compression-level", "1") != ARCHIVE_OK ||
        // Names are written as UTF-8 and flagged so; unflagged, readers decode them as CP437.
        lib_.write_set_format_option(a_, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
        lib_.write_set_bytes_per_block(a_, 4096) != ARCHIVE_OK ||
        lib_.write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        lib_.write_open(a_, this, nullptr, &ZipWriter::OnWrite, nullptr) != ARCHIVE_OK) {
      return Failure();
    }
    return base::Ok();
  }

  // One file under name. A database this process has open goes in as a consistent copy, sized
  // as the copy is.
  Status Add(const Walked& w, const std::string& name, Method method) {
    int set = method == Method::kStore ? lib_.write_zip_set_compression_store(a_)
                                       : lib_.write_zip_set_compression_deflate(a_);
    if (set != ARCHIVE_OK) return Failure();
    int fd = -1;
    struct stat st = w.st;
    if (base::sqlite::LiveFile(w.abs, w.st) == base::sqlite::Live::kDatabase) {
      auto copy = base::sqlite::CopyToScratch(w.abs);
      struct stat cs {};
      if (copy && ::fstat(*copy, &cs) == 0) {
        fd = *copy;
        st.st_size = cs.st_size;
      } else {
        if (copy) ::close(*copy);
        st.st_size = 0;  // left empty, as a file that cannot be opened is
      }
    } else {
      fd = ::open(w.abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    archive_entry* e = lib_.entry_new();
    if (!e) {
      if (fd >= 0) ::close(fd);
      return base::Fail("zip: out of memory");
    }
    lib_.entry_copy_stat(e, &st);
    lib_.entry_set_pathname_utf8(e, name.c_str());
    int rc = lib_.write_header(a_, e);
    lib_.entry_free(e);
    if (rc < ARCHIVE_WARN) {
      if (fd >= 0) ::close(fd);
      return Failure();
    }
    return Copy(fd, w.abs);
  }

  Status Close() {
    if (lib_.write_close(a_) != ARCHIVE_OK) return Failure();
    return base::Ok();
  }

 private:
  // The bytes of fd into the current entry, and fd closed; a file that could not be opened
  // (fd -1) stays empty.
  Status Copy(int fd, const fs::path& path) {
    if (fd < 0) return base::Ok();
    struct stat st {};
    Status out = base::Ok();
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::array<char, 65536> buf;
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          out = base::Fail(base::SysError("read " + path.string(), errno));
          break;
        }
        if (n == 0) break;
        if (lib_.write_data(a_, buf.data(), static_cast<std::size_t>(n)) < 0) {
          out = Failure();
          break;
        }
      }
    }
    ::close(fd);
    return out;
  }

  Status Failure() {
    if (out_error_) return base::Fail(*out_error_);
    const char* why = a_ ? lib_.error_string(a_) : nullptr;
    return base::Fail(std::string("zip: ") + (why ? why : "write failed"));
  }

  static la_ssize_t OnWrite(archive*, void* self, const void* buf, size_t n) {
    auto* z = static_cast<ZipWriter*>(self);
    auto st = z->out_(std::string_view(static_cast<const char*>(buf), n));
    if (!st) {
      z->out_error_ = st.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  const base::ArchiveLib& lib_;
  const WriteFn& out_;
  archive* a_ = nullptr;
  std::optional<base::Error> out_error_;
};

}  // namespace

Method methodFor(std::string_view rel, int64_t size) {
  if (size < 256) return Method::kStore;
  std::string ext = LowerExt(rel);
  if (!ext.empty() && std::find(std::begin(kStored), std::end(kStored), ext) != std::end(kStored))
    return Method::kStore;
  return Method::kDeflate;
}

Result<DownloadTarget> ResolveDownload(const RootResolver& r, std::string_view root, std::string_view path) {
  auto t = r.Resolve(root, path);
  if (!t) return std::unexpected(t.error());
  auto info = detail::Stat(t->abs);
  if (!info) return std::unexpected(info.error());
  DownloadTarget out;
  out.abs = t->abs;
  out.name = t->abs.filename().string();
  if (t->abs == t->root || out.name.empty() || out.name == "." || out.name == "\\") out.name = "tovrani-root";
  if (info->dir) {
    out.name += ".zip";
    out.is_dir = true;
    return out;
  }
  if (!info->reg) return base::Failf("{} is not a regular file or folder", base::QuoteGo(out.name));
  out.size = info->size;
  out.mtime = NanoTime{info->mtime_ns};
  return out;
}

Result<int> OpenDownload(const fs::path& abs, std::string_view name) {
  switch (base::sqlite::LiveFile(abs)) {
    case base::sqlite::Live::kDatabase: return base::sqlite::CopyToScratch(abs);
    case base::sqlite::Live::kCompanion: return base::Failf("{} {}", name, kLiveCompanion);
    case base::sqlite::Live::kNo: break;
  }
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Fail(base::SysError("open " + abs.string(), errno));
  return fd;
}

Result<ArchivePlan> PlanArchive(const base::Context& ctx, const fs::path& dir) {
  ArchivePlan plan;
  auto st = WalkTree(dir, "", [&](const Walked& w) -> Status {
    if (auto c = Canceled(ctx); !c) return c;
    if (S_ISLNK(w.st.st_mode)) {
      ++plan.symlinks;
      return base::Ok();
    }
    if (!S_ISREG(w.st.st_mode) || LiveCompanion(w)) return base::Ok();
    ++plan.files;
    plan.bytes += static_cast<int64_t>(w.st.st_size);
    if (plan.files > kMaxArchiveFiles) {
      return base::Fail(fmt::format(
          "this folder holds more than {} files, which is too large to download as one archive — pick a subfolder",
          kMaxArchiveFiles));
    }
    if (plan.bytes > kMaxArchiveBytes) {
      return base::Fail(fmt::format(
          "this folder is larger than {} GiB, which is too large to download as one archive — pick a subfolder",
          kMaxArchiveBytes >> 30));
    }
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return plan;
}

Status WriteArchive(const base::Context& ctx, const fs::path& dir, std::string_view prefix, const WriteFn& out) {
  std::string why;
  const base::ArchiveLib* lib = base::LoadArchiveLib(&why);
  if (!lib) return base::Fail("zip: " + why);
  ZipWriter zip(*lib, out);
  if (auto st = zip.Open(); !st) return st;
  auto walked = WalkTree(dir, "", [&](const Walked& w) -> Status {
    if (auto c = Canceled(ctx); !c) return c;
    if (!S_ISREG(w.st.st_mode) || LiveCompanion(w)) return base::Ok();
    std::string name = base::CleanPath(std::string(prefix) + "/" + w.rel);
    return zip.Add(w, name, methodFor(w.rel, static_cast<int64_t>(w.st.st_size)));
  });
  auto closed = zip.Close();
  if (!walked) return walked;
  return closed;
}

}  // namespace tovrani::viruri
