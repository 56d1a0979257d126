/*
 * Tests the agent routes by calling the handlers directly on a gateway with a real session store
 * in a temporary folder. The chat hook is replaced by one that blocks until its context ends,
 * which lets a test hold a turn open, stop it or let its client leave, and then see what is still
 * registered. Handlers that block run on threads of their own, and conditions reached on another
 * thread are polled for. Several replies are compared as raw text, because the order of their keys
 * is part of what is checked.
 */
#include <condition_variable>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "gateway/routes_test_util.hpp"

namespace tovrani::gateway {
namespace {

using namespace gateway::routetest;
using tovrani::testing::Eventually;
using tovrani::testing::TempDir;

// A chat hook that blocks until its context ends, and records what it was given.
struct HangingChat {
  // Guards calls and finished, which the turn's thread writes while the test reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;  // "agent|message|session|model|chat|fallback|think|skill"
  // Set only after the context has ended, so a false value means the turn is still running.
  bool finished = false;

  base::Result<chat::Turn> operator()(const base::Context& ctx, const std::string& agent, const std::string& message,
                                      const std::string& session, const std::string& model, const std::string& chat_id,
                                      bool fallback, bool think, std::vector<chat::TurnOption> options) {
    // Options are functions that change a profile. Applying them to an empty one is how the skill
    // they carry can be read back.
    chat::TurnProfile p;
    for (auto& o : options) o(p);
    {
      // The lock is given up before the wait below; holding it would block Calls for as long as
      // the turn hangs.
      std::lock_guard lk(mu);
      calls.push_back(
          fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", agent, message, session, model, chat_id, fallback, think, p.Skill));
    }
    cv.notify_all();
    ctx.Wait();
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    // The context's own message becomes the turn's failure, which is how "context canceled" ends
    // up in the reply.
    return base::Fail(ctx.Err()->Message());
  }
  std::size_t Calls() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

struct TalkFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<session::Store> store;
  std::unique_ptr<Gateway> g = std::make_unique<Gateway>();
  // Shared with the hook installed below, so the record stays alive for a turn that still uses it.
  std::shared_ptr<HangingChat> chat = std::make_shared<HangingChat>();

  void SetUp() override {
    auto s = session::Store::Open(dir.path());
    ASSERT_TRUE(s);
    store = *s;
    g->Shared.Sessions = store;
    g->Shared.DataDir = dir.path();
    // A std::function needs a callable it can copy, and a struct with a mutex cannot be copied.
    // The lambda holds a pointer to it instead.
    g->AgentTalk.AgentChat = [c = chat](const base::Context& ctx, const std::string& agent, const std::string& message,
                                        const std::string& session, const std::string& model,
                                        const std::string& chat_id, bool fallback, bool think,
                                        std::vector<chat::TurnOption> options) {
      return (*c)(ctx, agent, message, session, model, chat_id, fallback, think, std::move(options));
    };
  }
  void TearDown() override {
    // Turns still hanging are cancelled before the gateway goes, since they would otherwise wait
    // on their contexts without end.
    g->Runs.CancelTurns();
    g.reset();
  }
};

TEST(AgentSessionTitle, IsShortMonthDayAndClock) {
  const std::string t = AgentSessionTitle(std::chrono::system_clock::now());
  // The clock moves, so only the shape is checked: a day without a leading zero, then two digits
  // each for hours and minutes.
  EXPECT_TRUE(
      std::regex_match(t, std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\\d? \\d\\d:\\d\\d")))
      << t;
}

TEST_F(TalkFixture, SessionsAreMadeAndListed) {
  auto w = Post(g->AgentTalk, &AgentTalkFeature::handleAgentSessions, R"({"name":"rev"})");
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string id = w.JSON()["id"];
  // The id is made of a fixed start, the agent's name and 19 digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("s-agent-rev-\\d{19}"))) << id;
  EXPECT_TRUE(
      std::regex_match(w.JSON()["title"].get<std::string>(), std::regex("[A-Z][a-z]{2} \\d{1,2} \\d\\d:\\d\\d")));
  ASSERT_EQ(Post(g->AgentTalk, &AgentTalkFeature::handleAgentSessions, R"({"name":"rev","title":"Plans"})").status,
            200);
  auto list = Get(g->AgentTalk, &AgentTalkFeature::handleAgentSessions, "name=rev").JSON();
  ASSERT_EQ(list["sessions"].size(), 2u);
  EXPECT_EQ(list["sessions"][0].size(), 4u);  // id, title, last_active_at, message_count
  // A NUL in the name or the title, or after the document, would reach the stored id and title.
  using namespace std::string_literals;
  // The bodies are a missing name, a NUL in the name, a NUL in the title, and a NUL with text
  // after a valid document. They are std::string literals so that the appended NUL is kept as a
  // character instead of ending the text.
  for (const std::string& bad : {R"({"title":"x"})"s, R"({"name":"x\u0000y"})"s, R"({"name":"rev","title":"a\u0000"})"s,
                                 R"({"name":"rev"})"s + '\0' + "junk"}) {
    auto refused = Post(g->AgentTalk, &AgentTalkFeature::handleAgentSessions, bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "body must be {name, title?}\n") << bad;
  }
  // Still two sessions: the refused requests created nothing.
  EXPECT_EQ(Get(g->AgentTalk, &AgentTalkFeature::handleAgentSessions, "name=rev").JSON()["sessions"].size(), 2u);
  EXPECT_EQ(Get(g->AgentTalk, &AgentTalkFeature::handleAgentSessions).body, "?name= is required\n");
  // Without a store both handlers stop at their first check, before they look at the query.
  g->Shared.Sessions = nullptr;
  EXPECT_EQ(Get(g->AgentTalk, &AgentTalkFeature::handleAgentSessions, "name=rev").status, 503);
  EXPECT_EQ(Get(g->AgentTalk, &AgentTalkFeature::handleAgentDM, "name=rev").body, "session store unavailable\n");
}

TEST_F(TalkFixture, TranscriptMergesScheduledRunsByTime) {
  ASSERT_TRUE(store->CreateAgentSession("s-agent-rev-1", "rev", "t", "", "", ""));
  ASSERT_TRUE(store->AddMessage("s-agent-rev-1", "m1", "user", "hi", ""));
  ASSERT_TRUE(store->AddMessage("s-agent-rev-1", "m2", "assistant", "hello", ""));
  // The tool message is stored but must not be shown, so the plain view has two messages out of
  // three.
  ASSERT_TRUE(store->AddMessage("s-agent-rev-1", "m3", "tool", "{}", ""));
  auto runs = store->EnsureAgentRunSession("rev");
  ASSERT_TRUE(runs);
  // Written last, the report also sorts last and is expected at index 2 of the merged list.
  ASSERT_TRUE(store->AddMessage(*runs, "r1", "assistant", "report", ""));
  // A session that belongs to no agent, used below to show that it cannot be read through this
  // route.
  ASSERT_TRUE(store->Create("s-human", "mine", ""));

  auto plain = Get(g->AgentTalk, &AgentTalkFeature::handleAgentDM, "name=rev").JSON();
  EXPECT_EQ(plain["session_id"], "s-agent-rev-1");
  ASSERT_EQ(plain["messages"].size(), 2u);
  auto merged = Get(g->AgentTalk, &AgentTalkFeature::handleAgentDM, "name=rev&include_runs=1");
  auto m = merged.JSON()["messages"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2]["origin"], "scheduled");
  EXPECT_EQ(m[2]["content"], "report");
  // Checked in the raw text because parsed JSON would not show the order of the keys. It also
  // shows that a message of the session itself has no origin.
  EXPECT_NE(merged.body.find(R"({"id":"m1","agent_id":"rev","role":"user","content":"hi","created_at":)"),
            std::string::npos)
      << merged.body;
  // A named session ignores include_runs; another's session or a human chat is refused.
  EXPECT_EQ(Get(g->AgentTalk, &AgentTalkFeature::handleAgentDM, "name=rev&session_id=s-agent-rev-1&include_runs=1")
                .JSON()["messages"]
                .size(),
            2u);
  // One session belongs to another agent, one to no agent and one does not exist; all three must
  // get the same answer.
  for (const char* q :
       {"name=other&session_id=s-agent-rev-1", "name=rev&session_id=s-human", "name=rev&session_id=nope"}) {
    auto w = Get(g->AgentTalk, &AgentTalkFeature::handleAgentDM, q);
    EXPECT_EQ(w.status, 404) << q;
    EXPECT_EQ(w.body, "session does not belong to this agent\n");
  }
  // An agent without a session or runs gets an empty list and an empty id, not an error.
  auto none = Get(g->AgentTalk, &AgentTalkFeature::handleAgentDM, "name=ghost&include_runs=1").JSON();
  EXPECT_EQ(none["session_id"], "");
  EXPECT_EQ(none["messages"], Json::array());

  // The whole reply in its keys' order, with the session's running turn first.
  ASSERT_TRUE(store->StartRun("run-1", "s-agent-rev-1", "", "agent"));
  // The store sets the times, so the expected reply is put together with the values read back from
  // it, written the same way as in the reply.
  auto at = [&](const std::string& session, std::size_t i) {
    return base::json::Marshal(Json((*store->Messages(session))[i].CreatedAt));
  };
  EXPECT_EQ(Get(g->AgentTalk, &AgentTalkFeature::handleAgentDM, "name=rev&include_runs=1").body,
            R"({"active_run_id":"run-1","messages":[{"id":"m1","agent_id":"rev","role":"user","content":"hi",)"
            R"("created_at":)" +
                at("s-agent-rev-1", 0) +
                R"(},{"id":"m2","agent_id":"rev","role":"assistant","content":"hello","created_at":)" +
                at("s-agent-rev-1", 1) +
                R"(},{"id":"r1","agent_id":"rev","role":"assistant","content":"report","origin":"scheduled",)"
                R"("created_at":)" +
                at(*runs, 0) + R"(}],"name":"rev","session_id":"s-agent-rev-1"})" + "\n");
}

TEST_F(TalkFixture, ChatStopsOnlyThroughChatStopAndOutlivesItsClient) {
  // A client that waits gets the hook's failure once the chat is stopped.
  Recorder first;
  // The handler returns only when the turn ends, so it needs a thread of its own while the test
  // stops the turn.
  std::jthread waiting([&] {
    first = Post(g->AgentTalk, &AgentTalkFeature::handleAgentChat,
                 R"({"name":"rev","message":"","skill":" review ","chat_id":"dm-t-1"})");
  });
  ASSERT_TRUE(Eventually([&] { return chat->Calls() == 1; }));
  // The message was empty, so the skill became the text "/review", and its blanks are gone.
  // Session and model are empty, and the two flags have their defaults, both true.
  EXPECT_EQ(chat->calls[0], "rev|/review|||dm-t-1|true|true|review");
  ASSERT_TRUE(g->Runs.StopChat("dm-t-1"));
  waiting.join();
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.body, "context canceled\n");
  // The task hands over its outcome before it removes its entry, so the client may have its answer
  // while the id is still listed. Hence the polling.
  EXPECT_TRUE(Eventually([&] { return !g->Runs.chatCancels.Load("dm-t-1"); }));

  // A client that leaves gets nothing; the turn runs on until it is stopped.
  {
    // The first turn left the flag true; it has to be false again for the check on the second turn
    // to mean anything.
    std::lock_guard lk(chat->mu);
    chat->finished = false;
  }
  // This context plays the client's connection: ending it ends the request, not the turn.
  auto [ctx, leave] = base::WithCancel(base::Context::Background());
  Recorder second;
  std::jthread leaving([&, ctx = ctx] {
    second = Call(g->AgentTalk, &AgentTalkFeature::handleAgentChat, "POST", "",
                  R"({"name":"rev","message":"go","use_agent_model":true,"think":false})", ctx);
  });
  ASSERT_TRUE(Eventually([&] { return chat->Calls() == 2; }));
  // No chat_id was sent, so the made-up one is taken from the record, where it is the fifth field.
  const std::string chat_id = base::Split(chat->calls[1], "|")[4];
  EXPECT_TRUE(std::regex_match(chat_id, std::regex("dm-rev-\\d{19}"))) << chat_id;
  // The body's use_agent_model of true arrives as false, because the handler passes the opposite,
  // and think arrives as sent.
  EXPECT_EQ(chat->calls[1], "rev|go|||" + chat_id + "|false|false|");
  leave();
  leaving.join();
  // A status of 0 and an empty body mean that the handler wrote nothing at all.
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.body, "");
  // The turn must still be listed and unfinished after its client has gone; only the stop below
  // ends it.
  EXPECT_TRUE(g->Runs.chatCancels.Load(chat_id).has_value());
  {
    std::lock_guard lk(chat->mu);
    EXPECT_FALSE(chat->finished);
  }
  ASSERT_TRUE(g->Runs.StopChat(chat_id));
  EXPECT_TRUE(Eventually([&] { return !g->Runs.chatCancels.Load(chat_id); }));
}

// An invocation without a chat id cannot be stopped by id, but the engine's stop ends it.
TEST_F(TalkFixture, InvokeWithoutChatIdEndsWithTheEngine) {
  // Set on the task's thread and read by the test, hence atomic.
  std::atomic<bool> running{false};
  g->AgentTalk.AgentInvoke = [&](const base::Context& ctx, const std::string&, const std::string&, const std::string&,
                                 const std::string&) {
    running = true;
    ctx.Wait();
    return Json{{"error", ctx.Err()->Message()}};
  };
  Recorder w;
  std::jthread client(
      [&] { w = Post(g->AgentTalk, &AgentTalkFeature::handleAgentInvoke, R"({"name":"rev","task":"long"})"); });
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  // No entry may exist for a run without a chat id, not even one under an empty id.
  std::size_t ids = 0;
  g->Runs.chatCancels.Range([&](const std::string&, const auto&) { ++ids; });
  EXPECT_EQ(ids, 0u);
  // Reaches the run through the detached contexts, where it is kept even though it has no chat id.
  // The client is still waiting and so gets the hook's JSON.
  g->Runs.CancelTurns();
  client.join();
  EXPECT_EQ(w.body, "{\"error\":\"context canceled\"}\n");
}

TEST_F(TalkFixture, InvokeAndDraft) {
  std::vector<std::string> seen;
  g->AgentTalk.AgentInvoke = [&](const base::Context&, const std::string& agent, const std::string& task,
                                 const std::string& origin, const std::string& chat_id) {
    seen.push_back(agent + "|" + task + "|" + origin + "|" + chat_id);
    return Json{{"ok", true}, {"agent", agent}, {"answer", "done"}};
  };
  auto w = Post(g->AgentTalk, &AgentTalkFeature::handleAgentInvoke,
                R"({"name":"rev","task":"check","origin_session_id":"s-1"})");
  // The hook built its object starting with ok, but the reply has the keys sorted.
  EXPECT_EQ(w.body, "{\"agent\":\"rev\",\"answer\":\"done\",\"ok\":true}\n");
  // The chat id at the end is empty: the handler passes it on as it came and makes none up.
  EXPECT_EQ(seen, std::vector<std::string>{"rev|check|s-1|"});
  // A missing task is refused by the handler itself, so the hook is not called.
  EXPECT_EQ(Post(g->AgentTalk, &AgentTalkFeature::handleAgentInvoke, R"({"name":"rev"})").body,
            "body must be {name, task}\n");

  // The draft hook has not been set yet, so a valid body still gets 503.
  EXPECT_EQ(Post(g->AgentTalk, &AgentTalkFeature::handleAgentDraft, R"({"name":"rev","purpose":"x"})").status, 503);
  g->AgentTalk.DraftAgentPersona = [](const base::Context&, const std::string&,
                                      const std::string& purpose) -> base::Result<std::string> {
    // One purpose is set aside to fail, so that a single hook serves both outcomes.
    if (purpose == "fail") return base::Fail("model unreachable");
    return "You review " + purpose + ".";
  };
  EXPECT_EQ(Post(g->AgentTalk, &AgentTalkFeature::handleAgentDraft, R"({"name":"rev","purpose":"code"})").body,
            "{\"persona\":\"You review code.\"}\n");
  w = Post(g->AgentTalk, &AgentTalkFeature::handleAgentDraft, R"({"name":"rev","purpose":"fail"})");
  // A failed draft is a 502, where a failed chat turn is a 400.
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "model unreachable\n");
  EXPECT_EQ(Post(g->AgentTalk, &AgentTalkFeature::handleAgentDraft, R"({"name":"rev"})").body,
            "body must be {name, purpose}\n");

  // Emptying the hook puts the route back to its state before the host filled it.
  g->AgentTalk.AgentChat = nullptr;
  w = Post(g->AgentTalk, &AgentTalkFeature::handleAgentChat, R"({"name":"rev","message":"x"})");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "agent chat unavailable\n");
}

}  // namespace
}  // namespace tovrani::gateway
