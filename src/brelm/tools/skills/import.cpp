/*
 * Installs skills from a folder, a zip or a git repository into a destination folder. Import first
 * turns the source into a local folder, unpacking or cloning into a temporary one where needed,
 * then finds the folders holding a SKILL.md and copies them one by one. A problem with the source
 * or destination ends the import with an error, while a problem with a single skill only adds it
 * to the skipped list. Temporary folders pass from the helper that made them to Import, which
 * removes them once the copying is done.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/archive.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "procgroup/process.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::brelm::tools::skills {

namespace fs = std::filesystem;

namespace {

// The caller's choice wins, then TMPDIR from the process environment, then /tmp.
std::string tempBase(const std::string& given) {
  if (!given.empty()) return given;
  const std::string t = base::env::GetOr("TMPDIR");
  return !t.empty() ? t : std::string("/tmp");
}

// mkdtemp replaces the six X characters in place, so tmpl holds the real folder name afterwards.
// The caller owns the folder and has to remove it.
base::Result<std::string> makeTemp(const std::string& prefix, const std::string& temp_dir) {
  std::string tmpl = tempBase(temp_dir) + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(fmt::format("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  return tmpl;
}

// An empty name does nothing, which lets Import call this when it made no temporary folder. Errors
// are dropped, as this is only tidying up.
void removeTree(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

// Writes n bytes to fd, all or an error.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the loop moves on by what was really written.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Unpacks the archive into a new temporary folder. Link entries are left out; nothing is
// written through a link; the bytes actually written count against the limit, whatever the
// entries declare.
// Entries of every kind a zip may hold; each costs a file or folder and time to make.
constexpr int64_t kMaxZipEntries = 10000;

// The limit is in bytes for the whole archive. On success the caller owns the returned folder; on
// failure nothing is left behind for it to remove.
base::Result<std::string> unzipToTemp(const std::string& path, int64_t limit, const std::string& temp_dir) {
  std::string why_not;
  const base::ArchiveLib* lib = base::LoadArchiveLib(&why_not);
  if (lib == nullptr) return base::Fail(fmt::format("cannot open {} as a zip: {}", path, why_not));
  struct archive* a = lib->read_new();
  lib->read_support_format_zip(a);
  if (lib->read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    // The text belongs to the archive handle, so it is copied before the handle is freed.
    std::string why = lib->error_string(a) ? lib->error_string(a) : "unknown error";
    lib->read_free(a);
    return base::Fail(fmt::format("cannot open {} as a zip: {}", path, why));
  }
  auto tmp = makeTemp("tovrani-skill-zip-", temp_dir);
  if (!tmp) {
    lib->read_free(a);
    return base::Fail(tmp.error());
  }
  // For use once the temporary folder exists: frees the handle and removes what was unpacked so
  // far. Callers build the message as an argument, so the archive's error text is read before the
  // handle goes.
  auto fail = [&](std::string msg) -> base::Result<std::string> {
    lib->read_free(a);
    removeTree(*tmp);
    return base::Fail(std::move(msg));
  };
  // The shift turns bytes into MB: 52428800 >> 20 is 50.
  const std::string too_big = fmt::format("zip is larger than {} MB when extracted — refused", limit >> 20);
  const std::string too_many = fmt::format("zip has more than {} entries — refused", kMaxZipEntries);
  // The declared sizes allow a refusal before an entry is written, and the written count catches
  // entries that declare too little or nothing.
  int64_t declared = 0, written = 0, entries = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = lib->read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Counted before the type is known, so folders and skipped links use up the allowance too;
    // entry 10001 ends the import.
    if (++entries > kMaxZipEntries) return fail(too_many);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(fmt::format("read {}: {}", path, lib->error_string(a)));
    const char* raw = lib->entry_pathname(e);
    std::string stored = raw ? raw : "";
    std::string clean = base::CleanPath(stored);
    // Tested on the cleaned path, so that steps back hidden in the middle of a name are seen. One
    // bad entry refuses the whole zip. The prefix test is broad and also refuses a plain name that
    // starts with two dots.
    if (clean == "." || clean.starts_with("..") || clean.starts_with("/") || stored.find('\0') != std::string::npos) {
      return fail(fmt::format("zip entry {} escapes the archive — refused", base::QuoteGo(stored)));
    }
    fs::path target = fs::path(*tmp) / clean;
    auto type = lib->entry_filetype(e);
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return fail(fmt::format("mkdir {}: {}", target.string(), ec.message()));
      continue;
    }
    if (type != AE_IFREG || lib->entry_hardlink(e) != nullptr) continue;  // links and devices stay out
    declared += lib->entry_size_is_set(e) ? lib->entry_size(e) : 0;
    if (declared > limit) return fail(too_big);
    // A zip need not list its folders, so the parent is made here when no entry has done so.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()));
    // O_NOFOLLOW makes the open fail if the last part of the path is a link. When a file is listed
    // twice, the later entry overwrites the earlier one.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format("open {}: {}", target.string(), std::strerror(errno)));
    for (;;) {
      la_ssize_t n = lib->read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        ::close(fd);
        return fail(fmt::format("read {}: {}", stored, lib->error_string(a)));
      }
      written += n;
      // Checked before the write, so no more than the limit ever reaches the disk.
      if (written > limit) {
        ::close(fd);
        return fail(too_big);
      }
      if (!writeAll(fd, buf.data(), static_cast<std::size_t>(n))) {
        // close may change errno, so the reason for the failed write is saved first.
        int err = errno;
        ::close(fd);
        return fail(fmt::format("write {}: {}", target.string(), std::strerror(err)));
      }
    }
    ::close(fd);
  }
  lib->read_free(a);
  return *tmp;
}

// Clones into the empty folder made here, which git accepts as a target. On success the folder
// belongs to the caller, on failure it is removed.
base::Result<std::string> cloneToTemp(const base::Context& ctx, const std::string& addr,
                                      std::chrono::milliseconds limit, const std::string& temp_dir) {
  auto git = toolpath::Process().LookPath("git");
  if (!git) return base::Fail("importing from a git URL needs git installed and on PATH");
  auto tmp = makeTemp("tovrani-skill-import-", temp_dir);
  if (!tmp) return base::Fail(tmp.error());
  auto [cctx, cancel] = base::WithTimeout(ctx, limit);
  procgroup::Command cmd;
  cmd.context = cctx;
  cmd.path = *git;
  // Only the newest commit is fetched, as the history is of no use here. The "--" ends the
  // options, so the address cannot be read as one.
  cmd.args = {"clone", "--depth", "1", "--quiet", "--", addr, *tmp};
  // The last entry of a name wins when the child starts, so this one overrides an inherited one.
  cmd.env = toolpath::Process().Environ();
  // Makes git fail instead of waiting at the terminal for a user name or password.
  cmd.env->emplace_back("GIT_TERMINAL_PROMPT=0");
  cmd.wait_delay = std::chrono::seconds(5);
  auto [out, st] = procgroup::CombinedOutput(std::move(cmd));
  if (!st) {
    removeTree(*tmp);
    // It is a timeout only if the inner context ended while the caller's is still running;
    // otherwise git's own output gives the reason, or the process status when there is no output.
    std::string why = cctx.Done() && !ctx.Done() ? "timed out after " + base::FormatDuration(limit)
                                                 : std::string(base::TrimSpace(out));
    if (why.empty()) why = st.error().Message();
    return base::Fail(fmt::format("git clone {} failed: {}", addr, why));
  }
  return *tmp;
}

// Goes by the form of the text alone. me/tools counts as a repository but a/b/c does not, since
// the short form has exactly one slash. Import asks only after finding that no such path exists on
// disk.
bool isGitSource(std::string_view s) {
  static const RE2 owner_repo(R"re(^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$)re");
  return s.starts_with("https://") || s.starts_with("http://") || s.starts_with("git@") || s.starts_with("ssh://") ||
         s.ends_with(".git") || RE2::FullMatch(s, owner_repo);
}

// Returns each folder that directly holds a SKILL.md, root included, in sorted order so that
// imports run the same way each time.
std::vector<std::string> findSkillDirs(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code tec;
    if (it->is_directory(tec) && !it->is_symlink(tec)) {
      // Hidden folders are not entered, which also keeps the search out of the .git folder of a
      // clone.
      if (name.starts_with(".")) it.disable_recursion_pending();
      continue;
    }
    if (name == "SKILL.md") out.push_back(it->path().parent_path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Copies a skill folder: hidden entries and links stay out; files are written fresh.
std::pair<int64_t, std::optional<std::string>> copyTree(const std::string& from, const std::string& to) {
  // Grows only when a file has been copied completely, so an error comes back with the number of
  // files finished before it.
  int64_t files = 0;
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return {files, "mkdir " + to + ": " + ec.message()};
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) return {files, "walk " + from + ": " + ec.message()};
  for (; it != end; it.increment(ec)) {
    if (ec) return {files, "walk " + from + ": " + ec.message()};
    const fs::path& p = it->path();
    if (p.filename().string().starts_with(".")) {
      // Skipping the entry alone would still walk into a hidden folder, so the descent is switched
      // off too.
      it.disable_recursion_pending();
      continue;
    }
    // Looks at the entry itself and not at what a link points to; otherwise links would pass as
    // files or folders below.
    auto st = it->symlink_status(ec);
    if (ec) return {files, ec.message()};
    // Rebuilds the path below the new root: from/a/b.txt goes to to/a/b.txt. The walk reaches a
    // folder before its contents, so the parent exists by then.
    fs::path dst = fs::path(to) / fs::relative(p, from);
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      // The chmod that follows sets the mode regardless of the umask. The source's own modes are
      // not carried over, and files are created with 0644 at most.
      fs::create_directory(dst, ec);
      if (ec) return {files, "mkdir " + dst.string() + ": " + ec.message()};
      ::chmod(dst.c_str(), 0755);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    // The open fails if the entry has become a link since its status was read.
    int in = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return {files, fmt::format("open {}: {}", p.string(), std::strerror(errno))};
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      int err = errno;
      ::close(in);
      return {files, fmt::format("open {}: {}", dst.string(), std::strerror(err))};
    }
    char buf[64 * 1024];
    // Errors inside the loop are kept here instead of returned, so that both descriptors are
    // closed on one path.
    std::optional<std::string> err;
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = fmt::format("read {}: {}", p.string(), std::strerror(errno));
        break;
      }
      if (n == 0) break;
      if (!writeAll(out, buf, static_cast<std::size_t>(n))) {
        err = fmt::format("write {}: {}", dst.string(), std::strerror(errno));
        break;
      }
    }
    ::close(in);
    ::close(out);
    if (err) return {files, err};
    ++files;
  }
  return {files, std::nullopt};
}

}  // namespace

// Expands the short form to an https address on limits.GitHost: me/tools gains the host in front
// and .git at the end. Anything else, including me/tools.git, is returned unchanged.
std::string GitURL(std::string_view source, const ImportLimits& limits) {
  static const RE2 owner_repo(R"re(^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$)re");
  if (RE2::FullMatch(source, owner_repo) && !source.ends_with(".git")) {
    return "https://" + limits.GitHost + "/" + std::string(source) + ".git";
  }
  return std::string(source);
}

Json ImportResult::ToJson() const {
  // With nothing installed the value is null and not an empty array, whereas the skipped key
  // appears only when there is something in it.
  Json inst = Installed.empty() ? Json(nullptr) : Json::array();
  for (const auto& s : Installed) {
    Json o = {{"name", s.Name}, {"path", s.Path}, {"files", s.Files}};
    if (!s.Description.empty()) o["description"] = s.Description;
    inst.push_back(std::move(o));
  }
  Json out = {{"source", Source}, {"dest", Dest}, {"installed", inst}};
  if (!Skipped.empty()) {
    out["skipped"] = Json::array();
    for (const auto& s : Skipped) out["skipped"].push_back({{"name", s.Name}, {"reason", s.Reason}});
  }
  return out;
}

// The error covers the import as a whole. Without one the result can still hold no installed
// skill, so callers have to look at the skipped list as well.
std::pair<ImportResult, std::optional<base::Error>> Import(const base::Context& ctx, const std::string& source,
                                                           bool replace, std::chrono::milliseconds clone_timeout,
                                                           const std::string& dest, const ImportLimits& limits) {
  ImportResult res;
  res.Source = std::string(base::TrimSpace(source));
  // Copies the result as it stands at that moment, so an error still carries the source and
  // whatever else was filled in.
  auto fail = [&](std::string msg) { return std::pair{res, std::optional<base::Error>(base::Error(std::move(msg)))}; };
  if (res.Source.empty()) return fail("nothing to import: give a folder, a .zip, a git URL or owner/repo");
  res.Dest = dest;
  std::error_code ec;
  fs::create_directories(res.Dest, ec);
  if (ec || !fs::is_directory(res.Dest)) {
    return fail(fmt::format("cannot create the skills folder {}: {}", res.Dest, ec ? ec.message() : "not a folder"));
  }
  // A leading "-" would reach git as an option.
  if (res.Source.starts_with("-"))
    return fail(fmt::format("refusing source {}: it begins with \"-\"", base::QuoteGo(res.Source)));

  // folder is where the skills are read from, while temp is set only for a folder made here.
  // Keeping them apart is what stops the cleanup from deleting a folder the user named.
  std::string folder, temp;
  // The disk is asked first, so an existing local folder me/tools is used as it is and not cloned.
  if (fs::is_directory(res.Source, ec)) {
    folder = res.Source;
  } else if (fs::exists(res.Source, ec)) {
    std::string base_name =
        res.Source.substr(res.Source.find_last_of("/\\") == std::string::npos ? 0 : res.Source.find_last_of("/\\") + 1);
    // Only the last extension counts, in any case: tools.ZIP passes, tools.zip.bak does not.
    auto dot = base_name.rfind('.');
    if (dot == std::string::npos || base::ToLower(base_name.substr(dot)) != ".zip") {
      return fail(fmt::format("{} is a file but not a .zip — give the skill's folder or a zip of it", res.Source));
    }
    auto t = unzipToTemp(res.Source, limits.MaxExtract, limits.TempDir);
    if (!t) return fail(t.error().Message());
    folder = temp = *t;
  } else if (isGitSource(res.Source)) {
    // A timeout of zero or less means the default of 120 seconds.
    auto t =
        cloneToTemp(ctx, GitURL(res.Source, limits),
                    clone_timeout.count() > 0 ? clone_timeout : std::chrono::milliseconds(std::chrono::seconds(120)),
                    limits.TempDir);
    if (!t) return fail(t.error().Message());
    folder = temp = *t;
  } else {
    return fail(fmt::format("{} is not a folder, a .zip, a git URL or owner/repo", res.Source));
  }

  auto dirs = findSkillDirs(folder);
  if (dirs.empty()) {
    removeTree(temp);
    return fail(fmt::format("no SKILL.md found under {} — a skill is a folder with a SKILL.md inside", res.Source));
  }
  // One letter or digit plus up to 63 more characters gives the limit of 64. With dots and slashes
  // ruled out, the target below is always a direct child of the destination, and remove_all
  // depends on that.
  static const RE2 name_rule(R"re(^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$)re");
  for (const auto& d : dirs) {
    auto [name, desc] = Describe(d + "/SKILL.md");
    // Uses the folder's name when the frontmatter has none, the same fallback the catalogue
    // applies to a SKILL.md.
    if (name.empty()) name = fs::path(d).filename().string();
    if (!RE2::FullMatch(name, name_rule)) {
      res.Skipped.push_back({name, "skill name must be letters, digits, _ or - (1-64 chars)"});
      continue;
    }
    fs::path target = fs::path(res.Dest) / name;
    // symlink_status does not follow links, so even a link that leads nowhere counts as an
    // existing skill.
    if (fs::exists(fs::symlink_status(target, ec))) {
      if (!replace) {
        res.Skipped.push_back(
            {name, "a skill with this name already exists — import again with replace to overwrite it"});
        continue;
      }
      // Clears the old copy first, so files missing from the new version do not linger. For a link
      // only the link itself is removed.
      fs::remove_all(target, ec);
      if (ec) {
        res.Skipped.push_back({name, "could not remove the existing copy: " + ec.message()});
        continue;
      }
    }
    auto [files, err] = copyTree(d, target.string());
    if (err) {
      // Takes away the half-copied folder, which the catalogue could otherwise list as a skill.
      fs::remove_all(target, ec);
      res.Skipped.push_back({name, "copy failed: " + *err});
      continue;
    }
    res.Installed.push_back({name, desc, (target / "SKILL.md").string(), files});
  }
  removeTree(temp);
  return {res, std::nullopt};
}

}  // namespace tovrani::brelm::tools::skills
