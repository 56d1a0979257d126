// The user's MCP servers from the terminal: edit mcp_servers.json directly, then tell a
// running instance so the change applies at once. The file is the source of truth; failing to
// reach the instance never fails a command.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/cmd.hpp"
#include "net/http_client.hpp"
#include "registry/registry.hpp"
#include "registry/user_mcp.hpp"

namespace tovrani::cmd {

namespace {

// A failure deep inside a sub-command: Fail prints it, and the status travels up to the
// command's entry point, so the program ends through main in order.
struct Failed {
  // The value Fail returned, which CmdMCPManage hands back as the command's own status.
  int status;
};
// Throwing unwinds the stack, so open files and clients are closed on the way out. Only code
// reached through CmdMCPManage may call this, because the matching catch is there. Being noreturn,
// it can also end a function that would otherwise have to return a value.
[[noreturn]] void Die(std::string_view message) { throw Failed{Fail(message)}; }

namespace json = base::json;
using registry::UserMCPServer;
using registry::UserMCPServers;
using Json = base::json::Json;

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// same text serves the error messages, the empty list and the registered syntax.
const std::string& MCPUsage() {
  static const std::string u =
      "usage:\n"
      "  tovrani mcp add <name> [--transport stdio|http|sse] [--env K=V]… [--header K=V]… [--oauth] -- <command> "
      "[args…]\n"
      "  tovrani mcp add <name> --url <https://…/mcp> [--transport http|sse] [--header K=V]… [--oauth]\n"
      "  tovrani mcp add-json [file]        # paste/pipe a {\"mcpServers\":{…}} block (\"-\" or empty = stdin)\n"
      "  tovrani mcp list [--json]\n"
      "  tovrani mcp remove <name>\n"
      "  tovrani mcp enable <name>\n"
      "  tovrani mcp disable <name>\n"
      "\n"
      "Secrets may be written as ${VAR} — they are read from the environment when the\n"
      "server connects, so they are never stored in Tovrani's config file.";
  return u;
}

// What the servers file and the instance have to do with this run.
struct Env {
  std::filesystem::path file;
  std::string base;   // http://127.0.0.1:<port>
  std::string token;  // the access code, empty when none
  std::string path;   // the command's PATH, which the engine starts a server with
};

// Works out where the servers file lies and where a local instance would listen. The PATH comes
// from the vars handed in, while the port is looked up through base::env.
Env LoadEnv(const base::env::Vars& vars) {
  Env e;
  e.path = vars.GetOr("PATH");
  e.file = std::filesystem::path(auth::DataDir()) / "mcp_servers.json";
  // An empty TOVRANI_PORT counts as unset, and both give port 8810. The text goes into the address
  // as it stands, without a check that it is a number.
  const std::string port = base::env::GetOr("TOVRANI_PORT");
  e.base = "http://127.0.0.1:" + (port.empty() ? std::string("8810") : port);
  return e;
}

// Loads the stored credentials at each call. When the code is empty, PostInstance sends no
// Authorization header.
std::string AccessCode() { return auth::Load().api_token; }

void Print(const std::string& s) { std::fputs((s + "\n").c_str(), stdout); }

// Any HTTP answer on /api/version, whatever its status, means an instance runs.
bool InstanceRunning(const Env& e) {
  // Short limits, because commands that change the file wait here before they end, even when
  // nothing is listening.
  net::Client c;
  c.timeout = std::chrono::seconds(2);
  c.connect_timeout = std::chrono::seconds(2);
  auto resp = c.Get(base::Context::Background(), e.base + "/api/version");
  if (!resp) return false;
  resp->ReadUpTo(4096);
  resp->Close();
  return true;
}

// Has three outcomes: no answer, with error set and status 0; status 200, with body left empty; or
// another status, with body holding the start of the reply.
struct PostResult {
  bool answered = false;  // some HTTP answer came
  int status = 0;
  std::string body;   // trimmed start of the body when the status is not 200
  std::string error;  // when nothing answered
};

// Sends one JSON request and turns each outcome into a PostResult, so callers decide what a
// refusal means without handling a transport error themselves.
PostResult PostInstance(const std::string& url, const std::string& token, const Json& body) {
  net::Client c;
  c.timeout = std::chrono::seconds(10);
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  req.body = json::Marshal(body);
  PostResult r;
  auto resp = c.Do(base::Context::Background(), std::move(req));
  if (!resp) {
    r.error = resp.error().Message();
    return r;
  }
  r.answered = true;
  r.status = resp->status;
  // The body is read only for a refusal, and only its first 2048 bytes, because it ends up inside
  // a one-line message on the terminal.
  if (r.status != 200) r.body = std::string(base::TrimSpace(resp->ReadUpTo(2048)));
  resp->Close();
  return r;
}

// Sends an empty list or map as null, so a server without arguments goes out as "args": null and
// not "args": []. Anything with content passes through unchanged.
Json NullIfEmpty(const Json& v) { return v.empty() ? Json(nullptr) : v; }

// Saves one server, then tells the instance; fails the command on a refusal.
void SaveAndReport(const Env& e, const std::string& name, const UserMCPServer& s) {
  std::string transport = s.Transport();
  if (transport == "stdio") {
    // Done before the save, so a command that is refused here leaves the file untouched. The
    // lookup uses the command's own PATH; a warning is printed but does not stop the save.
    registry::RuntimeCheck check = registry::CheckCommandRuntime(s.Command, e.path);
    if (check.Err) Die(check.Err->Message());
    if (!check.Warning.empty()) Print("warning: " + check.Warning);
  }
  // The last step that can fail the command. Once the file is written, whatever the instance
  // answers changes only the message printed.
  if (auto st = registry::SaveUserMCPServer(e.file, name, s); !st) Die(st.error().Message());
  Print(fmt::format("added {} ({})", name, transport));

  const std::string not_running = "  Tovrani is not running; it will connect on next start";
  if (!InstanceRunning(e)) {
    Print(not_running);
    return;
  }
  // Enabled has three states, and the unset one is sent as null so that it stays distinct from an
  // explicit true or false. CmdList shows an unset server as enabled.
  Json body = {{"name", name},
               {"type", s.Type},
               {"command", s.Command},
               {"args", NullIfEmpty(Json(s.Args))},
               {"env", NullIfEmpty(Json(s.Env))},
               {"url", s.URL},
               {"headers", NullIfEmpty(Json(s.Headers))},
               {"oauth", s.OAuth},
               {"enabled", s.Enabled ? Json(*s.Enabled) : Json(nullptr)}};
  PostResult r = PostInstance(e.base + "/engine/api/mcp/servers", AccessCode(), body);
  // The instance answered the version check a moment earlier but may have stopped since, so this
  // prints the same notice as finding none at all.
  if (!r.answered) {
    Print(not_running);
  } else if (r.status == 200) {
    Print("  connecting now (check `tovrani mcp list`)");
  } else {
    Print(
        fmt::format("  saved to {} — the running engine did not pick it up (HTTP {}: {}); it will connect on next "
                    "start",
                    e.file.string(), r.status, r.body));
  }
}

// After a change that already took effect in the file: tell the instance, note a refusal.
void Notify(const Env& e, const std::string& path, const Json& body) {
  // Stays silent when no instance runs, and also when the post goes unanswered: the file already
  // holds the change, and there is nothing more to report.
  if (!InstanceRunning(e)) return;
  PostResult r = PostInstance(e.base + "/engine" + path, AccessCode(), body);
  if (r.answered && r.status != 200)
    Print(fmt::format("  note: the running engine returned HTTP {}: {}", r.status, r.body));
}

// KEY=VALUE with at least one character before the "=".
void AddPair(std::map<std::string, std::string>& m, const std::string& flag, const std::string& arg) {
  // Splits at the first "=", so "A=b=c" stores "b=c" under A and "A=" stores an empty value. "=x"
  // is refused for its empty key. When a key is given twice, the later value wins.
  auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) Die(flag + " expects KEY=VALUE, got " + arg);
  m[arg.substr(0, eq)] = arg.substr(eq + 1);
}

// Takes the name from the first word, then reads options until a command begins. Nothing is saved
// until the whole line has been read, so a bad option leaves the file as it was.
int CmdAdd(const Env& e, const Words& args) {
  if (args.empty()) Die(MCPUsage());
  std::string name = args[0];
  UserMCPServer s;
  std::map<std::string, std::string> env, headers;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the value, and the loop's own step then passes it. The next word is taken
    // whatever it looks like, even when it starts with "-".
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) Die("missing value after " + a);
      return args[++i];
    };
    // Everything after the command belongs to it and is not read as an option here. For the words
    // "fs npx -y pkg", from is 1, the command is npx and its arguments are "-y" and "pkg". Setting
    // i to the size ends the loop.
    auto take_command = [&](std::size_t from) {
      s.Command = args[from];
      s.Args.assign(args.begin() + static_cast<long>(from) + 1, args.end());
      i = args.size();
    };
    // The word after "--" is taken without a look at its first character, so a command whose name
    // begins with "-" can be given this way.
    if (a == "--") {
      if (i + 1 >= args.size()) Die("nothing after -- : give the command to run");
      take_command(i + 1);
    } else if (a == "--url") {
      s.URL = value();
    } else if (a == "--transport" || a == "--type") {
      s.Type = value();
    } else if (a == "--oauth") {
      s.OAuth = true;
    } else if (a == "--env" || a == "--header") {
      // The reference stays on the option's own word after value() has moved i, so an error from
      // AddPair still names the right flag.
      const std::string& flag = a;
      AddPair(flag == "--env" ? env : headers, flag, value());
    } else if (base::HasPrefix(a, "-")) {
      Die("unknown flag " + a + "\n\n" + MCPUsage());
    } else {
      take_command(i);
    }
  }
  if (!env.empty()) s.Env = std::move(env);
  if (!headers.empty()) s.Headers = std::move(headers);
  // Refuses only when both are missing, as with a name followed by nothing but "--oauth".
  if (s.Command.empty() && s.URL.empty()) {
    Die("give either a command (after --) for a local server or --url for a remote one\n\n" + MCPUsage());
  }
  SaveAndReport(e, name, s);
  return 0;
}

// Reads the whole block from a file or standard input, parses it and only then starts saving, so a
// block that does not parse changes nothing.
int CmdAddJSON(const Env& e, const Words& args) {
  // A pasted block is small; a bigger input is not a configuration block.
  constexpr std::size_t kMaxBlock = 4 << 20;
  std::string text;
  std::ifstream file;
  std::istream* in = &std::cin;
  if (!args.empty() && args[0] != "-") {
    file.open(args[0], std::ios::binary);
    if (!file) Die("read config: open " + args[0] + ": " + std::strerror(errno));
    in = &file;
  }
  // Room for one byte more than the limit, which is how too much input is noticed: exactly
  // 4,194,304 bytes pass, while anything longer fills the buffer to 4,194,305 and is refused
  // below.
  text.resize(kMaxBlock + 1);
  in->read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read sets the stream's end and fail flags, which is the normal case here. Only bad()
  // marks a real read error.
  if (in->bad()) Die("read config: read " + (args.empty() ? std::string("-") : args[0]) + ": " + std::strerror(errno));
  // Cuts the buffer down to what was read, so the parser does not see the padding zeros.
  text.resize(static_cast<std::size_t>(in->gcount()));
  if (text.size() > kMaxBlock) Die("read config: the block is larger than 4 MiB");
  auto servers = registry::ParseMCPConfigBlock(text, "");
  if (!servers) Die(servers.error().Message());
  // Servers are saved one after another. If the third is refused, the first two are already in the
  // file and reported, and the rest are not tried.
  for (const auto& [name, s] : *servers) SaveAndReport(e, name, s);
  return 0;
}

// Counts characters rather than bytes, so a name with accented letters still lines up. A longer
// text is returned whole and pushes its row to the right instead of being cut.
std::string PadRight(const std::string& s, std::size_t width) {
  std::size_t n = base::RuneCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

int CmdList(const Env& e, const Words& args) {
  auto servers = registry::readUserMCP(e.file);
  if (!servers) Die(servers.error().Message());
  // Recognised only as the first word after "list".
  if (!args.empty() && args[0] == "--json") {
    // Handled apart because the loop below would print the braces on two lines.
    if (servers->empty()) {
      Print("{}");
      return 0;
    }
    std::string out = "{";
    bool first = true;
    // Takes each entry by value, so the masking below alters a copy and not the loaded servers.
    for (auto [name, s] : *servers) {
      // The names of variables and headers stay readable and only their values are replaced,
      // including values written as ${VAR}.
      for (auto& [k, v] : s.Env) v = "•••";
      for (auto& [k, v] : s.Headers) v = "•••";
      s.URL = registry::MaskURLSecrets(s.URL);
      out += first ? "\n" : ",\n";
      first = false;
      out += "  " + json::Quote(name) + ": " + registry::MarshalUserMCPServer(s, "  ");
    }
    Print(out + "\n}");
    return 0;
  }
  if (servers->empty()) {
    Print("no external MCP servers configured\n\n" + MCPUsage());
    return 0;
  }
  for (const auto& [name, s] : *servers) {
    std::string target;
    // When an entry has both a URL and a command, the URL is the one shown.
    if (!s.URL.empty()) {
      target = registry::MaskURLSecrets(s.URL);
    } else {
      std::vector<std::string> parts{s.Command};
      parts.insert(parts.end(), s.Args.begin(), s.Args.end());
      target = std::string(base::TrimSpace(base::Join(parts, " ")));
    }
    // A server that was never switched on or off has no value here and counts as enabled.
    bool enabled = s.Enabled.value_or(true);
    // The width of 8 is the length of "disabled", so "enabled" gets one extra space and the
    // targets start in the same column.
    Print(PadRight(name, 20) + " " + PadRight(s.Transport(), 6) + " " + PadRight(enabled ? "enabled" : "disabled", 8) +
          " " + target + (s.OAuth ? " · oauth" : ""));
  }
  return 0;
}

int CmdRemove(const Env& e, const Words& args) {
  if (args.empty()) Die("usage: tovrani mcp remove <name>");
  const std::string& name = args[0];
  // The sign-in store is expected in the same folder as the servers file, so both follow the data
  // directory.
  mcpauth::Store tokens(e.file.parent_path() / "mcp_oauth.json", auth::Store::FromVars(base::env::Vars{}).KeyFile());
  if (auto st = registry::RemoveUserMCPServer(e.file, name, tokens); !st) Die(st.error().Message());
  Print("removed " + name);
  Notify(e, "/api/mcp/servers/delete", Json{{"name", name}});
  return 0;
}

// Reads the stored entry, changes its one field and saves it whole, which keeps the command,
// address and headers as they were. An unknown name fails before anything is written.
int CmdToggle(const Env& e, const Words& args, bool on) {
  if (args.empty()) Die("usage: tovrani mcp enable|disable <name>");
  const std::string& name = args[0];
  auto servers = registry::readUserMCP(e.file);
  if (!servers) Die(servers.error().Message());
  auto it = servers->find(name);
  if (it == servers->end()) Die("unknown server: " + name);
  UserMCPServer s = it->second;
  s.Enabled = on;
  if (auto st = registry::SaveUserMCPServer(e.file, name, s); !st) Die(st.error().Message());
  Print(std::string(on ? "enabled " : "disabled ") + name);
  // Sent only after the file is saved, so a refusal adds a note while the command still ends with
  // status 0.
  Notify(e, "/api/mcp/servers/toggle", Json{{"name", name}, {"enabled", on}});
  return 0;
}

// args: the sub-word, then its arguments.
int CmdMCPManageOrDie(const Words& args, const base::env::Vars& vars) {
  if (args.empty()) Die(MCPUsage());
  Env e = LoadEnv(vars);
  // The sub-word picks the function and is cut off, so each one sees its own first argument at
  // index 0.
  const std::string& sub = args[0];
  Words rest(args.begin() + 1, args.end());
  if (sub == "add") return CmdAdd(e, rest);
  if (sub == "add-json") return CmdAddJSON(e, rest);
  if (sub == "list") return CmdList(e, rest);
  if (sub == "remove") return CmdRemove(e, rest);
  if (sub == "enable") return CmdToggle(e, rest, true);
  if (sub == "disable") return CmdToggle(e, rest, false);
  Die(MCPUsage());
}

}  // namespace

// The single place where Failed is caught. Other exceptions are not handled here and travel on to
// the caller.
int CmdMCPManage(const Words& args, const base::env::Vars& vars) {
  try {
    return CmdMCPManageOrDie(args, vars);
  } catch (const Failed& f) {
    return f.status;
  }
}

void RegisterMCPServersCommand() {
  // Shared by add-json, remove, enable and disable, which each use one word: a file for the first
  // and a server name for the others.
  const Syntax name{.words = 1};
  // add: the name, then the command line (after "--" or the first word that is no option).
  const Syntax add{.flags = {"--oauth"},
                   .options = {"--url", "--transport", "--type", "--env", "--header"},
                   .words = 2,
                   .text = true};
  // Describes the words that the functions above read for themselves, so an option added to CmdAdd
  // needs its entry here as well. In that entry "--oauth" stands alone, while the five under
  // options each take the word that follows.
  RegisterCommand("mcp manage", CmdMCPManage,
                  {.subs = {{"add", add},
                            {"add-json", name},
                            {"list", {.flags = {"--json"}}},
                            {"remove", name},
                            {"enable", name},
                            {"disable", name}},
                   .usage = MCPUsage() + "\n"});
}

}  // namespace tovrani::cmd
