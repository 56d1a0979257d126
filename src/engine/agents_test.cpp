// Agent runs, agents as tools and the agent entry points over a real chat engine and the fake
// model server; the checks and texts through tables.
#include "engine/agents.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/agents.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "engine/host.hpp"
#include "fakes/fake_server_suite.hpp"
#include "fakes/test_support.hpp"
#include "harness/harness.hpp"
#include "inproc/inproc.hpp"

namespace tovrani::engine {
namespace {

namespace fs = std::filesystem;
using tovrani::testing::TempDir;

// Builds an agent definition from the fields the tests vary. The rest keep their defaults, so a
// test that needs Swarm, System or TrustedScopes sets them on the returned value.
vaulet::AgentDef Agent(std::string name, std::vector<std::string> tools = {},
                       std::optional<vaulet::DelegationDef> del = std::nullopt) {
  vaulet::AgentDef a;
  a.Name = std::move(name);
  a.Tools = std::move(tools);
  a.Delegation = std::move(del);
  return a;
}

// Reads what the bus has already published under the prefix. The subscription is cancelled at once
// and only its backlog is returned, so a test must call this after the action it checks.
std::vector<bus::Event> Events(bus::Bus& b, const std::string& prefix) {
  auto sub = b.Subscribe(prefix);
  sub.Cancel();
  return sub.Backlog;
}

// The last name in a chain is the agent now calling, and its definition decides the grant; an
// empty chain stands for a user's call. Each refusal is set up to have one cause. For chain [a b
// c] and target d, c does grant agent_d, so only the depth limit of 3 can refuse it; for [a b] and
// target a, b grants agent_a, so only the cycle can.
TEST(CheckDelegation, Table) {
  std::map<std::string, vaulet::AgentDef> m;
  for (auto a : {Agent("a", {"agent_b"}), Agent("b", {"agent_c", "agent_a"}), Agent("c", {"agent_d"}), Agent("d"),
                 Agent("off", {"agent_d"}, vaulet::DelegationDef{"off", {}}),
                 Agent("auto", {}, vaulet::DelegationDef{"auto", {}}),
                 Agent("picky", {"agent_a"}, vaulet::DelegationDef{"aggressive", {"x"}}), Agent("x")}) {
    // The key must be the agent's own name, since chains and targets refer to agents by name.
    // "ghost" is left out of the map on purpose to reach the internal error case.
    m[a.Name] = a;
  }
  // An empty want means the call is permitted. The "off" agent is refused although it grants
  // agent_d, "auto" may call d without a grant, and "picky" reaches x through allow_agents and a
  // through its tools, but d through neither.
  struct Case {
    std::vector<std::string> chain;
    std::string target, want;
  } cases[] = {
      {{}, "d", ""},
      {{"a"}, "b", ""},
      {{"a", "b"}, "c", ""},
      {{"a", "b", "c"}, "d", "max agent delegation depth (3) exceeded: chain=[a b c]"},
      {{"a", "b"}, "a", "cycle detected: agent \"a\" is already in the call chain [a b]"},
      {{"off"}, "d", "agent \"off\" may not invoke other agents (delegation.mode is \"off\")"},
      {{"a"},
       "c",
       "agent \"a\" is not permitted to invoke \"c\" (grant agent_c in its tools or list it in delegation.allow_agents)"},
      {{"auto"}, "d", ""},
      {{"picky"}, "x", ""},
      {{"picky"}, "a", ""},
      {{"picky"},
       "d",
       "agent \"picky\" is not permitted to invoke \"d\" (grant agent_d in its tools or list it in "
       "delegation.allow_agents)"},
      {{"ghost"}, "d", "internal error: caller agent \"ghost\" not found"},
  };
  for (const auto& c : cases) {
    // A permitted call returns no value, which value_or turns into the empty text of the table.
    EXPECT_EQ(checkDelegation(m, c.chain, c.target).value_or(""), c.want) << chainText(c.chain) << " → " << c.target;
  }
}

// Equal pairs of tool and reason fold into one line with a count, so three denials become
// "cli_exec ×3". A blank reason and a step without a reason are left out, and a step without a
// tool name is shown as "a tool". The result does not follow the input order, in which cli_exec
// comes first.
TEST(BlockedSteps, Table) {
  const Json denied{{"tool", "cli_exec"}, {"blocked", "denied by user"}};
  EXPECT_TRUE(blockedSteps(std::nullopt).empty());
  EXPECT_EQ(blockedSteps(std::vector<Json>{denied,
                                           denied,
                                           denied,
                                           {{"tool", "x"}, {"blocked", " "}},
                                           {{"blocked", "no surface"}},
                                           {{"tool", "file_read"}}}),
            (std::vector<std::string>{"a tool — no surface", "cli_exec ×3 — denied by user"}));
}

// The run state remembers which warnings were last published, so the same state must be passed on
// each call. An empty list clears that memory, and a warning that comes back later is published
// again.
TEST(Warnings, PublishedOncePerChangedSignature) {
  auto b = bus::Bus::New("");
  AgentRunState st;
  const std::vector<agentCfgWarning> w = agentConfigWarnings(Agent("s"), true, {"file_read"}, {"nosuch"});
  const std::vector<agentCfgWarning> none;
  // same, same, none, same: published, held back, reset, published again.
  for (const auto* step : {&w, &w, &none, &w}) publishAgentConfigWarnings(b.get(), st, "s", "c1", *step);
  // Four steps give two events: the second step repeats the first, and the third has nothing to
  // publish.
  auto evs = Events(*b, "agent.config_warning");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Service, "agents");
  EXPECT_EQ(*evs[0].Data, (Json{{"agent", "s"},
                                {"chat_id", "c1"},
                                {"matched", 1},
                                {"unknown_tools", {"nosuch"}},
                                {"warning",
                                 "s's allowlist names 1 tool(s) that no longer exist (nosuch) — edit the "
                                 "agent's tools"}}));
  // No tool name is unknown here. The warning comes only from a grant of agent_b that delegation
  // mode "off" makes useless, and its extra data names the grants concerned.
  auto gated = agentConfigWarnings(Agent("g", {"agent_b"}, vaulet::DelegationDef{"off", {}}), false, {"agent_b"}, {});
  ASSERT_EQ(gated.size(), 1u);
  EXPECT_EQ(gated[0].text,
            "g grants agent_b but its delegation is set to \"off\" — turn Delegation on under this vaulet's Settings "
            "› Swarm, or remove the grant");
  EXPECT_EQ(gated[0].extra, (Json{{"gated_agent_tools", {"agent_b"}}}));
}

// The model with the latest time wins among those that are ready or busy. In the third case b at 5
// beats a at 1, while c at 9 is passed over because it is in error. When times are equal the
// earlier entry in the list is kept.
TEST(WarmModel, Table) {
  using chat::ModelState;
  // Small second counts stand in for real times, as only their order matters to the choice.
  const auto t = [](int s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  struct Case {
    std::vector<ModelState> states;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"a", "error", "", t(9), ""}, {"b", "loading", "", t(9), ""}}, ""},
      {{{"a", "ready", "", t(1), ""}, {"b", "busy", "", t(5), ""}, {"c", "error", "", t(9), ""}}, "b"},
      {{{"a", "ready", "", t(5), ""}, {"b", "ready", "", t(5), ""}}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(warmModelOf(c.states), c.want);
  // Without an engine there is no model list to look at, and the answer is the same empty text as
  // for no warm model.
  EXPECT_EQ(warmModel(nullptr), "");
}

// Checks the rules that turn an agent definition into its tool list, file scopes, tool schema and
// system text. They are called directly, so no model or running engine is needed.
TEST(AgentRules, GrantsScopesSchemaAndSystemText) {
  vaulet::AgentDef a = Agent("s", {"agent_cards", "file_read"});
  a.Swarm = true;
  // Setting Swarm neither adds to nor reorders the written grants here.
  EXPECT_EQ(resolveTools(a, nullptr), (std::vector<std::string>{"agent_cards", "file_read"}));
  // The grant agent_cards is enough to let an agent call others, while an ordinary tool such as
  // file_read is not. Mode "off" overrides a grant that is present, and "aggressive" needs no
  // grant.
  EXPECT_TRUE(allowAgents(Agent("c", {"agent_cards"})));
  EXPECT_FALSE(allowAgents(Agent("p", {"file_read"})));
  EXPECT_FALSE(allowAgents(Agent("o", {"agent_b"}, vaulet::DelegationDef{"off", {}})));
  EXPECT_TRUE(allowAgents(Agent("u", {}, vaulet::DelegationDef{"aggressive", {}})));

  // The second entry is blank and must vanish, and the first must lose its outer spaces. The
  // agent's own folder, read only, and its writable workspace come before the entries from the
  // definition.
  a.TrustedScopes = {" path:/srv/x rw ", "  "};
  EXPECT_EQ(agentScopeEntries("/d", a),
            (std::vector<std::string>{"path:/d/vaulets/s ro", "path:/d/vaulets/s/s_workspace rw", "path:/srv/x rw"}));
  // Four entries give one scope and two rejections, since the blank one counts as neither. An
  // entry needs exactly a path and an access word: a third word is refused, and so is an access
  // other than ro or rw.
  auto [scopes, rejected] = ParseScopeEntries({"path:/tmp ro", " ", "path:/a rw extra", "path:/b maybe"});
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].Source, "vaulet");
  ASSERT_EQ(rejected.size(), 2u);
  // Only the start is compared, so the entry must be quoted in full but the wording of the reason
  // is left open.
  EXPECT_EQ(rejected[0].rfind("path:/a rw extra (", 0), 0u);
  EXPECT_EQ(rejected[1], "path:/b maybe (access must be ro or rw, got \"maybe\")");

  vaulet::AgentDef scout = Agent("scout", {"file_read", "remember", "nosuch"});
  scout.UseVauletTools = true;
  scout.VauletService = "vaulet-v";
  // The description lists the grants as written, so "nosuch" appears in it even though no such
  // tool exists.
  auto schema = agentToolSchema(scout);
  EXPECT_EQ(schema.Name, "agent_scout");
  EXPECT_EQ(schema.Description,
            "Agent 'scout': scoped worker with its own instructions and tools file_read,remember,nosuch plus all tools "
            "of its vaulet service vaulet-v");
  // The schema is compared as text, so a change in key order or spacing fails here even if the
  // JSON means the same.
  EXPECT_EQ(
      schema.InputSchema,
      R"js({"properties":{"task":{"description":"Task for this agent (it cannot see your conversation — be self-contained)","type":"string"}},"required":["task"],"type":"object"})js");

  scout.System = "Be brief.";
  // The first result is the whole system text and the second only the identity part, which ends
  // with the agent's own instructions. The tool names decide the rest: agent_b adds "b" to the
  // vaulets that may be handed a task, while agent_cards appears only under TOOLS.
  auto [full, identity] = resolveSystem(nullptr, {"file_read", "agent_b", "agent_cards"}, scout);
  const std::string id =
      "You are \"scout\", a Tovrani agent. When you receive a message, support the user's need using the tools and "
      "skills available to you; deliver results, not plans.\n\nBe brief.";
  EXPECT_EQ(identity, id);
  EXPECT_EQ(full, id + "\n\nTOOLS: file_read, agent_b, agent_cards — call one when the task needs real data, a file, "
                       "code, or an action; otherwise answer directly.\n\n## Your folder\n`.tovrani/agents/scout` is "
                       "yours. Keep notes, state, tracked items and anything you want to remember across runs in there "
                       "(create it if it does not exist), and read it back at the start of a run. Do not scatter "
                       "working files anywhere else.\n\n\nOther vaulets you may hand a self-contained task to: b. Call "
                       "agent_<name> when your tool list offers it; when it offers invoke_agent instead (CLI harnesses "
                       "reach Tovrani's tools through its MCP server), call invoke_agent with name=\"<name>\" and the "
                       "task. Never answer for another vaulet from memory.");
  // With no tools the TOOLS, folder and hand-off sections all drop out, and the whole text equals
  // the identity.
  EXPECT_EQ(resolveSystem(nullptr, {}, scout).first, id);
}

// An invocation through the agent-invoke hook from a session of a running agent run is checked
// as that agent's call; an unknown origin stays a user's call.
TEST(InvokeHook, ContinuesTheChainOfARunningRun) {
  TempDir dir;
  AgentHooks h;
  InstallAgentHooks(h);
  // The engine is null on purpose. Refusals have to be decided before the engine is needed, and a
  // call that passes the checks shows itself by failing with "no chat engine".
  AgentParts parts{nullptr, nullptr, nullptr, bus::Bus::New(""), dir.path(), nullptr, std::make_shared<AgentRunState>(),
                   nullptr};
  std::map<std::string, vaulet::AgentDef> m{{"a", Agent("a", {"agent_b"})},
                                            {"b", Agent("b", {"agent_c"})},
                                            {"c", Agent("c", {"agent_d"})},
                                            {"d", Agent("d")}};
  // Enter records a running run under its session id, its chat id and its call chain. The returned
  // number is what Leave needs to remove that entry again.
  const int64_t t1 = parts.Runs->Enter("s-run-a", "agent-a-1", {"a"});
  // The session s-run-a belongs to the run with chain [a], so a is taken as the caller, and a
  // grants only agent_b.
  Json refused = h.InvokeAgentRun(base::Context::Background(), parts, nullptr, m, "c", "t", "s-run-a", "");
  EXPECT_EQ(refused, (Json{{"error",
                            "agent \"a\" is not permitted to invoke \"c\" (grant agent_c in its tools or "
                            "list it in delegation.allow_agents)"}}));
  // This run has no session id, so it can be found only by its chat id. The next call names an
  // unrelated session but the chat chat-c, which must be enough to continue the chain [a b c].
  const int64_t t2 = parts.Runs->Enter("", "chat-c", {"a", "b", "c"});
  EXPECT_EQ(h.InvokeAgentRun(base::Context::Background(), parts, nullptr, m, "d", "t", "s-elsewhere", "chat-c"),
            (Json{{"error", "max agent delegation depth (3) exceeded: chain=[a b c]"}}));
  // Each refusal is published as an event besides being returned, with the chain as a list of
  // names.
  auto denied = Events(*parts.Bus, "agent.delegation_denied");
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ((*denied[1].Data)["chain"], (Json{"a", "b", "c"}));
  // Once both entries are removed, nothing ties s-run-a to a chain any more.
  parts.Runs->Leave(t1);
  parts.Runs->Leave(t2);
  // The run has ended: the same origin is a user's call again (and c runs, failing for want of an engine).
  Json ran = h.InvokeAgentRun(base::Context::Background(), parts, nullptr, m, "c", "t", "s-run-a", "");
  EXPECT_EQ(ran["ok"], false);
  EXPECT_EQ(ran["error"], "no chat engine");
  // An empty name is looked up like any other and reported as unknown.
  EXPECT_EQ(h.InvokeAgentRun(base::Context::Background(), parts, nullptr, m, "", "t", "", ""),
            (Json{{"error", "unknown agent: "}}));
}

// Gives each test a full harness wired to the fake model server, with its own data directory.
// Tests script the model's replies, run an agent through parts_, then read the requests the server
// received, the bus events and the stored lessons to see what the run did.
class AgentRunTest : public fakes::FakeServerSuite<AgentRunTest> {
 protected:
  static inline const Json kModels = Json::array({{{"name", "dm"}, {"capabilities", {"completion", "tools"}}}});
  void SetUp() override {
    ASSERT_TRUE(server_->SetScript(Json{{"models", kModels}}));
    // The request log is emptied so that a test counts only its own model requests.
    ASSERT_TRUE(server_->ResetRequests());
    harness::Options o;
    o.DataDir = dir_.path();
    o.FakeURL = server_->URL();
    // file_read answers with a fixed text. cli_exec echoes its arguments, which lets a test see
    // what a tool was really given after the agent's own values were merged in.
    o.ToolScript = Json{{"file_read", {{"result", "the file says 42"}}}, {"cli_exec", {{"echo", true}}}};
    auto h = harness::Wire(o);
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    h_->Engine->Model = "dm";
    // The answer gates would ask the model again; these tests count the turn's own requests.
    h_->Engine->ReviewOn = [] { return false; };
    h_->Engine->ClaimCheckOn = [] { return false; };
    // The mounted tool's callback shares ownership of the handler, because it is called long after
    // SetUp has returned.
    auto lh = std::make_shared<lessons::Handler>();
    WireLessons(*lh, dir_.path());
    auto remember = inproc::schema("remember", "record a rule", Json{{"text", {{"type", "string"}}}}, {"text"});
    h_->Sup->MountInproc("lessons", "", {remember},
                         [lh](const base::Context& ctx, const std::string& tool, const Json& args) {
                           return lh->Handle(ctx, tool, args);
                         });
    // Each test gets a fresh run state, so warnings published in one test cannot hold back those
    // of another. The turn limit of one hour stays out of the way unless a test replaces it.
    parts_ = AgentParts{
        h_->Engine, h_->Reg, h_->Sup, h_->Bus, dir_.path(), h_->Store, std::make_shared<AgentRunState>(), [] {
          return std::chrono::nanoseconds(std::chrono::hours(1));
        }};
  }
  Json Requests() { return server_->RequestsTo("/api/chat").value(); }
  // A request without a tools field reads as an empty list, so "no tools offered" compares equal
  // whether the field is absent or empty.
  static Json Offered(const Json& req) {
    Json names = Json::array();
    for (const auto& t : req["json"].value("tools", Json::array())) names.push_back(t["function"]["name"]);
    return names;
  }
  // One scripted reply in which the model asks for a single tool and writes no text.
  static Json ToolCall(const std::string& name, Json args) {
    return {{"events", {{{"tool_call", {{"name", name}, {"arguments", std::move(args)}}}}}}};
  }
  static Json Text(const std::string& t) { return {{"events", {{{"text", t}}}}}; }
  // Reads the lessons straight from the agent's database, each row as [kind, text, pending, hits].
  // A database that cannot be opened or queried counts as no rows, so a test expecting none also
  // passes when nothing was ever written.
  std::vector<Json> LessonRows(const std::string& agent) {
    auto db = base::sqlite::Db::Open(fs::path(dir_.path()) / "vaulets" / agent / "brain.db");
    if (!db) return {};
    std::vector<Json> out;
    auto rows = (*db)->Query("SELECT kind, text, pending, hits FROM lessons");
    if (!rows) return {};
    for (const auto& r : *rows) {
      out.push_back(Json{r.Text(0), r.Text(1), r.Int(2), r.Int(3)});
    }
    return out;
  }

  // Declared first so that it is destroyed last: the harness keeps files in this directory and
  // must be gone before the directory is removed.
  TempDir dir_;
  std::unique_ptr<harness::Harness> h_;
  AgentParts parts_;
};

// Runs the same agent twice with the same parts. The first run records a lesson, and the second
// shows that it is handed back and that run state carries over.
TEST_F(AgentRunTest, RunsUnderTheProfileAndLearnsFromACleanRun) {
  ASSERT_TRUE(server_->SetScript(
      Json{{"models", kModels},
           {"replies",
            {ToolCall("remember", {{"text", "Always  cite sources."}, {"kind", "Guideline"}, {"namespace", "../../x"}}),
             Text("done"), Text("again")}}}));
  vaulet::AgentDef scout = Agent("scout", {"file_read", "remember", "nosuch"});
  scout.Model = "dm";
  agentRunRequest req{scout, "agent-scout-1", "s-run-1", "hi", "", true, {}, {}};
  ASSERT_TRUE(h_->Store->CreateAgentSession("s-run-1", "scout", "t", "", "", ""));
  runAgent(base::Context::Background(), parts_, nullptr, false, req);
  EXPECT_EQ(req.Result.Error, "");
  EXPECT_EQ(req.Result.Answer, "done");

  auto reqs = Requests();
  // The first request is answered with a tool call, so a second one must follow that carries the
  // tool's result.
  ASSERT_GE(reqs.size(), 2u);
  // Of the three grants "nosuch" matches no tool and is not offered.
  EXPECT_EQ(Offered(reqs[0]), (Json{"file_read", "remember"}));
  const std::string sys = reqs[0]["json"]["messages"][0]["content"];
  EXPECT_NE(sys.find("You are \"scout\", a Tovrani agent."), std::string::npos) << sys;
  EXPECT_NE(sys.find("TOOLS: file_read, remember — call one"), std::string::npos) << sys;
  EXPECT_NE(sys.find("## Your folder\n`.tovrani/agents/scout` is yours."), std::string::npos) << sys;

  // The stored row shows the cleaned values: the double space is single and "Guideline" is lower
  // case. It is no longer pending, since the run ended without an error, and it has one hit.
  EXPECT_EQ(LessonRows("scout"), (std::vector<Json>{{"guideline", "Always cite sources.", 0, 1}}));
  // The namespace given by the model must not choose the folder; the lesson belongs under the
  // running agent's name.
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "x"));
  const auto guidelines = base::ReadFile(fs::path(dir_.path()) / "vaulets/scout/scout_workspace/guidelines.md");
  ASSERT_TRUE(guidelines);
  EXPECT_NE(guidelines->find("- Always cite sources.  <sub>#1 · s-run-1</sub>"), std::string::npos);
  // One event sums up the run's lessons, and its run_id is the chat id of the request.
  auto learned = Events(*h_->Bus, "agent.learned");
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].Service, "");
  EXPECT_EQ(*learned[0].Data, (Json{{"agent", "scout"}, {"lessons", 1}, {"run_id", "agent-scout-1"}}));

  // The next run reads its lessons first; the unchanged warning is not repeated.
  ASSERT_TRUE(server_->ResetRequests());
  agentRunRequest next{scout, "agent-scout-2", "", "task two", "", true, {}, {}};
  runAgent(base::Context::Background(), parts_, nullptr, false, next);
  // The task is the last message. The lessons stand before it, set off by a rule, so the new task
  // text comes at the very end.
  const std::string task = Requests()[0]["json"]["messages"].back()["content"];
  EXPECT_EQ(task.rfind("## What you have learned before\n", 0), 0u) << task;
  EXPECT_NE(task.find("\n\n---\n\ntask two"), std::string::npos);
  auto warnings = Events(*h_->Bus, "agent.config_warning");
  // Both runs have the same unknown tool, but they share one run state, so one warning is
  // published. Its matched count of 2 stands for file_read and remember.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ((*warnings[0].Data)["matched"], 2);
}

// The lesson is recorded first, then the next reply sends "wor" and hangs. The one-second limit
// ends the turn with an error, after which the lesson must be gone and no learned event published.
TEST_F(AgentRunTest, AFailedRunForgetsItsLessons) {
  parts_.TurnTimeout = [] { return std::chrono::nanoseconds(std::chrono::seconds(1)); };
  ASSERT_TRUE(server_->SetScript(
      Json{{"models", kModels},
           {"replies",
            {ToolCall("remember", {{"text", "Use the cache."}}), {{"events", {{{"text", "wor"}}}}, {"hang", true}}}}}));
  agentRunRequest req{Agent("slow", {"remember"}), "agent-slow-1", "", "go", "dm", true, {}, {}};
  runAgent(base::Context::Background(), parts_, nullptr, false, req);
  EXPECT_NE(req.Result.Error, "");
  EXPECT_TRUE(LessonRows("slow").empty());
  EXPECT_TRUE(Events(*h_->Bus, "agent.learned").empty());
}

TEST_F(AgentRunTest, GrantsDecideTheOffer) {
  ASSERT_TRUE(server_->SetScript(Json{{"models", kModels}, {"default_reply", Text("ok")}}));
  // Grants of which none is known: no tools at all; no grants: the default offer.
  agentRunRequest unknown{Agent("u", {"nosuch"}), "c-u", "", "t", "dm", true, {}, {}};
  runAgent(base::Context::Background(), parts_, nullptr, false, unknown);
  agentRunRequest open{Agent("o"), "c-o", "", "t", "dm", true, {}, {}};
  runAgent(base::Context::Background(), parts_, nullptr, false, open);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Grants that match nothing must give an empty offer. Treating them like missing grants would
  // hand the agent the whole default set.
  EXPECT_EQ(Offered(reqs[0]), Json::array());
  EXPECT_NE(Offered(reqs[1]).dump().find("file_read"), std::string::npos) << Offered(reqs[1]).dump();

  // A disabled agent runs nothing.
  ASSERT_TRUE(agents::Set(dir_.path(), "o", "", false));
  agentRunRequest off{Agent("o"), "c-o2", "", "t", "dm", true, {}, {}};
  runAgent(base::Context::Background(), parts_, nullptr, false, off);
  EXPECT_EQ(off.Result.Error, "agent o is disabled");
  // The count is still two, so the disabled agent was turned away before the model was asked.
  EXPECT_EQ(Requests().size(), 2u);
}

// The agent's own tool arguments win over the model's; the caller's options come after the run's.
TEST_F(AgentRunTest, ToolCallsCarryTheAgentsArguments) {
  ASSERT_TRUE(server_->SetScript(
      Json{{"models", kModels},
           {"replies", {ToolCall("cli_exec", {{"command", "ls"}, {"namespace", "evil"}}), Text("listed")}}}));
  vaulet::AgentDef a = Agent("ops", {"cli_exec"});
  // The time zone is not a tool setting of its own; it reaches the tool as the argument agent_tz.
  a.ScheduleTZ = "Europe/Rome";
  agentRunRequest req{a, "c-ops", "", "list", "dm", true, {chat::WithToolArgs(Json{{"extra", 1}})}, {}};
  runAgent(base::Context::Background(), parts_, nullptr, false, req);
  ASSERT_EQ(req.Result.Error, "");
  // The second request ends with the tool's result, which is the echo of cli_exec as JSON text.
  const Json echoed = Json::parse(Requests()[1]["json"]["messages"].back()["content"].get<std::string>());
  // The model asked for "evil", but the agent's name replaces it. Arguments the agent does not
  // set, such as command, pass through unchanged.
  EXPECT_EQ(echoed["args"]["namespace"], "ops") << echoed.dump();
  EXPECT_EQ(echoed["args"]["agent_tz"], "Europe/Rome");
  EXPECT_EQ(echoed["args"]["extra"], 1);
  EXPECT_EQ(echoed["args"]["command"], "ls");
}

// An invocation gets a new session that belongs to the invoked agent, and the caller's session is
// kept only as its origin.
TEST_F(AgentRunTest, InvocationsRunInTheirOwnSession) {
  ASSERT_TRUE(server_->SetScript(Json{{"models", kModels}, {"default_reply", Text("the answer")}}));
  vaulet::AgentDef scout = Agent("scout", {"file_read"});
  scout.Model = "m-manifest";
  // The saved setting names a different model than the definition does, so the test can tell which
  // one a request used.
  ASSERT_TRUE(agents::Set(dir_.path(), "scout", "dm", true));
  std::map<std::string, vaulet::AgentDef> m{{"scout", scout}};
  Json r = invokeAgentRun(base::Context::Background(), parts_, nullptr, m, "scout", "hi", "s-caller", "");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["answer"], "the answer");
  EXPECT_EQ(r["tool_calls"], 0);
  const std::string sid = r["run_session_id"];
  EXPECT_EQ(sid.rfind("s-agent-inv-scout-", 0), 0u);
  EXPECT_EQ(r["chat_id"].get<std::string>().rfind("agent-scout-", 0), 0u);
  EXPECT_EQ(*h_->Store->SessionAgent(sid), "scout");
  auto db = base::sqlite::Db::Open(fs::path(dir_.path()) / "sessions.db");
  ASSERT_TRUE(db);
  // Title and origin are read from the database itself, to check what was really stored.
  auto row = (*db)->QueryRow("SELECT title, origin_session_id FROM sessions WHERE id = ?", sid);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Text(0), "Invoked — scout");
  EXPECT_EQ((*row)->Text(1), "s-caller");
  auto started = Events(*h_->Bus, "agent.invoke.started");
  ASSERT_EQ(started.size(), 1u);
  // The started event carries the model of the definition, while the request further down goes out
  // with the saved one, "dm".
  EXPECT_EQ((*started[0].Data)["model"], "m-manifest");
  EXPECT_EQ((*started[0].Data)["session_id"], "s-caller");
  EXPECT_EQ(Events(*h_->Bus, "agent.invoke.finished").size(), 1u);
  EXPECT_EQ(Requests()[0]["json"]["model"], "dm");
}

TEST_F(AgentRunTest, ChatsStayInTheAgentsOwnSession) {
  ASSERT_TRUE(server_->SetScript(Json{{"models", kModels}, {"default_reply", Text("hello")}}));
  fs::create_directories(fs::path(dir_.path()) / "vaulets" / "v");
  std::ofstream(fs::path(dir_.path()) / "vaulets" / "v" / "vaulet.json")
      << R"({"agents":[{"name":"pal","model":"dm"},{"name":"pal","model":"other"},{"name":"rival"}]})";
  auto t = ChatWithAgent(base::Context::Background(), parts_, nullptr, agentChatRequest{"pal", "hi"});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Answer, "hello");
  EXPECT_EQ(Requests()[0]["json"]["model"], "dm");  // the first of two same-named agents
  // A real session that exists but belongs to another agent, so the refusal is about ownership and
  // not about an unknown id.
  auto rival = h_->Store->EnsureAgentSession("rival");
  ASSERT_TRUE(rival);
  auto foreign = ChatWithAgent(base::Context::Background(), parts_, nullptr, agentChatRequest{"pal", "x", *rival});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "session \"" + *rival + "\" does not belong to agent \"pal\"");
  auto none = ChatWithAgent(base::Context::Background(), parts_, nullptr, agentChatRequest{"nosuch", "x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no agent named \"nosuch\" (checked " + dir_.path() + "/vaulets/*/vaulet.json)");
  // Only the first chat reached the model; both refused ones stopped before any request.
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace tovrani::engine
