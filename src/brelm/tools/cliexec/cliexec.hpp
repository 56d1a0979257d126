#pragma once
// The shell tool cli_exec: one command line run in the user's project. Every command gets a
// risk class; a narrow set of read-only commands runs at once, everything else asks the tool
// gate; the result is written for the model, with diagnoses that say when a retry is pointless.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/limit.hpp"
#include "brelm/brelm.hpp"
#include "brelm/scopes/scopes.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::brelm::tools::cliexec {

using Json = base::json::Json;
using Duration = std::chrono::steady_clock::duration;

// (context, command, session) → (password, granted). Wired by the host; never called here.
using ElevateFunc = std::function<std::pair<std::string, bool>(const base::Context& ctx, const std::string& command,
                                                               const std::string& session)>;

inline constexpr int kDefaultTimeout = 30;
inline constexpr int kMaxTimeout = 300;
inline constexpr std::size_t kOutputCap = 20000;

class Handler {
 public:
  std::string Root;
  std::shared_ptr<const brelm::Gate> Gate;  // null: every gated command bubbles up for approval
  std::string Mode;
  std::function<bool()> AllowProjectTests;                  // null: false
  std::function<std::vector<std::string>()> ReadOnlyExtra;  // null: none
  ElevateFunc Elevate;
  scopes::Lookup Scopes;
  // How long one second of the time limit lasts; tests shorten it.
  Duration Second = std::chrono::seconds(1);
  // Starts each command's time limit; null: a timer. Tests end the limit on an event of their own.
  base::LimitFunc StartLimit;
  // Asked after a command-not-found exit: true when the tool search path changed (a rescan).
  std::function<bool()> NoteMissing;  // null: toolpath::NoteMissing
  // The shell the commands run in: the builder's (the engine's), else one of its own.
  std::shared_ptr<shellx::Shells> Shells = std::make_shared<shellx::Shells>();

  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Json Handle(const base::Context& ctx, std::string_view name, const Json& args);
  void SetRoot(std::string_view dir) { roots_.Set(dir); }

  // The working directory for the call, or empty when it may not be used.
  std::string resolveWorkDir(const Json& args) const;

 private:
  Json execute(const base::Context& ctx, const std::string& command, const std::string& dir, int seconds,
               bool read_only, const std::string& risk, bool first_run);

  brelm::RootRef roots_;
};

// "safe", "risky" or "destructive".
std::string Classify(std::string_view command);
// Whether the command may run without asking the gate.
bool ReadOnly(std::string_view command, bool allow_project_tests, const std::vector<std::string>& extra);
// The nine inert redirections each replaced by one blank.
std::string StripInertRedirects(std::string_view command);
// Pieces between ";", "|" and newlines; nullopt when the quotes are unbalanced.
std::optional<std::vector<std::string>> splitSegments(std::string_view text);

// What the confinement diagnosis asks of the system.
struct Lookups {
  std::function<base::Result<std::string>(std::string_view)> look_path;
  std::function<base::Result<std::string>(const std::string&)> resolve_links;
  std::string goos;
};
Lookups RealLookups();
// Adds keys to the result when a raw-socket failure comes from a snap or flatpak build.
void diagnoseWith(Json& result, std::string_view command, int exit_code, std::string_view stderr_text,
                  const Lookups& lookups);
void Diagnose(Json& result, std::string_view command, int exit_code, std::string_view stderr_text);

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kCliExec;
// The package's handler, made from the tool tier's record.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::cliexec
