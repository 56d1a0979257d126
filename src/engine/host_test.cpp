/*
 * Tests of engine start-up that run real engines on loopback ports over temporary folders and
 * check them from outside through HTTP replies, files on disk, the event log and the saved
 * settings. Start takes options, a record of dependencies and a set of hooks; the tests replace
 * single hooks to catch the chat engine, the agents or the schedule wiring while the engine is
 * being built. Since a hook's captures are test locals, those are declared before the engine that
 * calls it. Most tests read the event log only after stop or after a failed start, when its last
 * entry is known. Three smaller tests cover the per-model hooks, the lazy session search and the
 * refresh of remote tokens without starting an engine.
 */
#include "engine/host.hpp"

#include <cstdlib>
#include <fstream>
#include <type_traits>

#include <boost/pfr.hpp>
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "auth/engine_record.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "engine/test_env.hpp"
#include "fakes/test_support.hpp"
#include "mcpauth/mcpauth.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "runtime/cli/cli.hpp"
#include "system/storage/models.hpp"

namespace tovrani::engine {
namespace {

using testing::TempDir;

using Env = TestEnv;

// A request that gets no reply comes back as status -1 with the error text as body, so one
// comparison covers transport and HTTP failures. The method does not follow from the body: a
// caller that posts must pass "POST" itself.
std::pair<int, std::string> Get(const std::string& url, const std::string& body = "", const char* method = "GET") {
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  auto r = net::Client{}.Do(base::Context::Background(), req);
  if (!r) return {-1, r.error().Message()};
  return {r->status, r->ReadAll().value_or("")};
}

// Reads the event log in file order, one JSON document per line. Lines that do not parse are
// skipped and an event without a topic gives an empty string. A log that cannot be opened gives an
// empty list, so a caller must know there are entries before it uses back().
std::vector<std::string> Topics(const std::string& data) {
  std::vector<std::string> out;
  std::ifstream in(data + "/events.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (auto ev = base::json::Parse(line)) out.push_back(ev->value("topic", ""));
  }
  return out;
}

TEST(EngineHost, StartsServesAndStopsInOrder) {
  Env env;
  auto started = Start(env.Opts(), env.Record());
  ASSERT_TRUE(started) << started.error().Message();
  auto [url, stop, handler] = *started;
  ASSERT_EQ(url.substr(0, 17), "http://127.0.0.1:");
  EXPECT_NE(url.substr(17), "0");
  EXPECT_EQ(Get(url + "/healthz"), std::pair(200, std::string("ok")));
  // The data folder records where its engine listens, for helpers started without the address.
  EXPECT_EQ(auth::RecordedEngineAddress(env.data.path()), url);
  // and the local model servers it starts, for the next start to end if this process dies.
  EXPECT_TRUE(std::filesystem::exists(env.data.path() + "/llama_servers.json"));
  auto state = base::json::Parse(Get(url + "/api/state").second);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["app"], "tovrani-engine");
  EXPECT_EQ((*state)["version"], "0.1.0");
  EXPECT_EQ((*state)["services"], 2);  // the built-in service and the agents' (none yet)
  EXPECT_GT((*state)["tools"].get<int>(), 30);
  auto surfaces = base::json::Parse(Get(url + "/api/surfaces").second);
  ASSERT_TRUE(surfaces);
  EXPECT_EQ((*surfaces)["brelm"][0]["service"], "brelm");
  // The card store lives in the settings folder, not in the engine's data folder.
  EXPECT_TRUE(std::filesystem::exists(env.sys.path() + "/vaulets.db"));
  EXPECT_FALSE(std::filesystem::exists(env.data.path() + "/vaulets.db"));

  // The delegate model changes at once and is saved.
  auto set = base::json::Parse(Get(url + "/api/config", R"({"delegate_model":"dm-2"})", "POST").second);
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["delegate_model"], "dm-2");
  EXPECT_EQ(env.Settings().delegate_model, "dm-2");

  stop();
  // Stopping clears the recorded address, so a helper started later does not try an engine that
  // has gone.
  EXPECT_EQ(auth::RecordedEngineAddress(env.data.path()), "");
  auto topics = Topics(env.data.path());
  // This has to be fatal: back() below is undefined on an empty list.
  ASSERT_FALSE(topics.empty());
  EXPECT_NE(std::find(topics.begin(), topics.end(), "engine.started"), topics.end());
  // The stop must be the last event in the log, which also shows that the log is still open while
  // the rest shuts down.
  EXPECT_EQ(topics.back(), "engine.stopped");
}

// Two engines in one process, each over its own folders and variables: the access code, a
// saved setting, the card store, the engine address record and the sessions' tool subjects stay
// with the engine they belong to.
TEST(EngineRecord, TwoEnginesKeepToTheirOwnDataFolders) {
  Env a, b;
  // The two codes differ and are saved before either engine starts, so settings shared between the
  // engines would show below as a wrong status code.
  ASSERT_TRUE(a.Record().settings.SaveFields({{"api_token", "code-a"}}));
  ASSERT_TRUE(b.Record().settings.SaveFields({{"api_token", "code-b"}}));
  std::shared_ptr<chat::Engine> chat_a;
  Hooks hooks_a = DefaultHooks();
  // Built hands over the chat engine during Start. The test keeps a shared pointer, since it needs
  // to look inside engine a later, which HTTP alone does not allow.
  hooks_a.Built = [&](const std::shared_ptr<chat::Engine>& c, const gateway::Gateway&,
                      const std::shared_ptr<runtime::cli::Agents>&) { chat_a = c; };
  // Engine a's turns run under its own variables, never the process's.
  Deps record_a = a.Record();
  // The fixed set replaces the record's variables for engine a only. 93 seconds is an unlikely
  // value to meet by chance, so finding it in StallTimeout shows that the value was read from
  // here.
  record_a.env = base::env::Vars::Fixed(
      {{"HOME", a.home.path()}, {"TOVRANI_DATA_DIR", a.sys.path()}, {"TOVRANI_STALL_TIMEOUT", "93s"}});
  auto one = Start(a.Opts(), record_a, hooks_a);
  ASSERT_TRUE(one) << one.error().Message();
  auto two = Start(b.Opts(), b.Record());
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_TRUE(chat_a);
  EXPECT_EQ(chat_a->Env.StallTimeout, std::chrono::seconds(93));
  // Sends a GET without a body and a POST with one, under the given access code. Only the status
  // is returned, or -1 when there was no reply.
  auto call = [](const std::string& url, const std::string& code, const std::string& path,
                 const std::string& body = "") {
    net::ClientRequest req;
    req.method = body.empty() ? "GET" : "POST";
    req.url = url + path;
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + code);
    auto r = net::Client{}.Do(base::Context::Background(), req);
    return r ? r->status : -1;
  };
  const std::string url_a = one->url, url_b = two->url;
  // Each code is tried on both engines: its own accepts it with 200 and the other answers 401.
  EXPECT_EQ(call(url_a, "code-a", "/api/state"), 200);
  EXPECT_EQ(call(url_a, "code-b", "/api/state"), 401);
  EXPECT_EQ(call(url_b, "code-b", "/api/state"), 200);
  EXPECT_EQ(call(url_b, "code-a", "/api/state"), 401);

  // The change goes through engine a's route, so b's setting must still be empty, both engines
  // running in the same process.
  EXPECT_EQ(call(url_a, "code-a", "/api/config", R"({"delegate_model":"dm-a"})"), 200);
  EXPECT_EQ(a.Settings().delegate_model, "dm-a");
  EXPECT_EQ(b.Settings().delegate_model, "");
  EXPECT_TRUE(std::filesystem::exists(a.sys.path() + "/vaulets.db"));
  EXPECT_TRUE(std::filesystem::exists(b.sys.path() + "/vaulets.db"));
  EXPECT_EQ(auth::RecordedEngineAddress(a.data.path()), url_a);
  EXPECT_EQ(auth::RecordedEngineAddress(b.data.path()), url_b);

  // A session's tool subject, as engine a's turn leaves it, lets a tool call of that session run
  // on engine a's gateway only.
  authz::Subject subject;
  subject.Session = "s-two";
  // Put straight into engine a's subject table, in place of a real turn. Engine b gets no entry
  // for "s-two".
  chat_a->Subjects->Set("s-two", subject);
  // The tool does not exist, so nothing runs on either engine. What matters is the reason given:
  // with a subject the call gets past the subject check, without one it ends at "no_subject".
  const std::string call_body = R"({"tool":"no_such_tool","args":{"session_id":"s-two"}})";
  // Gives the reason field of the reply, an empty string if the reply has none, or a text of its
  // own when there was no reply or it was not JSON.
  auto reason = [&](const std::string& url, const std::string& code) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url + "/api/call";
    req.body = call_body;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + code);
    auto r = net::Client{}.Do(base::Context::Background(), req);
    if (!r) return std::string("no reply");
    auto doc = base::json::Parse(r->ReadAll().value_or(""));
    return doc ? doc->value("reason", "") : std::string("unreadable");
  };
  EXPECT_NE(reason(url_a, "code-a"), "no_subject");
  EXPECT_EQ(reason(url_b, "code-b"), "no_subject");

  // Engine a stops first while b keeps running, so a stop that cleared shared state would show in
  // b's address record or in its next reply.
  one->stop();
  EXPECT_EQ(auth::RecordedEngineAddress(a.data.path()), "");
  EXPECT_EQ(auth::RecordedEngineAddress(b.data.path()), url_b);
  EXPECT_EQ(call(url_b, "code-b", "/api/state"), 200);
  two->stop();
}

// Two engines in one process, one started with the insecure switch: the other still refuses a
// non-loopback bind, and a compaction outcome recorded by one engine is not the other's.
TEST(EngineRecord, TwoEnginesKeepTheirOwnBindSwitchAndCompactionState) {
  Env a, b;
  // Different summary models make it visible below whose settings a compaction status was built
  // from.
  ASSERT_TRUE(a.Record().settings.SaveFields({{"api_token", "code-a"}, {"summary_model", "sum-a"}}));
  ASSERT_TRUE(b.Record().settings.SaveFields({{"api_token", "code-b"}, {"summary_model", "sum-b"}}));
  std::shared_ptr<chat::Engine> chat_a, chat_b;
  Hooks hooks_a = DefaultHooks(), hooks_b = DefaultHooks();
  hooks_a.Built = [&](const std::shared_ptr<chat::Engine>& c, const gateway::Gateway&,
                      const std::shared_ptr<runtime::cli::Agents>&) { chat_a = c; };
  hooks_b.Built = [&](const std::shared_ptr<chat::Engine>& c, const gateway::Gateway&,
                      const std::shared_ptr<runtime::cli::Agents>&) { chat_b = c; };
  Options open_a = a.Opts();
  open_a.Bind = "0.0.0.0:0";
  open_a.Insecure = true;
  auto one = Start(open_a, a.Record(), hooks_a);
  ASSERT_TRUE(one) << one.error().Message();
  // The same bind as engine a, without the switch, tried while a is running. A switch kept for the
  // whole process would let this start through.
  Options open_b = b.Opts();
  open_b.Bind = "0.0.0.0:0";
  auto refused = Start(open_b, b.Record(), hooks_b);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("refusing non-loopback engine bind"), std::string::npos)
      << refused.error().Message();
  // The refused start must not spoil b's folders: the same record starts normally with the default
  // options.
  auto two = Start(b.Opts(), b.Record(), hooks_b);
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_TRUE(chat_a && chat_b);

  // Engine a's summary model is unreachable: its compaction of session "s" fails and is noted.
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(chat_a->Sessions->AddMessage("s", "m-u" + n, "user", "question " + n, ""));
    ASSERT_TRUE(chat_a->Sessions->AddMessage("s", "m-a" + n, "assistant", "answer " + n, ""));
  }
  EXPECT_FALSE(chat_a->CompactNow(base::Context::Background(), "s"));
  EXPECT_NE(chat_a->CompactionStatus("s").LastError, "");
  // The same session id is asked of engine b on purpose: a status table keyed by session alone and
  // shared between engines would return a's error here.
  const chat::Status other = chat_b->CompactionStatus("s");
  EXPECT_EQ(other.LastError, "");
  EXPECT_EQ(other.LastModel, "");
  // The configured model is reported even though b has compacted nothing, while the Last fields
  // stay empty.
  EXPECT_EQ(other.Model, "sum-b");

  one->stop();
  two->stop();
}

// The engine is built as serve builds it: every hook of the chat engine and every engine
// operation of the gateway is set, and the ones with behaviour of their own work.
TEST(EngineHost, EveryChatHookIsWired) {
  // Every engine hook this build fills, walked field by field (the agent hooks' too), so that a
  // hook added and left empty fails here. Built is the seam tests use to look at the wiring.
  const Hooks& defaults = DefaultHooks();
  // Empty hooks are collected rather than asserted one by one, so that a single run names them
  // all.
  std::vector<std::string> empty;
  std::size_t walked = 0;
  boost::pfr::for_each_field(defaults, [&](const auto& field, std::size_t i) {
    // AgentHooks is a struct of hooks and has no truth value of its own, so it is walked one level
    // deeper. The indexes count from 0 in declaration order: "Agents field 2" is the third member
    // of AgentHooks.
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, AgentHooks>) {
      boost::pfr::for_each_field(field, [&](const auto& hook, std::size_t j) {
        ++walked;
        if (!hook) empty.push_back("Agents field " + std::to_string(j));
      });
    } else {
      ++walked;
      // Built is left out by address, not by position, so moving it within Hooks does not break
      // the test. The casts to void pointers are needed because the fields have different types.
      if (static_cast<const void*>(&field) != static_cast<const void*>(&defaults.Built) && !field) {
        empty.push_back("field " + std::to_string(i));
      }
    }
  });
  // Guards the check below: a walk that visited few or no fields would also leave the list empty.
  EXPECT_GT(walked, 20u);
  EXPECT_EQ(empty, std::vector<std::string>{}) << "engine::Hooks fields left empty by DefaultHooks";

  Env env;
  // The skill has to be on disk under the home folder before the engine starts; its folder name,
  // "review", is the name the index returns further down.
  ASSERT_TRUE(base::MakeDirs(env.home.path() + "/.tovrani/skills/review"));
  ASSERT_TRUE(base::WriteFileAtomic(env.home.path() + "/.tovrani/skills/review/SKILL.md", "# Review\nread the diff\n"));
  std::shared_ptr<chat::Engine> e;
  std::shared_ptr<runtime::cli::Agents> agents;
  bool gw_ok = false;
  Hooks h = DefaultHooks();
  h.Built = [&](const std::shared_ptr<chat::Engine>& c, const gateway::Gateway& g,
                const std::shared_ptr<runtime::cli::Agents>& a) {
    e = c;
    agents = a;
    // The gateway is examined inside the hook and only the verdict is kept. Because gw_ok starts
    // as false, a Built that is never called fails the test too.
    gw_ok = g.Shared.Chat && g.Chats.SteerNative && g.Chats.LiveRun && g.Prefs.CompactionStatus && g.Prefs.CompactNow;
    // The management routes' parts: the scheduler, the inbox presence and the agent hooks.
    gw_ok = gw_ok && g.Inbox.Schedule && g.Inbox.Runner && g.Inbox.NotePollingDevice && g.AgentTalk.AgentChat &&
            g.AgentTalk.AgentInvoke && g.Agents.ReloadVaulets && g.AgentTalk.DraftAgentPersona && g.Channels.Manager &&
            g.Channels.Store;
    // The turns, the tool-call route and the session routes share one table of session subjects.
    gw_ok = gw_ok && c->Subjects && g.Shared.Subjects == c->Subjects && g.Streams && g.Streams->Subjects == c->Subjects;
  };
  auto started = Start(env.Opts(), env.Record(), h);
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(e);
  EXPECT_TRUE(gw_ok);
  // The names are paired with the results so that a failure says which hook is missing. The table
  // is written by hand: a new member of the chat engine needs a line of its own here.
  const std::vector<std::pair<const char*, bool>> hooks = {
      {"Resolve", bool(e->Resolve)},
      {"Prov", bool(e->Prov)},
      {"Sup", bool(e->Sup)},
      {"Reg", bool(e->Reg)},
      {"Bus", bool(e->Bus)},
      {"Authz", bool(e->Authz)},
      {"Sessions", bool(e->Sessions)},
      {"ModelSettings", bool(e->ModelSettings)},
      {"Offload", bool(e->Offload)},
      {"Ledger", bool(e->Ledger)},
      {"SkillsIndex", bool(e->SkillsIndex)},
      {"SkillContent", bool(e->SkillContent)},
      {"SkillContentFor", bool(e->SkillContentFor)},
      {"RegisterScopes", bool(e->RegisterScopes)},
      {"RegisterApprovalMode", bool(e->RegisterApprovalMode)},
      {"CancelPending", bool(e->CancelPending)},
      {"Checkpoint", bool(e->Checkpoint)},
      {"SaveArtifact", bool(e->SaveArtifact)},
      {"SummaryModel", bool(e->SummaryModel)},
      {"CompactionPolicy", bool(e->CompactionPolicy)},
      {"Prefs", bool(e->Prefs)},
      {"SetSchemaSupport", bool(e->SetSchemaSupport)},
      {"SetToolMode", bool(e->SetToolMode)},
      {"ProjectRoot", bool(e->ProjectRoot)},
      {"WorkspaceRoot", bool(e->WorkspaceRoot)},
      {"ExtraImageDirs", bool(e->ExtraImageDirs)},
      {"ScaffoldOn", bool(e->ScaffoldOn)},
      {"ScaffoldStyle", bool(e->ScaffoldStyle)},
      {"AgentScaffold", bool(e->AgentScaffold)},
      {"AgentMemoryOn", bool(e->AgentMemoryOn)},
      {"AgentMemoryMaxChars", bool(e->AgentMemoryMaxChars)},
      {"AwarenessOn", bool(e->AwarenessOn)},
      {"ClaimCheckOn", bool(e->ClaimCheckOn)},
      {"ReviewOn", bool(e->ReviewOn)},
      {"ReviewModel", bool(e->ReviewModel)},
      {"HarnessReviewOn", bool(e->HarnessReviewOn)},
      {"AttendedReviewOn", bool(e->AttendedReviewOn)},
      {"MidTurnCompactionOn", bool(e->MidTurnCompactionOn)},
  };
  for (const auto& [name, set] : hooks) EXPECT_TRUE(set) << name;
  EXPECT_TRUE(e->SteerNative);
  EXPECT_TRUE(e->VerifyGate);
  // The skills come from the live project root.
  EXPECT_EQ(e->SkillsIndex(), "review");
  EXPECT_NE(e->SkillContent("review").find("read the diff"), std::string::npos);
  EXPECT_NE(e->SkillContentFor("review", "").find("read the diff"), std::string::npos);
  // A session nobody has used gives an empty ledger, not an error.
  EXPECT_EQ(e->Ledger("s-none"), "");
  // The model's preferences come from models.db in one record; no effort is sent.
  ASSERT_TRUE(system::storage::SaveModelConfig(env.data.path(), "m",
                                               {.Thinking = "off",
                                                .Streaming = "off",
                                                .ReasoningEffort = "high",
                                                .Role = "coder",
                                                .ApprovalMode = " Auto",
                                                .StructuredOutput = "no",
                                                .ToolMode = "text"}));
  // The stored values come back mostly as saved, but the approval mode is trimmed and lowercased:
  // " Auto" becomes "auto". The stored effort "high" comes back empty.
  const chat::ModelPrefs p = e->Prefs("m");
  EXPECT_EQ(p.Thinking, "off");
  EXPECT_EQ(p.Streaming, "off");
  EXPECT_EQ(p.Effort, "");
  EXPECT_EQ(p.Role, "coder");
  EXPECT_EQ(p.ApprovalMode, "auto");
  EXPECT_EQ(p.StructuredOutput, "no");
  EXPECT_EQ(p.ToolMode, "text");
  // A model with nothing saved falls back to "ask".
  EXPECT_EQ(e->Prefs("other").ApprovalMode, "ask");
  // An unusable trusted scope is announced and the usable ones are kept.
  auto sub = e->Bus->Subscribe("agent.config_warning");
  // The subscription is taken before this call so that the warning it publishes finds a channel
  // waiting. The first scope is usable and only the second is named in the warning.
  e->RegisterScopes("s-1", {"path:/tmp rw", "nonsense"});
  // The time limit turns a missing event into a failure instead of a test that hangs.
  auto ev = sub.Ch->RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Get("session"), "s-1");
  // The prefix stops at the opening bracket, which leaves the wording of the cause free to change.
  EXPECT_TRUE(base::HasPrefix(ev->Get("warning")->get<std::string>(), "ignored an unusable trusted scope: nonsense ("));
  sub.Cancel();
  // The command-line agents learn from the engine which of the program's tools a session may
  // use without asking: the policy's harmless tools, then the MCP server's read-only ones. The
  // session's turn registered it first.
  e->Subjects->Set("s-pre", authz::Subject{.Session = "s-pre"});
  auto pre = runtime::cli::Config{.SessionKey = "s-pre", .Agents = agents}.preAllowed();
  // A reading tool is on the list and a writing one is not. The names carry the prefix
  // mcp__tovrani-engine__, the form in which the agents see the program's tools.
  EXPECT_NE(std::find(pre.begin(), pre.end(), "mcp__tovrani-engine__file_read"), pre.end());
  EXPECT_EQ(std::find(pre.begin(), pre.end(), "mcp__tovrani-engine__file_write"), pre.end());
  // Makes back() valid. The last entry then shows the order, with the MCP server's own tools after
  // the policy's.
  ASSERT_GE(pre.size(), 3u);
  EXPECT_EQ(pre.back(), "mcp__tovrani-engine__agent_list");
  // A turn with tools off pre-allows nothing, the MCP server's own tools included.
  e->Subjects->Set("s-off", authz::ToolsOffSubject({}));
  auto off = runtime::cli::Config{.SessionKey = "s-off", .Agents = agents}.preAllowed();
  EXPECT_TRUE(off.empty()) << off.size();
  started->stop();
}

TEST(EngineHost, FailedStartsReportTheirCause) {
  Env env;
  {
    // The stream is a temporary, so it is closed and the text written out at the end of this
    // statement, before Start reads the file.
    std::ofstream(env.data.path() + "/services.json") << "{not json";
    auto r = Start(env.Opts(), env.Record());
    ASSERT_FALSE(r);
    // "config: parse" is 13 characters; the parser's own words after it are not pinned.
    EXPECT_EQ(r.error().Message().substr(0, 13), "config: parse") << r.error().Message();
    // With the broken file left in place, the next start would fail on it again and not reach the
    // bind check.
    std::filesystem::remove(env.data.path() + "/services.json");
  }
  auto o = env.Opts();
  o.Bind = "0.0.0.0:0";
  auto r = Start(o, env.Record());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().substr(0, 51), "gateway: refusing non-loopback engine bind \"0.0.0.0")
      << r.error().Message();
  // The failed start closed what it had opened: the event log ends with the stop.
  EXPECT_EQ(Topics(env.data.path()).back(), "engine.stopped");
}

TEST(EngineHost, PerModelHooks) {
  TempDir data;
  // approvals is the engine-wide setting and stored the model's own; the other three are the
  // answers expected from the hooks for that pair.
  struct Case {
    std::string approvals, stored, mode, cli_for, pinned;
  };
  // Without a stored mode only the exact text "off" means "full"; "OFF", "bubble" and an empty
  // setting all give "ask". A stored mode beats the engine-wide one: with "off" and " Auto",
  // ApprovalMode gives the cleaned "auto", while both CLI hooks return " Auto" untouched.
  // CLIApprovalPinned is empty unless the model has a mode of its own.
  const std::vector<Case> cases = {
      {"off", "", "full", "full", ""},
      {"OFF", "", "ask", "ask", ""},
      {"bubble", "", "ask", "ask", ""},
      {"", "", "ask", "ask", ""},
      {"off", " Auto", "auto", " Auto", " Auto"},
  };
  for (const auto& c : cases) {
    system::storage::PerModelConfig cfg;
    cfg.ApprovalMode = c.stored;
    ASSERT_TRUE(system::storage::SaveModelConfig(data.path(), "m", cfg));
    // The hooks are made anew for each case because the engine-wide setting is handed over when
    // they are made.
    auto h = MakeModelHooks(data.path(), c.approvals);
    EXPECT_EQ(h.ApprovalMode("m"), c.mode) << c.approvals << "/" << c.stored;
    EXPECT_EQ(h.CLIApprovalFor("m"), c.cli_for);
    EXPECT_EQ(h.CLIApprovalPinned("m"), c.pinned);
  }
  auto h = MakeModelHooks(data.path(), "");
  // Both setters write to the same model's record, so the second must keep what the first saved.
  // The values are read back from storage, not from the hooks.
  h.SetToolMode("m2", "text");
  h.SetSchemaSupport("m2", "no");
  auto got = system::storage::GetModelConfig(data.path(), "m2");
  EXPECT_EQ(got.ToolMode, "text");
  EXPECT_EQ(got.StructuredOutput, "no");
}

TEST(EngineHost, RecallWaitsForTheStore) {
  TempDir data;
  std::shared_ptr<session::Store> cell;
  // The lambda captures cell by reference and the search asks it for the store each time. That is
  // why the same object fails first and works once cell is filled.
  LazyRecall r([&] { return cell; });
  auto none = r.Search("s", "q", 5, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no session store attached");
  cell = *session::Store::Open(data.path());
  ASSERT_TRUE(cell->AddMessage("s", "m-1", "user", "the purple harbour", ""));
  auto hits = r.Search("s", "purple", 5, "");
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Content, "the purple harbour");
}

// The services of the reply of /api/services, by id.
std::map<std::string, Json> Services(const std::string& url) {
  std::map<std::string, Json> out;
  auto list = base::json::Parse(Get(url + "/api/services").second);
  // A failed request or a reply that is not a list gives an empty map. If an id came twice, the
  // later entry would win.
  if (!list || !list->is_array()) return out;
  for (const auto& s : *list) out[s["spec"]["id"].get<std::string>()] = s;
  return out;
}

TEST(EngineHost, UserServersAgentsSchedulesAndTheRootRouteAreJoined) {
  Env env;
  TempDir other;
  // The variable is tested for null because a path cannot be built from a null pointer. When it is
  // unset, the path is relative to the working directory.
  const std::string stub =
      (std::filesystem::path(std::getenv("TOVRANI_SOURCE_DIR") ? std::getenv("TOVRANI_SOURCE_DIR") : "") /
       "tests/fakes/mcp/stub_server.py")
          .string();
  // The user's entry is called "echo" in the file and appears as the service "mcp-echo".
  std::ofstream(env.data.path() + "/mcp_servers.json")
      << Json{{"mcpServers", {{"echo", {{"command", "python3"}, {"args", {stub}}}}}}}.dump();

  Hooks h;
  // Guards mounted_roots and synced, which the hooks fill, possibly on a server thread when the
  // root changes by request. The test takes it whenever it reads them.
  std::mutex mu;
  std::vector<std::string> mounted_roots;
  std::vector<std::vector<schedule::Job>> synced;
  ScheduleWiring wiring;
  h.Agents.LoadVaulets = [](const std::string&) {
    vaulet::Loaded l;
    vaulet::AgentDef scout;
    scout.Name = "scout";
    scout.Model = "cloud:gpt-x";
    scout.Task = "look";
    scout.Schedule = "@daily";
    l.Agents = {scout};
    return l;
  };
  h.Agents.MountAgents = [&](const base::Context&, const AgentParts& parts, SkillsPtr skills,
                             const std::vector<vaulet::AgentDef>&) {
    // Noting the root at each mount lets the test tell the first mount from the one after
    // re-rooting.
    std::lock_guard lk(mu);
    EXPECT_TRUE(parts.Chat && parts.Sup && parts.Reg && parts.Bus && parts.Sessions);
    mounted_roots.push_back(skills->Root);
  };
  h.OpenSchedules = [&](const std::shared_ptr<session::Store>&, const base::Context&, const ScheduleWiring& w,
                        gateway::Gateway&) -> base::Result<ScheduleHandles> {
    // Kept so that the test can call the functions the engine supplies to a scheduler.
    wiring = w;
    ScheduleHandles out;
    out.Stop = [] {};
    out.Sync = [&](const std::vector<schedule::Job>& jobs) -> base::Status {
      std::lock_guard lk(mu);
      synced.push_back(jobs);
      return {};
    };
    return out;
  };
  auto started = Start(env.Opts(), env.Record(), h);
  ASSERT_TRUE(started) << started.error().Message();
  auto [url, stop, handler] = *started;

  // The user's server is registered in the project root and started.
  ASSERT_TRUE(testing::Eventually([&] { return Services(url)["mcp-echo"].value("status", "") == "running"; }));
  // The service runs in the project root, which is the home folder at first.
  EXPECT_EQ(Services(url)["mcp-echo"]["spec"]["dir"], env.home.path());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(mounted_roots, std::vector<std::string>{env.home.path()});
    ASSERT_EQ(synced.size(), 1u);
    // The one job is made from scout's definition: its name, task and schedule, with the last
    // field empty.
    EXPECT_EQ(synced[0], (std::vector<schedule::Job>{{"scout", "look", "@daily", ""}}));
  }
  // The model named in the definition is returned for the run.
  EXPECT_EQ(wiring.ClassifyRun("scout"), std::pair(std::string("cloud:gpt-x"), false));
  EXPECT_EQ(wiring.Jobs().size(), 1u);
  ASSERT_TRUE(wiring.Pool);  // the one budget, kept for the card dispatcher too
  EXPECT_EQ(wiring.TimeoutFn(), std::chrono::nanoseconds(std::chrono::hours(2)));
  EXPECT_TRUE(wiring.Bus);

  // Re-rooting through the route moves the service and remounts the agents.
  auto [status, body] = Get(url + "/api/project/root", Json{{"path", other.path()}}.dump(), "POST");
  ASSERT_EQ(status, 200) << body;
  auto reply = base::json::Parse(body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["root"], other.path());
  EXPECT_EQ((*reply)["previous"], env.home.path());
  // The running server is restarted, not just relabelled, and the single agent is mounted again.
  EXPECT_EQ((*reply)["services_respawned"], Json::array({"mcp-echo"}));
  EXPECT_EQ((*reply)["agents_remounted"], 1);
  EXPECT_EQ((*reply)["lumaweb_moved"], true);
  EXPECT_TRUE((*reply)["agent_errors"].is_null());
  EXPECT_EQ(Services(url)["mcp-echo"]["spec"]["dir"], other.path());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(mounted_roots.back(), other.path());
  }
  auto same = Get(url + "/api/project/root", Json{{"path", other.path()}}.dump(), "POST");
  EXPECT_EQ(same.first, 200);
  // Asking for the current root again succeeds but is reported as unchanged.
  EXPECT_EQ(base::json::Parse(same.second)->value("unchanged", false), true);
  const std::string file = other.File("a.txt", "x");
  // A path that exists but is a file is refused with 400 and a plain text body, line end included.
  EXPECT_EQ(Get(url + "/api/project/root", Json{{"path", file}}.dump(), "POST"),
            std::pair(400, file + " is not a directory\n"));
  stop();
  auto topics = Topics(env.data.path());
  EXPECT_NE(std::find(topics.begin(), topics.end(), "project.rerooted"), topics.end());
}

// A token endpoint that hands out numbered access tokens.
struct TokenServer {
  // Atomic because the handler counts on the server's side while the test reads. It is declared
  // before srv, whose handler uses it, so it is built first and destroyed last.
  std::atomic<int> grants{0};
  net::Server srv{[this](net::ResponseWriter& w, net::Request& r) {
    auto form = r.ReadAll().value_or("");
    // Only a refresh request on /token is granted. Anything else gets 400 and does not count, so
    // grants is the number of tokens handed out.
    if (r.path != "/token" || form.find("grant_type=refresh_token") == std::string::npos) {
      w.WriteHeader(400);
      return;
    }
    int n = ++grants;
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(
        Json{{"access_token", "fresh-" + std::to_string(n)}, {"token_type", "bearer"}, {"expires_in", 3600}}.dump());
  }};
  // EXPECT is used since gtest's fatal assertions return from the function, which a constructor
  // does not allow.
  TokenServer() {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    EXPECT_TRUE(srv.Start());
  }
  // The address is asked of the server because it listens on port 0 and the real port is known
  // only after Listen.
  std::string URL() const { return "http://" + srv.Addr() + "/token"; }
};

TEST(EngineHost, ExpiredRemoteTokenIsRefreshedOnceAndStored) {
  TempDir data, keys;
  const auto key = keys.Path() / "secret.key";
  TokenServer server;
  mcpauth::Store store(std::filesystem::path(data.path()) / "mcp_oauth.json", key);
  mcpauth::Token old;
  old.access_token = "stale";
  old.refresh_token = "r-1";
  old.token_type = "Bearer";
  // Ten seconds in the past, so the first use has to refresh it.
  old.expires_at = mcpauth::NowUnix() - 10;
  old.client_id = "tovrani";
  old.token_url = server.URL();
  old.resource = "https://remote.example/mcp";
  ASSERT_TRUE(store.Put("remote", old));

  // The source gets a second Store over the same file and key. What the test later reads through
  // its own store has therefore gone through the file.
  auto token = [source = MCPTokenSource(std::make_shared<mcpauth::Store>(store.Path(), key))](const std::string& id) {
    return source(id, "https://remote.example/mcp", "");
  };
  // The service id "mcp-remote" finds the token saved as "remote". The first call refreshes; the
  // new token lasts 3600 seconds, so the second reuses it and the count stays at 1.
  EXPECT_EQ(token("mcp-remote"), "Bearer fresh-1");
  EXPECT_EQ(token("mcp-remote"), "Bearer fresh-1");
  EXPECT_EQ(server.grants.load(), 1);
  auto [stored, found] = store.Get("remote");
  ASSERT_TRUE(found);
  EXPECT_EQ(stored.access_token, "fresh-1");
  // The endpoint's reply has no refresh token, so the old one must be kept or the next refresh
  // would be impossible.
  EXPECT_EQ(stored.refresh_token, "r-1");
  EXPECT_EQ(token("mcp-unknown"), "");

  // A refresh the endpoint refuses sends no header.
  old.refresh_token = "";
  // Apart from the refresh token this is the same expired entry, so an empty result also shows
  // that "stale" is not sent as a last resort.
  ASSERT_TRUE(store.Put("broken", old));
  EXPECT_EQ(token("mcp-broken"), "");
}

}  // namespace
}  // namespace tovrani::engine
