#pragma once
// The shell that runs command text given as one string, and the commands built for it.
//
// On Linux the shell is "sh" from the search path (or /bin/sh). The Windows choice (an explicit
// bash, the portable Git in the data directory, bash or sh on the search path, Git for
// Windows' folders, and cmd.exe as the degraded fallback) is kept as pure logic behind the
// probe set, so it is compiled and tested here. The choice and the portable Git install are
// held by a Shells object, one per engine or web server (serve shares one between both).
//
// The shell is looked up on the configured tool search path and the Windows rules read the
// configured variables, so a shell in a toolchain folder is found. Shells::Command() returns a
// procgroup::Command bound to the context and carrying that search path's environment;
// callers add streams and ConfigureCancel before starting it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "procgroup/process.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::shellx {

struct Shell {
  std::string Path;
  std::string Kind;    // "posix" or "cmd"
  std::string Source;  // "env", "config", "portable", "path", "gitdir", "cmd-fallback", "default"
  bool operator==(const Shell&) const = default;
};

// What shell resolution and the command-line tool launcher ask of the system. One record
// replaces the whole set (tests); the data folder and bash path always come from the options.
// The real set reads the options' variables and looks on this process's PATH; the shell itself
// is looked up on the options' search path instead.
struct Probes {
  std::string goos;  // "windows" selects the Windows rules
  std::function<std::string(std::string_view)> getenv;
  std::function<base::Result<std::string>(std::string_view)> look_path;  // executable search
  std::function<bool(const std::string&)> is_file;                       // exists, not a folder
  std::function<std::vector<std::string>(const std::string&)> subdirs;   // names; empty if unreadable
  // The file's content when it is readable and at most max bytes long.
  std::function<std::optional<std::string>(const std::string&, std::size_t max)> read_small_file;
};

Probes RealProbes(const base::env::Vars& vars = {});

struct Options {
  std::string DataDir;      // the data directory; the portable Git lives below it
  std::string BashPath;     // setting "windows_bash_path"
  std::string FetchURL;     // setting "windows_gitfetch_url"
  std::string FetchSHA256;  // setting "windows_gitfetch_sha256"
  base::env::Vars Env;      // the variables the rules read (TOVRANI_WINDOWS_BASH, the Git folders)
  // Where the shell is looked up, and the environment of Command(); null: toolpath::Process().
  std::shared_ptr<toolpath::Search> ToolPath;
  std::optional<Probes> probes;  // what is asked of the system; nullopt: RealProbes(Env)
};

// Switches the hidden start on (hide window, CREATE_NO_WINDOW OR-ed in). Null gives null.
procgroup::Command* Hide(procgroup::Command* cmd);

// Pieces of the resolution, exposed for the tests of the Windows rules.
bool IsWSLLauncher(std::string_view path);
inline constexpr std::string_view kPortableGitVersion = "2.55.0.3";

// data dir/runtimes/portable-git/<pinned version>, or "" for an empty data dir.
std::string PortableGitDir(const std::string& data_dir);
// Where the pinned archives of the portable Git (a MinGit build for Windows machines without a
// POSIX shell) come from; tests give a local server and fixture digests.
struct PortableGitSource {
  std::string base_url;  // ends with "/"; the archive name follows
  // architecture → {archive name, expected SHA-256 (hex)}
  std::map<std::string, std::pair<std::string, std::string>> table;
  std::function<std::string()> arch;  // the running build's architecture name
};
PortableGitSource DefaultPortableGitSource();

// The shell of one engine or web server: its options, the shell resolved from them (kept until
// a refresh or a new configuration) and its portable Git install. src/cmd makes one per command
// (engine::Deps::shells, live::Deps::shells; serve hands the same one to both, doctor makes its
// own) and the engine hands it to its tools and its settings routes. Safe from any thread.
class Shells {
 public:
  Shells();
  // Cancels a running install and waits for it.
  ~Shells();
  Shells(const Shells&) = delete;
  Shells& operator=(const Shells&) = delete;

  void Configure(Options opts);
  // Configures unless already configured.
  void EnsureConfigured(Options opts);
  Shell Current();
  Shell Refresh();
  bool Degraded();
  Options CurrentOptions() const;
  // The options' probes, else the real set over the options' variables.
  Probes CurrentProbes() const;
  // {"kind", "path", "source", "degraded", "portable": {"installed", "dir", "pinned_version",
  // "installing", "progress": {"bytes", "total"}, "error"}}: the current shell and the portable
  // Git install for status reports.
  base::json::Json Status();

  // A command that runs the script in the current shell: "<sh> -c <script>", or for cmd.exe a
  // raw command line `"<cmd.exe>" /d /s /c "<script>"` (a script with CR, LF or NUL gets a start
  // error instead). Environment: the configured search path's Environ(). Hidden.
  procgroup::Command Command(const base::Context& ctx, const std::string& script);

  // The portable Git's shell below the data directory, or empty.
  std::string PortableShell(const std::string& data_dir) const;

  // "installed" when the portable shell exists, "installing" while this object installs, else
  // starts the install from source on a background task (15-minute limit) and answers "started".
  std::string StartInstall(const std::string& data_dir, const PortableGitSource& source = DefaultPortableGitSource());
  // Installs from source when needed (lock file, download, checksum, staged extraction) and
  // returns the portable shell's path.
  base::Result<std::string> FetchPortableGit(const base::Context& ctx, const std::string& data_dir,
                                             const PortableGitSource& source = DefaultPortableGitSource());
  // Waits until a background install of this object has ended (tests, shutdown).
  void WaitInstall();

  // DescribeCLI and CLICommand (below) with the options' probes.
  base::json::Json DescribeCLI(const std::string& name) const;
  procgroup::Command CLICommand(const base::Context& ctx, const std::string& name,
                                const std::vector<std::string>& args) const;

 private:
  struct Install;  // the portable Git install in progress (portable.cpp)

  // The probes of the shell resolution: the real ones look the shell up on the options' search
  // path, not on this process's PATH.
  Probes shellProbes() const;

  mutable std::shared_mutex mu_;
  Options opts_;
  bool configured_ = false;
  std::optional<Shell> cached_;
  std::unique_ptr<Install> install_;
};

// ---- command-line tools (claude, codex, gemini, …) ----

// The command that runs a command-line tool with its arguments intact. A bare name is looked up
// on this process's search path (not found: the bare name, which fails at start). On Windows a
// .cmd/.bat shim runs its sibling .exe, else Node.js with the shim's script, else cmd.exe with
// every argument quoted; a .ps1 script runs under PowerShell. Hidden; environment
// toolpath::Process().Environ(); bound to ctx (ending it kills the process unless the caller installs its
// own cancel action). The system is asked through RealProbes(), over this process's variables.
procgroup::Command CLICommand(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args);
// The same with the name (and Node.js for a shim) looked up on path, and path's environment.
procgroup::Command CLICommand(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args,
                              toolpath::Search& path);
// {"bin", "resolved", "route"[, "via"]}: how the name would run.
base::json::Json DescribeCLI(const std::string& name);

// cmd.exe quoting: the item in double quotes with its own double quotes doubled; an item with
// CR, LF or NUL is refused.
base::Result<std::string> QuoteForCmdExe(std::string_view item);
// `"<cmd.exe>" /d /s /c "<quoted script> <quoted args…>"`.
base::Result<std::string> BuildCmdExeLine(std::string_view cmd_exe, std::string_view script,
                                          const std::vector<std::string>& args);

}  // namespace tovrani::shellx
