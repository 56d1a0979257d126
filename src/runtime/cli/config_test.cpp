// Turn configuration: environments, flags, the owner-only MCP file, the approval bridge against
// a loopback endpoint, the effort gate, file-change events, failure texts and MCP health.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "fakes/cli/fake_cli.hpp"
#include "fakes/test_support.hpp"
#include "net/server.hpp"
#include "runtime/cli/cli.hpp"
#include "runtime/cli/test_util.hpp"
#include "runtime/cli/turn.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::runtime::cli {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

// Exactly these variables, as a host hands them to its agents.
base::env::Vars Only(std::map<std::string, std::string, std::less<>> vars) {
  return base::env::Vars::Fixed(std::move(vars));
}

// Agents over exactly these variables, with a search path over them.
std::shared_ptr<Agents> WithVars(std::map<std::string, std::string, std::less<>> vars) {
  // The same variables feed both the world and its search path, so a lookup cannot see a PATH that
  // differs from the one the agents have.
  const auto v = Only(std::move(vars));
  return std::make_shared<Agents>(HostHooks{}, Runtimes{}, nullptr, World{v, toolpath::Over(v)});
}

// A configuration whose agents carry the host's hooks h.
std::shared_ptr<Agents> WithHost(HostHooks h) { return std::make_shared<Agents>(std::move(h)); }

// Gives nullopt for a missing name, which differs from an entry with an empty value. The "=" in
// the prefix keeps "PATH" from matching a longer name such as "PATHS".
std::optional<std::string> entry(const std::vector<std::string>& env, const std::string& name) {
  std::optional<std::string> out;
  for (const auto& e : env) {
    if (base::HasPrefix(e, name + "=")) out = e.substr(name.size() + 1);  // the last one wins
  }
  return out;
}

// There are no Agents here, so preAllowed() is empty and the prompt tool is the only entry after
// the flag.
TEST(ConfigTest, EmptyModeAsksAndRequestsThePromptTool) {
  Config cfg;
  EXPECT_EQ(cfg.approval(), "ask");
  EXPECT_EQ(cfg.mcpEnv().at("TOVRANI_MCP_APPROVAL"), "ask");
  EXPECT_EQ(cfg.claudePermissionMode(), "default");
  EXPECT_TRUE(cfg.claudeNeedsPromptTool());
  EXPECT_EQ(cfg.claudeToolFlags(),
            (std::vector<std::string>{"--allowedTools", "mcp__tovrani-engine__approval_prompt"}));
}

TEST(ConfigTest, ModesTable) {
  struct Case {
    std::string mode, permission;
    bool prompt_tool;
    std::string shell_request, own_request;
  };
  // The last two columns differ only for "auto", where a harness tool falls back to "ask". The
  // "weird" row pins the unknown mode: it gets the "default" permission and no prompt tool, yet
  // reaches the request unchanged.
  const std::vector<Case> cases = {
      {"ask", "default", true, "ask", "ask"},
      {"auto", "acceptEdits", true, "ask", "auto"},
      {"full", "bypassPermissions", false, "full", "full"},
      {"sandbox", "plan", false, "sandbox", "sandbox"},
      {"weird", "default", false, "weird", "weird"},
  };
  for (const auto& c : cases) {
    Config cfg{.ApprovalMode = c.mode};
    EXPECT_EQ(cfg.claudePermissionMode(), c.permission) << c.mode;
    EXPECT_EQ(cfg.claudeNeedsPromptTool(), c.prompt_tool) << c.mode;
    EXPECT_EQ(cfg.approvalRequestMode("Bash"), c.shell_request) << c.mode;
    EXPECT_EQ(cfg.approvalRequestMode("mcp__tovrani-engine__file_write"), c.own_request) << c.mode;
  }
}

// Runs one configuration through three modes, so the differences in the flags come from
// ApprovalMode alone. The hook returns bare names and the flags must carry them with the prefix.
TEST(ConfigTest, ToolFlagsFollowThePreAllowHook) {
  std::string asked_for;
  Config cfg{.SessionKey = "s1", .Agents = WithHost({.PreAllow = [&](const std::string& s) {
                                   asked_for = s;
                                   return std::vector<std::string>{"file_read", "grep"};
                                 }})};
  EXPECT_EQ(cfg.claudeToolFlags(),
            (std::vector<std::string>{"--allowedTools", "mcp__tovrani-engine__file_read", "mcp__tovrani-engine__grep",
                                      "mcp__tovrani-engine__approval_prompt"}));
  EXPECT_EQ(asked_for, "s1");
  // Sandbox mode keeps the hook's tools and drops only approval_prompt.
  cfg.ApprovalMode = "sandbox";
  EXPECT_EQ(cfg.claudeToolFlags(), (std::vector<std::string>{"--allowedTools", "mcp__tovrani-engine__file_read",
                                                             "mcp__tovrani-engine__grep"}));
  // The wildcard replaces the list, so neither file_read nor grep may appear beside it.
  cfg.ApprovalMode = "full";
  EXPECT_EQ(cfg.claudeToolFlags(), (std::vector<std::string>{"--allowedTools", "mcp__tovrani-engine__*"}));
}

// Covers both ways of having no hook: no Agents at all, and Agents whose PreAllow is unset.
// Calling an empty std::function would throw, so both must be caught before the call.
TEST(ConfigTest, NoHookNoPreAllowedTools) {
  EXPECT_TRUE(Config{}.preAllowed().empty());
  EXPECT_TRUE(Config{.Agents = WithHost({})}.preAllowed().empty());
}

// MCPEnv carries "full" while the configuration says "auto"; the configured mode has to win, or a
// copied variable could widen what the MCP server may do. TOVRANI_MODEL_URL has no counterpart in
// the configuration and passes through.
TEST(ConfigTest, MCPEnvSetsItsOwnEntriesOverCopiedOnes) {
  Config cfg{.Root = "/proj",
             .MCPEnv = {{"TOVRANI_MODEL_URL", "http://m"}, {"TOVRANI_MCP_APPROVAL", "full"}},
             .ApprovalMode = "auto",
             .TrustedScopes = {"path:/b rw", "host:a.example", "path:/a ro"},
             .SessionKey = "sess",
             .Provider = "codex",
             .DataDir = "  /data/t  "};
  auto env = cfg.mcpEnv();
  EXPECT_EQ(env.at("TOVRANI_MODEL_URL"), "http://m");
  EXPECT_EQ(env.at("TOVRANI_MCP_APPROVAL"), "auto");
  // The scopes were given as /b, host, /a and come out sorted, one to a line.
  EXPECT_EQ(env.at("TOVRANI_MCP_SCOPES"), "host:a.example\npath:/a ro\npath:/b rw");
  EXPECT_EQ(env.at("TOVRANI_APPROVAL_SESSION"), "sess");
  EXPECT_EQ(env.at("TOVRANI_CLI_PROVIDER"), "codex");
  EXPECT_EQ(env.at("TOVRANI_MCP_ROOT"), "/proj");
  EXPECT_EQ(env.at("TOVRANI_DATA_DIR"), "/data/t");

  // Comparing the whole map shows that empty settings leave their names out, where a lookup by
  // name would miss an extra entry with an empty value.
  auto bare = Config{}.mcpEnv();
  EXPECT_EQ(bare, (std::map<std::string, std::string>{{"TOVRANI_MCP_APPROVAL", "ask"}}));
}

// The host's file views read the trusted scopes; without them no folder is writable.
TEST(ConfigTest, WritableRootsThroughTheHostsViews) {
  Config cfg{.TrustedScopes = {"path:/z rw", "path:/a ro"}};
  EXPECT_TRUE(cfg.writableRoots().empty());
  cfg.Agents = WithHost({.Files = TestFileViews()});
  // Of the two scopes only "path:/z rw" grants writing; "path:/a ro" adds no root.
  EXPECT_EQ(cfg.writableRoots(), (std::vector<std::string>{"/z"}));
}

// The inherited environment clashes with the configuration twice: on the model URL, which is
// replaced, and on MCP_TOOL_TIMEOUT, where the 12 seconds from TOVRANI_CLI_TOOL_TIMEOUT_S must win
// over the inherited 5.
TEST(ConfigTest, ProcessEnvReplacesInheritedAndEndsWithTimeouts) {
  Config cfg{.MCPEnv = {{"TOVRANI_MODEL_URL", "http://new"}},
             .Agents = WithVars({{"TOVRANI_MODEL_URL", "http://old"},
                                 {"MCP_TOOL_TIMEOUT", "5"},
                                 {"TOVRANI_CLI_TOOL_TIMEOUT_S", "12"},
                                 {"PATH", "/usr/bin:/bin"}})};
  auto env = cfg.processEnv();
  // The count is needed because entry() returns the last match and would hide an old value left
  // earlier in the list.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return base::HasPrefix(e, "TOVRANI_MODEL_URL="); }), 1);
  EXPECT_EQ(entry(env, "TOVRANI_MODEL_URL"), "http://new");
  EXPECT_EQ(entry(env, "MCP_TOOL_TIMEOUT"), "12000");
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "MCP_TOOL_TIMEOUT=12000");
  EXPECT_EQ(env.back(), "MCP_TIMEOUT=60000");
  EXPECT_EQ(entry(env, "PATH"), "/usr/bin:/bin");  // the rest of the agents' environment stays
}

TEST(ConfigTest, BadToolTimeoutGivesTheDefault) {
  // " 7 " is the one good value, since the text is trimmed before parsing. The others are zero,
  // negative, not a number, empty or followed by a unit, and each falls back to 900.
  for (const char* v : {"0", "-3", "abc", "", "12s", " 7 "}) {
    const Config cfg{.Agents = WithVars({{"TOVRANI_CLI_TOOL_TIMEOUT_S", v}})};
    int64_t want = std::string(v) == " 7 " ? 7 : 900;
    EXPECT_EQ(cfg.ToolTimeoutS(), want) << v;
    EXPECT_EQ(entry(cfg.processEnv(), "MCP_TOOL_TIMEOUT"), std::to_string(want * 1000)) << v;
  }
}

TEST(ConfigTest, MCPConfigJSONAndItsOwnerOnlyFile) {
  EXPECT_EQ(Config{.SelfExec = "/bin/tovrani"}.mcpConfigJSON(), "");  // MCP not enabled
  EXPECT_EQ(Config{.EnableMCP = true}.mcpConfigJSON(), "");           // no executable

  Config cfg{.SelfExec = "/bin/tovrani",
             .EnableMCP = true,
             .MCPEnv = {{"TOVRANI_CLOUD_KEY", "sk-secret-value"}},
             .Provider = "claude"};
  // The text is compared exactly, so the order of keys counts: the environment names come out
  // sorted, with TOVRANI_CLI_PROVIDER ahead of TOVRANI_CLOUD_KEY.
  EXPECT_EQ(
      cfg.mcpConfigJSON(),
      R"({"mcpServers":{"tovrani-engine":{"args":["mcp"],"command":"/bin/tovrani","env":{)"
      R"("TOVRANI_CLI_PROVIDER":"claude","TOVRANI_CLOUD_KEY":"sk-secret-value","TOVRANI_MCP_APPROVAL":"ask"}}}})");

  // Both names are declared outside the block so that the folder can be looked up again after its
  // owner is gone.
  std::string dir, path;
  {
    auto file = MCPConfigFile::Write(cfg);
    ASSERT_TRUE(file) << file.error().Message();
    path = file->Path();
    dir = fs::path(path).parent_path().string();
    // lstat examines the entry itself and would not follow a symbolic link. The 0777 mask strips
    // the file type, leaving the permission bits to compare.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(base::ReadFile(path).value_or(""), cfg.mcpConfigJSON());
    // From here two objects exist but only moved owns the folder. It is destroyed first at the end
    // of the block and deletes the folder; the emptied source then has nothing to remove.
    MCPConfigFile moved = std::move(*file);
    EXPECT_EQ(moved.Path(), path);
  }
  EXPECT_FALSE(fs::exists(dir));
  // With MCP off, Write succeeds and gives an empty path, so a caller has to test Path() as well
  // as the result.
  auto none = MCPConfigFile::Write(Config{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Path(), "");
}

TEST(ConfigTest, SecretNamesAndNoSecretInArguments) {
  for (const char* n : {"TOVRANI_CLOUD_KEY", "OPENAI_API_KEY", "GH_TOKEN", "client_secret"}) {
    EXPECT_TRUE(IsSecretEnvName(n)) << n;
  }
  // These hold KEY or TOKEN somewhere, or no such word at all, but none ends in one of the secret
  // suffixes.
  for (const char* n : {"TOVRANI_MODEL_URL", "KEYBOARD", "PATH", "TOKENS_USED"}) EXPECT_FALSE(IsSecretEnvName(n)) << n;

  auto agents = WithHost({.PreAllow = [](const std::string&) { return std::vector<std::string>{"file_read"}; }});
  // The empty mode stands for "ask", so these four cover every mode the configuration knows by
  // name.
  for (const char* mode : {"", "auto", "full", "sandbox"}) {
    Config cfg{.SelfExec = "/bin/tovrani",
               .EnableMCP = true,
               .MCPEnv = {{"TOVRANI_CLOUD_KEY", "sk-secret-value"}, {"GH_TOKEN", "ghp-value"}},
               .ApprovalMode = mode,
               .Agents = agents};
    // Command lines can usually be read by other processes on the machine, so the values may
    // travel only inside the owner-only file and never in a flag.
    for (const auto& word : cfg.claudeToolFlags()) {
      EXPECT_FALSE(base::Contains(word, "sk-secret-value") || base::Contains(word, "ghp-value")) << word;
    }
    auto file = MCPConfigFile::Write(cfg);
    ASSERT_TRUE(file);
    EXPECT_FALSE(base::Contains(file->Path(), "secret"));
  }
}

// ---- approval bridge ----

class FakeApprovals {
 public:
  // The handler is set before the server starts, so the first request already finds it. Port 0
  // lets the system choose a free port, and URL() builds the address from the one actually bound.
  FakeApprovals() {
    server_.handler = [this](net::ResponseWriter& w, net::Request& r) { serve(w, r); };
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(server_.Start());
  }
  // The handler captures this, so the server is stopped before the members it writes to are
  // destroyed.
  ~FakeApprovals() { server_.Stop(); }
  std::string URL() const { return "http://" + server_.Addr() + "/api/approvals/request"; }

  // serve() reads status and reply without taking mu_, so a test changes them only between
  // requests. The lock covers just what serve() records.
  int status = 200;
  std::string reply = R"({"allow":true,"decision":"allow","reason":"ok by user"})";
  Json last() {
    std::lock_guard lk(mu_);
    return last_;
  }
  std::string content_type() {
    std::lock_guard lk(mu_);
    return content_type_;
  }

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadAll();
    {
      // The request is recorded before the response is written, so a test that has its answer can
      // read last() at once without waiting. The lock ends with the block and is not held during
      // network output.
      std::lock_guard lk(mu_);
      // A body that cannot be read or parsed is stored as null, so a bad request never leaves the
      // previous one in place to satisfy a check.
      last_ = body ? base::json::Parse(*body).value_or(Json()) : Json();
      content_type_ = r.header.Get("Content-Type");
    }
    w.WriteHeader(status);
    (void)w.Write(reply);
  }

  net::Server server_;
  std::mutex mu_;
  Json last_;
  std::string content_type_;
};

TEST(ApprovalBridgeTest, AsksTheEngineAndReadsTheDecision) {
  testing::TempDir root;
  FakeApprovals fake;
  // The URL is wrapped in blanks on purpose: the request only arrives if askTovrani trims it. Root
  // is a real folder because the change previews are computed under it.
  Config cfg{.Root = root.path(),
             .MCPEnv = {{"TOVRANI_APPROVAL_URL", "  " + fake.URL() + " "}},
             .ApprovalMode = "auto",
             .SessionKey = "s9",
             .Provider = "claude",
             .Agents = WithHost({.Files = TestFileViews()})};
  Json args{{"path", "new.txt"}, {"content", "hello\n"}};
  auto d = askTovrani(base::Context::Background(), "Write", "Claude wants to use Write", args, cfg);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->allow);
  EXPECT_EQ(d->reason, "ok by user");
  Json sent = fake.last();
  EXPECT_EQ(sent["label"], "Claude wants to use Write");
  EXPECT_EQ(sent["tool"], "Write");
  EXPECT_EQ(sent["args"], args);
  // The origin is built from Provider: "claude" becomes "claude-cli".
  EXPECT_EQ(sent["origin"], "claude-cli");
  EXPECT_EQ(sent["session"], "s9");
  EXPECT_EQ(sent["mode"], "ask");  // the harness's own tool under "auto" goes to the user
  EXPECT_EQ(fake.content_type(), "application/json");

  // A file tool's call carries the previews of its changes, computed under Root by the host's views.
  ASSERT_TRUE(askTovrani(base::Context::Background(), "file_write", "write", args, cfg));
  ASSERT_TRUE(fake.last().contains("changes")) << fake.last().dump();
  EXPECT_EQ(fake.last()["changes"][0]["path"], "new.txt");
  EXPECT_EQ(fake.last()["changes"][0]["root"], root.path());

  // The program's own tool carries "auto"; a call without file changes sends no "changes".
  ASSERT_TRUE(askTovrani(base::Context::Background(), "mcp__tovrani-engine__grep", "grep", Json{{"q", "x"}}, cfg));
  EXPECT_EQ(fake.last()["mode"], "auto");
  EXPECT_FALSE(fake.last().contains("changes"));
}

// Each case must give an error and not a decision, so that a broken bridge can never be taken for
// an approval or a refusal by the user.
TEST(ApprovalBridgeTest, FailuresAreErrors) {
  FakeApprovals fake;
  Config cfg{.MCPEnv = {{"TOVRANI_APPROVAL_URL", fake.URL()}}, .Provider = "codex"};
  auto ctx = base::Context::Background();

  auto unset = askTovrani(ctx, "t", "l", Json::object(), Config{});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "Tovrani approval URL is not configured");

  fake.status = 500;
  // The expected 4094 letters show that the cut comes before the trim: the first 4096 bytes hold
  // two blanks and 4094 x's, and trimming then removes the blanks. Trimming first would leave
  // 4096.
  fake.reply = "  " + std::string(5000, 'x') + "\n";
  auto e500 = askTovrani(ctx, "t", "l", Json::object(), cfg);
  ASSERT_FALSE(e500);
  EXPECT_EQ(e500.error().Message(), "approval HTTP 500: " + std::string(4094, 'x'));

  fake.status = 200;
  // A status of 200 is not enough; the body must parse before a decision is read from it.
  fake.reply = "not json";
  EXPECT_FALSE(askTovrani(ctx, "t", "l", Json::object(), cfg));

  testing::RefusedPort dead;
  cfg.MCPEnv["TOVRANI_APPROVAL_URL"] = dead.URL() + "/api/approvals/request";
  EXPECT_FALSE(askTovrani(ctx, "t", "l", Json::object(), cfg));
}

// The bridge waits longer than the configured approval time: 60 gives 90 seconds. Zero, negative,
// unreadable and unset values all give 330.
TEST(ApprovalBridgeTest, TimeoutFromTheEnvironment) {
  for (auto [v, want] : std::vector<std::pair<const char*, int>>{{"60", 90}, {"0", 330}, {"x", 330}, {"-1", 330}}) {
    EXPECT_EQ(approvalBridgeTimeout(Only({{"TOVRANI_APPROVAL_TIMEOUT_S", v}})), std::chrono::seconds(want)) << v;
  }
  EXPECT_EQ(approvalBridgeTimeout(Only({})), std::chrono::seconds(330));
}

// ---- effort gate ----

TEST(EffortGateTest, Table) {
  struct Case {
    std::string effort;
    EffortVerdict verdict;
    std::string want;
    std::string note;  // "" for none
  };
  // The first row pairs an empty effort with a refusing verdict, so the test would fail if the
  // check were consulted. The third is accepted with a reason: the effort stays and the reason
  // becomes a note. The last is refused, which empties the effort and explains the fallback.
  const std::vector<Case> cases = {
      {"", {false, "never asked"}, "", ""},
      {"high", {true, ""}, "high", ""},
      {"high", {true, "could not confirm"}, "high", "codex: could not confirm"},
      {"ultra",
       {false, "not offered"},
       "",
       "codex: not offered — running at the harness's own default effort instead. Pick a listed level in the model "
       "settings to change it."},
  };
  for (const auto& c : cases) {
    int calls = 0;
    EffortCheckFunc check = [&](const base::Context&, const std::string& h, const std::string& m,
                                const std::string& e) {
      ++calls;
      EXPECT_EQ(h, "codex");
      EXPECT_EQ(m, "gpt-5");
      EXPECT_EQ(e, c.effort);
      return c.verdict;
    };
    // The queue has room to spare, so gateEffort can send its note although nobody is reading yet.
    base::Chan<runtime::Event> ch(8);
    EXPECT_EQ(gateEffort(base::Context::Background(), "codex", "gpt-5", c.effort, &ch, check), c.want) << c.effort;
    EXPECT_EQ(calls, c.effort.empty() ? 0 : 1);
    // TryRecv returns at once when the queue is empty, which lets the rows without a note be
    // checked without blocking.
    auto ev = ch.TryRecv();
    if (c.note.empty()) {
      EXPECT_FALSE(ev.has_value()) << c.effort;
      continue;
    }
    ASSERT_TRUE(ev.has_value()) << c.effort;
    EXPECT_EQ(ev->Kind, "status");
    EXPECT_EQ(ev->State, "note");
    EXPECT_EQ(ev->Detail, c.note);
    // Without a queue the answer is the same and nothing is sent.
    EXPECT_EQ(gateEffort(base::Context::Background(), "codex", "gpt-5", c.effort, nullptr, check), c.want);
  }
}

TEST(EffortGateTest, DefaultCheckAsksTheInstalledCLI) {
  testing::FakeCLI cli;
  // The fake answers the probe value with its version and the list "low, high", and any other
  // effort with a plain error. The exit code is 1 both times, so the levels have to be read from
  // stderr.
  cli.Script({{"effort",
               {{"__tovrani_probe__", {{"stdout", "2.1.7\n"}, {"stderr", "Valid values: low, high.\n"}, {"exit", 1}}},
                {"*", {{"stderr", "unknown --effort value\n"}, {"exit", 1}}}}}});
  const auto path = toolpath::Over(cli.Vars());
  clicaps::Prober prober;  // runs the fakes with their own variables
  prober.Runner = std::make_shared<clicaps::ExecRunner>(path);
  // The check and the prober share one search path over the fake's variables, so a CLI really
  // installed on the machine cannot influence the result.
  const EffortCheckFunc check = installedEffortCheck(*path, prober);
  base::Chan<runtime::Event> ch(4);
  EXPECT_EQ(gateEffort(base::Context::Background(), "claude", "", "max", &ch, check), "");
  auto ev = ch.TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(base::HasPrefix(ev->Detail, "claude: reasoning effort \"max\" is not offered by your installed claude"))
      << ev->Detail;
  // The listed level is "high"; "High" is accepted and handed back in the caller's spelling, so
  // the match ignores case without rewriting the value.
  EXPECT_EQ(gateEffort(base::Context::Background(), "claude", "", "High", &ch, check), "High");
  cli.HidePrograms();  // no CLI: the effort goes through as asked
  EXPECT_EQ(gateEffort(base::Context::Background(), "codex", "gpt-5", "max", &ch, check), "max");
  // The note for "max" was taken above, so an empty queue shows that neither the accepted level
  // nor the missing CLI produced another.
  EXPECT_FALSE(ch.TryRecv().has_value());
}

// ---- file changes ----

TEST(FileChangeEventsTest, OneEventPerChangeWithADiff) {
  const Config cfg{.Agents = WithHost({.Files = TestFileViews()})};
  Json args{{"changes", Json::array({Json{{"path", "x.txt"}, {"kind", "add"}, {"diff", "+x\n"}},
                                     Json{{"path", "b"}, {"diff", "  \n"}}})}};
  auto evs = fileChangeEvents(cfg, "apply", "call-1", args);
  ASSERT_EQ(evs.size(), 1u);  // a blank diff makes no event
  EXPECT_EQ(evs[0].Kind, "file_change");
  // The event is named "file_change" although the call came from "apply"; ToolID is what ties it
  // back to that call.
  EXPECT_EQ(evs[0].Tool, "file_change");
  EXPECT_EQ(evs[0].ToolID, "call-1");
  EXPECT_EQ(evs[0].Args, (Json{{"path", "x.txt"}, {"kind", "add"}, {"diff", "+x\n"}}));

  // Without the host's views there are no events.
  EXPECT_TRUE(fileChangeEvents(Config{}, "apply", "c", args).empty());
}

// ---- failure texts ----

TEST(FailureTextTest, ClassifyAppendsAdviceOnce) {
  // The blanks and the line break around the message go before the advice is added, so the dash
  // follows the text directly.
  std::string once = classifyCLIError("claude", "  Error: not logged in \n");
  EXPECT_EQ(once, "Error: not logged in — run `claude` in a terminal and complete `/login`, then retry");
  // Feeding the result back in must change nothing, since one message may be classified more than
  // once on its way to the user.
  EXPECT_EQ(classifyCLIError("claude", once), once);
  EXPECT_EQ(classifyCLIError("codex", "HTTP 401"), "HTTP 401 — run `codex login` in a terminal, then retry");
  EXPECT_EQ(classifyCLIError("codex", "disk full"), "disk full");
  EXPECT_EQ(classifyCLIError("codex", "   "), "");
  // A harness without its own login command still gets general advice, and "OAuth" alone is enough
  // to count as a login problem. "disk full" above gets none.
  EXPECT_EQ(classifyCLIError("other", "OAuth refresh failed"),
            "OAuth refresh failed — log the CLI back in from a terminal, then retry");
}

TEST(FailureTextTest, EmptyTurnAndAPIErrors) {
  EXPECT_EQ(emptyTurnFailure("claude", "error_during_execution", "boom"),
            "turn failed with no output (error_during_execution) — this usually means the claude CLI is logged out "
            "or its credentials expired: run `claude` in a terminal and complete `/login`, then retry\nlast stderr "
            "from the sidecar:\nboom");
  // With no subtype and no stderr, both the parentheses and the closing stderr section disappear,
  // leaving no empty frames in the message.
  EXPECT_EQ(emptyTurnFailure("codex", "", ""),
            "turn failed with no output — this usually means the codex CLI is logged out or its credentials "
            "expired: run `codex login` in a terminal, then retry");

  // No message was supplied, so the text is built from the kind, with its underscore shown as a
  // blank. In the next case a message exists and replaces that opening, followed by the model in
  // brackets.
  EXPECT_EQ(apiErrorReason("claude", "server_error", "", ""),
            "the API call failed (server error) — the provider is failing on its side; retrying shortly usually "
            "clears it.");
  EXPECT_EQ(apiErrorReason("codex", "unauthorized", "bad creds", "gpt-5"),
            "bad creds [model: gpt-5] — run `codex login` in a terminal, then retry");
  EXPECT_EQ(apiErrorReason("codex", "", "", ""), "the API call failed (unknown)");
  EXPECT_EQ(apiErrorReason("codex", "Rate_Limit", "x", ""), "x");  // kinds match exactly

  // The delay is in milliseconds: 1500 reads as 1.5s. Attempt 0 drops the attempt count, and a
  // delay of 0 drops the waiting time.
  EXPECT_EQ(apiRetryNotice("rate_limit", 2, 5, 1500), "rate limit — retrying (attempt 2 of 5) in 1.5s");
  EXPECT_EQ(apiRetryNotice("rate_limit", 0, 5, 1500), "rate limit — retrying in 1.5s");
  EXPECT_EQ(apiRetryNotice("", 1, 3, 0), "unknown — retrying (attempt 1 of 3)");
}

// ---- MCP health ----

TEST(MCPHealthTest, OneRecordPerHarnessTheLastWins) {
  const std::string harness = "health-test-harness";
  // The records belong to this Agents object, so the test starts with an empty book whatever other
  // tests have recorded.
  auto agents = std::make_shared<Agents>();
  // These two lambdas shadow the free functions so that the calls below need not repeat agents;
  // the null case still has to name cli::recordMCPHealth in full.
  auto LastMCPHealth = [&](const std::string& h) { return agents->health->Last(h); };
  auto recordMCPHealth = [&](auto&&... a) { cli::recordMCPHealth(agents, a...); };
  cli::recordMCPHealth(nullptr, harness, "tovrani-engine", "connected", "no book: nothing kept");
  EXPECT_FALSE(LastMCPHealth(harness).has_value());
  // A record without a server or without a status is dropped, so it cannot create an entry for the
  // harness.
  recordMCPHealth(harness, "", "connected", "ignored");
  recordMCPHealth(harness, "tovrani-engine", "", "ignored");
  EXPECT_FALSE(LastMCPHealth(harness).has_value());

  // Taken before recording, this gives a lower bound for the time stamp; equality is allowed
  // because the clock may not advance between the two calls.
  auto before = std::chrono::system_clock::now();
  recordMCPHealth(harness, "tovrani-engine", "connected", "tool call dispatched");
  auto h = LastMCPHealth(harness);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->server, "tovrani-engine");
  EXPECT_EQ(h->detail, "tool call dispatched");
  EXPECT_GE(h->at, before);
  // The key is the harness and not the server, so a failure of another server replaces the earlier
  // "connected" record.
  recordMCPHealth(harness, "other-server", "failed", "");
  h = LastMCPHealth(harness);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->server, "other-server");
  EXPECT_EQ(h->status, "failed");
}

}  // namespace
}  // namespace tovrani::runtime::cli
