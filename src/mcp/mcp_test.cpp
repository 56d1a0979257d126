/*
 * Checks the MCP server at three levels: the pure helpers, the tool policy and the protocol loop.
 * The helpers are run over tables of inputs and wanted results, on an Env filled in by hand. The
 * loop runs on two pipes with a scripted tool service; a reader thread collects its answer lines,
 * and the tests wait on those lines and on counters instead of sleeping. The last two tests put a
 * local HTTP server in the engine's place and call SessionPolicy directly, to count the fetches
 * and hold one open. Expected replies are mostly whole strings, so key order and escaping are part
 * of what is checked.
 */
#include "mcp/mcp.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/test_support.hpp"
#include "net/server.hpp"

namespace tovrani::mcp {
namespace {

using namespace std::chrono_literals;

TEST(MCPNames, EngineBase) {
  // Without an address from the environment only the engine this data folder runs is asked:
  // the access code never goes to whatever listens on a default port.
  struct Case {
    std::string engine, approval, recorded, want;
  } cases[] = {
      {"http://127.0.0.1:9000/", "", "", "http://127.0.0.1:9000"},
      {"", "http://127.0.0.1:9100/api/approvals/request", "", "http://127.0.0.1:9100"},
      {"", "http://127.0.0.1:9100/approve", "", ""},
      {"", "/api/x", "", ""},  // "/api/" must stand after the first character
      {"", "", "", ""},
      {"", "", "http://127.0.0.1:9200", "http://127.0.0.1:9200"},
  };
  for (const auto& c : cases) {
    Env e;
    e.EngineURL = c.engine;
    e.ApprovalURL = c.approval;
    e.RecordedEngine = c.recorded;
    // The streamed inputs name the failing row, since the table has no labels.
    EXPECT_EQ(EngineBase(e), c.want) << c.engine << " | " << c.approval;
  }
}

TEST(MCPNames, WireNames) {
  EXPECT_EQ(WireName("my-svc", "search"), "ext__my-svc__search");
  // Only the service id is rewritten: the space and the dot in "my svc.v2" each become "-". The
  // tool name passes unchanged, even with "__" in it.
  EXPECT_EQ(WireName("my svc.v2", "a__b"), "ext__my-svc-v2__a__b");
  // After the "ext__" prefix the first "__" ends the service, so "ext__svc__a__b" gives "a__b". An
  // empty service ("ext____x") or an empty tool ("ext__svc__") gives nullopt, as does a name
  // without the prefix.
  struct Case {
    std::string wire;
    std::optional<std::string> tool;
  } cases[] = {
      {"ext__my-svc__search", "search"}, {"ext__svc__a__b", "a__b"},   {"ext____x", std::nullopt},
      {"ext__svc", std::nullopt},        {"ext__svc__", std::nullopt}, {"file_read", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolOfWireName(c.wire), c.tool) << c.wire;
}

TEST(MCPNames, LabelsAndPurposes) {
  // A label shows an argument only when it is a usable string. The blank command and the numeric
  // path both fall back to "Allow" and the tool name, and so does WebFetch, whose url is not
  // shown.
  struct Case {
    std::string tool;
    Json input;
    std::string want;
  } cases[] = {
      {"Bash", {{"command", "ls -la"}}, "Run ls -la"},
      {"run_shell_command", {{"command", "   "}}, "Allow run_shell_command"},
      {"Edit", {{"path", "a.go"}}, "Edit a.go"},
      {"file_write", {{"path", "x.txt"}}, "Write x.txt"},
      {"Write", {{"path", 3}}, "Allow Write"},
      {"WebFetch", {{"url", "u"}}, "Allow WebFetch"},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelForTool(c.tool, c.input), c.want) << c.tool;

  // The 200 letters are cut to 120 and the ellipsis comes on top of them; the line after the
  // newline plays no part.
  EXPECT_EQ(AgentPurpose(std::string(200, 'a') + "\nmore"), std::string(120, 'a') + "…");
  EXPECT_EQ(AgentPurpose("  Reviews code.\nSecond line"), "Reviews code.");
}

TEST(MCPNames, ApprovalDeadlineAndOrigin) {
  // Only a positive whole number counts, and 30 seconds are added to it: "60" gives 90. Zero, a
  // negative number, a word and an empty value all give the default of 330.
  struct Case {
    std::string value;
    int want;
  } cases[] = {{"60", 90}, {"0", 330}, {"-5", 330}, {"soon", 330}, {"", 330}};
  for (const auto& c : cases) {
    Env e;
    e.ApprovalTimeout = c.value;
    EXPECT_EQ(ApprovalDeadline(e).count(), c.want) << c.value;
  }
  // Without a provider "cli" takes its place before the "-cli" suffix, hence the doubled name.
  Env e;
  EXPECT_EQ(ApprovalOrigin(e), "cli-cli");
  e.Provider = "codex";
  EXPECT_EQ(ApprovalOrigin(e), "codex-cli");
}

// The bridges' own replies, written without an engine to ask: their keys in a fixed order.
TEST(MCPBridges, RepliesWithoutAnEngine) {
  // Only the data folder is set, so the agent list has to come from the vaulet files and the other
  // bridges have to fail by themselves.
  testing::TempDir data;
  Env env;
  env.DataDir = data.path();
  EXPECT_EQ(handleAgentList(env),
            R"({"ok":true,"agents":[],"note":"This Tovrani has no agents configured yet. Create one in the Tovrani UI )"
            R"((Agents), or drop a vaulet.json under \u003cdata\u003e/vaulets/\u003cname\u003e/."})");
  // The folder is created after the first listing and the same Env is used again, so the second
  // listing shows that the files are read anew.
  const std::filesystem::path crew = std::filesystem::path(data.path()) / "vaulets" / "crew";
  std::filesystem::create_directories(crew);
  ASSERT_TRUE(base::WriteFileAtomic(crew / "vaulet.json",
                                    R"({"agents":[{"name":"rev","model":"m-1","system":"  Reviews code.\nThen more.",)"
                                    R"("schedule":"@daily"},{"name":"doc","system":""}]})"));
  // "rev" shows the trimmed first line of its system prompt as its purpose. "doc" has no model,
  // schedule or prompt: the model stays as an empty string, while the other two keys are left out.
  // Neither file entry says whether it is enabled, and both count as enabled.
  EXPECT_EQ(handleAgentList(env),
            R"({"ok":true,"count":2,"agents":[{"name":"rev","model":"m-1","enabled":true,"schedule":"@daily",)"
            R"("purpose":"Reviews code."},{"name":"doc","model":"","enabled":true}]})");

  // The missing task is reported before the missing engine, so the caller learns what it can
  // correct itself.
  CallOutcome failed = handleInvokeAgent(env, Json{{"name", "rev"}});
  EXPECT_TRUE(failed.Failed);
  EXPECT_EQ(failed.Text, R"({"ok":false,"error":"invoke_agent needs both name and task"})");
  // The approval bridge reports its own failure as a well-formed denial, so a call that cannot be
  // approved is refused.
  EXPECT_EQ(approvalPrompt(env, Json{{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}),
            R"({"behavior":"deny","message":"Tovrani approval bridge failed: approval URL is not configured"})");
}

TEST(MCPPolicy, Judgement) {
  // An engine policy works as an allow list for service tools, an offline one only as a list of
  // refusals. That is why "time_now", named in neither, is refused under the first, while
  // "file_read" passes under the second. "ext__my-svc__search" passes because its tool part,
  // "search", is in Allowed.
  Policy engine;
  engine.Source = "engine";
  engine.Allowed = {"search"};
  engine.Denied = {{"file_write", "no writes here"}, {"invoke_agent", "tools are off for this chat"}};
  Policy offline;
  offline.Source = "offline-file";
  offline.Denied = {{"file_write", "off"}};
  struct Case {
    const Policy* p;
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {&engine, "tovrani_models", std::nullopt},
      {&engine, "approval_prompt", std::nullopt},
      {&engine, "ext__my-svc__search", std::nullopt},
      {&engine, "file_write", "no writes here"},
      // The engine lists its services' tools; the server's own it denies by name or allows.
      {&engine, "tovrani_chat", std::nullopt},
      {&engine, "agent_list", std::nullopt},
      {&engine, "invoke_agent", "tools are off for this chat"},
      {&engine, "time_now", "tool \"time_now\" is not available to this session"},
      {&offline, "file_write", "off"},
      {&offline, "file_read", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(*c.p, c.name), c.want) << c.name;

  testing::TempDir dir;
  // The number among the names is skipped without spoiling the rest of the file, so one refusal
  // remains.
  dir.File("disabled_tools.json", R"({"disabled":["file_write",7]})");
  Policy p = OfflinePolicy(dir.path());
  EXPECT_EQ(p.Source, "offline-file");
  ASSERT_EQ(p.Denied.size(), 1u);
  EXPECT_EQ(p.Denied["file_write"], "tool \"file_write\" is turned off on the Brelm page");
  // Without a switches file nothing is refused: a missing file means no tool was turned off.
  EXPECT_TRUE(OfflinePolicy(dir.path() + "/missing").Denied.empty());
}

TEST(MCPService, GateAndScopes) {
  // Modes are matched exactly, letter case included, and an unknown or empty one denies. "ask"
  // runs at once only for claude, whose own prompt has asked the user already.
  struct Case {
    std::string mode, provider;
    std::string_view want;
  } cases[] = {
      {"auto", "", brelm::kRun},
      {"full", "codex", brelm::kRun},
      {"ask", "claude", brelm::kRun},
      {"Auto", "", brelm::kDeny},
      {"sandbox", "", brelm::kDeny},
      {"allow", "", brelm::kDeny},
      {"", "", brelm::kDeny},
      // Under "ask" without Claude Code's own prompt, the engine is asked; with no approval URL
      // that fails, and a failure refuses.
      {"ask", "codex", brelm::kDeny},
  };
  for (const auto& c : cases) {
    Env e;
    e.Approval = c.mode;
    e.Provider = c.provider;
    EXPECT_EQ(mcpGate(e)->Check("Write x", "", ""), c.want) << c.mode << "/" << c.provider;
  }

  testing::TempDir dir;
  // This first text lacks the "path:" kind, so its line cannot become a scope, although the folder
  // exists.
  auto lines = mcpTrustedScopes(dir.path() + " rw\n\nnocolon\n");
  auto ok = mcpTrustedScopes("path:" + dir.path() + " rw\n\nnocolon\n");
  ASSERT_EQ(ok.Usable.size(), 1u);
  EXPECT_EQ(ok.Usable[0].Kind, "path");
  EXPECT_EQ(ok.Usable[0].Access, "rw");
  EXPECT_EQ(ok.Usable[0].Source, "vaulet");
  // The blank line is in neither list; only a line with content that does not parse is reported,
  // together with its error.
  ASSERT_EQ(ok.Unusable.size(), 1u);
  EXPECT_EQ(ok.Unusable[0], "nocolon (expected \"<kind>:<value>\")");
  EXPECT_EQ(lines.Usable.size(), 0u);
}

// ---------------------------------------------------------------- the protocol loop

// A server on a pipe pair with a scripted in-process service.
class Loop : public ::testing::Test {
 protected:
  // Starts the server with its input and output on pipes. The handler, the clients and the reader
  // thread share mu_ and cv_, so one condition variable reports both new answer lines and the
  // progress of slow calls.
  void SetUp() override {
    ASSERT_EQ(::pipe(out_), 0);
    svc_ = std::make_shared<ToolService>();
    svc_->Tools = {{"slow", "waits", R"({"type":"object"})", std::nullopt},
                   {"boom", "throws", R"({"type":"object"})", std::nullopt},
                   {"file_write", "writes", R"({"type":"object"})", std::nullopt},
                   {"fails", "fails", R"({"type":"object"})", std::nullopt}};
    svc_->Handler = [this](const base::Context& ctx, const std::string& tool, const Json& args) -> Json {
      // The exception has to end as a failed tool result. The quotes in its text also test the
      // escaping, as the text is JSON placed inside JSON.
      if (tool == "boom") throw std::runtime_error("bad \"input\"");
      if (tool == "fails") return Json{{"error", "no such file"}, {"path", "a"}};
      if (tool == "slow") {
        // The callback takes mu_ before it notifies. Otherwise a cancellation falling between the
        // check of the condition and the sleep would go unnoticed. It is registered before this
        // thread locks mu_, so it can run at any moment without blocking on its own caller.
        auto wake = ctx.OnDone([this] {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        ++started_;
        cv_.notify_all();
        cv_.wait_for(lk, 30s, [&] { return released_ > 0 || ctx.Done(); });
        // One release lets one call go. A cancelled call that finds no release leaves the count at
        // zero, so it takes nothing from the others.
        if (released_ > 0) --released_;
        ++returned_;
        cv_.notify_all();
        // mu_ is given up before the callback is removed, so that a callback running just then can
        // still lock it and finish.
        lk.unlock();
        ctx.RemoveOnDone(wake);
        return Json{{"ok", true}, {"n", args.value("n", 0)}};
      }
      return Json{{"ok", true}, {"error", " "}};
    };
    server_ = std::make_unique<Server>();
    // Connections to this address are refused, so the policy falls back to the switches file in
    // data_.
    env_.EngineURL = no_engine_.URL();
    env_.Data = data_.path();
    // The lambda reads env_ at call time, so a test can change a field in its body, provided it
    // does so before its first Send.
    server_->GetEnv = [this] { return env_; };
    server_->Service = [this] { return std::shared_ptr<const ToolService>(svc_); };
    reader_ = std::jthread([this] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(out_[0], chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one; an unfinished line stays in buf until
        // its newline arrives.
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
          std::lock_guard lk(mu_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
    });
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    in_ = in[1];
    // The descriptor is copied into the thread because the array ends with SetUp. The thread
    // closes the read end, while in_ stays with the fixture as the write end.
    loop_ = std::jthread([this, fd = in[0]] {
      server_->ServeOn(fd, out_[1]);
      ::close(fd);
    });
  }
  // The order matters. Slow calls are released first so that none holds up the end, then closing
  // in_ ends the input and lets ServeOn return. The server is destroyed before out_[1] is closed,
  // because its workers may still write there. Closing out_[1] then gives the reader its end of
  // file, and only after its join can the read end go.
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      released_ = 1000;
    }
    cv_.notify_all();
    ::close(in_);
    loop_.join();
    server_.reset();
    ::close(out_[1]);
    reader_.join();
    ::close(out_[0]);
  }
  void Send(const std::string& line) {
    ASSERT_EQ(::write(in_, (line + "\n").data(), line.size() + 1), line.size() + 1);
  }
  // The first line that contains needle, waiting for it.
  std::string Await(const std::string& needle) {
    // The search starts from the first line each time, so answers may be awaited in a different
    // order from their arrival. After 30 seconds the result is an empty string, which fails the
    // caller's comparison.
    std::unique_lock lk(mu_);
    std::string found;
    cv_.wait_for(lk, 30s, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Looks once without waiting. A false result means something only after a later answer has been
  // awaited.
  bool Seen(const std::string& needle) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // The condition is evaluated with mu_ held: it may read the counters directly but must not lock
  // mu_ itself.
  void WaitFor(std::function<bool()> f) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 30s, f));
  }

  testing::TempDir data_;
  testing::RefusedPort no_engine_;  // nobody answers at the engine's address
  Env env_;
  std::shared_ptr<ToolService> svc_;
  std::unique_ptr<Server> server_;
  int out_[2]{};
  int in_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Guarded by mu_: slow calls begun, slow calls finished, and releases not yet taken.
  int started_ = 0, returned_ = 0, released_ = 0;
  // Declared last, so that the threads are destroyed, and thereby joined, before the mutex and the
  // lines they use.
  std::jthread reader_, loop_;
};

TEST_F(Loop, AnswersEchoRawIdsParseErrorsAndSkipTheRest) {
  // The id has to come back as 1.50; passed through a number it would turn into 1.5. The protocol
  // version asked for is unknown to the server, which answers with its own.
  Send(R"({"jsonrpc":"2.0","id":1.50,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
  Send("{not json");
  Send(R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])");
  Send(R"({"jsonrpc":"2.0","id":"x","method":"ping"})");
  Send(R"({"jsonrpc":"2.0","method":"bogus/notice"})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"boom"}})");
  Send(R"({"jsonrpc":"2.0","id":7,"method":"bogus/method"})");
  Send(R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"nope"}})");
  Send(R"({"jsonrpc":"2.0","id":9})");
  Send(R"({"jsonrpc":"2.0","id":"m","method":5})");
  Send(R"({"jsonrpc":"2.0","id":11,"result":{}})");
  Send(R"({"jsonrpc":"2.0","id":"end","method":"ping"})");
  std::string init = Await(R"("id":1.50)");
  EXPECT_NE(init.find(R"("protocolVersion":"2024-11-05")"), std::string::npos) << init;
  EXPECT_NE(init.find(R"("serverInfo":{"name":"tovrani-engine","version":)"), std::string::npos) << init;
  EXPECT_EQ(Await(R"("id":"x")"), R"({"jsonrpc":"2.0","id":"x","result":{}})");
  EXPECT_EQ(Await(R"("id":7,)"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: bogus/method"}})");
  EXPECT_EQ(Await(R"("id":"q")"),
            R"({"jsonrpc":"2.0","id":"q","error":{"code":-32602,"message":"unknown tool: nope"}})");
  // The line that does not parse is answered as such, and the lines after it are read on.
  EXPECT_EQ(Await(R"("id":null)"), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // A request without a usable method is refused under its own id.
  EXPECT_EQ(Await(R"("id":9,)"), R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid Request"}})");
  EXPECT_EQ(Await(R"("id":"m")"), R"({"jsonrpc":"2.0","id":"m","error":{"code":-32600,"message":"Invalid Request"}})");
  Await(R"("id":"end")");
  // The reader thread is still running, so the lines are read under the lock. Await would lock mu_
  // again and must not be called from here on.
  std::lock_guard lk(mu_);
  // The batch, the stray response and every message without an id (notifications, a call nobody
  // could receive the answer of) got nothing.
  for (const auto& l : lines_) {
    EXPECT_NE(l.find(R"("id":)"), std::string::npos) << l;
    EXPECT_EQ(l.find(R"("id":11)"), std::string::npos) << l;
  }
  // Thirteen lines were sent and eight answered: ids 1.50, null, "x", 7, "q", 9, "m" and "end".
  EXPECT_EQ(lines_.size(), 8u);
}

TEST_F(Loop, ResultsFailuresAndFaults) {
  Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"boom","arguments":{}}})");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fails"}})");
  // An array in place of the arguments object does not keep the call from reaching the handler. In
  // the answer "error" stands before "ok" because the JSON object sorts its keys.
  Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"file_write","arguments":[1]}})");
  EXPECT_EQ(
      Await(R"("id":1,)"),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"tool panicked: bad \\\"input\\\"\"}"}],"isError":true}})");
  EXPECT_EQ(
      Await(R"("id":2,)"),
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"error\":\"no such file\",\"path\":\"a\"}"}],"isError":true}})");
  // A blank error is no failure.
  EXPECT_EQ(
      Await(R"("id":3,)"),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"error\":\" \",\"ok\":true}"}]}})");
}

TEST_F(Loop, EightAtOnceListAnsweredMeanwhileCancelledNeverAnswered) {
  // One call more than kMaxConcurrentCalls. Each carries its number as id and argument, so the
  // answers can be told apart.
  for (int i = 1; i <= 9; ++i) {
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"slow","arguments":{"n":)" + std::to_string(i) + "}}}");
  }
  WaitFor([&] { return started_ == 8; });
  // All eight places are taken by now, so an answer to this shows that the input is still being
  // read.
  Send(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})");
  std::string list = Await(R"("id":"list")");
  EXPECT_NE(
      list.find(
          R"({"name":"file_write","description":"writes","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":false,"destructiveHint":true}})"),
      std::string::npos)
      << list;
  EXPECT_NE(
      list.find(
          R"("name":"slow","description":"waits","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true,"destructiveHint":false})"),
      std::string::npos);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(started_, 8);  // the ninth waits for a place
  }
  // The cancellation names a call by its request id. The second one, for id 42, matches no call
  // and must do no harm.
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}})");
  WaitFor([&] { return started_ == 9 && returned_ == 1; });  // the cancelled call gave its place up
  {
    std::lock_guard lk(mu_);
    // Exactly enough for the calls left: nine began and one was cancelled. With fewer, the last
    // would sit out its 30 seconds.
    released_ = 8;
  }
  cv_.notify_all();
  WaitFor([&] { return returned_ == 9; });
  // The comma after the number keeps id 1 from matching an id such as 11.
  for (int i : {1, 2, 4, 5, 6, 7, 8, 9}) Await(R"("id":)" + std::to_string(i) + ",");
  Send(R"({"jsonrpc":"2.0","id":9})");
  Send(R"({"jsonrpc":"2.0","id":"m","method":5})");
  Send(R"({"jsonrpc":"2.0","id":11,"result":{}})");
  Send(R"({"jsonrpc":"2.0","id":"end","method":"ping"})");
  Await(R"("id":"end")");
  // The handler of the cancelled call did return a result, which must be dropped. The "end" answer
  // awaited just before gives a stray reply time to show up.
  EXPECT_FALSE(Seen(R"("id":3,)"));
}

TEST_F(Loop, MutedListsNothingAndRefusesEverything) {
  env_.Muted = true;
  Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // The approval prompt passes even under an engine policy that does not list it, so its refusal
  // here shows that muting stands above the policy.
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"approval_prompt","arguments":{}}})");
  EXPECT_EQ(Await(R"("id":1,)"), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
  EXPECT_NE(Await(R"("id":2,)").find(R"(this Tovrani server is muted for this session)"), std::string::npos);
}

TEST_F(Loop, OfflinePolicyFiltersAndMarksTheModelTools) {
  // Written before the first request, since the policy that request loads is then kept for 10
  // seconds.
  data_.File("disabled_tools.json", R"({"disabled":["file_write"]})");
  Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"file_write","arguments":{}}})");
  std::string list = Await(R"("id":1,)");
  EXPECT_EQ(list.find(R"("name":"file_write")"), std::string::npos);
  EXPECT_NE(list.find("Tovrani can use. [offline policy: Tovrani engine unreachable — Brelm toggles only]"),
            std::string::npos);
  // A refusal by policy is a failed tool result with the reason in it, not a protocol error like
  // the one for an unknown tool.
  EXPECT_EQ(
      Await(R"("id":2,)"),
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"error\":\"tool \\\"file_write\\\" is turned off on the Brelm page\"}"}],"isError":true}})");
}

// The policy is asked for by every list and call, fetched at most once per 10 s, and fetched
// anew when it has aged; a fetch that fails falls back to the switches file.
TEST(MCPPolicy, CachedTenSecondsAndFetchedOnce) {
  testing::TempDir data;
  std::mutex mu;
  std::vector<std::string> queries;
  std::atomic<int> status{200};
  net::Server srv([&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lk(mu);
      queries.push_back(r.raw_query);
    }
    std::this_thread::sleep_for(50ms);  // concurrent askers arrive while this fetch runs
    w.WriteHeader(status.load());
    (void)w.Write(R"({"tools":["tovrani_models"],"denied":{"file_write":"no"}})");
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());

  Server server;
  Env env;
  env.EngineURL = "http://" + srv.Addr();
  env.Data = data.path();
  env.Session = "s-1";
  server.GetEnv = [&] { return env; };
  // Seconds on the server's clock, moved by the test alone. Atomic because the asker threads read
  // it through Now.
  std::atomic<int64_t> at{0};
  server.Now = [&] { return base::Clock::time_point(std::chrono::seconds(1000 + at.load())); };

  std::vector<std::jthread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] { EXPECT_EQ(server.SessionPolicy(base::Context::Background()).Source, "engine"); });
  }
  // Destroying the jthreads joins them, so all four have their policy before the clock moves. At 9
  // the policy is still young enough; at 10 it is not.
  askers.clear();
  at = 9;
  Policy p = server.SessionPolicy(base::Context::Background());
  EXPECT_EQ(Refusal(p, "file_write"), "no");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0], "session=s-1");
  }
  // An aged policy is fetched anew; a fetch that fails keeps what the engine decided rather
  // than falling back to the looser switches file.
  at = 10;
  status = 500;
  // Falling back to this file would show twice: file_write would be permitted, and time_now would
  // be refused with the text about the Brelm page.
  data.File("disabled_tools.json", R"({"disabled":["time_now"]})");
  p = server.SessionPolicy(base::Context::Background());
  EXPECT_EQ(p.Source, "engine");
  EXPECT_EQ(Refusal(p, "file_write"), "no");
  EXPECT_EQ(Refusal(p, "time_now"), "tool \"time_now\" is not available to this session");
  std::lock_guard lk(mu);
  // The failed fetch did reach the engine once and was not repeated within the call.
  EXPECT_EQ(queries.size(), 2u);
}

// A caller cancelled while the policy is fetched does not end the fetch: the engine's answer
// arrives and is kept, and a caller that stops waiting gets none of the engine's tools.
TEST(MCPPolicy, CancelledCallerLeavesTheFetchAlone) {
  testing::TempDir data;
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  // Holds the answer back until the test releases it, so both cancellations happen while the fetch
  // is surely open.
  net::Server srv([&](net::ResponseWriter& w, net::Request&) {
    std::unique_lock lk(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    (void)w.Write(R"({"tools":["time_now"],"denied":{"file_write":"denied by the engine"}})");
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());
  Server server;
  Env env;
  env.EngineURL = "http://" + srv.Addr();
  env.Data = data.path();
  server.GetEnv = [&] { return env; };

  auto [first_ctx, cancel_first] = base::WithCancel(base::Context::Background());
  auto [second_ctx, cancel_second] = base::WithCancel(base::Context::Background());
  std::optional<Policy> first, second;
  std::jthread fetcher([&, c = first_ctx] { first = server.SessionPolicy(c); });
  {
    std::unique_lock lk(mu);
    // Waits until the request has reached the engine, so that the second caller finds a fetch
    // already running.
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return arrived; }));
  }
  std::jthread waiter([&, c = second_ctx] { second = server.SessionPolicy(c); });
  cancel_second();
  // The join comes while the engine is still held, so it can end only if the cancelled waiter
  // returns without the answer.
  waiter.join();
  // Cancelled before the release: if the fetch depended on its caller's context, it would end here
  // without the engine's policy.
  cancel_first();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  fetcher.join();
  ASSERT_TRUE(first && second);
  // The engine's answer permits time_now, so this refusal shows that the waiter got a stricter
  // policy instead of a guess.
  EXPECT_EQ(Refusal(*second, "time_now"), "tool \"time_now\" is not available to this session");
  EXPECT_EQ(first->Source, "engine");
  Policy kept = server.SessionPolicy(base::Context::Background());
  EXPECT_EQ(kept.Source, "engine");
  EXPECT_EQ(Refusal(kept, "file_write"), "denied by the engine");
  EXPECT_FALSE(Refusal(kept, "time_now"));
}

}  // namespace
}  // namespace tovrani::mcp
