// The Codex runtime against the fake app-server (tests/fakes/cli/codex), which speaks the
// JSON-RPC of the real one and runs a scripted turn per turn/start.
#include "runtime/cli/codex.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "fakes/cli/fake_cli.hpp"
#include "fakes/test_support.hpp"
#include "net/server.hpp"
#include "runtime/cli/test_util.hpp"
#include "runtime/cli/transport.hpp"

namespace tovrani::runtime::cli {
namespace {

using nlohmann::json;

// An engine's approval and question endpoints: a fixed reply each, the last body kept.
class FakeEngine {
 public:
  // The handler runs on the server's side while a test may call bodies(), hence the lock. A path
  // containing "questions" gets the question reply, any other path the approval reply. A body that
  // is not JSON is kept as null, so the number of bodies still equals the number of requests.
  FakeEngine() {
    server_.handler = [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadAll();
      std::string reply;
      {
        std::lock_guard lk(mu_);
        bodies_[r.path].push_back(body ? base::json::Parse(*body).value_or(Json()) : Json());
        reply = base::Contains(r.path, "questions") ? question : approval;
      }
      w.WriteHeader(200);
      (void)w.Write(reply);
    };
    // Port 0 lets the system pick a free port; URL() asks the server for the chosen one.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    EXPECT_TRUE(server_.Start());
  }
  ~FakeEngine() { server_.Stop(); }
  std::string URL(const std::string& path) const { return "http://" + server_.Addr() + path; }
  std::vector<Json> bodies(const std::string& path) {
    std::lock_guard lk(mu_);
    return bodies_[path];
  }
  // The defaults refuse and answer nothing, so a test that needs an approval or an answer has to
  // set the reply before its turn.
  std::string approval = R"({"allow":false,"decision":"deny","reason":"no"})";
  std::string question = R"({"answered":false})";

 private:
  net::Server server_;
  std::mutex mu_;
  std::map<std::string, std::vector<Json>> bodies_;
};

// Runs turns through runCodex with a fake child, a fake engine and a temporary root. Each test has
// its own session keys, since the registry of warm children is shared by the whole process and is
// looked up by key.
class CodexTest : public ::testing::Test {
 protected:
  // Warm children outlive their turns, so they are stopped while the fake, the root and the engine
  // they use still exist.
  void TearDown() override { StopAllCodexServers(); }

  Config config(const std::string& session) {
    Config c;
    c.Root = root_.path();
    c.SelfExec = "/opt/tovrani/bin/tovrani";
    c.EnableMCP = true;
    c.SessionKey = session;
    c.Provider = "codex";
    c.Agents = agents_;
    c.MCPEnv = {{"TOVRANI_APPROVAL_URL", engine_.URL("/api/approvals/request")},
                {"TOVRANI_QUESTION_URL", engine_.URL("/api/questions/ask")}};
    return c;
  }

  // runCodex gets its own thread because the channel holds 64 events: the caller drains it at the
  // same time, so a longer turn is not held up. The loop ends when the channel is closed and
  // empty, and the thread is joined after that.
  std::vector<runtime::Event> turn(const Config& cfg, const base::Context& ctx = base::Context::Background(),
                                   codexLimits limits = {},
                                   std::vector<runtime::Message> msgs = {{.Role = "user", .Content = "hello"}}) {
    base::Chan<runtime::Event> ch(64);
    std::thread t([&] { runCodex(ctx, msgs, ch, cfg, limits); });
    std::vector<runtime::Event> out;
    while (auto ev = ch.Recv()) out.push_back(std::move(*ev));
    t.join();
    return out;
  }

  static std::string answer(const std::vector<runtime::Event>& evs) {
    std::string out;
    for (const auto& e : evs) {
      if (e.Kind == "token") out += e.Delta;
    }
    return out;
  }
  // The first event of the kind, or null. The pointer goes into evs and dies with it, so the
  // vector has to be kept in a variable.
  static const runtime::Event* find(const std::vector<runtime::Event>& evs, const std::string& kind) {
    for (const auto& e : evs) {
      if (e.Kind == kind) return &e;
    }
    return nullptr;
  }
  // Reads the fake's log, which spans the children started so far in the test: a count here
  // includes earlier turns and replaced children.
  std::vector<json> rpcs(const std::string& method) {
    std::vector<json> out;
    for (auto& r : fake_.RPCLog()) {
      if (r["rpc"].value("method", "") == method) out.push_back(r["rpc"]);
    }
    return out;
  }
  // A logged message without a method is the runtime's answer to a request from the fake.
  std::vector<json> responses() {
    std::vector<json> out;
    for (auto& r : fake_.RPCLog()) {
      if (!r["rpc"].contains("method")) out.push_back(r["rpc"]);
    }
    return out;
  }
  void script(const char* app_server) { fake_.Script(json{{"app_server", json::parse(app_server)}}); }

  // agents_ is built from fake_, so fake_ has to stay declared before it.
  testing::FakeCLI fake_;
  std::shared_ptr<Agents> agents_ = AgentsOf(fake_);
  testing::TempDir root_;
  FakeEngine engine_;
};

TEST(CodexArgsTest, CommandLineAndSignature) {
  testing::FakeCLI fake;
  Config c{.Root = "/w",
           .SelfExec = "C:\\Tovrani\\tovrani.exe",
           .EnableMCP = true,
           .MCPEnv = {{"TOVRANI_CLOUD_KEY", "sk-live"}, {"TOVRANI_MODEL_URL", "http://m"}, {"EMPTY", ""}},
           .TrustedScopes = {"path:/srv/a\\b rw"},
           .Model = "gpt-5",
           .ReasoningEffort = "high",
           .Agents = AgentsOf(fake)};
  auto args = codexAppServerArgs(c);
  ASSERT_GE(args.size(), 12u);
  // Each setting is a "-c" followed by its assignment, so the assignments sit at the odd
  // positions: 1 for the model, 3 for the effort, 5 for the roots.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-c", "model=gpt-5", "-c", "model_reasoning_effort=high"}));
  // The scope "path:/srv/a\b rw" yields the root /srv/a\b, and quoting doubles its backslash.
  EXPECT_EQ(args[5], R"(sandbox_workspace_write.writable_roots=["/srv/a\\b"])");
  EXPECT_EQ(args[7], R"(mcp_servers.tovrani-engine.command="C:\\Tovrani\\tovrani.exe")");
  EXPECT_EQ(args[9], R"(mcp_servers.tovrani-engine.args=["mcp"])");
  EXPECT_EQ(args[11], "mcp_servers.tovrani-engine.tool_timeout_sec=900");
  EXPECT_EQ(args[13], "mcp_servers.tovrani-engine.startup_timeout_sec=60");
  EXPECT_EQ(args.back(), "app-server");
  std::string all = base::Join(args, " ");
  // The secret's value must stay off the command line while its name goes into env_vars; the plain
  // variable keeps its value and the empty one is left out.
  EXPECT_FALSE(base::Contains(all, "sk-live")) << all;
  EXPECT_TRUE(base::Contains(all, R"(mcp_servers.tovrani-engine.env_vars=["TOVRANI_CLOUD_KEY"])")) << all;
  EXPECT_TRUE(base::Contains(all, R"(mcp_servers.tovrani-engine.env.TOVRANI_MODEL_URL="http://m")")) << all;
  EXPECT_FALSE(base::Contains(all, "env.EMPTY")) << all;

  auto sig = codexSpawnSig(args, c);
  Config other = c;
  other.Model = "o3";
  // The model sits at position 1 in both signatures, so that pair is the first difference.
  EXPECT_EQ(firstSigDiff(sig, codexSpawnSig(codexAppServerArgs(other), other)), R"("model=gpt-5" -> "model=o3")");
  other = c;
  other.MCPEnv["TOVRANI_CLOUD_KEY"] = "sk-other";
  auto diff = firstSigDiff(sig, codexSpawnSig(codexAppServerArgs(other), other));
  // The arguments are equal here, as they hold just the name of the secret. The change is found in
  // the environment part at the end of the signature, and both values are hidden.
  EXPECT_EQ(diff, "TOVRANI_CLOUD_KEY=<redacted> -> TOVRANI_CLOUD_KEY=<redacted>");
  // The explicit lengths keep the NUL bytes, at which a plain literal would end. The shared
  // component is equal, so the counts 2 and 1 are reported.
  EXPECT_EQ(firstSigDiff(std::string("a\0b\0", 4), std::string("a\0", 2)), "component count 2 -> 1");
  // 100 and 101 characters that differ after the 80th: both are cut at 80, so the two sides read
  // alike although the signatures differ.
  std::string long_a(100, 'a'), long_b = long_a + "b";
  EXPECT_EQ(firstSigDiff(long_a + '\0', long_b + '\0'),
            "\"" + std::string(80, 'a') + "\"… -> \"" + std::string(80, 'a') + "\"…");
}

// Durations above zero are used as given, so "1h30m" is 90 minutes; zero, a negative value and
// text that is no duration fall back to 30 minutes.
TEST(CodexArgsTest, IdleTTL) {
  testing::FakeCLI env;
  struct Case {
    std::string v;
    std::chrono::milliseconds want;
  } cases[] = {{"90s", std::chrono::seconds(90)},
               {"1h30m", std::chrono::minutes(90)},
               {"0", std::chrono::minutes(30)},
               {"-5s", std::chrono::minutes(30)},
               {"soon", std::chrono::minutes(30)}};
  for (const auto& c : cases) {
    env.Set("TOVRANI_CODEX_IDLE_TTL", c.v);
    EXPECT_EQ(codexIdleTTL(env.Vars()), c.want) << c.v;
  }
}

// Two turns share one child and one thread, and a third with another model must get a new child.
// The secret is set in the environment and in MCPEnv, so the test can check that the child has the
// variable while its arguments lack the value.
TEST_F(CodexTest, WarmChildServesTwoTurnsAndAModelChangeReplacesIt) {
  fake_.Set("TOVRANI_CLOUD_KEY", "sk-never-on-argv");
  auto cfg = config("s1");
  cfg.MCPEnv["TOVRANI_CLOUD_KEY"] = "sk-never-on-argv";
  auto first = turn(cfg);
  std::vector<runtime::Message> more{{.Role = "user", .Content = "hello"},
                                     {.Role = "assistant", .Content = "hi"},
                                     {.Role = "user", .Content = "again"}};
  auto second = turn(cfg, base::Context::Background(), {}, more);
  EXPECT_EQ(answer(first), "hi");
  EXPECT_EQ(answer(second), "hi");
  ASSERT_NE(find(second, "done"), nullptr);
  EXPECT_EQ(find(second, "done")->SessionID, "T1");
  bool warm = false;
  for (const auto& e : second) warm |= e.Detail == "codex app-server (warm)";
  EXPECT_TRUE(warm);

  auto runs = fake_.Log();
  ASSERT_EQ(runs.size(), 1u);
  // dump() escapes quotes, so the expected text holds \" where the argument has a plain quote.
  std::string argv = runs[0]["argv"].dump();
  EXPECT_TRUE(base::Contains(argv, R"(mcp_servers.tovrani-engine.command=\"/opt/tovrani/bin/tovrani\")")) << argv;
  EXPECT_EQ(runs[0]["argv"].back(), "app-server");
  EXPECT_FALSE(base::Contains(argv, "sk-never-on-argv"));
  auto env = runs[0]["env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "TOVRANI_CLOUD_KEY"), env.end());
  // The warm child still has the thread, so the second turn neither starts nor resumes one.
  EXPECT_EQ(rpcs("thread/start").size(), 1u);
  EXPECT_EQ(rpcs("thread/resume").size(), 0u);
  EXPECT_EQ(rpcs("turn/start").size(), 2u);

  // No model was set before, so the new setting moves the other arguments by two, and position 1
  // changes from an mcp_servers assignment to "model=o3".
  cfg.Model = "o3";
  ::testing::internal::CaptureStderr();
  auto third = turn(cfg);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer(third), "hi");
  EXPECT_EQ(fake_.Log().size(), 2u);
  EXPECT_TRUE(base::Contains(log, "codex[s1]: replacing app-server (spawn config changed: \"mcp_servers.")) << log;
  EXPECT_TRUE(base::Contains(log, "-> \"model=o3\")")) << log;
}

TEST_F(CodexTest, ApprovalsElicitationsAndQuestionsReachTheEngine) {
  engine_.question = R"({"answered":true,"answers":[{"selected":["yes"],"text":" more "}]})";
  // Ids 7 to 10 arrive during the turn, id 11 a moment after turn/completed, when the turn slot is
  // empty.
  script(R"({"turns": [{"steps": [
    {"request": "item/commandExecution/requestApproval", "id": 7, "params": {"itemId": "c1", "command": "rm -rf x"}},
    {"request": "mcpServer/elicitation/request", "id": 8, "params": {"serverName": "tovrani-engine"}},
    {"request": "mcpServer/elicitation/request", "id": 9, "params": {"serverName": "other"}},
    {"request": "item/tool/requestUserInput", "id": 10, "params": {"questions": [
      {"id": "q1", "header": "H", "question": "Sure?", "options": [{"label": "yes"}]},
      {"id": "q2", "question": "And?"}]}},
    {"notify": "turn/completed", "params": {"turn": {"status": "completed"}}},
    {"sleep": 0.3},
    {"request": "item/commandExecution/requestApproval", "id": 11, "params": {"itemId": "c1", "command": "rm -rf x"}}
  ]}]})");
  auto evs = turn(config("s2"));
  ASSERT_NE(find(evs, "tool_call"), nullptr);
  EXPECT_EQ(find(evs, "tool_call")->Tool, "codex.command");
  auto posted = engine_.bodies("/api/approvals/request");
  ASSERT_EQ(posted.size(), 2u);  // the program's own server's elicitation is not asked
  EXPECT_EQ(posted[0]["tool"], "codex.command");
  EXPECT_EQ(posted[0]["label"], "Run rm -rf x");
  EXPECT_EQ(posted[0]["origin"], "codex-cli");
  EXPECT_EQ(posted[1]["label"], "MCP server other asks for confirmation");
  ASSERT_EQ(engine_.bodies("/api/questions/ask").size(), 1u);
  auto q = engine_.bodies("/api/questions/ask")[0];
  EXPECT_EQ(q["origin"], "codex-cli");
  EXPECT_EQ(q["session"], "s2");

  // The last request came between turns: nothing routes it.
  for (int i = 0; i < 100 && responses().size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::map<int, json> by_id;
  for (auto& r : responses()) by_id[r["id"].get<int>()] = r;
  EXPECT_EQ(by_id[7]["result"], json({{"decision", "decline"}}));
  EXPECT_EQ(by_id[8]["result"]["action"], "accept");
  // The engine's default reply refuses with "no", which is not one of the not-answered reasons, so
  // the elicitation is declined and not cancelled.
  EXPECT_EQ(by_id[9]["result"]["action"], "decline");
  // The one answer belongs to q1 by position; its choice and its trimmed text form one list, and
  // q2 is left out.
  EXPECT_EQ(by_id[10]["result"], json({{"answers", {{"q1", {{"answers", {"yes", "more"}}}}}}}));
  EXPECT_EQ(by_id[11]["error"],
            json({{"code", -32601},
                  {"message", "Tovrani has no active turn to route item/commandExecution/requestApproval"}}));
}

// Calls the handlers directly, with no child. Nothing reads the channel until the end, which works
// because five calls send ten events and there is room for 64.
TEST_F(CodexTest, BridgeResultsByMethodAndDecision) {
  base::Chan<runtime::Event> ch(64);
  auto cfg = config("s9");
  Json perms{{"permissions", {{"network", true}}}};
  engine_.approval = R"({"allow":true,"decision":"allow","reason":""})";
  // A grant repeats the requested permissions, and the refusal further down returns them empty;
  // neither has a decision field.
  EXPECT_EQ(handleCodexApproval(base::Context::Background(), "item/permissions/requestApproval", perms, ch, cfg),
            Json({{"permissions", {{"network", true}}}, {"scope", "turn"}}));
  EXPECT_EQ(handleCodexApproval(base::Context::Background(), "applyPatchApproval", Json::object(), ch, cfg),
            Json({{"decision", "approved"}}));
  // One of the reasons that mean nobody answered: the permission request gets an empty grant,
  // execCommandApproval a "not answered" rejection and the elicitation a cancel.
  engine_.approval = R"({"allow":false,"decision":"deny","reason":"timed out waiting for approval"})";
  EXPECT_EQ(handleCodexApproval(base::Context::Background(), "item/permissions/requestApproval", perms, ch, cfg),
            Json({{"permissions", Json::object()}, {"scope", "turn"}}));
  EXPECT_EQ(handleCodexApproval(base::Context::Background(), "execCommandApproval", Json::object(), ch, cfg),
            Json({{"decision", {{"denied", {{"rejection", "not answered: timed out waiting for approval"}}}}}}));
  EXPECT_EQ(handleCodexElicitation(base::Context::Background(), Json{{"serverName", "other"}}, ch, cfg)["action"],
            "cancel");
  std::vector<std::string> details;
  // tool_call events are passed over; the five results must come in call order.
  while (auto ev = ch.TryRecv()) {
    if (ev->Kind == "tool_result") details.push_back(ev->Detail);
  }
  EXPECT_EQ(details, (std::vector<std::string>{"approved", "approved", "not answered: timed out waiting for approval",
                                               "not answered: timed out waiting for approval",
                                               "not answered: timed out waiting for approval"}));
  EXPECT_EQ(codexApprovalLabel("applyPatchApproval", Json::object()),
            (std::pair<std::string, std::string>{"file_change", "Apply proposed file changes"}));
  EXPECT_EQ(codexApprovalLabel("item/fileChange/requestApproval", Json{{"grantRoot", "/w"}}).second,
            "Allow file changes under /w");
  std::map<std::string, Json> streamed{{"f1", Json::array({Json{{"path", "a"}}})}};
  EXPECT_TRUE(codexApprovalWithChanges("item/fileChange/requestApproval", Json{{"itemId", "f1"}}, streamed)
                  .contains("changes"));
  // An empty list already in the request stays, although f1 has streamed changes.
  EXPECT_EQ(codexApprovalWithChanges("item/fileChange/requestApproval",
                                     Json{{"itemId", "f1"}, {"changes", Json::array()}}, streamed)["changes"],
            Json::array());
  // No question endpoint: no answers, at once.
  cfg.MCPEnv.erase("TOVRANI_QUESTION_URL");
  EXPECT_EQ(askCodexUserInput(base::Context::Background(), Json{{"questions", {{{"id", "q"}}}}}, cfg), Json::object());
}

// m1 comes as a delta and again whole but must count once; m2 comes whole and is trimmed, which
// gives "streamedonce". f1 is likewise reported twice and must give one event. The turn ends as
// interrupted, so an error and an empty session id are expected.
TEST_F(CodexTest, NotificationsBecomeEvents) {
  script(R"({"turns": [{"steps": [
    {"notify": "item/agentMessage/delta", "params": {"itemId": "m1", "delta": "streamed"}},
    {"notify": "item/completed", "params": {"item": {"type": "agentMessage", "id": "m1", "text": "streamed"}}},
    {"notify": "item/completed", "params": {"item": {"type": "agentMessage", "id": "m2", "text": " once "}}},
    {"notify": "item/fileChange/patchUpdated", "params": {"itemId": "f1", "changes": [{"path": "a.txt", "kind": "add", "diff": "+x\n"}]}},
    {"notify": "item/completed", "params": {"item": {"type": "fileChange", "id": "f1", "changes": [{"path": "a.txt", "kind": "add", "diff": "+x\n"}]}}},
    {"notify": "error", "params": {"error": {"message": "slow down"}, "willRetry": true}},
    {"notify": "turn/completed", "params": {"turn": {"status": "interrupted"}}}
  ]}]})");
  auto evs = turn(config("s3"));
  EXPECT_EQ(answer(evs), "streamedonce");
  int file_changes = 0;
  std::string retry, err;
  for (const auto& e : evs) {
    if (e.Kind == "file_change") ++file_changes;
    if (e.Kind == "status" && e.State == "retrying") retry = e.Detail;
    if (e.Kind == "error") err = e.Detail;
  }
  EXPECT_EQ(file_changes, 1);
  EXPECT_EQ(retry, "codex: unknown — retrying — slow down");
  EXPECT_EQ(err, "codex: the native turn ended with status interrupted and no answer");
  EXPECT_EQ(find(evs, "done")->SessionID, "");
}

TEST_F(CodexTest, SteeringReachesTheRunningTurn) {
  script(R"({"turns": [{"steps": [
    {"wait": "turn/steer"}, {"notify": "turn/completed", "params": {"turn": {"status": "completed"}}}]}]})");
  EXPECT_FALSE(SteerCodexSession("s4", "follow up"));  // no child yet
  std::vector<runtime::Event> evs;
  std::thread t([&] { evs = turn(config("s4")); });
  bool steered = false;
  // The turn can be steered once its ids are known, so the call is repeated for about 5 seconds at
  // most. The fake waits for turn/steer before it completes the turn, which keeps the turn from
  // ending first.
  for (int i = 0; i < 250 && !steered; ++i) {
    steered = SteerCodexSession("s4", "follow up");
    if (!steered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t.join();
  EXPECT_TRUE(steered);
  auto steers = rpcs("turn/steer");
  // Exactly one: tries made before the turn is armed return without sending anything.
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0]["params"]["expectedTurnId"], "U1");
  EXPECT_EQ(steers[0]["params"]["input"][0]["text"], "follow up");
  EXPECT_FALSE(SteerCodexSession("s4", "too late"));  // no native turn runs
  EXPECT_FALSE(SteerCodexSession("s4", "   "));
}

TEST_F(CodexTest, CancellingInterruptsOrStopsTheChild) {
  // The turn id is known: turn/interrupt, and the fake ends the turn as interrupted.
  script(R"({"turns": [{"steps": [{"sleep": 30}]}]})");
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&, c = cancel] {
      for (int i = 0; i < 250 && rpcs("turn/start").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Gives the reply to turn/start time to arrive, since the interrupt needs the turn id.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c();
    });
    auto evs = turn(config("s5"), ctx, codexLimits{std::chrono::milliseconds(300)});
    canceller.join();
    // Stopping a turn on request is not reported as an error, but its "done" event carries no
    // session id.
    EXPECT_EQ(find(evs, "error"), nullptr);
    EXPECT_EQ(find(evs, "done")->SessionID, "");
    EXPECT_EQ(rpcs("turn/interrupt").size(), 1u);
    auto s = registeredCodexServer("s5");
    // The fake sleeps through the interrupt; the grace ends and the child is stopped.
    EXPECT_TRUE(s == nullptr || !s->alive());
  }
  // No turn id yet: the child is stopped at once.
  script(R"({"turn_start_reply": false, "turns": [{"steps": [{"sleep": 30}]}]})");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    // The log still holds the turn/start of the first half, so the second entry is the one to wait
    // for.
    for (int i = 0; i < 250 && rpcs("turn/start").size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto evs = turn(config("s6"), ctx);
  canceller.join();
  EXPECT_EQ(find(evs, "error"), nullptr);
  EXPECT_EQ(registeredCodexServer("s6"), nullptr);
}

// Codex 0.177.3 ignores a turn/interrupt without an id: it is a request, and the turn ends at
// once, well inside a grace that would otherwise stop the child.
TEST_F(CodexTest, AStoppedTurnSendsAnInterruptWithAnIdAndEndsAtOnce) {
  script(R"({"turns": [{"steps": [{"wait": "turn/interrupt"}]}]})");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    for (int i = 0; i < 500 && rpcs("turn/start").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  // With ten minutes of grace, the test can return quickly just when the interrupt itself ends the
  // turn.
  auto evs = turn(config("s13"), ctx, codexLimits{.interrupt = std::chrono::minutes(10)});
  canceller.join();
  auto interrupts = rpcs("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_TRUE(interrupts[0].contains("id")) << interrupts[0].dump();
  EXPECT_EQ(interrupts[0]["params"], (json{{"threadId", "T1"}, {"turnId", "U1"}}));
  EXPECT_EQ(find(evs, "error"), nullptr);
  EXPECT_EQ(find(evs, "done")->SessionID, "");
  auto s = registeredCodexServer("s13");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->alive());  // the turn ended on Codex's word, not on the grace
}

// A turn ends on Codex's own give-up signs or when it makes no progress, never on a count of
// retry notices: offline, Codex 0.177.3 waits for the network for ever
// (recordings/codex-app-server-offline.jsonl); a request that hangs sends nothing at all.
TEST_F(CodexTest, ATurnEndsOnCodexsGiveUpOrWithoutProgress) {
  const json reconnect = {{"error",
                           {{"message", "Reconnecting... 2/5"},
                            {"codexErrorInfo", {{"responseStreamDisconnected", {{"httpStatusCode", 404}}}}},
                            {"additionalDetails", "unexpected status 404 Not Found"}}},
                          {"willRetry", true}};
  json recovering = json::array();
  // Nine retry notices in a row, to show that their number does not end a turn.
  for (int i = 0; i < 9; ++i) recovering.push_back({{"notify", "error"}, {"params", reconnect}});
  recovering.push_back({{"notify", "item/completed"},
                        {"params", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "back"}}}}}});
  recovering.push_back({{"notify", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}});
  constexpr auto kShort = std::chrono::milliseconds(300);
  constexpr auto kLong = std::chrono::minutes(10);  // a case that must not reach it
  // noProgress is short where the stall itself must end the turn and long where something else has
  // to, so a wrong cause shows as a long wait or another text.
  struct Case {
    std::string name;
    json steps;
    std::chrono::milliseconds noProgress;
    std::string answer, error;  // the error's start; empty: none
  } cases[] = {
      {"offline", json::array({{{"replay", "offline"}, {"repeat", 1}}}), kLong, "",
       "codex: Reconnecting... waiting for network"},
      {"recovering", recovering, kLong, "back", ""},
      {"hung", json::array({{{"notify", "error"}, {"params", reconnect}}, {{"sleep", 30}}}), kShort, "",
       "codex: no progress for 300ms; its last notice: Reconnecting... 2/5"},
      // Progress after the notice: the stall that follows has no notice of its own.
      {"recovered, then hung",
       json::array({{{"notify", "error"}, {"params", reconnect}},
                    {{"notify", "item/started"}, {"params", {{"item", {{"type", "reasoning"}, {"id", "r1"}}}}}},
                    {{"sleep", 30}}}),
       kShort, "", "codex: no progress for 300ms and no notice from Codex"},
      {"gave up, no end",
       json::array({{{"notify", "error"}, {"params", {{"error", {{"message", "quota gone"}}}, {"willRetry", false}}}},
                    {{"sleep", 30}}}),
       kLong, "", "codex: quota gone"},
  };
  // The five cases use sessions s21 to s25, keys that no other test has, so each starts its own
  // child with its own script.
  int n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Script(json{{"app_server", {{"turns", json::array({{{"steps", c.steps}}})}}}});
    const std::string session = "s" + std::to_string(++n);
    // The interrupt grace is short in each case because a sleeping fake does not react to the
    // interrupt.
    auto evs = turn(config(session), base::Context::Background(),
                    codexLimits{.interrupt = kShort, .noProgress = c.noProgress});
    std::vector<std::string> errors;
    for (const auto& e : evs) {
      if (e.Kind == "error") errors.push_back(e.Detail);
    }
    EXPECT_EQ(answer(evs), c.answer);
    // The recovering case ends by itself: no error, the thread id is reported, and the interrupt
    // checks below do not apply.
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << errors[0];
      EXPECT_EQ(find(evs, "done")->SessionID, "T1");
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(base::HasPrefix(errors[0], c.error)) << errors[0];
    EXPECT_EQ(find(evs, "done")->SessionID, "");
    // Ended by an interrupt, with its id: Codex ignores one without.
    auto interrupts = rpcs("turn/interrupt");
    // The log spans the earlier cases too, so back() picks the latest interrupt.
    ASSERT_FALSE(interrupts.empty());
    EXPECT_TRUE(interrupts.back().contains("id"));
  }
}

// A resumed thread asks for no history; a thread Codex never wrote is refused as 0.177.3 refuses it.
TEST_F(CodexTest, ResumeAsksForNoHistoryAndAnUnknownThreadFails) {
  std::vector<runtime::Message> msgs{{.Role = "user", .Content = "hello", .ID = "m1"}};
  auto evs = turn(config("s11"), base::Context::Background(), {}, msgs);
  EXPECT_EQ(find(evs, "done")->SessionID, "T1");
  StopAllCodexServers();  // a new child must resume the thread
  msgs.push_back({.Role = "assistant", .Content = "hi", .ID = "m2"});
  msgs.push_back({.Role = "user", .Content = "again", .ID = "m3"});
  evs = turn(config("s11"), base::Context::Background(), {}, msgs);
  EXPECT_EQ(find(evs, "done")->SessionID, "T1");
  auto resumes = rpcs("thread/resume");
  // One resume: the first turn started the thread, and the second met a new child that did not
  // have it loaded.
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0]["params"]["excludeTurns"], true);
  EXPECT_EQ(resumes[0]["params"]["threadId"], "T1");

  StopAllCodexServers();
  // Stores "gone" as the thread of s12 for the messages so far, so the next turn tries to resume a
  // thread that the fake does not have.
  finishTurnForSession("s12", "codex", msgs, "gone", true, false, codexSessions());
  msgs.push_back({.Role = "assistant", .Content = "hi", .ID = "m4"});
  msgs.push_back({.Role = "user", .Content = "more", .ID = "m5"});
  evs = turn(config("s12"), base::Context::Background(), {}, msgs);
  ASSERT_NE(find(evs, "error"), nullptr);
  EXPECT_TRUE(base::Contains(find(evs, "error")->Detail, "no rollout found for thread id gone"))
      << find(evs, "error")->Detail;
  EXPECT_FALSE(lookup("s12", "codex", codexSessions()).has_value());  // a fresh thread next time
}

TEST_F(CodexTest, IdleChildStopsAfterItsTTL) {
  fake_.Set("TOVRANI_CODEX_IDLE_TTL", "300ms");
  EXPECT_EQ(answer(turn(config("s7"))), "hi");
  // Holding this reference keeps the object usable after the registry drops it. stop() leaves the
  // registry before it ends the child, so once dead is done the lookup must find nothing.
  auto s = registeredCodexServer("s7");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->dead.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(registeredCodexServer("s7"), nullptr);
}

TEST_F(CodexTest, StartFailuresAreReported) {
  // The child writes to stderr and exits before it answers initialize; the report prefers that
  // stderr text to the exit error.
  script(R"({"exit_on_initialize": 2, "stderr": "error: unexpected argument '--bogus'\n"})");
  auto evs = turn(config("s8"));
  ASSERT_NE(find(evs, "error"), nullptr);
  EXPECT_TRUE(base::HasPrefix(find(evs, "error")->Detail,
                              "codex app-server ended before turn completion (startup phase 1)\ncodex stderr: error: "
                              "unexpected argument"))
      << find(evs, "error")->Detail;
  // A turn whose child could not start sends no "done" event.
  EXPECT_EQ(find(evs, "done"), nullptr);

  fake_.HidePrograms();
  evs = turn(config("s8"));
  // With no program to run, the error is the single event of the turn.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Detail, "codex CLI not found on PATH");
}

}  // namespace
}  // namespace tovrani::runtime::cli
