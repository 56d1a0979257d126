/*
 * Drives the agent handlers against a temporary data folder and checks both the HTTP answer and
 * what is left on disk. A fixture gives each of its tests its own folder and gateway, with a stub
 * in place of the vaulet reload. Most settings tests create an agent first, post a change, then
 * read the manifest back as text or JSON. Agent state lives in two places, the manifest's agent
 * block and an override row in models.db, and the tests check which of the two a setting reaches
 * and how a listing merges them.
 */
#include "agents/agents.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/test_support.hpp"
#include "gateway/routes_test_util.hpp"

namespace tovrani::gateway {
namespace {

namespace fs = std::filesystem;

using namespace gateway::routetest;
using tovrani::testing::TempDir;

// The folder is declared before the gateway, so it is destroyed after it and outlives whatever the
// gateway still holds in it.
struct AgentsFixture : ::testing::Test {
  TempDir data;
  Gateway g;
  // Atomic because the hook that counts here can be reached from several request threads at once,
  // as in the concurrent edit test.
  std::atomic<int> reloads{0};

  void SetUp() override {
    g.Shared.DataDir = data.path();
    // The stub loads nothing and reports one agent and no errors whatever the folder holds.
    // Answers that embed a reload result are compared with these fixed values.
    g.Agents.ReloadVaulets = [this](const base::Context&) -> base::Result<base::json::Object> {
      ++reloads;
      return base::json::Object{{"agents", 1}, {"errors", Json::array()}};
    };
  }
  fs::path Manifest(const std::string& name) { return data.Path() / "vaulets" / name / "vaulet.json"; }
  // A missing or unreadable manifest reads as an empty string, so a test sees a failed comparison
  // rather than an error.
  std::string Read(const std::string& name) { return base::ReadFile(Manifest(name)).value_or(""); }
  Json AgentBlock(const std::string& name) { return base::json::Parse(Read(name)).value_or(Json())["agent"]; }
  Recorder Settings(const std::string& body) { return Post(g.Agents, &AgentFeature::handleAgentSettings, body); }
  // Makes an agent with a persona, a task and the model m0 but no schedule; later tests rely on
  // these starting values. A failed ASSERT here returns from this helper only, and the calling
  // test goes on.
  void Create(const std::string& name) {
    auto w = Post(g.Agents, &AgentFeature::handleAgentCreate,
                  R"({"name":")" + name + R"(","persona":"You review.","task":"look","model":"m0"})");
    ASSERT_EQ(w.status, 200) << w.body;
  }
};

// The two long names differ by one digit and mark the length limit: 64 bytes pass and 65 do not. A
// dash or underscore is accepted inside a name but not as its first character, and a letter
// outside ASCII is refused.
TEST(AgentName, Rule) {
  for (const char* ok :
       {"a", "rev", "A-1_b", "9x", "a123456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_TRUE(ValidAgentName(ok)) << ok;
  }
  for (const char* bad : {"", "-a", "_a", "a b", "a/b", "..", "é", "a.b",
                          "a1234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_FALSE(ValidAgentName(bad)) << bad;
  }
}

TEST_F(AgentsFixture, CreateListDelete) {
  // A schedule without a task is refused before anything is written, which the missing folder
  // below confirms.
  auto w = Post(g.Agents, &AgentFeature::handleAgentCreate,
                R"({"name":"rev","persona":"You review.","schedule":"daily@09:00"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "schedule requires task (the standing instruction each scheduled run performs)\n");
  EXPECT_FALSE(fs::exists(data.Path() / "vaulets" / "rev"));

  w = Post(g.Agents, &AgentFeature::handleAgentCreate,
           R"({"name":"rev","persona":"You review.","schedule":"daily@09:00","task":"check","tools":["file_read"]})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The reply leaves system, task and tools empty although the request set them. The stored values
  // are checked in the manifest next and in the listing further down.
  EXPECT_EQ(
      w.body,
      R"({"name":"rev","model":"","enabled":true,"schedule":"daily@09:00","system":"","task":"","tools":null,)"
      R"("skills":null,"delegation_mode":"","approval_mode":"","trusted_scopes":null,"swarm":false,"memory":null})"
      "\n");
  // Compared byte for byte, so key order, two-space indent, the defaults that are written out and
  // the absence of a final newline are all part of the expectation.
  EXPECT_EQ(Read("rev"), R"({
  "name": "rev",
  "agent": {
    "name": "rev",
    "system": "You review.",
    "tools": [
      "file_read"
    ],
    "use_vaulet_tools": false,
    "skills": null,
    "model": "",
    "max_rounds": 0,
    "task": "check",
    "schedule": "daily@09:00"
  }
})");
  EXPECT_EQ(fs::status(Manifest("rev")).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  // Exactly one reload so far: the refused request did not trigger one.
  EXPECT_EQ(reloads, 1);

  w = Post(g.Agents, &AgentFeature::handleAgentCreate, R"({"name":"rev","persona":"again"})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "an agent named rev already exists\n");

  auto list = Get(g.Agents, &AgentFeature::handleAgentList).JSON()["agents"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["schedule"], "daily@09:00");
  EXPECT_EQ(list[0]["system"], "You review.");

  w = Post(g.Agents, &AgentFeature::handleAgentDelete, R"({"name":"rev"})");
  ASSERT_EQ(w.status, 200) << w.body;
  // Deleting moves the agent's folder under agents_deleted with a numeric suffix, so the manifest
  // is still there afterwards and the name becomes free.
  const std::string moved = w.JSON()["moved_to"];
  EXPECT_TRUE(std::regex_match(moved, std::regex(".*/agents_deleted/rev-\\d+$"))) << moved;
  EXPECT_TRUE(fs::exists(fs::path(moved) / "vaulet.json"));
  EXPECT_EQ(w.JSON()["reload"]["agents"], 1);
  w = Post(g.Agents, &AgentFeature::handleAgentDelete, R"({"name":"rev"})");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "no agent named rev\n");
  // A name that could leave the vaulets folder fails the name rule and gets the body error, not
  // the answer for an unknown agent.
  EXPECT_EQ(Post(g.Agents, &AgentFeature::handleAgentDelete, R"({"name":"../x"})").body,
            "body must be {name} (plain agent name)\n");
}

// An override row can exist before its agent does. The reply then shows the stored model m9
// instead of the requested m1, and enabled as true although the row was stored with false. A
// failing reload does not undo the creation: the status stays 200, a warning carries the reason,
// and the manifest exists.
TEST_F(AgentsFixture, CreateKeepsTheOldOverrideAndWarnsOnAFailedReload) {
  ASSERT_TRUE(agents::Set(data.path(), "rev", "m9", false));
  g.Agents.ReloadVaulets = [](const base::Context&) -> base::Result<base::json::Object> { return base::Fail("busy"); };
  auto w = Post(g.Agents, &AgentFeature::handleAgentCreate, R"({"name":"rev","persona":"p","model":"m1"})");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.JSON(), Json::parse(R"({"name":"rev","model":"m9","enabled":true,"schedule":"",)"
                                  R"("warning":"created, but live reload failed: busy"})"));
  EXPECT_TRUE(fs::exists(Manifest("rev")));
}

TEST_F(AgentsFixture, SettingsStepsAndTheirRefusals) {
  Create("rev");
  // An empty text means that only the status is compared in the loop.
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The cases cover a missing name, a wrong type, values outside their allowed sets, a schedule of
  // 10s under the one minute floor, an agent without a manifest and a name that breaks the rule.
  // Each must end in 400.
  const std::vector<Case> cases = {
      {R"({"model":"x"})", 400, "body must be {name, model?, enabled?, schedule?, system?, task?}\n"},
      {R"({"name":"rev","enabled":"no"})", 400, "body must be {name, model?, enabled?, schedule?, system?, task?}\n"},
      {R"({"name":"rev","approval_mode":"yolo"})", 400,
       "approval_mode must be empty (inherit) or one of ask|sandbox|auto|full\n"},
      {R"({"name":"rev","system":""})", 400, "system (persona) must not be empty\n"},
      {R"({"name":"rev","delegation_mode":"Auto"})", 400,
       "delegation mode \"Auto\" is not one of off, auto, aggressive, or empty (default)\n"},
      {R"({"name":"rev","trusted_scopes":["disk:/x"]})", 400,
       "\"disk:/x\" is not a valid scope: unknown scope kind \"disk\" (want path, mcp or host) (write them as "
       "`path:/abs/dir rw`, `mcp:<server>`, or `host:<domain>`)\n"},
      {R"({"name":"rev","schedule":"every 10s"})", 400, "schedule \"every 10s\" is below the 1m0s floor\n"},
      {R"({"name":"ghost","swarm":true})", 400, ""},  // the text names the missing file
      {R"({"name":"../x","swarm":true})", 400, "invalid agent name\n"},
  };
  for (const auto& c : cases) {
    auto w = Settings(c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(w.body, c.text) << c.body;
    }
  }
  EXPECT_TRUE(Settings(R"({"name":"ghost","swarm":true})")
                  .body.starts_with("agent \"ghost\" has no editable vaulet.json (built-in or unmanaged): "));
  // Every refusal came before the models.db step.
  EXPECT_FALSE(agents::Get(data.path(), "rev")->Found);

  // A task emptied first leaves a schedule nothing to run; both together are fine.
  ASSERT_EQ(Settings(R"({"name":"rev","task":""})").status, 200);
  EXPECT_EQ(Settings(R"({"name":"rev","schedule":"1h"})").body,
            "a schedule needs a task (the standing instruction each run performs) — set one first\n");
  // Task and schedule arrive in one request, and the schedule is accepted because the task sent
  // beside it counts.
  auto w = Settings(R"({"name":"rev","task":"go","schedule":"1h","schedule_tz":"UTC"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(AgentBlock("rev")["schedule"], "1h");
  EXPECT_EQ(AgentBlock("rev")["schedule_tz"], "UTC");
  // An empty schedule clears it and keeps the stored zone.
  ASSERT_EQ(Settings(R"({"name":"rev","schedule":""})").status, 200);
  EXPECT_EQ(AgentBlock("rev")["schedule"], "");
  EXPECT_EQ(AgentBlock("rev")["schedule_tz"], "UTC");
}

TEST_F(AgentsFixture, SettingsStoreTheRowAndNormalisedScopesAndKeepForeignKeys) {
  Create("rev");
  // Keys added by hand, in the manifest and in its agent block.
  std::string text = Read("rev");
  // The ten characters replaced are the key, the colon, the space and the opening brace. The new
  // text puts a foreign key ahead of the agent block and another as the block's first member, so
  // the order checks below can only hold if the edit moved them.
  text.replace(text.find("\"agent\": {"), 10, "\"note\": {\"b\": 1, \"a\": [2]},\n  \"agent\": {\"x_hint\": \"keep\",");
  ASSERT_TRUE(base::WriteFileAtomic(Manifest("rev"), text));

  // Scopes are stored in normal form: the padded \" mcp:gh \" becomes \"mcp:gh ro\" and the empty
  // entry is dropped. The reply, by contrast, repeats the list as it was sent, while the approval
  // mode comes back trimmed.
  auto w = Settings(R"({"name":"rev","model":"m1","enabled":false,"trusted_scopes":[" mcp:gh ",""],)"
                    R"("approval_mode":" ask ","memory":false})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.JSON(), Json::parse(R"({"name":"rev","model":"m1","enabled":false,"approval_mode":"ask",)"
                                  R"("trusted_scopes":[" mcp:gh ",""]})"));
  auto row = agents::Get(data.path(), "rev");
  ASSERT_TRUE(row && row->Found);
  EXPECT_EQ(row->Model + "|" + (row->Enabled ? "1" : "0"), "m1|0");
  Json agent = AgentBlock("rev");
  EXPECT_EQ(agent["trusted_scopes"], Json::parse(R"(["mcp:gh ro"])"));
  EXPECT_EQ(agent["memory"], false);
  EXPECT_EQ(agent["approval_mode"], "ask");
  EXPECT_EQ(agent["x_hint"], "keep");
  const std::string after = Read("rev");
  // Known keys first in record order, then the foreign ones in their own order.
  EXPECT_LT(after.find("\"trusted_scopes\""), after.find("\"x_hint\""));
  EXPECT_LT(after.find("\"agent\""), after.find("\"note\""));
  EXPECT_NE(after.find("\"b\": 1"), std::string::npos);

  // A settings request with the name alone keeps the row; an empty approval mode leaves the block.
  ASSERT_EQ(Settings(R"({"name":"rev","approval_mode":""})").status, 200);
  EXPECT_FALSE(AgentBlock("rev").contains("approval_mode"));
  EXPECT_EQ(agents::Get(data.path(), "rev")->Model, "m1");
  EXPECT_EQ(Settings(R"({"name":"  "})").status, 500);

  // The listing merges both sources: the model m1 and the disabled state come from the row,
  // overriding the manifest's m0, while memory and scopes come from the manifest.
  auto list = Get(g.Agents, &AgentFeature::handleAgentList).JSON()["agents"][0];
  EXPECT_EQ(list["model"], "m1");
  EXPECT_EQ(list["enabled"], false);
  EXPECT_EQ(list["memory"], false);
  EXPECT_EQ(list["trusted_scopes"], Json::parse(R"(["mcp:gh ro"])"));
}

// The list is a read: with the overrides' database already open in this process, listing
// agents makes, changes or removes no file in the data folder (models.db, its -wal, its -shm).
TEST_F(AgentsFixture, ListingWritesNoFile) {
  Create("rev");
  Create("ops");
  // This write opens the database before the watch starts, so the files that opening creates are
  // not counted against the listing.
  ASSERT_TRUE(agents::Set(data.path(), "rev", "m1", false));
  // Non-blocking, so the read loop below ends once the queue is drained instead of waiting for an
  // event that should not come.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An inotify watch covers the folder's direct entries only, which is where the database files
  // are; changes inside the vaulets subfolders are not reported.
  ASSERT_GE(::inotify_add_watch(fd, data.path().c_str(),
                                IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB),
            0);

  auto list = Get(g.Agents, &AgentFeature::handleAgentList).JSON()["agents"];

  std::string touched;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // An event on the watched folder itself has no name, but the added space still makes the
      // string non-empty and fails the check.
      touched += std::string(e->len > 0 ? e->name : "") + " ";
      // Events vary in size: each is a fixed header followed by len bytes of padded name, so the
      // step has to include both.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(fd);
  EXPECT_EQ(touched, "");
  ASSERT_EQ(list.size(), 2u);
  for (const auto& a : list) {
    // rev shows its override, m1 and disabled; ops has no row from this test and shows the
    // manifest's m0, enabled.
    const bool rev = a["name"] == "rev";
    EXPECT_EQ(a["model"], rev ? "m1" : "m0") << a;
    EXPECT_EQ(a["enabled"], !rev) << a;
  }
}

// Clearing the mode removes the delegation block only when nothing else is in it. With
// allow_agents present the block stays and just its mode becomes empty, so the list survives. A
// mode of blanks counts as empty.
TEST_F(AgentsFixture, DelegationModeKeepsAllowedAgents) {
  Create("rev");
  ASSERT_EQ(Settings(R"({"name":"rev","delegation_mode":"auto"})").status, 200);
  EXPECT_EQ(AgentBlock("rev")["delegation"], Json::parse(R"({"mode":"auto"})"));
  ASSERT_EQ(Settings(R"({"name":"rev","delegation_mode":""})").status, 200);
  EXPECT_FALSE(AgentBlock("rev").contains("delegation"));
  Json doc = Json::parse(Read("rev"));
  doc["agent"]["delegation"] = Json::parse(R"({"mode":"aggressive","allow_agents":["b"]})");
  ASSERT_TRUE(base::WriteFileAtomic(Manifest("rev"), doc.dump()));
  ASSERT_EQ(Settings(R"({"name":"rev","delegation_mode":" "})").status, 200);
  EXPECT_EQ(AgentBlock("rev")["delegation"], Json::parse(R"({"mode":"","allow_agents":["b"]})"));
}

// An edit rewrites the known keys in record order and keeps every other member, nested ones
// included, in its own order and with its own bytes.
TEST_F(AgentsFixture, EditRewritesKnownKeysAndKeepsForeignMembersAsWritten) {
  Create("rev");
  // The sample puts known keys out of order and mixes in foreign ones. The number 2.50 and the
  // escaped letter would both change if the document went through plain parsed values.
  ASSERT_TRUE(base::WriteFileAtomic(Manifest("rev"), R"({
  "note": {"b": 1, "a": [2.50, "caf\u00e9"]},
  "name": "rev", "kind": "",
  "agent": {"x_hint": "<keep>", "delegation": {"allow_agents": ["b"], "mode": "auto"},
            "max_rounds": 3, "task": "look", "system": "old", "name": "rev", "tools": null}
})"));
  auto w = Settings(R"({"name":"rev","system":"new","delegation_mode":""})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The empty kind disappears, absent known keys appear with their defaults, and allow_agents
  // stays ahead of mode as it was written. The angle brackets of x_hint come out as escapes, which
  // stand for the same string.
  EXPECT_EQ(Read("rev"), R"({
  "name": "rev",
  "agent": {
    "name": "rev",
    "system": "new",
    "tools": null,
    "use_vaulet_tools": false,
    "skills": null,
    "model": "",
    "max_rounds": 3,
    "task": "look",
    "schedule": "",
    "delegation": {
      "allow_agents": [
        "b"
      ],
      "mode": ""
    },
    "x_hint": "\u003ckeep\u003e"
  },
  "note": {
    "b": 1,
    "a": [
      2.50,
      "caf\u00e9"
    ]
  }
})");
  // A document that is no object, or whose agent block is none, is refused and left as it is.
  const std::string parse = "parse " + Manifest("rev").string() + ": ";
  // A null agent block counts as absent, whereas an array is reported as the wrong type, so the
  // two give different messages.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[1]", parse + "vaulet.json is not a JSON object\n"},
      {R"({"agent":[]})", parse + "the agent block is not a JSON object\n"},
      {R"({"agent":null})", "agent \"rev\" manifest has no agent block\n"},
      {"{", parse + "invalid JSON: "},
  };
  for (const auto& [text, want] : refused) {
    ASSERT_TRUE(base::WriteFileAtomic(Manifest("rev"), text));
    auto r = Settings(R"({"name":"rev","swarm":true})");
    EXPECT_EQ(r.status, 400) << text;
    EXPECT_TRUE(r.body.starts_with(want)) << r.body;
    EXPECT_EQ(Read("rev"), text);
  }
}

// Edits of one manifest from many requests at once each keep the others' changes.
TEST_F(AgentsFixture, ConcurrentEditsKeepEveryField) {
  Create("rev");
  std::vector<std::jthread> threads;
  // Each thread owns one field and repeats its edit ten times. If two requests read the manifest
  // before either wrote it, the later write would bring back an old value of the other's field.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      for (int n = 0; n < 10; ++n) {
        if (i == 0) (void)Settings(R"({"name":"rev","tools":["t)" + std::to_string(n) + R"("]})");
        if (i == 1) (void)Settings(R"({"name":"rev","skills":["s)" + std::to_string(n) + R"("]})");
        if (i == 2) (void)Settings(R"({"name":"rev","system":"p)" + std::to_string(n) + R"("})");
        if (i == 3) (void)Settings(R"({"name":"rev","swarm":true})");
      }
    });
  }
  // Destroying the jthreads joins them, so the manifest is read only after the last edit. Each
  // counting thread ends at n = 9, hence t9, s9 and p9.
  threads.clear();
  Json agent = AgentBlock("rev");
  EXPECT_EQ(agent["tools"], Json::parse(R"(["t9"])"));
  EXPECT_EQ(agent["skills"], Json::parse(R"(["s9"])"));
  EXPECT_EQ(agent["system"], "p9");
  EXPECT_EQ(agent["swarm"], true);
}

TEST_F(AgentsFixture, Reload) {
  EXPECT_EQ(Serve(g.Agents, "/api/vaulets/reload", "GET").status, 405);
  EXPECT_EQ(Post(g.Agents, &AgentFeature::handleVauletReload, "").body, "{\"agents\":1,\"errors\":[]}\n");
  // Without a hook the handler answers 503 instead of calling an empty function.
  g.Agents.ReloadVaulets = nullptr;
  auto w = Post(g.Agents, &AgentFeature::handleVauletReload, "");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "vaulet reload unavailable\n");
}

}  // namespace
}  // namespace tovrani::gateway
