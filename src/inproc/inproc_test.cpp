/*
 * Checks the built-in tools at two levels. The schema tests work on the declarations alone: their
 * golden text, annotations and consistency. The fixture tests build the whole service over
 * temporary folders, mount it on a supervisor and send calls through it, so that each answer
 * passes the dispatcher, the tool's handler and the JSON text on the way back. A test sets its
 * variables and trusted roots before it mounts, because the record is put together at that moment;
 * mounting again replaces service and supervisor but keeps the folders and what was written there.
 */
#include "inproc/inproc.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "approvals/approvals.hpp"
#include "auth/auth.hpp"
#include "authz/authz.hpp"
#include "base/attachment_dir.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "brelm/tools/ask/ask.hpp"
#include "brelm/tools/delegate/delegate.hpp"
#include "brelm/tools/durnelstool/durnelstool.hpp"
#include "brelm/tools/fileops/fileops.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"
#include "brelm/tools/todo/todo.hpp"
#include "brelm/tools/vision/vision.hpp"
#include "durnels/durnels.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/test_support.hpp"
#include "provider/ollama.hpp"
#include "registry/registry.hpp"
#include "supervisor/supervisor.hpp"
#include "toolpath/toolpath.hpp"

namespace inproc = tovrani::inproc;
namespace brelm = tovrani::brelm;
namespace base = tovrani::base;
namespace fs = std::filesystem;
using Json = inproc::Json;
using tovrani::testing::TempDir;

namespace {

// A non-empty environment variable wins over the path compiled in, so the test binary can run
// against a source tree that lies elsewhere.
fs::path SourceDir() {
  if (const char* d = std::getenv("TOVRANI_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return TOVRANI_SOURCE_ROOT;
}

// One line per tool: the tool as an MCP client receives it.
std::string Golden(const std::vector<tovrani::mcpclient::ToolSchema>& tools) {
  std::string out;
  for (const auto& t : tools) out += tovrani::mcpclient::MarshalTool(t) + "\n";
  return out;
}

TEST(Schemas, MatchTheGoldenFile) {
  fs::path golden = SourceDir() / "src/inproc/testdata/brelm_tools.golden";
  std::string got = Golden(inproc::Schemas(false));
  // With the variable set to 1 the file is rewritten first, and the comparison below then reads
  // back what was just written. Such a run accepts the current schemas rather than testing them,
  // so the change in the golden file has to be read by a person.
  if (const char* u = std::getenv("TOVRANI_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    ASSERT_TRUE(base::WriteFileAtomic(golden, got));
  }
  // A missing file becomes a text no schema list can equal, so the test fails with a clear
  // difference instead of reading an empty result.
  EXPECT_EQ(got, base::ReadFile(golden).value_or("<missing golden file>"));
}

TEST(Schemas, ShapesAndAnnotations) {
  auto tools = inproc::Schemas(false);
  const auto declared = inproc::Registered();
  // Asserted, not expected: the loop below indexes both lists with the same i, so a shorter
  // declaration list would be read past its end.
  ASSERT_EQ(tools.size(), declared.size());
  std::map<std::string, tovrani::mcpclient::ToolSchema> by;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    by[t.Name] = t;
    EXPECT_EQ(t.Name, declared[i].info->name);
    // The approval class decides what a client is told. A tool that may change things carries no
    // annotations, a read-only one says so, and an additive one is neither read-only nor
    // destructive.
    switch (declared[i].info->approval) {
      case brelm::Approval::kMayChange: EXPECT_FALSE(t.Annotations) << t.Name; break;
      case brelm::Approval::kReadOnly:
        ASSERT_TRUE(t.Annotations) << t.Name;
        EXPECT_TRUE(t.Annotations->ReadOnlyHint) << t.Name;
        EXPECT_EQ(t.Annotations->DestructiveHint, false) << t.Name;
        break;
      case brelm::Approval::kAdditive:
        ASSERT_TRUE(t.Annotations) << t.Name;
        EXPECT_FALSE(t.Annotations->ReadOnlyHint) << t.Name;
        EXPECT_EQ(t.Annotations->DestructiveHint, false) << t.Name;
        break;
    }
  }
  // Storing a memory adds something, so it must not be announced as read-only.
  EXPECT_FALSE(by["remember"].Annotations->ReadOnlyHint);
  // A tool without parameters still announces an object with empty properties, and the "required"
  // key is left out instead of being an empty list.
  EXPECT_EQ(by["lumaweb_status"].InputSchema, R"({"properties":{},"type":"object"})");
  EXPECT_EQ(by["delegate_status"].InputSchema, R"({"properties":{},"type":"object"})");
  EXPECT_EQ(
      by["patch_apply"].InputSchema,
      R"({"properties":{"patch":{"description":"Unified diff text","type":"string"}},"required":["patch"],"type":"object"})");
  EXPECT_NE(by["assemble"].InputSchema.find(R"(KEY -\u003e fragment file path)"), std::string::npos);
  EXPECT_NE(by["file_edit"].Description.find("Pass `edits` to make SEVERAL"), std::string::npos);
  // First and last name pin both ends of the fixed order; a tool added at either end has to change
  // these lines.
  EXPECT_EQ(tools.front().Name, "lumaweb_index");
  EXPECT_EQ(tools.back().Name, "ask_user");
  EXPECT_EQ(by["cli_exec"].Description,
            "Run a shell command in the project root. Safe commands auto-run; risky/destructive ones require user "
            "approval.");
  auto degraded = inproc::Schemas(true);
  // The same index is used in both lists, which relies on the degraded schemas having the same
  // tools in the same order. Everything but the shell tool must be identical down to the
  // marshalled text.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i].Name != "cli_exec") {
      EXPECT_EQ(Golden({tools[i]}), Golden({degraded[i]}));
    } else {
      EXPECT_TRUE(base::HasPrefix(degraded[i].Description, "Run a Windows cmd.exe command in the project root"));
    }
  }
}

// What each package declares: one name per tool, a parameter object whose required names it
// defines, and hints that agree with the approval class.
TEST(Schemas, DeclarationsAreConsistent) {
  std::set<std::string_view> names;
  for (const auto& t : inproc::Registered()) {
    const brelm::ToolInfo& d = *t.info;
    SCOPED_TRACE(std::string(d.name));
    // insert reports false for a name already in the set, so a tool declared twice fails here. In
    // the service the second one would be dropped silently, since emplace keeps the first entry.
    EXPECT_TRUE(names.insert(d.name).second);
    EXPECT_TRUE(t.bind);  // every tool comes with its package's maker
    Json props = Json::parse(d.properties);
    ASSERT_TRUE(props.is_object());
    for (auto r : d.required) {
      // Empty entries are passed over: they are unused places in the list of required names, not
      // parameters.
      if (!r.empty()) {
        EXPECT_TRUE(props.contains(std::string(r))) << r;
      }
    }
    // A diff comes only from a tool that may change things, and such calls never run side by side.
    if (d.hints.file_diff) {
      EXPECT_EQ(d.approval, brelm::Approval::kMayChange);
    }
    // A parallel tool may neither produce a diff nor hand work on. Either combination fails, for
    // example parallel with file_diff.
    EXPECT_FALSE(d.hints.parallel && (d.hints.file_diff || d.hints.hands_off));
  }
  const auto hints = inproc::Hints();
  // Hints are a map by name, so equal sizes mean that no declared tool was lost or merged with
  // another.
  EXPECT_EQ(hints.size(), names.size());
  EXPECT_TRUE(hints.at("file_read").parallel);
  EXPECT_FALSE(hints.at("file_write").parallel);
  EXPECT_TRUE(hints.at("patch_apply").file_diff);
  EXPECT_TRUE(hints.at("ask_user").hands_off);
}

// A supervisor with the brelm service mounted, as a host builds it.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // Building the service starts a scan of the tool search path; the login shell it would ask
    // is left out, so the scan ends at once.
    auto probes = tovrani::toolpath::RealProbes();
    probes.run = [](const base::Context&, const std::string&, const std::vector<std::string>&) {
      return std::pair<std::string, base::Status>{"", base::Fail("no login shell in tests")};
    };
    // The probes belong to the process-wide search path, not to this fixture. They must be in
    // place before the first Mount, and TearDown puts the defaults back so that later tests are
    // not affected.
    tovrani::toolpath::Process().SetProbes(probes);
  }
  // The service's record: the project root, the data folder with its settings file and its card
  // store, and the test's own variables.
  inproc::Deps Deps() const {
    // A new settings store over the same data folder is made on each call, so a tovrani.json that
    // a test writes beforehand is there for the next service built.
    auto settings = std::make_shared<const tovrani::auth::Store>(data.path(), data.Path() / "secret.key");
    return {.root = root.path(),
            .settings = settings,
            .env = vars,
            .cards = tovrani::durnels::OpenForTool(settings->DataDir(), nullptr)};
  }
  void TearDown() override { tovrani::toolpath::Process().SetProbes(std::nullopt); }
  // Builds the service and a new supervisor around it. Parts left null stay null in the record,
  // which is how the tests reach the answers a tool gives when its host lent nothing.
  void Mount(std::shared_ptr<const brelm::Gate> gate,
             std::shared_ptr<tovrani::brelm::tools::ask::Asker> asker = nullptr,
             std::shared_ptr<tovrani::brelm::tools::delegate::Handler> delegate = nullptr) {
    inproc::Deps d = Deps();
    d.gate = std::move(gate);
    d.asker = std::move(asker);
    d.delegate = std::move(delegate);
    // Moved out, so the member must be filled again before another Mount that needs trusted roots.
    d.trusted_read_roots = std::move(trusted_read_roots);
    svc = inproc::Brelm(d);
    sup = std::make_unique<tovrani::supervisor::Supervisor>();
    sup->Reg = std::make_shared<tovrani::registry::Registry>();
    // The mounted function keeps its own reference to the service, so an earlier supervisor never
    // calls into a service that svc no longer holds.
    auto s = svc;
    sup->MountInproc("brelm", "brelm", svc->Tools,
                     [s](const base::Context& ctx, const std::string& tool, const Json& args) {
                       return s->Handler(ctx, tool, args);
                     });
  }
  template <class H>
  std::shared_ptr<H> Made() const {
    return svc->Made.Get<H>();
  }
  // Makes one call as the given session and folds the three outcomes into one JSON value: a failed
  // call becomes call_error, a text that is not JSON becomes bad_text, and otherwise the tool's
  // own result comes back. A failed expectation can therefore print the cause.
  Json Call(const std::string& tool, const Json& args, const std::string& session = "s1",
            const base::Context& ctx = base::Context::Background()) {
    tovrani::authz::Subject who;
    who.Session = session;
    auto r = sup->CallToolFor(ctx, tool, args, who);
    if (r.Err) return Json{{"call_error", r.Err->Message()}};
    auto j = base::json::Parse(r.Text);
    return j ? *j : Json{{"bad_text", r.Text}};
  }

  // Declared before the service and the supervisor, so the folders are destroyed after them and
  // are still there while the handlers shut down.
  TempDir data, root;
  // A fixed, empty environment keeps the variables of the machine running the tests out of the
  // service's record.
  base::env::Vars vars = base::env::Vars::Fixed({});
  std::vector<std::string> trusted_read_roots;
  std::shared_ptr<inproc::Service> svc;
  std::unique_ptr<tovrani::supervisor::Supervisor> sup;
};

// Answers every question with its first option.
struct FirstOption final : tovrani::brelm::tools::ask::Asker {
  base::Result<std::vector<tovrani::brelm::tools::ask::Answer>> Ask(
      const base::Context&, std::string_view, const std::vector<tovrani::brelm::tools::ask::Question>& qs) override {
    std::vector<tovrani::brelm::tools::ask::Answer> out;
    for (const auto& q : qs) out.push_back({{q.Options.empty() ? "" : q.Options[0].Label}, ""});
    return out;
  }
};

// Calls at least one tool of many packages and pins the exact text of the refusals, since a model
// reads these errors. Several packages were lent nothing here and must still answer with an error
// object.
TEST_F(Service, OneCallPerPackage) {
  Mount(std::make_shared<brelm::AllowAll>(), std::make_shared<FirstOption>());
  root.File("a.txt", "hello\n");
  // File contents come back with line numbers: the number, a tab, then the line without its
  // newline.
  EXPECT_EQ(Call("file_read", {{"path", "a.txt"}})["content"], "1\thello");
  Json shell = Call("cli_exec", {{"command", "cat a.txt"}});
  EXPECT_EQ(shell["stdout"], "hello\n") << shell.dump();
  // The address is refused before anything is fetched, so the test needs no web server.
  EXPECT_EQ(Call("web_fetch", {{"url", "http://localhost/"}}),
            Json({{"error", "refusing to fetch private/loopback address \"localhost\""}}));
  std::filesystem::create_directories(root.path() + "/.tovrani/skills");
  root.File(".tovrani/skills/howto.md", "# How to\n");
  EXPECT_EQ(Call("skill_load", {{"name", "howto"}})["content"], "# How to\n");
  EXPECT_EQ(Call("remember", {{"text", "x"}}),
            Json({{"error", "remember is unavailable in this context (no vaulet memory attached)"}}));
  EXPECT_EQ(Call("lumaweb_status", Json::object())["index_status"], "not_built");
  EXPECT_EQ(Call("lumaweb_context", Json::object()), Json({{"error", "query is required"}}));
  // Mount was given no delegate, so the bound call is empty and the dispatcher itself answers for
  // the tool.
  for (std::string t : {"delegate"}) {
    EXPECT_EQ(Call(t, Json::object()), Json({{"error", t + " is not available in this build"}})) << t;
  }
  EXPECT_EQ(Call("vision_analyze", Json::object()),
            Json({{"error", "url is required (the image's local file path or a data:/https: URL)"}}));
  // Tokyo is nine hours ahead of UTC and has no summer time, so the offset is 9 * 3600 = 32400 on
  // each day of the year.
  EXPECT_EQ(Call("time_now", {{"timezone", "Asia/Tokyo"}})["utc_offset_s"], 32400);
  Call("todo", {{"todos", Json::array({{{"title", "step"}}})}});
  // The handler is fetched by its type and shows the ledger the call above wrote to. It is filed
  // under "s1", the session Call uses when none is given.
  auto todos = Made<tovrani::brelm::tools::todo::Handler>()->Store;
  // The position pins the heading as well: 68 bytes of text stand before the first item, so
  // rewording the heading changes this number.
  EXPECT_EQ(todos->Prompt("s1").find("[ ] step (id: t1)"), 68u) << todos->Prompt("s1");
  EXPECT_EQ(Call("session_recall", {{"query", "x"}}),
            Json({{"error", "session_recall is unavailable in this run (no session store attached)"}}));
  Json asked =
      Call("ask_user",
           {{"questions",
             Json::array({{{"question", "Which?"}, {"options", Json::array({{{"label", "A"}}, {{"label", "B"}}})}}})}});
  EXPECT_NE(asked.dump().find("\"A\""), std::string::npos) << asked.dump();
  // Goes to the dispatcher directly, past the supervisor. The quote inside the name checks the
  // escaping: no"pe must appear as "no\"pe" in the message.
  EXPECT_EQ(svc->Handler(base::Context::Background(), "no\"pe", Json::object()),
            Json({{"error", "unknown ring-0 tool \"no\\\"pe\""}}));
}

// agent_cards reaches the card store the host opened in the data directory; the board is the
// calling turn's session, and a card may hold only the service's parent tools.
TEST_F(Service, AgentCardsOverTheCardStore) {
  // The card names three tools and keeps one: agent_cards hands work on and no_such_tool is not
  // registered, so neither is among the parent tools. The session_id argument "other" has no
  // effect, as the card's id shows.
  Mount(nullptr);
  Json r = Call("agent_cards",
                {{"action", "add_card"},
                 {"title", "t"},
                 {"body", "b"},
                 {"tools", "web_search, agent_cards, no_such_tool"},
                 {"session_id", "other"}},
                "s-board");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["cards"][0]["tools"], Json::array({"web_search"}));
  EXPECT_TRUE(r["cards"][0]["id"].get<std::string>().starts_with("durnel-s-board-"));
  EXPECT_TRUE(std::filesystem::exists(data.path() + "/vaulets.db"));
  // The same question from two sessions: the card is ready on the board that added it and does not
  // show up on the other.
  EXPECT_EQ(Call("agent_cards", {{"action", "ready"}}, "s-board")["cards"].size(), 1u);
  EXPECT_EQ(Call("agent_cards", {{"action", "ready"}}, "s-else")["cards"].size(), 0u);
}

TEST_F(Service, ParentToolsAndRoots) {
  Mount(nullptr);
  // This list reached the handler through the record's parent_tools callback, so comparing it with
  // the declarations checks that path too, order included.
  auto names = Made<tovrani::brelm::tools::durnelstool::Handler>()->ParentTools();
  std::vector<std::string> not_handing_off;
  for (const auto& t : inproc::Registered()) {
    if (!t.info->hints.hands_off) not_handing_off.emplace_back(t.info->name);
  }
  ASSERT_EQ(names, not_handing_off);
  EXPECT_EQ(names.front(), "lumaweb_index");
  EXPECT_EQ(names.back(), "session_recall");
  for (const auto& n : names)
    EXPECT_TRUE(n != "agent_cards" && n != "delegate" && n != "delegate_batch" && n != "ask_user");

  // An empty root is turned away before any handler hears of it, so the file tools still stand in
  // the first folder.
  EXPECT_FALSE(svc->SetRoot(""));
  EXPECT_EQ(Made<tovrani::brelm::tools::fileops::Handler>()->root(), root.path());
  TempDir moved;
  moved.File("m.txt", "moved\n");
  moved.File("m.py", "def moved_here():\n    pass\n");
  root.File("r.py", "def stayed_behind():\n    pass\n");
  // The old root is indexed first, with r.py in it. A graph that kept its old symbols after the
  // move would then show stayed_behind in the search below.
  EXPECT_TRUE(Call("lumaweb_index", {{"wait", true}})["ok"]);
  EXPECT_TRUE(svc->SetRoot(moved.path()));
  // Moving to the folder already in use reports false, because the code graph did not move.
  EXPECT_FALSE(svc->SetRoot(moved.path()));
  EXPECT_EQ(Call("file_read", {{"path", "m.txt"}})["content"], "1\tmoved");
  // The code graph answers from the new root once indexed there.
  EXPECT_EQ(Call("lumaweb_index", {{"wait", true}})["symbols"], 1);
  EXPECT_EQ(
      Call("lumaweb_search", {{"query", "moved_here stayed_behind"}})["results"],
      Json::array({{{"name", "moved_here"}, {"kind", "function"}, {"file", "m.py"}, {"line", 1}, {"parent", ""}}}));
  // The shell prints the resolved folder, and a temporary path may lead through a symbolic link,
  // so the expected path is resolved as well.
  EXPECT_EQ(Call("cli_exec", {{"command", "pwd"}})["stdout"], *brelm::ResolvePath(moved.path()) + "\n");
}

// A delegate call as a chat turn makes it: through the supervisor, against the fake model server.
TEST_F(Service, DelegateThroughTheSupervisor) {
  // The fake server offers one model and a single prepared reply, streamed as two pieces of text.
  // Those two pieces account for the two delegate.token events expected further down.
  auto server = tovrani::fakes::FakeModelServer::Start(
      Json{{"models", Json::array({{{"name", "small"}, {"parameter_size", "7B"}}})},
           {"replies", Json::array({{{"events", Json::array({{{"text", "def f():\n"}}, {{"text", "    return 1"}}})},
                                     {"usage", {{"completion_tokens", 9}}}}})}});
  ASSERT_TRUE(server) << server.error().Message();
  auto d = std::make_shared<tovrani::brelm::tools::delegate::Handler>();
  d->Prov = tovrani::provider::NewOllama((*server)->URL(), std::make_shared<tovrani::base::Timers>());
  d->Model = "small";
  d->Root = root.path();
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  // Events are collected under a lock, which the test also takes before it reads them, so the
  // handler may publish from another thread.
  d->Publish = [&](const std::string& t, const Json& data) {
    std::lock_guard lk(mu);
    events.emplace_back(t, data);
  };
  Mount(std::make_shared<brelm::AllowAll>(), nullptr, d);
  Json r = Call("delegate", {{"task", "write f"}, {"output_file", "src/f.py"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  // The excerpt ends with the reply's last character, while the written file gets a closing
  // newline added.
  EXPECT_EQ(r["excerpt"], "def f():\n    return 1");
  EXPECT_EQ(r["output_file"], "src/f.py");
  EXPECT_EQ(base::ReadFile(root.path() + "/src/f.py").value_or(""), "def f():\n    return 1\n");
  std::lock_guard lk(mu);
  std::vector<std::string> topics;
  for (const auto& [t, data] : events) topics.push_back(t);
  // The order is part of the check: start, one token event for each streamed piece, done, and the
  // quality verdict last.
  EXPECT_EQ(topics, (std::vector<std::string>{"delegate.start", "delegate.token", "delegate.token", "delegate.done",
                                              "quality"}));
  EXPECT_EQ(events[0].second["id"], "nd001");
  EXPECT_EQ(events[0].second["session_id"], "s1");
  EXPECT_EQ(events[4].second["summary"], "✅ quality gate: PASS (confidence 1.00)");

  // The handlers move with the root.
  TempDir moved;
  svc->SetRoot(moved.path());
  // The service was lent this very handler and moves it along with its own, so the host's pointer
  // shows the new root.
  EXPECT_EQ(d->root(), moved.path());
  auto vision = Made<tovrani::brelm::tools::vision::Handler>();
  EXPECT_EQ(vision->root(), moved.path());
  EXPECT_EQ(vision->ExtraRoots, std::vector<std::string>{base::DefaultAttachmentDir(vars)});
}

TEST_F(Service, WriteUnderTheThreeGates) {
  // This gate leaves the decision to someone else: the call returns with needs_approval, and
  // nothing may have been written by then.
  Mount(std::make_shared<brelm::BubbleAll>());
  Json bubbled = Call("file_write", {{"path", "n.txt"}, {"content", "x\n"}});
  EXPECT_EQ(bubbled["needs_approval"], true) << bubbled.dump();
  EXPECT_EQ(bubbled["mode"], "");
  EXPECT_FALSE(fs::exists(root.path() + "/n.txt"));

  // The folder outlives the second Mount, so the file written here is what the following steps
  // find. Writing the same content again reports no_change, with terminate set.
  Mount(std::make_shared<brelm::AllowAll>());
  EXPECT_EQ(Call("file_write", {{"path", "n.txt"}, {"content", "x\n"}})["ok"], true);
  Json same = Call("file_write", {{"path", "n.txt"}, {"content", "x\n"}});
  EXPECT_EQ(same["no_change"], true);
  EXPECT_EQ(same["terminate"], true);

  // The broker's gate: the request it publishes carries the preview of the change.
  auto broker = std::make_shared<tovrani::approvals::Broker>();
  Json request;
  // The decision is given inside the publishing callback, on the thread that asks, so the write
  // can go on without a second thread. Other topics are passed over so that they do not replace
  // the stored request.
  broker->Publish = [&](const std::string& topic, const Json& data) {
    if (topic != "approval.request") return;
    request = data;
    broker->Decide(data.value("id", ""), true);
  };
  auto g = std::make_shared<tovrani::approvals::Gate>();
  g->B = broker;
  g->Origin = "native";
  Mount(g);
  Json r = Call("file_write", {{"path", "n.txt"}, {"content", "y\n"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(base::ReadFile(root.path() + "/n.txt").value_or(""), "y\n");
  ASSERT_TRUE(request.contains("changes")) << request.dump();
  EXPECT_EQ(request["changes"][0]["path"], "n.txt");
  EXPECT_EQ(request["changes"][0]["kind"], "update");
  // The text "x\n" is split at its newline into "x" and an empty last line, which is why the hunk
  // counts two lines on each side and ends with a lone space: the unchanged empty line.
  EXPECT_EQ(request["changes"][0]["diff"], "--- a/n.txt\n+++ b/n.txt\n@@ -1,2 +1,2 @@\n-x\n+y\n ");
}

TEST_F(Service, CodeGraphSettingsFromTheEnvironment) {
  // Builds a service from the variables and settings as they are now and returns its code-graph
  // store. The shared pointer keeps the store alive after the service itself is gone.
  auto CodeGraph = [this](std::string model_url = "") {
    inproc::Deps d = Deps();
    d.model_url = std::move(model_url);
    return inproc::Brelm(d)->Made.Get<tovrani::brelm::tools::lumaweb::Store>();
  };
  struct Case {
    std::string timeout;
    int want;
  };
  // Whole positive numbers count, with blanks around them ignored. A negative number, a fraction,
  // a word and an empty text give 0, just as "0" does.
  const Case cases[] = {{"30", 30}, {" 30 ", 30}, {"0", 0}, {"-5", 0}, {"1.5", 0}, {"abc", 0}, {"", 0}};
  for (const auto& c : cases) {
    vars.Set("TOVRANI_LUMAWEB_EMBED_TIMEOUT", c.timeout);
    EXPECT_EQ(CodeGraph()->EmbedTimeout, std::chrono::seconds(c.want)) << c.timeout;
  }
  vars.Unset("TOVRANI_LUMAWEB_EMBED_TIMEOUT");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the next service reads it. The blanks around the URL must be trimmed.
  std::ofstream(data.path() + "/tovrani.json")
      << R"({"lumaweb_embed_url": " http://set:1 ", "lumaweb_embed_model": "m1"})";
  auto from_settings = CodeGraph("http://127.0.0.1:9");
  EXPECT_EQ(from_settings->EndpointURL, "http://set:1");
  // The model for the configured endpoint is kept apart from the default embedding model, which
  // the setting leaves unchanged.
  EXPECT_EQ(from_settings->EndpointModel, "m1");
  EXPECT_EQ(from_settings->EmbedModel, "nomic-embed-text");
  EXPECT_EQ(from_settings->OllamaURL, "http://127.0.0.1:9");
  EXPECT_EQ(from_settings->DataDir, data.path());
  vars.Set("TOVRANI_LUMAWEB_EMBED_ENDPOINT", "http://env:2");
  EXPECT_EQ(CodeGraph()->EndpointURL, "http://env:2");
}

TEST_F(Service, SpilledOutputsReadWithoutApproval) {
  const std::string spill = inproc::ToolspillRoot(data.path());
  // Must be set before Mount, which copies it into the record. The folder itself is created
  // afterwards, so a trusted root need not exist when the service is built.
  trusted_read_roots = {spill};
  Mount(nullptr);
  fs::create_directories(spill);
  std::ofstream(spill + "/out.txt") << "spilled\n";
  Json r = Call("file_read", {{"path", spill + "/out.txt"}});
  EXPECT_EQ(r["content"], "1\tspilled") << r.dump();
  EXPECT_EQ(r["outside_project"], true);
  // Trust covers the spill folder and not the data folder around it, where the settings file lies.
  EXPECT_EQ(Call("file_read", {{"path", data.path() + "/tovrani.json"}})["needs_approval"], true);
}

TEST_F(Service, ProgramsThroughTheSupervisor) {
  Mount(std::make_shared<brelm::AllowAll>());
  // sudo is refused before any decision, even by a gate that allows everything.
  Json sudo = Call("cli_exec", {{"command", "sudo true"}});
  EXPECT_EQ(sudo["ok"], false);
  EXPECT_TRUE(base::HasPrefix(sudo.value("error", ""), "sudo is not available")) << sudo.dump();

  // Ending the call's context stops the command and its children.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The delay gives the shell time to start both sleeps before the cancel. The thread joins when
  // the test ends.
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  // One sleep runs in the background and one in the foreground, so stopping has to reach more than
  // the shell's direct command.
  Json stopped = Call("cli_exec", {{"command", "sleep 30 & sleep 30"}}, "s1", ctx);
  EXPECT_EQ(stopped["error"], "stopped") << stopped.dump();

  // A test run past its limit, with the limit's unit shortened.
  auto files = Made<tovrani::brelm::tools::fileops::Handler>();
  // A second now lasts 10 ms, so the limit of 5 below ends after about 50 ms instead of five
  // seconds.
  files->Second = std::chrono::milliseconds(10);
  Json slow = Call("test_run", {{"command", "echo start; sleep 30"}, {"timeout", 5}});
  EXPECT_EQ(slow["exit_code"], 124) << slow.dump();
  EXPECT_TRUE(base::HasSuffix(slow["stderr"].get<std::string>(), "\n[timeout]"));

  // A real repository: reads run at once, a commit goes through the gate.
  files->Second = std::chrono::seconds(1);
  // The name and address go into the new repository's own configuration, so the commit does not
  // depend on the Git identity of the machine.
  Call("git_op", {{"op", "init"}, {"args", "-q"}});
  Call("git_op", {{"op", "config"}, {"args", "user.email t@example.com"}});
  Call("git_op", {{"op", "config"}, {"args", "user.name T"}});
  root.File("r.txt", "r\n");
  Call("git_op", {{"op", "add"}, {"args", "r.txt"}});
  // The quoted message has to stay one argument when the text is split; otherwise Git would take
  // "commit" for a path.
  EXPECT_EQ(Call("git_op", {{"op", "commit"}, {"args", "-q -m \"one commit\""}})["ok"], true);
  EXPECT_EQ(Call("git_op", {{"op", "log"}, {"args", "--format=%s"}})["stdout"], "one commit\n");
}

// The views the coding-agent runtimes are lent: previews under the root, the changes a call
// makes, and the writable folders among trusted scopes.
TEST(CLIFileViews, PreviewsChangesAndWritableRoots) {
  const auto views = inproc::CLIFileViews();
  TempDir root;
  Json write{{"path", "new.txt"}, {"content", "hello\n"}};
  auto previews = views.Preview(root.path(), "file_write", write);
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0]["path"], "new.txt");
  // A tool that changes no files has an empty preview, not an error.
  EXPECT_TRUE(views.Preview(root.path(), "grep", Json{{"q", "x"}}).empty());

  // No root is passed here: the change is worked out from the arguments alone. Content without a
  // newline counts as one line, hence +1,1.
  auto changes = views.Changes("file_write", Json{{"path", "x.txt"}, {"content", "x"}});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "x.txt");
  EXPECT_EQ(changes[0].kind, "add");
  EXPECT_EQ(changes[0].diff, "--- /dev/null\n+++ b/x.txt\n@@ -0,0 +1,1 @@\n+x\n");
  EXPECT_TRUE(views.Changes("file_read", Json{{"path", "r"}}).empty());

  // Two folders remain of seven entries: /z is given twice and kept once, /a is read-only, the
  // host scope is no path and "nonsense" does not parse. Sorting puts /m before /z.
  EXPECT_EQ(views.WritableRoots(
                {"path:/z rw", "path:/a ro", "path:/m rw", "path:/z rw", "host:x.example rw", "nonsense", "path:/m"}),
            (std::vector<std::string>{"/m", "/z"}));
}

}  // namespace
