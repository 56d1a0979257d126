#pragma once
// The executable's front end: the command table, the start-up every command shares, the usage
// text and the exit conventions (0 success and help, 1 failure, 2 usage error).
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/version.hpp"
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

// The words a command accepts. Run checks them before anything of the run happens (the
// settings migration included): a word the command does not know is a usage error, status 2,
// and the command does nothing. Options are words that begin with "-"; "--" ends them. A
// command that reads its words itself (ignoring some, answering others in its own words)
// declares OwnWords instead.
struct Syntax {
  std::vector<std::string> flags;    // switches: "--json", "-t"
  std::vector<std::string> options;  // options that take a value, as the next word or after "="
  std::size_t words = 0;             // the most words besides options it takes
  // The last of those words begins a text that runs to the end (a task, a message, a command
  // line): nothing after it is checked.
  bool text = false;
  // Sub-words: the first word must be one of them, and the words after it are checked by its
  // syntax (options before it are this level's).
  std::map<std::string, Syntax, std::less<>> subs;
  // A first word that is none of subs is no usage error: the command answers it (and every
  // word after it) itself, as mcp runs its server and engine prints its usage.
  bool others = false;
  // A command that reads its words with an option parser of its own: what is wrong with them,
  // or nullopt.
  std::function<std::optional<std::string>(const Words& args)> check;
  // The usage printed with a usage error; empty: the command's lines of the usage text.
  std::string usage;
};
// A command that reads every word itself (Syntax::check accepts them all): it ignores the words
// it does not use, or answers them with its own message and status.
Syntax OwnWords();

// The command table. Registering a word again replaces its handler and syntax, so a command
// that lands later replaces its "not available" placeholder with one line.
void RegisterCommand(std::string word, Handler fn, Syntax syntax = {});
void RegisterCommand(std::string word, VarsHandler fn, Syntax syntax = {});
const VarsHandler* FindCommand(std::string_view word);
const Syntax* FindSyntax(std::string_view word);
// The command words the dispatcher answers, in order (the routed families' slots excluded).
std::vector<std::string> CommandWords();
// What is wrong with the words after the command word, or nullopt when the syntax takes them.
std::optional<std::string> UsageProblem(const Syntax& syntax, const Words& args);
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
Syntax EngineSyntax();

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
