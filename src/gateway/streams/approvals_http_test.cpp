/*
 * Runs the approval and question routes against a started test server and checks statuses, bodies
 * and published events. A request that has to wait for a person is posted from a std::async task,
 * because that post returns only once another request settles it. Meanwhile the test thread polls
 * the pending list for the id and then decides or answers. Presence steers the outcome: an
 * attached client makes an ask wait, and an unattended question ends after a grace. Each test
 * builds its own Env, so no pending or remembered state passes between them.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/streams/test_util.hpp"

namespace tovrani::gateway::streams {
namespace {

using namespace testing;
using tovrani::testing::Eventually;

// Collects every event of the bus.
struct Recorder {
  bus::Subscription sub;
  explicit Recorder(bus::Bus& b) : sub(b.Subscribe("")) {}
  ~Recorder() { sub.Cancel(); }
  // Drains the queue, so a call returns only the events that arrived since the previous call. A
  // test that polls it sees an event in one result and never again.
  std::string All() {
    std::string out;
    while (auto e = sub.Ch->TryRecv()) out += bus::Marshal(*e) + "\n";
    return out;
  }
};

// No client is attached and the post runs on the test thread, so the test also shows that this
// mode waits for nobody. The recorder subscribes before the post, otherwise an early event could
// be missed and the empty check would prove nothing.
TEST(ApprovalRoutes, ModeFullAnswersAtOnceAndPublishesNothing) {
  Env env;
  env.Start();
  Recorder rec(*env.bus);
  auto r = env.Post("/api/approvals/request", {{"tool", "cli_exec"}, {"mode", "full"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"allow\":true,\"decision\":\"allow\",\"reason\":\"allowed by the approval mode\"}\n");
  EXPECT_EQ(rec.All(), "");
}

TEST(ApprovalRoutes, BlockingRequestIsListedDecidedOnceAndRemembered) {
  Env env;
  env.Start();
  env.presence.Attach();  // a surface is attached, so the request waits
  // The post blocks until the decision below, so it needs its own thread. Made on the test thread
  // it would keep the decide call from ever being reached.
  auto waiter = std::async(std::launch::async, [&] {
    return env.Post("/api/approvals/request", {{"session", "s-1"}, {"args", {{"x", 1}}}});
  });
  // Declared outside the lambda so that the listing that ended the poll can be read afterwards.
  Json pending;
  ASSERT_TRUE(Eventually(
      [&] {
        pending = env.Get("/api/approvals").json()["pending"];
        return pending.size() == 1;
      },
      10s));
  std::string id = pending[0]["id"];
  EXPECT_EQ(id.rfind("appr-", 0), 0u) << id;
  EXPECT_EQ(pending[0]["tool"], "tool") << "an empty tool becomes \"tool\"";
  EXPECT_EQ(pending[0]["label"], "tool") << "an empty label becomes the tool";

  // The id is sent with blanks around it. The broker still finds the request, while the reply
  // repeats the id exactly as it was sent.
  auto first = env.Post("/api/approvals/decide", {{"id", " " + id + " "}, {"allow", true}, {"remember", true}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json(), Json({{"ok", true}, {"id", " " + id + " "}, {"allow", true}, {"remembered", true}}));
  auto out = waiter.get();
  EXPECT_EQ(out.json(), Json({{"allow", true}, {"decision", "allow"}, {"reason", "approved by user"}}));

  // The second decision says the opposite of the first and gets 409, so the first one stands.
  auto again = env.Post("/api/approvals/decide", {{"id", id}, {"allow", false}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "approval is no longer pending\n");
  EXPECT_EQ(again.header.Get("Content-Type"), "text/plain; charset=utf-8");

  // The remembered label now allows at once.
  auto quick = env.Post("/api/approvals/request", {{"session", "s-1"}});
  // This request names neither tool nor label, so both become "tool" again, which is the label
  // remembered for s-1 above. It can run on the test thread because a remembered label does not
  // wait.
  EXPECT_EQ(quick.json()["reason"], "remembered for this session");
}

TEST(ApprovalRoutes, DenyWithRememberRemembersNothing) {
  Env env;
  env.Start();
  env.presence.Attach();
  auto waiter = std::async(std::launch::async, [&] {
    return env.Post("/api/approvals/request", {{"session", "s-2"}, {"label", "rm -rf"}, {"tool", "cli_exec"}});
  });
  ASSERT_TRUE(Eventually([&] { return env.approvals->Pending().size() == 1; }, 10s));
  std::string id = env.approvals->Pending()[0].ID;
  auto r = env.Post("/api/approvals/decide", {{"id", id}, {"allow", false}, {"remember", true}});
  // The body asked to remember, but the reply reports what was done. The check on the broker below
  // confirms that no entry was stored for the session and label.
  EXPECT_EQ(r.json()["remembered"], false);
  EXPECT_EQ(waiter.get().json()["reason"], "denied by user");
  EXPECT_FALSE(env.approvals->Remembered("s-2", "rm -rf"));
}

TEST(ApprovalRoutes, WaiterThatDisconnectsLeavesTheRequestDecidable) {
  Env env;
  env.Start();
  env.presence.Attach();
  Recorder rec(*env.bus);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the task its own copy of the context, while cancel stays with the test
  // thread.
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    return env.Do("POST", "/api/approvals/request", R"({"tool":"write_file"})", ctx);
  });
  ASSERT_TRUE(Eventually([&] { return env.approvals->Pending().size() == 1; }, 10s));
  // Cancelling ends only the client's side of the call. The request stays pending in the broker,
  // and the later decision must still succeed and publish its event.
  cancel();
  // Status 0 stands for a call that ended without a response.
  EXPECT_EQ(waiter.get().status, 0) << "the client gave up";
  std::this_thread::sleep_for(100ms);  // give the server time to notice the disconnect
  ASSERT_EQ(env.approvals->Pending().size(), 1u) << "still shown";
  std::string id = env.approvals->Pending()[0].ID;
  EXPECT_EQ(env.Post("/api/approvals/decide", {{"id", id}, {"allow", true}}).status, 200);
  // All() drains the queue on each poll, so the match has to be made on the same call that
  // received the event, as this condition does.
  EXPECT_TRUE(Eventually([&] { return rec.All().find("approval.resolved") != std::string::npos; }, 10s));
}

TEST(ApprovalRoutes, PasswordNeverLeavesTheBroker) {
  Env env;
  env.Start();
  env.presence.Attach();
  Recorder rec(*env.bus);
  struct Case {
    std::string password;
    bool ok;
  };
  // Each round collects its asker before the next one starts, so the pending list holds one
  // request at a time and index 0 is the current one.
  for (auto c : {Case{"hunter2-secret", true}, Case{"", false}}) {
    // The asker calls the broker directly. Only the listing and the password itself travel over
    // HTTP.
    auto asked = std::async(std::launch::async, [&] {
      approvals::Request req;
      req.Label = "sudo: ls";
      req.Tool = "cli_exec";
      return env.approvals->AskPassword(base::Context::Background(), req);
    });
    ASSERT_TRUE(Eventually([&] { return env.approvals->Pending().size() == 1; }, 10s));
    auto listed = env.Get("/api/approvals");
    std::string id = listed.json()["pending"][0]["id"];
    auto r = env.Post("/api/approvals/password", {{"id", id}, {"password", c.password}});
    // The reply is the same for the empty password, so the denial shows only in the asker's
    // outcome. Comparing the whole object also proves that the password is not echoed.
    EXPECT_EQ(r.json(), Json({{"ok", true}, {"id", id}}));
    auto out = asked.get();
    EXPECT_EQ(out.Ok, c.ok) << "an empty password denies";
    EXPECT_EQ(out.Password, c.password);
  }
  // The recorder has been subscribed since before the first round, so this one drain covers the
  // events of both. Searching for a prefix would catch a shortened password too.
  EXPECT_EQ(rec.All().find("hunter2"), std::string::npos);
  auto gone = env.Post("/api/approvals/password", {{"id", "appr-0"}, {"password", "x"}});
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, "elevation request is no longer pending\n");
}

TEST(ApprovalRoutes, RefusalsByMethodBodyAndBroker) {
  Env env;
  env.Start();
  // The padding alone equals the limit being tested and the JSON around it goes past it: 16384 +
  // 19 = 16403 bytes here. The bodies are otherwise well formed, so size is the reason for the
  // refusal.
  std::string big_decision = "{\"id\":\"x\",\"pad\":\"" + std::string(16384, 'a') + "\"}";
  std::string big_question = "{\"id\":\"x\",\"pad\":\"" + std::string(65536, 'a') + "\"}";
  std::string big_request = "{\"tool\":\"t\",\"pad\":\"" + std::string(1048576, 'a') + "\"}";
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  // The "[1]" row is valid JSON that is not an object, and the row with an id of two spaces shows
  // that a blank id counts as missing. The last row is well formed and gets 409 because no such
  // question is pending.
  std::vector<Case> cases = {
      {"POST", "/api/approvals", "", 405, "GET only"},
      {"POST", "/api/questions", "", 405, "GET only"},
      {"GET", "/api/approvals/request", "", 405, "POST only"},
      {"GET", "/api/approvals/decide", "", 405, "POST only"},
      {"GET", "/api/approvals/password", "", 405, "POST only"},
      {"GET", "/api/questions/ask", "", 405, "POST only"},
      {"GET", "/api/questions/answer", "", 405, "POST only"},
      {"POST", "/api/approvals/request", big_request, 400, "invalid approval request"},
      {"POST", "/api/approvals/request", "[1]", 400, "invalid approval request"},
      {"POST", "/api/approvals/decide", big_decision, 400, "body must be {id, allow}"},
      {"POST", "/api/approvals/decide", R"({"id":"  ","allow":true})", 400, "body must be {id, allow}"},
      {"POST", "/api/approvals/password", big_decision, 400, "body must be {id, password}"},
      {"POST", "/api/approvals/password", "{", 400, "body must be {id, password}"},
      {"POST", "/api/questions/ask", big_question, 400, "invalid question request"},
      {"POST", "/api/questions/answer", big_question, 400, "body must be {id, answers}"},
      {"POST", "/api/questions/answer", R"({"answers":[]})", 400, "body must be {id, answers}"},
      {"POST", "/api/questions/answer", R"({"id":"ask-none","answers":[]})", 409, "question is no longer pending"},
  };
  for (const auto& c : cases) {
    auto r = env.Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.text + "\n") << c.method << " " << c.path;
  }

  // Without brokers: empty lists, 503 on the posts.
  Env bare;
  // Both brokers are removed before Start, so the server never runs with them.
  bare.deps->Approvals = nullptr;
  bare.deps->Questions = nullptr;
  bare.Start();
  EXPECT_EQ(bare.Get("/api/approvals").body, "{\"pending\":[]}\n");
  EXPECT_EQ(bare.Get("/api/questions").body, "{\"pending\":[]}\n");
  // Only the first element names std::pair; the braced ones after it take their type from it.
  for (auto [path, text] : {std::pair{"/api/approvals/request", "approval broker unavailable"},
                            {"/api/approvals/decide", "approval broker unavailable"},
                            {"/api/approvals/password", "approval broker unavailable"},
                            {"/api/questions/ask", "question broker unavailable"},
                            {"/api/questions/answer", "question broker unavailable"}}) {
    auto r = bare.Post(path, {{"id", "x"}});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, std::string(text) + "\n");
  }
}

TEST(QuestionRoutes, UnattendedAskEndsUnansweredAfterTheGrace) {
  Env env;
  // The post below runs on the test thread with nobody attached, so this grace sets how long it
  // blocks.
  env.questions->UnattendedGrace = 30ms;
  env.Start();
  // The nested braces build questions as an array that holds one object.
  auto r = env.Post("/api/questions/ask", {{"questions", {{{"question", "Proceed?"}}}}});
  EXPECT_EQ(r.body, "{\"answered\":false,\"reason\":\"no answer from user\"}\n");

  // A question with a header but no text cannot be asked. The refusal comes as an unanswered
  // result with a reason, in the same shape as a timeout.
  auto invalid = env.Post("/api/questions/ask", {{"questions", {{{"header", "no text"}}}}});
  EXPECT_EQ(invalid.json()["answered"], false);
  EXPECT_NE(invalid.json()["reason"].get<std::string>().find("no answerable question"), std::string::npos)
      << invalid.body;
}

TEST(QuestionRoutes, AttachedClientAnswersTheWaitingAsk) {
  Env env;
  env.questions->UnattendedGrace = 30ms;
  env.Start();
  // A real stream client makes the human reachable.
  WSClient ws;
  ASSERT_EQ(ws.Connect(env.server.Addr(), "/ws"), "HTTP/1.1 101 Switching Protocols");
  // The client must be counted before the question is asked. Otherwise the ask could find nobody
  // attached and end after the 30 ms grace, before it is answered.
  ASSERT_TRUE(Eventually([&] { return env.presence.LiveClients() == 1; }, 10s));
  auto asker = std::async(std::launch::async, [&] {
    return env.Post("/api/questions/ask",
                    {{"session", "s-1"},
                     {"questions", {{{"question", "Which?"}, {"options", {{{"label", "A"}}, {{"label", "B"}}}}}}}});
  });
  Json pending;
  ASSERT_TRUE(Eventually(
      [&] {
        pending = env.Get("/api/questions").json()["pending"];
        return pending.size() == 1;
      },
      10s));
  EXPECT_EQ(pending[0]["origin"], "cli") << "an empty origin becomes cli";
  std::string id = pending[0]["id"];
  auto r = env.Post("/api/questions/answer", {{"id", id}, {"answers", {{{"selected", {"B"}}}}}});
  EXPECT_EQ(r.json(), Json({{"ok", true}, {"id", id}}));
  // The waiting call gets the answers back in the form in which they were posted.
  EXPECT_EQ(asker.get().json(), Json({{"answered", true}, {"answers", {{{"selected", {"B"}}}}}}));
  ws.Close();
  EXPECT_TRUE(Eventually([&] { return env.presence.LiveClients() == 0; }, 10s));
}

// Unlike an approval, a question does not outlive its caller: once the client gives up it leaves
// the pending list without any answer, and the resolved event is still published.
TEST(QuestionRoutes, AskWhoseCallerLeavesEndsUnanswered) {
  Env env;
  env.Start();
  env.presence.Attach();
  Recorder rec(*env.bus);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto asker = std::async(std::launch::async, [&, ctx = ctx] {
    return env.Do("POST", "/api/questions/ask", R"({"questions":[{"question":"Go?"}]})", ctx);
  });
  ASSERT_TRUE(Eventually([&] { return env.questions->Pending().size() == 1; }, 10s));
  cancel();
  asker.get();
  EXPECT_TRUE(Eventually([&] { return env.questions->Pending().empty(); }, 10s));
  EXPECT_TRUE(Eventually([&] { return rec.All().find("question.resolved") != std::string::npos; }, 10s));
}

}  // namespace
}  // namespace tovrani::gateway::streams
