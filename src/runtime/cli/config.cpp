// The operations on Config: environments, the inline MCP configuration, tool flags, writable
// roots and the tool time-out; the owner-only configuration file; the engine host's hooks.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "procgroup/process.hpp"
#include "runtime/cli/cli.hpp"
#include "runtime/cli/turn.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::runtime::cli {
namespace {

namespace fs = std::filesystem;

// The name under which a harness exposes one of the program's tools.
std::string toolName(std::string_view bare) { return fmt::format("{}{}", kToolPrefix, bare); }

}  // namespace

// Yields a number only when the whole trimmed text is a decimal above zero. " 7 " gives 7; "12s"
// is refused because parsing stops at the s, before the end of the text; "", "0", "-3" and a
// number too large for int64_t are refused as well.
std::optional<int64_t> positiveSeconds(const base::env::Vars& vars, std::string_view name) {
  std::string v(base::TrimSpace(vars.GetOr(name)));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

base::Result<std::string> lookPathOn(const base::env::Vars& vars, std::string_view program) {
  return procgroup::LookPath(program, vars.GetOr("PATH"));
}

// The result is a reference. With agents it points into their world, so it must not outlive them;
// without agents it is one static object shared by all such callers.
const base::env::Vars& varsOf(const std::shared_ptr<cli::Agents>& agents) {
  static const base::env::Vars process;
  return agents ? agents->world.env : process;
}

const base::env::Vars& Config::vars() const { return varsOf(Agents); }

toolpath::Search& Config::toolPath() const { return toolpath::OrProcess(Agents ? Agents->world.tool_path : nullptr); }

base::Result<std::string> Config::lookPath(std::string_view program) const { return lookPathOn(vars(), program); }

std::string Config::approval() const { return ApprovalMode.empty() ? "ask" : ApprovalMode; }

// Under "auto" only tools whose name starts with kToolPrefix keep that mode. A harness tool such
// as "Bash" is sent as "ask"; every other mode passes through unchanged, even an unknown one.
std::string Config::approvalRequestMode(std::string_view tool) const {
  std::string a = approval();
  if (a == "auto" && !base::HasPrefix(tool, kToolPrefix)) return "ask";
  return a;
}

std::string Config::claudePermissionMode() const {
  std::string a = approval();
  if (a == "auto") return "acceptEdits";
  if (a == "full") return "bypassPermissions";
  if (a == "sandbox") return "plan";
  return "default";
}

bool Config::claudeNeedsPromptTool() const {
  std::string a = approval();
  return a == "ask" || a == "auto";
}

// Works on a copy of MCPEnv and writes its own entries over it, so a copied TOVRANI_MCP_APPROVAL
// cannot replace the configured mode. An empty setting writes nothing, which leaves a copied value
// for that name in place.
std::map<std::string, std::string> Config::mcpEnv() const {
  auto env = MCPEnv;
  env["TOVRANI_MCP_APPROVAL"] = approval();
  if (!TrustedScopes.empty()) {
    // Sorting a copy makes the value independent of the order in which scopes were granted and
    // leaves TrustedScopes as it was.
    auto sorted = TrustedScopes;
    std::sort(sorted.begin(), sorted.end());
    env["TOVRANI_MCP_SCOPES"] = base::Join(sorted, "\n");
  }
  if (!policySession().empty()) env["TOVRANI_APPROVAL_SESSION"] = policySession();
  if (!Provider.empty()) env["TOVRANI_CLI_PROVIDER"] = Provider;
  if (!Root.empty()) env["TOVRANI_MCP_ROOT"] = Root;
  std::string data(base::TrimSpace(DataDir));
  if (!data.empty()) env["TOVRANI_DATA_DIR"] = data;
  return env;
}

// Inherited entries come first, minus the names mcpEnv() sets, so a stale inherited value cannot
// compete with the program's own.
std::vector<std::string> Config::processEnv() const {
  auto own = mcpEnv();
  std::vector<std::string> out;
  // The environment every CLI child gets: PATH carries the tool search path.
  for (auto& entry : toolPath().Environ()) {
    std::string name = entry.substr(0, entry.find('='));
    if (!own.contains(name)) out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : own) out.push_back(k + "=" + v);
  // Seconds become milliseconds: 12 gives 12000, the default 900 gives 900000. Both time-outs stay
  // at the end, after any inherited entry of the same name.
  out.push_back("MCP_TOOL_TIMEOUT=" + std::to_string(ToolTimeoutS() * 1000));
  out.push_back("MCP_TIMEOUT=60000");
  return out;
}

// An empty string means there is nothing to configure, and MCPConfigFile::Write relies on that.
// The text holds the full mcpEnv(), which can include keys, so it must not end up on a command
// line.
std::string Config::mcpConfigJSON() const {
  if (!EnableMCP || SelfExec.empty()) return "";
  base::json::Json env = base::json::Json::object();
  for (const auto& [k, v] : mcpEnv()) env[k] = v;
  base::json::Json server{{"args", base::json::Json::array({"mcp"})}, {"command", SelfExec}, {"env", env}};
  base::json::Json doc{{"mcpServers", {{std::string(kServerName), server}}}};
  return base::json::Marshal(doc);
}

std::vector<std::string> Config::preAllowed() const {
  if (!Agents || !Agents->host.PreAllow) return {};
  const auto& hook = Agents->host.PreAllow;
  std::vector<std::string> out;
  for (const auto& name : hook(policySession())) out.push_back(toolName(name));
  return out;
}

// "full" allows the program's tools by wildcard and needs no list. "sandbox" keeps the pre-allowed
// tools but leaves out approval_prompt; the remaining modes get both.
std::vector<std::string> Config::claudeToolFlags() const {
  std::string a = approval();
  std::vector<std::string> out{"--allowedTools"};
  if (a == "full") {
    out.push_back(toolName("*"));
    return out;
  }
  for (auto& n : preAllowed()) out.push_back(std::move(n));
  if (a != "sandbox") out.push_back(toolName("approval_prompt"));
  return out;
}

std::vector<std::string> Config::writableRoots() const {
  const FileViews* views = files();
  return views && views->WritableRoots ? views->WritableRoots(TrustedScopes) : std::vector<std::string>{};
}

const FileViews* Config::files() const { return Agents ? &Agents->host.Files : nullptr; }

int64_t Config::ToolTimeoutS() const { return positiveSeconds(vars(), "TOVRANI_CLI_TOOL_TIMEOUT_S").value_or(900); }

std::vector<std::string> NativeReadOnlyTools() { return {"tovrani_models", "tovrani_chat", "agent_list"}; }

// The underscore belongs to the suffix and case is ignored: "client_secret" matches, "KEYBOARD"
// and "TOKENS_USED" do not.
bool IsSecretEnvName(std::string_view name) {
  std::string upper = base::ToUpper(base::TrimSpace(name));
  return upper == "TOVRANI_CLOUD_KEY" || base::HasSuffix(upper, "_KEY") || base::HasSuffix(upper, "_TOKEN") ||
         base::HasSuffix(upper, "_SECRET");
}

// ---- MCPConfigFile ----

MCPConfigFile::MCPConfigFile(MCPConfigFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

// The folder already owned is deleted before the other's is taken over, which is why
// self-assignment must be skipped. The exchange empties the source, so its destructor deletes
// nothing.
MCPConfigFile& MCPConfigFile::operator=(MCPConfigFile&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

MCPConfigFile::~MCPConfigFile() { remove(); }

// An empty dir_ means no folder is owned. The error_code overload reports a failed removal without
// throwing, which matters because the destructor calls this.
void MCPConfigFile::remove() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  dir_.clear();
  path_.clear();
}

base::Result<MCPConfigFile> MCPConfigFile::Write(const Config& cfg) {
  MCPConfigFile out;
  std::string json = cfg.mcpConfigJSON();
  if (json.empty()) return out;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp writes the final name over the X characters, so this has to be a modifiable string.
  std::string tmpl = (tmp / "tovrani-mcp-XXXXXX").string();
  // mkdtemp makes the folder 0700: no other user can list it or swap the file inside.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::SysError("mcp config folder", errno));
  // From here on out owns the folder, so returning early on a failed file write also removes it.
  out.dir_ = tmpl;
  out.path_ = (fs::path(tmpl) / "mcp.json").string();
  auto st = base::WriteFileSync(out.path_, json, static_cast<fs::perms>(0600));
  if (!st) return base::Fail(base::Wrap("mcp config file", st.error()));
  return out;
}

}  // namespace tovrani::runtime::cli
