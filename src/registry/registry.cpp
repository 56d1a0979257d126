/*
 * Holds the catalogue of tool services in memory and converts its specs and states to JSON.
 * LoadSpecs yields the kind of spec Register takes, and Update then changes the live state that
 * Get and List hand out as copies. One shared mutex guards the state map, the registration order
 * and the tool switches. A search for a tool walks the order vector, not the hash map, so the
 * earliest service wins a shared name. Switches belong to tool names, not to services, and reach
 * disk only once PersistToolsAt has set a path.
 */
#include "registry/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "procgroup/process.hpp"

namespace tovrani::registry {
namespace {

// Gives ToolsView something to refer to when a state has no list; static storage keeps that
// reference valid after the call returns.
const std::vector<ToolSchema> kNoTools;

// An exact, case-sensitive match; a null list offers nothing.
bool Offers(const ServiceState& st, std::string_view name) {
  if (!st.Tools) return false;
  for (const auto& t : *st.Tools) {
    if (t.Name == name) return true;
  }
  return false;
}

// A spec's JSON form, as the services file stores it: written in this order, empty optional
// members left out; read strictly (a member of the wrong type refuses the spec).
template <class T>
using SpecField = base::json::RecordField<ServiceSpec, T>;
using StringMap = std::map<std::string, std::string>;
constexpr auto kOmitEmpty = base::json::Omit::kEmpty;
// "command" and "enabled" carry no omit flag, so a bare spec still writes "command":[] and
// "enabled":false.
const auto kSpecFields = std::tuple{
    SpecField<std::string>{"id", &ServiceSpec::ID},
    SpecField<std::string>{"kind", &ServiceSpec::Kind},
    SpecField<std::vector<std::string>>{"command", &ServiceSpec::Command},
    SpecField<StringMap>{"env", &ServiceSpec::Env, kOmitEmpty},
    SpecField<std::string>{"dir", &ServiceSpec::Dir, kOmitEmpty},
    SpecField<std::string>{"surface", &ServiceSpec::Surface, kOmitEmpty},
    SpecField<bool>{"enabled", &ServiceSpec::Enabled},
    SpecField<std::string>{"url", &ServiceSpec::URL, kOmitEmpty},
    SpecField<StringMap>{"headers", &ServiceSpec::Headers, kOmitEmpty},
    SpecField<bool>{"oauth", &ServiceSpec::OAuth, kOmitEmpty},
};

// The largest services or switch file read; anything larger, or not a regular file, is
// treated as unreadable.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// Annotations keep the difference between unset and false for the dereferenced hints: an
// OpenWorldHint of false is written as false, an unset one is left out. readOnlyHint can only
// appear as true.
base::json::Object ToolRecord(const ToolSchema& t) {
  base::json::Object o;
  o.Add("name", t.Name).Add("description", t.Description).AddRaw("inputSchema", t.InputSchema);
  if (t.Annotations) {
    const auto& a = *t.Annotations;
    base::json::Object ann;
    if (a.ReadOnlyHint) ann.Add("readOnlyHint", true);
    if (a.DestructiveHint) ann.Add("destructiveHint", *a.DestructiveHint);
    if (a.IdempotentHint) ann.Add("idempotentHint", *a.IdempotentHint);
    if (a.OpenWorldHint) ann.Add("openWorldHint", *a.OpenWorldHint);
    o.Add("annotations", std::move(ann));
  }
  return o;
}

}  // namespace

base::json::Object ToJson(const ServiceSpec& s) { return base::json::WriteFields(s, kSpecFields); }

// A null yields a default spec and no error, so a null element in the services list loads as a
// disabled spec with an empty id.
base::Result<ServiceSpec> SpecFromJson(const Json& v) {
  ServiceSpec s;
  if (v.is_null()) return s;
  if (!v.is_object()) return base::Fail("a service is not an object");
  if (auto st = base::json::ReadFieldsStrict(v, s, kSpecFields); !st) return base::Fail(st.error());
  return s;
}

// The reference lives only as long as something still holds this state's Tools pointer, so don't
// keep it past the state or across a change of list.
const std::vector<ToolSchema>& ServiceState::ToolsView() const { return Tools ? *Tools : kNoTools; }

base::json::Object ToJson(const ServiceState& s) {
  base::json::Object j;
  j.Add("spec", ToJson(s.Spec)).Add("status", s.Status);
  if (s.PID != 0) j.Add("pid", s.PID);
  j.Add("restarts", s.Restarts);
  if (!s.Error.empty()) j.Add("error", s.Error);
  // Null and empty lists are written alike, with no "tools" member.
  if (s.Tools && !s.Tools->empty()) {
    std::vector<base::json::Object> tools;
    for (const auto& t : *s.Tools) tools.push_back(registry::ToolRecord(t));  // this file's form, not mcpclient's
    j.Add("tools", std::move(tools));
  }
  return j;
}

void Registry::Register(ServiceSpec spec) {
  std::unique_lock lk(mu_);
  // Copied before spec is moved into the state; the key must not be read from a moved-from string.
  std::string id = spec.ID;
  ServiceState st;
  st.Status = spec.Enabled ? "stopped" : "disabled";
  st.Spec = std::move(spec);
  auto [it, inserted] = services_.insert_or_assign(id, std::move(st));
  // Only a new id is appended, so each id stands once in order_ and has an entry in services_. The
  // services_.at(id) calls in the other methods depend on that.
  if (inserted) order_.push_back(std::move(id));
}

// The mutex is not recursive, so an fn that called back into the registry would block on the lock
// its own caller holds. The tool list is const: fn swaps in a new pointer, and copies handed out
// earlier keep the old list.
void Registry::Update(std::string_view id, const std::function<void(ServiceState&)>& fn) {
  std::unique_lock lk(mu_);
  auto it = services_.find(std::string(id));
  if (it == services_.end()) return;
  fn(it->second);
}

// Returns a copy, so the caller can read it after the lock is gone; later updates do not show in
// it.
std::optional<ServiceState> Registry::Get(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = services_.find(std::string(id));
  if (it == services_.end()) return std::nullopt;
  return it->second;
}

std::vector<ServiceState> Registry::List() const {
  std::shared_lock lk(mu_);
  std::vector<ServiceState> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(services_.at(id));
  return out;
}

// Ignores the user's switches: a tool that is switched off is still found here, and ToolEnabled
// has to be asked separately. An empty string means no service lists the name.
std::string Registry::FindTool(std::string_view name) const {
  std::shared_lock lk(mu_);
  for (const auto& id : order_) {
    if (Offers(services_.at(id), name)) return id;
  }
  return "";
}

bool Registry::ToolEnabled(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = tool_enabled_.find(std::string(name));
  // A name with no entry counts as on, so the map needs entries only for tools that were switched
  // at some time.
  return it == tool_enabled_.end() || it->second;
}

// The offer check means a name loaded from the switch file stays off until some service lists it;
// only then can it be switched on again.
bool Registry::SetToolEnabled(std::string_view name, bool on) {
  std::unique_lock lk(mu_);
  bool offered = false;
  for (const auto& id : order_) {
    if (Offers(services_.at(id), name)) {
      offered = true;
      break;
    }
  }
  if (!offered) return false;
  // Switching on stores true and does not erase the entry. SaveLocked skips true entries, so both
  // forms mean the same on disk.
  tool_enabled_[std::string(name)] = on;
  SaveLocked();
  return true;
}

// Because switches go by name, this also affects a tool of the same name in another service. A
// known service without tools gives {0, true} and writes nothing.
std::pair<int, bool> Registry::SetServiceToolsEnabled(std::string_view id, bool on) {
  std::unique_lock lk(mu_);
  auto it = services_.find(std::string(id));
  if (it == services_.end()) return {0, false};
  const auto& tools = it->second.ToolsView();
  for (const auto& t : tools) tool_enabled_[t.Name] = on;
  if (!tools.empty()) SaveLocked();
  return {static_cast<int>(tools.size()), true};
}

std::map<std::string, std::vector<std::string>> Registry::ToolIndex() const {
  std::shared_lock lk(mu_);
  std::map<std::string, std::vector<std::string>> index;
  for (const auto& id : order_) {
    for (const auto& t : services_.at(id).ToolsView()) {
      auto& owners = index[t.Name];
      // Ids are visited one at a time, so if a service lists a tool twice its id can only be the
      // last owner; checking back() is enough to keep each id single.
      if (owners.empty() || owners.back() != id) owners.push_back(id);
    }
  }
  return index;
}

void Registry::PersistToolsAt(const std::filesystem::path& path) {
  std::unique_lock lk(mu_);
  // Set before the read, so a missing file still becomes the target of later saves.
  persist_path_ = path;
  auto data = base::ReadRegularFile(path, kMaxFileBytes);
  if (!data) return;
  auto doc = base::json::Parse(*data);
  if (!doc || !doc->is_object()) return;
  const Json* list = base::json::Field(*doc, "disabled");
  if (list == nullptr || list->is_null()) return;
  if (!list->is_array()) return;
  // The whole list is checked before any entry is applied: ["a", 5] switches nothing off, not even
  // "a".
  for (const auto& el : *list) {
    if (!el.is_string()) return;
  }
  for (const auto& el : *list) tool_enabled_[el.get<std::string>()] = false;
}

// The caller must already hold mu_. Names that no service offers are written too, so their
// switches survive a save.
void Registry::SaveLocked() {
  if (persist_path_.empty()) return;
  std::vector<std::string> off;
  for (const auto& [name, on] : tool_enabled_) {
    if (!on) off.push_back(name);
  }
  // The hash map has no stable order; sorting makes equal switches give equal files.
  std::sort(off.begin(), off.end());
  Json doc = Json::object();
  doc["disabled"] = off;
  (void)base::WriteFileAtomic(persist_path_, base::json::MarshalIndent(doc), static_cast<std::filesystem::perms>(0600));
}

base::Result<std::vector<ServiceSpec>> LoadSpecs(const std::filesystem::path& services_file,
                                                 const std::filesystem::path& plugins_dir) {
  namespace fs = std::filesystem;
  std::vector<ServiceSpec> specs;
  // A file that can't be read counts as having no services, but one that is read and does not
  // decode fails the whole load, plugins included.
  if (auto data = base::ReadRegularFile(services_file, kMaxFileBytes)) {
    auto fail = [&](const base::Error& cause) {
      return base::Fail(base::WrapWith(fmt::format("parse {}: {}", services_file.string(), cause.Message()), cause));
    };
    auto doc = base::json::Parse(*data);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail(base::Error("the document is not an object"));
    const Json* list = base::json::Field(*doc, "services");
    if (list != nullptr && !list->is_null()) {
      if (!list->is_array()) return fail(base::Error("member services is not a list"));
      for (const auto& el : *list) {
        auto spec = SpecFromJson(el);
        if (!spec) return fail(spec.error());
        specs.push_back(std::move(*spec));
      }
    }
  }
  if (plugins_dir.empty()) return specs;

  std::vector<std::string> declared;
  // A declared id hides the plugin file of the same name, even when the declared service is
  // disabled.
  for (const auto& s : specs) declared.push_back(s.ID);
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw, so a missing plugins folder simply ends the loop with no
  // names.
  for (fs::directory_iterator it(plugins_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory iteration order is unspecified; sorting keeps the resulting service order stable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    fs::path full = plugins_dir / name;
    // lstat looks at the entry itself, so a symbolic link is judged by its own type and mode and
    // not by its target's.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    // One execute bit of the three is enough: 0701 & 0111 is 0101 and passes, 0644 & 0111 is 0 and
    // is skipped.
    if ((st.st_mode & 0111) == 0) continue;
    if (std::find(declared.begin(), declared.end(), name) != declared.end()) continue;
    ServiceSpec p;
    p.ID = name;
    p.Kind = "mcp_stdio";
    p.Command = {full.string(), "mcp"};
    p.Enabled = true;
    specs.push_back(std::move(p));
  }
  return specs;
}

// Rows match the whole name, so the caller must lower-case it first; a name such as "python3.12"
// gets the general hint.
std::string InstallHint(std::string_view lower) {
  struct Row {
    std::string_view cmd, lead, url;
  };
  static constexpr Row kRows[] = {
      {"npx", "npx comes with Node.js — install Node.js", "https://nodejs.org"},
      {"node", "node comes with Node.js — install Node.js", "https://nodejs.org"},
      {"uvx", "uvx comes with uv — install uv", "https://docs.astral.sh/uv/"},
      {"uv", "uv is a Python package manager — install it", "https://docs.astral.sh/uv/"},
      {"docker", "install Docker", "https://docs.docker.com/get-docker/"},
      {"bunx", "bunx comes with Bun — install Bun", "https://bun.sh"},
      {"bun", "bun — install Bun", "https://bun.sh"},
  };
  for (const auto& r : kRows) {
    if (r.cmd == lower) return fmt::format("{} ({}), or give a full path to the binary.", r.lead, r.url);
  }
  if (lower == "python" || lower == "python3") return "install Python 3, or give a full path to the interpreter.";
  return "Install it, or give a full path to the binary.";
}

namespace {
// Quotes the command as the user typed it and lower-cases it only for the hint lookup.
std::string NotInstalled(std::string_view command) {
  return fmt::format("{} is not installed on this machine (not found on PATH). {}", base::QuoteGo(command),
                     InstallHint(base::ToLower(command)));
}
}  // namespace

// A blank command gives neither warning nor error. Anything with a slash or backslash is taken as
// a path and can only produce a warning, since the file may be created later; a bare name is
// searched for in path_list and can only produce an error.
RuntimeCheck CheckCommandRuntime(std::string_view command, std::string_view path_list) {
  RuntimeCheck out;
  std::string_view cmd = base::TrimSpace(command);
  if (cmd.empty()) return out;
  if (cmd.find('/') != std::string_view::npos || cmd.find('\\') != std::string_view::npos) {
    struct stat st {};
    // The view need not end in a NUL, so stat gets a string copy. A relative path is resolved
    // against this process's working directory.
    if (::stat(std::string(cmd).c_str(), &st) != 0) {
      out.Warning =
          fmt::format("{} does not exist yet — the server is saved, but it cannot start until that file exists.", cmd);
    }
    return out;
  }
  if (!procgroup::LookPath(cmd, path_list)) out.Err = base::Error(NotInstalled(cmd));
  return out;
}

std::string ExecNotFoundMessage(std::string_view command, const base::Error& err) {
  // Recognises the case by its wording alone; if the error text changes, the install hint is lost.
  if (base::Contains(err.Message(), "executable file not found in $PATH")) return NotInstalled(command);
  return err.Message();
}

}  // namespace tovrani::registry
