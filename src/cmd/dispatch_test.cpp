/*
 * Checks the command line from two sides: by running the built executable as a child process, and
 * by calling the command registry, syntax checker and usage texts inside the test process.
 * ExecutableTest gives each test a scratch folder, and its Exec feeds words and a filtered
 * environment to the child and hands back exit status and both output streams as an Outcome.
 * Expected texts come partly from literals here and partly from UsageText, ChannelsUsageText and
 * CommandHelp, so the linked code and the executable must be built from the same sources. Runs
 * within one test share one data folder, so their order matters where a command writes. The
 * in-process tests share the global command table and hooks, which must be put back after a
 * change.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/cmd.hpp"
#include "fakes/fake_model_server.hpp"
#include "toolpath/toolpath.hpp"


namespace tovrani::cmd {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the child could not be spawned or was ended by a signal, so neither
// case can pass for an exit status of 0, 1 or 2.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// without an exception. Binary mode keeps the bytes as they are, which the unchanged-file checks
// depend on.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The built executable, run as a child with its own home and data directory.
class ExecutableTest : public ::testing::Test {
 protected:
  // Without TOVRANI_BINARY_DIR the executable is looked for in the working directory. The skip
  // returns from here at once, so root_ is then still empty and TearDown has to cope with that.
  void SetUp() override {
    auto bin = base::env::Get("TOVRANI_BINARY_DIR");
    exe_ = bin ? fs::path(*bin) / "tovrani" : fs::path("tovrani");
    if (!fs::exists(exe_)) GTEST_SKIP() << "no executable at " << exe_;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tovrani-cmd-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The home folder is created, but the data folder is only named: several tests check that a
    // command did not create it.
    fs::create_directories(root_ / "home");
    data_ = root_ / "data";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown. The check
    // for an empty root_ covers the skipped test, which made no folder.
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Runs the executable with args, waits for its end and returns what it wrote. The HOME,
  // XDG_CONFIG_HOME and TOVRANI_ filter applies to inherited variables only, so a test can pass
  // its own TOVRANI_ settings through extra_env. HOME, XDG_CONFIG_HOME and TOVRANI_DATA_DIR do not
  // belong in extra_env: they are appended below and would then stand in the environment twice.
  Outcome Exec(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_store = extra_env;
    for (const std::string& entry : base::env::Environ()) {
      std::string_view kv(entry);
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("TOVRANI_")) continue;
      env_store.emplace_back(kv);
    }
    env_store.push_back("HOME=" + (root_ / "home").string());
    env_store.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env_store.push_back("TOVRANI_DATA_DIR=" + data_.string());
    // envp holds pointers into the strings of env_store, so that vector must be complete by now: a
    // later push_back could move the strings and leave the pointers dangling. The same goes for
    // args and argv below. Both arrays end with the null pointer that posix_spawn requires.
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), exe_.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the original pipe descriptors out of the new program. The copies that
    // dup2 makes on 1 and 2 do not carry the flag, so those two stay open there.
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);  // the MCP server reads to the end
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report through errno, hence the
    // test on rc. It also does no PATH search, so exe_ must be a usable path.
    int rc = ::posix_spawn(&pid, exe_.c_str(), &fa, nullptr, argv.data(), envp.data());
    // After the spawn the parent has to give up its own write ends. While it held them, the pipes
    // would never report end of file and the loop below would not finish.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Outcome o;
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << rc;
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      return o;
    }
    // Both pipes are drained together. Reading one to its end first could hang: a child that fills
    // the other pipe blocks in its write and never closes the first.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open_fds = 2;
    // The loop runs until both pipes reach end of file, which means that every process holding a
    // write end has closed it, including one the child may have started with the same streams.
    while (open_fds > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP has to count as readable. Once the writer is gone and the pipe is empty, poll
        // may report the hang-up alone, and the read that returns 0 is what closes this side.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          // poll ignores an entry with a negative descriptor, so the finished pipe drops out while
          // its place in the array, and so the match with sinks, is kept.
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    // The wait comes after the draining, since a child blocked on a full pipe would never exit. It
    // also reaps the child, so no zombie is left behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

  // Creates the data folder when needed and replaces an earlier settings file. The stream is a
  // temporary, so it is flushed and closed at the end of the statement, before a following Exec
  // can read the file.
  void WriteSettings(std::string_view doc) {
    fs::create_directories(data_);
    std::ofstream(data_ / "tovrani.json", std::ios::binary) << doc;
  }

  fs::path exe_, root_, data_;
};

// The usage text goes to standard error even when help was asked for; only the status tells the
// cases apart, 0 for a request and 2 for no word or an unknown one. Command words are matched
// exactly: "Serve" differs from "serve", and "mcp serve" passed as one argument is not split into
// two words.
TEST_F(ExecutableTest, HelpUnknownAndNoWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"help"}, 0, UsageText()},
      {{"--help", "extra"}, 0, UsageText()},  // further words are ignored
      {{"help", "serve"}, 0, UsageText()},
      {{"help", "x", "y"}, 0, UsageText()},
      {{"-h"}, 0, UsageText()},
      {{}, 2, UsageText()},
      {{"bogus"}, 2, "unknown command: bogus\n\n" + UsageText()},
      {{"Serve"}, 2, "unknown command: Serve\n\n" + UsageText()},
      {{"-HELP"}, 2, "unknown command: -HELP\n\n" + UsageText()},
      {{"mcp serve"}, 2, "unknown command: mcp serve\n\n" + UsageText()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::Join(tc.args, " "));
    Outcome o = Exec(tc.args);
    EXPECT_EQ(o.status, tc.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, tc.err);
  }
}

// The JSON form is compared as text, so key order and the closing newline are part of what is
// fixed. Help for this one command goes to standard output, unlike the general usage text.
TEST_F(ExecutableTest, Version) {
  const std::string json = R"({"release_key":{"present":false},"version":"R4_beta_v0.0.8"})"
                           "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"version"}, "tovrani R4_beta_v0.0.8\n"},
      {{"--version"}, "tovrani R4_beta_v0.0.8\n"},
      {{"version", "--json"}, json},
      {{"-v", "--json"}, json},
      {{"version", "-h"}, "usage:\n  tovrani version\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::Join(tc.args, " "));
    Outcome o = Exec(tc.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, tc.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ExecutableTest, RoutingAndUnavailableCommands) {
  Outcome o = Exec({"agent", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("usage:\n  tovrani agent list ")) << o.out;
  EXPECT_EQ(base::Split(o.out, "\n").size(), 8u);  // "usage:", six lines, final empty

  o = Exec({"update", "--help"});  // no usage line: update answers with its own
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("usage: tovrani update [--check] [--force] [--json]\n")) << o.out;

  o = Exec({"channels", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, ChannelsUsageText());
  // A command given too few words fails with status 1 and the "tovrani: " prefix, as Fail produces
  // it. A word refused by the declared syntax gives status 2 and the command's help, as in the
  // "mcp add" case below.
  o = Exec({"channels", "approve", "telegram"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "tovrani: usage: tovrani channels approve <channel> <CODE>\n");

  o = Exec({"mcp", "register"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "tovrani: usage: tovrani mcp register <claude|codex|gemini>\n");
  o = Exec({"mcp"});  // no sub-word: the server itself, which ends with its input
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  o = Exec({"mcp", "add", "x", "--bogus"});  // a sub-word's words are checked
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tovrani mcp: unknown option \"--bogus\"\n" + *CommandHelp("mcp"));

  o = Exec({"nodes", "-h"});  // no usage line: the command itself is reached and prints its own
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("usage: tovrani nodes <command> [--json]\n")) << o.out;

  // The reaper runs before any start-up step: a bad pid is a usage error and nothing is
  // migrated or created.
  for (const char* pid : {"", "abc", "-4"}) {
    // The empty entry stands for no pid argument at all, not for an empty one.
    o = Exec(pid[0] ? std::vector<std::string>{"__reap", pid} : std::vector<std::string>{"__reap"});
    EXPECT_EQ(o.status, 2) << pid;
  }
  // Exec itself never creates the data folder, so this also covers the commands run earlier in
  // this test: none of them may leave it behind.
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(ExecutableTest, MigrateLegacySettings) {
  // The number is 2^53 + 1, which a double cannot hold: it would come back as 9007199254740992.
  // Finding it unchanged after the migration shows that integers are not passed through floating
  // point.
  const std::string legacy =
      R"({"llamacpp_bin": "/opt/llama-server", "model_url": "http://localhost:11434/api/chat", "api_bind": "127.0.0.1", "n": 9007199254740993})";
  WriteSettings(legacy);

  // version and help leave the file alone.
  for (const char* word : {"version", "help"}) {
    Exec({word});
    EXPECT_EQ(ReadAll(data_ / "tovrani.json"), legacy) << word;
  }
  // The smoke check must not migrate either. Its status is not looked at here, only the file.
  Outcome o = Exec({"mcp", "smoke"});
  EXPECT_EQ(ReadAll(data_ / "tovrani.json"), legacy);

  o = Exec({"migrate"});
  EXPECT_EQ(o.status, 0);
  ASSERT_TRUE(o.out.ends_with("\n"));
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);  // one line
  auto rep = base::json::ParseObject(o.out);
  ASSERT_TRUE(rep) << o.out;
  EXPECT_EQ((*rep)["changed"], true);
  EXPECT_EQ((*rep)["from_schema"], 0);
  EXPECT_EQ((*rep)["to_schema"], 1);
  EXPECT_EQ((*rep)["app_version"], "R4_beta_v0.0.8");
  // The parsed checks above cannot see the order of the keys, so the start of the line is compared
  // as text too.
  EXPECT_TRUE(o.out.starts_with(
      R"({"changed":true,"from_schema":0,"to_schema":1,"app_version":"R4_beta_v0.0.8","backup_path":)"));
  // The report gives the path of the backup, and the backup must match the old file byte for byte,
  // spacing included. The same path has to appear in the message on standard error.
  const std::string backup = (*rep)["backup_path"];
  EXPECT_EQ(ReadAll(backup), legacy);
  EXPECT_EQ(o.err, "tovrani: migrated tovrani.json schema 0→1 (backup: " + backup + ")\n");

  auto settings = base::json::ParseObject(ReadAll(data_ / "tovrani.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["config_schema_version"], 1);
  EXPECT_EQ((*settings)["llama_server_bin"], "/opt/llama-server");
  EXPECT_EQ((*settings)["ollama_url"], "http://localhost:11434");
  EXPECT_EQ((*settings)["network_mode"], "localhost");
  EXPECT_EQ((*settings)["n"].get<int64_t>(), 9007199254740993LL);
  EXPECT_TRUE(fs::exists(data_ / "migration_report.json"));

  // A second run finds schema 1 and changes nothing: the report has no backup_path, standard error
  // is silent, and the history keeps its single entry.
  o = Exec({"migrate"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, R"({"changed":false,"from_schema":1,"to_schema":1,"app_version":"R4_beta_v0.0.8"})"
                   "\n");
  EXPECT_EQ(o.err, "");
  auto state = base::json::ParseObject(ReadAll(data_ / "migration_state.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["history"].size(), 1u);

  // A settings file that does not parse is a warning; the command still runs.
  WriteSettings("[1]");
  // "[1]" is valid JSON but not an object, and it is reported in the same way as a parse error.
  // The report then says schema 0 and unchanged, while the status stays 0.
  o = Exec({"migrate"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.err.starts_with("tovrani: config migration warning: parse ")) << o.err;
  EXPECT_EQ(o.out, R"({"changed":false,"from_schema":0,"to_schema":1,"app_version":"R4_beta_v0.0.8"})"
                   "\n");
}

// The usage lines exactly as the command line must print them.
const char* const kUsageLines[] = {
    R"(  tovrani start                 start Tovrani in the background + open the UI)",
    R"(  tovrani stop                  stop the running Tovrani (and its engine/model servers))",
    R"(  tovrani status                is Tovrani running? show the UI URL)",
    R"(  tovrani serve                 backend + Chat Web UI in the FOREGROUND (HTTP/SSE))",
    R"(  tovrani setup                 guided setup wizard in the terminal (same backend as the Web wizard))",
    R"(  tovrani chat [model] [--tools]  agentic terminal (like Claude Code) — any model; --tools = Brelm tool loop)",
    R"(  tovrani engine start          runtime host: bus + supervisor + brelm/vaulet arms (normally auto-started by serve))",
    R"(  tovrani mcp                   MCP server over stdio)",
    R"(  tovrani mcp smoke [--delegate]  validate this exact binary's MCP schemas and delegate path)",
    R"(  tovrani models                list available models)",
    R"(  tovrani usage [--json|--watch]  Claude/Codex token usage (session + total))",
    R"(  tovrani delegate "<task>"     run the delegate flow in the terminal)",
    R"(  tovrani agent list            list vaulet agents + their effective model/enabled/schedule)",
    R"(  tovrani agent run <name> "<task>"   run one agent turn (persona + memory; no tool surface — use serve for that))",
    R"(  tovrani agent chat <name> "<msg>"   persistent direct chat with an agent — remembers the conversation)",
    R"(  tovrani agent history <name>  print a direct-chat thread)",
    R"(  tovrani agent enable|disable <name>   pause/resume an agent without editing vaulet.json)",
    R"(  tovrani agent set-model <name> <model>   change an agent's model — takes effect on its next run)",
    R"(  tovrani spawn ollama|<gguf>   ensure ollama / spawn a llama-server)",
    R"(  tovrani mcp add <name> -- <cmd> [args…]   connect an external MCP server (local))",
    R"(  tovrani mcp add <name> --url <url>        connect a hosted MCP server)",
    R"(  tovrani mcp add-json [file|-]  paste a server's own {"mcpServers":{…}} block)",
    R"(  tovrani mcp list [--json] | remove <name> | enable <name> | disable <name>)",
    R"(  tovrani doctor                detect GPU + sync with ollama/claude)",
    R"(  tovrani migrate               migrate tovrani.json safely and print the report)",
    R"(  tovrani remote [on|off]       remote access over your tailnet (checks first; off is always allowed))",
    R"(  tovrani uninstall [--yes]     remove Tovrani + its local state (dry run by default))",
    R"(  tovrani version)",
};

// Order and spacing count here as well: the lines are joined with newlines and compared with the
// whole of ChannelsUsageText, after its title and an empty line.
const char* const kChannelsLines[] = {
    R"(  tovrani channels list                              what is available and what is connected)",
    R"(  tovrani channels setup <channel>                   step-by-step instructions for one channel)",
    R"(  tovrani channels pending                           people waiting for your approval)",
    R"(  tovrani channels approved                          people who can talk to Tovrani)",
    R"(  tovrani channels approve <channel> <CODE>          let someone in (the code is in THEIR pairing message))",
    R"(  tovrani channels revoke <channel> <user|@name>     take access away  [--account ID])",
    R"(  tovrani channels groups <channel>                  groups the bot has been spoken to in  [--account ID])",
    R"(  tovrani channels allow-group <channel> <chat-id>   let the bot answer in a group  [--account ID])",
    R"(  tovrani channels deny-group  <channel> <chat-id>   stop answering in a group  [--account ID])",
};

TEST(UsageTest, LayoutAndCommandHelp) {
  std::string want;
  for (const char* line : kUsageLines) want += std::string(line) + "\n";
  const std::string& usage = UsageText();
  const std::string head = "\n\nusage:\n";
  auto at = usage.find(head);
  // This must stop the test, because the offset is used below. Adding to npos would wrap round to
  // a small number and compare the wrong part of the text.
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(usage.starts_with("tovrani — "));
  EXPECT_EQ(usage.find('\n'), at);  // the banner is one line
  EXPECT_EQ(usage.substr(at + head.size()), want);

  // Per-command help is cut out of those very lines.
  std::string mcp_want = "usage:\n";
  // These are zero-based places in kUsageLines: 7 and 8 are "mcp" and "mcp smoke", 19 to 22 the
  // add, add-json and list lines. A usage line inserted above them shifts the numbers here, in the
  // agent range 12 to 17 and in the serve entry 3.
  for (int i : {7, 8, 19, 20, 21, 22}) mcp_want += std::string(kUsageLines[i]) + "\n";
  EXPECT_EQ(CommandHelp("mcp"), std::optional<std::string>(mcp_want));
  std::string agent_want = "usage:\n";
  for (int i = 12; i <= 17; ++i) agent_want += std::string(kUsageLines[i]) + "\n";
  EXPECT_EQ(CommandHelp("agent"), std::optional<std::string>(agent_want));
  EXPECT_EQ(CommandHelp("serve"), std::optional<std::string>("usage:\n" + std::string(kUsageLines[3]) + "\n"));
  EXPECT_EQ(CommandHelp("version"), std::optional<std::string>("usage:\n  tovrani version\n"));
  // A command without a usage line of its own has no help text. "mcp-server" shows that the whole
  // word is compared: it must not pick up the "mcp" lines.
  for (const char* none : {"channels", "update", "help", "mcp-server", "bogus", ""}) {
    EXPECT_FALSE(CommandHelp(none)) << none;
  }

  std::string channels = "tovrani channels — connect Tovrani to the apps you already message in\n\n";
  for (const char* line : kChannelsLines) channels += std::string(line) + "\n";
  EXPECT_EQ(ChannelsUsageText(), channels);
}

// The toolchain folders of the settings reach the command through its variables and the
// program's own search path; the process environment is never written. The command runs in this
// process, its data folder a scratch one given the way serve's --data gives it.
TEST(CommandVarsTest, ToolchainFoldersReachTheCommandNotTheProcess) {
  char tmpl[] = "/tmp/tovrani-cmdvars-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path tools = root / "tools", data = root / "data";
  fs::create_directories(tools);
  fs::create_directories(data);
  // The script's name is meant to exist in the tools folder alone, so finding it proves that this
  // folder was searched. The execute permission set next is needed for it to count as a program.
  std::ofstream(tools / "tv-toolchain-only") << "#!/bin/sh\nexit 0\n";
  fs::permissions(tools / "tv-toolchain-only", fs::perms::owner_all);
  std::ofstream(data / "tovrani.json") << R"({"toolchain_paths":[")" << tools.string() << R"("]})";

  RegisterBuiltinCommands();
  // The command table and the hooks belong to the whole process, so the handler, its syntax and
  // the hooks are copied before they are replaced.
  const VarsHandler serve = *FindCommand("serve");
  const Syntax serve_syntax = *FindSyntax("serve");
  const StartupHooks hooks = Hooks();
  // This hook and the handler below capture locals of the test by reference. They must be out of
  // the global tables before the test returns, or a later run of serve would reach dead variables.
  Hooks().apply_serve_flags = [&data](const Words&, std::map<std::string, std::string, std::less<>>& layer) {
    layer["TOVRANI_DATA_DIR"] = data.string();
    return base::Result<bool>(false);
  };
  std::string command_path;
  bool found_by_own_search = false;
  // In place of the real server this handler records what a command sees. The program lookup has
  // to happen inside it, while the search path set up by Run is in force.
  RegisterCommand("serve", [&](const Words&, const base::env::Vars& vars) {
    command_path = vars.GetOr("PATH");
    found_by_own_search = toolpath::Process().LookPath("tv-toolchain-only").has_value();
    return 0;
  });
  const char* before = ::getenv("PATH");
  // The value is copied, since the pointer from getenv may no longer be valid, or may show a new
  // value, if the environment is changed during Run.
  const std::string process_path = before ? before : "";
  const int status = cmd::Run({"serve"});
  const char* after = ::getenv("PATH");
  // Everything global is put back before the checks, so that a failed one leaves nothing behind
  // for later tests.
  Hooks() = hooks;
  RegisterCommand("serve", serve, serve_syntax);
  toolpath::Process().Configure({}, true);

  EXPECT_EQ(status, 0);
  // The configured folder comes first: with a PATH of "/usr/bin" the command sees
  // "<tools>:/usr/bin". With an empty PATH no colon may follow, because an empty element in a
  // search path means the current directory.
  EXPECT_EQ(command_path, process_path.empty() ? tools.string() : tools.string() + ":" + process_path);
  EXPECT_TRUE(found_by_own_search);
  EXPECT_EQ(after ? std::string(after) : std::string(), process_path);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A command that declares the words it takes refuses an option or a sub-word it does not know,
// its sub-words too: a usage error (status 2) naming the word, then the command's usage, and
// nothing done: nothing on standard output, the data folder (and its settings migration) and the
// home folder untouched. Commands that read their words themselves are the next test's.
TEST_F(ExecutableTest, DeclaredWordsRefuseOthers) {
  RegisterBuiltinCommands();
  const std::vector<std::string> commands = CommandWords();
  // The tests below run over this list, so a short or empty one would let them pass without trying
  // anything.
  ASSERT_GT(commands.size(), 25u);
  for (const std::string& word : commands) {
    const Syntax& syntax = *FindSyntax(word);
    if (syntax.check) continue;
    std::vector<std::vector<std::string>> tries;
    // A command that admits other words is not tried at the top level. A stray plain word is tried
    // only if the command has sub-words or takes no words, since otherwise it would be a proper
    // argument. For the syntax s of SyntaxTest this makes three tries: "--no-such-option",
    // "no-such-subcommand" and "run --no-such-option".
    if (!syntax.others) {
      tries.push_back({word, "--no-such-option"});
      if (!syntax.subs.empty() || syntax.words == 0) tries.push_back({word, "no-such-subcommand"});
    }
    for (const auto& [sub, sub_syntax] : syntax.subs) {
      if (!sub_syntax.check) tries.push_back({word, sub, "--no-such-option"});
    }
    for (const auto& args : tries) {
      SCOPED_TRACE(base::Join(args, " "));
      const Outcome o = Exec(args);
      EXPECT_EQ(o.status, 2) << o.err;
      EXPECT_EQ(o.out, "");
      // Without a newline, first would be the whole text, and the substr after it would start
      // beyond the end and throw.
      ASSERT_NE(o.err.find('\n'), std::string::npos) << o.err;
      const std::string first = o.err.substr(0, o.err.find('\n'));
      const std::string usage = o.err.substr(first.size() + 1);
      // The leading dashes are cut off, "--no-such-option" to "no-such-option", so the message may
      // spell the option with one dash or two.
      EXPECT_NE(first.find(args.back().substr(args.back().find_first_not_of('-'))), std::string::npos) << o.err;
      EXPECT_NE(usage.find("tovrani "), std::string::npos) << o.err;
      // The tries share one scratch folder, so after one of them has created something, the later
      // ones fail here too. The first failure reported names the culprit.
      EXPECT_FALSE(fs::exists(data_));
      EXPECT_TRUE(fs::is_empty(root_ / "home"));
      EXPECT_FALSE(fs::exists(root_ / "config"));
    }
  }
}

// Commands that read their words themselves: what each does with words it does not use (runs
// as if they were absent, or answers in its own words and status). Models are a fake server
// that answers nothing, so a delegate probe or a delegate run would fail.
TEST_F(ExecutableTest, FurtherWordsAsEachCommandReadsThem) {
  auto fake = fakes::FakeModelServer::Start({{"default_reply", {{"events", nlohmann::json::array()}}}});
  ASSERT_TRUE(fake) << fake.error().Message();
  // These reach the child because Exec filters only what it inherits. The URL is known only once
  // the fake server runs.
  const std::vector<std::string> env = {"TOVRANI_MODEL_URL=" + (*fake)->URL(), "TOVRANI_MODEL=m"};
  const std::string version = "tovrani R4_beta_v0.0.8\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty string is the start of any text, so in a row without whole it checks nothing about
    // that stream. Where silence matters, as in the "status" row, whole must be true.
    std::string out, err;  // the start of each
    bool whole = false;    // out and err are the whole texts
  };
  // The rows run in this order on one data folder, so an earlier command's files are there for the
  // later ones.
  const std::vector<Case> cases = {
      {{"mcp", "lsit"}, 0, "", ""},  // the server, which ends with its input
      {{"mcp", "--stdio"}, 0, "", ""},
      {{"mcp-server", "lsit"}, 0, "", ""},
      {{"mcp", "smoke", "x", "--delegate"}, 0, "tovrani MCP smoke passed (", ""},  // the plain check
      {{"channels", "nope"}, 0, ChannelsUsageText(), "", true},
      {{"channels", "list", "--bogus", "extra"}, 0, "", ""},
      {{"engine", "bogus"}, 0, "tovrani engine 0.1.0\n\n  tovrani engine start ", "", false},
      {{"engine", "start", "--nope"}, 2, "", "flag provided but not defined: -nope\n"},
      {{"version", "x"}, 0, version, "", true},
      {{"version", "--json", "x"}, 0, R"({"release_key":{"present":false},"version":"R4_beta_v0.0.8"})", ""},
      {{"doctor", "extra", "--json"}, 0, R"({"arch":"amd64",)", ""},
      {{"chat", "m", "-x"}, 0, "tovrani chat — m   (Ctrl-D to quit)\n\n› ", ""},
      {{"models", "extra"}, 0, "", ""},
      {{"migrate", "extra"}, 0, R"({"changed":)", ""},
      {{"status", "extra"}, 0, "tovrani: stopped\n", "", true},
      {{"stop", "now"}, 0, "tovrani is not running\n", "", true},
      {{"delegate", "--fast", "hi"}, 1, "", "tovrani: delegate: no model answered"},
      {{"agent", "bogus"}, 1, "", "tovrani: agent: unknown subcommand bogus\n", true},
      {{"agent", "run", "nobody", "--fast", "go"}, 1, "", "tovrani: agent run: "},
      {{"setup", "--bogus"}, 1, "", "tovrani: setup: unknown option --bogus\n\nusage: tovrani setup [--force]\n"},
      {{"uninstall", "--bogus"}, 1, "", "tovrani: unknown flag --bogus\n\nusage: tovrani uninstall [flags]\n"},
      {{"update", "foo"}, 2, "", "tovrani update: unknown flag \"foo\"\n", true},
      {{"skill", "--help"}, 2, "", "unknown skill command: --help\n", true},
      {{"skill", "list", "--harness"}, 0, "", ""},
      {{"serve", "--bogus"}, 2, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    const Outcome o = Exec(c.args, env);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.whole) {
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
    } else {
      EXPECT_TRUE(o.out.starts_with(c.out)) << o.out;
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    }
  }
}

// The delegate flow always ends with "done"; a run in which no model wrote a word failed.
TEST_F(ExecutableTest, DelegateFailsWhenNoModelAnswered) {
  auto fake = fakes::FakeModelServer::Start({{"default_reply", {{"events", nlohmann::json::array()}}}});
  ASSERT_TRUE(fake) << fake.error().Message();
  const std::vector<std::string> env = {"TOVRANI_MODEL_URL=" + (*fake)->URL(), "TOVRANI_MODEL=m"};
  Outcome o = Exec({"delegate", "say", "hi"}, env);
  EXPECT_EQ(o.status, 1);
  // Both halves matter: the flow reaches its end and prints "[done]", yet the status is 1 because
  // no text came. The message names the model and address taken from env.
  EXPECT_TRUE(o.out.ends_with("[done]\n")) << o.out;
  EXPECT_EQ(o.err, "tovrani: delegate: no model answered (m at " + (*fake)->URL() + ")\n");

  // The script is swapped in the running server, so its address, and with it env, stays valid. One
  // event with text is enough to turn the same command into a success.
  ASSERT_TRUE((*fake)->SetScript({{"default_reply", {{"events", {{{"text", "hi there"}}}}}}}));
  o = Exec({"delegate", "say", "hi"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("hi there"), std::string::npos) << o.out;
}

// The checks of a command's words, by the syntax it declares.
TEST(SyntaxTest, WordsOptionsSubWordsAndText) {
  // Flags stand alone, while options take a value. The two plain words of "run" include the one
  // that opens the text: in "run bob --account a goes --anything" the words are "bob" and "goes",
  // and from "goes" on nothing is checked as an option.
  const Syntax s{.flags = {"--json"}, .subs = {{"run", {.options = {"--account"}, .words = 2, .text = true}}}};
  const Syntax plain{.flags = {"--json"}, .options = {"--root"}, .words = 1};
  struct Case {
    const Syntax* syntax;
    Words args;
    std::optional<std::string> problem;
  };
  // An option's value may follow as the next word or after "=", but a flag takes none, so
  // "--json=1" is unknown. Flags belong to their level: "--json" is accepted before "run" and
  // refused after it. A command with sub-words may also be given none.
  const std::vector<Case> cases = {
      {&plain, {}, std::nullopt},
      {&plain, {"--json", "x", "--root", "/r"}, std::nullopt},
      {&plain, {"--root=/r", "x"}, std::nullopt},
      {&plain, {"x", "y"}, "unexpected argument \"y\""},
      {&plain, {"--tools"}, "unknown option \"--tools\""},
      {&plain, {"--json=1"}, "unknown option \"--json=1\""},
      {&plain, {"--root"}, "option \"--root\" needs a value"},
      {&plain, {"--", "-x"}, std::nullopt},  // after "--" a word is no option
      {&plain, {"-"}, std::nullopt},         // nor is "-" (standard input)
      {&plain, {"-100123"}, std::nullopt},   // nor a negative number (a group's chat id)
      // Options may follow the words before the text; the text starts at its first plain word.
      {&s, {"run", "bob", "--anything", "goes"}, "unknown option \"--anything\""},
      {&s, {"run", "bob", "--account", "a", "goes", "--anything"}, std::nullopt},
      {&s, {"--json", "run", "--account", "a", "bob"}, std::nullopt},
      {&s, {"run", "--json"}, "unknown option \"--json\""},
      {&s, {"lsit"}, "unknown subcommand \"lsit\""},
      {&s, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    // An empty optional means that the words are acceptable. Otherwise the text must match in
    // full, including the quotes round the offending word.
    EXPECT_EQ(UsageProblem(*c.syntax, c.args), c.problem);
  }
}

TEST(FailTest, ReportsAndReturnsTheFailureStatus) {
  ::testing::internal::CaptureStderr();
  // Fail adds the "tovrani: " prefix and the newline, so callers pass the bare message. Its return
  // value serves as the command's exit status. Fetching the text also ends the capture, which
  // comes before the status check.
  int status = Fail("start: no model");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tovrani: start: no model\n");
  EXPECT_EQ(status, 1);
}

TEST(HelpFlagTest, ExactWords) {
  // The match is exact and case-sensitive: "-help" with one dash counts, "--h" does not, and an
  // empty word is no request for help.
  for (const char* w : {"-h", "help", "-help", "--help"}) EXPECT_TRUE(IsHelpFlag(w)) << w;
  for (const char* w : {"-HELP", "--h", "Help", ""}) EXPECT_FALSE(IsHelpFlag(w)) << w;
}

}  // namespace
}  // namespace tovrani::cmd
