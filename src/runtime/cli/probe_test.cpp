// The wiring probe and the Gemini turn against the fake CLIs: claude in print mode, and gemini, an
// agent built on the published Agent Client Protocol library.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "fakes/cli/fake_cli.hpp"
#include "fakes/test_support.hpp"
#include "net/server.hpp"
#include "runtime/cli/codex.hpp"
#include "runtime/cli/test_util.hpp"
#include "runtime/cli/turn.hpp"

namespace tovrani::runtime::cli {
namespace {

using nlohmann::json;

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    approvals_.handler = [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadAll();
      {
        std::lock_guard lk(mu_);
        asked_.push_back(body ? base::json::Parse(*body).value_or(Json()) : Json());
      }
      w.WriteHeader(200);
      (void)w.Write(R"({"allow":true,"decision":"allow","reason":""})");
    };
    EXPECT_TRUE(approvals_.Listen("127.0.0.1:0"));
    EXPECT_TRUE(approvals_.Start());
  }
  ~ProbeTest() override { approvals_.Stop(); }

  Config config() {
    Config c;
    c.Root = root_.path();
    c.SelfExec = "/opt/tovrani/bin/tovrani";
    c.EnableMCP = true;
    c.ApprovalMode = "full";
    c.Agents = agents_;
    c.MCPEnv = {{"TOVRANI_APPROVAL_URL", "http://" + approvals_.Addr() + "/api/approvals/request"},
                {"TOVRANI_CLOUD_KEY", "sk-probe"}};
    return c;
  }
  std::vector<runtime::Event> gemini(const Config& cfg) {
    base::Chan<runtime::Event> ch(64);
    std::vector<runtime::Message> msgs{{.Role = "user", .Content = "hi"}};
    std::thread t([&] { RunGemini(base::Context::Background(), msgs, ch, cfg); });
    std::vector<runtime::Event> out;
    while (auto ev = ch.Recv()) out.push_back(std::move(*ev));
    t.join();
    return out;
  }
  std::vector<Json> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  json rpc(const std::string& key) {
    for (auto& r : fake_.RPCLog()) {
      if (r.contains(key)) return r[key];
    }
    return nullptr;
  }

  testing::FakeCLI fake_;
  std::shared_ptr<Agents> agents_ = AgentsOf(fake_);
  testing::TempDir root_;
  net::Server approvals_;
  std::mutex mu_;
  std::vector<Json> asked_;
};

TEST_F(ProbeTest, UnknownKindsMissingProgramsAndNoWiring) {
  for (std::string kind : {"cursor", "Claude"}) {
    auto r = Probe(base::Context::Background(), kind, config());
    EXPECT_FALSE(r.Available);
    EXPECT_EQ(r.Detail, kind + " CLI not found on PATH");
  }
  auto off = config();
  off.EnableMCP = false;
  auto r = Probe(base::Context::Background(), "gemini", off);
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.Detail, "Brelm MCP wiring disabled for this spawn");
  EXPECT_TRUE(fake_.Log().empty());

  fake_.HidePrograms();
  r = Probe(base::Context::Background(), "gemini", config());
  EXPECT_FALSE(r.Available);
  EXPECT_EQ(r.Detail, "gemini CLI not found on PATH");
}

TEST_F(ProbeTest, GeminiReachesTheEngineUnderPlanMode) {
  auto cfg = config();
  cfg.SelfExec = testing::FakeCLI::StubMCPServer();
  auto r = Probe(base::Context::Background(), "gemini", cfg);
  EXPECT_TRUE(r.Available);
  EXPECT_TRUE(r.Succeeded) << r.Detail << " " << r.Error;
  EXPECT_EQ(r.Detail, "Brelm MCP connected and callable");
  EXPECT_EQ(r.ToolsSeen, std::vector<std::string>{"tovrani_models (tovrani-engine MCP Server)"});
  auto runs = fake_.Log();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], json({"--experimental-acp", "--approval-mode", "plan"}));
  auto session = rpc("rpc");  // initialize
  EXPECT_EQ(session["method"], "initialize");
  for (auto& rec : fake_.RPCLog()) {
    if (!rec.contains("rpc") || rec["rpc"].value("method", "") != "session/new") continue;
    auto servers = rec["rpc"]["params"]["mcpServers"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["name"], "tovrani-engine");
    EXPECT_EQ(servers[0]["args"], json({"mcp"}));
  }
}

// Each CLI calls tovrani_models on the MCP server its configuration names (the fakes do so for
// real): only a result without an error is a success, whatever the model answers after it.
TEST_F(ProbeTest, OnlyAResultWithoutAnErrorSucceeds) {
  const json claude_call = json::parse(R"({"print": {"stream": {"text": "TOVRANI_PROBE_OK",
      "tools": [{"id": "t1", "name": "mcp__tovrani-engine__tovrani_models"}]}}})");
  const json codex_call = json::parse(R"({"app_server": {"turns": [{"steps": [
      {"mcp_call": "tovrani_models"},
      {"notify": "item/completed", "params": {"item": {"type": "agentMessage", "id": "m1", "text": "TOVRANI_PROBE_OK"}}},
      {"notify": "turn/completed", "params": {"turn": {"status": "completed"}}}]}]}})");
  const std::string ok = "Brelm MCP connected and callable";
  const std::string failed = "MCP tool call came back with an error: tovrani_models failed";
  struct Case {
    std::string kind;
    json scenario;
    bool failing;  // the server fails tovrani_models
    std::string detail;
  } cases[] = {
      {"claude", claude_call, false, ok},
      {"claude", claude_call, true, failed},
      {"codex", codex_call, false, ok},
      {"codex", codex_call, true, failed},
      {"gemini", json::object(), false, ok},
      // Its failed update carries no title: the call is named by its id, or by the permission
      // request that asked about it.
      {"gemini", json::object(), true, failed},
      {"gemini",
       {{"gemini",
         {{"call_id", "c1"},
          {"permission",
           {{"options", {{{"optionId", "a"}, {"kind", "allow_once"}, {"name", "Allow"}}}},
            {"toolCall", {{"toolCallId", "c1"}, {"title", "tovrani_models (tovrani-engine MCP Server)"}}}}}}}},
       true,
       failed},
      // The model answered, so the session worked, but it called nothing.
      {"gemini",
       {{"gemini", {{"tool", ""}}}},
       false,
       "gemini answered without calling tovrani_models — its session did not offer tovrani-engine's tools, or the "
       "model chose not to call them (see `gemini mcp list`)"},
      // Gemini CLI in a folder it does not trust starts no MCP server: the probe says so, and how to
      // trust it; it does not blame the login.
      {"gemini",
       {{"gemini", {{"untrusted", true}}}},
       false,
       "gemini does not trust " + root_.path() +
           ", and in a folder it does not trust it starts no MCP server, tovrani-engine included. To let it, run "
           "`gemini` in that folder and trust it when asked (or use /permissions trust), then probe again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.scenario.dump());
    fake_.Script(c.scenario);
    auto cfg = config();
    cfg.SelfExec = testing::FakeCLI::StubMCPServer();
    if (c.failing) cfg.MCPEnv["STUB_MCP_FAILING"] = "tovrani_models";
    auto r = Probe(base::Context::Background(), c.kind, cfg);
    EXPECT_EQ(r.Detail, c.detail) << r.Error;
    EXPECT_EQ(r.Succeeded, c.detail == ok);
    EXPECT_EQ(r.Error, c.failing ? "tovrani_models failed" : "");
  }
  // Every call reached the server, which answered it.
  int calls = 0;
  for (auto& rec : fake_.RPCLog()) calls += rec.contains("mcp_call") ? 1 : 0;
  EXPECT_EQ(calls, 7);
}

TEST_F(ProbeTest, ClaudeInitWithoutTheEngineTools) {
  fake_.Script(json{
      {"print",
       {{"stdout",
         R"({"type":"system","subtype":"init","tools":["Read"],"mcp_servers":[{"name":"tovrani-engine","status":""}]})"
         "\n"}}}});
  auto r = Probe(base::Context::Background(), "claude", config());
  EXPECT_EQ(r.ServerStatus, "connected");
  EXPECT_FALSE(r.ToolsListed);
  EXPECT_FALSE(r.Called);
  EXPECT_TRUE(base::HasPrefix(r.Detail, "tovrani-engine connected but Claude accepted none of its tools")) << r.Detail;
  auto runs = fake_.Log();
  ASSERT_EQ(runs.size(), 1u);
  std::string argv = runs[0]["argv"].dump();
  EXPECT_TRUE(base::Contains(argv, R"("--permission-mode","plan")")) << argv;
  EXPECT_FALSE(base::Contains(argv, "sk-probe")) << argv;  // the MCP configuration is a file
}

// A logged-out Claude Code 2.1.347 still starts the MCP server and lists its tools in the init
// line; that is no call, and the run's own error is the verdict.
TEST_F(ProbeTest, ALoggedOutClaudeIsNotAnApprovalDenial) {
  fake_.Script(json{{"print",
                     {{"replay", "claude-print-logged-out"},
                      {"stdout", R"({"type":"system","subtype":"init","session_id":"x","tools":["Read",)"
                                 R"("mcp__tovrani-engine__tovrani_models","mcp__tovrani-engine__agent_cards"],)"
                                 R"("mcp_servers":[{"name":"tovrani-engine","status":"connected"}]})"
                                 "\n"}}}});
  auto r = Probe(base::Context::Background(), "claude", config());
  EXPECT_FALSE(r.Called);
  EXPECT_TRUE(r.ToolsSeen.empty());
  EXPECT_TRUE(r.ToolsListed);
  EXPECT_EQ(r.Error, "Not logged in · Please run /login — " + signInAdvice("claude"));
  EXPECT_EQ(r.Detail, "claude could not start a working session: " + r.Error);
}

// Gemini 0.61.0 without credentials refuses session/new (recordings/gemini-acp-logged-out.jsonl).
TEST_F(ProbeTest, ALoggedOutGeminiSaysSo) {
  fake_.Script(json{{"gemini", {{"logged_out", true}}}});
  auto r = Probe(base::Context::Background(), "gemini", config());
  EXPECT_FALSE(r.Called);
  EXPECT_TRUE(base::Contains(r.Error, "Gemini API key is missing or not configured.")) << r.Error;
  EXPECT_TRUE(base::HasPrefix(r.Detail, "gemini could not start a working session: gemini ACP RPC failed: "))
      << r.Detail;
  // Told not to start itself again for a larger heap: one node start, not two, within the limit.
  auto runs = fake_.Log();
  ASSERT_EQ(runs.size(), 1u);
  const json& env = runs[0]["env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "GEMINI_CLI_NO_RELAUNCH"), env.end()) << env.dump();
}

// The probe's limit is its caller's: a CLI that has not answered when it passes is reported as
// timed out, naming the limit, and so is one the limit ended before it could start.
TEST_F(ProbeTest, ATurnPastItsLimitTimesOut) {
  fake_.Script(json{{"gemini", {{"silent", true}}}});
  // The limit runs out once gemini has been asked for a session, however slow its start: the
  // test's trigger stands in for the timer.
  auto [call, end] = base::WithCancel(base::Context::Background());
  bool asked = false;
  std::jthread ender([&, end] {
    asked = tovrani::testing::Eventually([&] {
      for (auto& rec : fake_.RPCLog()) {
        if (rec.contains("rpc") && rec["rpc"].value("method", "") == "session/new") return true;
      }
      return false;
    });
    end.WithCause(base::kDeadlineExceeded);
  });
  auto r = Probe(call, "gemini", config(), std::chrono::hours(1));
  ender.join();
  EXPECT_TRUE(asked);
  EXPECT_FALSE(r.Called);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Detail, "timed out waiting for gemini (1h0m0s)");

  for (std::string kind : {"gemini", "claude"}) {
    auto [ended, cancel] = base::WithCancel(base::Context::Background());
    cancel.WithCause(base::kDeadlineExceeded);
    r = Probe(ended, kind, config());
    EXPECT_EQ(r.Error, "") << kind;
    EXPECT_EQ(r.Detail, "timed out waiting for " + kind + " (25s)");
  }
  EXPECT_EQ(fake_.Log().size(), 1u);  // neither was started
}

TEST(ProbeParseTest, InitEventsAndToolNames) {
  ProbeResult r;
  parseInitEvent(R"({"type":"system","subtype":"init","tools":["mcp__tovrani-engine__grep"],"mcp_servers":[]})", r);
  EXPECT_EQ(r.ServerStatus, "absent");
  EXPECT_TRUE(r.ToolsListed);
  parseInitEvent(R"({"type":"system","subtype":"init","mcp_servers":[{"name":"tovrani-engine","status":"failed"}]})",
                 r);
  EXPECT_EQ(r.ServerStatus, "failed");
  EXPECT_TRUE(r.ToolsListed);  // never goes back
  auto names = extractToolNames(
      "{\"tool\":\"mcp__tovrani-engine__tovrani_models\"}\nnot json tovrani\n{\"name\":\"tovrani_models\"}\n{}\n");
  EXPECT_EQ(names, (std::vector<std::string>{"tovrani_models", "tovrani_models"}));
  // The init line lists tools; it calls none.
  EXPECT_TRUE(extractToolNames(R"({"type":"system","subtype":"init","tools":["mcp__tovrani-engine__tovrani_models"]})")
                  .empty());
  EXPECT_EQ(geminiMode(""), "default");
  EXPECT_EQ(geminiMode("auto"), "auto_edit");
  EXPECT_EQ(geminiMode("full"), "yolo");
}

TEST_F(ProbeTest, GeminiPermissionsAndAnEarlyEnd) {
  // Allowed, but no option of the kind allow_once: cancelled. No title: the default label.
  fake_.Script(json{{"gemini",
                     {{"permission",
                       {{"options", {{{"optionId", "r"}, {"kind", "reject_once"}, {"name", "Reject"}}}},
                        {"toolCall", {{"toolCallId", "c0"}}}}}}}});
  auto evs = gemini(config());
  EXPECT_EQ(rpc("permission"), json({{"outcome", {{"outcome", "cancelled"}}}}));
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0]["label"], "Allow Gemini tool call");
  EXPECT_EQ(asked()[0]["tool"], "gemini.tool");
  EXPECT_EQ(evs.back().Kind, "done");

  fake_.Script(json{{"gemini", {{"exit_after_initialize", true}}}});
  evs = gemini(config());
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[evs.size() - 2].Kind, "error");
  EXPECT_EQ(evs[evs.size() - 2].Detail, "gemini ACP ended before turn completion (startup phase 2)");
  EXPECT_EQ(evs.back().Kind, "done");
}

}  // namespace
}  // namespace tovrani::runtime::cli
