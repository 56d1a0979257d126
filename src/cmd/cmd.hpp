#pragma once
// The executable's front end: the command table, the start-up every command shares, the usage
// text and the exit conventions (0 success and help, 1 failure, 2 usage error).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/version.hpp"

#include "base/error.hpp"
#include "channels/channels.hpp"
#include "configmigrate/configmigrate.hpp"
#include "security/netacl/netacl.hpp"

namespace tovrani::cmd {

inline constexpr std::string_view kVersion = base::kBuildVersion;

using Words = std::vector<std::string>;
// A command handler gets the words after its command word (after the sub-word for routed
// families) and returns the process exit status.
using Handler = std::function<int(const Words& args)>;
// A handler that also reads the command's variables: the process environment under serve's
// folders and PATH with the toolchain folders in front (see Run).
using VarsHandler = std::function<int(const Words& args, const base::env::Vars& vars)>;

// The command table. Registering a word again replaces its handler, so a command that lands
// later replaces its "not available" placeholder with one line.
void RegisterCommand(std::string word, Handler fn);
void RegisterCommand(std::string word, VarsHandler fn);
const VarsHandler* FindCommand(std::string_view word);
// A handler that answers "tovrani: <what> is not available in this build" with status 2.
Handler Unavailable(std::string what);

// Start-up hooks filled by packages that have their own step before or during start-up.
// An empty hook means the package is not in this build.
struct StartupHooks {
  // The hidden "__reap" command: the words after it in, the exit status out. Runs before
  // every other start-up step.
  std::function<int(const Words&)> reap;
  // The options of "serve" (the words after it), read before the settings migration into the
  // variables they set (the layer of the command's variables over the process's). Answers true
  // when the words asked for help (the option list is written; exit 0).
  std::function<base::Result<bool>(const Words&, std::map<std::string, std::string, std::less<>>& vars)>
      apply_serve_flags;
};
StartupHooks& Hooks();

// Fills the command table and the hooks with everything this build has (once per process).
void RegisterBuiltinCommands();
// The feature commands of this build, one registration per command (commands.cpp).
void RegisterFeatureCommands();
// The chat-app adapters of this build (channel_adapters.cpp): made once by each command that
// uses them and handed to its parts (the engine, the settings migration, `channels`).
std::shared_ptr<const channels::Registry> ChannelAdapters();

// The whole run: start-up steps, then dispatch. words are the arguments after the program
// name. Returns the exit status.
int Run(const Words& words);

// Writes "tovrani: <message>" to standard error and gives the failure status 1, which the
// handler returns up to main: the process then ends in order, never from inside a handler
// while other threads still run.
[[nodiscard]] int Fail(std::string_view message);

// The general usage text (ends with a line break) and the channels usage text.
const std::string& UsageText();
const std::string& ChannelsUsageText();
// Writes the usage text unchanged to standard error.
void PrintHelp();
bool IsHelpFlag(std::string_view word);
// "usage:" and the usage lines of one command, or nullopt when the usage text has none.
std::optional<std::string> CommandHelp(std::string_view word);
// True when started from the desktop rather than a console; never on this platform.
bool IsGUILaunch();

// The migration report of this run's start-up (preset when the migration was skipped).
const configmigrate::Report& MigrationReport();

// The engine command: start, status and version of the engine alone.
int CmdEngine(const Words& args, const base::env::Vars& vars);

// The tailnet daemon the commands ask: TOVRANI_TAILSCALED_SOCKET of env names its socket (a test
// points it at a fake where no daemon can run), else the daemon's own.
security::netacl::Options TailnetDaemon(const base::env::Vars& env);

// Registers "version", "--version" and "-v".
void RegisterVersionCommand();
// The version command: "tovrani <version>" or, with --json, the key report and the version.
int CmdVersion(const Words& args);
// The release public key built into this program (empty when none).
std::string_view ReleasePublicKey();

}  // namespace tovrani::cmd
