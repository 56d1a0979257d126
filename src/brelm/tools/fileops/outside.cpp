/*
 * Works out where a tool's path argument leads and whether a read or write may go there, notices
 * files that changed since they were last seen, and renders edits as diffs before they happen. A
 * path is tried against the project root first; if that yields nothing, its outside location is
 * checked against the scopes and, for reads, the gate. Empty strings and nullopt carry the
 * negative answers, so their meaning differs by method. The stamp map is shared state: its mutex
 * covers map access and is released during stat calls.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "brelm/tools/fileops/args.hpp"
#include "brelm/tools/fileops/fileops.hpp"

namespace tovrani::brelm::tools::fileops {

namespace {

// Absolute (against the current directory) and cleaned; empty when there is no current directory.
std::string absolute(std::string_view p) {
  // An empty path falls through to the code below and yields the current directory itself.
  if (!p.empty() && p.front() == '/') return base::CleanPath(p);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return "";
  return base::CleanPath(cwd.string() + "/" + std::string(p));
}

// Compares text only, so both paths must already be cleaned and resolved. The added slash keeps
// the match on a component boundary: /a/proj does not contain /a/project. A base of "/" needs its
// own test because "//" would prefix no cleaned path.
bool under(const std::string& base_dir, const std::string& p) {
  if (p == base_dir || base_dir == "/") return true;
  return base::HasPrefix(p, base_dir + "/");
}

}  // namespace

// ---- stamps ----

std::optional<Handler::FileStamp> Handler::stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto mod = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return FileStamp{mod, static_cast<int64_t>(st.st_size)};
}

// A file that cannot be examined leaves any earlier stamp in place.
void Handler::note(const std::string& path) {
  auto s = stampOf(path);
  if (!s) return;
  std::lock_guard lock(stamps_mu_);
  stamps_[path] = *s;
}

// Returns an empty string when the edit may go ahead, otherwise the refusal text. A file with no
// recorded stamp, or one that no longer exists, is not reported as stale.
std::string Handler::staleness(const std::string& resolved, std::string_view path_arg) {
  std::optional<FileStamp> known;
  {
    std::lock_guard lock(stamps_mu_);
    auto it = stamps_.find(resolved);
    if (it != stamps_.end()) known = it->second;
  }
  if (!known) return "";
  auto now = stampOf(resolved);
  if (!now) return "";
  // Tests for equality, not for a newer time, so a file restored with an older modification time
  // also counts as changed.
  if (now->mod == known->mod && now->size == known->size) return "";
  {
    std::lock_guard lock(stamps_mu_);
    // Storing the new stamp makes one change cause one refusal; a retry passes unless the file
    // changes again.
    stamps_[resolved] = *now;
  }
  return fmt::format(
      "{} changed on disk since Tovrani last read it (modified {}, now {} bytes). Someone else — the user's editor, "
      "a formatter, or another tool — has edited it. Re-read it with file_read and redo the edit against the CURRENT "
      "text; applying your old edit now could silently revert their change.",
      base::TrimSpace(path_arg), base::FormatRFC3339(now->mod, base::TimeZone::kLocal), now->size);
}

// ---- containment ----

std::string Handler::absRoot() const { return absolute(root()); }

std::string Handler::resolveInRoot(std::string_view path) const {
  if (path.empty()) return "";
  std::string r = absRoot();
  if (r.empty()) return "";
  std::string p = path.front() == '/' ? base::CleanPath(path) : base::CleanPath(r + "/" + std::string(path));
  auto rr = brelm::ResolvePath(r);
  auto rp = brelm::ResolvePath(p);
  if (!rr || !rp) return "";
  return under(*rr, *rp) ? *rp : "";
}

// A non-empty result means the path is not inside the root, which includes a path that could not
// be resolved.
std::string Handler::outsideRootPath(std::string_view path) const {
  std::string_view t = base::TrimSpace(path);
  if (t.empty() || !resolveInRoot(t).empty()) return "";
  std::string p;
  if (t.front() == '/') {
    p = base::CleanPath(t);
  } else {
    std::string r = absRoot();
    if (r.empty()) return "";
    p = base::CleanPath(r + "/" + std::string(t));
  }
  // Falls back to the cleaned path, so callers still have a location to check and to name in
  // messages.
  return brelm::ResolvePath(p).value_or(p);
}

// Expects an already resolved path. Relative entries are taken from the current directory, not
// from the project root.
bool Handler::trustedOutsideRead(std::string_view resolved) const {
  for (const auto& entry : TrustedReadRoots) {
    std::string a = absolute(entry);
    if (a.empty()) continue;
    std::string r = brelm::ResolvePath(a).value_or(a);
    if (under(r, std::string(resolved))) return true;
  }
  return false;
}

// ---- scopes ----

scopes::Set Handler::scopesFor(const Json& args) const {
  if (!Scopes) return {};
  return Scopes(brelm::CallSession(args));
}

std::string Handler::modeFor(const Json& args) const {
  std::string m(base::TrimSpace(str(args, "approval_mode")));
  return m.empty() ? Mode : m;
}

std::optional<scopes::Scope> Handler::clearedForWrite(const std::string& path, const Json& args) const {
  return scopesFor(args).Clear(modeFor(args), scopes::kPath, path, true);
}

std::optional<scopes::Scope> Handler::clearedForRead(const std::string& path, const Json& args) const {
  return scopesFor(args).Clear(modeFor(args), scopes::kPath, path, false);
}

// Fills either target or error; label is set only when a scope, not the root, admits the path. The
// refusals run from the most specific reason to the general one, so their order decides what the
// user is told.
Handler::Writable Handler::resolveWritable(std::string_view path, const Json& args) const {
  Writable w;
  if (std::string in = resolveInRoot(path); !in.empty()) {
    w.target = in;
    return w;
  }
  std::string out = outsideRootPath(path);
  if (out.empty()) {
    w.error = brelm::Err("path must be inside the project root");
    return w;
  }
  if (auto s = clearedForWrite(out, args)) {
    w.target = out;
    w.label = s->String();
    return w;
  }
  scopes::Set set = scopesFor(args);
  if (std::string block = set.ReadOnlyBlock(scopes::kPath, out, true); !block.empty()) {
    w.error = brelm::Err(block);
    return w;
  }
  // Asks again as if the mode were "ask": if that would clear the path, the scope is fine and the
  // mode alone stands in the way.
  if (base::EqualFold(base::TrimSpace(modeFor(args)), "sandbox") && set.Clear("ask", scopes::kPath, out, true)) {
    w.error = brelm::Err(
        "read-only mode refuses every write, including inside a trusted scope — change this vaulet's permissions to "
        "allow writes");
    return w;
  }
  w.error =
      brelm::Err("path must be inside the project root, or inside a trusted scope this vaulet has been granted (" +
                 out + " is neither)");
  return w;
}

std::string Handler::mutationTarget(std::string_view tool, const Json& args) const {
  if (tool != "file_write" && tool != "file_edit") return "";
  return std::string(base::TrimSpace(str(args, "path")));
}

// Paths inside the root are checked against the scopes too, not just outside ones.
std::optional<scopes::Scope> Handler::scopeClearsMutation(std::string_view tool, const Json& args) const {
  std::string target = mutationTarget(tool, args);
  if (target.empty()) return std::nullopt;
  std::string resolved = resolveInRoot(target);
  if (resolved.empty()) resolved = outsideRootPath(target);
  if (resolved.empty()) return std::nullopt;
  return clearedForWrite(resolved, args);
}

// Returns nullopt when the read may proceed; otherwise the JSON is the reply to give instead of
// the file. A scope that clears the path skips the gate altogether.
std::optional<Json> Handler::allowOutsideRead(std::string_view tool, const std::string& path, const Json& args) const {
  std::string mode = brelm::CallMode(args, Mode);
  std::string label = "Read " + path + " — OUTSIDE the project directory";
  if (clearedForRead(path, args)) return std::nullopt;
  // Works on a copy, so the added facts reach the gate without altering the caller's arguments.
  // Arguments that are not an object are replaced by one, since keys cannot be set on them.
  Json asked = args.is_object() ? args : Json::object();
  asked["absolute_path"] = path;
  asked["project_root"] = root();
  asked["outside_project"] = true;
  brelm::Decision d = brelm::CheckTool(gate(), label, tool, brelm::CallSession(args), asked, mode);
  if (d == brelm::kApprove) return brelm::ApprovalBubble(label, "outside-project read", mode);
  if (brelm::Blocked(d)) {
    std::string text =
        d == brelm::kDeny ? "User denied reading outside the project directory" : brelm::RefusalReason(d);
    return Json{{"ok", false}, {"error", text}, {"tool_label", label}, {"absolute_path", path}, {"approval", d}};
  }
  return std::nullopt;
}

// ---- previews ----

namespace {

std::string previewPath(const Json& args) {
  for (const char* key : {"path", "file_path", "target_file"}) {
    std::string v = str(args, key);
    if (!base::TrimSpace(v).empty()) return v;
  }
  return "";
}

std::string readForPreview(const std::string& path, bool* exists) {
  struct stat st {};
  *exists = ::stat(path.c_str(), &st) == 0;
  // The type is checked before reading because opening a FIFO, for example, could block.
  if (!*exists || !S_ISREG(st.st_mode)) return "";
  return readRegular(path).value_or("");
}

}  // namespace

// Changes nothing on disk. An empty result means there is no preview, not that the call would fail
// or be refused.
std::vector<Json> Handler::previewFileChanges(std::string_view tool, const Json& args) const {
  static const std::set<std::string, std::less<>> edit = {"edit", "replace", "file_edit", "replace_file_content"};
  static const std::set<std::string, std::less<>> write = {"write", "file_write", "write_file", "create_file"};
  static const std::set<std::string, std::less<>> patch = {"patch", "patch_apply", "apply_patch"};
  std::string name = base::ToLower(tool);
  std::vector<Json> out;
  if (patch.contains(name)) {
    std::string p = str(args, "patch");
    if (base::TrimSpace(p).empty()) return out;
    out.push_back(Json{{"path", "Patch"}, {"kind", "patch"}, {"diff", p}});
    return out;
  }
  bool is_write = write.contains(name);
  if (!is_write && !edit.contains(name)) return out;
  std::string path = previewPath(args);
  std::string trimmed(base::TrimSpace(path));
  std::string file = resolveInRoot(trimmed);
  if (file.empty()) return out;
  bool exists = false;
  if (is_write) {
    const auto* c = arg(args, "content");
    if (c == nullptr || !c->is_string()) return out;
    std::string old = readForPreview(file, &exists);
    std::string now = c->get<std::string>();
    // Joining the old text first makes the diff show an append as added text instead of a full
    // replacement.
    if (base::EqualFold(base::TrimSpace(str(args, "mode")), "append")) now = old + now;
    out.push_back(Json{{"path", trimmed}, {"kind", exists ? "update" : "add"}, {"diff", MakeDiff(old, now, trimmed)}});
    return out;
  }
  std::string old = readForPreview(file, &exists);
  struct stat st {};
  // readForPreview returns empty text both for an empty file and for a directory, so the type is
  // tested again here.
  if (!exists || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  auto [edits, err] = parseEdits(args);
  if (!err.empty()) return out;
  if (edits.size() == 1) {
    // A file too large for a rendered diff needs only the line counts, not the edited text.
    const oneEdit& e = edits[0];
    auto found = locate(old, e.old, e.replaceAll ? kAllHits : kUniquenessHits);
    if (!found.found || (found.spans.size() > 1 && !e.replaceAll)) return out;
    auto lines = [](std::string_view t) { return static_cast<int64_t>(std::count(t.begin(), t.end(), '\n')); };
    // Lines are newlines plus one. If the old text has 9 newlines, na is 10; replacing one span
    // holding 1 newline with text holding 3 gives nb = 10 + 3 - 1 = 12, and the product 120 is
    // compared with the limit.
    int64_t na = lines(old) + 1, nb = na;
    for (const auto& sp : found.spans) {
      nb += lines(e.replacement) - lines(std::string_view(old).substr(sp.start, sp.end - sp.start));
    }
    if (na * nb > kMaxDiffPairs) {
      out.push_back(Json{{"path", trimmed}, {"kind", "update"}, {"diff", diffSummary(trimmed, na, nb)}});
      return out;
    }
  }
  EditOutcome r = applyEdits(old, edits, trimmed);
  if (!r.error.empty()) return out;
  out.push_back(Json{{"path", trimmed}, {"kind", "update"}, {"diff", MakeDiff(old, r.text, trimmed)}});
  return out;
}

// Setting Root alone is enough, because previews use neither scopes, stamps nor the gate.
std::vector<Json> PreviewFileChanges(std::string_view root, std::string_view tool, const Json& args) {
  Handler h;
  h.Root = std::string(root);
  return h.previewFileChanges(tool, args);
}

}  // namespace tovrani::brelm::tools::fileops
