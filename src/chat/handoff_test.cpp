// The handoff from a command-line agent: the split, the texts, and whole handoffs over a real
// session store with the agent's export faked at the runtime seam and author models served by
// the fake model server.
#include <atomic>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "chat/chat.hpp"
#include "chat/compaction.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/test_support.hpp"
#include "harness/harness.hpp"
#include "runtime/cli/cli.hpp"

namespace tovrani::chat {
namespace {

using Json = base::json::Json;
using tovrani::testing::TempDir;

// The id follows from the number, so Row(7, ...) is "m-7" and a test can name the rows it expects.
// Fields not set here keep their defaults.
session::Message Row(int64_t seq, std::string role, std::string content) {
  session::Message m;
  m.Seq = seq;
  m.ID = "m-" + std::to_string(seq);
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Pins down when splitHandoffRows splits at all. The newest three rows are set aside, and the rows
// before them are covered once there are five of them or they hold 4000 bytes. Otherwise nothing
// is covered and the whole list comes back as the tail.
TEST(Handoff, SplitLeavesThreeRowsVerbatim) {
  auto rows = [](int n, std::size_t bytes) {
    std::vector<session::Message> out;
    for (int i = 1; i <= n; ++i) out.push_back(Row(i, i % 2 ? "user" : "assistant", std::string(bytes, 'x')));
    return out;
  };
  struct Case {
    const char* name;
    int n;
    std::size_t bytes;
    std::size_t covered, tail;
  };
  // Eight rows leave 8 - 3 = 5 to cover, which is enough at any size shown, here 50 bytes. Six
  // rows leave three short ones, so all six stay. Seven rows leave four, where size decides: 4 x
  // 1000 = 4000 bytes splits, 4 x 999 = 3996 does not. Three large rows have nothing before the
  // tail to cover.
  for (const auto& c : std::vector<Case>{{"eight rows", 8, 10, 5, 3},
                                         {"six short rows", 6, 10, 0, 6},
                                         {"four covered rows at 4000 bytes", 7, 1000, 4, 3},
                                         {"four covered rows under 4000 bytes", 7, 999, 0, 7},
                                         {"three rows", 3, 5000, 0, 3}}) {
    auto s = splitHandoffRows(rows(c.n, c.bytes));
    EXPECT_EQ(s.covered.size(), c.covered) << c.name;
    EXPECT_EQ(s.tail.size(), c.tail) << c.name;
  }
}

TEST(Handoff, Texts) {
  // A blank baseline adds no headings: the export comes back alone, even though a covered-through
  // number is given.
  EXPECT_EQ(mergeHandoffBaseline("  ", 4, "exp"), "exp");
  EXPECT_EQ(mergeHandoffBaseline("- base", 4, "exp"),
            "EARLIER IN THIS SESSION (Tovrani summary, through message 4):\n- base\n\nCONTINUED (exported by the "
            "source CLI from its own native context):\nexp");
  session::CLIHandoffSnapshot snap;
  snap.Summary = "S";
  snap.Author = "tovrani:w";
  snap.Coverage = "tovrani_transcript_only";
  // The package is one summary message followed by the tail rows, which keep their ids. With
  // transcript-only coverage the text names the author and warns about what the stored transcript
  // lacks.
  auto p = materializeCLIHandoff({Row(7, "user", "q")}, snap);
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[0].Content,
            "Earlier conversation summary for this session:\nS\nThis summary was written by tovrani:w from Tovrani's "
            "stored transcript, NOT by the source CLI \u2014 so anything the source compacted away internally is not "
            "represented here. Use session_recall for exact earlier text. The exact latest messages follow verbatim.");
  EXPECT_EQ(p.messages[1].ID, "m-7");
  // The wording follows Coverage and not Author: Author still holds "tovrani:w" here, yet the text
  // credits the source CLI.
  snap.Coverage = "source_native";
  EXPECT_EQ(materializeCLIHandoff({}, snap).messages[0].Content,
            "Earlier conversation summary for this session:\nS\nThis summary was exported by the source CLI (it covers "
            "that CLI's own native context). The exact latest messages follow verbatim.");
  // A blank summary produces no summary message, so with no tail rows the package is empty instead
  // of holding a header over nothing.
  snap.Summary = " ";
  EXPECT_TRUE(materializeCLIHandoff({}, snap).messages.empty());

  base::Error plain("export failed");
  EXPECT_EQ(handoffDetail(plain), "export failed");
  // The attached detail wins over the error's own message and is still found through a Wrap. A
  // detail of blanks counts as absent, so the last check gets the message "x" back.
  base::Error detailed = base::Error("claude export: exit 1").WithDetail(provider::HandoffDetail{"stderr: quota"});
  EXPECT_EQ(handoffDetail(base::Wrap("outer", detailed)), "stderr: quota");
  EXPECT_EQ(handoffDetail(base::Error("x").WithDetail(provider::HandoffDetail{"  "})), "x");
}

// A handoff over a real store: the engine reads its settings from the data folder's tovrani.json,
// and the agent's export comes through the runtime seam.
class HandoffRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<TempDir>(); }
  // The harness goes first because it was wired to the fake server's URL and the data folder; the
  // folder goes last. Tests also call this in mid-body, followed by SetUp and Start, to begin
  // again with nothing stored.
  void TearDown() override {
    h_.reset();
    fake_.reset();
    dir_.reset();
  }

  // The order of steps matters: the settings file must exist before the engine reads it, the
  // server must run before its URL is put in the options, and the agents can be replaced only once
  // Wire has built the resolver. It returns void because gtest's ASSERT macros need that.
  void Start(const Json& settings, std::function<base::Result<std::string>(const std::string& thread)> exporter,
             const Json& script = Json::object()) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_->path() + "/tovrani.json", base::json::Marshal(settings)));
    auto fake = fakes::FakeModelServer::Start(script);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    harness::Options o;
    o.DataDir = dir_->path();
    o.FakeURL = fake_->URL();
    // The lambda owns its own auth::Store and loads from it on each call, so nothing here has to
    // outlive Start for the settings to be read.
    o.Settings = [store = auth::Store(dir_->path(), dir_->path() + "/secret.key")] { return store.Load(); };
    auto h = harness::Wire(o);
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    runtime::cli::Runtimes hooks;
    // Captures the fixture for its counters and a copy of the exporter, since the hook runs long
    // after Start has returned.
    hooks.Export = [this, exporter](const base::Context&, const std::string&, const std::string& thread,
                                    const std::vector<runtime::Message>& tail,
                                    runtime::cli::Config) -> base::Result<std::string> {
      // Counted before the exporter runs, so a failing export counts as well.
      ++exports_;
      last_tail_ = tail.size();
      return exporter(thread);
    };
    h_->Resolver->CLIAgents = std::make_shared<runtime::cli::Agents>(runtime::cli::HostHooks{}, hooks);
  }

  // n exchanges; the last answer from the agent with the given thread.
  void Seed(int pairs, const std::string& thread, const std::string& model = "claude-cli",
            const std::string& harness_name = "claude") {
    // One counter serves both roles: exchange i gets "m-(2i-1)" for the question and "m-(2i)" for
    // the answer. Seed(4, ...) therefore ends with the answer m-8, and rows a test adds afterwards
    // go on from m-9.
    int id = 0;
    for (int i = 1; i <= pairs; ++i) {
      ASSERT_TRUE(h_->Store->AddMessage("s", "m-" + std::to_string(++id), "user", "question " + std::to_string(i), ""));
      session::MessageAttr a;
      // Earlier answers are stored with empty attributes; only the last one names an agent and its
      // thread, which is the row a handoff starts from.
      if (i == pairs) a = session::MessageAttr{model, "cli", harness_name, thread, ""};
      ASSERT_TRUE(h_->Store->AddMessageAttr("s", "m-" + std::to_string(++id), "assistant",
                                            "answer " + std::to_string(i), "", a));
    }
  }

  // A failed result means the handoff went wrong, while a successful result holding no value means
  // none was needed; tests check the two separately. The default target "m2" differs from the
  // seeded "claude-cli", so a handoff is due.
  base::Result<std::optional<preparedCLIHandoff>> Prepare(const std::string& model = "m2") {
    return CompactionOps::prepareCLIHandoff(*h_->Engine, base::Context::Background(), "s", "", model, "chat-1");
  }

  // Reads the backlog of a fresh subscription, so a second call lists the earlier events again.
  // That lets a test show that nothing was published by comparing counts. The second value is the
  // event's "error" text, or empty when it has none.
  std::vector<std::pair<std::string, std::string>> Events() {
    std::vector<std::pair<std::string, std::string>> out;
    auto sub = h_->Bus->Subscribe("cli.handoff.");
    for (const auto& ev : sub.Backlog) {
      const Json* err = ev.Get("error");
      out.emplace_back(ev.Topic, err && err->is_string() ? err->get<std::string>() : "");
    }
    sub.Cancel();
    return out;
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<harness::Harness> h_;
  // Neither SetUp nor TearDown resets this or last_tail_, so within one test they carry on over a
  // restart.
  std::atomic<int> exports_{0};
  std::size_t last_tail_ = 0;
};

TEST_F(HandoffRun, WhenNoHandoffIsMade) {
  Start(Json::object(), [](const std::string&) { return std::string("x"); });
  Seed(4, "th-1");
  auto same = Prepare("claude-cli");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);  // the same agent keeps its own context
  ASSERT_TRUE(h_->Store->AddMessage("s", "m-9", "user", "more", ""));
  // Stored without attributes, this becomes the latest answer and hides m-8, the agent's answer,
  // from the decision.
  ASSERT_TRUE(h_->Store->AddMessage("s", "m-10", "assistant", "plain answer", ""));
  auto plain = Prepare();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);  // the last answer came from no agent
  // Both cases were settled before the export hook was reached.
  EXPECT_EQ(exports_, 0);
}

TEST_F(HandoffRun, SourceExportCoversAllButTheTail) {
  // The exporter repeats the thread id, so the summary text proves that the thread stored with the
  // last answer was the one asked.
  Start(Json::object(), [](const std::string& thread) { return "exported summary of " + thread; });
  Seed(4, "th-1");
  auto got = Prepare();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  const auto& snap = (*got)->snapshot;
  EXPECT_EQ(snap.Status, "ready");
  EXPECT_EQ(snap.Author, "source_cli");
  EXPECT_EQ(snap.Coverage, "source_native");
  // Eight rows split into five covered and three kept: the snapshot covers through 5, m-6 to m-8
  // are the tail, and the package holds one summary plus three rows, four messages.
  EXPECT_EQ(snap.CoversThroughSeq, 5);
  EXPECT_EQ(snap.ExcludedTailIDs, (std::vector<std::string>{"m-6", "m-7", "m-8"}));
  EXPECT_EQ(last_tail_, 3u);
  ASSERT_EQ((*got)->messages.size(), 4u);
  EXPECT_EQ((*got)->messages[0].Content,
            "Earlier conversation summary for this session:\nexported summary of th-1\nThis summary was exported by "
            "the source CLI (it covers that CLI's own native context). The exact latest messages follow verbatim.");
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, std::string>>{
                          {"cli.handoff.requested", ""}, {"cli.handoff.authored", ""}, {"cli.handoff.ready", ""}}));

  // The same rows again: the stored snapshot, without an export or an event.
  auto again = Prepare();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->snapshot.ID, snap.ID);
  EXPECT_EQ(exports_, 1);
  EXPECT_EQ(Events().size(), 3u);

  // An unanswered message later: the unchanged thread's export is reused with a longer tail.
  ASSERT_TRUE(h_->Store->AddMessage("s", "m-9", "user", "still there?", ""));
  auto reused = Prepare();
  ASSERT_TRUE(reused && *reused);
  EXPECT_EQ(exports_, 1);
  // The boundary stays where the export left it. A new split of nine rows would cover six and put
  // m-6 under a summary that was written without it; instead the tail grows from three rows to
  // four.
  EXPECT_EQ((*reused)->snapshot.ExcludedTailIDs, (std::vector<std::string>{"m-6", "m-7", "m-8", "m-9"}));
  // The handoff succeeded, yet its ready event uses the "error" field to carry the note about the
  // reuse.
  EXPECT_EQ(Events().back(),
            std::make_pair(std::string("cli.handoff.ready"),
                           std::string("reused the existing export \u2014 the source CLI thread has not advanced (no "
                                       "re-summarization)")));
}

TEST_F(HandoffRun, AuthorPolicies) {
  // Answers requests for the model "writer", the name the settings below use for the author. The
  // summary is wrapped in tags, as a model's reply would be.
  const Json author_reply = Json{{"match", {{"model", "writer"}}},
                                 {"events",
                                  {{{"text",
                                     "<summary>\n- The user asked four questions about tea\n- The "
                                     "agent answered every one of them</summary>"}}}}};
  struct Case {
    const char* name;
    Json settings;
    std::string error;         // empty: success
    std::string author;        // expected Author on success
    std::string first_detail;  // of the first cli.handoff.authored
  };
  // The first two rows differ only in the setting that supplies the fallback model:
  // handoff_author_model or summary_model. The third shows that with neither, the missing
  // configuration is reported and not the export's failure. With no setting at all the source is
  // the only author, so its error comes back unchanged.
  const std::vector<Case> cases = {
      {"auto falls back to the author model",
       {{"handoff_author", "auto"}, {"handoff_author_model", "writer"}},
       "",
       "tovrani:writer",
       "source export failed (claude export: exit 1) \u2014 falling back to writer"},
      {"auto falls back to the summary model",
       {{"handoff_author", "auto"}, {"summary_model", "writer"}},
       "",
       "tovrani:writer",
       "source export failed (claude export: exit 1) \u2014 falling back to writer"},
      {"auto without any author model",
       {{"handoff_author", "auto"}},
       "handoff_author is \"auto\" but no author model is configured",
       "",
       ""},
      {"a named author model", {{"handoff_author", "writer"}}, "", "tovrani:writer", ""},
      {"the source only", Json::object(), "claude export: exit 1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once, so each case first tears that down. Without a fresh folder
    // and harness, a snapshot or event of the previous case would show up in this one.
    TearDown();
    SetUp();
    Start(
        c.settings,
        [](const std::string&) -> base::Result<std::string> {
          // Message and detail differ on purpose: the fallback note expected above quotes "claude
          // export: exit 1", not "quota reached".
          return base::Fail(base::Error("claude export: exit 1").WithDetail(provider::HandoffDetail{"quota reached"}));
        },
        Json{{"replies", {author_reply, author_reply}}});
    Seed(4, "th-1");
    auto got = Prepare();
    auto events = Events();
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().first, "cli.handoff.failed");
      // A failed handoff has no snapshot, so the checks below would have nothing to read.
      continue;
    }
    ASSERT_TRUE(got && *got) << (got ? "none" : got.error().Message());
    const auto& snap = (*got)->snapshot;
    EXPECT_EQ(snap.Author, c.author);
    EXPECT_EQ(snap.Coverage, "tovrani_transcript_only");
    EXPECT_NE(snap.Summary.find("four questions about tea"), std::string::npos) << snap.Summary;
    EXPECT_NE((*got)->messages[0].Content.find("NOT by the source CLI"), std::string::npos);
    std::vector<std::string> authored;
    for (const auto& [topic, detail] : events) {
      if (topic == "cli.handoff.authored") authored.push_back(detail);
    }
    // A fallback publishes the authored event twice, first with the reason for leaving the source
    // and then with no error for the finished summary. A named author model never tries the
    // source, so it publishes one.
    if (c.first_detail.empty()) {
      EXPECT_EQ(authored, std::vector<std::string>{""});
    } else {
      EXPECT_EQ(authored, (std::vector<std::string>{c.first_detail, ""}));
    }
  }
}

TEST_F(HandoffRun, FailuresAndTheOverlongExport) {
  Start(Json::object(), [](const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error("claude export: exit 1").WithDetail(provider::HandoffDetail{"quota reached"}));
  });
  // The last answer has an agent but no thread. The exporter would fail too, so the expected text
  // shows that the missing thread is reported first.
  Seed(4, "");
  auto no_thread = Prepare();
  ASSERT_FALSE(no_thread);
  EXPECT_EQ(no_thread.error().Message(), "source CLI message m-8 has no native thread checkpoint");

  TearDown();
  SetUp();
  Start(Json::object(), [](const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error("claude export: exit 1").WithDetail(provider::HandoffDetail{"quota reached"}));
  });
  Seed(4, "th-1");
  auto failed = Prepare();
  ASSERT_FALSE(failed);
  auto row = h_->Store->ActiveCLIHandoffSnapshot("s");
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);  // a failed snapshot is never in effect
  // The table is read directly because the lookup above leaves a failed snapshot out. The row
  // keeps the error's detail, "quota reached", and not its message.
  auto rows = h_->Store->DB()->Query("SELECT status, error_text FROM cli_handoff_snapshots");
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].Text(std::size_t{0}), "failed");
  EXPECT_EQ((*rows)[0].Text(std::size_t{1}), "quota reached");

  // 1500 words over a 1200-word budget with no model to shrink them: kept verbatim, no event.
  TearDown();
  SetUp();
  std::string long_export;
  // Gives 1500 words in 3000 bytes, ending in a space. The comparison with the stored summary is
  // exact, so it also shows that this last space is not trimmed.
  for (int i = 0; i < 1500; ++i) long_export += "w ";
  Start(Json::object(), [long_export](const std::string&) { return long_export; });
  Seed(4, "th-1");
  auto kept = Prepare();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->snapshot.Summary, long_export);
  EXPECT_EQ(Events().size(), 3u);
}

}  // namespace
}  // namespace tovrani::chat
