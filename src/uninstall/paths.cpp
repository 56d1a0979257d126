// What the uninstaller looks at: the candidate data directories, the installed executable and
// copies to leave alone, the removal guard and directory sizes.
#include "base/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/selfexe.hpp"
#include "base/strings.hpp"
#include "procgroup/process.hpp"
#include "uninstall/internal.hpp"
#include "uninstall/uninstall.hpp"

namespace tovrani::uninstall {

namespace fs = std::filesystem;

namespace {

// Appending with /= means an absolute later part would discard what came before it, and an empty
// first part leaves a relative path. DataDirCandidates and InstallFolders therefore test their
// base folder for emptiness before joining.
std::string Join(std::initializer_list<std::string> parts) {
  fs::path p;
  for (const auto& s : parts) p /= s;
  return p.string();
}

// Skips empty and repeated items and keeps the first occurrence's place, since list order is
// search order. The comparison is on exact text, so two spellings of one folder both stay.
void AppendUnique(std::vector<std::string>& list, const std::string& item) {
  if (item.empty() || std::find(list.begin(), list.end(), item) != list.end()) return;
  list.push_back(item);
}

// Follows symbolic links, so a link to a directory counts. The error code form makes a missing or
// unreadable path false instead of throwing.
bool IsDirectory(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Needs the separator as well: C:\x and C:/x qualify, while C: and C:x, which is relative to the
// drive's current folder, do not.
bool IsDriveRooted(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

}  // namespace

std::string HomeFolder(const base::env::Vars& vars) { return base::HomeDir(vars).string(); }

std::vector<std::string> DataDirCandidates(const base::env::Vars& vars) {
  // A non-blank override replaces the whole list, so none of the usual folders is considered
  // beside it.
  if (std::string d(base::TrimSpace(vars.GetOr("TOVRANI_DATA_DIR"))); !d.empty()) return {d};
  std::vector<std::string> out;
  AppendUnique(out, auth::DataDir(vars));
  if (std::string x = vars.GetOr("XDG_DATA_HOME"); !x.empty()) AppendUnique(out, Join({x, "tovrani"}));
  // The LOCALAPPDATA and APPDATA folders are considered only when a home folder is known, unlike
  // the XDG one above.
  if (std::string home = HomeFolder(vars); !home.empty()) {
    if (std::string l = vars.GetOr("LOCALAPPDATA"); !l.empty()) AppendUnique(out, Join({l, "Tovrani"}));
    if (std::string a = vars.GetOr("APPDATA"); !a.empty()) AppendUnique(out, Join({a, "Tovrani"}));
    AppendUnique(out, Join({home, ".tovrani"}));
  }
  return out;
}

std::vector<std::string> ExistingDataDirs(const base::env::Vars& vars) {
  std::vector<std::string> out;
  for (const std::string& c : DataDirCandidates(vars)) {
    if (IsDirectory(c)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> InstallFolders(const std::vector<std::string>& system_folders, const base::env::Vars& vars) {
  std::vector<std::string> out;
  // Without a home folder these three are left out, since joining onto an empty string would give
  // paths relative to the working directory.
  if (std::string home = HomeFolder(vars); !home.empty()) {
    out.push_back(Join({home, ".local", "bin"}));
    out.push_back(Join({home, "bin"}));
    out.push_back(Join({home, "AppData", "Local", "Programs", "Tovrani"}));
  }
  out.insert(out.end(), system_folders.begin(), system_folders.end());
  if (std::string l = vars.GetOr("LOCALAPPDATA"); !l.empty()) out.push_back(Join({l, "Programs", "Tovrani"}));
  return out;
}

// Tells whether an executable sits in a checkout by looking for a marker in its folder and the
// ones above, six at most. The climb stops at the home folder before testing it, so a repository
// kept in the home folder itself does not turn everything below it into a source tree.
bool InSourceTree(const std::string& exe_path, const std::string& home_folder) {
  fs::path dir = fs::path(exe_path).parent_path();
  const std::string name = dir.filename().string();
  // A build output folder is stepped over first so that it does not use up one of the six levels.
  // With home /home/ann, /home/ann/bin/x starts at /home/ann and is at once judged not to be in a
  // source tree.
  if (name == "bin" || name == "dist" || name == "build" || name == "target") dir = dir.parent_path();
  const std::string home = home_folder.empty() ? "" : base::CleanPath(home_folder);
  for (int i = 0; i < 6; ++i) {
    const std::string d = dir.string();
    if (d.empty() || d == "\\" || (!home.empty() && base::CleanPath(d) == home)) return false;
    std::error_code ec;
    for (const char* marker : {".git", "CMakeLists.txt"}) {
      // symlink_status looks at the entry itself, so a marker that is a dangling link still
      // counts.
      if (fs::exists(fs::symlink_status(dir / marker, ec))) return true;
    }
    // The parent of a root is the root itself, which would otherwise repeat the same test.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    dir = dir.parent_path();
  }
  return false;
}

// Gathers candidates in order of preference: the install folders, then PATH, then the running
// program. The first existing one not judged a source build becomes the binary; further such
// copies appear in neither result.
Located LocateBinary(const Deps& deps) {
  const auto& self_exe = deps.self_exe;
  Located out;
  std::vector<std::string> places;
  const std::vector<std::string> folders = InstallFolders(deps.system_folders, deps.env);
  for (const std::string& f : folders) places.push_back(Join({f, std::string(kBinaryName)}));
  if (auto on_path = procgroup::LookPath(kBinaryName, deps.env.GetOr("PATH"))) places.push_back(*on_path);
  auto self = self_exe ? self_exe() : base::SelfExecutable();
  if (self) {
    std::error_code ec;
    std::string running = *self;
    // Resolves links so that the name and folder tested are those of the real file; if that fails,
    // the path stays as reported.
    if (fs::path real = fs::canonical(running, ec); !ec) running = real.string();
    const std::string base_name = fs::path(running).filename().string();
    if (base_name == kBinaryName) {
      places.push_back(running);
    } else if (base::HasPrefix(base_name, "tovrani")) {
      out.source_builds.push_back(running);
    }
  }
  std::vector<std::string> unique;
  for (const std::string& p : places) AppendUnique(unique, p);
  for (const std::string& p : unique) {
    std::error_code ec;
    if (!fs::exists(p, ec) || fs::is_directory(p, ec)) continue;
    const std::string folder = base::CleanPath(fs::path(p).parent_path().string());
    // Being in an install folder wins over the source tree test, so a marker file above such a
    // folder does not hide the installed program.
    const bool in_install_folder =
        std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return base::CleanPath(f) == folder; });
    if (!in_install_folder && InSourceTree(p, HomeFolder(deps.env))) {
      out.source_builds.push_back(p);
    } else if (out.binary.empty()) {
      out.binary = p;
    }
  }
  // std::unique removes adjacent repeats only, so the sort has to come first.
  std::sort(out.source_builds.begin(), out.source_builds.end());
  out.source_builds.erase(std::unique(out.source_builds.begin(), out.source_builds.end()), out.source_builds.end());
  return out;
}

// ---- the removal guard ----

namespace {

// Accepts Unix, drive-letter and \\server forms on every platform.
bool IsAbsolute(std::string_view p) {
  return (!p.empty() && p[0] == '/') || IsDriveRooted(p) || base::HasPrefix(p, "\\\\");
}

// A drive-letter path is cleaned with backslashes; every other path the usual way.
std::string CleanAny(std::string_view p) {
  // For example, C:/Data//App/ becomes C:\Data\App: separators are unified, runs collapsed and the
  // trailing one dropped. The length limit of 3 keeps the separator of a bare C:\.
  if (!IsDriveRooted(p)) return base::CleanPath(p);
  std::string s = base::ReplaceAll(std::string(p), "/", "\\");
  std::string out;
  for (char c : s) {
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out += c;
  }
  while (out.size() > 3 && out.back() == '\\') out.pop_back();
  return out;
}

// Counts named levels and ignores the drive, so /home/ann and C:\Users\ann both give 2 and a root
// gives 0.
int Depth(std::string_view cleaned) {
  int n = 0;
  for (const std::string& part : base::Split(base::ReplaceAll(std::string(cleaned), "\\", "/"), "/")) {
    if (!part.empty() && part.back() != ':') ++n;
  }
  return n;
}

}  // namespace

// Decides from the text of the path alone, without touching the disk. An empty status means
// removal may go ahead; every refusal carries its reason.
base::Status AssertSafeToRemove(const std::string& path, const std::string& home) {
  if (!IsAbsolute(path)) return base::Failf("refusing to remove a non-absolute path: {}", base::QuoteGo(path));
  // Tested on the raw text, because cleaning could resolve the dots away. It is a plain substring
  // test, so a name such as a..b is refused too.
  if (path.find("..") != std::string::npos) {
    return base::Failf("refusing to remove a path containing '..': {}", base::QuoteGo(path));
  }
  const std::string clean = CleanAny(path);
  std::vector<std::string> forbidden = {"/",    "/home", "/Users", "/usr", "/opt",
                                        "/var", "/etc",  "/tmp",   "C:\\", "C:\\Users"};
  // A home folder three levels down, such as /data/home/ann, would pass the depth rule below, so
  // it has to be listed by name.
  if (!home.empty()) forbidden.push_back(home);
  for (const std::string& f : forbidden) {
    // Both sides are cleaned, so C:/Users/ is recognised as C:\Users.
    if (CleanAny(f) == clean) return base::Failf("refusing to remove {}", base::QuoteGo(clean));
  }
  const int depth = Depth(clean);
  if (depth >= 3) return {};
  // At two levels the last name decides, in any letter case: /opt/Tovrani passes and /opt/data is
  // refused.
  if (depth == 2) {
    const std::string last =
        base::ToLower(base::ReplaceAll(clean, "\\", "/").substr(base::ReplaceAll(clean, "\\", "/").rfind('/') + 1));
    if (base::Contains(last, "tovrani")) return {};
    return base::Failf("refusing to remove {}: it is only two levels deep and is not obviously Tovrani's own directory",
                       base::QuoteGo(clean));
  }
  return base::Failf("refusing to remove a path only {} level(s) deep: {}", depth, base::QuoteGo(clean));
}

// One known file name is enough to accept the folder. An empty folder passes, and so does one that
// cannot be opened, including a missing one.
base::Status AssertLooksLikeDataDir(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec || it == fs::directory_iterator()) return {};
  for (const char* name :
       {"tovrani.json", "sessions.db", "brain.db", "models.db", "events.jsonl", "tovrani.pid", "tovrani.log"}) {
    if (fs::exists(fs::symlink_status(fs::path(path) / name, ec))) return {};
  }
  return base::Failf("refusing to remove {}: it does not look like a Tovrani data directory", base::QuoteGo(path));
}

// ---- sizes ----

int64_t DirSize(const std::string& path) {
  int64_t total = 0;
  std::error_code ec;
  // Links to directories are not followed, so nothing outside the tree is counted. If the walk
  // fails part way it ends, and the total so far is returned; a missing path gives 0.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    // lstat measures a link itself rather than its target. Sizes are file lengths, not disk blocks
    // used.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0) total += info.st_size;
  }
  return total;
}

std::string HumanSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  double v = static_cast<double>(bytes);
  const char* units = "KMGT";
  int u = -1;
  // Each pass divides by 1024 and moves one unit up: 1536 gives 1.5K and 1048576, after two
  // passes, 1.0M. It stops at T, so larger values just show a bigger number there.
  while (u < 3 && (u < 0 || v >= 1024)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f}{}", v, units[u]);
}

}  // namespace tovrani::uninstall
