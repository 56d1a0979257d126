/*
 * Decides whether a tool call may go ahead, words the answers for calls that may not, and resolves
 * paths so that a root folder check sees through symbolic links. CheckTool asks the gate, Refusal
 * and ApprovalBubble build JSON results, and BlockedReason reads such a result back from text to
 * say why it was blocked. Refusal's approval value and wording are what BlockedReason looks for,
 * so the two change together. ResolvePath serves Within: it asks the kernel first and walks the
 * path itself when that gives no answer.
 */
#include "brelm/brelm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>

#include "base/paths.hpp"
#include "base/strings.hpp"

namespace tovrani::brelm {

// A decision not listed here counts as not blocked, so a new kind of refusal has to be added.
bool Blocked(std::string_view d) { return d == kDeny || d == kExpired || d == kUnattended; }

// Expired and unattended have texts of their own so that the reader is not told a user refused;
// any other value gets the denial text.
std::string RefusalReason(std::string_view d) {
  if (d == kExpired) {
    return "No one approved this in time (the approval request expired — it was not denied by the user). "
           "Do not retry it silently: say what you need approved and why.";
  }
  if (d == kUnattended) {
    return "This run is unattended — no one is available to approve it, so it was NOT denied by anyone. "
           "Do not retry it and do not wait: do what you can WITHOUT this operation, then state plainly which "
           "step needs approval and why (the user can grant it by setting this agent's approval mode, or by "
           "running the same task while watching).";
  }
  return "User denied the operation";
}

Decision CheckTool(const Gate* gate, std::string_view label, std::string_view tool, std::string_view session,
                   const Json& args, std::string_view mode) {
  if (gate == nullptr) return BubbleAll{}.Check(label, session, mode);
  // Only a DetailedGate sees the tool name and its arguments; a plain gate decides from label,
  // session and mode.
  if (const auto* detailed = dynamic_cast<const DetailedGate*>(gate)) {
    return detailed->CheckRequest(label, tool, session, mode, args);
  }
  return gate->Check(label, session, mode);
}

Json Err(std::string_view message) { return Json{{"error", std::string(message)}}; }

// Has needs_approval but no approval key: the question is still open, whereas Refusal reports a
// settled one.
Json ApprovalBubble(std::string_view label, std::string_view risk, std::string_view mode) {
  return Json{{"ok", false},
              {"needs_approval", true},
              {"risk", std::string(risk)},
              {"tool_label", std::string(label)},
              {"command", std::string(label)},
              {"mode", std::string(mode)},
              {"error", std::string(label) + " requires user approval"}};
}

Json Refusal(std::string_view d) {
  return Json{{"ok", false}, {"error", RefusalReason(d)}, {"approval", std::string(d)}};
}

// A non-empty string in the call's own arguments wins over the configured mode; a missing, empty
// or non-string value falls back to it.
std::string CallMode(const Json& args, std::string_view configured) {
  if (args.is_object()) {
    auto it = args.find("approval_mode");
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(configured);
}

std::string CallSession(const Json& args) {
  if (args.is_object()) {
    auto it = args.find("session_id");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

std::string BlockedReason(std::string_view result_text) {
  std::string_view text = base::TrimSpace(result_text);
  // Only an object can carry the keys, so ordinary output is turned away before it is parsed.
  if (text.empty() || text.front() != '{') return "";
  auto doc = base::json::ParseObject(text);
  if (!doc) return "";
  // Both keys must be strings (or null); another type is a decoding failure.
  // Keys match as the lenient decoder matches them (exact, then ignoring case).
  for (const char* key : {"approval", "error"}) {
    const Json* v = base::json::Field(*doc, key);
    if (v != nullptr && !v->is_string() && !v->is_null()) return "";
  }
  auto str = [&](const char* key) {
    const Json* v = base::json::Field(*doc, key);
    return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string();
  };
  const std::string approval(base::TrimSpace(str("approval")));
  // The approval key decides first; the error text is searched only when the key names none of
  // these three.
  if (approval == kDeny) return "the user declined it";
  if (approval == kExpired) return "the approval request expired unanswered";
  if (approval == kUnattended) return "nobody was available to approve it";
  const std::string err = base::ToLower(str("error"));
  if (base::Contains(err, "unattended")) return "nobody was available to approve it";
  if (base::Contains(err, "expired before it was answered")) return "the approval request expired unanswered";
  // Catches Refusal's expiry text when the approval key is absent, since it says "the approval
  // request expired".
  if (base::Contains(err, "approval") && base::Contains(err, "expired")) {
    return "the approval request expired unanswered";
  }
  if (base::Contains(err, "was not approved") || base::Contains(err, "user denied") ||
      base::Contains(err, "not approved:")) {
    return "it was not approved";
  }
  return "";
}

std::string RootRef::Resolve(std::string_view fallback) const {
  std::shared_lock lk(mu_);
  // Returned as a copy made under the lock, so a later Set cannot change what the caller holds.
  return set_ ? dir_ : std::string(fallback);
}

void RootRef::Set(std::string_view dir) {
  // An empty folder is ignored, so a root once set can be replaced but not cleared.
  if (dir.empty()) return;
  std::unique_lock lk(mu_);
  dir_ = std::string(dir);
  set_ = true;
}

namespace {

// Counted over the whole walk, not for each part of the path, so links that lead to each other run
// out too.
constexpr int kMaxLinkHops = 40;

std::string JoinRest(std::string base, const std::deque<std::string>& rest) {
  for (const auto& part : rest) {
    // A base of "/" already ends in a slash: "/" with a and b gives "/a/b", not "//a/b".
    if (base.empty() || base.back() != '/') base += '/';
    base += part;
  }
  return base::CleanPath(base);
}

// An existing path resolved by the kernel in one walk: open it without reading and ask
// which file the descriptor names. nullopt when it does not exist or /proc cannot say;
// the caller then walks the path itself.
std::optional<std::string> ResolveExisting(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(4096, '\0');
  ssize_t n = ::readlink(link, out.data(), out.size());
  ::close(fd);
  // readlink does not report a cut result, so a completely filled buffer is taken as too short.
  if (n <= 0 || static_cast<size_t>(n) >= out.size()) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  // The kernel names pipes and the like without a leading slash and marks removed files with this
  // ending. A file really named so just takes the slower walk.
  if (out.front() != '/' || base::HasSuffix(out, " (deleted)")) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> ResolvePath(std::string_view path) {
  std::string abs;
  if (!path.empty() && path.front() == '/') {
    abs = std::string(path);
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    abs = cwd.string() + "/" + std::string(path);
  }
  const std::string cleaned = base::CleanPath(abs);
  if (auto fast = ResolveExisting(cleaned)) return fast;

  std::deque<std::string> todo;
  for (auto& part : base::Split(cleaned, "/")) {
    if (!part.empty()) todo.push_back(std::move(part));
  }
  std::string cur = "/";
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // cur holds no links at this point, so cutting its last name gives the real parent.
      cur = base::CleanPath(cur + "/..");
      continue;
    }
    std::string next = cur == "/" ? "/" + part : cur + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // The rest does not exist (yet): keep it as written under what was resolved.
      todo.push_front(std::move(part));
      return JoinRest(cur, todo);
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return cleaned;  // a link loop: use the path unresolved
    std::string target(4096, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return cleaned;
    target.resize(static_cast<size_t>(n));
    // An absolute target starts again from the root; a relative one goes on from cur, the folder
    // that holds the link.
    if (!target.empty() && target.front() == '/') cur = "/";
    auto parts = base::Split(target, "/");
    // Pushed in reverse, so the target's first name ends up in front, ahead of the names that were
    // still waiting.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) todo.push_front(*it);
    }
  }
  return cur;
}

bool Within(std::string_view root, std::string_view path) {
  auto r = ResolvePath(root);
  auto p = ResolvePath(path);
  // A path that cannot be resolved counts as outside.
  if (!r || !p) return false;
  if (*p == *r) return true;
  // The prefix test below would look for "//" here, which no resolved path starts with.
  if (*r == "/") return true;
  // The added slash stops at a whole name: /data contains /data/x but not /database.
  return base::HasPrefix(*p, *r + "/");
}

}  // namespace tovrani::brelm
