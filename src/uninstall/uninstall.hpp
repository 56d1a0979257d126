#pragma once
// The uninstaller: finds every data directory the program may have used and the installed
// executable, and (unless it is a dry run) stops the running instance, removes them behind path
// guards and unregisters the MCP server from the coding-agent CLIs, then checks what is left.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::uninstall {

// The installed executable's file name on this platform.
inline constexpr std::string_view kBinaryName = "tovrani";

// What was found and done; also the JSON report.
struct Report {
  bool dry_run = true;
  std::vector<std::string> data_dirs;  // null when none
  std::string binary;
  std::vector<std::string> source_builds;
  std::vector<std::string> mcp_removed;
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  int stopped_pid = 0;
  std::string access_code_saved_to;
  std::vector<std::string> residue;
};
base::json::Object ToJSON(const Report& r);

struct Flags {
  bool yes = false;
  bool keep_access_code = false;
  bool keep_runtimes = false;
  bool json = false;
};

// What the run reaches outside the package.
struct Deps {
  // Removes the program's MCP registration from one CLI ("claude", "codex", "gemini") and
  // answers the result's status ("removed" when one was removed). Null: nothing is unregistered.
  std::function<std::string(const base::Context& ctx, const std::string& cli)> unregister;
  // Whether the live process is this program's instance; nothing else is ever killed. Null:
  // nothing is killed.
  std::function<bool(int pid)> is_ours;
  // The running executable; null: this process's.
  std::function<base::Result<std::string>()> self_exe;
  // The system-wide folders searched for the installed executable, after those in the home
  // folder.
  std::vector<std::string> system_folders{"/usr/local/bin", "/opt/tovrani"};
  std::chrono::milliseconds poll{100};
  int polls = 40;
  // The variables naming the data folder (TOVRANI_DATA_DIR, XDG_DATA_HOME …), whose pid file
  // and settings are read, the home folder and the search path the executable is looked for on;
  // the default is the process's environment.
  base::env::Vars env;
};

// The whole command; out null means standard output. On error report holds what was done.
base::Status Run(const base::Context& ctx, const Flags& flags, const Deps& deps, std::FILE* out, Report& report);

// The candidate data directories the variables name, in order, without duplicates.
std::vector<std::string> DataDirCandidates(const base::env::Vars& vars);
// Whether an executable lies in a checkout of the program's own sources (the search upward
// stops at the home folder).
bool InSourceTree(const std::string& exe_path, const std::string& home);
// The guard every removal of a directory tree passes first; the home folder is never removed.
base::Status AssertSafeToRemove(const std::string& path, const std::string& home);
// A folder that is not empty must hold a file the program makes in its data directory.
base::Status AssertLooksLikeDataDir(const std::string& path);
// "512B", "1.5K", "1024.0T".
std::string HumanSize(int64_t bytes);

}  // namespace tovrani::uninstall
