/*
 * Opens the schedule store, inbox and runner over a session database in a temporary folder and
 * checks the wiring from both sides. One test drives the handles directly with a synced job and an
 * immediate run; the other writes through the inbox, as the approval router and the channel bridge
 * do, and reads the rows back from the store. The fixture owns the database, so the runner has to
 * stop before the database closes.
 */
#include <gtest/gtest.h>

#include "engine/approval_routing.hpp"
#include "engine/bridges.hpp"
#include "engine/host.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::engine {
namespace {

using testing::TempDir;

// The store, inbox and runner the engine opens on its session database.
struct ScheduleWiringTest : ::testing::Test {
  TempDir data;
  std::shared_ptr<session::Store> sessions;
  std::shared_ptr<bus::Bus> b = bus::Bus::New("");
  gateway::Gateway gw;
  ScheduleHandles h;
  base::CancelFunc cancel;

  void SetUp() override {
    auto st = session::Store::Open(data.path());
    ASSERT_TRUE(st) << st.error().Message();
    sessions = *st;
    ScheduleWiring w;
    w.Bus = b;
    // Answers at once with fixed text, so a run needs no model and its answer can be compared
    // exactly.
    w.Exec = [](const base::Context&, const std::string&, const std::string&, const std::string&) {
      return schedule::Result{.Model = "m", .Answer = "pong"};
    };
    // No jobs are offered at start, so the single row counted after Sync is the one the test
    // passed in.
    w.Jobs = [] { return std::vector<schedule::Job>{}; };
    w.Pool = std::make_shared<modelpool::Pool>();
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    auto opened = OpenSchedules(sessions, ctx, w, gw);
    ASSERT_TRUE(opened) << opened.error().Message();
    h = *opened;
  }
  void TearDown() override {
    // The context is cancelled and the runner stopped first, because the schedule store works on
    // the database closed last. Stop is unset when the schedules failed to open.
    cancel();
    if (h.Stop) h.Stop();
    (void)sessions->Close();
  }
};

TEST_F(ScheduleWiringTest, HandlesShareOneStoreOnTheSessionDatabase) {
  ASSERT_TRUE(h.Store && h.Runner && h.Inbox && h.Sync);
  EXPECT_EQ(h.Store->DB(), sessions->DB());
  ASSERT_TRUE(h.Sync({{.Agent = "scout", .Task = "ping", .Spec = "1h"}}));
  EXPECT_EQ(h.Store->All()->size(), 1u);
  auto run = h.Runner->RunNow(base::Context::Background(), {.Agent = "scout", .Task = "ping"});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->Answer, "pong");
  // The notice's id is "ntf-" plus the run's id, which ties the inbox row to this very run.
  EXPECT_EQ(h.Store->NotificationByID("ntf-" + run->ID)->Title, "Run now — scout");
}

TEST_F(ScheduleWiringTest, ApprovalRequestsAndOwnerNoticesLandInTheInbox) {
  ApprovalRouter router;
  router.SetScheduleStore(h.Inbox);
  router.notifyApproval("approval.request", Json{{"id", "appr-7"}});
  // The router puts "appr-" before the request's id, so "appr-7" is stored as "appr-appr-7".
  auto n = h.Store->NotificationByID("appr-appr-7");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Kind, "approval");
  EXPECT_EQ(n->Title, "Tovrani needs your permission");
  EXPECT_EQ(n->Preview, "Tap to review the request.");
  // A request that needs a password leaves no row in the inbox.
  router.notifyApproval("approval.request", Json{{"id", "appr-8"}, {"needs_password", true}});
  EXPECT_FALSE(h.Store->NotificationByID("appr-appr-8"));
  router.notifyApproval("approval.resolved", Json{{"id", "appr-7"}});
  EXPECT_FALSE(h.Store->NotificationByID("appr-appr-7"));
  router.Stop();

  Bridges br;
  br.ScheduleStore = [inbox = h.Inbox] { return inbox; };
  br.OwnerNotice({"chpair-telegram-default-42", "Pairing request", "Ana wants to pair"});
  br.OwnerNotice({"chpair-telegram-default-42", "Second", "later"});  // refused: the first stays
  auto c = h.Store->NotificationByID("chpair-telegram-default-42");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Title, "Pairing request");
  EXPECT_EQ(c->Preview, "Ana wants to pair");
  EXPECT_EQ(c->Kind, "channel");
  EXPECT_EQ(c->Status, "done");
  // Only the pairing notice counts: the approval's row was removed on resolve and the second
  // notice added none.
  EXPECT_EQ(*h.Store->Unread(), 1);
}

}  // namespace
}  // namespace tovrani::engine
