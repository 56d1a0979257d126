// Compaction jobs over a real session store: the policy, planning and its exact digest, one
// execution per job, superseded and interrupted jobs, waiters that leave, the time limit and the
// status report. The summary model is a gated in-process backend so that tests decide when it
// answers.
#include "chat/compaction.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "chat/chat.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::chat {
namespace {

using Json = base::json::Json;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using tovrani::testing::Eventually;
using tovrani::testing::TempDir;

TEST(CompactionPolicy, SaneDefaultsAndLimits) {
  struct Case {
    const char* name;
    // Filled by position, so a field inserted in the middle of Policy would shift the cases. The
    // first two values count messages; the fifth and sixth count exchanges and are doubled when
    // the message counts are 0, as in 6 to 12 and 3 to 6. The last is the word budget.
    Policy in;
    int64_t threshold, keep, words;
  };
  const std::vector<Case> cases = {
      {"all unset", Policy{}, 20, 2, 1200},
      {"threshold from exchanges", Policy{0, 0, 0, 0, 6, 0, 0}, 12, 2, 1200},
      {"kept tail from exchanges", Policy{0, 0, 0, 0, 0, 3, 0}, 20, 6, 1200},
      {"kept tail at most threshold − 1", Policy{20, 30, 0, 0, 0, 0, 500}, 20, 19, 500},
      {"threshold 1 with keep 1", Policy{1, 1, 0, 0, 0, 0, 0}, 2, 1, 1200},
  };
  for (const auto& c : cases) {
    Policy p = c.in.sane();
    EXPECT_EQ(p.ThresholdMessages, c.threshold) << c.name;
    EXPECT_EQ(p.KeepVerbatimMessages, c.keep) << c.name;
    EXPECT_EQ(p.SummaryBudgetWords, c.words) << c.name;
  }
  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  EXPECT_EQ(CompactionOps::policy(e).ThresholdMessages, 20);
  // A threshold of 0 counts as unset even when the callback supplies it, so MinPairs decides: 6
  // exchanges give 12 messages.
  e.CompactionPolicy = [] { return Json{{"ThresholdMessages", 0}, {"MinPairs", 6}, {"FillThreshold", 0.5}}; };
  EXPECT_EQ(CompactionOps::policy(e).ThresholdMessages, 12);
  EXPECT_DOUBLE_EQ(CompactionOps::policy(e).FillThreshold, 0.5);
}

TEST(CompactionPolicy, SummaryTimeLimit) {
  struct Case {
    int64_t words, seconds;
  };
  // Zero words gives the same limit as the default 1200. From 1200 to 8000 words the limit grows
  // by 2720 seconds, 0.4 for each word, while small budgets share a floor: 474 and 100 both give
  // 480.
  for (const auto& c : std::vector<Case>{{1200, 771}, {0, 771}, {474, 480}, {100, 480}, {8000, 3491}}) {
    EXPECT_EQ(summaryTimeout(c.words).count(), c.seconds) << c.words;
  }
  EXPECT_EQ(summaryMaxTokens(0), 2656);
}

// A summary backend that answers only once the test opens its gate (or its context ends).
class GatedProvider final : public provider::Provider {
 public:
  std::string reply =
      "<summary>\n- The user asked about the weather in many cities\n- Answers gave forecasts</summary>";
  std::atomic<int> calls{0};

  void Open() {
    {
      // The flag changes under the mutex so that a caller can't check it, miss the change and then
      // sleep through the notification. The gate stays open, so later calls return at once.
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  base::Result<provider::ChatResponse> Chat(const base::Context& ctx, const std::string&,
                                            const std::vector<provider::Message>&,
                                            const std::vector<provider::ToolDef>&, provider::ChatOptions) override {
    // Counted before the wait, so a test that sees 1 knows the job has reached the model and is
    // held at the gate.
    ++calls;
    // The callback takes the mutex before it notifies, which keeps a cancellation from slipping in
    // between the waiter's check and its sleep.
    auto id = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ || ctx.Done(); });
    // The callback needs this mutex, so it is released first; removal could otherwise deadlock if
    // it waits for a callback in progress.
    lk.unlock();
    ctx.RemoveOnDone(id);
    if (!open_) return base::Fail(*ctx.Err());
    provider::ChatResponse r;
    r.Content = reply;
    return r;
  }
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context&) override {
    return std::vector<provider::ModelInfo>{};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = session::Store::Open(dir_.path());
    ASSERT_TRUE(s);
    store_ = *s;
    prov_ = std::make_shared<GatedProvider>();
    e_.Sessions = store_;
    e_.Prov = prov_;
    // The spaces are deliberate input: the plan is expected to name the model as plain sum.
    e_.SummaryModel = [] { return std::string(" sum "); };
  }
  void TearDown() override {
    // The gate opens before the drain; a job still held in Chat would otherwise keep the drain
    // waiting until its time limit.
    prov_->Open();
    e_.DrainBackground();
  }
  void Seed(int pairs) {
    for (int i = 1; i <= pairs; ++i) {
      // Message ids run on across calls while the question numbers restart, so after Seed(10) a
      // Seed(1) adds m-21 and m-22 with the text of question 1. A failed ASSERT leaves just this
      // helper, not the test that called it.
      ASSERT_TRUE(store_->AddMessage("s", "m-" + std::to_string(++id_), "user", "question " + std::to_string(i), ""));
      ASSERT_TRUE(
          store_->AddMessage("s", "m-" + std::to_string(++id_), "assistant", "answer " + std::to_string(i), ""));
    }
  }
  std::string JobState(const std::string& id) {
    auto rows = store_->DB()->Query("SELECT status FROM compaction_jobs WHERE id = ?", id);
    return rows && !rows->empty() ? (*rows)[0].Text(std::size_t{0}) : "";
  }

  TempDir dir_;
  std::shared_ptr<session::Store> store_;
  std::shared_ptr<GatedProvider> prov_;
  Engine e_{ToolHintMap{}, std::make_shared<base::Timers>()};
  int id_ = 0;
};

TEST_F(Jobs, PlanCoversTheCompletedRangeWithAnExactDigest) {
  Seed(2);
  auto none = CompactionOps::buildCompactionPlan(e_, "s", "", "", false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // 4 pending messages are not due
  auto forced = CompactionOps::buildCompactionPlan(e_, "s", "", "run-1", true);
  ASSERT_TRUE(forced && *forced);
  const auto& p = **forced;
  // These are the exact bytes behind the job id: session, base summary, one row for each covered
  // message with NUL between its fields, then the policy. The sv suffix keeps the embedded NULs,
  // at which a plain C string would end. Changing the layout gives the same range a different job
  // id, so a job already stored would no longer be found.
  const auto input =
      "session=s\nbase=\nbase_text=\n1\0m-1\0user\0question 1\n2\0m-2\0assistant\0answer 1\n"
      "{\"keep_verbatim_messages\":2,\"threshold_messages\":20}"sv;
  const std::string digest = base::Sha256Hex(input);
  EXPECT_EQ(p.sourceHash, "sha256:" + digest);
  EXPECT_EQ(p.job.ID, "cmp-" + digest.substr(0, 24));
  EXPECT_EQ(p.job.RunID, "run-1");
  EXPECT_EQ(p.job.Status, "queued");
  EXPECT_EQ(p.job.Model, "sum");
  EXPECT_EQ(p.target.ID, "m-2");
  EXPECT_EQ(p.pairCount, 1);

  // A trailing unanswered message never joins a plan; the same range plans the same job.
  ASSERT_TRUE(store_->AddMessage("s", "m-5", "user", "unanswered", ""));
  auto again = CompactionOps::buildCompactionPlan(e_, "s", "", "", true);
  ASSERT_TRUE(again && *again);
  // The earlier plan carried run-1 and this one no run, yet the ids agree: the run isn't part of
  // the digest, so different runs over one range meet at one job.
  EXPECT_EQ((*again)->job.ID, p.job.ID);

  e_.SummaryModel = [] { return std::string("Extractive"); };
  // An unusable model name is an error, unlike the empty plan returned when nothing is due, so
  // callers can tell the two apart.
  auto refused = CompactionOps::buildCompactionPlan(e_, "s", "", "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no real summary model configured");
}

TEST_F(Jobs, TenExchangesThenOneMore) {
  Seed(10);
  // Opened beforehand because CompactNow waits for the job on this same thread, which could then
  // not open the gate.
  prov_->Open();
  ASSERT_TRUE(e_.CompactNow(base::Context::Background(), "s"));
  auto v = store_->ActiveSummaryVersion("s");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->CoversThroughSeq, 18);
  EXPECT_EQ((*v)->PairCount, 9);
  EXPECT_EQ((*v)->Mode, "incremental");
  Seed(1);  // u10 a10 u11 a11 pending: 4, not due
  auto due = CompactionOps::buildCompactionPlan(e_, "s", "", "", false);
  ASSERT_TRUE(due);
  EXPECT_FALSE(*due);
  auto forced = CompactionOps::buildCompactionPlan(e_, "s", "", "", true);
  ASSERT_TRUE(forced && *forced);
  EXPECT_EQ((*forced)->target.ID, "m-20");
  // The pair count is cumulative, 9 already summarized plus 1 new, while the delta holds just the
  // new range. Messages 19 to 22 are pending, the last 2 stay verbatim, and the plan ends at m-20.
  EXPECT_EQ((*forced)->pairCount, 10);
  EXPECT_EQ((*forced)->delta.front().ID, "m-19");
  EXPECT_EQ((*forced)->job.BaseSummaryID, (*v)->ID);
}

TEST_F(Jobs, NothingToCompact) {
  Seed(1);
  auto st = e_.CompactNow(base::Context::Background(), "s");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "nothing to compact yet: keep-verbatim tail leaves no completed range");
  Engine no_store{ToolHintMap{}, std::make_shared<base::Timers>()};
  EXPECT_EQ(no_store.CompactNow(base::Context::Background(), "s").error().Message(), "no session to compact");
  // The newest message now belongs to an agent, and that alone changes the refusal: ownership is
  // reported in place of the missing range.
  session::MessageAttr cli{"claude-cli", "cli", "claude", "th", ""};
  ASSERT_TRUE(store_->AddMessageAttr("s", "m-9", "assistant", "from the agent", "", cli));
  EXPECT_EQ(e_.CompactNow(base::Context::Background(), "s").error().Message(),
            "this conversation is currently CLI-owned by claude; its native context handles compaction");
}

TEST_F(Jobs, TwoStartersShareOneExecution) {
  Seed(10);
  CompactionState& flights = CompactionOps::state(e_);
  auto [f1, lead1] = flights.flightFor("cmp-x");
  auto [f2, lead2] = flights.flightFor("cmp-x");
  EXPECT_TRUE(lead1);
  EXPECT_FALSE(lead2);
  EXPECT_EQ(f1, f2);
  flights.finishFlight("cmp-x", f1, std::nullopt);
  EXPECT_TRUE(flights.flightFor("cmp-x").second);  // a finished flight is gone
  // The check above opened a new flight as its leader. Asking again returns that same flight,
  // which is finished here so that none is left behind.
  flights.finishFlight("cmp-x", flights.flightFor("cmp-x").first, std::nullopt);

  base::Status a, b;
  std::thread first([&] { a = e_.CompactNow(base::Context::Background(), "s"); });
  ASSERT_TRUE(Eventually([&] { return prov_->calls.load() == 1; }));
  std::thread second([&] {
    auto r = CompactionOps::prepareManagedSummary(e_, base::Context::Background(), "s", "", "run-2", true);
    b = r ? base::Ok() : base::Status(base::Fail(r.error()));
  });
  auto plan = CompactionOps::buildCompactionPlan(e_, "s", "", "", true);
  ASSERT_TRUE(plan && *plan);
  const std::string job = (*plan)->job.ID;
  // Waits until the stored job carries run-2, a sign that the second starter has reached it. If
  // the gate opened sooner, that starter could arrive after the commit and the single model call
  // would prove nothing about sharing.
  ASSERT_TRUE(Eventually([&] {
    auto j = store_->CompactionJobForRange("s", 18, (*plan)->sourceHash);
    return j && j->RunID == "run-2";
  }));
  prov_->Open();
  first.join();
  second.join();
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(b) << b.error().Message();
  EXPECT_EQ(prov_->calls.load(), 1);
  EXPECT_EQ(JobState(job), "committed");
}

// The blocked job was planned with no summary as its base. A second writer then commits one for
// messages 1 to 2, so when the model answers, the commit has to be refused, although the job
// covers far more, and the newer summary stays active.
TEST_F(Jobs, ANewerSummarySupersedesTheJob) {
  Seed(10);
  base::Status got;
  std::thread t([&] { got = e_.CompactNow(base::Context::Background(), "s"); });
  ASSERT_TRUE(Eventually([&] { return prov_->calls.load() == 1; }));
  // Another writer commits a version first.
  session::CompactionJob other;
  other.ID = "cmp-other";
  other.SessionID = "s";
  other.DeltaFromSeq = 1;
  other.DeltaThroughSeq = 2;
  other.TargetMessageID = "m-2";
  other.SourceHash = "sha256:other";
  ASSERT_TRUE(store_->CreateCompactionJob(other));
  session::SummaryVersion v;
  v.ID = "sum-other";
  v.SessionID = "s";
  v.CoversFromSeq = 1;
  v.CoversThroughSeq = 2;
  v.CoveredThroughMessageID = "m-2";
  v.Summary = "- other";
  v.SourceHash = "sha256:other";
  v.Model = "x";
  ASSERT_TRUE(store_->CommitSummaryVersion(other, v));
  prov_->Open();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "active summary head changed");
  auto latest = store_->LatestCompactionJob("s");
  ASSERT_TRUE(latest && *latest);
  auto active = store_->ActiveSummaryVersion("s");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->ID, "sum-other");
  auto rows = store_->DB()->Query("SELECT status FROM compaction_jobs WHERE id <> 'cmp-other'");
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].Text(std::size_t{0}), "superseded");
}

TEST_F(Jobs, AnInterruptedJobRunsAgain) {
  Seed(10);
  auto plan = CompactionOps::buildCompactionPlan(e_, "s", "", "", true);
  ASSERT_TRUE(plan && *plan);
  const std::string job = (*plan)->job.ID;
  // The claim works on an id taken from the plan, so building a plan has already stored its job.
  // Claiming and then reconciling without running it leaves the state of a process that stopped
  // midway.
  ASSERT_TRUE(store_->ClaimCompactionJob(job));
  ASSERT_TRUE(store_->ReconcileCompactionJobs());
  EXPECT_EQ(JobState(job), "interrupted");
  prov_->Open();
  ASSERT_TRUE(e_.CompactNow(base::Context::Background(), "s"));
  EXPECT_EQ(JobState(job), "committed");
  EXPECT_EQ(prov_->calls.load(), 1);
}

TEST_F(Jobs, AWaiterThatLeavesDoesNotStopTheJob) {
  Seed(10);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status got;
  std::thread t([&] { got = e_.CompactNow(ctx, "s"); });
  ASSERT_TRUE(Eventually([&] { return prov_->calls.load() == 1; }));
  // Cancelling ends the wait but not the job, which doesn't run under the caller's context; the
  // gate is still closed at this point.
  cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
  prov_->Open();
  // No thread waits for the job any more, so the drain is what makes sure the commit is done
  // before the version is read.
  e_.DrainBackground();
  auto v = store_->ActiveSummaryVersion("s");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->PairCount, 9);
}

TEST_F(Jobs, TheTimeLimitFailsTheJobAndTheStatusSaysSo) {
  Seed(10);
  Json fresh = ToJson(e_.CompactionStatus("s"));
  EXPECT_EQ(fresh["cooling_down"], false);
  EXPECT_EQ(fresh["model"], "sum");
  EXPECT_EQ(fresh["policy"]["ThresholdMessages"], 20);
  EXPECT_FALSE(fresh.contains("job_id"));
  EXPECT_FALSE(fresh.contains("job_state"));

  // With the gate closed, the backend returns when its context ends, so the 50 ms limit is what
  // fails the job, and the context's error text reaches both the caller and the status.
  e_.SummaryTimeoutOverride = [](int64_t) { return Duration(50ms); };
  auto st = e_.CompactNow(base::Context::Background(), "s");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // Planning again is a way to learn the job's id, since the range hasn't changed. It leaves the
  // failed state as it was.
  auto plan = CompactionOps::buildCompactionPlan(e_, "s", "", "", true);
  ASSERT_TRUE(plan && *plan);
  const std::string job = (*plan)->job.ID;
  EXPECT_EQ(JobState(job), "failed");
  Json failed = ToJson(e_.CompactionStatus("s"));
  EXPECT_EQ(failed["last_error"], "context deadline exceeded");
  EXPECT_EQ(failed["last_model"], "sum");

  // The next start re-queues the failed job under the same id and commits it.
  e_.SummaryTimeoutOverride = nullptr;
  prov_->Open();
  ASSERT_TRUE(e_.CompactNow(base::Context::Background(), "s"));
  EXPECT_EQ(JobState(job), "committed");
  Json done = ToJson(e_.CompactionStatus("s"));
  EXPECT_EQ(done["last_pairs"], 9);
  EXPECT_EQ(done["last_error"], "");
  EXPECT_EQ(done["cooling_down"], false);
}

}  // namespace
}  // namespace tovrani::chat
