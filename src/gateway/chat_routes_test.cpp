/*
 * Exercises the chat handlers end to end against a real session store and event bus in a temporary
 * directory, with a fake runner in the chat engine's place. A test posts a JSON body, waits until
 * the runner has recorded the turn, lets the turn finish, and then checks the reply, the stored
 * rows, the recorded calls and the published events. Turns run beside the test thread, so a call
 * has to be awaited before it is read, and the turns have to be waited for before their final
 * state is checked. The gateway and the runner share one store, so the early write of a turn and
 * its end meet in the same run row.
 */
#include <set>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "fakes/test_support.hpp"
#include "gateway/gateway.hpp"
#include "gateway/routes_test_util.hpp"
#include "net/http.hpp"

namespace tovrani::gateway {
namespace {

using testing::Eventually;
using testing::TempDir;

// A runner that stores the user message as the chat engine does when none was handed in, and
// then blocks until its turn is released or cancelled.
class FakeRunner : public ChatRunner {
 public:
  // What one turn was handed. The options field is the number of options passed, while the last
  // three fields are what those options set in the turn's profile.
  struct Call {
    std::string chat_id, session_id, model, message;
    bool tools, think, delegate;
    std::size_t options;
    std::string stored_message_id, skill, stored_model_ref;
  };
  std::shared_ptr<session::Store> store;
  // While true, a turn waits for its own release or its cancellation. Setting it to false lets
  // later turns pass straight through, but a turn already waiting looks again only when notified,
  // so tests follow the change with Release or a notify.
  bool block = true;
  bool store_end = true;  // false: the run's end is not stored, as on a full disk

  bool ModelLoaded(const std::string&) override { return false; }
  Json ModelStates() override { return Json::array(); }
  void Ready(const base::Context&, const std::string&) override {}
  bool RuntimeBusy(const std::string&) override { return false; }
  base::Status StopModel(const base::Context&, const std::string&) override { return base::Ok(); }

  // The call is recorded before the wait, so a test can see a turn that is still running. The
  // returned turn is empty even after a cancellation; the outcome shows only in the run row's
  // status.
  base::Result<chat::Turn> Run(const base::Context& ctx, TurnRequest req) override {
    const std::string chat_id = req.ChatID, session_id = req.SessionID, message = req.Message;
    chat::TurnProfile p;
    // Options are functions over a profile, so applying them is how the test learns which stored
    // message, skill and model they carry.
    for (auto& o : req.Options) o(p);
    {
      std::lock_guard lk(mu);
      calls.push_back({chat_id, session_id, req.Model, message, req.Tools, req.Think, req.Delegate, req.Options.size(),
                       p.StoredMessageID, p.Skill, p.StoredModelRef});
    }
    cv.notify_all();
    // A cancellation has to wake the wait below. Taking and dropping the mutex before the notify
    // keeps it from falling between the wait's check of its condition and its going to sleep,
    // where it would be lost and the turn would hang.
    auto wake = ctx.OnDone([this] {
      { std::lock_guard lk(mu); }
      cv.notify_all();
    });
    // A turn started by a handler already has its message and run row from the early write, and
    // writing them here would store the message twice. A turn drained from the queue comes without
    // a stored message id, so it writes both itself.
    if (store && !session_id.empty() && p.StoredMessageID.empty()) {
      std::string id = NewMessageID();
      (void)store->AddMessage(session_id, id, "user", message, "");
      (void)store->StartRun(chat_id, session_id, id, "web");
    }
    std::unique_lock lk(mu);
    // Released ids stay in the set, so a release that comes before the turn gets here still
    // counts.
    cv.wait(lk, [&] { return !block || released.count(chat_id) > 0 || ctx.Done(); });
    // A turn that was both released and cancelled counts as cancelled and is stored as aborted.
    bool cancelled = ctx.Done();
    // The wake callback takes this mutex too, so it is dropped before the callback is removed.
    lk.unlock();
    ctx.RemoveOnDone(wake);
    if (store && store_end) (void)store->FinishRun(chat_id, cancelled ? "aborted" : "completed", "", "");
    return chat::Turn{};
  }
  // Frees one turn by its chat id; others stay blocked. It may be called before the turn has
  // reached its wait.
  void Release(const std::string& chat_id) {
    {
      std::lock_guard lk(mu);
      released.insert(chat_id);
    }
    cv.notify_all();
  }
  // Returns a copy made under the lock, since turns may append while a test reads.
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::set<std::string> released;
};

// Handlers are called directly with an in-memory writer.
using routetest::Recorder;

// The directory is declared first and so destroyed last, after the members that keep files in it.
struct ChatFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<session::Store> store;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::unique_ptr<Gateway> g = std::make_unique<Gateway>();
  bus::Subscription sub;

  // The runner gets the same store as the gateway, so the run row the handler writes is the one
  // the runner finishes.
  void SetUp() override {
    auto s = session::Store::Open(dir.path());
    ASSERT_TRUE(s);
    store = *s;
    runner->store = store;
    g->Shared.Sessions = store;
    g->Shared.Chat = runner;
    g->Shared.Bus = bus::Bus::New(dir.path());
    g->Attachments.Files = std::make_shared<AttachmentStore>(dir.path() + "/attachments");
    // Subscribed before any request is posted, so no event of a test is missed; the prefix takes
    // in both chat.followup and chat.done.
    sub = g->Shared.Bus->Subscribe("chat.");
  }
  // Some tests end with a turn still blocked or a follow-up still queued. Those turns are let go
  // before the gateway is dropped, and because block stays false, a turn started from the queue
  // meanwhile does not wait either.
  void TearDown() override {
    runner->block = false;
    runner->cv.notify_all();
    g.reset();
    sub.Cancel();
  }
  // The gateway's feature that serves a handler of class F.
  ChatFeature& Of(ChatFeature*) { return g->Chats; }
  // The pointer argument serves only to choose the overload by its type; Post passes null and it
  // is never dereferenced.
  CoreFeature& Of(CoreFeature*) { return g->Core; }
  // Calls the handler itself, past the route table, so the table's method check does not apply
  // here. Tests of wrong methods go through routetest::Serve instead.
  template <class F>
  Recorder Post(void (F::*h)(net::ResponseWriter&, net::Request&), const std::string& body,
                const std::string& method = "POST") {
    net::Request r;
    r.method = method;
    r.body = std::make_shared<net::StringBody>(body);
    Recorder w;
    (Of(static_cast<F*>(nullptr)).*h)(w, r);
    return w;
  }
  // For requests that should succeed: a status other than 200 fails the test but does not stop it,
  // and a body that is not JSON comes back as a null value.
  template <class F>
  Json PostJSON(void (F::*h)(net::ResponseWriter&, net::Request&), const std::string& body) {
    auto w = Post(h, body);
    EXPECT_EQ(w.status, 200) << w.body;
    return base::json::Parse(w.body).value_or(Json());
  }
  // The next event of topic, waiting a bounded time.
  std::optional<bus::Event> Next(const std::string& topic) {
    // Events of other topics received while waiting are dropped, so a test has to ask for events
    // in the order they are published. The wait is cut into short receives so that the overall
    // limit holds even when other events keep arriving.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      auto ev = sub.Ch->RecvFor(std::chrono::milliseconds(100));
      if (ev && ev->Topic == topic) return ev;
    }
    return std::nullopt;
  }
  // Contents only, in the store's order. A failed read looks the same as a session without
  // messages.
  std::vector<std::string> UserMessages(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& m : store->Messages(session).value_or(std::vector<session::Message>{})) {
      if (m.Role == "user") out.push_back(m.Content);
    }
    return out;
  }
};

// Both parts are trimmed before they are joined: " review " and " fix it " give "/review fix it".
// A message that already begins with the slash and the skill is kept as it is, and that comparison
// is by plain prefix, so "rev" adds nothing to "/review x".
TEST(SkillInvocation, Table) {
  struct Case {
    const char* skill;
    const char* message;
    const char* want;
  };
  for (auto c : std::vector<Case>{{"", "  hi ", "hi"},
                                  {"review", "", "/review"},
                                  {" review ", " fix it ", "/review fix it"},
                                  {"review", "/review now", "/review now"},
                                  {"rev", "/review x", "/review x"}}) {
    EXPECT_EQ(SkillInvocation(c.skill, c.message), c.want);
  }
}

TEST(Ids, CarryTheirPrefixAndNeverRepeat) {
  std::set<std::string> seen;
  // The insert reports false for an id already in the set, so the first repeat ends the test.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(seen.insert(NewChatID()).second);
  EXPECT_EQ(NewSessionID().substr(0, 2), "s-");
  EXPECT_EQ(NewMessageID().substr(0, 2), "m-");
}

TEST_F(ChatFixture, RefusalsOfTheChatRoutes) {
  struct Case {
    std::string pattern, method, body;
    int status;
    std::string text;
  };
  // The follow-up without a session id is refused because a fresh store has no active session to
  // fall back on. The one with a blank message fails earlier, before any session is looked up.
  const std::vector<Case> cases = {
      {"/api/chat", "GET", "", 405, "POST only\n"},
      {"/api/chat", "POST", "{", 400, "body must be {message}\n"},
      {"/api/chat", "POST", R"({"message":""})", 400, "body must be {message}\n"},
      {"/api/chat", "POST", R"({"message":"x","tools":"yes"})", 400, "body must be {message}\n"},
      {"/api/chat/followup", "GET", "", 405, "POST only\n"},
      {"/api/chat/followup", "POST", R"({"session_id":"s-1","message":"   "})", 400,
       "body must be {session_id, message}\n"},
      {"/api/chat/followup", "POST", R"({"message":"x"})", 400, "no session to follow up in\n"},
      {"/api/chat/followups", "POST", "", 405, "GET only\n"},
      {"/api/chat/stop", "GET", "", 405, "POST only\n"},
      {"/api/chat/stop", "POST", "", 400, "body must be {chat_id}\n"},
      {"/api/chat/stop", "POST", R"({"chat_id":""})", 400, "body must be {chat_id}\n"},
  };
  for (const auto& c : cases) {
    // Served through the route table, so the 405 rows test the methods given in Routes as well as
    // the handlers.
    auto w = routetest::Serve(g->Chats, c.pattern, c.method, c.body);
    EXPECT_EQ(w.status, c.status) << c.pattern << " " << c.body;
    EXPECT_EQ(w.body, c.text) << c.pattern << " " << c.body;
  }
  EXPECT_TRUE(runner->Calls().empty());
}

// The keys a turn's body is read with: exact spelling only, a null as absent, any member of
// another type refusing the body.
TEST_F(ChatFixture, TurnBodiesAreReadByExactKeyAndType) {
  const std::string turn_refusal = "body must be {message}\n",
                    followup_refusal = "body must be {session_id, message}\n";
  struct Refused {
    void (ChatFeature::*h)(net::ResponseWriter&, net::Request&);
    std::string body;
  };
  // "Message" is not the key "message", so that body counts as having no message at all. A blank
  // skill is trimmed to nothing and cannot stand in for one. The body with bytes after its object
  // is built as a std::string so that the NUL and what follows it really reach the parser.
  for (const auto& c : std::vector<Refused>{
           {&ChatFeature::handleChat, ""},
           {&ChatFeature::handleChat, "[]"},
           {&ChatFeature::handleChat, R"("message")"},
           {&ChatFeature::handleChat, R"({"Message":"hi"})"},
           {&ChatFeature::handleChat, R"({"message":5})"},
           {&ChatFeature::handleChat, R"({"message":"x","model":1})"},
           {&ChatFeature::handleChat, R"({"message":"x","chat_id":true})"},
           {&ChatFeature::handleChat, R"({"message":"x","session_id":[]})"},
           {&ChatFeature::handleChat, R"({"message":"x","skill":{}})"},
           {&ChatFeature::handleChat, R"({"message":"x","think":"no"})"},
           {&ChatFeature::handleChat, R"({"message":"x","delegate":1})"},
           {&ChatFeature::handleChat, R"({"message":"x","attachment_ids":"a"})"},
           {&ChatFeature::handleChat, R"({"message":"x","attachment_ids":[1]})"},
           {&ChatFeature::handleChat, R"({"message":"x","attachment_ids":{"a":"b"}})"},
           {&ChatFeature::handleChat, R"({"skill":"  "})"},
           {&ChatFeature::handleChat, R"({"message":"x","session_id":"s-\u0000a"})"},
           {&ChatFeature::handleChat, std::string(R"({"message":"x"})") + '\0' + "junk"},
           {&ChatFeature::handleChatFollowup, R"({"session_id":"s-1","Message":"x"})"},
           {&ChatFeature::handleChatFollowup, R"({"session_id":"s-1","message":"x","tools":"yes"})"},
       }) {
    auto w = Post(c.h, c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_EQ(w.body, c.h == &ChatFeature::handleChat ? turn_refusal : followup_refusal) << c.body;
  }
  EXPECT_TRUE(runner->Calls().empty());

  struct Accepted {
    std::string body, message, model;
    bool tools, think, delegate;
  };
  // Each body names a session of its own. The turns stay blocked here, so a second message to the
  // same session would be queued behind the first and never reach the runner.
  for (const auto& c : std::vector<Accepted>{
           {R"({"session_id":"s-a","message":"hi"})", "hi", "", false, true, false},
           // Keys spelled otherwise are not the turn's: ignored, whatever their type.
           {R"({"session_id":"s-b","message":"hi","Tools":"yes","THINK":1,"Model":2})", "hi", "", false, true, false},
           {R"({"session_id":"s-c","message":"hi","model":null,"tools":null,"think":null,"attachment_ids":null})", "hi",
            "", false, true, false},
           {R"({"session_id":"s-d","message":"hi","model":"m","tools":true,"think":false,"delegate":true,)"
            R"("attachment_ids":[],"extra":[1]})",
            "hi", "m", true, false, true},
           {R"({"session_id":"s-e","skill":"review"})", "/review", "", false, true, false},
       }) {
    auto w = Post(&ChatFeature::handleChat, c.body);
    ASSERT_EQ(w.status, 200) << c.body << " " << w.body;
    const std::string session = base::json::Parse(w.body).value_or(Json())["session_id"];
    std::optional<FakeRunner::Call> call;
    // The reply can come before the runner has recorded the turn, hence the wait. The call is
    // found by its session because calls from earlier bodies are still in the list.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& got : runner->Calls()) {
        if (got.session_id == session) call = got;
      }
      return call.has_value();
    })) << c.body;
    EXPECT_EQ(call->message, c.message) << c.body;
    EXPECT_EQ(call->model, c.model) << c.body;
    EXPECT_EQ(call->tools, c.tools) << c.body;
    EXPECT_EQ(call->think, c.think) << c.body;
    EXPECT_EQ(call->delegate, c.delegate) << c.body;
  }
}

TEST_F(ChatFixture, AcceptedTurnIsStoredBeforeTheReplyAndStoredOnce) {
  // With no session id and no active session in the store, the handler makes a new session, whose
  // id comes back in the reply.
  auto r = PostJSON(&ChatFeature::handleChat, R"({"message":"  hello ","skill":"","model":"m1"})");
  EXPECT_EQ(r["status"], "accepted");
  EXPECT_EQ(r["chat_id"].get<std::string>().substr(0, 5), "chat-");
  std::string session = r["session_id"];
  EXPECT_EQ(session.substr(0, 2), "s-");
  EXPECT_EQ(store->Active(), session);
  // Checked before the test waits for the runner: the message and the run row must already be
  // there when the reply is. The text is stored trimmed, as it was sent to the turn.
  EXPECT_EQ(UserMessages(session), std::vector<std::string>{"hello"});
  EXPECT_EQ(store->ActiveRun(session).value_or(""), r["chat_id"]);
  ASSERT_TRUE(Eventually([&] { return runner->Calls().size() == 1; }));
  auto c = runner->Calls()[0];
  EXPECT_EQ(c.message, "hello");
  // The turn is handed the stored message, so it writes none of its own.
  ASSERT_EQ(store->Messages(session)->size(), 1u);
  EXPECT_EQ(c.stored_message_id, (*store->Messages(session))[0].ID);
  EXPECT_FALSE(c.tools);
  EXPECT_TRUE(c.think);
  EXPECT_FALSE(c.delegate);
  runner->Release(c.chat_id);
  // The run row is finished on the turn's side, so its end can be read only after this wait.
  g->Runs.WaitTurns();
  EXPECT_EQ(UserMessages(session), std::vector<std::string>{"hello"});
  EXPECT_FALSE(store->ActiveRun(session).has_value());  // the turn finished the early run row

  auto r2 =
      PostJSON(&ChatFeature::handleChat, R"({"message":"again","skill":" review ","session_id":")" + session + "\"}");
  ASSERT_TRUE(Eventually([&] { return runner->Calls().size() == 2; }));
  EXPECT_EQ(runner->Calls()[1].message, "/review again");
  EXPECT_EQ(runner->Calls()[1].skill, "review");
  // One option carries the skill and the other the stored message; the third, for the shown text,
  // is added only when there are attachments.
  EXPECT_EQ(runner->Calls()[1].options, 2u);
  runner->Release(r2["chat_id"]);
  g->Runs.WaitTurns();
  EXPECT_EQ(UserMessages(session), (std::vector<std::string>{"hello", "/review again"}));
}

// The turn is told the session's model as the early write left it, so that a turn on that model
// writes none of its own: the one named, or the session's when the message names none.
TEST_F(ChatFixture, TheTurnIsToldTheSessionsStoredModel) {
  // Turns run straight through, and each is waited for before the next message, which would
  // otherwise join the running turn as a follow-up instead of starting its own.
  runner->block = false;
  auto r = PostJSON(&ChatFeature::handleChat, R"({"message":"one","model":"m1"})");
  std::string session = r["session_id"];
  g->Runs.WaitTurns();
  PostJSON(&ChatFeature::handleChat, R"({"message":"two","session_id":")" + session + "\"}");
  g->Runs.WaitTurns();
  PostJSON(&ChatFeature::handleChat, R"({"message":"three","model":"m2","session_id":")" + session + "\"}");
  g->Runs.WaitTurns();
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].stored_model_ref, "m1");
  // The turn's own model stays empty when the message names none; the session's "m1" reaches it
  // only through the stored-message option.
  EXPECT_EQ(calls[1].model, "");
  EXPECT_EQ(calls[1].stored_model_ref, "m1");
  EXPECT_EQ(calls[2].stored_model_ref, "m2");
}

// A full store refuses a turn with 503 and writes nothing of it; the store's state follows its
// last write, down while the disk is full and ok once a write succeeds again.
TEST_F(ChatFixture, AFullStoreRefusesTurnsAndTheStateFollowsIt) {
  auto pages = store->DB()->QueryRow("PRAGMA page_count");
  ASSERT_TRUE(pages && *pages);
  // Capping the database at its present number of pages makes any write that needs another page
  // fail, as a full disk would.
  ASSERT_TRUE(store->DB()->Exec("PRAGMA max_page_count = " + std::to_string((*pages)->Int(0))));
  auto state = [&] {
    auto w = Post(&CoreFeature::handleState, "", "GET");
    return base::json::Parse(w.body).value_or(Json())["store"];
  };
  const std::string big(40 * 1024, 'q');  // more than the pages the file has room for
  auto w = Post(&ChatFeature::handleChat, Json{{"message", big}, {"session_id", "s-full"}}.dump());
  EXPECT_EQ(w.status, 503);
  EXPECT_TRUE(base::HasPrefix(w.body, std::string(kStoreDownText))) << w.body;
  EXPECT_TRUE(runner->Calls().empty());
  // The message and the run share one transaction, so neither may be left behind by the failed
  // write.
  EXPECT_FALSE(store->ActiveRun("s-full").has_value());
  EXPECT_TRUE(UserMessages("s-full").empty());
  EXPECT_EQ(state()["state"], "down");

  ASSERT_TRUE(store->DB()->Exec("PRAGMA max_page_count = 1073741823"));
  runner->block = false;
  // The same session is used again on purpose: had the refused turn kept its hold on the session,
  // this message would be answered "queued" rather than "accepted".
  Json r = PostJSON(&ChatFeature::handleChat, Json{{"message", "small"}, {"session_id", "s-full"}}.dump());
  EXPECT_EQ(r["status"], "accepted");
  EXPECT_EQ(state(), (Json{{"state", "ok"}}));
}

TEST_F(ChatFixture, FollowupsRunAfterTheTurnOldestFirst) {
  auto r = PostJSON(&ChatFeature::handleChat, R"({"message":"slow","model":"m1","tools":true,"think":false})");
  std::string session = r["session_id"];
  ASSERT_TRUE(Eventually([&] { return runner->Calls().size() == 1; }));
  auto q1 = PostJSON(&ChatFeature::handleChatFollowup, R"({"session_id":")" + session + R"(","message":"one"})");
  auto q2 =
      PostJSON(&ChatFeature::handleChatFollowup, R"({"session_id":")" + session + R"(","message":"two","model":"m2"})");
  EXPECT_EQ(q1["status"], "queued");
  EXPECT_EQ(q2["status"], "queued");
  // The request names no session, so the handler falls back on the active one, which the first
  // message set.
  auto listed = Post(&ChatFeature::handleChatFollowups, "", "GET");  // the active session
  auto pending = base::json::Parse(listed.body).value_or(Json());
  EXPECT_EQ(pending["session_id"], session);
  EXPECT_EQ(pending["pending"].size(), 2u);
  // Unblocked before the release: the queued turns start as soon as the first one ends, and
  // nothing would release them by their new chat ids.
  runner->block = false;
  runner->Release(r["chat_id"]);
  g->Runs.WaitTurns();
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].message, "one");
  // This follow-up named no model and runs on that of the turn it waited for; the next one named
  // "m2" and keeps it.
  EXPECT_EQ(calls[1].model, "m1");
  EXPECT_EQ(calls[2].message, "two");
  EXPECT_EQ(calls[2].model, "m2");
  // Queued turns take their switches from the turn they followed, here tools on and think off,
  // although the follow-up bodies left both at the opposite defaults. They carry no options, so no
  // stored message id, and each has a chat id of its own.
  for (int i : {1, 2}) {
    EXPECT_TRUE(calls[i].tools);
    EXPECT_FALSE(calls[i].think);
    EXPECT_EQ(calls[i].options, 0u);
    EXPECT_NE(calls[i].chat_id, calls[0].chat_id);
  }
  EXPECT_FALSE(g->Runs.sessionRuns.Load(session));
  // No live turn now: a follow-up starts a turn of its own with its own switches.
  auto started = PostJSON(&ChatFeature::handleChatFollowup, R"({"session_id":")" + session + R"(","message":"three"})");
  EXPECT_EQ(started["status"], "started");
  g->Runs.WaitTurns();
  // Nothing is inherited this time: the body's defaults apply, think on and tools off.
  EXPECT_TRUE(runner->Calls().back().think);
  EXPECT_FALSE(runner->Calls().back().tools);
}

// A follow-up queued by another process while the turn runs is run after it in the session.
TEST_F(ChatFixture, AFollowupQueuedElsewhereRunsAfterTheTurn) {
  auto r = PostJSON(&ChatFeature::handleChat, R"({"message":"first"})");
  std::string session = r["session_id"];
  ASSERT_TRUE(Eventually([&] { return runner->Calls().size() == 1; }));
  // A second store on the same directory plays the other process. The gateway gets no call or
  // event for what is queued there, so the turn has to find it in the database when it ends.
  auto other = session::Store::Open(dir.path());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->EnqueueFollowup(session, "from elsewhere", ""));
  runner->block = false;
  runner->Release(r["chat_id"]);
  g->Runs.WaitTurns();
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].message, "from elsewhere");
  EXPECT_EQ(calls[1].session_id, session);
  EXPECT_FALSE(store->HasPendingFollowup(session));
  EXPECT_FALSE(g->Runs.sessionRuns.Load(session));
  (void)(*other)->Close();
}

// A message judged to join a running turn, whose turn then looks at its queue for the last time
// and lets the session go before the message is queued, still runs.
TEST_F(ChatFixture, AMessageQueuedAsItsTurnLetsGoStillRuns) {
  runner->store_end = false;  // the run still reads as running, so the message must queue
  auto r = PostJSON(&ChatFeature::handleChat, R"({"message":"first"})");
  std::string session = r["session_id"];
  ASSERT_TRUE(Eventually([&] { return runner->Calls().size() == 1; }));
  // This hook is called after the session was found held and before the message is queued, which
  // is exactly the gap under test. It ends the running turn there, and its false answer sends the
  // message on to the queue.
  g->Chats.SteerCLI = [&](const std::string&, const std::string&, const std::string&) {
    runner->block = false;
    runner->Release(r["chat_id"]);
    g->Runs.WaitTurns();  // the turn has ended and let go of the session
    return false;
  };
  auto q = PostJSON(&ChatFeature::handleChat, Json{{"message", "again"}, {"session_id", session}}.dump());
  EXPECT_EQ(q["status"], "queued");
  // No turn is left to drain the queue, so the second call can come only from the handler's own
  // check for an idle session after queueing.
  ASSERT_TRUE(Eventually([&] { return runner->Calls().size() == 2; }));
  g->Runs.WaitTurns();
  EXPECT_EQ(runner->Calls()[1].message, "again");
  EXPECT_FALSE(store->HasPendingFollowup(session));
  EXPECT_FALSE(g->Runs.sessionRuns.Load(session));
}

// A message makes its session the active one whether its turn starts, joins the running turn as a
// follow-up, or is refused for naming an earlier run.
TEST_F(ChatFixture, AMessageMakesItsSessionActiveWhateverBecomesOfIt) {
  ASSERT_TRUE(store->Create("s-a", "a", ""));
  ASSERT_TRUE(store->Create("s-b", "b", ""));
  auto first = PostJSON(&ChatFeature::handleChat, R"({"message":"one","session_id":"s-a"})");
  EXPECT_EQ(first["status"], "accepted");
  EXPECT_EQ(store->Active(), "s-a");
  // Moves the active session away, so that the next check shows the joining message bringing it
  // back.
  ASSERT_TRUE(store->SetActive("s-b"));
  auto joined = PostJSON(&ChatFeature::handleChat, R"({"message":"two","session_id":"s-a"})");
  EXPECT_EQ(joined["status"], "queued");
  EXPECT_EQ(store->Active(), "s-a");
  // Session s-b has no running turn, so the message gets past the hold and is refused by the
  // store, because its chat id already names the first run.
  auto refused = Post(&ChatFeature::handleChat, R"({"message":"three","session_id":"s-b","chat_id":")" +
                                                    first["chat_id"].get<std::string>() + "\"}");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(store->Active(), "s-b");
  EXPECT_EQ(UserMessages("s-b"), std::vector<std::string>{});
}

TEST_F(ChatFixture, StopCancelsTheTurnAndItsQueue) {
  auto r = PostJSON(&ChatFeature::handleChat, R"({"message":"hang"})");
  std::string chat_id = r["chat_id"], session = r["session_id"];
  ASSERT_TRUE(Eventually([&] { return runner->Calls().size() == 1; }));
  PostJSON(&ChatFeature::handleChatFollowup, R"({"session_id":")" + session + R"(","message":"a"})");
  PostJSON(&ChatFeature::handleChatFollowup, R"({"session_id":")" + session + R"(","message":"b"})");
  auto stop = PostJSON(&ChatFeature::handleChatStop, R"({"chat_id":")" + chat_id + "\"}");
  EXPECT_EQ(stop, (Json{{"chat_id", chat_id}, {"stopped", true}}));
  std::optional<bus::Event> ev;
  // The two follow-ups were announced as queued before the stop, so those events are passed over
  // until the cancelled one. The loop also ends when no event comes in time, which the next
  // assertion catches.
  do {
    ev = Next("chat.followup");
  } while (ev && ev->Get("status") && *ev->Get("status") != "cancelled");
  ASSERT_TRUE(ev);
  // One event covers the whole dropped queue, with the number of follow-ups in it.
  EXPECT_EQ(*ev->Get("count"), 2);
  // The turn was never released, so this returns only because the stop cancelled its context.
  g->Runs.WaitTurns();
  EXPECT_EQ(runner->Calls().size(), 1u);  // nothing left to drain
  EXPECT_EQ(g->Runs.StopSession(session), "");
  EXPECT_FALSE(g->Runs.StopChat(chat_id));
}

TEST_F(ChatFixture, StaleRunIsClosedOnlyWhileRunning) {
  ASSERT_TRUE(store->Create("s-x", "t", ""));
  ASSERT_TRUE(store->AddMessage("s-x", "m-u", "user", "q", ""));
  ASSERT_TRUE(store->AddMessage("s-x", "m-a", "assistant", "a", ""));
  // Neither run has a turn behind it in the gateway, so a stop request for them falls through to
  // the store. They differ only in that the second has been finished.
  ASSERT_TRUE(store->StartRun("chat-stale", "s-x", "m-u", "web"));
  ASSERT_TRUE(store->StartRun("chat-done", "s-x", "m-u", "web"));
  ASSERT_TRUE(store->FinishRun("chat-done", "completed", "m-a", ""));
  auto r = PostJSON(&ChatFeature::handleChatStop, R"({"chat_id":"chat-stale"})");
  EXPECT_EQ(r["stopped"], true);
  auto ev = Next("chat.done");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Get("chat_id"), "chat-stale");
  // The first 34 characters of the text, up to and including the space after "running".
  EXPECT_EQ(ev->Get("error")->get<std::string>().substr(0, 34), "This turn wasn't actually running ");
  EXPECT_FALSE(store->ActiveRun("s-x").has_value());
  auto done = PostJSON(&ChatFeature::handleChatStop, R"({"chat_id":"chat-done"})");
  EXPECT_EQ(done["stopped"], false);
  // Read from the table itself to show that the refused stop changed neither the status nor the
  // link to the answer.
  auto row = store->DB()->QueryRow("SELECT status, assistant_message_id FROM chat_runs WHERE id = ?", "chat-done");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Text("status"), "completed");
  EXPECT_EQ((*row)->Text("assistant_message_id"), "m-a");
  // A turn the chat engine runs without a cancel function here is reported, not closed.
  g->Chats.LiveRun = [](const std::string&) { return std::pair{chat::LiveRunSnapshot{}, true}; };
  // The engine is asked before the store, so an id it reports as live is answered as running and
  // no run is aborted.
  auto live = PostJSON(&ChatFeature::handleChatStop, R"({"chat_id":"chat-other"})");
  EXPECT_EQ(live["running"], true);
  EXPECT_EQ(live["stopped"], false);
}

}  // namespace
}  // namespace tovrani::gateway
