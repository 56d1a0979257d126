#pragma once
// The process-wide catalogue of tool services: each entry pairs how to run or reach a
// service (ServiceSpec) with its live state (ServiceState), plus the user's per-tool switches
// persisted in disabled_tools.json.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcpclient/mcpclient.hpp"

namespace tovrani::registry {

using Json = base::json::Json;
using mcpclient::ToolSchema;

// One service; also one element of services.json.
struct ServiceSpec {
  std::string ID;                              // "id"
  std::string Kind;                            // "kind": mcp_stdio, mcp_http, mcp_sse, inproc
  std::vector<std::string> Command;            // "command": program first
  std::map<std::string, std::string> Env;      // "env", omitted when empty
  std::string Dir;                             // "dir", omitted when empty
  std::string Surface;                         // "surface", omitted when empty
  bool Enabled = false;                        // "enabled"
  std::string URL;                             // "url", omitted when empty
  std::map<std::string, std::string> Headers;  // "headers", omitted when empty
  bool OAuth = false;                          // "oauth", omitted when false
};

// The spec's keys in field order (maps inside sorted), empty optional members left out.
base::json::Object ToJson(const ServiceSpec& s);
// Decodes one spec object; a member of the wrong type is an error.
base::Result<ServiceSpec> SpecFromJson(const Json& v);

// A tool list shared read-only between the registry and copies of a state.
using ToolList = std::shared_ptr<const std::vector<ToolSchema>>;
inline ToolList MakeToolList(std::vector<ToolSchema> tools) {
  return std::make_shared<const std::vector<ToolSchema>>(std::move(tools));
}

struct ServiceState {
  ServiceSpec Spec;    // "spec"
  std::string Status;  // "status"
  int PID = 0;         // "pid", omitted when 0
  int Restarts = 0;    // "restarts"
  std::string Error;   // "error", omitted when empty
  ToolList Tools;      // "tools", omitted when empty; null means none

  const std::vector<ToolSchema>& ToolsView() const;
};

// Field order; each tool's input schema is the server's own bytes, passed through (null when
// the tool came without one or it is not valid JSON within the depth limit).
base::json::Object ToJson(const ServiceState& s);

class Registry {
 public:
  // Stores a fresh state: "stopped" when enabled, else "disabled". A known id keeps its place
  // in the order and has its whole state replaced.
  void Register(ServiceSpec spec);
  // Runs fn on the live state under the write lock; unknown ids are ignored. fn must be short
  // and must not call the registry.
  void Update(std::string_view id, const std::function<void(ServiceState&)>& fn);
  std::optional<ServiceState> Get(std::string_view id) const;
  // Copies in registration order; tool lists are shared.
  std::vector<ServiceState> List() const;
  // The first service in registration order that lists the tool (whatever its status).
  std::string FindTool(std::string_view name) const;
  bool ToolEnabled(std::string_view name) const;
  // False, with nothing written, when no registered service offers the name.
  bool SetToolEnabled(std::string_view name, bool on);
  // (number of tools switched, found).
  std::pair<int, bool> SetServiceToolsEnabled(std::string_view id, bool on);
  // Tool name to the ids offering it, each list in registration order.
  std::map<std::string, std::vector<std::string>> ToolIndex() const;
  // Sets the switch file and loads the names it lists as switched off.
  void PersistToolsAt(const std::filesystem::path& path);

 private:
  void SaveLocked();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ServiceState> services_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, bool> tool_enabled_;
  std::filesystem::path persist_path_;
};

// Declared services from services.json (missing or unreadable: none) followed by the
// executables of the plugins folder (empty path: no scan).
base::Result<std::vector<ServiceSpec>> LoadSpecs(const std::filesystem::path& services_file,
                                                 const std::filesystem::path& plugins_dir);

// Whether a local server's launcher can start: a warning for a path that does not exist yet,
// an error (with an install hint) for a bare name missing from path_list, the PATH the server
// would start with.
struct RuntimeCheck {
  std::string Warning;
  std::optional<base::Error> Err;
};
RuntimeCheck CheckCommandRuntime(std::string_view command, std::string_view path_list);

// The supervisor's text for a failed start: the install hint when the program is not on
// PATH, else the error's own text.
std::string ExecNotFoundMessage(std::string_view command, const base::Error& err);

// The install hint for a lower-cased command name.
std::string InstallHint(std::string_view lower_command);

}  // namespace tovrani::registry
