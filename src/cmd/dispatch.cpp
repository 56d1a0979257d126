#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "base/version.hpp"
#include "channels/channels.hpp"
#include "cmd/cmd.hpp"
#include "configmigrate/configmigrate.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::cmd {

namespace {

struct Command {
  VarsHandler run;
  Syntax syntax;
};

std::map<std::string, Command, std::less<>>& Table() {
  static std::map<std::string, Command, std::less<>> table;
  return table;
}

configmigrate::Report& Report() {
  static configmigrate::Report report;
  return report;
}

const std::set<std::string, std::less<>>& ChannelsWords() {
  static const std::set<std::string, std::less<>> words = {"list",   "setup",  "pending",     "approved",  "approve",
                                                           "revoke", "groups", "allow-group", "deny-group"};
  return words;
}

const std::set<std::string, std::less<>>& MCPManagementWords() {
  static const std::set<std::string, std::less<>> words = {"add", "add-json", "list", "remove", "enable", "disable"};
  return words;
}

// One usage line: the synopsis, then `blanks` blanks and the description.
std::string UsageLine(std::string_view synopsis, int blanks, std::string_view description) {
  std::string line = "  tovrani ";
  line += synopsis;
  if (!description.empty()) {
    line.append(static_cast<std::size_t>(blanks), ' ');
    line += description;
  }
  line += '\n';
  return line;
}

std::string BuildUsage() {
  std::string u =
      "tovrani — a local agent platform in one executable: the backend and the embedded browser app\n"
      "\n"
      "usage:\n";
  u += UsageLine("start", 17, "start Tovrani in the background + open the UI");
  u += UsageLine("stop", 18, "stop the running Tovrani (and its engine/model servers)");
  u += UsageLine("status", 16, "is Tovrani running? show the UI URL");
  u += UsageLine("serve", 17, "backend + Chat Web UI in the FOREGROUND (HTTP/SSE)");
  u += UsageLine("setup", 17, "guided setup wizard in the terminal (same backend as the Web wizard)");
  u += UsageLine("chat [model] [--tools]", 2,
                 "agentic terminal (like Claude Code) — any model; --tools = Brelm tool loop");
  u += UsageLine("engine start", 10,
                 "runtime host: bus + supervisor + brelm/vaulet arms (normally auto-started by serve)");
  u += UsageLine("mcp", 19, "MCP server over stdio");
  u += UsageLine("mcp smoke [--delegate]", 2, "validate this exact binary's MCP schemas and delegate path");
  u += UsageLine("models", 16, "list available models");
  u += UsageLine("usage [--json|--watch]", 2, "Claude/Codex token usage (session + total)");
  u += UsageLine("delegate \"<task>\"", 5, "run the delegate flow in the terminal");
  u += UsageLine("agent list", 12, "list vaulet agents + their effective model/enabled/schedule");
  u += UsageLine("agent run <name> \"<task>\"", 3,
                 "run one agent turn (persona + memory; no tool surface — use serve for that)");
  u += UsageLine("agent chat <name> \"<msg>\"", 3, "persistent direct chat with an agent — remembers the conversation");
  u += UsageLine("agent history <name>", 2, "print a direct-chat thread");
  u += UsageLine("agent enable|disable <name>", 3, "pause/resume an agent without editing vaulet.json");
  u += UsageLine("agent set-model <name> <model>", 3, "change an agent's model — takes effect on its next run");
  u += UsageLine("spawn ollama|<gguf>", 3, "ensure ollama / spawn a llama-server");
  u += UsageLine("mcp add <name> -- <cmd> [args…]", 3, "connect an external MCP server (local)");
  u += UsageLine("mcp add <name> --url <url>", 8, "connect a hosted MCP server");
  u += UsageLine("mcp add-json [file|-]", 2, "paste a server's own {\"mcpServers\":{…}} block");
  u += UsageLine("mcp list [--json] | remove <name> | enable <name> | disable <name>", 0, "");
  u += UsageLine("doctor", 16, "detect GPU + sync with ollama/claude");
  u += UsageLine("migrate", 15, "migrate tovrani.json safely and print the report");
  u += UsageLine("remote [on|off]", 7, "remote access over your tailnet (checks first; off is always allowed)");
  u += UsageLine("uninstall [--yes]", 5, "remove Tovrani + its local state (dry run by default)");
  u += UsageLine("version", 0, "");
  return u;
}

std::string ChannelsLine(std::string_view synopsis, std::string_view description) {
  return fmt::format("  tovrani channels {:<34}{}\n", synopsis, description);
}

std::string BuildChannelsUsage() {
  std::string u = "tovrani channels — connect Tovrani to the apps you already message in\n\n";
  u += ChannelsLine("list", "what is available and what is connected");
  u += ChannelsLine("setup <channel>", "step-by-step instructions for one channel");
  u += ChannelsLine("pending", "people waiting for your approval");
  u += ChannelsLine("approved", "people who can talk to Tovrani");
  u += ChannelsLine("approve <channel> <CODE>", "let someone in (the code is in THEIR pairing message)");
  u += ChannelsLine("revoke <channel> <user|@name>", "take access away  [--account ID]");
  u += ChannelsLine("groups <channel>", "groups the bot has been spoken to in  [--account ID]");
  u += ChannelsLine("allow-group <channel> <chat-id>", "let the bot answer in a group  [--account ID]");
  u += "  tovrani channels deny-group  <channel> <chat-id>   stop answering in a group  [--account ID]\n";
  return u;
}

Words After(const Words& words, std::size_t n) {
  return n < words.size() ? Words(words.begin() + static_cast<long>(n), words.end()) : Words();
}

int CallSlot(std::string_view slot, const Words& args, const base::env::Vars& vars) {
  const VarsHandler* h = FindCommand(slot);
  if (!h) return Unavailable(std::string(slot))(args);
  return (*h)(args, vars);
}

// channels: its own usage for no, a help or an unknown sub-word; otherwise the command.
int RouteChannels(const Words& args, const base::env::Vars& vars) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || !ChannelsWords().contains(args[0])) {
    std::fputs(ChannelsUsageText().c_str(), stdout);
    return 0;
  }
  return CallSlot("channels run", args, vars);
}

// mcp and mcp-server: the MCP server, its checks, its registration and the user's servers; a
// first word that is none of these runs the server too (an MCP client may add words of its own).
int RouteMCP(const Words& args, const base::env::Vars& vars) {
  if (args.empty()) return CallSlot("mcp serve", args, vars);
  const std::string& sub = args[0];
  if (sub == "smoke") return CallSlot("mcp smoke", After(args, 1), vars);
  if (sub == "register" || sub == "unregister" || sub == "install-status") {
    if (args.size() < 2) return Fail("usage: tovrani mcp " + sub + " <claude|codex|gemini>");
    return CallSlot("mcp " + sub, After(args, 1), vars);
  }
  if (sub == "health") return CallSlot("mcp health", After(args, 1), vars);
  if (MCPManagementWords().contains(sub)) return CallSlot("mcp manage", args, vars);
  return CallSlot("mcp serve", args, vars);
}

// "-" alone (standard input) and negative numbers (a group's chat id) are no options.
bool IsOption(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && std::isdigit(static_cast<unsigned char>(word[1])) == 0;
}

bool Holds(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The words from `at` on: options of this level, then this level's words or a sub-word and
// the words after it.
std::optional<std::string> ProblemFrom(const Syntax& s, const Words& args, std::size_t at) {
  if (s.check) return s.check(After(args, at));
  if (s.others && (at >= args.size() || !s.subs.contains(args[at]))) return std::nullopt;
  std::size_t plain = 0;
  bool options_ended = false;
  for (std::size_t i = at; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (plain == 0 && !s.subs.empty()) {
      auto sub = s.subs.find(a);
      if (sub != s.subs.end()) return ProblemFrom(sub->second, args, i + 1);
    }
    if (!options_ended && a == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && IsOption(a)) {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (Holds(s.options, name)) {
        if (name.size() == a.size() && ++i == args.size()) return "option " + base::QuoteGo(a) + " needs a value";
        continue;
      }
      if (Holds(s.flags, a)) continue;
      return "unknown option " + base::QuoteGo(a);
    }
    if (!s.subs.empty()) return "unknown subcommand " + base::QuoteGo(a);
    if (++plain > s.words) return "unexpected argument " + base::QuoteGo(a);
    if (s.text && plain == s.words) return std::nullopt;
  }
  return std::nullopt;
}

// A usage error: what is wrong, then the command's usage, to standard error; status 2.
int UsageError(std::string_view word, const Syntax& syntax, std::string_view problem) {
  std::string text = fmt::format("tovrani {}: {}\n", word, problem);
  if (!syntax.usage.empty()) {
    text += syntax.usage;
  } else if (auto lines = CommandHelp(word)) {
    text += *lines;
  } else {
    text += UsageText();
  }
  if (!text.ends_with('\n')) text += '\n';
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  return 2;
}

int CmdHelp(const Words&) {
  PrintHelp();
  return 0;
}

int CmdMigrate(const Words&) {
  std::string line = configmigrate::ReportJSON(MigrationReport()) + "\n";
  std::fputs(line.c_str(), stdout);
  return 0;
}

// A dry run promises to change nothing: it reads the settings as they are.
bool IsDryRun(const Words& words) {
  auto has = [&](std::initializer_list<std::string_view> flags) {
    return std::any_of(words.begin() + 1, words.end(),
                       [&](const std::string& w) { return std::find(flags.begin(), flags.end(), w) != flags.end(); });
  };
  if (words[0] == "uninstall") return !has({"--yes", "-y"});
  if (words[0] == "update") return has({"--check", "-n"});
  return false;
}

bool SkipsMigration(const Words& words) {
  static const std::set<std::string, std::less<>> skip = {"version", "--version", "-v", "help", "--help", "-h"};
  if (skip.contains(words[0]) || IsDryRun(words)) return true;
  if (words[0] == "mcp" && words.size() >= 2 && words[1] == "smoke") return true;
  // The server that the smoke check starts leaves the settings alone as the check itself does.
  return (words[0] == "mcp" || words[0] == "mcp-server") && !base::env::GetOr("TOVRANI_MCP_SMOKE_CHILD").empty();
}

}  // namespace

Syntax OwnWords() {
  Syntax s;
  s.check = [](const Words&) { return std::optional<std::string>(); };
  return s;
}

std::optional<std::string> UsageProblem(const Syntax& syntax, const Words& args) {
  return ProblemFrom(syntax, args, 0);
}

void RegisterCommand(std::string word, Handler fn, Syntax syntax) {
  RegisterCommand(
      std::move(word), [fn = std::move(fn)](const Words& args, const base::env::Vars&) { return fn(args); },
      std::move(syntax));
}

void RegisterCommand(std::string word, VarsHandler fn, Syntax syntax) {
  Table()[std::move(word)] = Command{std::move(fn), std::move(syntax)};
}

const VarsHandler* FindCommand(std::string_view word) {
  auto it = Table().find(word);
  return it == Table().end() ? nullptr : &it->second.run;
}

const Syntax* FindSyntax(std::string_view word) {
  auto it = Table().find(word);
  return it == Table().end() ? nullptr : &it->second.syntax;
}

std::vector<std::string> CommandWords() {
  std::vector<std::string> out;
  for (const auto& [word, command] : Table()) {
    if (word.find(' ') == std::string::npos) out.push_back(word);
  }
  return out;
}

Handler Unavailable(std::string what) {
  return [what = std::move(what)](const Words&) {
    std::fflush(stdout);
    fmt::print(stderr, "tovrani: {} is not available in this build\n", what);
    return 2;
  };
}

StartupHooks& Hooks() {
  static StartupHooks hooks;
  return hooks;
}

int Fail(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "tovrani: {}\n", message);
  std::fflush(stderr);
  return 1;
}

const std::string& UsageText() {
  static const std::string text = BuildUsage();
  return text;
}

const std::string& ChannelsUsageText() {
  static const std::string text = BuildChannelsUsage();
  return text;
}

void PrintHelp() {
  std::fflush(stdout);
  std::fputs(UsageText().c_str(), stderr);
}

bool IsHelpFlag(std::string_view word) { return word == "-h" || word == "help" || word == "-help" || word == "--help"; }

std::optional<std::string> CommandHelp(std::string_view word) {
  const std::string prefix = "  tovrani " + std::string(word);
  std::string out;
  bool in_block = false;
  bool any = false;
  for (const auto& line : base::Split(UsageText(), "\n")) {
    if (line == prefix || base::HasPrefix(line, prefix + " ")) {
      in_block = true;
    } else if (base::HasPrefix(line, "  tovrani ")) {
      in_block = false;
      continue;
    } else if (!(in_block && base::HasPrefix(line, "        "))) {
      in_block = false;
      continue;
    }
    out += line;
    out += '\n';
    any = true;
  }
  if (!any) return std::nullopt;
  return "usage:\n" + out;
}

// The console process list that tells a desktop launch apart exists only on Windows.
bool IsGUILaunch() { return false; }

const configmigrate::Report& MigrationReport() { return Report(); }

void RegisterBuiltinCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Commands whose handlers are not in this build answer that they are not available.
    for (const char* word : {"start",  "stop",     "status", "serve", "setup",  "chat",    "models",
                             "usage",  "delegate", "agent",  "spawn", "doctor", "update",  "uninstall",
                             "engine", "skill",    "skills", "nodes", "remote", "lumaweb", "lw"}) {
      RegisterCommand(word, Unavailable(word));
    }
    // Slots of the routed families (channels, mcp); each gets the words after its sub-word.
    RegisterCommand("channels run", Unavailable("channels"));
    for (const char* slot : {"mcp serve", "mcp smoke", "mcp register", "mcp unregister", "mcp install-status",
                             "mcp health", "mcp manage"}) {
      RegisterCommand(slot, Unavailable(slot));
    }

    // The dispatcher's own commands; both ignore further words.
    for (const char* word : {"help", "--help", "-h"}) RegisterCommand(word, CmdHelp, OwnWords());
    RegisterCommand("migrate", CmdMigrate, OwnWords());

    RegisterFeatureCommands();

    // channels answers a word that is no subcommand with its usage; its subcommands ignore the
    // words they do not use.
    RegisterCommand("channels", RouteChannels, OwnWords());
    // mcp takes the words of its sub-words; any other word runs the server.
    Syntax mcp = *FindSyntax("mcp manage");
    for (const char* sub : {"smoke", "register", "unregister", "install-status", "health"}) {
      mcp.subs[sub] = *FindSyntax(std::string("mcp ") + sub);
    }
    mcp.others = true;
    mcp.usage = CommandHelp("mcp").value_or("");
    RegisterCommand("mcp", RouteMCP, mcp);
    RegisterCommand("mcp-server", RouteMCP, mcp);
  });
}

int Run(const Words& input) {
  // 1. The commands.
  RegisterBuiltinCommands();

  Words words = input;
  // 2. No command word.
  if (words.empty()) {
    if (!IsGUILaunch()) {
      PrintHelp();
      return 2;
    }
    words.push_back("start");
  }
  const std::string& word = words[0];

  // 3. The hidden reaper runs before everything else.
  if (word == "__reap") {
    if (!Hooks().reap) return Unavailable("__reap")(After(words, 1));
    return Hooks().reap(After(words, 1));
  }

  // 4. serve's options choose the data directory and project root for every later step. They
  // go into the command's own variables, never into the process environment.
  std::map<std::string, std::string, std::less<>> serve_folders;
  if (word == "serve" && Hooks().apply_serve_flags) {
    auto st = Hooks().apply_serve_flags(After(words, 1), serve_folders);
    if (!st) {
      fmt::print(stderr, "tovrani serve: {}\n", st.error().Message());
      return 2;
    }
    if (*st) return 0;
  }
  // A word the command does not know ends the run here, before anything is changed; per-command
  // help (step 7) is no such word.
  if (const Syntax* syntax = FindSyntax(word); syntax && word.find(' ') == std::string::npos) {
    const bool help = words.size() >= 2 && IsHelpFlag(words[1]) && CommandHelp(word);
    if (auto problem = help ? std::nullopt : UsageProblem(*syntax, After(words, 1))) {
      return UsageError(word, *syntax, *problem);
    }
  }
  // PATH lies in the layer too, so the toolchain folders set there (step 6) stay the command's.
  serve_folders.try_emplace("PATH", base::env::GetOr("PATH"));
  const base::env::Vars vars = base::env::Vars::Over(std::move(serve_folders));

  // 5. Settings migration.
  Report() = configmigrate::Report{};
  Report().ToSchema = configmigrate::kCurrentSchema;
  Report().AppVersion = std::string(kVersion);
  if (!SkipsMigration(words)) {
    auto [report, err] =
        configmigrate::Run(auth::DataDir(vars), std::string(kVersion), ChannelAdapters()->SecretKeys(), vars);
    Report() = std::move(report);
    if (err) {
      fmt::print(stderr, "tovrani: config migration warning: {}\n", err->Message());
    } else if (Report().Changed) {
      fmt::print(stderr, "tovrani: migrated tovrani.json schema {}→{} (backup: {})\n", Report().FromSchema,
                 Report().ToSchema, Report().BackupPath);
    }
  }

  // 6. Toolchain folders, in front of the command's PATH (never the process's) and in the
  // program's own search path, then the setup marker.
  const auth::Store settings = auth::Store::FromVars(vars);
  vars.Set("PATH", auth::ToolchainPath(settings, vars));
  const auth::Creds creds = settings.Load();
  toolpath::Process().Configure(creds.toolchain_paths, creds.tool_path_inherit_login_shell.value_or(true));
  if (!IsDryRun(words)) auth::MigrateSetupMarker(settings);

  // 7. Per-command help.
  if (words.size() >= 2 && IsHelpFlag(words[1])) {
    if (auto help = CommandHelp(word)) {
      std::fputs(help->c_str(), stdout);
      return 0;
    }
  }

  // 8. Dispatch.
  if (const VarsHandler* h = FindCommand(word); h && word.find(' ') == std::string::npos) {
    return (*h)(After(words, 1), vars);
  }

  // 9. Unknown command.
  std::fflush(stdout);
  fmt::print(stderr, "unknown command: {}\n\n", word);
  PrintHelp();
  return 2;
}

}  // namespace tovrani::cmd
