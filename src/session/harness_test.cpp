/*
 * Checks the follow-up queue, handoff snapshots and native events against a real store. The
 * follow-up tests queue messages, claim them at a turn's end or steer them into a running turn,
 * and compare order, status and what stays pending. Several open a second store on the same data,
 * because a store remembers which sessions it found empty and another store's enqueue does not
 * clear that memory. The snapshot tests save under repeated and new ids, then read back which one
 * each lookup picks.
 */
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "session/session.hpp"
#include "session/test_util.hpp"

namespace tovrani::session {
namespace {

using FollowupsTest = testing::StoreTest;
using SnapshotsTest = testing::StoreTest;

// Reduces follow-ups to their texts, keeping their order, so a whole queue can be compared at
// once.
std::vector<std::string> Messages(const std::vector<Followup>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Message);
  return out;
}

TEST_F(FollowupsTest, QueuedClaimedAndCancelledInOrder) {
  std::vector<std::string> ids;
  for (const char* m : {"one", "two", "three"}) {
    auto id = store_->EnqueueFollowup("s-1", m, "");
    ASSERT_TRUE(id);
    EXPECT_TRUE(base::HasPrefix(*id, "fu-"));
    // The prefix takes 3 characters and the 8 random bytes take 16 hex digits, 19 in all.
    EXPECT_EQ(id->size(), 19u);
    ids.push_back(*id);
  }
  ASSERT_TRUE(store_->EnqueueFollowup("s-2", "elsewhere", ""));
  EXPECT_EQ(Messages(store_->PendingFollowups("s-1")), (std::vector<std::string>{"one", "two", "three"}));

  for (int i = 0; i < 3; ++i) {
    auto f = store_->ClaimNextFollowup("s-1", "chat-9");
    ASSERT_TRUE(f);
    // Claims must come back in the order queued, so the ids match one by one.
    EXPECT_EQ(f->ID, ids[i]);
    EXPECT_EQ(f->Status, "started");
  }
  EXPECT_FALSE(store_->ClaimNextFollowup("s-1", "chat-9"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_followups WHERE run_id = ? AND claimed_at > 0", "chat-9"), 3);
  EXPECT_EQ(Messages(store_->PendingFollowups("s-2")), std::vector<std::string>{"elsewhere"});

  ASSERT_TRUE(store_->EnqueueFollowup("s-2", "another", ""));
  // Both "elsewhere" and "another" are pending in s-2, hence 2; the second cancel finds none left.
  EXPECT_EQ(store_->CancelFollowups("s-2"), 2);
  EXPECT_EQ(store_->CancelFollowups("s-2"), 0);
  EXPECT_TRUE(store_->PendingFollowups("s-2").empty());

  // One case lacks the message, the other the session; both must fail with the same text.
  for (auto [sid, msg] : std::vector<std::pair<std::string, std::string>>{{"s-1", ""}, {"", "x"}}) {
    auto refused = store_->EnqueueFollowup(sid, msg, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "followup needs a session and a message");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_followups WHERE message = ?", ""), 0);
}

// A turn claims a follow-up to steer in after every round; while nothing was queued through the
// store since it last found the session's queue empty, those claims read nothing. The claim at the
// turn's end always looks, so one queued through another handle is run then.
TEST_F(FollowupsTest, BoundaryClaimsReadNothingWhileNoneWasQueued) {
  // Adds newly prepared and reused statements, so a query shows up whether or not its statement
  // was cached.
  auto statements = [&] {
    auto st = store_->DB()->Stats();
    return st.prepared + st.reused;
  };
  // This claim has to come before the count is taken: its look finds s-1 empty and records that,
  // which lets the two steering claims below skip the database.
  EXPECT_FALSE(store_->ClaimNextFollowup("s-1", "chat-1"));
  const auto before = statements();
  EXPECT_FALSE(store_->ClaimNextSteerable("s-1", "chat-1", "m"));
  EXPECT_FALSE(store_->ClaimNextSteerable("s-1", "chat-1", "m"));
  EXPECT_EQ(statements(), before);

  // Queuing through the same store clears the record for s-1, so the next steering claim looks
  // again.
  ASSERT_TRUE(store_->EnqueueFollowup("s-1", "later", ""));
  auto f = store_->ClaimNextSteerable("s-1", "chat-1", "m");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Message, "later");
  // The queue is empty again, and this look records it. The part below depends on that record.
  EXPECT_FALSE(store_->ClaimNextSteerable("s-1", "chat-1", "m"));
  EXPECT_FALSE(store_->ClaimNextFollowup("s-1", "chat-1"));

  auto other = Store::Open(dir_.Path() / "data");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->EnqueueFollowup("s-1", "from elsewhere", ""));
  // The other store's enqueue did not clear this store's record, so steering still answers from
  // memory and misses the row. The claim at the turn's end asks the database and finds it.
  EXPECT_FALSE(store_->ClaimNextSteerable("s-1", "chat-1", "m"));
  auto ended = store_->ClaimNextFollowup("s-1", "chat-2");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Message, "from elsewhere");
  (void)(*other)->Close();
}

TEST_F(FollowupsTest, SteeringTakesOnlyTheOldestAndOnlyForItsModel) {
  ASSERT_TRUE(store_->EnqueueFollowup("s-1", "wants B", "model-b"));
  ASSERT_TRUE(store_->EnqueueFollowup("s-1", "wants A", "model-a"));
  // The second follow-up wants model-a, but the oldest wants model-b, so nothing may be taken.
  EXPECT_FALSE(store_->ClaimNextSteerable("s-1", "chat-1", "model-a"));
  auto started = store_->ClaimNextFollowup("s-1", "chat-1");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Message, "wants B");
  auto steered = store_->ClaimNextSteerable("s-1", "chat-2", "model-a");
  ASSERT_TRUE(steered);
  EXPECT_EQ(steered->Message, "wants A");
  EXPECT_EQ(steered->Status, "steered");
  // An empty model fits whichever turn is running, here model-z.
  ASSERT_TRUE(store_->EnqueueFollowup("s-1", "any model", ""));
  auto any = store_->ClaimNextSteerable("s-1", "chat-2", "model-z");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Message, "any model");
}

// A claim looks for a pending row before it writes: one queued through another connection (as
// another process would) is still found and taken, once.
TEST_F(FollowupsTest, AFollowupQueuedElsewhereIsClaimed) {
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  using Claim = std::function<std::optional<Followup>()>;
  // Runs the same steps once for each kind of claim; the first value is the status that claim must
  // leave on the row.
  for (const auto& [status, claim] : std::vector<std::pair<std::string, Claim>>{
           {"started", [&] { return store_->ClaimNextFollowup("s-1", "chat-1"); }},
           {"steered", [&] { return store_->ClaimNextSteerable("s-1", "chat-1", "m"); }},
       }) {
    EXPECT_FALSE(store_->HasPendingFollowup("s-1"));
    EXPECT_FALSE(claim()) << status;
    ASSERT_TRUE(other->EnqueueFollowup("s-1", "queued elsewhere", ""));
    ASSERT_TRUE(other->EnqueueFollowup("s-2", "another session", ""));
    // The steering round needs this look before its claim. The earlier look recorded s-1 as empty,
    // and finding the row here removes that record; otherwise the claim would return nothing.
    EXPECT_TRUE(store_->HasPendingFollowup("s-1"));
    auto got = claim();
    ASSERT_TRUE(got) << status;
    EXPECT_EQ(got->Message, "queued elsewhere");
    EXPECT_EQ(got->Status, status);
    EXPECT_FALSE(claim()) << status;
    EXPECT_FALSE(store_->HasPendingFollowup("s-1"));
    EXPECT_TRUE(store_->HasPendingFollowup("s-2"));
    // Clears the one row left in s-2, so the second round starts with the same queue as the first.
    EXPECT_EQ(other->CancelFollowups("s-2"), 1);
  }
  (void)other->Close();
}

TEST_F(FollowupsTest, ConcurrentClaimersTakeEachOnceInOrder) {
  constexpr int kQueued = 120;
  // Maps each id to its place in the queue, so claims can be compared as numbers.
  std::map<std::string, int> position;
  for (int i = 0; i < kQueued; ++i) {
    auto id = store_->EnqueueFollowup("s-1", "msg " + std::to_string(i), "");
    ASSERT_TRUE(id);
    position[*id] = i;
  }
  // A second connection makes the claims compete between stores as well as between threads.
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  std::mutex mu;
  std::vector<std::vector<int>> claimed(4);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 use the first store, threads 1 and 3 the other.
      Store& s = t % 2 ? *other : *store_;
      for (;;) {
        // Thread 3 steers while the rest claim as at a turn's end. Its empty model is no obstacle,
        // since the messages were queued without one.
        auto f = t == 3 ? s.ClaimNextSteerable("s-1", "chat-" + std::to_string(t), "")
                        : s.ClaimNextFollowup("s-1", "chat-" + std::to_string(t));
        // All messages were queued before the threads began, so finding nothing means the queue
        // has been used up.
        if (!f) break;
        std::lock_guard lk(mu);
        claimed[t].push_back(position.at(f->ID));
      }
    });
  }
  // Destroying a jthread joins it, so the claims are complete before they are read below.
  threads.clear();

  std::set<int> all;
  for (const auto& mine : claimed) {
    // Each claimer always got the oldest pending one, so its own claims rise.
    for (size_t i = 1; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
    for (int p : mine) EXPECT_TRUE(all.insert(p).second) << "claimed twice: " << p;
  }
  // With no position seen twice, 120 entries mean that every queued message was claimed exactly
  // once.
  EXPECT_EQ(all.size(), size_t{kQueued});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_followups WHERE session_id = ? AND status = 'pending'", "s-1"), 0);
}

TEST_F(SnapshotsTest, SavedUnderOneIdAndTrimmedToTheNewestTen) {
  ASSERT_TRUE(store_->Create("s-1", "", ""));
  CLIHandoffSnapshot snap{.ID = "snap-1",
                          .SessionID = "s-1",
                          .SourceModel = "claude-x",
                          .Harness = "claude",
                          .NativeThreadID = "t-1",
                          .CoversFromSeq = 1,
                          .CoversThroughSeq = 30,
                          .SourceHighWaterSeq = 35,
                          .SourceHash = "h35",
                          .ExcludedTailIDs = {"m-34", "m-35"},
                          .Status = "requested",
                          .Author = "   "};
  ASSERT_TRUE(store_->SaveCLIHandoffSnapshot(snap));
  auto requested = store_->LatestCLIHandoffSnapshot("s-1", 35, "h35");
  ASSERT_TRUE(requested && *requested);
  EXPECT_EQ((*requested)->Status, "requested");
  // The author was three spaces, which counts as blank and takes the default, as does the coverage
  // left unset.
  EXPECT_EQ((*requested)->Author, "source_cli");
  EXPECT_EQ((*requested)->Coverage, "source_native");
  EXPECT_EQ((*requested)->ExcludedTailIDs, (std::vector<std::string>{"m-34", "m-35"}));

  snap.Status = "ready";
  snap.Summary = "the thread so far";
  // Passing the stored time back keeps it through the replace; a zero would be stamped anew.
  snap.CreatedAt = (*requested)->CreatedAt;
  snap.Author = "target_model";
  ASSERT_TRUE(store_->SaveCLIHandoffSnapshot(snap));
  auto ready = store_->LatestCLIHandoffSnapshot("s-1", 35, "h35");
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ((*ready)->Status, "ready");
  EXPECT_EQ((*ready)->Author, "target_model");
  EXPECT_EQ((*ready)->CreatedAt, (*requested)->CreatedAt);
  EXPECT_GT((*ready)->UpdatedAt, (*requested)->UpdatedAt);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cli_handoff_snapshots WHERE session_id = ?", "s-1"), 1);
  auto by_thread = store_->LatestReadyCLIHandoff("s-1", "t-1", 35);
  ASSERT_TRUE(by_thread && *by_thread);
  // An empty thread id is a successful lookup with no result, so the outer value holds and the
  // inner one does not.
  auto no_thread = store_->LatestReadyCLIHandoff("s-1", "", 35);
  ASSERT_TRUE(no_thread);
  EXPECT_FALSE(*no_thread);

  // The active snapshot is the ready one with the highest source position.
  CLIHandoffSnapshot newer = snap;
  newer.ID = "snap-2";
  // This one is ready and saved later, but its position of 30 lies below the 35 of snap-1.
  newer.SourceHighWaterSeq = 30;
  newer.CreatedAt = 0;
  ASSERT_TRUE(store_->SaveCLIHandoffSnapshot(newer));
  CLIHandoffSnapshot failed = snap;
  failed.ID = "snap-3";
  // The highest position of the three belongs to a failed snapshot, which the active lookup must
  // pass over.
  failed.SourceHighWaterSeq = 50;
  failed.Status = "failed";
  ASSERT_TRUE(store_->SaveCLIHandoffSnapshot(failed));
  auto active = store_->ActiveCLIHandoffSnapshot("s-1");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->ID, "snap-1");

  // Adds eight, ids 4 to 11, to the three already saved. The last save makes eleven and so
  // triggers the trim.
  for (int i = 4; i <= 11; ++i) {
    CLIHandoffSnapshot more = newer;
    more.ID = "snap-" + std::to_string(i);
    ASSERT_TRUE(store_->SaveCLIHandoffSnapshot(more));
  }
  // Eleven saved: the least recently saved (snap-1) is gone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cli_handoff_snapshots WHERE session_id = ?", "s-1"), 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cli_handoff_snapshots WHERE id = ?", "snap-1"), 0);
  // Only snap-1 had position 35, the others being at 30 or 50, so the lookup succeeds but finds
  // nothing.
  auto missing = store_->LatestCLIHandoffSnapshot("s-1", 35, "h35");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(SnapshotsTest, NativeEventsAreKeptAsJson) {
  ASSERT_TRUE(store_->Create("s-1", "", ""));
  Json payload = {{"state", "compacted"}, {"tokens", 1200}};
  ASSERT_TRUE(store_->SaveCLINativeEvent("native-compact-1", "s-1", "chat-1", "claude", "opus", "t-1", "ev-1",
                                         "completed", payload));
  // The same id is saved again with another state, which must replace the first row.
  ASSERT_TRUE(store_->SaveCLINativeEvent("native-compact-1", "s-1", "chat-1", "claude", "opus", "t-1", "ev-1",
                                         "replaced", payload));
  auto row = store_->DB()->QueryRow("SELECT state, payload_json FROM cli_native_events");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Text(std::size_t{0}), "replaced");
  EXPECT_EQ((*row)->Text(std::size_t{1}), "{\"state\":\"compacted\",\"tokens\":1200}");
  // An event for a session that was not created is refused with an error.
  EXPECT_FALSE(store_->SaveCLINativeEvent("e-2", "s-unknown", "", "claude", "", "", "", "x", payload));
}

}  // namespace
}  // namespace tovrani::session
