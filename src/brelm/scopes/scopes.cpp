/*
 * Decides whether a path, host or MCP target is covered by a granted scope, and whether that grant
 * allows writing. Text goes through Parse and lists through New; both use Normalize, so stored
 * scopes have a lower-case kind, a cleaned value and an explicit access. A Set keeps each scope
 * beside its resolved folder, and the two lists must stay the same length and in the same order.
 * Clear looks for a grant, and ReadOnlyBlock explains a write stopped by a read-only one.
 */
#include "brelm/scopes/scopes.hpp"

#include <filesystem>

#include "base/gofmt.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "brelm/brelm.hpp"

namespace tovrani::brelm::scopes {

namespace {

std::string TextForm(std::string_view kind, std::string_view value, std::string_view access) {
  std::string out = std::string(kind) + ":" + std::string(value);
  if (!access.empty()) out += " " + std::string(access);
  return out;
}

// A relative value is anchored to the current directory at the time of this call, so a later
// change of directory does not move the stored scope.
base::Result<std::string> AbsoluteClean(std::string_view value) {
  if (!value.empty() && value.front() == '/') return base::CleanPath(value);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::Errorf("unusable path: {}", ec.message()));
  return base::CleanPath(cwd.string() + "/" + std::string(value));
}

base::Result<Scope> Normalize(std::string_view kind, std::string_view value, std::string_view access,
                              std::string_view source) {
  Scope s;
  s.Kind = base::ToLower(base::TrimSpace(kind));
  s.Value = std::string(base::TrimSpace(value));
  s.Access = access.empty() ? std::string(kRO) : std::string(access);
  s.Source = std::string(source);
  // The comparison is exact: Parse lower-cases the access beforehand, but a list entry given to
  // New as "RW" is rejected.
  if (s.Access != kRO && s.Access != kRW) {
    return base::Fail(base::Errorf("access must be ro or rw, got {}", base::QuoteGo(access)));
  }
  if (s.Value.empty()) return base::Fail("missing value");
  if (s.Kind == kMCP) {
    // kept exactly as written
  } else if (s.Kind == kHost) {
    // ".Example.com" and "example.com" become the same scope, because matching adds the dot
    // itself.
    if (s.Value.front() == '.') s.Value.erase(0, 1);
    s.Value = base::ToLower(s.Value);
    // "host:." would leave an empty host, which ends every name ending in a dot.
    if (s.Value.empty()) return base::Fail("missing value");
  } else if (s.Kind == kPath) {
    auto abs = AbsoluteClean(s.Value);
    if (!abs) return base::Fail(abs.error());
    s.Value = std::move(*abs);
  } else {
    return base::Fail(base::Errorf("unknown scope kind {} (want path, mcp or host)", base::QuoteGo(s.Kind)));
  }
  return s;
}

// Whether a resolved target lies under a resolved folder.
bool Under(const std::string& folder, const std::string& target) {
  if (target == folder || folder == "/") return true;
  // The slash test keeps "/a/b" from covering "/a/bc". The size test comes first, so the index
  // stays inside the target.
  return target.size() > folder.size() && target[folder.size()] == '/' && base::HasPrefix(target, folder);
}

// Resolving follows links up to the nearest existing parent, so a file not created yet
// under a link that points elsewhere is judged where it would really land.
std::optional<std::string> ResolveTarget(std::string_view target) {
  if (base::TrimSpace(target).empty()) return std::nullopt;
  return ResolvePath(target);
}

std::string ResolveFolder(const Scope& s) {
  if (s.Kind != kPath) return "";
  // If the folder cannot be resolved, its cleaned spelling is used instead.
  return ResolvePath(s.Value).value_or(s.Value);
}

}  // namespace

std::string Scope::String() const { return TextForm(Kind, Value, Access); }

Json Scope::ToJson() const {
  Json j{{"kind", Kind}, {"value", Value}, {"access", Access}};
  // The source key is left out when empty, so a reader must treat it as optional.
  if (!Source.empty()) j["source"] = Source;
  return j;
}

base::Result<Scope> Parse(std::string_view text, std::string_view source) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail("empty scope");
  // Splitting at white space means a value cannot contain a space here: the second word is always
  // read as the access.
  auto fields = base::Fields(t);
  if (fields.size() > 2) return base::Fail("expected \"<kind>:<value> [ro|rw]\"");
  std::string access(kRO);
  if (fields.size() == 2) {
    access = base::ToLower(fields[1]);
    if (access != kRO && access != kRW) {
      return base::Fail(base::Errorf("access must be ro or rw, got {}", base::QuoteGo(fields[1])));
    }
  }
  const std::string& first = fields[0];
  // Only the first colon separates, so "mcp:a:b" has the value "a:b".
  auto colon = first.find(':');
  if (colon == std::string::npos) return base::Fail("expected \"<kind>:<value>\"");
  return Normalize(first.substr(0, colon), std::string_view(first).substr(colon + 1), access, source);
}

// Resolves the folder again on each call, unlike Set, which uses the folder resolved when it was
// built.
bool Matches(const Scope& s, std::string_view target) {
  if (base::TrimSpace(target).empty()) return false;
  if (s.Kind == kMCP) return target == s.Value;
  if (s.Kind == kHost) {
    const std::string host = base::ToLower(target);
    // The added dot makes "example.com" cover "api.example.com" but not "badexample.com".
    return host == s.Value || base::HasSuffix(host, "." + s.Value);
  }
  if (s.Kind == kPath) {
    auto t = ResolveTarget(target);
    return t.has_value() && Under(ResolveFolder(s), *t);
  }
  return false;
}

// Both lists are extended alike, since MatchAt uses one index for both. This set's scopes stay
// first and so win in Clear.
Set Set::Merge(const Set& other) const {
  Set out = *this;
  out.list_.insert(out.list_.end(), other.list_.begin(), other.list_.end());
  out.resolved_.insert(out.resolved_.end(), other.resolved_.begin(), other.resolved_.end());
  return out;
}

// The outer optional says whether the target has been resolved yet, the inner one whether that
// succeeded. A failed attempt is remembered too and is not repeated for the next scope.
bool Set::MatchAt(size_t i, std::string_view target, std::optional<std::optional<std::string>>& resolved) const {
  const Scope& s = list_[i];
  if (s.Kind != kPath) return Matches(s, target);
  if (!resolved) resolved = ResolveTarget(target);
  return resolved->has_value() && Under(resolved_[i], **resolved);
}

std::optional<Scope> Set::Clear(std::string_view mode, std::string_view kind, std::string_view target,
                                bool write) const {
  // Sandbox mode comes before any scope: not even an rw grant clears a write there, while reads
  // are still looked up.
  if (write && base::EqualFold(base::TrimSpace(mode), "sandbox")) return std::nullopt;
  std::optional<std::optional<std::string>> resolved;  // the target, resolved at most once
  for (size_t i = 0; i < list_.size(); ++i) {
    const Scope& s = list_[i];
    if (s.Kind != kind) continue;
    // A read accepts either access; a write skips ro scopes and goes on, so a later rw scope can
    // still clear it.
    if (write && s.Access != kRW) continue;
    if (MatchAt(i, target, resolved)) return s;
  }
  return std::nullopt;
}

// Meant for a write that Clear did not grant: rw scopes are skipped here, so a target covered by
// both an ro and an rw scope would still get this text.
std::string Set::ReadOnlyBlock(std::string_view kind, std::string_view target, bool write) const {
  if (!write) return "";
  std::optional<std::optional<std::string>> resolved;
  for (size_t i = 0; i < list_.size(); ++i) {
    const Scope& s = list_[i];
    if (s.Kind != kind || s.Access != kRO) continue;
    if (MatchAt(i, target, resolved)) {
      return "cleared for read by trusted scope " + s.String() +
             ", but that scope is read-only — grant it rw to allow writes here";
    }
  }
  return "";
}

// One bad entry fails the whole list. The error carries its index and the text as given, before
// normalizing.
base::Result<Set> New(const std::vector<Scope>& list) {
  Set out;
  out.list_.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Scope& raw = list[i];
    auto s = Normalize(raw.Kind, raw.Value, raw.Access, raw.Source);
    if (!s) {
      return base::Fail(base::WrapWith(
          fmt::format("scope {} ({}): {}", i, TextForm(raw.Kind, raw.Value, raw.Access), s.error().Message()),
          s.error()));
    }
    // The folder is resolved before the scope is moved from; swapping these two lines would read
    // an emptied value.
    out.resolved_.push_back(ResolveFolder(*s));
    out.list_.push_back(std::move(*s));
  }
  return out;
}

// A blank directory or name gives an empty set, which clears nothing.
Set ForAgent(std::string_view base_dir, std::string_view name) {
  if (base::TrimSpace(base_dir).empty() || base::TrimSpace(name).empty()) return {};
  const std::string vaulet = std::string(base_dir) + "/vaulets/" + std::string(name);
  const std::string workspace = vaulet + "/" + std::string(name) + "_workspace";
  // The workspace lies inside the vaulet, so a read there matches the first scope, while a write
  // passes over it and matches the second.
  auto set = New({Scope{std::string(kPath), vaulet, std::string(kRO), "implicit:vaulet"},
                  Scope{std::string(kPath), workspace, std::string(kRW), "implicit:workspace"}});
  return set ? *set : Set{};
}

}  // namespace tovrani::brelm::scopes
