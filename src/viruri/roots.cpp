// The two roots, path confinement, modification times and the status of an error.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "viruri/viruri.hpp"

namespace tovrani::viruri {

const base::Error kFileChanged = base::Error::Sentinel("file changed on disk");

// Written as a decimal string, since a nanosecond count of today is above 2^53 and would lose
// digits in a reader that uses doubles.
Json ToJson(NanoTime t) { return std::to_string(t.ns); }

Result<NanoTime> ParseNanoTime(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  t = base::TrimSpace(t);
  if (t.empty() || t == "null") return base::Fail("mtime_ns: empty value");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  // Both tests are needed: for 1.5 the parse succeeds with 1 but stops at the dot, and the text
  // goes on to the float path.
  if (ec == std::errc() && p == t.data() + t.size()) return NanoTime{v};
  std::string s(t);
  char* end = nullptr;
  errno = 0;
  double f = std::strtod(s.c_str(), &end);
  // Only plain decimal floats: hexadecimal forms, infinities and NaN are no timestamps.
  bool plain = s.find_first_of("xXnN") == std::string::npos;
  // The bounds lie just inside int64_t (about 9.22e18), so the cast cannot overflow. 1.5e9 gives
  // 1500000000; a fraction is cut toward zero.
  if (plain && errno == 0 && end == s.c_str() + s.size() && std::isfinite(f) && f >= -9.2e18 && f <= 9.2e18) {
    return NanoTime{static_cast<int64_t>(std::trunc(f))};
  }
  return base::Failf("mtime_ns: {} is not a timestamp", base::QuoteGo(t));
}

Result<NanoTime> NanoTimeFromJson(const Json& value) {
  if (value.is_string()) return ParseNanoTime(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_null()) return ParseNanoTime(std::string_view("null"));
  if (value.is_number_integer()) {
    // A value above INT64_MAX would not fit the get below; passed on as text, it fails the 9.2e18
    // bound and comes back as an error.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) {
      return ParseNanoTime(std::string_view(value.dump()));
    }
    return NanoTime{value.get<int64_t>()};
  }
  if (value.is_number_float()) return ParseNanoTime(std::string_view(base::json::FormatFloat(value.get<double>())));
  return base::Failf("mtime_ns: {} is not a timestamp", base::QuoteGo(value.dump()));
}

Object Root::ToObject() const {
  Object o;
  o.Add("id", id).Add("label", label).Add("path", path).Add("exists", exists);
  return o;
}

namespace {

fs::path Absolute(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = fs::path(p);
  return fs::path(base::CleanPath(abs.string()));
}

std::string ProjectPath(const std::string& configured, const std::string& launch) {
  std::string dir(base::TrimSpace(configured));
  if (dir.empty()) dir = std::string(base::TrimSpace(launch));
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::current_path(ec).string();
  }
  return Absolute(dir).string();
}

std::optional<fs::path> RealPath(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

// lstat succeeds for a dangling link, which realpath refuses; ResolveLoose relies on that
// difference.
bool Lexists(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// The managed names of the data directory, relative to it.
constexpr std::string_view kManaged[] = {"tovrani.json",       "tovrani.json.lock", "cluster-grants.json",
                                         "cluster-peers.json", "mcp_oauth.json",    "security"};

}  // namespace

// Resolves links in the part of a path that exists and appends the rest by name. If only /p exists
// and really is /data/p, then /p/new/x.txt gives /data/p/new/x.txt. An empty result means no
// answer, and Resolve treats it as outside the root.
std::optional<fs::path> ResolveLoose(const fs::path& abs) {
  fs::path cur(base::CleanPath(abs.string()));
  // The cap ends a cycle of links, which would otherwise be followed for ever.
  for (int hops = 0; hops < 40; ++hops) {
    // The deepest ancestor that exists (as a name: a dangling link counts).
    fs::path existing = cur;
    fs::path rest;
    struct stat st {};
    while (!Lexists(existing, st)) {
      if (!existing.has_relative_path()) return std::nullopt;
      // The tail grows from its end: x.txt, then new/x.txt. Joining an empty rest would add a
      // trailing slash, hence the first case.
      rest = rest.empty() ? existing.filename() : existing.filename() / rest;
      existing = existing.parent_path();
    }
    if (auto real = RealPath(existing)) {
      return fs::path(base::CleanPath((rest.empty() ? *real : *real / rest).string()));
    }
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    // A link whose target does not exist yet: follow it by hand.
    char buf[PATH_MAX];
    ssize_t n = ::readlink(existing.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return std::nullopt;
    fs::path link(std::string(buf, static_cast<std::size_t>(n)));
    if (link.is_relative()) {
      // A relative target counts from the folder holding the link, taken as a real path so that ..
      // climbs from the right place.
      auto parent = RealPath(existing.parent_path());
      if (!parent) return std::nullopt;
      link = *parent / link;
    }
    cur = fs::path(base::CleanPath((rest.empty() ? link : link / rest).string()));
  }
  return std::nullopt;
}

std::string relFor(const fs::path& abs, const fs::path& root) {
  fs::path rel = fs::path(base::CleanPath(abs.string())).lexically_relative(base::CleanPath(root.string()));
  std::string s = rel.generic_string();
  if (s == "." || s.empty()) return "";
  return s;
}

// Compares whole path parts, not letters: /a/bc relative to /a/b is ../bc and so lies outside,
// while a file named ..x inside the root passes. The root counts as inside itself. Links are not
// followed, so callers must resolve both paths first.
bool inside(const fs::path& root, const fs::path& target) {
  fs::path rel = fs::path(base::CleanPath(target.string())).lexically_relative(base::CleanPath(root.string()));
  std::string s = rel.generic_string();
  if (s.empty()) return false;
  return !(s == ".." || base::HasPrefix(s, "../"));
}

bool LooksBinary(std::string_view data) { return data.substr(0, kSniffBytes).find('\0') != std::string_view::npos; }

std::string LowerExt(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(base.substr(dot));
}

std::vector<Root> RootResolver::Roots() const {
  // The word struct is needed because the member function Root hides the type of that name.
  std::vector<struct Root> out;
  for (const char* id : {"project", "tovrani"}) {
    auto r = Root(id);
    struct stat st {};
    // Root leaves exists false, so it is filled in here. Both ids are known to Root, so r always
    // holds a value.
    r->exists = ::stat(r->path.c_str(), &st) == 0;
    out.push_back(*r);
  }
  return out;
}

Result<Root> RootResolver::Root(std::string_view id) const {
  std::string key = base::ToLower(base::TrimSpace(id));
  if (key.empty() || key == "project")
    return viruri::Root{"project", "Current Project Directory", ProjectPath(project_dir_, launch_dir_), false};
  if (key == "tovrani") return viruri::Root{"tovrani", "Tovrani Home", Absolute(data_dir_).string(), false};
  return base::Fail("unknown Viruri root");
}

Result<Target> RootResolver::Resolve(std::string_view root_id, std::string_view path) const {
  auto root = Root(root_id);
  if (!root) return std::unexpected(root.error());
  std::string_view p = base::TrimSpace(path);
  // The system would stop reading a name at a zero byte, so it could name another file.
  if (p.find('\0') != std::string_view::npos) return base::Fail("path contains a NUL character");
  while (!p.empty() && (p.front() == '/' || p.front() == '\\')) p.remove_prefix(1);
  Target t{root->id, root->label, fs::path(root->path), fs::path(root->path), {}};
  if (!p.empty()) {
    std::string rel = base::ReplaceAll(std::string(p), "\\", "/");
    // CleanPath may climb above the root here, as with ../x; the inside test below refuses that.
    t.abs = fs::path(base::CleanPath(root->path + "/" + rel));
  }
  auto real_root = RealPath(t.root);
  if (!real_root) return base::Fail(std::string(kOutsideRoot));
  // A name that does not exist yet is judged by where its existing ancestor leads, so a new
  // file cannot be placed outside through a link.
  auto resolved = ResolveLoose(t.abs);
  if (!resolved || !inside(*real_root, *resolved)) return base::Fail(std::string(kOutsideRoot));
  t.resolved = *resolved;
  return t;
}

Status RootResolver::CheckManaged(const Target& t, bool holds) const {
  auto data = ResolveLoose(Absolute(data_dir_));
  if (!data) return base::Ok();
  for (std::string_view name : kManaged) {
    fs::path managed = *data / name;
    // Uses the resolved path, so a link leading to a managed name is caught too. With holds set, a
    // folder that contains a managed name is refused as well, such as the data directory itself.
    if (inside(managed, t.resolved) || (holds && inside(t.resolved, managed))) {
      std::string shown = relFor(t.abs, t.root);
      // The attached EACCES makes StatusFor answer 403.
      return base::Fail(base::Error(fmt::format("{} is managed by Tovrani and cannot be changed in Viruri",
                                                shown.empty() ? t.abs.string() : shown))
                            .WithDetail(base::Errno{EACCES}));
    }
  }
  return base::Ok();
}

// Codes and the sentinel are tried first, then the message text, where the first hit wins.
// Changing the wording of an error can therefore change its status: "HTML file is too large for
// Viruri preview" gives 413 by its words.
int StatusFor(const base::Error& err) {
  if (const auto* e = base::As<base::Errno>(err)) {
    if (e->code == ENOENT) return 404;
    if (e->code == EACCES || e->code == EPERM) return 403;
  }
  if (base::Is(err, kFileChanged)) return 409;
  const std::string& m = err.Message();
  if (base::Contains(m, "outside Viruri root")) return 403;
  if (base::Contains(m, "too large")) return 413;
  // Stands before the .db test, because a message about a live database may name a .db file and
  // would then give 415.
  if (base::Contains(m, base::sqlite::kLiveDatabase) || base::Contains(m, kLiveCompanion)) return 409;
  if (base::Contains(m, "binary") || base::Contains(m, ".db")) return 415;
  if (base::Contains(m, "2 second")) return 408;
  return 400;
}

}  // namespace tovrani::viruri
