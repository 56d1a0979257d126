// The server's fixed names and texts, its environment, and the tool policy's judgement.
#include <cstdlib>

#include "auth/auth.hpp"
#include "auth/engine_record.hpp"
#include "authz/authz.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "mcp/mcp.hpp"
#include "runtime/cli/cli.hpp"

namespace tovrani::mcp {

namespace {


// Builds and takes apart the names tools carry on the wire, reads the server's settings from
// environment variables, and decides whether a tool call is refused. FromVars fills an Env once,
// and EngineBase, ApprovalDeadline and ApprovalOrigin derive their answers from it. OfflinePolicy
// and ReadOnlyPolicy build a Policy from a file in the data directory. Refusal then judges one
// tool name against a Policy, where an empty optional means the call may go ahead and a string is
// the reason it may not.
bool isWireChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A non-object, an absent key and a value that is not a string all give "", so callers test only
// for emptiness.
std::string textMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Env Env::FromVars(const base::env::Vars& vars) {
  auto trimmed = [&vars](const char* name) { return std::string(base::TrimSpace(vars.GetOr(name))); };
  Env e;
  e.Vars = vars;
  e.Data = auth::DataDir(vars);
  e.EngineURL = trimmed("TOVRANI_ENGINE_URL");
  e.ApprovalURL = trimmed("TOVRANI_APPROVAL_URL");
  e.QuestionURL = trimmed("TOVRANI_QUESTION_URL");
  // Unlike the other settings, a session keeps its surrounding spaces; only one made up entirely
  // of whitespace counts as unset.
  e.Session = vars.GetOr("TOVRANI_APPROVAL_SESSION");
  if (base::TrimSpace(e.Session).empty()) e.Session.clear();
  e.Approval = trimmed("TOVRANI_MCP_APPROVAL");
  e.Provider = trimmed("TOVRANI_CLI_PROVIDER");
  e.ApprovalTimeout = trimmed("TOVRANI_APPROVAL_TIMEOUT_S");
  e.Muted = !trimmed("TOVRANI_MCP_MUTED").empty();
  e.DataDir = trimmed("TOVRANI_DATA_DIR");
  // Runs after the fields above are filled, because EngineStarted is asked of this Env. The
  // recorded address is looked up only when it says no.
  if (!e.EngineStarted()) e.RecordedEngine = auth::RecordedEngineAddress(e.Data);
  return e;
}

std::string EngineBase(const Env& env) {
  std::string base;
  if (!env.EngineURL.empty()) {
    base = env.EngineURL;
  } else if (auto at = env.ApprovalURL.find("/api/"); !env.ApprovalURL.empty() && at != std::string::npos && at > 0) {
    base = env.ApprovalURL.substr(0, at);
  } else {
    base = env.RecordedEngine;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::chrono::seconds ApprovalDeadline(const Env& env) {
  const std::string& t = env.ApprovalTimeout;
  // Nine digits at most keep the value plus 30 within a 32-bit long. A sign, a fraction, zero or a
  // longer number falls through to the default.
  if (!t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string::npos) {
    long v = std::strtol(t.c_str(), nullptr, 10);
    // The wait outlasts the configured timeout by 30 seconds: "60" gives 90, and "300" gives the
    // same 330 as the default.
    if (v > 0) return std::chrono::seconds(v + 30);
  }
  return std::chrono::seconds(330);
}

std::string ApprovalOrigin(const Env& env) { return (env.Provider.empty() ? "cli" : env.Provider) + "-cli"; }

// Only the service is rewritten; the tool is appended as it stands. Service "my.svc" with tool
// "a.b" becomes "ext__my-svc__a.b".
std::string WireName(std::string_view service, std::string_view tool) {
  std::string out = "ext__";
  for (char c : service) out += isWireChar(c) ? c : '-';
  out += "__";
  out += tool;
  return out;
}

std::optional<std::string> ToolOfWireName(std::string_view wire) {
  constexpr std::string_view kPrefix = "ext__";
  if (!base::HasPrefix(wire, kPrefix)) return std::nullopt;
  std::string_view rest = wire.substr(kPrefix.size());
  auto at = rest.find("__");
  // The first "__" after the prefix ends the service, so "ext__svc__a__b" yields "a__b". An empty
  // service or an empty tool is no wire name.
  if (at == std::string_view::npos || at == 0 || at + 2 >= rest.size()) return std::nullopt;
  return std::string(rest.substr(at + 2));
}

// Names the action with its command or path when the input carries one. A missing or blank
// command, or an empty path, falls through to the plain "Allow" label.
std::string LabelForTool(std::string_view tool, const Json& input) {
  static const std::set<std::string, std::less<>> run = {"Bash", "bash", "cli_exec", "run_shell_command"};
  static const std::set<std::string, std::less<>> edit = {"Edit", "replace", "file_edit"};
  static const std::set<std::string, std::less<>> write = {"Write", "file_write", "write_file"};
  if (run.contains(tool)) {
    std::string cmd = textMember(input, "command");
    if (!base::TrimSpace(cmd).empty()) return "Run " + cmd;
  } else if (edit.contains(tool)) {
    std::string path = textMember(input, "path");
    if (!path.empty()) return "Edit " + path;
  } else if (write.contains(tool)) {
    std::string path = textMember(input, "path");
    if (!path.empty()) return "Write " + path;
  }
  return "Allow " + std::string(tool);
}

std::string AgentPurpose(std::string_view system) {
  std::string_view p = base::TrimSpace(system);
  // The text is trimmed first, so leading blank lines do not make the purpose empty.
  if (auto nl = p.find('\n'); nl != std::string_view::npos) p = p.substr(0, nl);
  if (p.size() > 120) return std::string(p.substr(0, 120)) + "…";
  return std::string(p);
}

std::vector<std::string> NativeReadOnlyTools() { return runtime::cli::NativeReadOnlyTools(); }

// Knows bare tool names only; Refusal unwraps a wire name before asking.
bool IsDestructive(std::string_view tool) {
  static const std::set<std::string, std::less<>> nine = {"file_write", "file_edit",      "patch_apply",
                                                          "test_run",   "git_op",         "cli_exec",
                                                          "delegate",   "delegate_batch", "invoke_agent"};
  return nine.contains(tool);
}

std::string ToolResult(std::string_view text, bool failed) {
  std::string out = R"({"content":[{"type":"text","text":)";
  out += base::json::Quote(text);
  // Both tails close the text object, the content list and the outer object; isError appears only
  // on failure.
  out += failed ? "}],\"isError\":true}" : "}]}";
  return out;
}

std::string ErrorText(std::string_view message) { return base::json::Marshal(Json{{"error", std::string(message)}}); }

// A file that is absent, unreadable or not of the expected shape leaves Denied empty, and entries
// that are not strings are skipped. The value stored under each name is the full refusal text that
// Refusal hands back.
Policy OfflinePolicy(const std::string& data_dir) {
  Policy p;
  p.Source = "offline-file";
  auto raw = base::ReadRegularFile(std::filesystem::path(data_dir) / "disabled_tools.json", 4u << 20);
  if (!raw) return p;
  auto doc = base::json::ParseRecord(*raw);
  if (!doc) return p;
  const Json* list = base::json::Field(*doc, "disabled");
  if (!list || !list->is_array()) return p;
  for (const auto& v : *list) {
    if (!v.is_string()) continue;
    const std::string name = v.get<std::string>();
    p.Denied[name] = "tool \"" + name + "\" is turned off on the Brelm page";
  }
  return p;
}

// Carries the same denials as the offline policy; the changed Source is what makes Refusal also
// hold back destructive and external tools.
Policy ReadOnlyPolicy(const std::string& data_dir) {
  Policy p = OfflinePolicy(data_dir);
  p.Source = "read-only";
  return p;
}

std::optional<std::string> Refusal(const Policy& p, std::string_view name) {
  // Comes before every other test, so the approval prompt stays callable even when the policy has
  // no subject.
  if (name == "approval_prompt") return std::nullopt;
  if (p.NoSubject) return authz::NoSubject(name).Message;
  std::string judged(name);
  if (base::HasPrefix(name, "ext__")) {
    // Policies are looked up by the inner tool name; a malformed wire name is judged as it stands.
    if (auto t = ToolOfWireName(name)) judged = *t;
  }
  auto denied = p.Denied.find(judged);
  if (p.Source == "engine") {
    // For an engine policy, Allowed wins over Denied when a name is in both.
    if (p.Allowed.contains(judged)) return std::nullopt;
    if (denied != p.Denied.end()) return denied->second;
    // The engine lists the tools of its services only; this server's own it denies by name.
    if (authz::IsServerTool(name)) return std::nullopt;
    return "tool \"" + std::string(name) + "\" is not available to this session";
  }
  if (denied != p.Denied.end()) return denied->second;
  // The prefix is tested on the full name because judged has lost it: "ext__svc__list" is judged
  // as "list", which is not destructive, yet it still has to wait.
  if (p.Source == "read-only" && (IsDestructive(judged) || base::HasPrefix(name, "ext__"))) {
    return "tool \"" + std::string(name) +
           "\" waits for the Tovrani engine's tool policy — the engine has not answered yet, so only read-only "
           "tools run; try again in a moment";
  }
  return std::nullopt;
}

}  // namespace tovrani::mcp
