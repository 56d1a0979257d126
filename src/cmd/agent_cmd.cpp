// The agent command: the vaulets' agents from the terminal, without a running engine.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "agents/agents.hpp"
#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "cmd/cmd.hpp"
#include "cmd/serve.hpp"
#include "engine/agents.hpp"
#include "session/session.hpp"

namespace tovrani::cmd {

namespace {

const char* const kAgentUsage =
    "tovrani agent <list|run|chat|history|enable|disable|set-model> ...\n"
    "  tovrani agent list\n"
    "  tovrani agent run <name> \"<task>\"          one-shot task, no persistent thread\n"
    "  tovrani agent chat <name> \"<message>\"      persistent direct chat — remembers this conversation\n"
    "  tovrani agent history <name>               print a chat thread\n"
    "  tovrani agent enable|disable <name>\n"
    "  tovrani agent set-model <name> <model>\n";

// Lets a task or message be typed without quotes: for chat, bob, hello, there and from 2 it gives
// "hello there". from must not exceed the number of words, which the callers ensure by checking
// the size first.
std::string joinFrom(const Words& args, std::size_t from) {
  return base::Join(Words(args.begin() + static_cast<std::ptrdiff_t>(from), args.end()), " ");
}

// The error_code form keeps a deleted working directory from throwing; the result is then an empty
// string.
std::string cwd() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

// An empty list is a normal answer with exit code 0, with a hint on how to add an agent.
int agentList(const std::string& data) {
  auto list = engine::ListAgentsByName(data);
  if (list.empty()) {
    std::fputs("(no agents — drop a vaulet.json under <data>/vaulets/<name>/)\n", stdout);
    return 0;
  }
  for (const auto& a : list) {
    // The widths pad short values to line up the columns; longer ones are printed whole and push
    // the rest to the right.
    fmt::print("{:<20} model={:<20} {:<8} schedule={}\n", a.Name, a.Model, a.Enabled ? "enabled" : "disabled",
               a.Schedule.empty() ? "on-demand" : a.Schedule);
  }
  return 0;
}

// Prints a turn's answer, or fails with its error under the sub-word's prefix.
int turnOutcome(const std::string& prefix, const base::Result<chat::Turn>& t) {
  // A turn can fail in two ways: the call gives no turn at all, or it gives one that carries an
  // error text. Both end as a failed command.
  if (!t) return Fail(prefix + t.error().Message());
  if (!t->Error.empty()) return Fail(prefix + t->Error);
  std::fputs((t->Answer + "\n").c_str(), stdout);
  return 0;
}

// Unlike run, chat opens the session store and hands it to the engine, which is where the
// conversation continues.
int agentChat(const engine::Deps& deps, const Words& args) {
  if (args.size() < 3) return Fail("agent chat: usage: tovrani agent chat <name> \"<message>\"");
  auto store = session::Store::Open(deps.settings.DataDir());
  if (!store) return Fail("agent chat: " + store.error().Message());
  return turnOutcome("agent chat: ", engine::ChatWithAgentCLI(base::Context::Background(), deps.settings, deps.env,
                                                              cwd(), ModelURL(), *store, args[1], joinFrom(args, 2)));
}

// Gathers role and content from one of two sources into the same list, so that the printing below
// serves both.
int agentHistory(const std::string& data, const Words& args) {
  if (args.size() < 2) return Fail("agent history: usage: tovrani agent history <name>");
  auto store = session::Store::Open(data);
  if (!store) return Fail("agent history: " + store.error().Message());
  // The thread `agent chat` continues is the agent's current session, which took over the older
  // direct messages when it was made; an agent without one shows those older messages.
  auto current = (*store)->CurrentAgentSession(args[1]);
  // A failed lookup must end here: taking it for "no session" would show the older messages as if
  // they were the thread.
  if (!current) return Fail("agent history: " + current.error().Message());
  std::vector<std::pair<std::string, std::string>> lines;
  if (!current->empty()) {
    auto msgs = (*store)->Messages(*current);
    if (!msgs) return Fail("agent history: " + msgs.error().Message());
    for (const auto& m : *msgs) lines.emplace_back(m.Role, m.Content);
  } else {
    auto msgs = (*store)->DMMessages(args[1]);
    if (!msgs) return Fail("agent history: " + msgs.error().Message());
    for (const auto& m : *msgs) lines.emplace_back(m.Role, m.Content);
  }
  // An empty thread is not an error; the note is printed, the loop has nothing to do, and the exit
  // code is 0.
  if (lines.empty()) fmt::print("(no direct-chat history with {} yet)\n", args[1]);
  for (const auto& [role, content] : lines) fmt::print("{}: {}\n", role, content);
  return 0;
}

// Serves both enable and disable; args[0] tells which and also goes into the messages.
int agentSwitch(const std::string& data, const Words& args) {
  const std::string& sub = args[0];
  if (args.size() < 2) return Fail("agent " + sub + ": usage: tovrani agent " + sub + " <name>");
  // agents::Set takes the model and the switch together, so the current model is read first and
  // written back. Without this, switching an agent would lose its model.
  auto o = agents::Get(data, args[1]);
  if (!o) return Fail("agent " + sub + ": " + o.error().Message());
  if (auto st = agents::Set(data, args[1], o->Model, sub == "enable"); !st) {
    return Fail("agent " + sub + ": " + st.error().Message());
  }
  // The word is made by adding a "d": "enable" is printed as "enabled", "disable" as "disabled".
  fmt::print("{} is now {}d\n", args[1], sub);
  return 0;
}

int agentSetModel(const std::string& data, const Words& args) {
  if (args.size() < 3) return Fail("agent set-model: usage: tovrani agent set-model <name> <model>");
  auto o = agents::Get(data, args[1]);
  if (!o) return Fail("agent set-model: " + o.error().Message());
  // The mirror of agentSwitch: the switch is carried over while the model changes. An agent
  // without a stored record is written as enabled, so naming a model does not turn it off.
  if (auto st = agents::Set(data, args[1], args[2], o->Found ? o->Enabled : true); !st) {
    return Fail("agent set-model: " + st.error().Message());
  }
  fmt::print("{} -> {}\n", args[1], args[2]);
  return 0;
}

// The bare command prints the usage and succeeds. Past that point args[0] exists, which the
// sub-commands rely on; each checks for its further words itself.
int CmdAgent(const Words& args, const base::env::Vars& vars) {
  if (args.empty()) {
    std::fputs(kAgentUsage, stdout);
    return 0;
  }
  const engine::Deps deps = EngineDeps(vars);
  const std::string data = deps.settings.DataDir();
  const std::string& sub = args[0];
  if (sub == "list") return agentList(data);
  if (sub == "run") {
    // Three words are needed: the sub-command, the name and at least one word of the task.
    // joinFrom then starts at index 2.
    if (args.size() < 3) return Fail("agent run: usage: tovrani agent run <name> \"<task>\"");
    return turnOutcome("agent run: ", engine::RunAgentByName(base::Context::Background(), deps.settings, deps.env,
                                                             cwd(), ModelURL(), args[1], joinFrom(args, 2)));
  }
  if (sub == "chat") return agentChat(deps, args);
  if (sub == "history") return agentHistory(data, args);
  if (sub == "enable" || sub == "disable") return agentSwitch(data, args);
  if (sub == "set-model") return agentSetModel(data, args);
  return Fail("agent: unknown subcommand " + sub);
}

}  // namespace

void RegisterAgentCommand() {
  // Every word after run's and chat's name is the task's or the message's; an unknown sub-word
  // fails in the command's own words.
  const Syntax name{.words = 1};
  // The word counts for history, enable, disable and set-model leave out the sub-command itself,
  // whereas the size checks in the functions above include it: two words here, three there for
  // set-model.
  RegisterCommand("agent", CmdAgent,
                  {.subs = {{"list", {}},
                            {"run", OwnWords()},
                            {"chat", OwnWords()},
                            {"history", name},
                            {"enable", name},
                            {"disable", name},
                            {"set-model", {.words = 2}}},
                   .others = true});
}

}  // namespace tovrani::cmd
