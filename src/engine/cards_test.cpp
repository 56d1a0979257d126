// Card execution: the texts and rules through tables, the assign check of agent_cards, and the
// dispatcher over a real card store, a real chat engine and the fake model server.
#include "engine/cards.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "fakes/fake_server_suite.hpp"
#include "fakes/test_support.hpp"
#include "harness/harness.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::engine {
namespace {

namespace fs = std::filesystem;
using tovrani::testing::Eventually;
using tovrani::testing::TempDir;

// Takes a snapshot: the Backlog holds matching events published before the call, and the
// subscription is cancelled at once so it gathers nothing more. A test that waits for an event has
// to call this again instead of keeping an earlier result.
std::vector<bus::Event> Events(bus::Bus& b, const std::string& prefix) {
  auto sub = b.Subscribe(prefix);
  sub.Cancel();
  return sub.Backlog;
}

// Filters the chat notes by chat id and keeps them in backlog order, so tests can index them. A
// board's session id, such as "s1", doubles as the chat id here.
std::vector<std::string> Notes(bus::Bus& b, const std::string& chat) {
  std::vector<std::string> out;
  for (const auto& e : Events(b, "chat.note")) {
    if ((*e.Data)["chat_id"] == chat) out.push_back((*e.Data)["note"]);
  }
  return out;
}

TEST(CardTexts, RootCommentsAndPreview) {
  // The last two rows expect no note for different reasons: card_done lacks a title, while
  // dispatch_error has one but is not a card event. The failed row also shows that a newline in
  // the error becomes a space, which keeps the note on one line.
  const std::tuple<std::string, Json, std::optional<std::string>> cases[] = {
      {"vaulet.card_claimed", {{"title", "T"}, {"role", "Writer"}}, "swarm: Writer started “T”"},
      {"vaulet.card_claimed", {{"title", "T"}, {"role", ""}}, "swarm: started “T”"},
      {"vaulet.card_done", {{"title", "T"}, {"verified", true}}, "swarm: finished “T” (verified)"},
      {"vaulet.card_done", {{"title", "T"}, {"verified", false}}, "swarm: finished “T”"},
      {"vaulet.card_failed", {{"title", "J"}, {"error", "boom\nbang"}}, "swarm: “J” failed — boom bang"},
      {"vaulet.card_queued", {{"title", "T"}}, "swarm: “T” is waiting for a model slot"},
      {"vaulet.card_requeued", {{"title", "T"}}, "swarm: “T” was interrupted and is back on the queue"},
      {"vaulet.card_done", {{"verified", true}}, std::nullopt},
      {"vaulet.dispatch_error", {{"title", "T"}, {"error", "x"}}, std::nullopt},
  };
  for (const auto& [topic, data, want] : cases) EXPECT_EQ(rootComment(topic, data), want) << topic << data.dump();
  const std::string words = "alpha beta gamma " + std::string(400, 'z');
  // The 17 bytes of "alpha beta gamma " plus 143 z's make 160. The last space sits at byte 16, and
  // the text is cut inside the long word instead of falling back that far and losing most of the
  // preview.
  EXPECT_EQ(preview(words, 160), "alpha beta gamma " + std::string(143, 'z') + "…");
  // With no space inside the first 160 bytes there is no word to cut at, so the cut is made at the
  // limit itself.
  EXPECT_EQ(preview(std::string(200, 'a') + " b", 160), std::string(160, 'a') + "…");
  // This error is 400 bytes long with its one space at byte 100. The note ends at that space, so
  // here a word break is far enough along to be used, unlike the one at byte 16 above.
  auto failed = rootComment("vaulet.card_failed",
                            {{"title", "J"}, {"error", std::string(100, 'a') + " " + std::string(299, 'b')}});
  EXPECT_EQ(*failed, "swarm: “J” failed — " + std::string(100, 'a') + "…");
}

TEST(CardTexts, ClassificationAndSettings) {
  // An empty or blank model takes the fallback first and is classified afterwards, so "  " with
  // "cloud:gpt" ends up not local. "gemini-cli-pro" stays local, which shows that having "-cli"
  // somewhere in a name does not make it a CLI model.
  const std::tuple<std::string, std::string, std::string, bool> models[] = {
      {"", "dm", "dm", true},
      {"  ", "cloud:gpt", "cloud:gpt", false},
      {" cloud:x ", "dm", "cloud:x", false},
      {"codex-cli", "dm", "codex-cli", false},
      {"gemini-cli-pro", "dm", "gemini-cli-pro", true},
      {"claude-cli", "", "claude-cli", false},
  };
  for (const auto& [model, fallback, want, local] : models) {
    EXPECT_EQ(classifyCardModel(model, fallback), std::pair(want, local)) << model;
  }
  for (auto [setting, want] : {std::pair<int64_t, int>{0, 30}, {-4, 30}, {5, 5}})
    EXPECT_EQ(cardMaxRounds(setting), want);
  // Surrounding spaces are trimmed but case is kept: "  full " is accepted as "full", while "AUTO"
  // gives the empty mode just as the unknown "ask" does.
  for (auto [setting, want] :
       {std::pair<std::string, std::string>{"AUTO", ""}, {"ask", ""}, {"  full ", "full"}, {"auto", "auto"}}) {
    EXPECT_EQ(cardApprovalMode(setting), want) << setting;
  }
}

TEST(CardTexts, JudgingATurn) {
  auto call = [](std::string tool, std::string preview) { return Json{{"tool", tool}, {"result_preview", preview}}; };
  // Turns a successful outcome into an empty string, so a comparison with an expected message
  // fails cleanly when there is no error to read.
  auto err = [](const swarm::Outcome& o) { return o.Err ? o.Err->Message() : ""; };
  // The turn's own error wins even though an answer is present.
  EXPECT_EQ(err(judgeCardTurn(chat::Turn{.Answer = "x", .Error = "model down"}, {})), "model down");
  EXPECT_EQ(err(judgeCardTurn(chat::Turn{.Answer = " \n"}, {})), "the worker returned no answer");
  // Three calls, three rejections: the answer "done" does not rescue the card. The message counts
  // the calls and quotes the last one, file_write, although it is not among the card's tools.
  chat::Turn denied{.Answer = "done"};
  denied.ToolCalls = std::vector<Json>{call("a", R"({"error":"denied"})"), call("b", R"({"error":"denied"})"),
                                       call("file_write", R"({"error":"denied by the user"})")};
  EXPECT_EQ(err(judgeCardTurn(denied, {"a"})),
            "every one of this worker's 3 tool call(s) was rejected, so nothing was done — last error: file_write: "
            "{\"error\":\"denied by the user\"}");
  // The answer has the form of a call to a tool the card was given, which is what marks it as a
  // call that did not run. The same text is judged again below with an empty tool list.
  EXPECT_EQ(err(judgeCardTurn(chat::Turn{.Answer = "sky_lookup(city=\"x\")"}, {"sky_lookup"})),
            "the model WROTE a sky_lookup call as text instead of calling the tool, so nothing ran — this runtime's "
            "chat template could not express a native tool call for this model. Try a model with native tool "
            "support for this card, or give the card no tools and a self-contained brief.");
  // Without tools no name can match: the text is the result.
  auto plain = judgeCardTurn(chat::Turn{.Answer = " sky_lookup(city=\"x\") "}, {});
  EXPECT_FALSE(plain.Err);
  EXPECT_EQ(plain.Result, "sky_lookup(city=\"x\")");
  auto good = judgeCardTurn(chat::Turn{.Answer = "ok", .ReviewVerdict = "pass", .Verified = true, .Mutated = true}, {});
  EXPECT_EQ(good.Evidence, "review:pass verify:ok");
}

// A card naming a vaulet agent is checked like an invocation inside an agent run only.
TEST(CardAssign, AgentRunsNeedDelegationUserTurnsDoNot) {
  TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "vaulets" / "v");
  // Three agents for three situations: "lonely" has no grant, "boss" may reach the helper through
  // the agent_helper tool, and "helper" is the target.
  std::ofstream(fs::path(dir.path()) / "vaulets" / "v" / "vaulet.json")
      << R"({"agents":[{"name":"lonely"},{"name":"boss","tools":["agent_helper"]},{"name":"helper"}]})";
  auto check = cardAssignCheck(dir.path());
  const auto bg = base::Context::Background();
  // WithAgent puts the named agent on the context's run chain, and the check reads the caller from
  // there. The plain background context further down has an empty chain and so passes.
  EXPECT_EQ(check(vaulet::WithAgent(bg, "lonely"), "helper"),
            "agent \"lonely\" is not permitted to invoke \"helper\" (grant agent_helper in its tools or list it in "
            "delegation.allow_agents)");
  EXPECT_EQ(check(vaulet::WithAgent(bg, "boss"), "helper"), std::nullopt);
  EXPECT_EQ(check(bg, "helper"), std::nullopt);

  auto store = durnels::Store::Open(dir.path());
  ASSERT_TRUE(store);
  // The same check is now plugged into the tool handler, to prove that a refusal happens before
  // anything is stored: the board is still empty after the refused call, and the identical
  // arguments add one card when no agent run is in the context.
  brelm::tools::durnelstool::Handler h{std::make_shared<durnels::ToolAdapter>(*store), nullptr, check};
  Json args{{"action", "add_card"}, {"session_id", "s1"}, {"title", "t"}, {"body", "b"}, {"tovrani_agent", "helper"}};
  EXPECT_NE(h.Handle(vaulet::WithAgent(bg, "lonely"), "agent_cards", args)["error"].get<std::string>().find("lonely"),
            std::string::npos);
  EXPECT_TRUE((*store)->BoardCards("s1")->empty());
  EXPECT_EQ(h.Handle(bg, "agent_cards", args)["ok"], true);
  EXPECT_EQ((*store)->BoardCards("s1")->size(), 1u);
}

// Runs cards end to end, with a store handle of the test's own beside the one the dispatcher opens
// on the same folder. Members are destroyed in reverse order, so the temporary folder, declared
// first, outlasts the harness and the stores that use it.
class CardRun : public fakes::FakeServerSuite<CardRun> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        server_->SetScript(Json{{"models", Json::array({{{"name", "dm"}, {"capabilities", {"completion", "tools"}}}})},
                                {"default_reply", {{"events", {{{"text", "hello"}}}}}}}));
    // Drops requests recorded earlier, because the tests assert exact request counts and index
    // into the list.
    ASSERT_TRUE(server_->ResetRequests());
    harness::Options o;
    o.DataDir = dir_.path();
    o.FakeURL = server_->URL();
    auto h = harness::Wire(o);
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    h_->Engine->Model = "dm";
    // Review and claim check are switched off so that the request counts and the order of scripted
    // replies depend on the workers' turns alone.
    h_->Engine->ReviewOn = [] { return false; };
    h_->Engine->ClaimCheckOn = [] { return false; };
    auto s = durnels::Store::Open(dir_.path());
    ASSERT_TRUE(s);
    store_ = *s;
    store_->Changes = changes_;  // the test's store is one of the engine's: its changes wake the dispatcher
  }
  void TearDown() override {
    // The pointer is still null when SetUp or the dispatcher's start failed, since TearDown runs
    // after a fatal assertion too.
    if (cards_) cards_->Close();
  }
  // With a poll of one hour, a card proposed after the start is picked up in time through the
  // shared change signal, so these tests also cover the wake-up. Pool and Settings are left out,
  // which admits every card and uses the zero settings record.
  CardWiring Wiring() {
    return CardWiring{.Chat = h_->Engine,
                      .Reg = h_->Reg,
                      .Sessions = h_->Store,
                      .Bus = h_->Bus,
                      .Data = dir_.path(),
                      .LiveRoot = [] { return std::string(); },
                      .StoreDir = dir_.path(),
                      .Poll = std::chrono::hours(1),
                      .Changes = changes_};
  }
  // Returns the last status seen, finished or not. If the wait runs out, the caller's ASSERT_EQ
  // fails and prints the state the card was stuck in; a failed read counts as an empty status.
  std::string WaitFor(const std::string& id) {
    std::string status;
    Eventually([&] {
      status = store_->CardStatus(id).value_or("");
      return status == "done" || status == "failed";
    });
    return status;
  }
  Json Requests() { return server_->RequestsTo("/api/chat").value(); }

  TempDir dir_;
  std::unique_ptr<harness::Harness> h_;
  std::shared_ptr<durnels::ChangeSignal> changes_ = std::make_shared<durnels::ChangeSignal>();
  std::shared_ptr<durnels::Store> store_;
  std::shared_ptr<CardDispatch> cards_;
};

TEST_F(CardRun, AStrandedCardIsReclaimedAndRunInline) {
  auto c = store_->Propose("s1", "session", {}, {durnels::CardSpec{.title = "T", .body = "Say hi"}});
  // Claiming the card before any dispatcher exists leaves it in the state of a card whose engine
  // stopped halfway.
  ASSERT_TRUE(c && *store_->Claim((*c)[0].id));
  cards_ = startCardDispatcher(Wiring());
  ASSERT_TRUE(cards_);
  // Read without waiting, so the reclaim event must already be published when startCardDispatcher
  // returns.
  auto reclaimed = Events(*h_->Bus, "vaulet.cards_reclaimed");
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ((*reclaimed[0].Data)["count"], 1);
  ASSERT_EQ(WaitFor((*c)[0].id), "done");
  EXPECT_EQ((*store_->BoardCards("s1"))[0].result, "hello");
  auto req = Requests();
  ASSERT_EQ(req.size(), 1u);
  // The first message is the system prompt with the worker's briefing; the last carries the card
  // itself as title, blank line and body.
  const Json& msgs = req[0]["json"]["messages"];
  const std::string system = msgs[0]["content"];
  EXPECT_TRUE(system.starts_with("You are a focused worker agent.\n\nYou are ONE worker in a swarm")) << system;
  EXPECT_NE(msgs.back()["content"].get<std::string>().find("T\n\nSay hi"), std::string::npos) << msgs.dump();
  // The card's status can change before its note reaches the bus, so the notes get a wait of their
  // own. Two are expected: the reclaim at start leaves none in the chat.
  ASSERT_TRUE(Eventually([&] { return Notes(*h_->Bus, "s1").size() == 2; }));
  EXPECT_EQ(Notes(*h_->Bus, "s1"), (std::vector<std::string>{"swarm: started “T”", "swarm: finished “T”"}));
  for (const auto& e : Events(*h_->Bus, "vaulet.")) EXPECT_EQ(e.Service, "vaulet") << e.Topic;
}

TEST_F(CardRun, AChildWorkerIsBriefedWithItsParentsWork) {
  // Replies are handed out in order, so this relies on the parent's turn asking the model before
  // the child's.
  ASSERT_TRUE(server_->AddReplies(
      Json::array({{{"events", {{{"text", "three moves found"}}}}}, {{"events", {{{"text", "the digest"}}}}}})));
  cards_ = startCardDispatcher(Wiring());
  ASSERT_TRUE(cards_);
  // The parent is given as an index into the same proposal: {0} is the research card. Waiting for
  // the digest alone is enough, because it starts after its parent has finished.
  auto c =
      store_->Propose("s2", "session", {},
                      {durnels::CardSpec{.title = "research", .body = "Find moves", .role = "Researcher"},
                       durnels::CardSpec{.title = "digest", .body = "Write it", .role = "Writer", .parents = {0}}});
  ASSERT_TRUE(c);
  ASSERT_EQ(WaitFor((*c)[1].id), "done");
  auto req = Requests();
  ASSERT_EQ(req.size(), 2u);
  const std::string system = req[1]["json"]["messages"][0]["content"];
  EXPECT_NE(system.find("## Work handed to you by the agents before you"), std::string::npos) << system;
  // The parent's title, role and result appear in the child's system prompt, which is how work
  // passes from card to card.
  EXPECT_NE(system.find("### research — Researcher\nthree moves found"), std::string::npos) << system;
}

TEST_F(CardRun, AToolCallWrittenAsTextFailsTheCard) {
  ASSERT_TRUE(server_->AddReplies(Json{{"events", {{{"text", "sky_lookup(city=\"x\")"}}}}}));
  cards_ = startCardDispatcher(Wiring());
  ASSERT_TRUE(cards_);
  // The card must list sky_lookup among its tools; with an empty list the same reply would count
  // as a plain result and the card would be done.
  auto c = store_->Propose("s3", "session", {"sky_lookup"},
                           {durnels::CardSpec{.title = "J", .body = "Look it up", .tools = {"sky_lookup"}}});
  ASSERT_TRUE(c);
  ASSERT_EQ(WaitFor((*c)[0].id), "failed");
  // A failed card keeps its error text in the result field, where a finished one has its answer.
  const std::string result = (*store_->BoardCards("s3"))[0].result;
  EXPECT_TRUE(result.starts_with("the model WROTE a sky_lookup call as text")) << result;
  ASSERT_TRUE(Eventually([&] { return Notes(*h_->Bus, "s3").size() == 2; }));
  EXPECT_TRUE(Notes(*h_->Bus, "s3")[1].starts_with("swarm: “J” failed — the model WROTE a sky_lookup call"));
  EXPECT_EQ(Events(*h_->Bus, "vaulet.card_failed").size(), 1u);
}

TEST_F(CardRun, AnAgentCardRunsAsItsAgentAndAMissingOneFails) {
  fs::create_directories(fs::path(dir_.path()) / "vaulets" / "v");
  std::ofstream(fs::path(dir_.path()) / "vaulets" / "v" / "vaulet.json")
      << R"({"agents":[{"name":"helper","model":"dm"}]})";
  cards_ = startCardDispatcher(Wiring());
  ASSERT_TRUE(cards_);
  // One card names an agent defined above and the other names none that exists, so both paths run
  // on one board.
  auto c = store_->Propose("s4", "crew", {},
                           {durnels::CardSpec{.title = "H", .body = "Help", .tovrani_agent = "helper"},
                            durnels::CardSpec{.title = "N", .body = "x", .tovrani_agent = "nosuch"}});
  ASSERT_TRUE(c);
  ASSERT_EQ(WaitFor((*c)[0].id), "done");
  ASSERT_EQ(WaitFor((*c)[1].id), "failed");
  EXPECT_TRUE((*store_->BoardCards("s4"))[1].result.starts_with("no agent named \"nosuch\""));
  // The single request belongs to the helper's card: the unknown agent fails before a model is
  // asked.
  auto req = Requests();
  ASSERT_EQ(req.size(), 1u);
  const std::string task = req[0]["json"]["messages"].back()["content"];
  EXPECT_NE(task.find("\n\n## Your card\nH\n\nHelp"), std::string::npos) << task;
}

TEST(CardStart, AStoreThatCannotOpenRunsNoDispatcher) {
  TempDir dir;
  auto bus = bus::Bus::New(dir.path());
  // The store directory is the path of an ordinary file, so the store cannot be opened there.
  const std::string file = dir.File("not-a-folder", "x");
  // Just the bus and the store path are set. The start therefore has to give up, with its error
  // event published, before it needs the chat engine or the registry.
  EXPECT_EQ(startCardDispatcher(CardWiring{.Bus = bus, .StoreDir = file}), nullptr);
  auto errs = Events(*bus, "vaulet.dispatch_error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(
      (*errs[0].Data)["error"].get<std::string>().starts_with("vaulets kernel unavailable, cards cannot run: "));
  EXPECT_TRUE(Events(*bus, "chat.note").empty());
}

}  // namespace
}  // namespace tovrani::engine
