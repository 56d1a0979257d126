// Listing, reading and writing text files, and the entry operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "viruri/internal.hpp"

namespace tovrani::viruri {

namespace detail {

// The time becomes one count of nanoseconds: 2 s and 5 ns give 2000000005. mode keeps the file
// type bits too, so a caller that wants permissions must mask it.
Info FromStat(const struct stat& st) {
  Info i;
  i.dir = S_ISDIR(st.st_mode);
  i.reg = S_ISREG(st.st_mode);
  i.link = S_ISLNK(st.st_mode);
  i.size = static_cast<int64_t>(st.st_size);
  i.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  i.mode = st.st_mode;
  return i;
}

// Follows links: a link to a folder reports dir, a broken link fails, and link is never set in the
// result.
Result<Info> Stat(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return base::Fail(base::SysError("stat " + p.string(), errno));
  return FromStat(st);
}

// Reports the link itself, so a broken link still counts as present. The create and rename checks
// use it to see whether a name is taken.
Result<Info> Lstat(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return base::Fail(base::SysError("lstat " + p.string(), errno));
  return FromStat(st);
}

// max must not be negative, as the cast would turn it into a huge bound.
Result<std::string> ReadBounded(const fs::path& resolved, int64_t max) {
  return base::ReadRegularFile(resolved, static_cast<std::size_t>(max));
}

// The code is read as an errno, which is what the filesystem calls report on POSIX.
base::Error FsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return base::SysError(fmt::format("{} {}", op, p.string()), ec.value());
}

}  // namespace detail

using detail::Info;

Object Entry::ToObject() const {
  Object o;
  o.Add("name", name).Add("path", path).Add("type", type);
  // A folder's size is sent as null, since its stat size says nothing about its contents.
  o.Add("size", type == "dir" ? Json(nullptr) : Json(size));
  o.Add("mtime_ns", ToJson(mtime)).Add("hidden", hidden);
  return o;
}

Object Listing::ToObject() const {
  std::vector<Object> items;
  for (const auto& e : entries) items.push_back(e.ToObject());
  Object o;
  o.Add("root", root)
      .Add("root_label", root_label)
      .Add("base", base)
      .Add("path", path)
      .Add("entries", std::move(items));
  return o;
}

Object FilePayload::ToObject() const {
  Object o;
  o.Add("ok", true).Add("root", root).Add("root_label", root_label).Add("base", base).Add("path", path);
  // Empty content and a size of 0 are left out, so a reader must take a missing field as empty or
  // zero. An empty file sends neither.
  if (!content.empty()) o.Add("content", content);
  if (size != 0) o.Add("size", size);
  o.Add("mtime_ns", ToJson(mtime));
  return o;
}

// ok says that the operation ran, exists whether the path is there: a stat of a missing path
// answers ok true with exists false. The fields an operation leaves unset are dropped, except
// exists.
Object EntryResult::ToObject() const {
  Object o;
  o.Add("ok", true).Add("op", op).Add("root", root).Add("path", path);
  if (!type.empty()) o.Add("type", type);
  if (!to.empty()) o.Add("to", to);
  o.Add("exists", exists);
  if (mtime.ns != 0) o.Add("mtime_ns", ToJson(mtime));
  if (size != 0) o.Add("size", size);
  return o;
}

// Goes by what a link leads to, so a linked folder is listed as "dir" and a broken link fails.
// Anything that is not a folder, a pipe included, is called "file".
Result<Entry> entryFor(const fs::path& abs, const fs::path& root) {
  auto info = detail::Stat(abs);
  if (!info) return std::unexpected(info.error());
  Entry e;
  e.name = abs.filename().string();
  e.path = relFor(abs, root);
  e.type = info->dir ? "dir" : "file";
  e.size = info->size;
  e.mtime = NanoTime{info->mtime_ns};
  e.hidden = base::HasPrefix(e.name, ".");
  return e;
}

Result<Listing> List(const RootResolver& r, std::string_view root, std::string_view path) {
  auto t = r.Resolve(root, path);
  if (!t) return std::unexpected(t.error());
  auto info = detail::Stat(t->abs);
  if (!info) return std::unexpected(info.error());
  Listing out{t->root_id, t->label, t->root.string(), relFor(t->abs, t->root), {}};
  // A path to a file is answered with a listing of that one entry, not an error.
  if (!info->dir) {
    auto e = entryFor(t->abs, t->root);
    if (!e) return std::unexpected(e.error());
    out.entries.push_back(std::move(*e));
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(t->abs, ec), end;
  if (ec) return base::Fail(detail::FsError("open", t->abs, ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail(detail::FsError("readdir", t->abs, ec));
    // A broken link or a file removed meanwhile is left out.
    if (auto e = entryFor(it->path(), t->root)) out.entries.push_back(std::move(*e));
  }
  // A failed increment turns the iterator into the end, which stops the loop quietly. The error is
  // caught here, or a partial listing would pass as whole.
  if (ec) return base::Fail(detail::FsError("readdir", t->abs, ec));
  // Folders come first, then names without regard to case: folders docs and Zoo stand before files
  // a.txt and B.txt.
  std::sort(out.entries.begin(), out.entries.end(), [](const Entry& a, const Entry& b) {
    bool ad = a.type == "dir", bd = b.type == "dir";
    if (ad != bd) return ad;
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
  return out;
}

Result<FilePayload> ReadFile(const RootResolver& r, std::string_view root, std::string_view path) {
  auto t = r.Resolve(root, path);
  if (!t) return std::unexpected(t.error());
  auto info = detail::Stat(t->abs);
  if (!info) return std::unexpected(info.error());
  if (info->dir) return base::Fail("path is not a file");
  // The size is checked before any byte is read, and the same limit bounds the read below in case
  // the file grows in between. One MB is 1048576 bytes in both numbers.
  if (info->size > kMaxTextBytes) {
    return base::Failf("file is {:.1f} MB — Viruri opens text files up to {} MB; use an agent or CLI to inspect it",
                       static_cast<double>(info->size) / 1048576.0, kMaxTextBytes >> 20);
  }
  auto data = detail::ReadBounded(t->resolved, kMaxTextBytes);
  if (!data) return std::unexpected(data.error());
  if (LooksBinary(*data)) return base::Fail("binary files cannot be opened in Viruri editor");
  // The time was taken before the read. If the file changes during it, the client holds the older
  // time, and WriteFile can then see the conflict at the next save.
  return FilePayload{t->root_id,       t->label,   t->root.string(),        relFor(t->abs, t->root),
                     std::move(*data), info->size, NanoTime{info->mtime_ns}};
}

namespace {

// content stays empty, which drops it from the JSON: the client already has the text it sent.
FilePayload PayloadFor(const Target& t, const Info& info) {
  return FilePayload{t.root_id, t.label,   t.root.string(),        relFor(t.abs, t.root),
                     "",        info.size, NanoTime{info.mtime_ns}};
}

// Whether the file already holds exactly content.
bool Holds(const Target& t, const Info& info, std::string_view content) {
  // Differing sizes settle it without a read. A file that can't be read counts as different, so
  // the caller reports a conflict.
  if (info.size != static_cast<int64_t>(content.size())) return false;
  auto data = detail::ReadBounded(t.resolved, info.size);
  return data && *data == content;
}

}  // namespace

// Saves text and returns the file's new time, which the client passes as expected at its next
// save. A missing file is created, and expected is then not looked at.
Result<FilePayload> WriteFile(const RootResolver& r, std::string_view root, std::string_view path,
                              std::optional<NanoTime> expected, std::string_view content, bool force) {
  auto t = r.Resolve(root, path);
  if (!t) return std::unexpected(t.error());
  // A failed stat is not an error here: it leaves info empty, and the write goes on as for a new
  // file.
  auto info = detail::Stat(t->abs);
  if (info && info->dir) return base::Fail("path is not a file");
  if (auto st = r.CheckManaged(*t, false); !st) return std::unexpected(st.error());
  // A file changed on disk after the client read it is not overwritten without force: expected 100
  // against 150 on disk is a conflict. When the disk already holds the same text, as after a save
  // whose answer got lost, it counts as done. Without expected there is no check.
  if (info && expected && !force && expected->ns < info->mtime_ns) {
    if (Holds(*t, *info, content)) return PayloadFor(*t, *info);
    return base::Fail(kFileChanged);
  }
  // Written whole where the path really leads: a link inside the root stays a link, and a
  // reader never sees half a file. An existing file keeps its permission bits.
  auto perm = static_cast<fs::perms>(info ? (info->mode & 07777) : 0644);
  if (auto st = base::WriteFileAtomic(t->resolved, content, perm); !st) return std::unexpected(st.error());
  // Taken again after the write, as the old time would make the client's next save look like a
  // conflict.
  auto now = detail::Stat(t->abs);
  if (!now) return std::unexpected(now.error());
  return PayloadFor(*t, *now);
}

namespace {

Status DeleteOp(const RootResolver& r, const Target& t, EntryResult& out) {
  // Compared before anything else, because remove_all on the root would take everything under it.
  if (t.abs == t.root) return base::Fail("cannot delete a Viruri root");
  auto info = detail::Stat(t.abs);
  if (!info) return base::Fail("does not exist");
  if (auto st = r.CheckManaged(t, true); !st) return st;
  std::error_code ec;
  if (info->dir) {
    // remove_all does not follow links: for a link to a folder only the link goes, though the type
    // still says "dir".
    fs::remove_all(t.abs, ec);
    out.type = "dir";
  } else {
    fs::remove(t.abs, ec);
    out.type = "file";
  }
  if (ec) return base::Fail(detail::FsError("remove", t.abs, ec));
  return base::Ok();
}

Status RenameOp(const RootResolver& r, const Target& t, std::string_view to, EntryResult& out) {
  if (base::TrimSpace(to).empty()) return base::Fail("rename needs a destination");
  // The destination is resolved under the source's own root id, so a rename can't name another
  // root.
  auto dst = r.Resolve(t.root_id, to);
  if (!dst) return std::unexpected(dst.error());
  if (!detail::Stat(t.abs)) return base::Fail("source does not exist");
  // rename would silently replace an existing file, so a taken name is refused first. Lstat makes
  // a broken link count as taken too.
  if (detail::Lstat(dst->abs)) return base::Fail("destination already exists");
  if (auto st = r.CheckManaged(t, true); !st) return st;
  // Both ends are checked before MakeDirs, so a refused rename leaves no new folders behind.
  if (auto st = r.CheckManaged(*dst, true); !st) return st;
  if (auto st = base::MakeDirs(dst->abs.parent_path()); !st) return st;
  std::error_code ec;
  fs::rename(t.abs, dst->abs, ec);
  if (ec) return base::Fail(detail::FsError("rename", t.abs, ec));
  out.to = relFor(dst->abs, dst->root);
  out.exists = true;
  return base::Ok();
}

Status CreateDirOp(const RootResolver& r, const Target& t, EntryResult& out) {
  auto info = detail::Stat(t.abs);
  // An existing folder is no error: the request succeeds again and changes nothing.
  if (info && !info->dir) return base::Fail("a file already exists at that path");
  if (auto st = r.CheckManaged(t, false); !st) return st;
  if (auto st = base::MakeDirs(t.abs); !st) return st;
  out.type = "dir";
  out.exists = true;
  return base::Ok();
}

Status CreateFileOp(const RootResolver& r, const Target& t, EntryResult& out) {
  // Lstat also refuses a broken link, which Stat would report as missing.
  if (detail::Lstat(t.abs)) return base::Fail("already exists");
  if (auto st = r.CheckManaged(t, false); !st) return st;
  if (auto st = base::MakeDirs(t.abs.parent_path()); !st) return st;
  // O_EXCL: a name that appeared meanwhile (or a link) is not written through.
  int fd = ::open(t.abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Fail(base::SysError("open " + t.abs.string(), errno));
  ::close(fd);
  out.type = "file";
  out.exists = true;
  return base::Ok();
}

Status StatOp(const Target& t, EntryResult& out) {
  auto info = detail::Stat(t.abs);
  if (!info) {
    // A missing path is a normal answer, with exists left false. Other failures, such as a folder
    // that may not be searched, are passed on, as they don't show that the path is absent.
    if (base::IsNotExist(info.error())) return base::Ok();
    return std::unexpected(info.error());
  }
  out.exists = true;
  out.mtime = NanoTime{info->mtime_ns};
  out.size = info->size;
  out.type = info->dir ? "dir" : "file";
  return base::Ok();
}

}  // namespace

// Runs one named operation on a resolved path. The name is trimmed and lowercased, so " Delete "
// runs delete and is echoed as "delete". The path is resolved before the name is matched, so a bad
// path is reported ahead of an unknown operation.
Result<EntryResult> EntryOp(const RootResolver& r, std::string_view op, std::string_view root, std::string_view path,
                            std::string_view to) {
  std::string name = base::ToLower(base::TrimSpace(op));
  if (base::TrimSpace(path).empty()) return base::Fail("path is required");
  auto t = r.Resolve(root, path);
  if (!t) return std::unexpected(t.error());
  // Filled before the operation runs, so the answer names the path even after a delete or rename
  // has taken it away.
  EntryResult out;
  out.op = name;
  out.root = t->root_id;
  out.path = relFor(t->abs, t->root);
  Status st = base::Ok();
  if (name == "stat")
    st = StatOp(*t, out);
  else if (name == "delete")
    st = DeleteOp(r, *t, out);
  else if (name == "rename")
    st = RenameOp(r, *t, to, out);
  else if (name == "create_dir")
    st = CreateDirOp(r, *t, out);
  else if (name == "create_file")
    st = CreateFileOp(r, *t, out);
  else
    return base::Failf("unknown op {}", base::QuoteGo(name));
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace tovrani::viruri
