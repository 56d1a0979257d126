/*
 * Turns the folders below vaulets/ in the data folder into service specs, skill folders and
 * agents, and carries the chain of agent names in a context. Load visits the folders in name order
 * and hands each to loadFolder, which decodes vaulet.json and appends to one shared result. A bad
 * manifest or agent name becomes an entry in the result's errors, and the remaining folders are
 * still read. Chain and WithAgent are separate from loading and share only the context key.
 */
#include "vaulet/vaulet.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"

namespace tovrani::vaulet {

namespace fs = std::filesystem;
using Json = base::json::Json;

namespace {

// Manifests and persona files are small; anything larger is not one.
constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::size_t kMaxPersona = 1 << 20;
// Chain and WithAgent must agree on this key and on the value's type, a vector of strings.
constexpr std::string_view kChainKey = "agentChainKey";

// Directory order is unspecified, so the names are sorted to keep the load order the same from run
// to run. A missing root gives an empty list, not an error.
std::vector<std::string> sortedDirs(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return names;
  for (const auto& e : it) {
    // A link is not followed: only real folders count.
    if (e.symlink_status(ec).type() == fs::file_type::directory) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// MCP and Skills point into the parsed document, which must outlive this record; the agents are
// copies.
struct Manifest {
  std::string Name;
  // Unset differs from false: a manifest that says nothing is enabled, and only an explicit false
  // turns it off.
  std::optional<bool> Enabled;
  const Json* MCP = nullptr;
  const Json* Skills = nullptr;
  std::vector<AgentDef> Agents;  // the "agents" list, then "agent"
};

Manifest decodeManifest(const Json& doc) {
  Manifest m;
  base::json::Get(doc, "name", m.Name);
  base::json::Get(doc, "enabled", m.Enabled);
  if (const Json* v = base::json::Field(doc, "mcp"); v && v->is_object()) m.MCP = v;
  if (const Json* v = base::json::Field(doc, "skills"); v && v->is_object()) m.Skills = v;
  if (const Json* v = base::json::Field(doc, "agents"); v && v->is_array()) {
    for (const auto& a : *v) {
      if (a.is_object()) m.Agents.push_back(DecodeAgent(a));
    }
  }
  if (const Json* v = base::json::Field(doc, "agent"); v && v->is_object()) m.Agents.push_back(DecodeAgent(*v));
  return m;
}

// The spec of the vaulet's stdio service; the program alone is expanded, dir never.
registry::ServiceSpec serviceSpec(const std::string& name, const std::vector<std::string>& command, const Json& mcp,
                                  const fs::path& folder) {
  registry::ServiceSpec s;
  s.ID = "vaulet-" + name;
  s.Kind = "mcp_stdio";
  s.Command = command;
  // Needs a command with at least one element, which loadFolder checks. A relative program is
  // placed in the vaulet's folder, so "run" in /d/v becomes "/d/v/run"; the arguments stay as
  // written.
  s.Command[0] = expandPath(command[0], folder.string());
  base::json::Get(mcp, "env", s.Env);
  base::json::Get(mcp, "dir", s.Dir);
  s.Surface = "vaulet";
  s.Enabled = true;
  return s;
}

// Adds one vaulet folder to out.
void loadFolder(const fs::path& folder, const std::string& dir_name, Loaded& out) {
  auto text = base::ReadRegularFile(folder / "vaulet.json", kMaxManifest);
  // A folder whose manifest cannot be read is passed over silently; only text that was read and is
  // bad gets reported.
  if (!text) return;
  auto doc = base::json::Parse(*text);
  // Valid JSON of another kind, such as a list, is turned into a failure here so that it is
  // reported like a parse error.
  if (doc && !doc->is_object()) doc = base::Fail("vaulet.json is not a JSON object");
  if (!doc) {
    out.Errors.push_back(fmt::format("{}: bad vaulet.json: {}", dir_name, doc.error().Message()));
    return;
  }
  Manifest m = decodeManifest(*doc);
  if (m.Name.empty()) m.Name = dir_name;
  if (m.Enabled && !*m.Enabled) return;
  // Stays empty unless a command is given, and then the agents below are tied to no service.
  std::string service;
  if (m.MCP) {
    std::vector<std::string> command;
    base::json::Get(*m.MCP, "command", command);
    if (!command.empty()) {
      out.MCPSpecs.push_back(serviceSpec(m.Name, command, *m.MCP, folder));
      service = out.MCPSpecs.back().ID;
    }
  }
  if (m.Skills) {
    std::vector<std::string> paths;
    base::json::Get(*m.Skills, "paths", paths);
    for (const auto& p : paths) out.SkillRoots.push_back(expandPath(p, folder.string()));
  }
  for (auto& a : m.Agents) {
    // The fallback comes before the name check because the manifest's name may itself not be a
    // plain one. The check in turn comes before the name is used to build the persona file's path.
    if (a.Name.empty()) a.Name = m.Name;
    // The name keys the agent's own folder under vaulets/, so it must stay one plain name.
    if (!PlainName(a.Name)) {
      out.Errors.push_back(
          fmt::format("{}: agent name {} is not a plain folder name", m.Name, base::json::Quote(a.Name)));
      continue;
    }
    a.VauletService = service;
    // Text in the manifest wins over the persona file. When neither is there the agent is still
    // added, with an empty system text.
    if (a.System.empty()) {
      if (auto p = base::ReadRegularFile(folder / (a.Name + ".md"), kMaxPersona)) a.System = *p;
    }
    out.Agents.push_back(std::move(a));
  }
  // Moving agents out above does not shrink the list, so this still sees what was declared,
  // including agents that were refused.
  if (!m.MCP && !m.Skills && m.Agents.empty()) {
    out.Errors.push_back(m.Name + ": vaulet declares nothing (need mcp, skills, and/or agents)");
  }
}

}  // namespace

AgentDef DecodeAgent(const Json& obj) {
  AgentDef a;
  base::json::Get(obj, "name", a.Name);
  base::json::Get(obj, "system", a.System);
  base::json::Get(obj, "tools", a.Tools);
  base::json::Get(obj, "use_vaulet_tools", a.UseVauletTools);
  base::json::Get(obj, "swarm", a.Swarm);
  base::json::Get(obj, "skills", a.Skills);
  base::json::Get(obj, "model", a.Model);
  base::json::Get(obj, "approval_mode", a.ApprovalMode);
  base::json::Get(obj, "max_rounds", a.MaxRounds);
  base::json::Get(obj, "task", a.Task);
  base::json::Get(obj, "schedule", a.Schedule);
  base::json::Get(obj, "schedule_tz", a.ScheduleTZ);
  base::json::Get(obj, "memory", a.Memory);
  base::json::Get(obj, "trusted_scopes", a.TrustedScopes);
  // Delegation stays unset unless it is an object, so an empty object can be told from none at
  // all.
  if (const Json* d = base::json::Field(obj, "delegation"); d && d->is_object()) {
    DelegationDef del;
    base::json::Get(*d, "mode", del.Mode);
    base::json::Get(*d, "allow_agents", del.AllowAgents);
    a.Delegation = del;
  }
  return a;
}

Loaded Load(const std::string& data) {
  Loaded out;
  const fs::path root = fs::path(data) / "vaulets";
  for (const auto& name : sortedDirs(root)) loadFolder(root / name, name, out);
  return out;
}

// Works on the text alone and does not look at the disk, so links are not resolved. With base
// "/d/v", "tools/./x/" gives "/d/v/tools/x" and an empty path gives "/d/v". When the home folder
// is unknown, "~" stays and is treated as an ordinary relative name.
std::string expandPath(std::string_view path, std::string_view base) {
  std::string p(path);
  if (!p.empty() && p[0] == '~') {
    if (fs::path home = base::HomeDir(); !home.empty()) {
      // Slashes after the tilde must go, because joining an absolute path would replace the home
      // folder instead of extending it.
      std::string rest = p.substr(1);
      while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
      p = (home / rest).string();
    }
  }
  fs::path out(p);
  if (!out.is_absolute()) out = fs::path(base) / out;
  std::string clean = out.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

bool PlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length of 3 is given so that the null character is part of the set; without it the view
  // would end before that character.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::vector<std::string> Chain(const base::Context& ctx) {
  const auto* c = ctx.Value<std::vector<std::string>>(kChainKey);
  return c ? *c : std::vector<std::string>{};
}

// Extends a copy and puts it in a new context, so the chain seen through ctx is unchanged and two
// calls from one parent do not see each other's names. The newest name is last: adding "b" after
// "a" gives a, b.
base::Context WithAgent(const base::Context& ctx, const std::string& name) {
  std::vector<std::string> next = Chain(ctx);
  next.push_back(name);
  return base::WithValue(ctx, std::string(kChainKey), std::move(next));
}

}  // namespace tovrani::vaulet
