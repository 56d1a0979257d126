/*
 * The tests drive an ApprovalRouter through a real broker and bus, with fakes that record what
 * reaches the chats and the notification store. A request runs on its own thread and blocks there;
 * the broker publishes its event, the wired hook passes it to the router, and the router may start
 * a chat task. The usual order is therefore Bind, Ask, NextId to wait for the event and its hook,
 * then JoinTasks before looking at the fakes. Each request has to be decided or time out before
 * its test can end. The last two tests use the router without the fixture.
 */
#include "engine/approval_routing.hpp"

#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::engine {
namespace {

using namespace std::chrono_literals;

// The channels as the routing sees them: sessions "s-ch-<channel>:<account>:<type>:<chat>"
// are chat conversations; deliveries and notices are recorded.
class RecordingChannels : public ApprovalChannels {
 public:
  // Only "off" changes what this fake does, by failing each delivery; other values are just copied
  // onto the card.
  std::string mode = "decide";
  std::string inbox;
  // Makes a delivery fail after its target was accepted, as if the channel itself were down.
  bool fail_delivery = false;

  struct Delivery {
    std::string session;
    ApprovalCard card;
    std::vector<FileChangeSummary> summaries;
  };
  struct Notice {
    std::string session, id, reason;
    bool allow;
  };

  std::set<std::string, std::less<>> assistant;  // sessions of assistant-mode accounts

  std::string ApprovalMode() const override { return mode; }
  bool AssistantSession(std::string_view session) const override { return assistant.contains(session); }
  std::string ApprovalInbox() const override { return inbox; }
  // A session counts as a chat when, after the prefix, it has at least four parts and both the
  // first and fourth are filled. "telegram:bot1:private:42" passes; "s-other" already fails on the
  // prefix.
  bool HasChatTarget(std::string_view session) const override {
    if (!base::HasPrefix(session, kChatSessionPrefix)) return false;
    auto parts = base::Split(session.substr(kChatSessionPrefix.size()), ":");
    return parts.size() >= 4 && !parts[0].empty() && !parts[3].empty();
  }
  // The summaries are not part of the card, so they are kept aside for the DeliverApproval call
  // that follows. One slot is enough because the tests have one request open at a time.
  ApprovalCard BuildApprovalCard(std::string_view id, std::string_view label, std::string_view,
                                 const std::vector<FileChangeSummary>& summaries,
                                 std::string_view mode_) const override {
    std::lock_guard lk(mu);
    last_summaries = summaries;
    return ApprovalCard{std::string(id), std::string(label), {}, std::string(mode_), false};
  }
  // A chat session is its own target and any other session falls back to the inbox. Assistant
  // sessions get no special treatment here, so a router that passed such a chat on unchanged would
  // show up in the deliveries.
  base::Status DeliverApproval(const base::Context& ctx, std::string_view session, const ApprovalCard& card) override {
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (mode == "off") return base::Fail("channel approval delivery is off");
    std::string target(base::HasPrefix(session, kChatSessionPrefix) ? session : inbox);
    if (!HasChatTarget(target)) return base::Failf("{} is not a channel conversation", target);
    if (fail_delivery) return base::Fail("channel x:y is not running");
    std::lock_guard lk(mu);
    deliveries.push_back({target, card, last_summaries});
    return base::Ok();
  }
  // Records the session exactly as the router passed it, without the fallback to the inbox that
  // DeliverApproval applies.
  base::Status NoticeApprovalResolved(const base::Context&, std::string_view session, std::string_view id,
                                      std::string_view reason, bool allow) override {
    std::lock_guard lk(mu);
    notices.push_back({std::string(session), std::string(id), std::string(reason), allow});
    return base::Ok();
  }

  // Mutable because BuildApprovalCard is const but still locks and stores the summaries.
  mutable std::mutex mu;
  mutable std::vector<FileChangeSummary> last_summaries;
  std::vector<Delivery> deliveries;
  std::vector<Notice> notices;
};

class RecordingInbox : public NotificationInbox {
 public:
  bool fail_delete = false;
  std::map<std::string, bool> rows;  // id → read
  std::vector<Notification> written;
  int deletes = 0;

  // A repeated id fails as it would on a unique column. Only accepted rows are added to written,
  // so its size counts successful inserts.
  base::Status Notify(const Notification& n) override {
    std::lock_guard lk(mu);
    if (rows.contains(n.ID)) return base::Fail("UNIQUE constraint failed: notifications.id");
    rows[n.ID] = false;
    written.push_back(n);
    return base::Ok();
  }
  // The counter goes up before the failure check, so deletes counts attempts, including failed
  // ones and those for ids that have no row.
  base::Status DeleteNotification(std::string_view id) override {
    std::lock_guard lk(mu);
    ++deletes;
    if (fail_delete) return base::Fail("database is locked");
    rows.erase(std::string(id));
    return base::Ok();
  }
  // An unknown id is not an error here.
  base::Status MarkRead(std::string_view id) override {
    std::lock_guard lk(mu);
    if (auto it = rows.find(std::string(id)); it != rows.end()) it->second = true;
    return base::Ok();
  }
  std::mutex mu;
};

// A session that HasChatTarget accepts, used both as the asking chat and as the approval inbox.
constexpr std::string_view kChat = "s-ch-telegram:bot1:private:42";

class RoutingTest : public ::testing::Test {
 protected:
  // The limits are long enough that a request ends by timeout only where a test shortens one. The
  // subscription is taken before any request exists, so no approval event is missed.
  void SetUp() override {
    bus_ = bus::Bus::New("");
    sub_ = bus_->Subscribe("approval.");
    broker_ = std::make_shared<approvals::Broker>();
    broker_->Timeout = 60s;
    broker_->ReachTimeout = 60s;
    broker_->UnattendedGrace = 60s;
    router_ = std::make_shared<ApprovalRouter>();
    channels_ = std::make_shared<RecordingChannels>();
    inbox_ = std::make_shared<RecordingInbox>();
    WireApprovalBroker(*broker_, bus_, router_);
    // Marks when the engine's hook has run to its end for an event, so a test can look at
    // what it did after the bus already carried the event.
    auto wired = broker_->Publish;
    // The lambda calls the copy saved in wired, since calling broker_->Publish here would recurse
    // into itself. The topic is queued only after wired returns; queued earlier, NextId could let
    // a test look at the fakes too soon.
    broker_->Publish = [this, wired](const std::string& topic, const Json& data) {
      wired(topic, data);
      hooks_.TrySend(topic);
    };
  }
  void TearDown() override {
    router_->Stop();
    sub_.Cancel();
  }
  // Kept apart from SetUp so that a test can run the wired broker with neither channels nor store.
  void Bind() {
    router_->bindApprovalChannels(channels_, broker_);
    router_->SetScheduleStore(inbox_);
  }
  // Takes one event from the bus and one marker from hooks_, so a test must call it once per event
  // and in publish order. On return the hook is done, but chat tasks it started may still be
  // running; JoinTasks waits for those.
  std::string NextId(std::string_view topic) {
    auto e = sub_.Ch->RecvFor(10s);
    if (!e) {
      ADD_FAILURE() << "no event " << topic;
      return "";
    }
    EXPECT_EQ(e->Topic, topic);
    EXPECT_EQ(e->Service, "approvals");
    EXPECT_EQ(hooks_.RecvFor(10s), std::optional<std::string>(topic));
    return e->Get("id")->get<std::string>();
  }
  // AskWithReason blocks until the request ends, hence the separate thread, and r is copied
  // because this function returns first. A future from std::async waits in its destructor, so a
  // request left undecided would hold up the end of the test.
  std::future<approvals::Outcome> Ask(std::string session, std::string tool = "file_write",
                                      Json args = Json{{"path", "a.txt"}, {"content", "x\ny\n"}}) {
    approvals::Request r;
    r.Label = "Write a.txt";
    r.Tool = std::move(tool);
    r.Args = std::move(args);
    r.Origin = "native";
    r.Session = std::move(session);
    return std::async(std::launch::async, [this, r] { return broker_->AskWithReason(base::Context::Background(), r); });
  }

  std::shared_ptr<bus::Bus> bus_;
  bus::Subscription sub_;
  std::shared_ptr<approvals::Broker> broker_;
  std::shared_ptr<ApprovalRouter> router_;
  std::shared_ptr<RecordingChannels> channels_;
  std::shared_ptr<RecordingInbox> inbox_;
  base::Chan<std::string> hooks_{64};
};

// The expected values spell out the rule: a live client reaches every request, passwords included,
// while a chat or a recently polling device counts only for requests without a password.
TEST_F(RoutingTest, ReachabilityTable) {
  // The callbacks hold these by reference, so each row can change the answers after they were
  // installed.
  int live = 0;
  bool polled = false;
  router_->LiveClients = [&] { return live; };
  router_->DevicePolledRecently = [&] { return polled; };
  struct Case {
    std::string name;
    bool bound;
    std::string mode, inbox, session;
    bool password;
    int live;
    bool polled, want_channel, want_reach;
  };
  const Case cases[] = {
      {"unbound", false, "decide", "", std::string(kChat), false, 0, false, false, false},
      {"unbound, browser following", false, "decide", "", "s1", true, 1, false, false, true},
      {"chat session", true, "decide", "", std::string(kChat), false, 0, false, true, true},
      {"chat session, mode off", true, "off", "", std::string(kChat), false, 0, false, false, false},
      {"ordinary session with an inbox", true, "notify", std::string(kChat), "s1", false, 0, false, true, true},
      {"ordinary session, no inbox", true, "decide", "", "s1", false, 0, false, false, false},
      {"ordinary session, inbox not a chat", true, "decide", "s-other", "s1", false, 0, false, false, false},
      {"password over a chat", true, "decide", "", std::string(kChat), true, 0, true, true, false},
      {"password, browser following", true, "decide", "", "s1", true, 2, false, false, true},
      {"device polled the inbox", true, "decide", "", "s1", false, 0, true, false, true},
  };
  for (const auto& c : cases) {
    // A fresh router for each row, because a binding made for one row would otherwise carry over
    // to the next.
    auto router = std::make_shared<ApprovalRouter>();
    router->LiveClients = router_->LiveClients;
    router->DevicePolledRecently = router_->DevicePolledRecently;
    channels_->mode = c.mode;
    channels_->inbox = c.inbox;
    if (c.bound) router->bindApprovalChannels(channels_, broker_);
    live = c.live;
    polled = c.polled;
    approvals::Request req;
    req.Session = c.session;
    req.NeedsPassword = c.password;
    // This call sees only the session, so the row "password over a chat" expects true here and
    // false from approvalCanReach.
    EXPECT_EQ(router->channelApprovalReachable(c.session), c.want_channel) << c.name;
    EXPECT_EQ(router->approvalCanReach(req), c.want_reach) << c.name;
  }
}

TEST_F(RoutingTest, ModeOffSendsNoCardButWritesTheInboxRow) {
  channels_->mode = "off";
  broker_->Timeout = 1ms;  // a delivery would end the request at once
  Bind();
  auto f = Ask(std::string(kChat));
  const std::string id = NextId("approval.request");
  // Without this wait the empty deliveries list could just mean that a task had not run yet.
  router_->JoinTasks();
  EXPECT_TRUE(channels_->deliveries.empty());
  ASSERT_EQ(broker_->Pending().size(), 1u);  // never marked delivered
  {
    std::lock_guard lk(inbox_->mu);
    ASSERT_EQ(inbox_->written.size(), 1u);
    const Notification& n = inbox_->written[0];
    // The broker's ids already start with "appr-" and the row adds the same prefix again, which
    // gives the doubled form checked on the next line.
    EXPECT_EQ(n.ID, "appr-" + id);
    EXPECT_TRUE(n.ID.starts_with("appr-appr-"));
    // The wording is fixed: the request's label, "Write a.txt", appears in neither title nor
    // preview.
    EXPECT_EQ(n.Title, "Tovrani needs your permission");
    EXPECT_EQ(n.Preview, "Tap to review the request.");
    EXPECT_EQ(n.Status, "done");
    EXPECT_EQ(n.Kind, "approval");
    EXPECT_TRUE(n.Agent.empty() && n.RunID.empty() && n.Body.empty());
  }
  EXPECT_TRUE(broker_->Decide(id, true));
  EXPECT_TRUE(f.get().Allow);
  // Waiting for the hook here is what makes it right to read rows without the lock.
  NextId("approval.resolved");
  EXPECT_TRUE(inbox_->rows.empty());  // answered requests leave the inbox
}

TEST_F(RoutingTest, InboxConversationGetsTheCardAndStartsTheDecisionPhase) {
  channels_->inbox = std::string(kChat);
  // The other two limits stay at 60s, so an end after about 30 ms can only come from this one.
  broker_->Timeout = 30ms;
  Bind();
  auto f = Ask("s-browser-1");
  const std::string id = NextId("approval.request");
  auto out = f.get();  // ends only because the delivery started the short decision phase
  EXPECT_EQ(out.Reason, "timed out waiting for approval");
  NextId("approval.resolved");
  // The notice is sent from a task as well, so it must be joined after the resolved event.
  router_->JoinTasks();
  std::lock_guard lk(channels_->mu);
  ASSERT_EQ(channels_->deliveries.size(), 1u);
  const auto& d = channels_->deliveries[0];
  EXPECT_EQ(d.session, kChat);
  EXPECT_EQ(d.card.ID, id);
  EXPECT_EQ(d.card.Mode, "decide");
  ASSERT_EQ(d.summaries.size(), 1u);
  // Ask writes "x\ny\n" to a.txt by default, which counts as two lines added and none removed.
  EXPECT_EQ(d.summaries[0], (FileChangeSummary{"a.txt", "add", 2, 0, true}));
  ASSERT_EQ(channels_->notices.size(), 1u);
  EXPECT_EQ(channels_->notices[0].id, id);
  // The notice carries the asking session, whereas the delivery above was recorded under the inbox
  // it was redirected to.
  EXPECT_EQ(channels_->notices[0].session, "s-browser-1");
  EXPECT_EQ(channels_->notices[0].reason, "timed out waiting for approval");
  EXPECT_FALSE(channels_->notices[0].allow);
  EXPECT_TRUE(inbox_->rows.empty());
}

// A summons on the owner's personal account runs in the chat with someone else: its cards and
// notices go to the approval inbox, or nowhere.
TEST_F(RoutingTest, AssistantChatsNeverGetCardsOrNotices) {
  const std::string chat = "s-ch-signal:default:group:G1";
  channels_->assistant.insert(chat);
  for (const std::string& inbox : {std::string(), std::string(kChat)}) {
    SCOPED_TRACE(inbox);
    channels_->inbox = inbox;
    {
      std::lock_guard lk(channels_->mu);
      channels_->deliveries.clear();
      channels_->notices.clear();
    }
    // With no inbox the card reaches nobody, so the test denies the request itself under a long
    // limit. With an inbox the delivery starts the 30 ms phase and the request times out.
    broker_->Timeout = inbox.empty() ? 60s : 30ms;
    Bind();
    EXPECT_EQ(router_->channelApprovalReachable(chat), !inbox.empty());
    auto f = Ask(chat);
    const std::string id = NextId("approval.request");
    router_->JoinTasks();
    if (inbox.empty()) {
      EXPECT_TRUE(broker_->Decide(id, false));
    }
    f.get();
    NextId("approval.resolved");
    router_->JoinTasks();
    std::lock_guard lk(channels_->mu);
    for (const auto& d : channels_->deliveries) EXPECT_EQ(d.session, inbox);
    for (const auto& n : channels_->notices) EXPECT_EQ(n.session, inbox);
    // The loops above pass on empty lists, so the counts are needed to show that one card and one
    // notice did go to the inbox.
    EXPECT_EQ(channels_->deliveries.size(), inbox.empty() ? 0u : 1u);
    EXPECT_EQ(channels_->notices.size(), inbox.empty() ? 0u : 1u);
  }
}

TEST_F(RoutingTest, FailedDeliveryIsDroppedSilently) {
  channels_->fail_delivery = true;
  // If a failed delivery counted as delivered, the request would end after 1 ms and Pending would
  // be empty below.
  broker_->Timeout = 1ms;
  Bind();
  auto f = Ask(std::string(kChat));
  const std::string id = NextId("approval.request");
  router_->JoinTasks();
  EXPECT_EQ(broker_->Pending().size(), 1u);
  broker_->Decide(id, false);
  EXPECT_EQ(f.get().Reason, "denied by user");
}

// A password must not be asked for in a chat or announced as a tappable row, even when the asking
// session is itself a chat.
TEST_F(RoutingTest, PasswordRequestsStayOutOfChatsAndTheInbox) {
  Bind();
  approvals::Request r;
  r.Label = "sudo: apt update";
  r.Tool = "cli_exec";
  r.Args = Json{{"command", "apt update"}};
  r.Session = std::string(kChat);
  auto f = std::async(std::launch::async, [&] { return broker_->AskPassword(base::Context::Background(), r); });
  const std::string id = NextId("approval.request");
  router_->JoinTasks();
  EXPECT_TRUE(channels_->deliveries.empty());
  EXPECT_TRUE(inbox_->written.empty());
  broker_->DecidePassword(id, "pw");
  EXPECT_TRUE(f.get().Ok);
  NextId("approval.resolved");
  EXPECT_EQ(inbox_->deletes, 1);  // the delete is still asked for and removes nothing
}

TEST_F(RoutingTest, RowMarkedReadWhenItCannotBeDeleted) {
  // "s1" is no chat and no approval inbox is set, so the notification row is all this request
  // leaves behind.
  Bind();
  inbox_->fail_delete = true;
  auto f = Ask("s1");
  const std::string id = NextId("approval.request");
  broker_->Decide(id, false);
  f.get();
  NextId("approval.resolved");
  EXPECT_EQ(inbox_->rows.at("appr-" + id), true);
  // The same id written twice is refused by the store and ignored here.
  router_->notifyApproval("approval.request", Json{{"id", id}});
  EXPECT_EQ(inbox_->written.size(), 1u);
}

TEST_F(RoutingTest, UnboundStepsDoNothing) {
  auto f = Ask(std::string(kChat));
  const std::string id = NextId("approval.request");
  // An empty id and a payload that is not an object must both be ignored rather than throw.
  router_->notifyApproval("approval.request", Json{{"id", ""}});
  router_->notifyApproval("approval.request", Json::array());
  // Called directly to show that the step itself copes with missing channels, not just the hook
  // that normally leads to it.
  router_->deliverApprovalToChannel(base::Context::Background(), Json{{"id", id}, {"session", kChat}});
  router_->noticeApprovalResolved(base::Context::Background(), Json{{"id", id}, {"session", kChat}});
  router_->JoinTasks();
  EXPECT_TRUE(channels_->deliveries.empty());
  EXPECT_TRUE(inbox_->written.empty());
  broker_->Decide(id, true);
  f.get();
}

// The string "junk" is skipped because it is no object. Entry b is kept, but its blank diff leaves
// HasDiff false. A "changes" value that is not a list, or no data, gives an empty result.
TEST(ChangeSummaries, FromEventData) {
  Json data{{"changes",
             {Json{{"path", "a"}, {"kind", "add"}, {"diff", "+x"}, {"added", 1}, {"removed", 0}},
              Json{{"path", "b"}, {"diff", "  "}}, "junk"}}};
  auto s = ApprovalRouter::changeSummaries(data);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (FileChangeSummary{"a", "add", 1, 0, true}));
  EXPECT_FALSE(s[1].HasDiff);
  EXPECT_TRUE(ApprovalRouter::changeSummaries(Json{{"changes", "x"}}).empty());
  EXPECT_TRUE(ApprovalRouter::changeSummaries(Json()).empty());
}

TEST(Router, StopEndsChatTasksWithinTheirContext) {
  // A delivery that hangs until its context ends: Stop must not wait out the chat limit.
  struct Hanging : RecordingChannels {
    base::Status DeliverApproval(const base::Context& ctx, std::string_view, const ApprovalCard&) override {
      ctx.Wait();
      return base::Fail("context canceled");
    }
  };
  auto router = std::make_shared<ApprovalRouter>();
  // Ten minutes against the 60s bound below: a Stop that waited out this limit would clearly fail
  // the test.
  router->ChatTimeout = 600s;
  auto broker = std::make_shared<approvals::Broker>();
  router->bindApprovalChannels(std::make_shared<Hanging>(), broker);
  router->notifyApproval("approval.request", Json{{"id", "appr-1"}, {"session", kChat}});
  auto start = std::chrono::steady_clock::now();
  router->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  router->notifyApproval("approval.request", Json{{"id", "appr-2"}, {"session", kChat}});  // no new task
}

}  // namespace
}  // namespace tovrani::engine
