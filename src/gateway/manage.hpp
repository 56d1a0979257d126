#pragma once
// What the management features keep beside their handlers: the sign-ins in progress, and the
// local runtimes' facts and the actions they allow.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcpauth/mcpauth.hpp"
#include "runtime/local/gguf_discovery.hpp"

namespace tovrani::gateway {

// The only redirect address of a sign-in: nothing listens there; the user copies the address
// the browser lands on back into the application.
inline constexpr std::string_view kOAuthRedirectURI = "http://127.0.0.1:8810/mcp/oauth/callback";

// One sign-in between begin and complete; memory only.
struct PendingOAuth {
  std::string Server;
  std::string Resource;
  std::string TokenURL;
  mcpauth::Registration Client;
  mcpauth::PKCE PKCE;
  std::chrono::system_clock::time_point Created;
};

// Sign-ins by state value. An entry lives at most MaxAge and is taken once.
class PendingOAuthTable {
 public:
  std::function<std::chrono::system_clock::time_point()> Now;  // null: the system clock
  std::chrono::seconds MaxAge{900};

  // Drops every entry older than MaxAge, then files p.
  void File(const std::string& state, PendingOAuth p);
  // Removes the entry whatever its age; returns it only while it is not older than MaxAge.
  std::optional<PendingOAuth> Take(const std::string& state);
  std::size_t Size();

 private:
  std::chrono::system_clock::time_point now() const;
  std::mutex mu_;
  std::map<std::string, PendingOAuth> m_;
};

// ---- skills ----

// A skill file's text without its front matter, trimmed.
std::string StripFrontmatter(std::string_view text);
// The SKILL.md the skills card writes.
std::string SkillFileText(std::string_view name, std::string_view description, std::string_view content);

// ---- local runtimes ----

// One action of the Ollama card. Steps never leave the process: each a program and its
// arguments, run in order.
struct RuntimeAction {
  std::string label;
  std::string desc;
  bool enabled = false;
  std::string reason;
  bool requires_sudo = false;
  std::vector<std::vector<std::string>> steps;
  bool operator==(const RuntimeAction&) const = default;
};
base::json::Object ToJson(const RuntimeAction& a);

// What the actions are decided from.
struct RuntimeFacts {
  bool installed = false;  // an ollama program is on the search path
  bool reachable = false;  // the server answers
  std::string unit;        // the chosen service unit, "" when none was found
  std::string owner;       // "system", "tovrani", "external" or "none"
  bool gpu_available = false;
  std::string vendor;        // the detected GPU's vendor
  std::string active;        // "gpu", "cpu", "idle" or "unknown"
  std::string install_kind;  // "snap", "homebrew", "native" or "none"
};

inline constexpr const char* kRuntimeActionNames[] = {"start", "stop", "gpu", "update"};

// The first matching row of each action's table.
RuntimeAction DecideStart(const RuntimeFacts& f);
RuntimeAction DecideStop(const RuntimeFacts& f);
RuntimeAction DecideGPU(const RuntimeFacts& f);
RuntimeAction DecideUpdate(const RuntimeFacts& f);
std::map<std::string, RuntimeAction> DecideRuntimeActions(const RuntimeFacts& f);

// How the runtime routes reach the machine; the defaults are the real ones.
struct RuntimeProbes {
  // The Ollama server probed, whatever model address the settings name.
  std::string OllamaURL = "http://127.0.0.1:11434";
  std::chrono::milliseconds StatusDeadline{8000};
  std::chrono::milliseconds ProbeTimeout{1500};
  std::chrono::milliseconds ActionDeadline{120000};
  // The user's llama-server, shown beside Ollama; null: none configured.
  std::shared_ptr<const runtime::local::Configured> Local;
};

}  // namespace tovrani::gateway
