#pragma once
// Trusted scopes: standing permissions that let a tool call through without an approval —
// a folder ("path"), an outside MCP server ("mcp") or a web host ("host"), read-only or
// read-write.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::brelm::scopes {

using Json = base::json::Json;

// "ro" or "rw".
using Access = std::string;
inline constexpr std::string_view kRO = "ro";
inline constexpr std::string_view kRW = "rw";

inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kMCP = "mcp";
inline constexpr std::string_view kHost = "host";

struct Scope {
  std::string Kind;    // "kind"
  std::string Value;   // "value"
  std::string Access;  // "access": "ro" or "rw"
  std::string Source;  // "source", omitted when empty; informational

  // "kind:value" then " access" when the access is not empty.
  std::string String() const;
  Json ToJson() const;
  bool operator==(const Scope&) const = default;
};

// One scope text ("path:/abs/dir rw", "host:example.com", "mcp:server") with its source.
base::Result<Scope> Parse(std::string_view text, std::string_view source);

// Whether one normalised scope covers target (kinds compared by the scope's own kind).
bool Matches(const Scope& s, std::string_view target);

// An ordered, immutable list of scopes; the first matching scope wins. Safe to share.
// Targets are resolved on every call; the scopes' own folders once, when the set is built.
class Set {
 public:
  Set() = default;

  std::vector<Scope> List() const { return list_; }
  bool Empty() const { return list_.empty(); }
  // The receiver's scopes followed by other's, duplicates kept.
  Set Merge(const Set& other) const;

  // The first scope that clears target; a write in mode "sandbox" is never cleared.
  std::optional<Scope> Clear(std::string_view mode, std::string_view kind, std::string_view target, bool write) const;
  // For a write covered by a read-only scope, the text that explains it; else "".
  std::string ReadOnlyBlock(std::string_view kind, std::string_view target, bool write) const;

 private:
  friend base::Result<Set> New(const std::vector<Scope>& list);
  bool MatchAt(size_t i, std::string_view target, std::optional<std::optional<std::string>>& resolved) const;
  std::vector<Scope> list_;
  // For each scope, its folder with links resolved when the set was built ("" for other
  // kinds): the set keeps covering what was trusted then, even if a link is swapped later.
  std::vector<std::string> resolved_;
};

// A set of the normalised forms, or the first error.
base::Result<Set> New(const std::vector<Scope>& list);

// The implicit scopes of an agent: <base>/vaulets/<name> read-only and its
// <name>_workspace folder read-write; empty when either is blank.
Set ForAgent(std::string_view base_dir, std::string_view name);

// How the tools find the scope set of a chat session (never fails; empty when none).
using Lookup = std::function<Set(std::string_view session)>;

}  // namespace tovrani::brelm::scopes
