/*
 * Runs the summary and compaction job methods of Store against a real database file, through the
 * public interface plus a few direct SQL statements. The fixture fills one session with six
 * messages, and its two builders make jobs and versions whose ids and ranges match those messages.
 * The tests follow a job from creation through claim, failure and restart, then check that a
 * commit moves the session head only from the base its job names. The last test repeats that rule
 * with threads on two connections.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/session.hpp"
#include "session/test_util.hpp"

namespace tovrani::session {
namespace {

// Each test starts with session s-1 and messages m-1 to m-6, the odd ones from the user and the
// even ones from the assistant.
class SummariesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // Must come first, as it opens the store_ used below.
    StoreTest::SetUp();
    for (int i = 1; i <= 6; ++i) {
      ASSERT_TRUE(store_->AddMessage("s-1", "m-" + std::to_string(i), i % 2 ? "user" : "assistant",
                                     "text " + std::to_string(i), ""));
    }
  }
  // Leaves Status and PolicyJSON empty so that CreateCompactionJob fills in its defaults. The
  // target message follows from the range end: through 4 gives m-4, so through should stay within
  // 1 to 6.
  static CompactionJob Job(std::string id, std::string base, int64_t through, std::string hash) {
    return CompactionJob{.ID = std::move(id),
                         .SessionID = "s-1",
                         .BaseSummaryID = std::move(base),
                         .DeltaFromSeq = 1,
                         .DeltaThroughSeq = through,
                         .TargetMessageID = "m-" + std::to_string(through),
                         .SourceHash = std::move(hash),
                         .Model = "summariser"};
  }
  // A number of 0 lets the commit choose the version number. Two messages make a pair, so through
  // 4 gives a PairCount of 2 and through 6 gives 3. SessionID stays empty because the commit takes
  // it from the job.
  static SummaryVersion Version(std::string id, int64_t through, int64_t number = 0) {
    return SummaryVersion{.ID = std::move(id),
                          .Version = number,
                          .CoversFromSeq = 1,
                          .CoversThroughSeq = through,
                          .CoveredThroughMessageID = "m-" + std::to_string(through),
                          .PairCount = through / 2,
                          .Summary = "summary through " + std::to_string(through),
                          .SourceHash = "h",
                          .Model = "summariser",
                          .Mode = "incremental"};
  }
};

TEST_F(SummariesTest, CreationIsIdempotentPerRangeAndSource) {
  auto first = store_->CreateCompactionJob(Job("job-1", "", 4, "h4"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Status, "queued");
  EXPECT_EQ(first->PolicyJSON, "{}");
  // The column is still NULL, which ScanJob reads as 0.
  EXPECT_EQ(first->StartedAt, 0);
  ASSERT_TRUE(store_->ClaimCompactionJob("job-1"));

  // Neither the same id nor a new one may create a second job for this range and source. The
  // status of running shows that the stored row comes back, not the argument.
  for (const char* id : {"job-1", "job-other-id"}) {
    auto again = store_->CreateCompactionJob(Job(id, "", 4, "h4"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ID, "job-1");
    EXPECT_EQ(again->Status, "running");
  }
  // Same session and hash but another range end, so no job matches.
  auto missing = store_->CompactionJobForRange("s-1", 5, "h4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoRows()));

  auto bad = Job("job-2", "", 4, "");
  auto refused = store_->CreateCompactionJob(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "incomplete compaction job");

  // The call succeeds; only the inner optional is empty.
  auto none = store_->LatestCompactionJob("s-none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store_->CreateCompactionJob(Job("job-3", "", 6, "h6")));
  auto latest = store_->LatestCompactionJob("s-1");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->ID, "job-3");
  ASSERT_TRUE(store_->AttachCompactionRun("job-3", "chat-9"));
  // The empty run id must not erase chat-9, which the next line still finds.
  ASSERT_TRUE(store_->AttachCompactionRun("job-3", ""));
  EXPECT_EQ(store_->CompactionJobForRange("s-1", 6, "h6")->RunID, "chat-9");
}

TEST_F(SummariesTest, ClaimMarkAndReconcileFollowTheStates) {
  ASSERT_TRUE(store_->CreateCompactionJob(Job("job-1", "", 4, "h")));
  // These helpers dereference the Result without checking it, so they fit only calls that are
  // expected to succeed. Each use of job reads the row afresh.
  auto claim = [&] { return *store_->ClaimCompactionJob("job-1"); };
  auto job = [&] { return *store_->CompactionJobForRange("s-1", 4, "h"); };

  EXPECT_TRUE(claim());
  // The job is already running, so the second claim changes no row.
  EXPECT_FALSE(claim());
  double started = job().StartedAt;
  EXPECT_GT(started, 0);

  auto n = store_->ReconcileCompactionJobs();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(job().Status, "interrupted");
  EXPECT_EQ(job().Error, "interrupted — server restarted during compaction");
  // An interrupted job can be claimed again, which renews its start time and clears the restart
  // message.
  EXPECT_TRUE(claim());
  EXPECT_GT(job().StartedAt, started);
  EXPECT_EQ(job().Error, "");

  ASSERT_TRUE(store_->MarkCompactionJob("job-1", "failed", "model said nothing"));
  double completed = job().CompletedAt;
  EXPECT_GT(completed, 0);
  EXPECT_FALSE(claim());  // a failed job is not claimable
  // Marking has no transition check, so it can put a failed job back in the queue. The second
  // failure then replaces the error text but not the completion time.
  ASSERT_TRUE(store_->MarkCompactionJob("job-1", "queued", ""));
  ASSERT_TRUE(store_->MarkCompactionJob("job-1", "failed", "again"));
  EXPECT_EQ(job().CompletedAt, completed);
  EXPECT_EQ(job().Error, "again");
  // Marking an unknown job updates nothing and still succeeds.
  ASSERT_TRUE(store_->MarkCompactionJob("no-such-job", "failed", ""));
}

TEST_F(SummariesTest, CommitMovesTheHeadOnlyFromTheBaseItWasPlannedOn) {
  auto none = store_->ActiveSummaryVersion("s-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto hs = store_->HistorySummary("s-1");
  ASSERT_TRUE(hs);
  EXPECT_FALSE(*hs);

  // An older rolling summary is the fallback until a version is committed.
  ASSERT_TRUE(
      store_->DB()->Exec("UPDATE sessions SET history_summary = 'old text', history_pair_count = 1 WHERE id = 's-1'"));
  ASSERT_TRUE((hs = store_->HistorySummary("s-1")));
  ASSERT_TRUE(*hs);
  EXPECT_EQ((*hs)->Summary, "old text");

  // Both jobs are planned while the head is empty, so only the first to commit can succeed. The
  // variables a and b are copies taken at creation and don't follow later status changes.
  auto a = *store_->CreateCompactionJob(Job("job-a", "", 4, "ha"));
  auto b = *store_->CreateCompactionJob(Job("job-b", "", 6, "hb"));
  ASSERT_TRUE(store_->ClaimCompactionJob("job-a"));
  ASSERT_TRUE(store_->ClaimCompactionJob("job-b"));
  ASSERT_TRUE(store_->CommitSummaryVersion(a, Version("v-a", 4)));

  auto head = store_->ActiveSummaryVersion("s-1");
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->ID, "v-a");
  // No version exists yet, so the highest number counts as 0 and the first commit gets 1.
  EXPECT_EQ((*head)->Version, 1);
  EXPECT_EQ((*head)->ParentID, "");
  EXPECT_EQ((*head)->PolicyJSON, "{}");
  EXPECT_GT((*head)->CreatedAt, 0);
  EXPECT_EQ(store_->CompactionJobForRange("s-1", 4, "ha")->Status, "committed");
  ASSERT_TRUE((hs = store_->HistorySummary("s-1")));
  ASSERT_TRUE(*hs);
  EXPECT_EQ((*hs)->Summary, "summary through 4");
  EXPECT_EQ((*hs)->CoveredThrough, "m-4");
  auto sessions = store_->List(1);
  ASSERT_TRUE(sessions);
  // The commit emptied the inline text, so the old summary can't reappear; the pair count of 2
  // comes from Version("v-a", 4).
  EXPECT_EQ((*sessions)[0].HistorySummary, "");
  EXPECT_EQ((*sessions)[0].HistoryPairCount, 2);

  // The second job was planned against the empty head: it may not commit.
  auto lost = store_->CommitSummaryVersion(b, Version("v-b", 6));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrSummaryHeadChanged()));
  EXPECT_EQ(lost.error().Message(), "active summary head changed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summary_versions WHERE id = ?", "v-b"), 0);
  // The refused commit leaves the job as it was, so the caller has to mark it.
  EXPECT_EQ(store_->CompactionJobForRange("s-1", 6, "hb")->Status, "running");

  // Planned on the new head, with an explicit version number, it commits as a child.
  auto c = *store_->CreateCompactionJob(Job("job-c", "v-a", 6, "hc"));
  // The explicit 7 is kept as given, although 2 would have been next.
  ASSERT_TRUE(store_->CommitSummaryVersion(c, Version("v-c", 6, 7)));
  ASSERT_TRUE((head = store_->ActiveSummaryVersion("s-1")));
  EXPECT_EQ((*head)->Version, 7);
  EXPECT_EQ((*head)->ParentID, "v-a");

  // A version number already used in the session fails and changes nothing.
  auto d = *store_->CreateCompactionJob(Job("job-d", "v-c", 6, "hd"));
  ASSERT_FALSE(store_->CommitSummaryVersion(d, Version("v-d", 6, 7)));
  ASSERT_TRUE((head = store_->ActiveSummaryVersion("s-1")));
  EXPECT_EQ((*head)->ID, "v-c");
  // The job was never claimed, and the failed commit leaves it queued.
  EXPECT_EQ(store_->CompactionJobForRange("s-1", 6, "hd")->Status, "queued");
}

// All six jobs name the empty head as their base, so the first commit makes the other five stale,
// whichever connection they use.
TEST_F(SummariesTest, RacingCommitsFromTwoConnectionsLetExactlyOneWin) {
  auto other = OpenAnother();
  ASSERT_TRUE(other);
  constexpr int kJobs = 6;
  std::vector<CompactionJob> jobs;
  for (int i = 0; i < kJobs; ++i) {
    // The hashes differ because equal ones would return the first job six times.
    auto j = store_->CreateCompactionJob(Job("job-" + std::to_string(i), "", 6, "h" + std::to_string(i)));
    ASSERT_TRUE(j);
    jobs.push_back(*j);
  }
  std::atomic<int> won{0}, lost{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kJobs; ++i) {
    threads.emplace_back([&, i] {
      // Even jobs use the fixture's store and odd ones the second connection, so three commits go
      // through each.
      Store& s = i % 2 ? *other : *store_;
      auto st = s.CommitSummaryVersion(jobs[i], Version("v-" + std::to_string(i), 6));
      if (st) {
        ++won;
      } else if (base::Is(st.error(), ErrSummaryHeadChanged())) {
        ++lost;
      } else {
        // A lock or busy error must not pass as a lost race; the only accepted failure is a
        // changed head.
        ADD_FAILURE() << st.error().Message();
      }
    });
  }
  // Destroying a jthread joins it, so all commits are done before the counters are read.
  threads.clear();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), kJobs - 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summary_versions WHERE session_id = ?", "s-1"), 1);
}

}  // namespace
}  // namespace tovrani::session
