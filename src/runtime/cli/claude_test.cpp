// The Claude runtime against the fakes: the stub sidecar (tests/fakes/cli/sidecar) for the warm
// road and the probe, the fake claude for the one-shot road, a loopback approval endpoint.
#include "runtime/cli/claude.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/archive.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "fakes/cli/fake_cli.hpp"
#include "fakes/test_support.hpp"
#include "net/server.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/cli/test_util.hpp"
#include "runtime/cli/transport.hpp"
#include "runtime/cli/turn.hpp"

namespace tovrani::runtime::cli {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using runtime::Message;

// The fakes plus the stub sidecar and its log; the skills cache and the sidecar registry start
// empty and are emptied again at the end.
class ClaudeWorld : public testing::FakeCLI {
 public:
  ClaudeWorld() {
    // Points the runtime straight at the stub. Tests of the one-shot road unset this variable
    // again, which leaves claudeSidecarPath with nothing to offer.
    Set("TOVRANI_CLAUDE_SIDECAR", FakesDir() + "/sidecar");
    Set("FAKE_SIDECAR_LOG", Dir() + "/sidecar.log");
    Set("FAKE_SIDECAR_SCRIPT", Dir() + "/sidecar.json");
    Set("XDG_CACHE_HOME", Dir() + "/cache");
    // With no TTL set, codexIdleTTL answers its 30 minutes, so a kept sidecar does not end for
    // idleness between two turns of a test.
    Unset("TOVRANI_CODEX_IDLE_TTL");
    // An empty script leaves the stub to its own defaults: a send is answered with "hello" in
    // session S1. Tests write another script before the turn that needs it.
    Sidecar(Json::object());
  }
  // A turn with a session key leaves its sidecar running, so without this the processes would
  // outlive the test that started them.
  ~ClaudeWorld() { StopAllClaudeServers(); }
  // What the world's turns share: the skills cache, the MCP reports and the fakes' variables.
  std::shared_ptr<Agents> agents = AgentsOf(*this);
  // A turn of session key in root, run by these agents.
  Config cfgFor(const std::string& root, const std::string& key) const {
    // Approval mode "ask" reaches claude as permission mode "default". The key decides the
    // sidecar's life: with a key it stays warm for the next turn, with an empty one it stops with
    // its turn.
    return Config{.Root = root, .ApprovalMode = "ask", .SessionKey = key, .Provider = "claude", .Agents = agents};
  }
  // The stream is a temporary and closes at the end of the statement, so the whole script is on
  // disk before a later call starts a stub.
  void Sidecar(const Json& script) const { std::ofstream(Dir() + "/sidecar.json") << script.dump(); }
  // The ops the stub sidecars read: {"pid", "op"}.
  std::vector<Json> Ops() const {
    // Reads the log anew on every call, so a caller can poll it. The log grows over the whole test
    // and holds the ops of every sidecar the world started, which makes the counts cumulative.
    std::vector<Json> out;
    std::ifstream in(Dir() + "/sidecar.log");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // The name sits one level down: a log line looks like {"pid": 12, "op": {"op": "init", ...}},
  // and the whole line is returned so that tests can compare pids.
  std::vector<Json> OpsNamed(const std::string& name) const {
    std::vector<Json> out;
    for (auto& o : Ops()) {
      if (o["op"].value("op", "") == name) out.push_back(o);
    }
    return out;
  }
};

// The engine's approval endpoint: answers every request with reply and keeps the last body.
class Approvals {
 public:
  explicit Approvals(std::string reply) : reply_(std::move(reply)) {
    // Runs on the server's side while the test thread goes on, hence the lock around last_.
    server_.handler = [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadAll();
      {
        std::lock_guard lk(mu_);
        // A body that cannot be read or parsed is kept as null, so the field checks of the test
        // fail instead of seeing an older request.
        last_ = body ? base::json::Parse(*body).value_or(Json()) : Json();
      }
      // The status is 200 for a refusal too; the decision lies in the reply's body.
      w.WriteHeader(200);
      (void)w.Write(reply_);
    };
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // handler must be set before this, and URL() has the real port only after it.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    EXPECT_TRUE(server_.Start());
  }
  // Must stop the server explicitly: members are destroyed in reverse order, so last_ and mu_ go
  // before server_, and a request still running would use a dead mutex.
  ~Approvals() { server_.Stop(); }
  std::string URL() const { return "http://" + server_.Addr() + "/api/approvals/request"; }
  Json last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  std::string reply_;
  net::Server server_;
  std::mutex mu_;
  Json last_;
};

// Takes what is queued without waiting, so the list is complete only when the turn has already
// returned, as it has in both callers.
std::vector<runtime::Event> drain(base::Chan<runtime::Event>& ch) {
  std::vector<runtime::Event> out;
  while (auto ev = ch.TryRecv()) out.push_back(std::move(*ev));
  return out;
}

struct Turn {
  std::vector<runtime::Event> events;
  // Joins the token deltas in the order they were sent, which gives the answer as a user would see
  // it.
  std::string text() const {
    std::string t;
    for (const auto& e : events) {
      if (e.Kind == "token") t += e.Delta;
    }
    return t;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Kind == "error") out.push_back(e.Detail);
    }
    return out;
  }
  // Returns the first event of the kind, or null. The pointer goes into events and is good only as
  // long as this Turn lives and its list is unchanged.
  const runtime::Event* find(const std::string& kind) const {
    for (const auto& e : events) {
      if (e.Kind == kind) return &e;
    }
    return nullptr;
  }
};

Turn sdkTurn(const std::vector<Message>& msgs, const Config& cfg,
             const base::Context& ctx = base::Context::Background(), claudeLimits limits = {}) {
  // The turn runs on this thread and nobody reads the channel until it returns, so the capacity
  // has to hold all the events of the turn.
  base::Chan<runtime::Event> ch(4096);
  runClaudeSDK(ctx, msgs, ch, cfg, limits);
  // The runtime owns the closing of the channel and must do it on failing ways out too; a reader
  // would otherwise wait forever.
  EXPECT_TRUE(ch.Closed());
  return {drain(ch)};
}

// Goes through the public entry, which picks the road itself, while sdkTurn calls the warm road
// directly and lets a test shorten the limits.
Turn anyTurn(const std::vector<Message>& msgs, const Config& cfg) {
  base::Chan<runtime::Event> ch(4096);
  RunClaude(base::Context::Background(), msgs, ch, cfg);
  EXPECT_TRUE(ch.Closed());
  return {drain(ch)};
}

// ---- skills ----

TEST(ClaudeSkillsTest, DedupeKeepsTheFirstFormSorted) {
  EXPECT_EQ(dedupeSorted({"Review", " review ", ""}), std::vector<std::string>{"Review"});
  // Names are trimmed, blanks dropped and case ignored when comparing: "b" comes before "B" and is
  // the form kept, " a " becomes "a", and the result is sorted.
  EXPECT_EQ(dedupeSorted({"b", " a ", "B", "c", "  "}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(dedupeSorted({}).empty());
}

TEST(ClaudeSkillsTest, CacheNamesAreTrimmedAndLowerCase) {
  ClaudeWorld w;
  // Only the harness name is normalized. The skill list comes back in the order it was recorded,
  // "Z" before "a", so sorting is not the cache's work.
  w.agents->RecordHarnessSkills(" Claude ", {"Z", "a"}, {"/x"});
  EXPECT_EQ(w.agents->harnessSkillsFresh("claude"), (std::vector<std::string>{"Z", "a"}));
  EXPECT_FALSE(Agents().harnessSkillsFresh("claude"));  // each host keeps its own
  w.agents->InvalidateHarnessSkills("CLAUDE ");
  EXPECT_FALSE(w.agents->harnessSkillsFresh("claude"));
  // A name that is blank after trimming records nothing, so it cannot become an entry of its own.
  w.agents->RecordHarnessSkills("  ", {"x"}, {});
  EXPECT_FALSE(w.agents->harnessSkillsFresh(""));
}

TEST(ClaudeSkillsTest, ProbeOnceThenCacheRefreshProbesAgain) {
  ClaudeWorld w;
  testing::TempDir root;
  // The skills event carries the same name in two spellings and a blank one, so the single name
  // expected below shows that the probe's answer passes through the deduplication.
  w.Sidecar({{"probe", Json::array({Json{{"ev", "skills"},
                                         {"skills", {"Review", " review ", ""}},
                                         {"slash_commands", Json::array()},
                                         {"model", "m"}},
                                    Json{{"ev", "probe_done"}}})}});
  auto skills = w.agents->ProbeClaudeSkills(base::Context::Background(), root.path());
  ASSERT_TRUE(skills) << skills.error().Message();
  EXPECT_EQ(*skills, std::vector<std::string>{"Review"});
  auto probes = w.OpsNamed("probe");
  // The count of probe ops stands for the count of processes started, which is how the cache is
  // observed below: it stays at 1 on a hit and goes to 2 after the invalidation.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0]["op"]["cwd"], root.path());
  EXPECT_TRUE(base::HasSuffix(probes[0]["op"]["claudeBin"].get<std::string>(), "/tests/fakes/cli/claude"));
  // The same setting sources as initOp sends for a turn with harness settings, so the probe looks
  // at the skills such a turn would have.
  EXPECT_EQ(probes[0]["op"]["settingSources"], Json::array({"user", "project"}));

  ASSERT_TRUE(w.agents->ProbeClaudeSkills(base::Context::Background(), root.path()));
  EXPECT_EQ(w.OpsNamed("probe").size(), 1u);    // answered from the cache
  w.agents->InvalidateHarnessSkills("claude");  // what a refresh does
  ASSERT_TRUE(w.agents->ProbeClaudeSkills(base::Context::Background(), root.path()));
  EXPECT_EQ(w.OpsNamed("probe").size(), 2u);
}

TEST(ClaudeSkillsTest, ProbeFailures) {
  ClaudeWorld w;
  testing::TempDir root;
  // An empty script makes the stub end without a skills event. In the second case the sidecar's
  // own error text, which already begins with "probe:", is put behind the runtime's prefix, so the
  // word appears twice.
  struct Case {
    Json script;
    std::string want;
  } cases[] = {
      {Json::object(), "claude engine probe ended without a skill list"},
      {{{"probe", Json::array({Json{{"ev", "error"}, {"error", "probe: no init frame within 30s"}}})},
        {"probe_exit", 2}},
       "claude engine probe: probe: no init frame within 30s"},
  };
  for (const auto& c : cases) {
    // A failed probe must leave nothing in the cache, or the second case would be answered without
    // a new process.
    w.Sidecar(c.script);
    auto got = w.agents->ProbeClaudeSkills(base::Context::Background(), root.path());
    ASSERT_FALSE(got) << c.script.dump();
    EXPECT_EQ(got.error().Message(), c.want);
  }
  w.HidePrograms();
  // Set once more after the programs are hidden, so that the sidecar can be found and claude is
  // the one thing missing.
  w.Set("TOVRANI_CLAUDE_SIDECAR", testing::FakeCLI::FakesDir() + "/sidecar");
  auto got = w.agents->ProbeClaudeSkills(base::Context::Background(), root.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "claude CLI not found on PATH");
  // Two probes come from the table above; the missing claude is noticed before a sidecar is
  // started.
  EXPECT_EQ(w.OpsNamed("probe").size(), 2u);  // the last call started nothing
}

// ---- the unpacked sidecar ----

TEST(ClaudeSidecarTest, UnpackWritesReusesAndReplaces) {
  testing::TempDir dir;
  // None of these directories exists yet; unpackSidecar has to create them, and the mode check
  // below covers the last one.
  std::string cache = dir.path() + "/cache/tovrani/sidecar";
  std::string blob = "console.log('sidecar');\n";
  std::string path = unpackSidecar(blob, cache, "s.mjs");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(base::HasSuffix(path, "-s.mjs"));
  // The file name is a prefix of 16 characters, a dash and the 5 characters of "s.mjs", 22 in all.
  EXPECT_EQ(fs::path(path).filename().string().size(), 16 + 1 + 5);
  EXPECT_EQ(*base::ReadFile(path), blob);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner only, for the file and its directory: other users can neither read nor replace what the
  // runtime is going to execute.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ino_t first = 0;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The inode number tells a file left in place from a new one put under the same name.
  first = st.st_ino;
  EXPECT_EQ(unpackSidecar(blob, cache, "s.mjs"), path);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, first);  // reused, not written again

  // The blob has 24 bytes. "short" has 5 and fails on size alone, while the second has the right
  // length and is caught only by comparing contents.
  for (std::string bad : {std::string("short"), std::string(blob.size(), 'x')}) {  // wrong size; tampered
    // Written with the mode unpackSidecar itself uses, so the contents are the only difference it
    // can notice.
    ASSERT_TRUE(base::WriteFileSync(path, bad, static_cast<fs::perms>(0700)));
    EXPECT_EQ(unpackSidecar(blob, cache, "s.mjs"), path);
    EXPECT_EQ(*base::ReadFile(path), blob);
  }
  fs::remove(path);
  fs::create_symlink("/etc/hostname", path);  // a link in its place is not followed
  EXPECT_EQ(unpackSidecar(blob, cache, "s.mjs"), path);
  // The link must be replaced by a regular file. Writing through it would change the file it
  // points to, outside the cache.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(*base::ReadFile(path), blob);
  EXPECT_EQ(unpackSidecar("", cache, "s.mjs"), "");
}

TEST(ClaudeSidecarTest, TheEmbeddedBlobIsGzip) {
  // The length is given because the data contains zero bytes; built from the pointer alone, the
  // string would end after the third byte.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xce\x4c\x49\x4d\x4e\x2c\x52\x48\xaa"
      "\x2c\x49\x2d\xe6\x02\x00\xc3\x06\x7c\x6b\x0e\x00\x00\x00",
      34);
  auto out = base::Gunzip(gz, 1 << 20);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "sidecar bytes\n");
  // The unpacked text has 14 bytes, so a limit of 4 is an error and not a shortened result.
  EXPECT_FALSE(base::Gunzip(gz, 4));                      // larger than allowed
  EXPECT_FALSE(base::Gunzip(gz.substr(0, 20), 1 << 20));  // cut short
  EXPECT_FALSE(base::Gunzip("plain text", 1 << 20));      // not gzip
  // The library alone carries no packed sidecar.
  EXPECT_TRUE(embeddedSidecarBinary(base::env::Vars::Fixed({})).empty());
}

TEST(ClaudeSidecarTest, IdleTTLReadsDurations) {
  testing::FakeCLI env;
  // The value is trimmed, so " 1h30m " gives 90 minutes. Unset, zero, negative and unreadable
  // values all give the default of 30 minutes; a zero therefore does not mean "end at once".
  struct Case {
    std::optional<std::string> v;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, std::chrono::minutes(30)},  {"2s", std::chrono::seconds(2)},
      {" 1h30m ", std::chrono::minutes(90)},     {"0", std::chrono::minutes(30)},
      {"-5s", std::chrono::minutes(30)},         {"soon", std::chrono::minutes(30)},
      {"250ms", std::chrono::milliseconds(250)},
  };
  for (const auto& c : cases) {
    if (c.v)
      env.Set("TOVRANI_CODEX_IDLE_TTL", *c.v);
    else
      env.Unset("TOVRANI_CODEX_IDLE_TTL");
    EXPECT_EQ(codexIdleTTL(env.Vars()), c.want) << c.v.value_or("(unset)");
  }
}

TEST(ClaudeSidecarTest, EventLinesParse) {
  auto e = parseSidecarEvent(R"({"ev":"permission","id":1,"tool":"Bash","input":{"command":"ls"}})");
  ASSERT_TRUE(e);
  // The id is kept as raw JSON text: the number 1 becomes 1 and the string "1" keeps its quotes.
  // This lets a permission be answered with an id of the type it came with.
  EXPECT_EQ(e->id, "1");
  EXPECT_EQ(e->input["command"], "ls");
  EXPECT_EQ(parseSidecarEvent(R"({"ev":"permission","id":"1"})")->id, "\"1\"");
  // A field of the wrong type rejects the whole line: 1.5 is not a whole number, and the status in
  // the next line is a string.
  EXPECT_FALSE(parseSidecarEvent(R"({"ev":"retry","attempt":1.5})"));
  EXPECT_FALSE(parseSidecarEvent(R"({"ev":"retry","status":"500"})"));
  EXPECT_EQ(parseSidecarEvent(R"({"ev":"retry","attempt":2,"delay_ms":800})")->delay_ms, 800);
  // Valid JSON is not enough; an event line must be an object.
  EXPECT_FALSE(parseSidecarEvent("[1]"));
  EXPECT_FALSE(parseSidecarEvent("{"));
}

// ---- the warm road ----

TEST(ClaudeWarmTest, TwoTurnsOneProcessOneInitThenAModelChangeReplaces) {
  ClaudeWorld w;
  testing::TempDir root;
  w.Sidecar(
      {{"init", Json::array({Json{{"ev", "mcp"}, {"servers", {{{"name", "tovrani-engine"}, {"status", "connected"}}}}},
                             Json{{"ev", "skills"}, {"skills", {"Warm"}}, {"slash_commands", Json::array()}}})}});
  // Both turns use this key, which is what lets the second one find the first one's sidecar.
  Config cfg = w.cfgFor(root.path(), "k1");
  // initOp adds the mcp entry and the allowed tools only when MCP is enabled and SelfExec is set,
  // so both are needed here.
  cfg.EnableMCP = true;
  cfg.SelfExec = "/opt/tovrani";
  std::vector<Message> msgs{{"system", "be brief", "", ""}, {"user", "hi", "m1", ""}};
  Turn t1 = sdkTurn(msgs, cfg);
  EXPECT_EQ(t1.text(), "hello");
  // The streamed message is evaluated only when the check fails, so errors()[0] is not touched on
  // an empty list.
  EXPECT_TRUE(t1.errors().empty()) << t1.errors()[0];
  ASSERT_EQ(t1.events.front().Kind, "status");
  EXPECT_EQ(t1.events.front().Detail, "claude sdk sidecar");
  EXPECT_EQ(t1.events[1].Kind, "transport");
  EXPECT_EQ(t1.events.back().Kind, "done");
  EXPECT_EQ(t1.events.back().SessionID, "S1");

  // The history grows as a client would grow it: the answer just given, then the new message. From
  // this and the recorded session the runtime works out what is still unsent.
  msgs.push_back({"assistant", "hello", "m2", ""});
  msgs.push_back({"user", "again", "m3", ""});
  Turn t2 = sdkTurn(msgs, cfg);
  EXPECT_EQ(t2.text(), "hello");
  bool warm = false;
  // The "(warm)" status is sent only when the sidecar was reused.
  for (const auto& e : t2.events) warm |= e.Detail == "claude sdk sidecar (warm)";
  EXPECT_TRUE(warm);

  auto inits = w.OpsNamed("init");
  auto sends = w.OpsNamed("send");
  ASSERT_EQ(inits.size(), 1u);
  ASSERT_EQ(sends.size(), 2u);
  // The first init and the second send come from the same pid, so one process served both turns.
  EXPECT_EQ(inits[0]["pid"], sends[1]["pid"]);
  Json init = inits[0]["op"];
  EXPECT_EQ(init["mcp"]["name"], "tovrani-engine");
  EXPECT_EQ(init["mcp"]["command"], "/opt/tovrani");
  EXPECT_EQ(init["mcp"]["args"], Json::array({"mcp"}));
  EXPECT_EQ(init["permissionMode"], "default");
  EXPECT_EQ(init["settingSources"], Json::array({"user", "project"}));
  EXPECT_EQ(init["cwd"], root.path());
  // The turn's system message comes first, then a blank line and the paragraph about asking the
  // user.
  EXPECT_TRUE(base::HasPrefix(init["systemAppend"].get<std::string>(), "be brief\n\nYou are running inside Tovrani"));
  EXPECT_TRUE(init.contains("allowedTools"));
  EXPECT_EQ(sends[1]["op"]["text"], "again");  // the resumed native session gets only the new message

  // The sidecar's reports: MCP health and the skills cache.
  auto health = w.agents->health->Last("claude");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, "connected");
  EXPECT_EQ(w.agents->harnessSkillsFresh("claude"), std::vector<std::string>{"Warm"});

  // The model is told to a sidecar only in its init op, which is sent once per process, so a new
  // model needs a new process.
  cfg.Model = "opus";
  msgs.push_back({"assistant", "hello", "m4", ""});
  msgs.push_back({"user", "third", "m5", ""});
  sdkTurn(msgs, cfg);
  // Read again because the log has grown; both processes write to the same file.
  inits = w.OpsNamed("init");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_NE(inits[1]["pid"], inits[0]["pid"]);
  EXPECT_EQ(inits[1]["op"]["model"], "opus");
  EXPECT_EQ(inits[1]["op"]["resume"], "S1");  // the new process carries the chat on
}

TEST(ClaudeWarmTest, PermissionsGoToTheEngineAndOrphansAreRefused) {
  ClaudeWorld w;
  testing::TempDir root;
  Approvals approvals(R"({"allow":false,"reason":"no"})");
  // After the turn has ended a permission arrives that no turn takes.
  Json turn = Json::array(
      {Json{{"ev", "permission"}, {"id", 1}, {"tool", "Bash"}, {"input", {{"command", "ls"}}}},
       Json{{"wait", "permission_result"}, {"id", 1}},
       Json{{"ev", "turn_done"}, {"text", ""}, {"session_id", "S1"}, {"is_error", false}, {"subtype", "success"}},
       Json{{"ev", "permission"}, {"id", 7}, {"tool", "Edit"}, {"input", Json::object()}}});
  // The stub plays the steps of the turn in order. The wait holds turn_done back until id 1 is
  // answered, and since turn_done has no text, "allow=false" is what the stub itself reports on
  // receiving the answer.
  w.Sidecar({{"send", Json::array({turn})}});
  Config cfg = w.cfgFor(root.path(), "k2");
  // The turn learns where to ask through this entry of its MCP environment.
  cfg.MCPEnv["TOVRANI_APPROVAL_URL"] = approvals.URL();
  Turn t = sdkTurn({{"user", "list", "m1", ""}}, cfg);
  EXPECT_EQ(t.text(), "allow=false");
  Json asked = approvals.last();
  EXPECT_EQ(asked["label"], "Claude wants to use Bash");
  EXPECT_EQ(asked["origin"], "claude-cli");
  EXPECT_EQ(asked["tool"], "Bash");
  auto answered = [&](int id) {
    for (auto& a : w.OpsNamed("permission_result")) {
      // Compares the whole op, so the id must come back as a number, as it was sent, and no
      // further field may be present.
      if (a["op"] == Json{{"op", "permission_result"}, {"id", id}, {"allow", false}}) return true;
    }
    return false;
  };
  EXPECT_TRUE(answered(1));
  // The orphan's answer reaches the stub's log a moment later.
  for (int i = 0; i < 1000 && !answered(7); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 1000 rounds of 10 ms, at least ten seconds, so the answer is
  // checked once more here.
  EXPECT_TRUE(answered(7));
}

TEST(ClaudeWarmTest, CancelInterruptsThenStopsWithoutAnExtraError) {
  ClaudeWorld w;
  testing::TempDir root;
  // No turn_done is scripted after the token, so this turn can end only through the cancel.
  w.Sidecar({{"send", Json::array({Json::array({Json{{"ev", "token"}, {"text", "working"}}, Json{{"sleep", 60}}})})}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    // Waits until the send is in the stub's log, at most 500 rounds of 10 ms, so that the cancel
    // meets a turn under way and not one still starting.
    for (int i = 0; i < 500 && w.OpsNamed("send").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached even when the wait runs out; without a cancel the turn would go on waiting for the
    // sleeping stub.
    c();
  });
  Turn t = sdkTurn({{"user", "long", "m1", ""}}, w.cfgFor(root.path(), "k3"), ctx,
                   claudeLimits{std::chrono::milliseconds(100)});
  // The thread must be joined before its object is destroyed, or the program terminates, and it
  // still uses w.
  canceller.join();
  EXPECT_TRUE(t.errors().empty()) << t.errors()[0];
  EXPECT_EQ(t.events.back().Kind, "done");
  // A cancelled turn ends with done but names no session, so a caller does not take it for a
  // completed one.
  EXPECT_EQ(t.events.back().SessionID, "");
  // The context stays cancelled while the runtime waits for the sidecar, and that must not lead to
  // a second interrupt.
  EXPECT_EQ(w.OpsNamed("interrupt").size(), 1u);
  EXPECT_EQ(registeredClaudeServer("k3"), nullptr);  // stopped and gone
}

TEST(ClaudeWarmTest, ADyingSidecarReportsItsStderr) {
  ClaudeWorld w;
  testing::TempDir root;
  // The stub writes to stderr and exits with status 3 before any turn_done, so the runtime has to
  // end the turn from the death of the process.
  w.Sidecar({{"send", Json::array({Json::array({Json{{"stderr", "boom: the engine broke\n"}}, Json{{"exit", 3}}})})}});
  Turn t = sdkTurn({{"user", "x", "m1", ""}}, w.cfgFor(root.path(), "k4"));
  ASSERT_EQ(t.errors().size(), 1u);
  EXPECT_TRUE(base::HasPrefix(t.errors()[0], "claude sidecar exited before turn completion: exit status 3"))
      << t.errors()[0];
  EXPECT_NE(t.errors()[0].find("\nlast stderr from the sidecar:\nboom: the engine broke"), std::string::npos);
  EXPECT_EQ(t.events.back().Kind, "done");
}

TEST(ClaudeWarmTest, IdleSidecarsEndAndKeylessOnesStopWithTheirTurn) {
  ClaudeWorld w;
  testing::TempDir root;
  // Set before the turn because the idle timer is armed when the turn gives the sidecar back.
  w.Set("TOVRANI_CODEX_IDLE_TTL", "100ms");
  sdkTurn({{"user", "x", "m1", ""}}, w.cfgFor(root.path(), "k5"));
  auto s = registeredClaudeServer("k5");
  ASSERT_NE(s, nullptr);
  // The 20 seconds are only an upper bound for slow machines; the wait returns once the sidecar is
  // dead.
  EXPECT_TRUE(s->dead.WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(registeredClaudeServer("k5"), nullptr);

  w.Unset("TOVRANI_CODEX_IDLE_TTL");
  // A sidecar without a key is stopped before the turn closes its channel, so the pid can be
  // checked right after the call without polling.
  sdkTurn({{"user", "x", "m1", ""}}, w.cfgFor(root.path(), ""));
  auto sends = w.OpsNamed("send");
  // The log also holds the send of the k5 turn, so the keyless one is at index 1.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_FALSE(procgroup::Alive(sends[1]["pid"].get<int>()));
}

TEST(ClaudeWarmTest, AStartFailureIsTheTurnsError) {
  ClaudeWorld w;
  testing::TempDir root;
  w.Set("TOVRANI_CLAUDE_SIDECAR", root.path() + "/missing-sidecar");
  // Goes through RunClaude to show that a sidecar which is configured but cannot start is an error
  // and does not lead to the one-shot road. The turn then has no done event.
  Turn t = anyTurn({{"user", "x", "m1", ""}}, w.cfgFor(root.path(), "k6"));
  ASSERT_EQ(t.errors().size(), 1u);
  EXPECT_TRUE(base::HasPrefix(t.errors()[0], "start claude sidecar: ")) << t.errors()[0];
  EXPECT_EQ(t.find("done"), nullptr);
}

// ---- the one-shot road ----

Json printStream(const std::string& text, const std::string& session) {
  // One scripted run of the fake claude: it streams text as the answer in the given session.
  return Json{{"stream", {{"text", text}, {"session", session}}}};
}

TEST(ClaudeOnceTest, TwoTurnsResumeAndTheMCPFileStaysPrivate) {
  ClaudeWorld w;
  w.Unset("TOVRANI_CLAUDE_SIDECAR");
  testing::TempDir root;
  // The array holds one entry per run of the fake, used in order.
  w.Script({{"print", Json::array({printStream("hello", "S1"), printStream("hello", "S1")})}});
  Config cfg = w.cfgFor(root.path(), "once1");
  cfg.EnableMCP = true;
  cfg.SelfExec = "/opt/tovrani";
  // A value that must reach the MCP server through its config file and must not appear among the
  // arguments, which other processes can list.
  cfg.MCPEnv["TOVRANI_CLOUD_KEY"] = "sekret";
  std::vector<Message> msgs{{"user", "hi", "m1", ""}};
  Turn t1 = anyTurn(msgs, cfg);
  EXPECT_EQ(t1.text(), "hello");
  ASSERT_NE(t1.find("note"), nullptr);
  EXPECT_EQ(t1.find("note")->Detail,
            "claude SDK sidecar unavailable in this build — falling back to one-shot mode for this turn");
  EXPECT_EQ(t1.events.back().SessionID, "S1");
  msgs.push_back({"assistant", "hello", "m2", ""});
  msgs.push_back({"user", "more", "m3", ""});
  Turn t2 = anyTurn(msgs, cfg);
  EXPECT_EQ(t2.text(), "hello");

  auto log = w.Log();
  ASSERT_EQ(log.size(), 2u);
  auto argv = log[0]["argv"].get<std::vector<std::string>>();
  // Looks for the words next to each other and in order, so a flag is checked together with its
  // value.
  auto has = [](const std::vector<std::string>& v, std::vector<std::string> seq) {
    return std::search(v.begin(), v.end(), seq.begin(), seq.end()) != v.end();
  };
  EXPECT_TRUE(has(argv, {"--output-format", "stream-json", "--verbose", "--include-partial-messages"}));
  EXPECT_TRUE(has(argv, {"--strict-mcp-config"}));
  EXPECT_TRUE(has(argv, {"--permission-prompt-tool", "mcp__tovrani-engine__approval_prompt"}));
  EXPECT_TRUE(has(argv, {"--permission-mode", "default"}));
  EXPECT_EQ(log[0]["mcp_config_mode"], "0o600");
  // The path is the argument right after the flag. The fake recorded the file's mode while it ran;
  // by now the turn has removed the file.
  std::string mcp_path = argv[std::find(argv.begin(), argv.end(), "--mcp-config") - argv.begin() + 1];
  EXPECT_FALSE(fs::exists(mcp_path));
  for (const auto& a : argv) EXPECT_EQ(a.find("sekret"), std::string::npos);
  auto argv2 = log[1]["argv"].get<std::vector<std::string>>();
  // The resumed session already knows the first exchange, so only "more" is sent below.
  EXPECT_TRUE(has(argv2, {"--resume", "S1"}));
  EXPECT_EQ(argv2[0], "-p");
  EXPECT_EQ(log[1]["stdin"], "more");  // the prompt always on standard input
}

TEST(ClaudeOnceTest, AStaleResumeIsRetriedOnceFresh) {
  ClaudeWorld w;
  w.Unset("TOVRANI_CLAUDE_SIDECAR");
  testing::TempDir root;
  // The second run is what Claude Code 2.1.347 prints for a session it does not have: one failed
  // result naming that very id, no init line.
  w.Script({{"print", Json::array({printStream("hello", "S1"), Json{{"replay", "claude-print-stale-resume"}},
                                   printStream("fresh", "S2")})}});
  Config cfg = w.cfgFor(root.path(), "once2");
  std::vector<Message> msgs{{"user", "hi", "m1", ""}};
  anyTurn(msgs, cfg);
  msgs.push_back({"assistant", "hello", "m2", ""});
  msgs.push_back({"user", "more", "m3", ""});
  Turn t = anyTurn(msgs, cfg);
  EXPECT_EQ(t.text(), "fresh");
  int transports = 0;
  for (const auto& e : t.events) transports += e.Kind == "transport";
  // One transport event for the attempt to resume and one for the fresh start, since each attempt
  // makes its own decision about what to send.
  EXPECT_EQ(transports, 2);
  bool noted = false;
  for (const auto& e : t.events) {
    noted |= e.Detail == "claude resume id was stale — starting a fresh session and re-sending context";
  }
  EXPECT_TRUE(noted);
  // The failed resume is told as a note only; the user gets the answer of the retry and no error.
  EXPECT_TRUE(t.errors().empty());
  auto log = w.Log();
  // Three runs for two turns: the first turn, the resume that failed and the retry, which must not
  // carry --resume again.
  ASSERT_EQ(log.size(), 3u);
  auto argv3 = log[2]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::find(argv3.begin(), argv3.end(), "--resume"), argv3.end());
  EXPECT_EQ(t.events.back().SessionID, "S2");
}

// Claude Code 2.1.347 logged out, as recorded: an assistant message carrying the sign-in text with
// error authentication_failed, a result with is_error and subtype "success", exit 1. A message
// starting with "-" reaches it as the prompt.
TEST(ClaudeOnceTest, LoggedOutIsAnErrorWithSignInAdviceAndNoAnswer) {
  ClaudeWorld w;
  w.Unset("TOVRANI_CLAUDE_SIDECAR");
  testing::TempDir root;
  w.Script({{"print", Json::array({printStream("hello", "S1"), Json{{"replay", "claude-print-logged-out"}}})}});
  Config cfg = w.cfgFor(root.path(), "once5");
  std::vector<Message> msgs{{"user", "hi", "m1", ""}};
  anyTurn(msgs, cfg);
  msgs.push_back({"assistant", "hello", "m2", ""});
  msgs.push_back({"user", "- fix the bug", "m3", ""});
  Turn t = anyTurn(msgs, cfg);
  EXPECT_EQ(t.text(), "");
  // The run reports the failure twice, in the assistant message and in the result, but the user
  // must see it once and not as answer text.
  ASSERT_EQ(t.errors().size(), 1u);
  EXPECT_EQ(t.errors()[0], "claude: Not logged in · Please run /login — " + signInAdvice("claude"));
  // The failed turn names no session, although it was resuming S1.
  EXPECT_EQ(t.events.back().SessionID, "");
  EXPECT_EQ(t.find("note")->Detail,
            "claude SDK sidecar unavailable in this build — falling back to one-shot mode for this turn");
  auto log = w.Log();
  ASSERT_EQ(log.size(), 2u);  // the run had a session: no stale-resume retry
  EXPECT_EQ(log[1]["stdin"], "- fix the bug");
  auto argv = log[1]["argv"].get<std::vector<std::string>>();
  // Among the arguments a text starting with a dash could be read as an option, so it must not be
  // there.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "- fix the bug"), argv.end());
}

// Claude Code ships as a native program: without node, the sidecar found by itself (a node
// script) is not offered, so the turn takes the one-shot road, and its note names node.
TEST(ClaudeOnceTest, WithoutNodeTheOneShotNoteNamesNode) {
  ClaudeWorld w;
  w.Unset("TOVRANI_CLAUDE_SIDECAR");
  // Looked up before PATH is narrowed, as afterwards the real python3 could not be found.
  auto python = lookPathOn(w.Vars(), "python3");
  ASSERT_TRUE(python);
  testing::TempDir bin, root;
  fs::create_symlink(testing::FakeCLI::FakesDir() + "/claude", bin.path() + "/claude");
  fs::create_symlink(*python, bin.path() + "/python3");  // the fake's interpreter, and nothing else
  w.Set("PATH", bin.path());
  // Checks the setup itself: if node were still found, the note below would be the other one.
  ASSERT_FALSE(lookPathOn(w.Vars(), "node"));
  EXPECT_EQ(claudeSidecarPath(w.Vars()), "");
  w.Script({{"print", printStream("hello", "S1")}});
  Turn t = anyTurn({{"user", "hi", "m1", ""}}, w.cfgFor(root.path(), "once-node"));
  EXPECT_EQ(t.text(), "hello");
  ASSERT_NE(t.find("note"), nullptr);
  EXPECT_EQ(t.find("note")->Detail,
            "claude SDK sidecar needs node, which is not on PATH — falling back to one-shot mode for this turn");
}

TEST(ClaudeOnceTest, FullModeAndALongTranscript) {
  ClaudeWorld w;
  w.Unset("TOVRANI_CLAUDE_SIDECAR");
  testing::TempDir root;
  w.Script({{"print", printStream("ok", "S9")}});
  Config cfg = w.cfgFor(root.path(), "once3");
  // Full mode turns into bypassPermissions, and no permission prompt tool is passed even though
  // MCP is enabled.
  cfg.ApprovalMode = "full";
  cfg.EnableMCP = true;
  cfg.SelfExec = "/opt/tovrani";
  // 200 << 10 is 204800 bytes, more than the 128 KiB Linux allows for a single argument, so the
  // run could not even start with the text on the command line.
  std::string big(200 << 10, 'q');
  Turn t = anyTurn({{"user", big, "m1", ""}}, cfg);
  EXPECT_EQ(t.text(), "ok");
  auto log = w.Log();
  ASSERT_EQ(log.size(), 1u);
  auto argv = log[0]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--permission-prompt-tool"), argv.end());
  auto mode = std::find(argv.begin(), argv.end(), "--permission-mode");
  ASSERT_NE(mode, argv.end());
  EXPECT_EQ(*(mode + 1), "bypassPermissions");
  EXPECT_NE(log[0]["stdin"].get<std::string>().find(big), std::string::npos);  // whole, on standard input
}

TEST(ClaudeOnceTest, NoClaudeNoDone) {
  ClaudeWorld w;
  w.Unset("TOVRANI_CLAUDE_SIDECAR");
  w.HidePrograms();
  testing::TempDir root;
  Turn t = anyTurn({{"user", "x", "m1", ""}}, w.cfgFor(root.path(), "once4"));
  ASSERT_EQ(t.errors().size(), 1u);
  // The one-shot road's wording; the warm road's message for the same cause goes on about the
  // sidecar.
  EXPECT_EQ(t.errors()[0], "claude CLI not found on PATH");
  EXPECT_EQ(t.find("done"), nullptr);
}

// Each host's agents find, start and configure the CLI from their own world, side by side in one
// process.
TEST(ClaudeOnceTest, TwoHostsKeepToTheirOwnWorlds) {
  ClaudeWorld a, b;
  testing::TempDir root;
  for (auto* w : {&a, &b}) w->Unset("TOVRANI_CLAUDE_SIDECAR");
  a.Script({{"print", printStream("from a", "SA")}});
  b.Script({{"print", printStream("from b", "SB")}});
  // The two turns share the process and the root but differ in key and agents, so each answer has
  // to come from the script of its own world.
  EXPECT_EQ(anyTurn({{"user", "x", "m1", ""}}, a.cfgFor(root.path(), "two-a")).text(), "from a");
  EXPECT_EQ(anyTurn({{"user", "x", "m1", ""}}, b.cfgFor(root.path(), "two-b")).text(), "from b");
  EXPECT_EQ(a.Log().size(), 1u);
  EXPECT_EQ(b.Log().size(), 1u);

  // Hides the programs of b alone. The turn of a below must still find its claude, which shows
  // that the lookup uses the world's variables and not the environment of the process.
  b.HidePrograms();
  Turn missing = anyTurn({{"user", "x", "m1", ""}}, b.cfgFor(root.path(), "two-b2"));
  EXPECT_EQ(missing.errors(), std::vector<std::string>{"claude CLI not found on PATH"});
  EXPECT_EQ(anyTurn({{"user", "x", "m1", ""}}, a.cfgFor(root.path(), "two-a2")).text(), "from a");
  EXPECT_EQ(a.Log().size(), 2u);
}

TEST(ClaudeOnceTest, StreamTableImagesAndCompaction) {
  Json content = Json::array({Json{{"type", "text"}, {"text", "a<b"}},
                              Json{{"type", "image"}, {"source", {{"media_type", "image/png"}, {"data", "AAA"}}}},
                              Json{{"type", "image"}, {"source", {{"data", ""}}}}});
  // One image of the three blocks counts: the text block is passed over, and so is the image with
  // no data.
  auto imgs = imageBlocksIn(content);
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_EQ(imgs[0].mime, "image/png");
  EXPECT_TRUE(imageBlocksIn(Json("text")).empty());
  EXPECT_EQ(claudeSystemAppend("", false), "");
  EXPECT_EQ(claudeSystemAppend("sys", false), "sys");
  std::string with = claudeSystemAppend("sys", true);
  EXPECT_TRUE(base::HasPrefix(with, "sys\n\nYou are running inside Tovrani"));
  // The first five characters are "sys" and the two line breaks; the rest is eight lines.
  EXPECT_EQ(base::Split(with.substr(5), "\n").size(), 8u);
}

}  // namespace
}  // namespace tovrani::runtime::cli
