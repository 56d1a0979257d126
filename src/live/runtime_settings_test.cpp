/*
 * Drives the runtime settings routes through a web server fixture and compares status codes, reply
 * texts, saved settings and search results. A test fills the server's dependencies first, mostly
 * with service hooks that record their calls or return canned answers, then calls Start and sends
 * requests through Do. The hooks capture the test's locals by reference, so a test can change the
 * next answer or read what was recorded without a restart, while replaced hooks need a new start.
 * Changes to the fixture's variables also reach a running server. The effort overlay and the
 * default probe are in addition called directly, with services completed by WithDefaults.
 */
#include "live/runtime_settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "base/env.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "live/test_util.hpp"
#include "runtime/local/spawn.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

void WriteExecutable(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the whole text is written before
  // the mode changes and before a test runs the file.
  std::ofstream(p) << text;
  ::chmod(p.c_str(), 0755);
}

// The server gets a tool search path over its own variables and a llama-server slot of its own.
class RuntimeSettingsTest : public testing::WebFixture {
 protected:
  // The base fixture is set up first, then the two shared objects are handed to the server's
  // dependencies. The test body calls Start later, so it can still swap probes or add services
  // before the server reads them.
  void SetUp() override {
    WebFixture::SetUp();
    deps_.tool_path = search_;
    deps_.local_models = local_;
  }

  // Built from the base class's variables, which exist before this member is initialised. The test
  // and the server hold the same object, so new probes set here also apply to the server's
  // look-ups.
  std::shared_ptr<toolpath::Search> search_ = std::make_shared<toolpath::Search>(toolpath::RealProbes(env_));
  std::shared_ptr<runtime::local::Configured> local_ = std::make_shared<runtime::local::Configured>();
};

// Pins the accepted range 0 to 16 with both edges and their outside neighbours, 17 and -1. Zero is
// a valid stored value that stands for the default, which comes out as an effective 1.
TEST_F(RuntimeSettingsTest, AgentPoolBoundsAndDefault) {
  Start();
  EXPECT_EQ(Do("GET", "/api/runtime/agent-pool").body, "{\"local_models_in_flight\":0,\"effective\":1}\n");
  // A number written as a string is refused rather than converted, and text that is not JSON gets
  // the same message as a value out of range.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"local_models_in_flight":17})", 400, "body must be {local_models_in_flight: 0..16}\n"},
      {R"({"local_models_in_flight":-1})", 400, "body must be {local_models_in_flight: 0..16}\n"},
      {R"({"local_models_in_flight":"3"})", 400, "body must be {local_models_in_flight: 0..16}\n"},
      {"nope", 400, "body must be {local_models_in_flight: 0..16}\n"},
      {R"({"local_models_in_flight":16})", 200, "{\"local_models_in_flight\":16,\"effective\":16}\n"},
      {R"({"local_models_in_flight":0})", 200, "{\"local_models_in_flight\":0,\"effective\":1}\n"},
  };
  // The cases run in order against one server, so the last one takes the value from 16 back to 0
  // and shows that the default can be restored.
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/runtime/agent-pool", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(Do("POST", "/api/runtime/agent-pool", R"({"local_models_in_flight":3})").status, 200);
  EXPECT_EQ(Settings().Load().schedule_local_models_in_flight, 3);  // kept in the settings file
  auto put = Do("PUT", "/api/runtime/agent-pool");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "GET or POST\n");
}

// Checks how a reported MCP state and its age become a status reply. The reports map is captured
// by reference, so an entry changed between two requests shows up in the next reply.
TEST_F(RuntimeSettingsTest, PassiveStatusTexts) {
  // A fixed clock keeps the ages in the expected texts exact, however slowly the test runs.
  const Clock::time_point now = Clock::time_point{} + 1000h;
  std::map<std::string, runtime::cli::MCPHealth> reports;
  AgentServices s;
  s.now = [now] { return now; };
  s.LastMCPHealth = [&reports](const std::string& agent) -> std::optional<runtime::cli::MCPHealth> {
    auto it = reports.find(agent);
    if (it == reports.end()) return std::nullopt;
    return it->second;
  };
  deps_.agents = s;
  Start();

  auto missing = Do("GET", "/api/cli/mcp/status");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "model query param required\n");
  EXPECT_EQ(Do("POST", "/api/cli/mcp/status?model=gpt-4o").body, "GET only\n");

  // The whole body is compared, which also fixes the field order and the shape of empty values:
  // tools_seen is null, while the empty error and server_status and a false unknown are left out.
  auto other = Do("GET", "/api/cli/mcp/status?model=gpt-4o");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body,
            "{\"kind\":\"unknown\",\"available\":false,\"called\":false,\"succeeded\":false,\"tools_seen\":null,"
            "\"detail\":\"not a CLI model id (expected *-cli)\",\"tools_listed\":false}\n");

  // With no report stored for claude the outcome is unknown, and called stays false because
  // nothing shows that the server was reached.
  auto silent = Do("GET", "/api/cli/mcp/status?model=claude-cli-sonnet").Json();
  EXPECT_EQ(silent["kind"], "claude");
  EXPECT_EQ(silent["unknown"], true);
  EXPECT_EQ(silent["called"], false);
  EXPECT_TRUE(silent["detail"].get<std::string>().starts_with("no live signal yet — the first chat turn"));

  // Ages are rounded to the nearest second and then split: 65s reads 1m5s, 3723s is 3600 + 120 + 3
  // and reads 1h2m3s, 400ms reads 0s and 44600ms reads 45s. Connected and ready count as success,
  // Connecting stays unknown, and error is a known failure.
  struct Case {
    std::string status;
    Clock::duration age;
    bool succeeded, unknown;
    std::string detail;
  } cases[] = {
      {"Connecting", 65s, false, true,
       "tovrani-engine: Connecting at session start 1m5s ago — a tool call will confirm it (free), or run Repair "
       "for a deep test (spends one real CLI turn)"},
      {"error", 3723s, false, false,
       "tovrani-engine: error — reported by the codex session 1h2m3s ago; run Repair for a deep test (spends one "
       "real CLI turn)"},
      {"Connected", 400ms, true, false,
       "tovrani-engine: accessible — reported by the running codex session 0s ago (zero-cost signal)"},
      {"ready", 44600ms, true, false,
       "tovrani-engine: accessible — reported by the running codex session 45s ago (zero-cost signal)"},
  };
  for (const auto& c : cases) {
    reports["codex"] = {"tovrani-engine", c.status, "", now - c.age};
    auto j = Do("GET", "/api/cli/mcp/status?model=codex-cli-gpt-5").Json();
    EXPECT_EQ(j["kind"], "codex") << c.status;
    EXPECT_EQ(j["called"], true) << c.status;
    // The passive status does not look for the agent's program, so available stays false even when
    // a session reported a working link.
    EXPECT_EQ(j["available"], false) << c.status;
    EXPECT_EQ(j["succeeded"], c.succeeded) << c.status;
    // Tests for the key and not its value, because the reply leaves unknown out when it is false.
    EXPECT_EQ(j.contains("unknown"), c.unknown) << c.status;
    EXPECT_EQ(j["server_status"], c.status);
    EXPECT_EQ(j["detail"], c.detail);
  }
}

// Checks which of the three operations a request reaches, with which provider, and that it runs
// under a time limit.
TEST_F(RuntimeSettingsTest, RegistrationRoutesPickTheOperation) {
  std::mutex mu;
  std::vector<std::string> calls;
  auto op = [&](const std::string& name) {
    // The name is copied because the parameter of op is gone by the time the returned hook runs;
    // the mutex and the call list belong to the test and are captured by reference.
    return [&, name](const base::Context& ctx, const std::string& provider) {
      std::lock_guard lk(mu);
      // The suffix is added when the context carries a deadline, so an expected string such as
      // status:claude:limited also proves that the install limit was applied.
      calls.push_back(name + ":" + provider + (ctx.Deadline() ? ":limited" : ""));
      InstallResult r;
      r.provider = provider;
      r.status = provider == "claude" || provider == "codex" || provider == "gemini" ? "added" : "error";
      r.detail = r.status == "error" ? "unknown provider: " + provider : name;
      return r;
    };
  };
  AgentServices s;
  s.Register = op("register");
  s.Unregister = op("unregister");
  s.Status = op("status");
  deps_.agents = s;
  Start();

  // On the register and install-status paths the method decides: GET asks for the status and POST
  // registers, whichever of the two paths is used. A provider in the body beats the one in the
  // query, and a blank one or an undecodable body falls back to the query. The provider is checked
  // before the method, so a PUT without one gets 400 and not 405.
  struct Case {
    std::string method, path, body;
    int status;
    std::string call;
  } cases[] = {
      {"GET", "/api/cli/mcp/register?provider=claude", "", 200, "status:claude:limited"},
      {"POST", "/api/cli/mcp/install-status?provider=codex", "", 200, "register:codex:limited"},
      {"POST", "/api/cli/mcp/register?provider=claude", R"({"provider":"gemini"})", 200, "register:gemini:limited"},
      {"POST", "/api/cli/mcp/unregister?provider=codex", R"({"provider":"  "})", 200, "unregister:codex:limited"},
      {"POST", "/api/cli/mcp/unregister?provider=codex", "not json", 200, "unregister:codex:limited"},
      {"GET", "/api/cli/mcp/install-status?provider=vim", "", 200, "status:vim:limited"},
      {"POST", "/api/cli/mcp/register", "{}", 400, ""},
      {"PUT", "/api/cli/mcp/register?provider=claude", "", 405, ""},
      {"PUT", "/api/cli/mcp/install-status", "", 400, ""},
      {"DELETE", "/api/cli/mcp/unregister?provider=codex", "", 405, ""},
  };
  for (const auto& c : cases) {
    {
      // The lock ends with this inner block. The hooks take the same mutex during the request, so
      // holding it across Do would block them.
      std::lock_guard lk(mu);
      calls.clear();
    }
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    std::lock_guard lk(mu);
    if (c.call.empty()) {
      EXPECT_TRUE(calls.empty()) << c.path;
      EXPECT_EQ(r.body, c.status == 405 ? "GET or POST only\n" : "provider required (claude|codex|gemini)\n");
    } else {
      // Stops the test before calls[0] is read from an empty list, and also catches an operation
      // that ran twice.
      ASSERT_EQ(calls.size(), 1u) << c.path;
      EXPECT_EQ(calls[0], c.call);
    }
  }
  // A provider the operation does not know is still answered with 200; the failure is told in the
  // status and detail fields, and empty fields are left out.
  auto unknown = Do("GET", "/api/cli/mcp/install-status?provider=vim");
  EXPECT_EQ(unknown.body, "{\"provider\":\"vim\",\"status\":\"error\",\"detail\":\"unknown provider: vim\"}\n");
}

// Follows a repair from its body check through the self-test to the probe turn. The order list
// records both hooks, so it shows their sequence as well as the cases where one must not run.
TEST_F(RuntimeSettingsTest, RepairRunsSelfTestThenProbe) {
  std::vector<std::string> order;
  runtime::cli::Config seen;
  std::string health_exe;
  AgentServices s;
  s.SelfExe = [] { return base::Result<std::string>("/opt/tovrani/bin/tovrani"); };
  s.Health = [&](const base::Context& ctx, const std::string& exe) {
    order.push_back("health");
    health_exe = exe;
    HealthResult h;
    // Ties ok to the presence of a deadline, so a true value in the reply shows that the self-test
    // ran under a limit.
    h.ok = ctx.Deadline().has_value();
    h.server = "tovrani-engine";
    h.tools = std::vector<std::string>{"tovrani_models"};
    return h;
  };
  std::chrono::milliseconds seen_limit{};
  s.Probe = [&](const base::Context&, const std::string& agent, const runtime::cli::Config& cfg,
                std::chrono::milliseconds limit) {
    order.push_back("probe:" + agent);
    seen = cfg;
    seen_limit = limit;
    ProbeResult p;
    p.kind = agent;
    p.available = true;
    p.error = "turn failed";
    return p;
  };
  deps_.agents = s;
  deps_.engine_addr = " 127.0.0.1:7777// ";
  env_.Set("TOVRANI_CLOUD_URL", "https://cloud.example");
  env_.Unset("TOVRANI_MODEL_URL");
  Start();

  // An empty body, a missing model, a blank one and one of the wrong type get the same answer, and
  // the empty order list afterwards proves that neither hook was started for them.
  for (const char* bad : {"", "{}", R"({"model":"  "})", R"({"model":5})"}) {
    auto r = Do("POST", "/api/cli/mcp/repair", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "body must be {model}\n");
  }
  EXPECT_EQ(Do("GET", "/api/cli/mcp/repair").body, "POST only\n");
  EXPECT_TRUE(order.empty());

  auto r = Do("POST", "/api/cli/mcp/repair", R"({"model":" gemini-cli-pro "})");
  ASSERT_EQ(r.status, 200);
  auto j = r.Json();
  // The probe hook returned an error, yet repaired is true: a failed turn does not by itself make
  // the repair count as failed, and its error is reported under probe.
  EXPECT_EQ(j["repaired"], true);
  EXPECT_EQ(j["server_health"]["ok"], true);  // run under the self-test's limit
  EXPECT_EQ(j["probe"]["kind"], "gemini");
  EXPECT_EQ(j["probe"]["error"], "turn failed");
  EXPECT_EQ(order, (std::vector<std::string>{"health", "probe:gemini"}));
  EXPECT_EQ(health_exe, "/opt/tovrani/bin/tovrani");
  EXPECT_EQ(seen.SelfExec, "/opt/tovrani/bin/tovrani");
  EXPECT_TRUE(seen.EnableMCP);
  EXPECT_EQ(seen.Provider, "gemini");
  // The id was gemini-cli-pro, but the configuration carries just the provider and leaves the
  // model empty.
  EXPECT_EQ(seen.Model, "");
  EXPECT_EQ(seen.MCPEnv.at("TOVRANI_APPROVAL_URL"), "http://127.0.0.1:7777/api/approvals/request");
  EXPECT_EQ(seen.MCPEnv.at("TOVRANI_CLOUD_URL"), "https://cloud.example");
  // The variable was unset above, and at() would throw for a missing key, so an unset variable has
  // to be handed on as an empty string rather than dropped.
  EXPECT_EQ(seen.MCPEnv.at("TOVRANI_MODEL_URL"), "");
  // No variable names a limit yet, so this is the probe_limit default of the services.
  EXPECT_EQ(seen_limit, 25s);

  // The probe turn's limit: the environment's duration when it is one, else the services' own.
  struct LimitCase {
    std::string value;
    std::chrono::milliseconds want;
  };
  // Blanks around a duration are ignored, so 2m gives 120s. Zero, a negative value, a word and
  // 500us, which is under one millisecond, all fall back to 25s.
  const LimitCase limits[] = {{"90s", 90s}, {" 2m ", 120s}, {"250ms", 250ms}, {"0s", 25s},
                              {"-5s", 25s}, {"soon", 25s},  {"500us", 25s}};
  for (const auto& c : limits) {
    env_.Set("TOVRANI_CLI_PROBE_TIMEOUT", c.value);
    ASSERT_EQ(Do("POST", "/api/cli/mcp/repair", R"({"model":"gemini-cli"})").status, 200);
    EXPECT_EQ(seen_limit, c.want) << c.value;
  }
  env_.Unset("TOVRANI_CLI_PROBE_TIMEOUT");

  // A model of no agent is answered without a probe run.
  order.clear();
  // The self-test does not depend on the model, so it still runs here; just the probe is skipped.
  auto plain = Do("POST", "/api/cli/mcp/repair", R"({"model":"gpt-4o"})").Json();
  EXPECT_EQ(plain["probe"]["detail"], "not a CLI model id (expected *-cli)");
  EXPECT_EQ(order, std::vector<std::string>{"health"});

  // Without the program's own path the self-test does not start.
  s.SelfExe = [] { return base::Result<std::string>(base::Fail("readlink failed")); };
  // The server works with the services it was started with, so the changed hook has to be assigned
  // to the dependencies again and the server restarted.
  deps_.agents = s;
  Restart();
  order.clear();
  // The failure to find the program is reported in the ordinary health reply, with the reason
  // alone in error and a sentence around it in detail.
  auto h = Do("GET", "/api/mcp/health");
  EXPECT_EQ(h.body,
            "{\"ok\":false,\"server\":\"\",\"version\":\"\",\"tool_count\":0,\"sample_tool\":\"\",\"sample_ok\":false,"
            "\"tools\":null,\"detail\":\"cannot resolve tovrani binary: readlink failed\",\"error\":\"readlink "
            "failed\"}\n");
  EXPECT_TRUE(order.empty());
}

// A repair's probe turn runs with the agents the services hold (serve: the engine's): it gets their
// pre-allowed tools, and the MCP state it reports is what the passive status shows next.
TEST_F(RuntimeSettingsTest, RepairProbesWithTheSharedAgents) {
  auto agents = std::make_shared<runtime::cli::Agents>(runtime::cli::HostHooks{
      .PreAllow = [](const std::string&) { return std::vector<std::string>{"tovrani_models"}; }});
  std::vector<std::string> flags;
  AgentServices s;
  s.cli_agents = agents;
  s.SelfExe = [] { return base::Result<std::string>("/opt/tovrani/bin/tovrani"); };
  s.Probe = [&](const base::Context&, const std::string& agent, const runtime::cli::Config& cfg,
                std::chrono::milliseconds) {
    flags = cfg.claudeToolFlags();
    // Stores a report where the default LastMCPHealth looks, since that hook is left empty here.
    // This is how the later status request sees the result of the repair. The agents pointer can
    // be null in a configuration, hence the check.
    if (cfg.Agents) cfg.Agents->health->Record(agent, {"tovrani-engine", "connected", "", Clock::now()});
    ProbeResult p;
    p.kind = agent;
    return p;
  };
  deps_.agents = s;
  Start();

  // Asked before the repair, so that the success seen afterwards can come from nothing but the
  // probe's report.
  EXPECT_EQ(Do("GET", "/api/cli/mcp/status?model=codex-cli-gpt-5").Json()["unknown"], true);  // no report yet
  ASSERT_EQ(Do("POST", "/api/cli/mcp/repair", R"({"model":"codex-cli-gpt-5"})").status, 200);
  auto after = Do("GET", "/api/cli/mcp/status?model=codex-cli-gpt-5").Json();
  EXPECT_EQ(after["succeeded"], true);
  EXPECT_EQ(after["server_status"], "connected");

  // Each probe overwrites flags, so what is checked next comes from this claude turn. The
  // pre-allowed tovrani_models appears there under the full name that joins mcp, the server's name
  // and the tool's name with double underscores.
  ASSERT_EQ(Do("POST", "/api/cli/mcp/repair", R"({"model":"claude-cli-opus"})").status, 200);
  EXPECT_NE(std::find(flags.begin(), flags.end(), "mcp__tovrani-engine__tovrani_models"), flags.end())
      << base::Join(flags, " ");
}

// The built-in probe and effort look-up find the agents' programs on the tools' search path.
TEST_F(RuntimeSettingsTest, DefaultsLookForTheAgentProgram) {
  tovrani::testing::TempDir bin;
  // Codex alone is placed in the folder that PATH names, so its look-up succeeds while the one for
  // claude has to fail.
  WriteExecutable(fs::path(bin.path()) / "codex", "#!/bin/sh\nexit 0\n");
  env_.Set("PATH", bin.path());
  Start();
  const AgentServices defaults = WithDefaults({}, search_);
  // The engine address is left empty, so this probe has no engine for its approvals.
  const ProbeSite site{dir_.path(), dir_.path(), env_};
  auto missing = ProbeCLIModel(defaults, base::Context::Background(), "claude-cli-opus", site);
  EXPECT_EQ(missing.kind, "claude");
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(missing.detail, "claude CLI not found");
  auto found = ProbeCLIModel(defaults, base::Context::Background(), "codex-cli-gpt-5", site);
  EXPECT_TRUE(found.available);
  // The default probe goes no further than finding the program, so it can report available but not
  // a successful turn.
  EXPECT_FALSE(found.succeeded);

  // No discovered levels anywhere: the list stays as it was.
  auto [models, summary] = EffortOverlay(defaults, "codex", {{"gpt-5", "GPT-5", {"low"}}});
  EXPECT_EQ(models[0].thinking_levels, std::vector<std::string>{"low"});
  // The codex look-up itself succeeds, so there is a summary, but it says discovered false and the
  // low level given by the caller survives.
  ASSERT_TRUE(summary);
  EXPECT_EQ(base::json::ToJson(*summary)["discovered"], false);
  auto [kept, none] = EffortOverlay(defaults, "claude", {{"opus", "Opus", {}}});
  EXPECT_FALSE(none);  // the whole-agent look-up failed: program missing
}

// Covers the precedence of levels: a model's own discovered answer first, then the discovered
// levels of the whole agent, then what the list already held. An answer counts as discovered when
// its look-up succeeded, its source is a probe or a model list, and it names levels.
TEST_F(RuntimeSettingsTest, EffortOverlayUsesDiscoveredLevelsOnly) {
  auto levels = [](std::vector<std::string> names) {
    std::vector<EffortLevel> out;
    for (auto& n : names) out.push_back({n, ""});
    return out;
  };
  struct Answer {
    std::string source;
    std::vector<std::string> levels;
    bool ok;
  };
  std::map<std::string, Answer> answers;
  std::vector<std::optional<base::Clock::time_point>> deadlines;
  AgentServices s;
  s.effort_limit = 3s;
  s.EffortLookup = [&](const base::Context& ctx, const std::string& agent, const std::string& model) {
    deadlines.push_back(ctx.Deadline());
    // Answers are keyed by model id, with the empty id for the whole agent. A model without an
    // entry gets a shipped default with the level x, which would show up in the results if such
    // answers were ever laid over the list.
    const Answer a = answers.count(model) ? answers[model] : Answer{"shipped_default", {"x"}, true};
    Effort e;
    e.provider = agent;
    e.model = model;
    e.source = a.source;
    e.levels = levels(a.levels);
    e.version = "1.2";
    return std::make_pair(e, a.ok ? base::Ok() : base::Status(base::Fail("probe failed")));
  };
  s.Available = [](const std::string&) {
    return std::vector<CLIModel>{{"a", "A", {"old"}}, {"b", "B", {}}, {"c", "C", {"keep"}}};
  };
  deps_.agents = s;
  const AgentServices filled = WithDefaults(s);
  const std::vector<CLIModel> list = {{"a", "A", {"old"}}, {"b", "B", {}}, {"c", "C", {"keep"}}};

  // Whole-agent look-up fails; per-model discovered levels still apply, and no summary.
  answers = {{"", {"cli_probe", {"low", "high"}, false}},
             {"a", {"cli_probe", {"low", "medium"}, true}},
             {"b", {"model_list_rpc", {"max"}, true}},
             {"c", {"cli_probe", {}, true}}};
  // Models a and b take their own levels although the agent's look-up failed. Model c has a
  // discovered source but no levels, so it keeps its old one, and the failed agent levels low and
  // high are not used for it.
  auto [m1, s1] = EffortOverlay(filled, "codex", list);
  EXPECT_FALSE(s1);
  EXPECT_EQ(m1[0].thinking_levels, (std::vector<std::string>{"low", "medium"}));
  EXPECT_EQ(m1[1].thinking_levels, std::vector<std::string>{"max"});
  EXPECT_EQ(m1[2].thinking_levels, std::vector<std::string>{"keep"});
  // One look-up for the agent and one for each of the three models. Their deadlines are equal, so
  // the 3s is a budget for the whole overlay and not for each look-up.
  ASSERT_EQ(deadlines.size(), 4u);
  for (const auto& d : deadlines) EXPECT_EQ(d, deadlines[0]);  // one limit for all look-ups
  ASSERT_TRUE(deadlines[0]);
  EXPECT_LE(*deadlines[0] - base::Clock::now(), 3s);

  // Whole-agent levels fill in where a model's own answer is not discovered.
  answers = {{"", {"cli_probe", {"low", "high"}, true}},
             {"a", {"shipped_default", {"s"}, true}},
             {"b", {"cli_probe", {"z"}, false}},
             {"c", {"model_list_rpc", {"minimal"}, true}}};
  // Model a has a shipped default and model b a failed probe, so both take the agent's low and
  // high; model c has a discovered answer of its own and keeps minimal.
  auto [m2, s2] = EffortOverlay(filled, "codex", list);
  ASSERT_TRUE(s2);
  EXPECT_EQ(base::json::Marshal(*s2),
            R"({"source":"cli_probe","version":"1.2","discovered":true,"levels":["low","high"]})");
  EXPECT_EQ(m2[0].thinking_levels, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(m2[1].thinking_levels, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(m2[2].thinking_levels, std::vector<std::string>{"minimal"});

  // A shipped default for the agent gives a summary but lays nothing over the list.
  answers = {{"", {"shipped_default", {"low"}, true}}};
  auto [m3, s3] = EffortOverlay(filled, "claude", list);
  ASSERT_TRUE(s3);
  EXPECT_EQ(base::json::ToJson(*s3)["discovered"], false);
  EXPECT_EQ(m3[1].thinking_levels, std::vector<std::string>{});

  // The model settings of an agent's model carry the overlaid list and the summary.
  answers = {{"", {"cli_probe", {"low", "high"}, true}}};
  // The hooks were put into the dependencies above and read answers by reference, so the server
  // sees the map as it was last set.
  Start();
  auto cfg = Do("GET", "/api/model/config?id=codex-cli-gpt-5").Json();
  // Three models means that the list came from the test's Available hook.
  ASSERT_EQ(cfg["available_models"].size(), 3u);
  EXPECT_EQ(cfg["available_models"][1],
            nlohmann::json::parse(R"({"id":"b","label":"B","thinking_levels":["low","high"]})"));
  EXPECT_EQ(cfg["effort"]["discovered"], true);
  EXPECT_FALSE(cfg.contains("thinking_levels"));
}

// Checks that a path is validated before it is saved, and which source wins when several name a
// program.
TEST_F(RuntimeSettingsTest, LlamaServerPath) {
  tovrani::testing::TempDir home;
  const fs::path bin = fs::path(home.path()) / "llama-server";
  WriteExecutable(bin, "#!/bin/sh\n");
  env_.Set("HOME", home.path());
  Start();

  // The tilde alone expands to the home folder, which exists but is a directory, so its refusal
  // differs from that of a path that does not exist.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"path":"~"})", 400, home.path() + " is not a file\n"},
      {R"({"path":"/no/such/llama"})", 400, "stat /no/such/llama: No such file or directory\n"},
      {R"({"path":7})", 400, "body must be {path}\n"},
      {"[1]", 400, "body must be {path}\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/runtime/llama-server", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The raw field tells a key that was never written from one saved as an empty string.
  EXPECT_EQ(Settings().LoadRawField("llama_server_bin"), std::nullopt);  // nothing saved

  auto set = Do("POST", "/api/runtime/llama-server", R"({"path":" ~/llama-server "})").Json();
  EXPECT_EQ(set["configured_path"], bin.string());
  EXPECT_EQ(set["effective_path"], bin.string());
  EXPECT_EQ(set["source"], "tovrani.json");
  EXPECT_EQ(set["ready"], true);
  EXPECT_EQ(Settings().Load().llama_server_bin, bin.string());
  // The same path is used for the saved setting and both variables, so source alone tells which
  // one won. TOVRANI_LLAMA_BIN beats the saved path, and TOVRANI_LLAMA_SERVER_BIN beats both.
  env_.Set("TOVRANI_LLAMA_BIN", bin.string());
  EXPECT_EQ(Do("GET", "/api/runtime/llama-server").Json()["source"], "legacy_environment");
  env_.Set("TOVRANI_LLAMA_SERVER_BIN", bin.string());
  EXPECT_EQ(Do("GET", "/api/runtime/llama-server").Json()["source"], "environment");
  env_.Unset("TOVRANI_LLAMA_SERVER_BIN");
  env_.Unset("TOVRANI_LLAMA_BIN");

  auto cleared = Do("POST", "/api/runtime/llama-server", R"({"path":""})").Json();
  EXPECT_EQ(cleared["configured_path"], "");
  // Whether a program turns up without a configured path depends on the machine, so both outcomes
  // are accepted, but ready has to agree with the one reported.
  const std::string src = cleared["source"];
  EXPECT_TRUE(src == "auto_detected" || src == "not_found") << src;
  EXPECT_EQ(cleared["ready"], src == "auto_detected");
  EXPECT_EQ(Settings().Load().llama_server_bin, "");
  EXPECT_EQ(Do("DELETE", "/api/runtime/llama-server").body, "GET or POST only\n");
}

// Checks how a list of folders is cleaned, validated and put on the search path, and that a
// refused list leaves the saved one alone.
TEST_F(RuntimeSettingsTest, ToolchainPaths) {
  tovrani::testing::TempDir root;
  const fs::path a = fs::path(root.path()) / "a", b = fs::path(root.path()) / "b", file = fs::path(root.path()) / "f";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(file) << "x";
  env_.Set("HOME", root.path());
  env_.Set("PATH", "/usr/bin:/bin");
  // The login-shell probe fails at once, so a rescan reports a degraded probe.
  toolpath::Probes probes = toolpath::RealProbes(env_);
  probes.run = [](const base::Context&, const std::string&, const std::vector<std::string>&) {
    return std::make_pair(std::string(), base::Status(base::Fail("no login shell")));
  };
  search_->SetProbes(probes);
  Start();

  auto first = Do("GET", "/api/runtime/toolchain-paths").Json();
  // Null means that no list was ever saved; after an empty list is saved, the same field is an
  // empty array, as the end of this test shows.
  EXPECT_TRUE(first["paths"].is_null());
  EXPECT_EQ(first["path"], "/usr/bin:/bin");
  EXPECT_EQ(first["probe"]["probed"], false);

  // Blanks are trimmed, the tilde is expanded, blank entries are dropped and b/../b is reduced to
  // b, so five entries leave two folders in their given order.
  auto ok = Do("POST", "/api/runtime/toolchain-paths", R"({"paths":[" ~/a ","", "  ", ")" + b.string() + "/../b\"]}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["paths"], nlohmann::json::parse("[\"" + a.string() + "\",\"" + b.string() + "\"]"));
  // The saved folders go in front of the server's own search path.
  EXPECT_EQ(env_.GetOr("PATH"), a.string() + ":" + b.string() + ":/usr/bin:/bin");

  // In the first case the missing folder stands between two good ones: a single bad entry refuses
  // the whole list. A rescan value of false does not bypass the check of paths.
  struct Case {
    std::string body;
    std::string reply;
  } bad[] = {
      {R"({"paths":[")" + a.string() + R"(","/no/such/dir",")" + b.string() + R"("]})",
       "/no/such/dir: stat /no/such/dir: No such file or directory\n"},
      {R"({"paths":[")" + file.string() + R"("]})", file.string() + " is not a directory\n"},
      {R"({"paths":"/tmp"})", "body must be {paths:[...]}\n"},
      {"{", "body must be {paths:[...]}\n"},
      {R"({"rescan":false,"paths":[1]})", "body must be {paths:[...]}\n"},
  };
  for (const auto& c : bad) {
    auto r = Do("POST", "/api/runtime/toolchain-paths", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(Settings().Load().toolchain_paths, (std::vector<std::string>{a.string(), b.string()}));  // kept

  // A rescan ignores the list in the same body and saves nothing.
  auto rescan = Do("POST", "/api/runtime/toolchain-paths", R"({"rescan":true,"paths":["/no/such/dir"]})").Json();
  EXPECT_EQ(rescan["probe"]["probed"], true);
  EXPECT_EQ(rescan["probe"]["degraded"], true);
  EXPECT_EQ(Settings().Load().toolchain_paths, (std::vector<std::string>{a.string(), b.string()}));

  // A body past 1 MiB is cut there and no longer decodes.
  std::string big = R"({"paths":[")" + std::string(2 << 20, 'x') + R"("]})";
  EXPECT_EQ(Do("POST", "/api/runtime/toolchain-paths", big).body, "body must be {paths:[...]}\n");

  // A list of nothing but blanks is valid and clears the saved folders.
  auto blank = Do("POST", "/api/runtime/toolchain-paths", R"({"paths":["", " "]})").Json();
  EXPECT_EQ(blank["paths"], nlohmann::json::array());
  EXPECT_TRUE(Settings().Load().toolchain_paths.empty());
  EXPECT_EQ(Do("PATCH", "/api/runtime/toolchain-paths").body, "GET or POST only\n");
}

// A program in a folder saved on the toolchain page is found at once by the server's readers
// (the search's rg, the model list's CLI lookup, the tools' search path), before and after a
// scan, while the process's own PATH stays as it was.
TEST_F(RuntimeSettingsTest, SavedToolchainFolderIsSearchedWithoutARestart) {
  tovrani::testing::TempDir root;
  const fs::path tools = fs::path(root.path()) / "tools", empty = fs::path(root.path()) / "empty";
  const fs::path project = fs::path(root.path()) / "project";
  for (const auto& d : {tools, empty, project}) fs::create_directories(d);
  std::ofstream(project / "notes.txt") << "nothing here\n";
  // The fake rg answers for the folder it is given (its last argument) with a hit of its own.
  WriteExecutable(tools / "rg", "#!/bin/sh\nfor a; do d=$a; done\nprintf '%s/from-rg.txt:7:seen by rg\\n' \"$d\"\n");
  WriteExecutable(tools / "claude", "#!/bin/sh\nexit 0\n");
  env_.Set("HOME", root.path());
  // An empty folder as the PATH keeps an rg or claude installed on the machine from being found
  // there before the save.
  env_.Set("PATH", empty.string());
  toolpath::Probes probes = toolpath::RealProbes(env_);
  probes.run = [](const base::Context&, const std::string&, const std::vector<std::string>&) {
    return std::make_pair(std::string(), base::Status(base::Fail("no login shell")));
  };
  search_->SetProbes(probes);
  deps_.launch_cwd = project.string();
  const char* own = ::getenv("PATH");
  // Copied into a string because the pointer from getenv may go stale when the environment
  // changes; a missing PATH is treated as an empty one.
  const std::string process_path = own ? own : "";
  Start();

  // Each reader is a function so that it asks afresh at every call; the same three are run before
  // the save, after it and after the scan.
  struct Reader {
    std::string name;
    std::function<bool()> found;
  } readers[] = {
      {"the search's rg",
       [&] {
         auto j = Do("GET", "/api/viruri/search?root=project&q=zebra").Json();
         return j["hits"].size() == 1 && j["hits"][0]["path"] == "from-rg.txt" && j["hits"][0]["line"] == 7;
       }},
      {"the model list's CLI lookup", [&] { return base::Contains(Do("GET", "/api/models").body, "claude-cli"); }},
      {"the tools' search path", [&] { return search_->LookPath("claude").has_value(); }},
  };
  // Without this check, a program found some other way would let the later expectations pass for
  // the wrong reason.
  for (const auto& r : readers) EXPECT_FALSE(r.found()) << r.name << ", before the save";
  ASSERT_EQ(Do("POST", "/api/runtime/toolchain-paths", R"({"paths":[")" + tools.string() + R"("]})").status, 200);
  for (const auto& r : readers) EXPECT_TRUE(r.found()) << r.name << ", after the save";
  // The scan's login-shell probe fails here, and the saved folder must still be searched
  // afterwards.
  search_->Rescan();
  for (const auto& r : readers) EXPECT_TRUE(r.found()) << r.name << ", after a scan";

  own = ::getenv("PATH");
  EXPECT_EQ(own ? std::string(own) : std::string(), process_path);
}

// serve's variables are a layer of its own over the process: when the layer holds no PATH, a
// saved folder reaches the tools' search path and leaves the process's PATH as it was.
TEST_F(RuntimeSettingsTest, SaveOverALayerWithoutPathLeavesTheProcessAlone) {
  tovrani::testing::TempDir root;
  const fs::path tools = fs::path(root.path()) / "tools";
  fs::create_directories(tools);
  WriteExecutable(tools / "claude", "#!/bin/sh\nexit 0\n");
  // Replaces the fixture's variables as a whole, so the data folder and the key file have to be
  // named again. PATH is left out on purpose, which is the case under test.
  env_ = base::env::Vars::Over({{"HOME", root.path()},
                                {"TOVRANI_DATA_DIR", dir_.path()},
                                {"TOVRANI_SECRET_KEY_FILE", dir_.path() + "/secret.key"}});
  // The earlier probes were built from the variables that were just replaced, so they are built
  // again from the new layer.
  toolpath::Probes probes = toolpath::RealProbes(env_);
  probes.run = [](const base::Context&, const std::string&, const std::vector<std::string>&) {
    return std::make_pair(std::string(), base::Status(base::Fail("no login shell")));
  };
  search_->SetProbes(probes);
  const std::string process_path = base::env::GetOr("PATH");
  Start();

  ASSERT_EQ(Do("POST", "/api/runtime/toolchain-paths", R"({"paths":[")" + tools.string() + R"("]})").status, 200);
  EXPECT_TRUE(search_->LookPath("claude").has_value());
  // A save that wrote through the layer would have put the tools folder into the process's own
  // PATH and changed this value.
  EXPECT_EQ(base::env::GetOr("PATH"), process_path);
}

}  // namespace
}  // namespace tovrani::live
