#pragma once
// The tool search path: the PATH that every child process running the user's tools receives.
//
// It merges, without duplicates: the configured extra folders (setting "toolchain_paths"), the
// PATH the user's login shell would have (setting "tool_path_inherit_login_shell"), this
// process's own PATH, and the well-known toolchain folders that exist on this machine. The
// merge runs in the background at start-up (Startup), on request (Rescan) and at most once a
// minute when a command was not found (NoteMissing). Until the first scan has finished,
// PathValue is the configured folders in front of the probes' PATH. Safe from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::toolpath {

// Everything a scan asks of the system. One override replaces the whole record (tests).
struct Probes {
  std::string goos;  // "windows" selects the Windows rules; anything else the POSIX ones
  std::function<std::string(std::string_view)> getenv;
  std::function<base::Result<std::string>()> home_dir;
  std::function<bool(const std::string&)> is_dir;     // exists and is a folder
  std::function<std::vector<std::string>()> environ;  // "NAME=value" entries
  // Runs a program with the arguments and the probes' variables (a bare name is found on their
  // PATH) and returns its standard output and error together; the run ends with ctx (its whole
  // tree is killed). The login-shell probe gives it probe_limit.
  std::function<std::pair<std::string, base::Status>(const base::Context& ctx, const std::string& program,
                                                     const std::vector<std::string>& args)>
      run;
  std::chrono::milliseconds probe_limit = std::chrono::seconds(6);
  // NoteMissing rescans only when the last scan is at least this old by this clock.
  std::chrono::milliseconds rescan_interval = std::chrono::seconds(60);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

Probes RealProbes();
// The same over the given variables (getenv, the home folder, and the environment children get).
Probes RealProbes(const base::env::Vars& vars);

// One tool search path and its scans. The program has one (Process()); a web server built for a
// test holds its own over its own probes.
class Search {
 public:
  // nullopt: the real probes.
  explicit Search(std::optional<Probes> probes = std::nullopt);
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // Installs an override of the whole probe set; nullopt restores the real one.
  void SetProbes(std::optional<Probes> probes);
  // Stores the extra folders and the inherit switch. The folders count at once (after a scan,
  // merged again with the login shell's PATH it found); the switch from the next scan.
  void Configure(std::vector<std::string> extra_dirs, bool inherit_login_shell);
  // Starts one background scan. Stop (or the end of the program) cancels it.
  void Startup();
  // Cancels the background scans and waits for them to end.
  void Stop();
  // Probes the login shell, merges, records and returns the merged path. An ended ctx cuts the
  // probe short; the scan then merges without the login shell's path.
  std::string Rescan(const base::Context& ctx = base::Context::Background());
  // Forgets every scan, as at the program's start (tests).
  void Reset();
  // The merged path, or the configured folders in front of the probes' PATH before the first scan.
  std::string PathValue();
  // The probes' environment (this process's, for the real ones) with every PATH entry (any
  // letter case) set to PathValue: what a child started from this search path gets.
  std::vector<std::string> Environ();
  // The program found on PathValue, as procgroup::LookPath finds it.
  base::Result<std::string> LookPath(std::string_view name);
  // Rescans when the last scan is at least rescan_interval (60 seconds) old; true when the path
  // changed.
  bool NoteMissing();
  // "probed", "entries", and when the last probe failed "degraded", "error", "effect".
  base::json::Json Status();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The program's own search path.
Search& Process();
// The search path a record hands down; null stands for the program's own.
Search& OrProcess(const std::shared_ptr<Search>& given);
// One over the given variables alone (their PATH, their environment for children), with no scan
// of its own: a test's programs, or a command's fixed variables.
std::shared_ptr<Search> Over(const base::env::Vars& vars);

// The marker text in the login shell's output, or the marker error.
base::Result<std::string> CutMarkers(std::string_view output);
// Path lists with the system's separator (";" with quoted entries on Windows, ":" elsewhere).
std::vector<std::string> SplitList(std::string_view goos, std::string_view list);
std::string JoinList(std::string_view goos, const std::vector<std::string>& entries);

}  // namespace tovrani::toolpath
