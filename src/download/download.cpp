/*
 * Takes a lock file, streams a URL into a file, hashes files and unpacks archives. The parts share
 * small helpers but no state, so a caller chooses the order, such as lock, fetch, compare the
 * digest, extract, release. Files and folders are opened without following a link in the last path
 * component. Extraction goes further: it turns each stored name into a list of cleaned components
 * and walks them one folder at a time from an open descriptor of the destination, so no stored
 * path is handed to the system whole. Failures come back as values, and a partly written file is
 * removed first.
 */
#include "download/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <openssl/evp.h>

#include "base/archive.hpp"
#include "base/crypto.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/http_client.hpp"

namespace tovrani::download {

namespace {

// Closes a descriptor at scope end.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  // The source is left at -1, so exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool ok() const { return fd >= 0; }
};

// write may take part of the data or be interrupted by a signal, so the loop goes on with the
// remainder until nothing is left.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// ---- lock ----

base::Result<std::function<void()>> AcquireLock(const std::string& lock_path, const LockTexts& texts,
                                                std::chrono::seconds stale_after) {
  // The first round may find a stale lock and remove it, the second then creates a new one. If
  // another process gets in between, its lock is fresh and the second round answers busy;
  // texts.failed is reached when both rounds met a stale lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_CREAT with O_EXCL makes creation the test itself: of several processes trying at once, one
    // succeeds.
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      Fd f(fd);
      auto st = WriteAll(fd, std::to_string(::getpid()));
      f.reset();
      // A lock whose id could not be written is taken away again, or it would block others until
      // it went stale.
      if (!st) {
        ::unlink(lock_path.c_str());
        return base::Fail(st.error());
      }
      // The path is captured by value, so the action may outlive the argument. Nothing runs it
      // automatically: a caller that drops it leaves the file in place until it is stale.
      return std::function<void()>([lock_path] { ::unlink(lock_path.c_str()); });
    }
    struct stat sb {};
    if (::lstat(lock_path.c_str(), &sb) != 0) return base::Fail(texts.busy);
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(sb.st_mtim.tv_sec));
    // A lock exactly stale_after old still counts as fresh, and so does one with a time in the
    // future, whose age is negative.
    if (std::chrono::system_clock::now() - mtime <= stale_after) return base::Fail(texts.busy);
    ::unlink(lock_path.c_str());
  }
  return base::Fail(texts.failed);
}

// ---- transfer ----

base::Status Fetch(const base::Context& ctx, const std::string& url, const std::string& dest, const Limits& limits,
                   Progress* progress) {
  net::Client client;
  client.connect_timeout = limits.connect_timeout;
  client.idle_timeout = limits.idle_timeout;
  auto resp = client.Get(ctx, url);
  if (!resp) return base::Fail(resp.error());
  // Closes the response on each return below, whether or not the body was read.
  struct Closer {
    const net::ClientResponse& r;
    ~Closer() { r.Close(); }
  } closer{*resp};
  // Checked before dest is opened and before the counters are reset, so a refused request leaves
  // both as they were.
  if (resp->status != 200) {
    return base::Fail(base::Errorf("HTTP {}", resp->status).WithDetail(HTTPStatus{resp->status}));
  }
  int64_t total = -1;
  if (std::string cl(base::TrimSpace(resp->header.Get("Content-Length"))); !cl.empty()) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole text has to be a number. "12x" stops short of the end and an overflowing value
    // sets ec; both leave the total at -1, as if no length had been sent.
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) total = v;
  }
  if (progress) {
    progress->bytes.store(0);
    progress->total.store(total);
  }
  // An announced size over the limit fails before dest is created or truncated. An unknown total
  // of -1 passes, and the running count in the stream callback takes over.
  if (total > limits.max_bytes) {
    return base::Failf("download too large ({} bytes, limit {})", total, limits.max_bytes);
  }
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.ok()) return base::Fail(base::SysError("open " + dest, errno));
  int64_t got = 0;
  base::Status write_st;
  auto st = resp->Stream([&](std::string_view chunk) {
    // Counted before writing, so bytes past the limit do not reach the disk.
    got += static_cast<int64_t>(chunk.size());
    if (got > limits.max_bytes) {
      write_st = base::Failf("download too large (more than {} bytes)", limits.max_bytes);
      return false;
    }
    write_st = WriteAll(out.fd, chunk);
    if (!write_st) return false;
    if (progress) progress->bytes.fetch_add(static_cast<int64_t>(chunk.size()));
    return true;
  });
  // The callback can only answer false to stop; its reason waits in write_st and is used when
  // Stream itself reports no error.
  if (st && !write_st) st = write_st;
  // Catches a body that ends early, such as 900 bytes after 1000 were announced. Without an
  // announced length there is nothing to compare.
  if (st && total >= 0 && got != total) st = base::Failf("download ended after {} of {} bytes", got, total);
  if (!st) {
    out.reset();
    ::unlink(dest.c_str());
    return st;
  }
  // The descriptor is taken out of its guard because the result of close matters here: some file
  // systems report a failed write only then. Left in the guard, the same number would be closed
  // twice and could by then belong to another file.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) {
    // unlink may change errno, so it is saved first.
    int e = errno;
    ::unlink(dest.c_str());
    return base::Fail(base::SysError("close " + dest, e));
  }
  return {};
}

// ---- digest ----

bool IsSHA256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

base::Result<std::string> FileSHA256(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!f.ok()) return base::Fail(base::SysError("open " + path, errno));
  struct stat sb {};
  // The check is made on the open descriptor, so the file examined is the one that gets hashed,
  // even if the path is replaced meanwhile.
  if (::fstat(f.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return base::Failf("{}: not a regular file", path);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the digest context is freed, which could overwrite errno.
      int e = errno;
      EVP_MD_CTX_free(md);
      return base::Fail(base::SysError("read " + path, e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  // SHA-256 gives 32 bytes, hence 64 characters.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// ---- extraction ----

namespace {

base::Error EscapeError(std::string_view stored_name) {
  return base::Error("archive entry escapes the install dir: " + base::QuoteGo(stored_name));
}

// Cleans a relative path given as components; empty result means the folder itself. Returns
// false when it climbs above its start.
bool CleanParts(std::string_view path, std::vector<std::string>& parts) {
  for (auto& piece : base::Split(path, "/")) {
    // Doubled and trailing slashes produce empty pieces, which mean nothing in a path.
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // Tested at each step, not at the end: in "a/../../evil" the first ".." removes "a" and the
      // second finds nothing left. A path that climbs out and comes back in is refused as well.
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  return true;
}

// Expects backslashes to be turned into "/" already, so one leading backslash is enough to count
// as absolute. Any character before the colon is taken for a drive, so "a:b" is refused too.
bool LooksAbsolute(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/') return true;
  // A drive letter ("C:") makes a name absolute where the archive was meant for.
  return name.size() >= 2 && name[1] == ':';
}

// The entry's folder-relative components, or nullopt when it escapes.
std::optional<std::vector<std::string>> EntryParts(std::string_view stored) {
  // Done before any check, so that "a\..\..\evil" is split at its separators and its climbing
  // pieces are seen.
  std::string name = base::ReplaceAll(std::string(stored), "\\", "/");
  // System calls end a name at a NUL byte, so the name checked and the name used would differ.
  if (LooksAbsolute(name) || name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  if (!CleanParts(name, parts)) return std::nullopt;
  return parts;
}

// A symbolic link's target, resolved against the link's own folder, must stay inside.
bool LinkTargetInside(const std::vector<std::string>& link_parts, std::string_view target) {
  std::string t = base::ReplaceAll(std::string(target), "\\", "/");
  if (t.empty() || LooksAbsolute(t)) return false;
  std::vector<std::string> parts(link_parts.begin(), link_parts.end());
  // A target is relative to the folder holding the link, so the link's own name is dropped. For
  // "a/link" the walk starts at "a": "../x" stays inside, "../../outside" does not.
  if (!parts.empty()) parts.pop_back();
  return CleanParts(t, parts);
}

// Opens (creating when missing) each folder of parts below root without following links.
base::Result<Fd> OpenDirs(int root, const std::vector<std::string>& parts, std::size_t count) {
  // Works on a duplicate, because each step closes the folder it leaves and the caller's root must
  // stay open.
  Fd cur(::dup(root));
  if (!cur.ok()) return base::Fail(base::SysError("dup", errno));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& p = parts[i];
    // An existing name is accepted here, whatever it is; the open below then fails unless it is a
    // real folder and not a link.
    if (::mkdirat(cur.fd, p.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::SysError("mkdir " + p, errno));
    }
    int next = ::openat(cur.fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::Fail(base::SysError("open " + p, errno));
    cur = Fd(next);
  }
  return cur;
}

struct ArchiveReader {
  explicit ArchiveReader(const base::ArchiveLib& l) : lib(l), a(l.read_new()) {}
  ~ArchiveReader() { lib.read_free(a); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  base::Error Err(std::string_view what) const {
    const char* s = lib.error_string(a);
    return base::Error(fmt::format("{}: {}", what, s ? s : "archive error"));
  }
  // Held by reference, so the loaded library has to outlive the reader.
  const base::ArchiveLib& lib;
  struct archive* a;
};

// Writes the current entry's data into a new file name below dir.
base::Status WriteEntry(ArchiveReader& ar, int dir, const std::string& name, mode_t mode, int64_t& budget) {
  ::unlinkat(dir, name.c_str(), 0);  // a later entry of the same name replaces an earlier one
  // After the removal above the name has to be free. If a folder still holds it, O_EXCL makes
  // creation fail.
  Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!out.ok()) return base::Fail(base::SysError("create " + name, errno));
  // Every failure from here on removes the partial file.
  auto fail = [&](base::Error e) -> base::Status {
    out.reset();
    ::unlinkat(dir, name.c_str(), 0);
    return base::Fail(std::move(e));
  };
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = ar.lib.read_data_block(ar.a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures; a mere warning still delivers data and the loop goes
    // on.
    if (r < ARCHIVE_WARN) return fail(ar.Err("read " + name));
    // The budget is the caller's and runs across all entries, so many small files count like one
    // big one. It is charged before the write.
    budget -= static_cast<int64_t>(size);
    if (budget < 0) return fail(base::Error("archive unpacks to more than its size limit"));
    // Blocks carry their own offset, and a sparse file may skip ranges; seeking leaves a hole
    // there.
    if (::lseek(out.fd, offset, SEEK_SET) < 0) return fail(base::SysError("seek " + name, errno));
    if (auto st = WriteAll(out.fd, std::string_view(static_cast<const char*>(buf), size)); !st) return fail(st.error());
  }
  ::fchmod(out.fd, mode & 07777);  // the creation mode went through the umask
  return {};
}

}  // namespace

// "./top/./x/../readme" becomes "top/readme", and a name such as "." becomes the empty string,
// meaning the folder itself.
base::Result<std::string> CleanEntryName(std::string_view name) {
  auto parts = EntryParts(name);
  if (!parts) return base::Fail(EscapeError(name));
  return base::Join(*parts, "/");
}

base::Status Extract(const std::string& archive, const std::string& dest, const ExtractOptions& opts) {
  std::string why;
  const base::ArchiveLib* lib = base::LoadArchiveLib(&why);
  if (lib == nullptr) return base::Fail("unpack " + archive + ": " + why);
  ArchiveReader ar(*lib);
  // One format is enabled per call, so the caller has to know which kind of archive it holds.
  if (opts.zip) {
    lib->read_support_format_zip(ar.a);
  } else {
    lib->read_support_filter_gzip(ar.a);
    lib->read_support_format_tar(ar.a);
  }
  // The file is opened here, without following a link, and handed over by descriptor.
  Fd src(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!src.ok()) return base::Fail(base::SysError("open " + archive, errno));
  if (lib->read_open_fd(ar.a, src.fd, 1 << 16) != ARCHIVE_OK) return base::Fail(ar.Err("open " + archive));
  // All writing starts from this descriptor, so replacing the path dest during the run does not
  // redirect it.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok()) return base::Fail(base::SysError("open " + dest, errno));

  int64_t budget = opts.max_total_bytes;
  int64_t entries = 0;
  struct archive_entry* e = nullptr;
  for (;;) {
    int r = lib->read_next_header(ar.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::Fail(ar.Err("read " + archive));
    // Counted before any filtering, so entries that are skipped use up the limit too.
    if (++entries > opts.max_entries) return base::Fail("archive holds more entries than allowed");
    const char* raw = lib->entry_pathname(e);
    const std::string stored = raw ? raw : "";
    auto parts = EntryParts(stored);
    if (!parts) return base::Fail(EscapeError(stored));
    const mode_t type = lib->entry_filetype(e);
    const char* sym = lib->entry_symlink(e);
    const char* hard = lib->entry_hardlink(e);
    // Link checks stand ahead of the layout choice, so a link pointing out stops a flat extraction
    // as well, although flat creates no links. Entries already written stay.
    if (sym && !LinkTargetInside(*parts, sym)) return base::Fail(EscapeError(stored));
    std::optional<std::vector<std::string>> hard_parts;
    if (hard) {
      hard_parts = EntryParts(hard);
      // A target that cleans to nothing is the destination folder, which leaves no file name to
      // link to.
      if (!hard_parts || hard_parts->empty()) return base::Fail(EscapeError(stored));
    }
    // A hard link can carry the regular file type, so the type alone does not identify a file with
    // data of its own.
    const bool is_file = type == AE_IFREG && !hard && !sym;
    const mode_t entry_mode = lib->entry_perm(e);

    if (opts.layout == ExtractOptions::Layout::kFlat) {
      if (!is_file || parts->empty()) continue;
      // Folders are discarded, so two entries can share a base name; WriteEntry lets the later one
      // replace the earlier.
      const std::string& base_name = parts->back();
      if (opts.wanted && !opts.wanted(base_name)) continue;
      // Without a callback the owner can read and write and others can read: 0700 becomes 0744.
      mode_t mode = opts.file_mode ? opts.file_mode(base_name, entry_mode) : (entry_mode | 0644);
      if (auto st = WriteEntry(ar, root.fd, base_name, mode, budget); !st) return st;
      continue;
    }

    if (parts->empty()) continue;  // the folder itself
    if (type == AE_IFDIR) {
      // Folders are made with OpenDirs' 0755 less the umask; the archive's mode for them is not
      // applied.
      auto d = OpenDirs(root.fd, *parts, parts->size());
      if (!d) return base::Fail(d.error());
      continue;
    }
    // Creates missing parents too, since an archive need not list a folder before the files in it.
    auto parent = OpenDirs(root.fd, *parts, parts->size() - 1);
    if (!parent) return base::Fail(parent.error());
    const std::string& leaf = parts->back();
    if (sym) {
      ::unlinkat(parent->fd, leaf.c_str(), 0);
      if (::symlinkat(sym, parent->fd, leaf.c_str()) != 0) return base::Fail(base::SysError("symlink " + leaf, errno));
      continue;
    }
    if (hard) {
      // The target has to be on disk already, so its entry must come earlier in the archive.
      auto tdir = OpenDirs(root.fd, *hard_parts, hard_parts->size() - 1);
      if (!tdir) return base::Fail(tdir.error());
      ::unlinkat(parent->fd, leaf.c_str(), 0);
      // With flags 0, a target that is itself a symbolic link is linked as such and not followed.
      if (::linkat(tdir->fd, hard_parts->back().c_str(), parent->fd, leaf.c_str(), 0) != 0) {
        return base::Fail(base::SysError("link " + leaf, errno));
      }
      continue;
    }
    if (!is_file) continue;  // devices, fifos and the like are never made
    mode_t mode = opts.file_mode ? opts.file_mode(leaf, entry_mode) : (entry_mode | 0644);
    if (auto st = WriteEntry(ar, parent->fd, leaf, mode, budget); !st) return st;
  }
  return {};
}

}  // namespace tovrani::download
