// The pieces a turn's prompt is assembled from: history replay over a real sessions.db, the
// fill check, the context manifest's range checks, awareness stamps, the turn skill and the
// lean-run rules.
#include "chat/context.hpp"

#include <functional>
#include <tuple>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::chat {
namespace {

using namespace std::chrono_literals;
using tovrani::testing::TempDir;

// A sent time of 0 stands for an unknown time, which StampHistory leaves unstamped, and an empty
// id for a message with no stored row, like the system rows of the manifest tests.
provider::Message Msg(std::string role, std::string content, double sent = 0, std::string id = "") {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.SentAt = sent;
  m.ID = std::move(id);
  return m;
}

// Reduces a list to its texts in order, so that one comparison checks which messages are there,
// how many and in what order; roles, ids and times need their own checks.
std::vector<std::string> Contents(const std::vector<provider::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.Content);
  return out;
}

// Gives each test a fresh sessions store in its own temporary directory. A test fills a session
// first, then puts a summary or handoff snapshot over it, then reads it back through the functions
// under test. Several sessions may share the store, so ids are built from the session's id or
// passed in.
class HistoryTest : public ::testing::Test {
 protected:
  // A failed fatal assertion in SetUp keeps the test body from running, so the tests use store_
  // without checking it.
  void SetUp() override {
    auto s = session::Store::Open(dir_.path());
    ASSERT_TRUE(s);
    store_ = *s;
  }
  // Messages "<sid>-m-1" … "<sid>-m-n": user on odd numbers, assistant on even ones, content "t<i>".
  void Fill(const std::string& sid, int n) {
    // In an empty session the loop index is also the stored sequence number, so "s-m-3" has
    // sequence 3. The tests count on this wherever they give coverage as a number, so Fill comes
    // before other messages of that session.
    for (int i = 1; i <= n; ++i) {
      ASSERT_TRUE(store_->AddMessage(sid, sid + "-m-" + std::to_string(i), i % 2 ? "user" : "assistant",
                                     "t" + std::to_string(i), ""));
    }
  }
  // Commits a model-written or extractive summary of messages 1 to through by taking a compaction
  // job from creation to commit. The message named "<sid>-m-<through>" must exist for coverage by
  // id to work, and an even through ends on an answer, so that through / 2 is the number of whole
  // pairs: 12 gives 6. Tests that summarize two sessions in one store pass different ids, since
  // the job and version ids are made from id.
  void Summarize(const std::string& sid, int through, const std::string& model, const std::string& base = "",
                 const std::string& id = "v1") {
    // The job and the version committed under it carry the same range, end message, source hash
    // and model, so a change to one of these has to be made in both.
    session::CompactionJob job{.ID = "job-" + id,
                               .SessionID = sid,
                               .BaseSummaryID = base,
                               .DeltaFromSeq = 1,
                               .DeltaThroughSeq = through,
                               .TargetMessageID = sid + "-m-" + std::to_string(through),
                               .SourceHash = "h" + id,
                               .Model = model};
    ASSERT_TRUE(store_->CreateCompactionJob(job));
    ASSERT_TRUE(store_->ClaimCompactionJob(job.ID));
    ASSERT_TRUE(store_->CommitSummaryVersion(
        job, session::SummaryVersion{.ID = id,
                                     .CoversFromSeq = 1,
                                     .CoversThroughSeq = through,
                                     .CoveredThroughMessageID = sid + "-m-" + std::to_string(through),
                                     .PairCount = through / 2,
                                     .Summary = "the gist",
                                     .SourceHash = "h" + id,
                                     .Model = model}));
  }
  // Declared before store_ because members are destroyed in reverse order: the fixture lets go of
  // its store before the directory that holds it.
  TempDir dir_;
  std::shared_ptr<session::Store> store_;
};

// One session passes through four stages: no summary, a summary, the same summary for a harness,
// and a snapshot over it. Each stage builds on the rows the earlier ones stored, so their order
// matters.
TEST_F(HistoryTest, ReplayUnderTheSummaryInEffect) {
  // The session ends up with 12 rows: t1 to t8, then system at 9, blank at 10, tool at 11 and the
  // turn's own at 12. Without the system row, the blank one and the turn's own, 9 are left to
  // replay.
  Fill("s", 8);
  ASSERT_TRUE(store_->AddMessage("s", "m-sys", "system", "never replayed", ""));
  ASSERT_TRUE(store_->AddMessage("s", "m-blank", "user", "  \n ", ""));
  ASSERT_TRUE(store_->AddMessage("s", "m-tool", "tool", "tool output", ""));
  ASSERT_TRUE(store_->AddMessage("s", "m-now", "user", "the turn's own", ""));
  ctxwin::Settings managed;

  // No summary: every eligible message but the turn's own, with its time and id.
  auto all = SessionContext(store_.get(), "s", "m-now", managed);
  EXPECT_EQ(all.Count, 9);
  EXPECT_EQ(Contents(all.Messages),
            (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "tool output"}));
  EXPECT_EQ(all.Messages[0].ID, "s-m-1");
  EXPECT_GT(all.Messages[0].SentAt, 0);
  EXPECT_EQ(all.Messages.back().Role, "tool");
  EXPECT_EQ(all.Messages.back().ToolName, "");
  EXPECT_EQ(all.Seqs.at("s-m-3"), 3);

  // An active version through m-4: the summary message first, then what follows m-4.
  Summarize("s", 4, "summariser");
  auto after = SessionContext(store_.get(), "s", "m-now", managed);
  // Six messages are the summary, t5 to t8 and the tool output; Count below is 5 because it leaves
  // the summary message out.
  ASSERT_EQ(after.Messages.size(), 6u);
  EXPECT_EQ(after.Messages[0].Role, "system");
  EXPECT_EQ(after.Messages[0].Content, kSummaryHead + "the gist" + kSummaryTail);
  EXPECT_EQ(after.Messages[1].Content, "t5");
  EXPECT_EQ(after.Count, 5);
  EXPECT_EQ(after.Summary.PairCount, 2);

  // A harness gets the summary and still the whole eligible history.
  ctxwin::Settings harness;
  harness.ManagedByHarness = true;
  auto h = SessionContext(store_.get(), "s", "m-now", harness);
  // The covered t1 to t4 come back beside the summary that describes them, so Count is 9 again and
  // the summary message makes it 10.
  EXPECT_EQ(h.Count, 9);
  EXPECT_EQ(h.Messages.size(), 10u);

  // A ready handoff snapshot beyond the summary replaces it and hides what it covers.
  ASSERT_TRUE(store_->SaveCLIHandoffSnapshot(session::CLIHandoffSnapshot{.ID = "snap",
                                                                         .SessionID = "s",
                                                                         .SourceModel = "claude-cli",
                                                                         .Harness = "claude",
                                                                         .NativeThreadID = "t",
                                                                         .CoversThroughSeq = 6,
                                                                         .SourceHash = "x",
                                                                         .Summary = "from the agent",
                                                                         .Status = "ready"}));
  auto snap = SessionContext(store_.get(), "s", "m-now", managed);
  // The snapshot covers through 6 and the summary only through 4, so the snapshot wins and t5 and
  // t6 go as well. Its model is given as "cli:" plus the harness, and it has no pair count, so
  // what it hides cannot be worked out by counting pairs.
  EXPECT_EQ(snap.Summary.Model, "cli:claude");
  EXPECT_EQ(snap.Summary.PairCount, 0);
  EXPECT_EQ(Contents(snap.Messages),
            (std::vector<std::string>{kSummaryHead + "from the agent" + kSummaryTail, "t7", "t8", "tool output"}));
}

// Two sessions in one store show when a stored summary or snapshot has no say in the replay: an
// extractive summary covers nothing there, and a snapshot counts only when it reaches further than
// the summary.
TEST_F(HistoryTest, ExtractiveSummariesAndSnapshotsBehindTheSummaryAreIgnored) {
  Fill("x", 6);
  Summarize("x", 4, "extractive");
  auto r = SessionContext(store_.get(), "x", "", ctxwin::Settings{});
  // All six messages come back and the first is t1, so the extractive text is not put in front as
  // a summary message either.
  EXPECT_EQ(r.Count, 6);
  EXPECT_EQ(r.Messages[0].Content, "t1");

  Fill("y", 6);
  Summarize("y", 4, "summariser", "", "vy");
  // The snapshot stops at 2, behind the summary's 4, so the summary stays in effect and only t5
  // and t6 are replayed.
  ASSERT_TRUE(store_->SaveCLIHandoffSnapshot(session::CLIHandoffSnapshot{.ID = "old",
                                                                         .SessionID = "y",
                                                                         .Harness = "codex",
                                                                         .NativeThreadID = "t",
                                                                         .CoversThroughSeq = 2,
                                                                         .SourceHash = "x",
                                                                         .Summary = "older",
                                                                         .Status = "ready"}));
  auto y = SessionContext(store_.get(), "y", "", ctxwin::Settings{});
  EXPECT_EQ(y.Summary.Model, "summariser");
  EXPECT_EQ(y.Count, 2);
}

// A summarized session is read from the newest answer its summaries cover on, and the replay and
// the fill check see what they would over the whole history, whatever the summary's shape.
TEST_F(HistoryTest, ASummarizedSessionIsReadFromItsSummaryOnAndReplaysAsTheWhole) {
  // shape changes a session already filled with 20 messages, and partial says whether a default
  // read of it should then start after the first row.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> shape;
    bool partial;  // read from a later row than the first
  };
  const std::vector<Case> cases = {
      {"no summary", [](const std::string&) {}, false},
      {"a summary through m-12", [&](const std::string& sid) { Summarize(sid, 12, "summariser", "", sid + "-v"); },
       true},
      {"an extractive one", [&](const std::string& sid) { Summarize(sid, 12, "extractive", "", sid + "-v"); }, false},
      {"a snapshot behind the summary",
       [&](const std::string& sid) {
         Summarize(sid, 12, "summariser", "", sid + "-v");
         ASSERT_TRUE(store_->SaveCLIHandoffSnapshot(session::CLIHandoffSnapshot{.ID = sid + "-snap",
                                                                                .SessionID = sid,
                                                                                .Harness = "codex",
                                                                                .NativeThreadID = "t",
                                                                                .CoversThroughSeq = 6,
                                                                                .SourceHash = "x",
                                                                                .Summary = "older",
                                                                                .Status = "ready"}));
       },
       true},
      {"the covered answer blank",
       [&](const std::string& sid) {
         // The row keeps its id but is now blank, which the replay skips. The read still has to
         // start part-way, and its result must match that of the whole history.
         Summarize(sid, 12, "summariser", "", sid + "-v");
         ASSERT_TRUE(store_->DB()->Exec("UPDATE session_messages SET content = ' ' WHERE id = ?", sid + "-m-12"));
       },
       true},
      {"the covered answer gone",
       [&](const std::string& sid) {
         // With the end message gone, DropSummarized can only fall back to counting pairs from the
         // head of the history. Six pairs counted from a later row would drop uncovered messages,
         // so the whole session has to be read.
         Summarize(sid, 12, "summariser", "", sid + "-v");
         ASSERT_TRUE(store_->DB()->Exec("DELETE FROM session_messages WHERE id = ?", sid + "-m-12"));
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own session, r1 to r6, and the ids made from it keep summaries and
    // snapshots apart in the shared store.
    const std::string sid = "r" + std::to_string(++n);
    Fill(sid, 20);
    c.shape(sid);
    // The rows read straight from the store are the yardstick: passing them in makes the functions
    // work on the full history, while nullptr leaves them to read what they need.
    auto whole = store_->Messages(sid);
    ASSERT_TRUE(whole);
    auto rows = std::make_shared<const session::Rows>(std::move(*whole));
    auto read = ReadRows(store_.get(), sid);
    ASSERT_TRUE(read && *read) << c.name;
    // Checks that the read really was shorter, or really was whole. Equal replays alone would also
    // pass if every session were read in full.
    EXPECT_EQ((*read)->size() < rows->size(), c.partial) << c.name;
    // A budget of 0 sets no bound, while 40 is less than the 47 characters of the summary's
    // heading alone, so the comparison also covers a window too small for the summary.
    for (int64_t budget : {int64_t{0}, int64_t{400}, int64_t{40}}) {
      ctxwin::Settings s;
      const auto a = SessionContext(store_.get(), sid, "", s, rows, budget);
      const auto b = SessionContext(store_.get(), sid, "", s, nullptr, budget);
      EXPECT_EQ(Contents(b.Messages), Contents(a.Messages)) << c.name << " " << budget;
      // The omitted counts must agree too: a shorter read may leave out covered rows, but not
      // uncovered ones that the window then drops and has to count.
      EXPECT_EQ((std::tuple{b.Count, b.Omitted, b.OmittedChars}), (std::tuple{a.Count, a.Omitted, a.OmittedChars}))
          << c.name << " " << budget;
      // The same budgets now drive the fill check. After a summary through m-12, t13 to t20 hold
      // 24 bytes, which is over 0.5 × 40 = 20 but under 0.5 × 400 = 200; a budget of 0 turns the
      // check off.
      s.BudgetChars = budget;
      EXPECT_EQ(ContextFillExceeded(store_.get(), 0.5, sid, "", s, nullptr),
                ContextFillExceeded(store_.get(), 0.5, sid, "", s, rows))
          << c.name << " " << budget;
    }
  }
}

// A window smaller than the history: the replay keeps the summary and the newest whole exchanges
// that fit and counts what it left out; the package as sent keeps its system rows and the
// question and leaves out the oldest exchanges.
TEST_F(HistoryTest, TheReplayAndThePackageStayWithinTheWindow) {
  // With four of the ten messages covered, t5 to t10 are what the window has to choose from.
  Fill("w", 10);
  Summarize("w", 4, "summariser");
  const std::string summary = kSummaryHead + "the gist" + kSummaryTail;
  // Room for the summary and three of the short messages, each counted with its framing: the
  // third is an answer whose question did not fit, so it goes too.
  auto r = SessionContext(store_.get(), "w", "", ctxwin::Settings{}, nullptr,
                          static_cast<int64_t>(summary.size()) + 3 * (3 + 32));
  EXPECT_EQ(Contents(r.Messages), (std::vector<std::string>{summary, "t9", "t10"}));
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(r.Seqs.size(), 2u);
  EXPECT_EQ(r.Omitted, 4);  // t5 to t8, after the summary
  // Omitted characters are the text alone, without the framing that counts towards the budget:
  // four messages of two characters.
  EXPECT_EQ(r.OmittedChars, 8);
  // Without a bound nothing is left out.
  auto whole = SessionContext(store_.get(), "w", "", ctxwin::Settings{});
  EXPECT_EQ((std::pair{whole.Count, whole.Omitted}), (std::pair{6, 0}));
  ctxwin::Settings harness;
  harness.ManagedByHarness = true;
  // Even a budget of 1 is ignored for a harness, and the covered messages are replayed as well, so
  // all ten come back.
  EXPECT_EQ(SessionContext(store_.get(), "w", "", harness, nullptr, 1).Count, 10) << "a harness reduces its own";

  // Role and text count: 9 + 9 + 8 + 13 + 8 + 5 = 52 characters.
  struct Case {
    int64_t budget;
    std::vector<std::string> left;
  };
  // At 51 the package is one over, so "aaaa" goes and leaves 44, which fits; "bbbb" would then
  // stand without its question, so it goes too and leaves 31. At 30 that is still one too many and
  // "cccc" follows, leaving 23. At 1 nothing fits, but the leading system rows and the last
  // message stay whatever the budget.
  const std::vector<Case> cases = {
      {0, {"sys", "sum", "aaaa", "bbbb", "cccc", "q"}},
      {52, {"sys", "sum", "aaaa", "bbbb", "cccc", "q"}},
      {51, {"sys", "sum", "cccc", "q"}},  // the answer whose question went goes with it
      {30, {"sys", "sum", "q"}},
      {1, {"sys", "sum", "q"}},
  };
  for (const auto& c : cases) {
    // Built anew for each budget because FitToWindow removes messages from the vector it is given.
    std::vector<provider::Message> pkg = {Msg("system", "sys"),     Msg("system", "sum"), Msg("user", "aaaa"),
                                          Msg("assistant", "bbbb"), Msg("user", "cccc"),  Msg("user", "q")};
    const std::size_t dropped = FitToWindow(pkg, {}, c.budget);
    EXPECT_EQ(Contents(pkg), c.left) << c.budget;
    EXPECT_EQ(dropped, 6 - c.left.size()) << c.budget;
  }
}

// A tools-on turn's window grows in steps to the smallest that holds what it sends, up to what the
// model declares; a model that declares no more than its window keeps it.
TEST(History, GrownWindow) {
  auto s = [](int64_t window, int64_t advertised) {
    ctxwin::Settings x;
    x.ContextWindow = window;
    x.Advertised = advertised;
    return x;
  };
  // need is in characters and want in tokens. By the sum shown for the first case, a window of
  // 8192 holds 4 × (8192 − 2048 − 1500) = 18576 characters, so a need of 18577 is one too many and
  // takes one step of 1024, to 9216. A window equal to the declared length stays as it is, and so
  // does a window of 0, however much is needed.
  struct Case {
    ctxwin::Settings settings;
    int64_t need;
    int64_t want;
  } cases[] = {
      {s(8192, 32768), 25000, 11264},  // 4 × (11264 − 2816 − 1500) = 27792; 10240 gives 24720
      {s(8192, 32768), 18577, 9216},  {s(8192, 32768), 200000, 32768},  // more than the declared length holds: all of it
      {s(4096, 8192), 17489, 8192},   {s(8192, 8192), 50000, 8192},    {s(0, 8192), 50000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GrownWindow(c.settings, c.need), c.want) << c.need;
    // Only a result strictly between the two lengths is the smallest that fits. One capped at the
    // declared length may still be too small, and one that did not grow was not searched for, so
    // the two bounds below would not hold for them.
    if (c.want > c.settings.ContextWindow && c.want < c.settings.Advertised) {
      EXPECT_GE(ctxwin::EffectiveBudgetChars(c.want, 0), c.need);
      // One step less must be too small, which proves that the growth stopped at the first window
      // that fits.
      EXPECT_LT(ctxwin::EffectiveBudgetChars(c.want - 1024, 0), c.need);
    }
  }
}

TEST(History, DropSummarizedByIdThenByPairs) {
  // Rows with just an id and a role are enough here, since the cut is found by id or by counting
  // answers and not from the text.
  auto mk = [](std::vector<std::pair<std::string, std::string>> rows) {
    std::vector<session::Message> out;
    for (auto& [id, role] : rows) out.push_back(session::Message{.ID = id, .Role = role});
    return out;
  };
  // Three answers, b, d and f, and a last question without one, so a count of pairs can be met
  // exactly or overshot.
  auto kept = mk({{"a", "user"},
                  {"b", "assistant"},
                  {"c", "user"},
                  {"d", "assistant"},
                  {"e", "user"},
                  {"f", "assistant"},
                  {"g", "user"}});
  struct Case {
    // The second value is the pair count and the fourth the id covered through. Id "c" drops a, b
    // and c and leaves 4, although the pair count is 0. With an unknown id, 3 pairs drop
    // everything through the third answer, f, and leave only g.
    session::HistorySummary s;
    std::size_t left;
  } cases[] = {
      {{"x", 0, "m", "c"}, 4},     // through its id
      {{"x", 3, "m", "gone"}, 1},  // an id no longer kept falls back to pairs
      {{"x", 4, "m", ""}, 7},      // more pairs than answers: nothing dropped
      {{"x", 0, "m", ""}, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(DropSummarized(kept, c.s).size(), c.left) << c.s.PairCount;
}

TEST_F(HistoryTest, FillCheckCountsUncoveredBytesStrictly) {
  // Only the two messages of 4000 count: the system row of 500 and the turn's own 9000 are left
  // out. That makes 8000, exactly 0.8 × 10000, which is not yet over the threshold.
  ASSERT_TRUE(store_->AddMessage("f", "m-1", "user", std::string(4000, 'a'), ""));
  ASSERT_TRUE(store_->AddMessage("f", "m-2", "assistant", std::string(4000, 'b'), ""));
  ASSERT_TRUE(store_->AddMessage("f", "m-3", "system", std::string(500, 'c'), ""));
  ASSERT_TRUE(store_->AddMessage("f", "m-now", "user", std::string(9000, 'd'), ""));
  ctxwin::Settings s;
  s.BudgetChars = 10000;
  EXPECT_FALSE(ContextFillExceeded(store_.get(), 0.8, "f", "m-now", s));  // 8000 bytes
  // One blank character brings the sum to 8001. The replay would skip this row, but the fill check
  // counts it.
  ASSERT_TRUE(store_->AddMessage("f", "m-4", "tool", " ", ""));           // blanks count too
  EXPECT_TRUE(ContextFillExceeded(store_.get(), 0.8, "f", "m-now", s));
  // A threshold of 0 turns the check off; otherwise any history at all would exceed it. A budget
  // of 0 does the same below.
  EXPECT_FALSE(ContextFillExceeded(store_.get(), 0, "f", "m-now", s));
  s.BudgetChars = 0;
  EXPECT_FALSE(ContextFillExceeded(store_.get(), 0.8, "f", "m-now", s));
  // Covered messages leave the sum.
  s.BudgetChars = 10000;
  // An extractive summary takes its messages out of the fill sum, although the replay treats such
  // a summary as covering nothing.
  session::CompactionJob job{.ID = "j",
                             .SessionID = "f",
                             .DeltaFromSeq = 1,
                             .DeltaThroughSeq = 1,
                             .TargetMessageID = "m-1",
                             .SourceHash = "h",
                             .Model = "extractive"};
  ASSERT_TRUE(store_->CreateCompactionJob(job));
  ASSERT_TRUE(store_->CommitSummaryVersion(job, session::SummaryVersion{.ID = "v",
                                                                        .CoversFromSeq = 1,
                                                                        .CoversThroughSeq = 1,
                                                                        .CoveredThroughMessageID = "m-1",
                                                                        .Summary = "s",
                                                                        .SourceHash = "h",
                                                                        .Model = "extractive"}));
  // With m-1 covered, 4000 bytes of m-2 and the blank of m-4 are left: 4001, under the threshold
  // of 8000.
  EXPECT_FALSE(ContextFillExceeded(store_.get(), 0.8, "f", "m-now", s));
}

// Checks how the manifest compares the replayed sequence numbers with the summary's coverage, for
// a package that is sent as it is and for a harness's.
TEST_F(HistoryTest, ManifestRangeChecks) {
  Fill("s", 44);
  Summarize("s", 40, "summariser");
  // The leading system message has no id, so it adds nothing to the replayed ranges; the others
  // carry the ids Fill stored, from which their sequence numbers are looked up.
  auto pkg = [](std::vector<int> seqs) {
    std::vector<provider::Message> msgs{Msg("system", "sys")};
    for (int i : seqs) msgs.push_back(Msg(i % 2 ? "user" : "assistant", "t", 0, "s-m-" + std::to_string(i)));
    return msgs;
  };
  // Coverage ends at 40, so a joined replay starts at 41. Starting at 43 leaves 41 and 42 missing;
  // 39 and 40 are duplicates because the summary already holds them; a second 41 is a duplicate
  // within the package. Rows after the last replayed one are not reported: 39 to 41 gives nothing
  // missing, although the current message is 44.
  struct Case {
    const char* name;
    std::vector<int> raw;
    Json dup, missing;
  } cases[] = {
      {"gap before the replay", {43, 44}, Json::array(), Json{41, 42}},
      {"replayed although covered", {39, 40, 41}, Json{39, 40}, Json::array()},
      {"replayed twice", {41, 42, 41}, Json{41}, Json::array()},
      {"joined", {41, 42, 43, 44}, Json::array(), Json::array()},
  };
  for (const auto& c : cases) {
    auto msgs = pkg(c.raw);
    // Messages is a plain pointer, so msgs has to outlive the call. KnownSeq is left unset, which
    // sends each lookup to the store.
    ManifestInput in{.SessionID = "s",
                     .MessageID = "s-m-44",
                     .SystemPrompt = "sys",
                     .Owner = "tovrani_managed",
                     .Messages = &msgs,
                     .DispatchMode = "stateless_full_context"};
    Json f = ContextManifestFields(store_.get(), in);
    EXPECT_EQ(f["duplicate_seq"], c.dup) << c.name;
    EXPECT_EQ(f["missing_seq"], c.missing) << c.name;
    EXPECT_EQ(f["coverage_through_seq"], 40) << c.name;
    EXPECT_EQ(f["summary_version_id"], "v1") << c.name;
    EXPECT_EQ(f["current_seq"], 44) << c.name;
  }

  // A harness's package is not validated beyond duplicates inside it.
  auto msgs = pkg({39, 39});
  ManifestInput h{.SessionID = "s",
                  .SystemPrompt = "sys",
                  .Owner = "cli_native",
                  .Messages = &msgs,
                  .DispatchMode = "pre_transport",
                  .Validated = false};
  Json f = ContextManifestFields(store_.get(), h);
  // The repeated 39 is reported once. No gap or overlap with the summary is judged here, because
  // the harness still changes the package.
  EXPECT_EQ(f["duplicate_seq"], Json{39});
  EXPECT_EQ(f["ranges_validated"], false);
  EXPECT_EQ(f["ranges_not_validated_reason"], "pre-transport package; the harness reduces it before dispatch");

  // No history: null raw lists and no range ends.
  auto bare = pkg({});
  ManifestInput e{.SessionID = "s", .MessageID = "s-m-44", .SystemPrompt = "sys", .Messages = &bare};
  Json g = ContextManifestFields(store_.get(), e);
  // A package of only a system row gives null rather than an empty list, and the range ends are
  // absent rather than 0, so a reader of the manifest must allow for both.
  EXPECT_TRUE(g["raw_seq"].is_null());
  EXPECT_TRUE(g["raw_message_ids"].is_null());
  EXPECT_FALSE(g.contains("raw_from_seq"));
}

// Pins the exact bytes behind each hash: a change in field order, separators or spacing changes
// hashes and ids for the same package.
TEST(Manifest, HashesAndIdFollowTheBytes) {
  std::vector<provider::Message> a{Msg("system", "sys"), Msg("user", "hi")};
  std::vector<provider::Message> b{Msg("system", "sys"), Msg("user", "hello")};
  provider::ToolDef t;
  t.Function.Name = "f";
  t.Function.Description = "d";
  // The space after the comma is missing from the bytes hashed below, while the keys keep their
  // order: the schema is encoded again compactly, not copied as text.
  t.Function.Parameters = R"({"type":"object", "properties":{}})";
  std::vector<provider::ToolDef> tools{t};
  ManifestInput in{.SystemPrompt = "sys", .Owner = "tovrani_managed", .Messages = &a, .Tools = &tools};
  // A null store is accepted here: with no session and no message ids there is nothing to look up.
  Json fa = ContextManifestFields(nullptr, in);
  Json fa2 = ContextManifestFields(nullptr, in);
  in.Messages = &b;
  Json fb = ContextManifestFields(nullptr, in);
  EXPECT_EQ(fa["payload_hash"], fa2["payload_hash"]);
  EXPECT_NE(fa["payload_hash"], fb["payload_hash"]);
  // The two packages differ only in the user's text, so the hashes of the system prompt, the tools
  // and the stable prefix must not move with it.
  for (const char* k : {"system_hash", "tools_hash", "stable_prefix_hash"}) EXPECT_EQ(fa[k], fb[k]) << k;
  const std::string payload = fa["payload_hash"];
  // The id is 24 characters of the payload hash, taken after its first seven, so equal payloads
  // get equal ids.
  EXPECT_EQ(fa["manifest_id"], "ctx-" + payload.substr(7, 24));
  // Each part is followed by a zero byte; the tools in field order, the schema as given.
  EXPECT_EQ(fa["system_hash"], DigestBytes({"sys"}));
  EXPECT_EQ(
      fa["tools_hash"],
      DigestBytes(
          {R"([{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{}}}}])"}));
  EXPECT_EQ(
      fa["payload_hash"],
      DigestBytes(
          {"sys",
           R"([{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{}}}}])",
           R"([{"role":"system","content":"sys"},{"role":"user","content":"hi"}])"}));
  in.Tools = nullptr;
  // A package without tools is hashed as the text null, not as an empty list or as nothing.
  EXPECT_EQ(ContextManifestFields(nullptr, in)["tools_hash"], DigestBytes({"null"}));
  EXPECT_FALSE(fa.contains("current_seq"));
}

// ---------------------------------------------------------------- awareness

TEST(Awareness, HostBlockAndPlacement) {
  TempDir dir;
  auto os =
      dir.File("os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Old\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  // This holds only for a build on that system and architecture, and the host strings below end in
  // the same text.
  EXPECT_EQ(BuildPlatform(), "linux/amd64");
  // The file names PRETTY_NAME twice and the last one wins. A missing file or an empty name leaves
  // just the platform, without brackets.
  EXPECT_EQ(HostOSFrom(os), "Debian GNU/Linux 12 (bookworm) (linux/amd64)");
  EXPECT_EQ(HostOSFrom(dir.path() + "/missing"), "linux/amd64");
  EXPECT_EQ(HostOSFrom(dir.File("empty", "PRETTY_NAME=\"\"\n")), "linux/amd64");

  // The shell is cut to the last part of its path and the root is trimmed of blanks.
  std::string block = AwarenessBlock("H", "/usr/bin/zsh", "  /p  ", "qwen3:4b", 32768);
  EXPECT_EQ(block,
            "Environment: Tovrani on H \u00b7 shell zsh \u00b7 project root /p \u00b7 model qwen3:4b, context window "
            "32768 tokens. Your training data has a cutoff; the current date and time are stamped at the end of every "
            "user message as [YYYY-MM-DD HH:MM TZ] \u2014 trust the stamps and your tools over memory for anything "
            "time-dependent.");
  // An empty shell, an empty root and a window of 0 each leave out their part together with its
  // separator.
  EXPECT_TRUE(base::HasPrefix(AwarenessBlock("H", "", "", "m", 0), "Environment: Tovrani on H \u00b7 model m. Your"));
  EXPECT_EQ(WithAwareness("sys", "B"), "sys\n\nB");
  EXPECT_EQ(WithAwareness(" \n", "B"), "B");
  // A prompt that already holds an environment line comes back unchanged, so the block is not
  // added twice; a blank prompt, above, gives the block alone with no leading empty lines.
  EXPECT_EQ(WithAwareness("see Environment: x", "B"), "see Environment: x");
}

TEST(Awareness, Stamps) {
  const date::time_zone* berlin = StampZone(" Europe/Berlin ");
  ASSERT_NE(berlin, nullptr);
  EXPECT_EQ(berlin->name(), "Europe/Berlin");
  // Which zone this is depends on the machine running the test, so only its presence can be
  // checked.
  EXPECT_NE(StampZone("Not/AZone"), nullptr);  // the local zone
  // 2026-03-03 20:05:30 UTC is 21:05 in Central European Time.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1772568330));
  // A stamp already at the end is kept whatever its date, so stamping twice changes nothing. It
  // counts as one only after an empty line and with a zone that looks like one: +0530 passes,
  // while seven letters or a single line break do not, and a second stamp is added.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"hi", "hi\n\n[2026-03-03 21:05 CET]"},
      {"hi\n\n[2026-03-03 21:05 CET]", "hi\n\n[2026-03-03 21:05 CET]"},
      {"x\n\n[2020-01-01 00:00 +0530]", "x\n\n[2020-01-01 00:00 +0530]"},
      {"hi\n\n[2026-03-03 21:05 ABCDEFG]", "hi\n\n[2026-03-03 21:05 ABCDEFG]\n\n[2026-03-03 21:05 CET]"},
      {"hi\n[2026-03-03 21:05 CET]", "hi\n[2026-03-03 21:05 CET]\n\n[2026-03-03 21:05 CET]"},
  };
  for (const auto& c : cases) EXPECT_EQ(StampTurn(c.in, t, berlin), c.out);
  EXPECT_EQ(StampTurn("a", t, StampZone("UTC")), "a\n\n[2026-03-03 20:05 UTC]");

  // The quarter second is dropped from the stamp, a time of 0 means the message cannot be stamped,
  // and the assistant's message stays bare although its time is known.
  std::vector<provider::Message> hist{Msg("user", "q", 1772568330.25), Msg("user", "unknown time", 0),
                                      Msg("assistant", "a", 1772568330)};
  auto stamped = StampHistory(hist, berlin);
  EXPECT_EQ(Contents(stamped), (std::vector<std::string>{"q\n\n[2026-03-03 21:05 CET]", "unknown time", "a"}));
  // The stamped list is a copy, so the caller's history keeps its plain text.
  EXPECT_EQ(hist[0].Content, "q");
}

TEST(TurnSkill, SectionsAndCaps) {
  // Knows only the exact name "deploy" and gives an empty text for others, so the padded name
  // below is found only because it is trimmed first.
  auto content = [](const std::string& n) { return n == "deploy" ? std::string("  steps \n") : std::string(); };
  EXPECT_EQ(TurnSkillBody(" deploy ", content), "steps");
  // An empty function gives an empty body; calling it would throw.
  EXPECT_EQ(TurnSkillBody("deploy", nullptr), "");
  EXPECT_EQ(TurnSkillSectionFromBody("deploy", "steps", 2000),
            "\n\n## Skill invoked for this message: /deploy\nThe user chose this skill from the composer for this "
            "message. Follow it now; the text after the skill name in the user's message is the input it applies "
            "to.\n\nsteps\n");
  EXPECT_EQ(TurnSkillSectionFromBody("gone", "", 2000),
            "\n\n## Skill invoked for this message: /gone\nThe user chose this skill from the composer, but it is not "
            "among the installed skills. Tell the user plainly that /gone was not found, then answer the message as "
            "well as you can without it.\n");
  // Without a name there is no section at all, not even the one for a skill that was not found,
  // though a body is given.
  EXPECT_EQ(TurnSkillSectionFromBody("  ", "x", 10), "");
  // 2500 bytes under a cap of 2000, the cut falling inside a two-byte character.
  std::string body = std::string(1999, 'a') + "\u00e9" + std::string(499, 'b');
  std::string sec = TurnSkillSectionFromBody("big", body, 2000);
  // The 2500 bytes are 1999 + 2 + 499. A cut at 2000 would split the two-byte character, so it
  // moves back to 1999, and 2500 − 1999 = 501 are reported as omitted: the note counts bytes.
  EXPECT_NE(sec.find(std::string(1999, 'a') +
                     "\n[\u2026501 chars of skill big omitted \u2014 skill_load(\"big\") for the rest]\n"),
            std::string::npos);

  // The window sets a tier and the configured cap can only lower it: 131072 allows 6000, which
  // 20000 does not raise but 1000 cuts to 1000. A configured value of 0 or less sets no limit of
  // its own, 32767 is still in the 3000 tier, and an unknown window of 0 gets the smallest, 2000.
  struct Cap {
    int configured;
    int64_t window;
    int want;
  } caps[] = {{20000, 8192, 2000},  {0, 16384, 3000}, {20000, 131072, 6000},
              {1000, 131072, 1000}, {-5, 0, 2000},    {20000, 32767, 3000}};
  for (const auto& c : caps) EXPECT_EQ(ScaffoldFileCapFor(c.configured, c.window), c.want) << c.window;

  // Blanks, letter case and the part after the colon do not matter, but the "-cli" does: plain
  // "claude" below is not a command-line agent.
  EXPECT_EQ(HarnessOfModel(" Claude-CLI:opus"), "claude");
  EXPECT_EQ(HarnessOfModel("codex-cli"), "codex");
  EXPECT_EQ(HarnessOfModel("claude"), "");
}

TEST(LeanReplay, DedupeCapAndNearBudget) {
  // Has the same role and text as an earlier answer but also a tool call, so it must survive:
  // dropping it would leave the tool result after it without its call.
  provider::Message call = Msg("assistant", "a");
  call.ToolCalls.push_back(provider::ToolCall{});
  auto d = DedupeLeanReplay({Msg("user", "q"), Msg("assistant", "a"), Msg("user", "q"), call, Msg("tool", "q")});
  // Only the second user "q" goes. The tool message with the same text stays.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[2].ToolCalls.size(), 1u);
  EXPECT_EQ(d[3].Role, "tool");

  struct Case {
    int cap;
    std::size_t left;
    int dropped;
  } cases[] = {{10, 2, 1}, {3, 0, 3}, {17, 3, 0}, {0, 3, 0}};
  // The texts are 8, 5 and 4 characters long, counted from the newest. A cap of 10 takes 4 + 5 = 9
  // and has no room for the 8; a cap of 3 cannot take even the newest, so nothing is left; 17 fits
  // exactly; 0 sets no cap.
  for (const auto& c : cases) {
    auto [kept, dropped] = CapLeanReplay({Msg("user", "12345678"), Msg("user", "12345"), Msg("user", "1234")}, c.cap);
    EXPECT_EQ(kept.size(), c.left) << c.cap;
    EXPECT_EQ(dropped, c.dropped) << c.cap;
  }

  auto bg = base::Context::Background();
  // Without a deadline only the count decides: 40 of 50 is the first to be near, at four fifths. A
  // limit as small as 2 is not reported even when used up.
  EXPECT_TRUE(NearBudget(bg, 40, 50));
  EXPECT_FALSE(NearBudget(bg, 39, 50));
  EXPECT_FALSE(NearBudget(bg, 2, 2));
  auto [soon, cancel_soon] = base::WithTimeout(bg, 90s);
  // With 90 seconds left the deadline alone is enough, although nothing of the count is used; ten
  // minutes, below, is not yet near.
  EXPECT_TRUE(NearBudget(soon, 0, 50));
  auto [later, cancel_later] = base::WithTimeout(bg, 10min);
  EXPECT_FALSE(NearBudget(later, 2, 2));
  cancel_soon();
  cancel_later();
}

}  // namespace
}  // namespace tovrani::chat
