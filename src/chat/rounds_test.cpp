// Tool rounds in real turns: the harness's engine on a real sessions.db, the real supervisor,
// the fake model server over loopback HTTP, and the real built-in file tools.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "brelm/brelm.hpp"
#include "chat/tools.hpp"
#include "fakes/fake_server_suite.hpp"
#include "fakes/test_support.hpp"
#include "harness/harness.hpp"
#include "inproc/inproc.hpp"

namespace tovrani::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrani::testing::TempDir;

// Builds one scripted stream event in which the fake model asks for a tool. Several of them in one
// "events" list are several calls in the same reply.
Json Call(const std::string& name, Json args = Json::object()) {
  return Json{{"tool_call", {{"name", name}, {"arguments", std::move(args)}}}};
}

// A test calls Wire for a fresh engine, then Script for the model's replies, then Run for one
// whole turn, and afterwards reads the bus, the store or the requests the fake server received.
// The server belongs to the suite and outlives the single test, so SetUp has to clear it.
class RoundsTest : public fakes::FakeServerSuite<RoundsTest> {
 protected:
  // Tests that loop over cases call this again by hand, so that Requests returns only what the
  // current case sent.
  void SetUp() override {
    ASSERT_TRUE(server_->SetScript(Json{{"models", kModels}}));
    ASSERT_TRUE(server_->ResetRequests());
  }
  // Each call wires a fresh engine over a fresh folder.
  void Wire(Json config = Json::object(), Json tools = nullptr, bool everything = false, std::string root = "") {
    // The old harness goes before the new one is built. Its folder stays in dirs_ until the
    // fixture ends, and Dir always means the newest one.
    h_.reset();
    dirs_.push_back(std::make_unique<TempDir>());
    harness::Options o;
    o.DataDir = Dir();
    o.FakeURL = server_->URL();
    o.Config = std::move(config);
    o.ToolScript = std::move(tools);
    o.MCPEverything = everything;
    o.Root = std::move(root);
    auto h = harness::Wire(o);
    // A fatal assertion in a helper returns from the helper only. A caller that must stop as well
    // wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    sub_ = h_->Bus->Subscribe("");
  }
  // The test model declares native tool calls, as an Ollama model with a tool template does.
  static inline const Json kModels = Json::array({{{"name", "m"}, {"capabilities", {"completion", "tools"}}}});
  // The replies are used in order, one for each request the engine makes to the model, so a test
  // with one tool round needs two.
  void Script(Json replies) {
    ASSERT_TRUE(server_->SetScript(Json{{"models", kModels}, {"replies", std::move(replies)}}));
  }
  // The fixed ids matter elsewhere: Stored reads the events of chat "c1", and the spill test
  // expects a folder named after session "s1".
  Turn Run(const std::string& model = "m", std::vector<TurnOption> opts = {}) {
    return h_->Engine->Run(base::Context::Background(), chat::TurnRequest{.ChatID = "c1",
                                                                          .SessionID = "s1",
                                                                          .Model = model,
                                                                          .Message = "hi",
                                                                          .Tools = true,
                                                                          .Think = false,
                                                                          .Options = std::move(opts)});
  }
  // This empties the subscription without waiting. A second call returns only what arrived since,
  // so a test that looks at several topics has to keep the list.
  std::vector<bus::Event> Events() {
    std::vector<bus::Event> out;
    while (auto e = sub_.Ch->TryRecv()) out.push_back(std::move(*e));
    return out;
  }
  static std::vector<Json> Of(const std::vector<bus::Event>& evs, const std::string& topic) {
    std::vector<Json> out;
    for (const auto& e : evs) {
      // An event without data still counts, as an empty object, so the size of the list is the
      // number of events on the topic.
      if (e.Topic == topic) out.push_back(e.Data ? *e.Data : Json::object());
    }
    return out;
  }
  std::vector<Json> Stored(const std::string& type) {
    std::vector<Json> out;
    auto evs = h_->Store->RunEvents("c1");
    // A store error gives an empty list, which shows up in the callers as a wrong count.
    if (!evs) return out;
    for (const auto& e : *evs) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  Json Requests() {
    auto r = server_->RequestsTo("/api/chat");
    return r ? *r : Json::array();
  }

  fs::path Dir() const { return dirs_.back()->path(); }

  // Members are destroyed in reverse order, so the subscription goes first, then the harness, and
  // the folders it works in last. Keep dirs_ above h_.
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::unique_ptr<harness::Harness> h_;
  bus::Subscription sub_;
};

TEST_F(RoundsTest, ReadOnlyCallsRunTogetherAndOthersOneByOne) {
  const Json tools{{"file_read", {{"delay_ms", 400}, {"echo", true}}},
                   {"web_fetch", {{"delay_ms", 400}, {"result", "page"}}},
                   {"file_write", {{"delay_ms", 400}, {"result", "written"}}}};
  // Run together, the three calls wait for one another, so the count does not hang on how soon a
  // loaded machine starts the last of them.
  Json together = tools;
  for (const char* name : {"file_read", "web_fetch"})
    together[name].update({{"delay_ms", 20000}, {"until_running", 3}});
  struct Case {
    const char* name;
    std::string third;
    bool parallel;
  };
  // Only the third call differs. One call that writes is enough to make the whole round run one by
  // one, the two reads included.
  for (const Case& c : {Case{"read-only", "web_fetch", true}, Case{"with a write", "file_write", false}}) {
    SetUp();
    Wire(Json::object(), c.parallel ? together : tools);
    Script(Json::array(
        {{{"events",
           {Call("file_read", {{"path", "a"}}), Call("file_read", {{"path", "b"}}), Call(c.third, {{"url", "u"}})}}},
         {{"events", {{{"text", "done"}}}}}}));
    const auto start = std::chrono::steady_clock::now();
    Turn t = Run("m", {WithToolArgs(Json{{"agent_tz", "UTC"}})});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(t.Answer, "done") << c.name;
    ASSERT_TRUE(t.ToolCalls) << c.name;
    EXPECT_EQ(t.ToolCalls->size(), 3u) << c.name;
    if (c.parallel) {
      EXPECT_EQ(h_->ToolsAtOnce->load(), 3) << c.name;
    } else {
      EXPECT_EQ(h_->ToolsAtOnce->load(), 1) << c.name;
      // Three calls of 400 ms in a row take at least 1200 ms. Only this lower bound is tested,
      // since a slow machine can stretch the time but not shorten it.
      EXPECT_GE(took, 1200ms) << c.name;
    }

    // The chat events follow the calls, in model order; the supervisor's come first in a batch.
    auto evs = Events();
    std::vector<std::string> order;
    // first_chat_call starts past the last index, so std::min finds the earliest chat call and a
    // turn without one leaves it at the end.
    std::size_t last_sup_result = 0, first_chat_call = evs.size();
    for (std::size_t i = 0; i < evs.size(); ++i) {
      const auto& e = evs[i];
      if (e.Topic == "tool.result") last_sup_result = i;
      if (e.Topic == "chat.tool_call") first_chat_call = std::min(first_chat_call, i);
      if (e.Topic == "chat.tool_call" || e.Topic == "chat.tool_result") {
        // Dropping the first five characters removes "chat.", so "chat.tool_call" for file_read
        // becomes "tool_call:file_read".
        order.push_back(e.Topic.substr(5) + ":" + (*e.Data)["tool"].get<std::string>());
      }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"tool_call:file_read", "tool_result:file_read", "tool_call:file_read",
                                        "tool_result:file_read", "tool_call:" + c.third, "tool_result:" + c.third}))
        << c.name;
    // In a batch every supervisor result comes before the first chat call. One by one, the second
    // and third results come after the chat events of the first call, so the comparison is false.
    EXPECT_EQ(last_sup_result < first_chat_call, c.parallel) << c.name;

    // The profile's arguments reach the calls, batched or not; only the stored copy keeps the whole result.
    auto published = Of(evs, "chat.tool_result");
    ASSERT_EQ(published.size(), 3u);
    EXPECT_FALSE(published[0].contains("result_full"));
    EXPECT_FALSE(published[0].contains("round"));
    auto stored = Stored("chat.tool_result");
    ASSERT_EQ(stored.size(), 3u) << c.name;
    // There are two layers of JSON text: payload_json is a string holding the event, and
    // result_full inside it is a string holding the tool's result, here the echo of its arguments.
    Json full = Json::parse(stored[0]["payload_json"].get<std::string>());
    auto echoed = Json::parse(full["result_full"].get<std::string>());
    // The three values come from three places: agent_tz from the profile option, session_id from
    // the turn request, and path from the model's own call.
    EXPECT_EQ(echoed["args"]["agent_tz"], "UTC") << c.name;
    EXPECT_EQ(echoed["args"]["session_id"], "s1") << c.name;
    EXPECT_EQ(echoed["args"]["path"], "a") << c.name;
  }
}

// The 13 bytes taken off the body are the JSON around it, {"result":""}, so the serialized result
// has a round size that the numbers below can be checked against.
TEST_F(RoundsTest, LongResultIsSpilledAndTheNoteReachesTheModel) {
  // {"result":"…"} of exactly 50000 bytes.
  const std::string body(50000 - 13, 'x');
  Wire(Json{{"settings", {{"m", {{"context_window", 8192}, {"budget_chars", 8192}}}}}},
       Json{{"file_search", {{"result", body}}}});
  Script(Json::array({{{"events", {Call("file_search", {{"query", "q"}})}}}, {{"events", {{{"text", "done"}}}}}}));
  Turn t = Run();
  EXPECT_EQ(t.Answer, "done");
  auto results = Of(Events(), "chat.tool_result");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].contains("spill_path"));
  // 34000 of the 50000 are left out of the row, so 16000 of them stay in it.
  EXPECT_EQ(results[0]["elided_chars"], 34000);
  const fs::path path = results[0]["spill_path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), Dir() / "toolspill" / "s1");
  // The file holds the whole result, not just the part that was left out.
  EXPECT_EQ(fs::file_size(path), 50000u);
  // The file may be read and written by its owner only, and the folder opened by its owner only.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, static_cast<fs::perms>(0700));
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The last message of the second request is the tool's row, so this checks what the model really
  // reads, not just what was published.
  const std::string row = reqs[1]["json"]["messages"].back()["content"];
  EXPECT_NE(row.find("is saved at " + path.string() + ". Nothing is lost"), std::string::npos);

  // Removing a session's spill takes the folder itself as well as the file in it.
  h_->Engine->RemoveSessionSpill("s1");
  EXPECT_FALSE(fs::exists(path.parent_path()));
  h_->Engine->RemoveSessionSpill("none");  // nothing to remove
}

// The model writes its call as a fenced block in plain text, and under a misspelled name. The
// engine has to run it, cut the block out of the answer, and use the text protocol for the next
// request and for this model later on.
TEST_F(RoundsTest, CallWrittenAsTextSwitchesTheTurnToTheTextProtocol) {
  Wire(Json::object(), Json{{"file_read", {{"result", "content"}}}});
  Script(Json::array(
      {{{"events",
         {{{"text", "Reading.\n```tool_call\n{\"name\":\"FileRead\",\"arguments\":{\"path\":\"a\"}}\n```"}}}}},
       {{"events", {{{"text", "done"}}}}}}));
  Turn t = Run();
  // The answer joins the text of both rounds with a blank line, and nothing of the fenced block is
  // left in it.
  EXPECT_EQ(t.Answer, "Reading.\n\ndone");
  auto evs = Events();
  int text_notes = 0;
  // The default covers notes that have no tool_mode, so they count as 0.
  for (const auto& n : Of(evs, "chat.note")) text_notes += n.value("tool_mode", "") == "text" ? 1 : 0;
  EXPECT_EQ(text_notes, 1);
  auto results = Of(evs, "chat.tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["tool"], "file_read");
  auto done = Of(evs, "chat.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text_tool_fallback_rounds"], 1);
  // The mode is remembered for the model, not just for this turn.
  EXPECT_EQ(h_->Engine->Prefs("m").ToolMode, "text");

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& second = reqs[1]["json"];
  // A missing list and an empty one are both accepted. In the text protocol the tools are
  // described in the system message instead, which the next check looks for.
  EXPECT_TRUE(!second.contains("tools") || second["tools"].empty());
  EXPECT_NE(second["messages"][0]["content"].get<std::string>().find("Available tools:\n- file_read: test tool"),
            std::string::npos);
  const Json& msgs = second["messages"];
  // The row before the last is the assistant's own text without its call. The result follows as a
  // user message and not in the "tool" role.
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], "Reading.");
  EXPECT_EQ(msgs.back()["role"], "user");
  EXPECT_EQ(msgs.back()["content"], "TOOL RESULT (file_read):\n{\"result\":\"content\"}");
}

// Both calls have the same wrong name and the same arguments. One run, one result and one note
// about the repair are expected for the pair.
TEST_F(RoundsTest, DuplicateCallsRunOnceUnderTheRepairedName) {
  Wire(Json::object(), Json{{"file_read", {{"result", "x"}}}});
  Script(Json::array({{{"events", {Call("FileRead", {{"path", "a"}}), Call("FileRead", {{"path", "a"}})}}},
                      {{"events", {{{"text", "done"}}}}}}));
  Turn t = Run();
  EXPECT_EQ(t.Answer, "done");
  auto evs = Events();
  auto results = Of(evs, "chat.tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["tool"], "file_read");
  int repaired = 0;
  for (const auto& n : Of(evs, "chat.note")) {
    if (n.value("note", "") == "tool name \"FileRead\" repaired to \"file_read\"") {
      ++repaired;
      EXPECT_EQ(n["from"], "FileRead");
      EXPECT_EQ(n["to"], "file_read");
    }
  }
  EXPECT_EQ(repaired, 1);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& msgs = reqs[1]["json"]["messages"];
  EXPECT_EQ(msgs.back()["role"], "tool");
  EXPECT_EQ(msgs[msgs.size() - 2]["role"], "assistant");
  // The history must show one call as well, so that the single tool row after it has exactly one
  // call to answer.
  EXPECT_EQ(msgs[msgs.size() - 2]["tool_calls"].size(), 1u);
}

// The rounds column counts replies that call the tool. One more reply then gives the answer, hence
// the rounds + 1 in the checks below.
TEST_F(RoundsTest, VerdictsEndTheToolPhase) {
  struct Case {
    const char* name;
    Json config;
    Json tool;
    int rounds;
    std::string exit;
    bool wall_hit;
  };
  // The first two rows make the same calls. With StagnantFinalRounds raised to 10, the repeat
  // check ends the phase instead, after the same 4 rounds. In the third row the results differ
  // from round to round, so only MaxRounds stops it.
  const Case cases[] = {
      {"same call, same result", Json::object(), {{"result", "same"}}, 4, "stagnant", false},
      {"same call, patient stagnation", {{"StagnantFinalRounds", 10}}, {{"result", "same"}}, 4, "repeat_tool", false},
      {"new results each round", {{"MaxRounds", 3}}, {{"result", "r{n}"}}, 3, "round_wall", true},
      {"nothing left to change",
       Json::object(),
       {{"result", {{"terminate", true}, {"no_change", true}}}},
       1,
       "tools_done",
       false},
  };
  for (const auto& c : cases) {
    SetUp();
    Wire(c.config, Json{{"look", c.tool}});
    Json replies = Json::array();
    // Exactly as many tool replies are scripted as the case should use. If the phase ended early
    // or late, the answer, the round count or the request count would not match.
    for (int i = 0; i < c.rounds; ++i) replies.push_back({{"events", {Call("look", {{"q", "x"}})}}});
    replies.push_back({{"events", {{{"text", "answer"}}}}});
    Script(replies);
    Turn t = Run();
    EXPECT_EQ(t.ExitReason, c.exit) << c.name;
    EXPECT_EQ(t.Answer, "answer") << c.name;
    EXPECT_EQ(t.Rounds, c.rounds + 1) << c.name;
    bool wall = false;
    for (const auto& n : Of(Events(), "chat.note")) wall = wall || n.value("wall_hit", false);
    EXPECT_EQ(wall, c.wall_hit) << c.name;
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), static_cast<std::size_t>(c.rounds + 1)) << c.name;
    // The closing request offers no tools, so the model can only answer.
    EXPECT_TRUE(!reqs.back()["json"].contains("tools") || reqs.back()["json"]["tools"].empty()) << c.name;
  }
}

// The arguments arrive as a string that stops inside a value. The call must not be run with
// guessed arguments; the model gets an error it can react to.
TEST_F(RoundsTest, CutOffArgumentsAreRefused) {
  Wire(Json::object(), Json{{"look", {{"result", "x"}}}});
  Script(Json::array(
      {{{"events", {{{"tool_call", {{"index", 0}, {"id", "k1"}, {"name", "look"}, {"arguments", "{\"q\":\"abc"}}}}}}},
       {{"events", {{{"text", "fine"}}}}}}));
  Turn t = Run("cloud:m");
  EXPECT_EQ(t.Answer, "fine");
  auto results = Of(Events(), "chat.tool_result");
  ASSERT_EQ(results.size(), 1u);
  // Zero milliseconds goes with the refusal: the tool itself did not run.
  EXPECT_EQ(results[0]["ms"], 0);
  EXPECT_EQ(results[0]["refused"], "malformed_call");
  auto parsed = base::json::ParseObject(results[0]["result"].get<std::string>());
  ASSERT_TRUE(parsed);
  EXPECT_NE((*parsed)["error"].get<std::string>().find("were cut off before the JSON closed"), std::string::npos);
  // A refused call is not listed among the turn's calls, whether the list is unset or empty.
  EXPECT_TRUE(!t.ToolCalls || t.ToolCalls->empty());
}

TEST_F(RoundsTest, RealFileEditPublishesOneDiff) {
  TempDir root;
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(root.path()) / "a.txt", "one\ntwo\nthree\n"));
  Wire();
  TempDir data;
  // The service works on the temporary root, with a fixed empty environment and a gate that allows
  // everything, so neither the machine's variables nor a permission question can change the
  // result.
  auto svc = inproc::Brelm(
      inproc::Deps{.root = root.path(),
                   .settings = std::make_shared<const auth::Store>(data.path(), data.Path() / "secret.key"),
                   .env = base::env::Vars::Fixed({}),
                   .gate = std::make_shared<brelm::AllowAll>()});
  // The handler captures svc by value, so the service lives for as long as the supervisor holds
  // the handler.
  h_->Sup->MountInproc("brelm", "brelm", svc->Tools,
                       [svc](const base::Context& ctx, const std::string& tool, const Json& args) {
                         return svc->Handler(ctx, tool, args);
                       });
  Script(
      Json::array({{{"events", {Call("file_edit", {{"path", "a.txt"}, {"old_string", "two"}, {"new_string", "TWO"}})}}},
                   {{"events", {{{"text", "edited, not tested"}}}}}}));
  // The profile's allow map names file_edit and no other tool, so the scripted call is one the
  // turn may make.
  Turn t = Run("m", {[](TurnProfile& p) { p.Allow = std::map<std::string, bool>{{"file_edit", true}}; }});
  EXPECT_EQ(t.Answer, "edited, not tested");  // an honest caveat passes the verify gate
  EXPECT_TRUE(t.Mutated);
  auto diffs = Of(Events(), "file.diff");
  ASSERT_EQ(diffs.size(), 1u);
  // Replacing "two" by "TWO" changes one line, which a diff counts as one added and one removed.
  EXPECT_EQ(diffs[0]["added"], 1);
  EXPECT_EQ(diffs[0]["removed"], 1);
  EXPECT_EQ(diffs[0]["tool"], "file_edit");
  // Only the end is compared, so the check holds for a relative path and for a full one.
  EXPECT_TRUE(base::HasSuffix(diffs[0]["path"].get<std::string>(), "a.txt"));
  EXPECT_EQ(Stored("file.diff").size(), 1u);
  EXPECT_EQ(*base::ReadFile(fs::path(root.path()) / "a.txt"), "one\nTWO\nthree\n");
}

TEST_F(RoundsTest, ToolImageBecomesOneArtifact) {
  // If wiring fails, the test stops here and does not go on with a null harness.
  ASSERT_NO_FATAL_FAILURE(Wire(Json::object(), nullptr, true));
  // The extra argument makes the second call differ from the first, so it is not dropped as a
  // duplicate. The image it returns is the same, and that must not give a second artifact.
  Script(Json::array({{{"events", {Call("get-tiny-image")}}},
                      {{"events", {Call("get-tiny-image", {{"again", true}})}}},
                      {{"events", {{{"text", "here"}}}}}}));
  Turn t = Run();
  EXPECT_EQ(t.Answer, "here");
  auto arts = Of(Events(), "chat.artifact");
  ASSERT_EQ(arts.size(), 1u);
  EXPECT_EQ(arts[0]["role"], "assistant");
  EXPECT_EQ(arts[0]["mime"], "image/png");
  int stored = 0;
  // The folder is counted too, because a second copy could be stored without being announced.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Dir() / "attachments")) ++stored;
  EXPECT_EQ(stored, 1);
}

// Data images in an answer and the workspace sweep, on an engine with a recording store.
struct ArtifactFixture {
  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  // Each saved file is kept here, and its id is its place in the list: the first is "id1", the
  // second "id2".
  std::vector<std::string> saved;
  std::shared_ptr<bus::Bus> bus;
  bus::Subscription sub;
  TempDir data;
  explicit ArtifactFixture(std::string root = "") {
    bus = bus::Bus::New(data.path());
    sub = bus->Subscribe("chat.artifact");
    e.Bus = bus;
    // The callback captures this, so the fixture has to stay where it was built while the engine
    // is in use.
    e.SaveArtifact = [this](const std::string& bytes, const std::string&,
                            const std::string&) -> base::Result<std::string> {
      saved.push_back(bytes);
      return "id" + std::to_string(saved.size());
    };
    if (!root.empty()) e.WorkspaceRoot = [root] { return root; };
  }
  // Counting empties the subscription, so each call gives the number of artifacts announced since
  // the one before.
  int Announced() {
    int n = 0;
    while (sub.Ch->TryRecv()) ++n;
    return n;
  }
};

TEST(Artifacts, DataImagesInTheAnswerBecomeLinks) {
  ArtifactFixture f;
  int64_t seq = 0;
  auto next = [&] { return ++seq; };
  // The first image has a line break inside its base64 and must still decode. The second has no
  // alt text, so its link gets a generated name.
  std::string answer = "see ![chart](data:image/png;base64,iVBO\nRw==) and ![](data:image/jpg;base64,AAEC)";
  std::string out = ArtifactOps::ExtractDataURIImages(f.e, false, "c", "", next, answer);
  EXPECT_TRUE(base::HasPrefix(out, "see ![chart](/engine/api/attachments/id1) and ![generated-"));
  // The announcement stores its own copy, so the second image's link is the third stored file.
  EXPECT_TRUE(base::HasSuffix(out, ".jpg](/engine/api/attachments/id3)")) << out;
  EXPECT_EQ(f.Announced(), 2);

  // Nine images are one more than an answer may have replaced. They are numbered from 0, so the
  // ninth holds "img8", and it must stay in the text as it was.
  std::string nine;
  for (int i = 0; i < 9; ++i)
    nine += "![i](data:image/gif;base64," + base::Base64Encode("img" + std::to_string(i)) + ") ";
  std::string nine_out = ArtifactOps::ExtractDataURIImages(f.e, false, "c2", "", next, nine);
  std::size_t links = 0, pos = 0;
  while ((pos = nine_out.find("/engine/api/attachments/", pos)) != std::string::npos) ++links, ++pos;
  EXPECT_EQ(links, 8u);
  EXPECT_NE(nine_out.find("data:image/gif;base64," + base::Base64Encode("img8")), std::string::npos);
  // Bad data stays as it was.
  EXPECT_EQ(ArtifactOps::ExtractDataURIImages(f.e, false, "c3", "", next, "![x](data:image/png;base64,====)"),
            "![x](data:image/png;base64,====)");
}

TEST(Artifacts, WorkspaceSweepIsBounded) {
  TempDir root;
  auto write = [&](const std::string& rel, std::size_t size, std::chrono::seconds age = 0s) {
    fs::create_directories((fs::path(root.path()) / rel).parent_path());
    // The path is added to the content, so no two files have the same bytes; their sizes are the
    // given number plus the length of the path.
    ASSERT_TRUE(base::WriteFileAtomic(fs::path(root.path()) / rel, std::string(size, 'p') + rel));
    // The time is set after the write, which would otherwise replace it with the present.
    fs::last_write_time(fs::path(root.path()) / rel, fs::file_time_type::clock::now() - age);
  };
  write("a.png", 10);
  write("old.png", 10, 60s);
  write("big.png", 2000);
  write(".hidden/h.png", 10);
  write("node_modules/n.png", 10);
  write("sub/b.JPG", 10);
  write("sub/c.txt", 10);
  for (int i = 0; i < 10; ++i) write("many/m" + std::to_string(i) + ".gif", 10);
  // This is taken after the files were written, yet the fresh ones are expected in the sweep and
  // the one dated 60 s back is not. The sweep therefore accepts files somewhat older than the
  // start it is given.
  const auto start = std::chrono::system_clock::now();
  int64_t seq = 0;
  auto next = [&] { return ++seq; };

  struct Case {
    const char* name;
    int max_visited, max_images;
    int64_t max_bytes;
    int want, again;
  };
  // Twelve files qualify: a.png, sub/b.JPG and the ten gifs. With a limit of eight the first sweep
  // announces 8 and the second the remaining 4; with a limit of 30 the first takes all 12 and
  // leaves 0.
  const Case cases[] = {
      {"eight images at most", 20000, 8, 1000, 8, 4},
      {"visited entries bound", 3, 8, 1000, 1, 0},  // a.png only: big.png is too large
      {"size bound", 20000, 30, 1000, 12, 0},       // a, b and ten gifs; old, big, hidden and node_modules skipped
  };
  for (const auto& c : cases) {
    // Each case gets its own engine, so the marks of one case do not hide files from the next.
    ArtifactFixture f(root.path());
    f.e.ImageSweep = {c.max_visited, c.max_images, c.max_bytes};
    ArtifactOps::SweepNewWorkspaceImages(f.e, false, "c", "", start, next, false);
    EXPECT_EQ(f.Announced(), c.want) << c.name;
    // A second sweep of the same chat announces only what the first left out.
    ArtifactOps::SweepNewWorkspaceImages(f.e, false, "c", "", start, next, false);
    EXPECT_EQ(f.Announced(), c.again) << c.name;
  }
  // A chat's marks go a minute after its turn.
  ArtifactFixture f(root.path());
  ArtifactOps::SweepNewWorkspaceImages(f.e, false, "c", "", start, next, false);
  // The clock is passed in as a value, so the minute can be tested on both sides, at 59 s and 61
  // s, without waiting.
  const auto now = std::chrono::steady_clock::now();
  ArtifactOps::TurnEnded(f.e, "c", now);
  EXPECT_TRUE(ArtifactOps::HasMarks(f.e, "c", now + 59s));
  EXPECT_FALSE(ArtifactOps::HasMarks(f.e, "c", now + 61s));
  // A chat whose turn ends again keeps its marks a minute from its latest end.
  ArtifactOps::SweepNewWorkspaceImages(f.e, false, "c", "", start, next, false);
  const auto later = now + 120s;
  ArtifactOps::TurnEnded(f.e, "c", later);
  // The second end is 30 s after the first. At later + 61s only 31 s have passed since it, so the
  // marks stay; at later + 91s it is 61 s, and they are gone.
  ArtifactOps::TurnEnded(f.e, "c", later + 30s);
  EXPECT_TRUE(ArtifactOps::HasMarks(f.e, "c", later + 61s));
  EXPECT_FALSE(ArtifactOps::HasMarks(f.e, "c", later + 91s));
}

TEST(Artifacts, AgentFileChangesGiveDiffsAndImages) {
  TempDir root;
  ArtifactFixture f(root.path());
  auto diffs = f.bus->Subscribe("file.diff");
  // The four lines make 18 bytes, so the diff has 50018 and 10018 are left out beyond the 40000
  // kept. The "+++ b" header must not count as an added line, which is why added is 1.
  const std::string big_diff = "--- a\n+++ b\n-x\n+y\n" + std::string(50000, ' ');
  ArtifactOps::EmitProviderFileChange(
      f.e, "c", "s", 2, "edit", Json{{"path", "p.go"}, {"diff", big_diff}, {"kind", {{"type", "update"}}}}, false);
  // A diff of nothing but spaces gives no event; the empty receive below confirms that only the
  // first change was published.
  ArtifactOps::EmitProviderFileChange(f.e, "c", "s", 2, "edit", Json{{"path", "q"}, {"diff", "  "}}, false);
  auto d = diffs.Ch->TryRecv();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d->Data)["kind"], "update");
  EXPECT_EQ((*d->Data)["proposed"], true);
  EXPECT_EQ((*d->Data)["added"], 1);
  EXPECT_EQ((*d->Data)["elided_chars"], static_cast<int64_t>(big_diff.size()) - 40000);
  EXPECT_FALSE(diffs.Ch->TryRecv());

  // Outside the workspace: nothing. Empty at first: announced once it has content.
  const fs::path out = fs::path(root.path()) / "out";
  fs::create_directories(out);
  // The path climbs out of the workspace root, so it must not be announced.
  ArtifactOps::MaybeEmitImageFile(f.e, false, "c", "", 1, 1, Json{{"path", "../elsewhere/a.png"}});
  ASSERT_TRUE(base::WriteFileAtomic(out / "plot.png", ""));
  // The second look waits until the file has been written, however slow the machine is.
  std::promise<void> written;
  // A shared_future can be copied into the waiting callback, which a plain future cannot.
  std::shared_future<void> done = written.get_future().share();
  ArtifactOps::MaybeEmitImageFile(f.e, false, "c", "", 1, 2, Json{{"path", "out/plot.png"}},
                                  [done](const base::Context&) { done.wait(); });
  // The file is still empty and the second look is held back by the promise, so zero is certain
  // here and not a matter of timing.
  EXPECT_EQ(f.Announced(), 0);
  ASSERT_TRUE(base::WriteFileAtomic(out / "plot.png", "png"));
  written.set_value();
  // The promise has to be fulfilled before this, because draining waits for the second look and
  // that look waits for the promise.
  f.e.DrainBackground();
  EXPECT_EQ(f.Announced(), 1);
  // The same file, named again by a later call, is not announced a second time.
  ArtifactOps::MaybeEmitImageFile(f.e, false, "c", "", 1, 3, Json{{"path", "out/plot.png"}});
  EXPECT_EQ(f.Announced(), 0);
}

}  // namespace
}  // namespace tovrani::chat
