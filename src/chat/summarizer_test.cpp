// The summarizer: cleaning of replies, the budgets, secret redaction and the request ladder
// against a scripted backend.
#include <mutex>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "chat/chat.hpp"
#include "chat/compaction.hpp"

namespace tovrani::chat {
namespace {

using Json = base::json::Json;

session::Message Msg(int64_t seq, std::string role, std::string content) {
  session::Message m;
  m.Seq = seq;
  m.ID = "m-" + std::to_string(seq);
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(Summarizer, ExtractsTheSummaryFromTypicalReplies) {
  struct Case {
    const char* name;
    std::string reply, done_reason, want;
  };
  const std::vector<Case> cases = {
      {"think block then tagged bullets", "<think>let me see</think>\n<summary>\n- a\n- b\n</summary>", "stop",
       "- a\n- b"},
      {"the last tagged block wins", "<summary>- old one</summary> text <summary>- new one</summary>", "stop",
       "- new one"},
      {"an opening tag without its end", "intro\n<summary>\n- open fact\n- second fact", "stop",
       "- open fact\n- second fact"},
      {"reasoning lines then a bullet list",
       "Okay, first I read it.\nWe need to merge.\n- user likes tea\n- bot agreed", "stop",
       "- user likes tea\n- bot agreed"},
      {"a reply cut by the token cap loses its last line", "User asked for tea\nBot brewed it\nThen the ha", "length",
       "User asked for tea\nBot brewed it"},
      {"narrating bullets fall back to stripping the whole body",
       "The plan is set.\n- The user wants me to summarize the chat", "stop", "The plan is set."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractSummary(c.reply, c.done_reason).summary, c.want) << c.name;
  }
}

TEST(Summarizer, UnusableAndNarration) {
  std::string five = "tea was brewed and served";
  std::string long_body = five;
  for (int i = 0; i < 95; ++i) long_body += " word";
  EXPECT_TRUE(summaryIsUnusable(five, long_body));
  EXPECT_FALSE(summaryIsUnusable(five, five + " plus seven more words in it"));
  EXPECT_TRUE(summaryIsUnusable("", "x"));
  EXPECT_TRUE(summaryIsNarration("- I must summarize the chat for the user today please"));
  EXPECT_TRUE(summaryIsNarration("[12 m-12] USER: hello"));
  EXPECT_FALSE(summaryIsNarration("- The user chose PostgreSQL for the billing service"));
  EXPECT_TRUE(isSummaryMeta("3. then do this"));
  EXPECT_TRUE(isSummaryMeta("- Let's merge"));
}

TEST(Summarizer, SchemaReplies) {
  auto ok = parseSchemaBullets("Sure thing {\"bullets\": [\"- x is set\", \"y holds\"]}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "- x is set\n- y holds");
  EXPECT_FALSE(parseSchemaBullets("{\"bullets\": []}"));
  EXPECT_FALSE(parseSchemaBullets("not json"));
}

TEST(Summarizer, MergeFallbackKeepsNewLinesOnly) {
  const std::string prev = "- The user prefers **dark** roast coffee\n- ok";
  EXPECT_EQ(mergeFallback("- the user prefers dark roast COFFEE\n- ok\n- A brand new fact about the grinder", prev),
            prev + "\n- ok\n- A brand new fact about the grinder");
  EXPECT_EQ(mergeFallback("", ""), "");
  EXPECT_EQ(mergeFallback("  raw text only  ", ""), "raw text only");
  EXPECT_EQ(mergeFallback("", prev), prev);
}

TEST(Summarizer, Budgets) {
  EXPECT_EQ(summarizeInputBudgetChars(2048), 8000);
  EXPECT_EQ(summarizeInputBudgetChars(32768), 91748);
  EXPECT_EQ(summarizeInputBudgetChars(0), 22936);

  const std::string huge(5000, 'h');
  struct Case {
    const char* name;
    std::vector<session::Message> msgs;
    int64_t covered;
    int target;
    int64_t budget;
    int want;
    bool capped;
  };
  const std::vector<Case> cases = {
      {"huge third message moves the end back",
       {Msg(1, "user", "q"), Msg(2, "assistant", "a"), Msg(3, "user", huge), Msg(4, "assistant", "b")},
       0,
       3,
       1000,
       1,
       true},
      {"no earlier end: stays as planned", {Msg(1, "user", huge), Msg(2, "assistant", "a")}, 0, 1, 1000, 1, false},
      {"within budget", {Msg(1, "user", "q"), Msg(2, "assistant", "a")}, 0, 1, 1000, 1, false},
      {"no budget", {Msg(1, "user", huge), Msg(2, "assistant", "a")}, 0, 1, 0, 1, false},
      {"earlier end already covered",
       {Msg(1, "user", "q"), Msg(2, "assistant", "a"), Msg(3, "user", huge), Msg(4, "assistant", "b")},
       2,
       3,
       1000,
       3,
       false},
  };
  for (const auto& c : cases) {
    auto [got, capped] = capDeltaToBudget(c.msgs, c.covered, c.target, c.budget);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(capped, c.capped) << c.name;
  }
}

TEST(Summarizer, SecretsNeverLeaveForTheModelNorReachTheTextOnlySummary) {
  const std::vector<std::string> secrets = {
      "sk-proj_ABCDEFGHIJKLmnop",
      "Authorization: Bearer tok_live_1234567890",
      "authorization: basic dXNlcjpwYXNzd29yZA==",
      "\"api_key\": \"abcd1234efgh5678\"",
      "API-KEY=zzzzyyyyxxxx",
      "Authorization: 0123456789abcdef",
  };
  for (const auto& s : secrets) {
    std::string text = "before " + s + " after";
    std::string out = redactSecrets(text);
    EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << s;
    for (const char* part : {"ABCDEFGHIJKL", "tok_live", "dXNlcjpw", "abcd1234", "zzzzyyyy", "0123456789"}) {
      EXPECT_EQ(out.find(part), std::string::npos) << s << " → " << out;
    }
    EXPECT_EQ(summaryTranscript("", {Msg(1, "user", text)}).find(s), std::string::npos);
    EXPECT_EQ(extractiveSummary("", {Msg(1, "user", text)}).find(s), std::string::npos);
  }
  EXPECT_EQ(redactSecrets("a short sk-abc key"), "a short sk-abc key");
}

TEST(Summarizer, TranscriptAndTextOnlySummary) {
  EXPECT_EQ(summaryTranscript("", {Msg(42, "user", "hello")}), "[42 m-42] USER: hello\n\n");
  EXPECT_EQ(summaryTranscript("  prev  ", {Msg(1, "assistant", "x")}),
            "PREVIOUS COMMITTED SUMMARY:\n  prev  \n\nNEW CANONICAL MESSAGES TO MERGE:\n[1 m-1] ASSISTANT: x\n\n");
  std::string text = extractiveSummary("- earlier", {Msg(1, "user", std::string(1000, 'x')), Msg(2, "assistant", " ")});
  EXPECT_EQ(text, "- earlier\n\n--- Text-only summary (the summary model was unavailable) ---\n- USER: " +
                      std::string(400, 'x') + " \u2026(+600 characters in the full message, still on file)\n");
}

// A backend that answers from a list and records what it was asked.
class ScriptedProvider final : public provider::Provider, public provider::SchemaConstrainer {
 public:
  struct Answer {
    std::string content;
    std::string error;
  };
  std::vector<Answer> answers;
  bool schema = true;
  std::mutex mu;
  std::vector<std::pair<std::vector<provider::Message>, provider::ChatOptions>> asked;

  base::Result<provider::ChatResponse> Chat(const base::Context&, const std::string&,
                                            const std::vector<provider::Message>& messages,
                                            const std::vector<provider::ToolDef>&,
                                            provider::ChatOptions opts) override {
    std::lock_guard lk(mu);
    asked.emplace_back(messages, opts);
    Answer a = asked.size() <= answers.size() ? answers[asked.size() - 1] : Answer{"", "no more answers"};
    if (!a.error.empty()) return base::Fail(a.error);
    provider::ChatResponse r;
    r.Content = a.content;
    return r;
  }
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context&) override {
    return std::vector<provider::ModelInfo>{};
  }
  bool SupportsResponseSchema() const override { return schema; }
};

TEST(Summarizer, LadderFromSchemaToRawFallback) {
  struct Case {
    const char* name;
    std::vector<ScriptedProvider::Answer> answers;
    std::string want;
    std::string path;
    std::size_t calls;
  };
  const std::string good = "<summary>\n- The user set up the billing database\n- PostgreSQL 16 was chosen</summary>";
  const std::vector<Case> cases = {
      {"schema",
       {{"{\"bullets\": [\"fact one here\", \"fact two\"]}", ""}},
       "- fact one here\n- fact two",
       "schema",
       1},
      {"empty bullets fall to the tagged request",
       {{"{\"bullets\": []}", ""}, {good, ""}},
       "- The user set up the billing database\n- PostgreSQL 16 was chosen",
       "extract",
       2},
      {"plainer retry",
       {{"", "schema refused"}, {"Okay.", ""}, {"- The user set up the billing database today", ""}},
       "- The user set up the billing database today",
       "extract_retry",
       3},
      {"raw fallback keeps the previous summary when the raw text is all reasoning",
       {{"", "x"}, {"Okay.", ""}, {"Okay, here it is.", ""}},
       "- earlier fact",
       "raw_fallback",
       3},
  };
  for (const auto& c : cases) {
    auto prov = std::make_shared<ScriptedProvider>();
    prov->answers = c.answers;
    Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
    e.Prov = prov;
    std::string remembered;
    e.SetSchemaSupport = [&](const std::string&, const std::string& v) { remembered = v; };
    const std::string job = std::string("job-") + c.name;
    auto got = CompactionOps::summarizeIncremental(e, base::Context::Background(), job, "sum-" + job, "- earlier fact",
                                                   {Msg(1, "user", "hello")}, 0);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(CompactionOps::state(e).takeSummaryPath(job), c.path) << c.name;
    EXPECT_EQ(CompactionOps::state(e).takeSummaryPath(job), "unknown") << c.name;
    ASSERT_EQ(prov->asked.size(), c.calls) << c.name;
    EXPECT_EQ(remembered, c.path == "schema" ? "yes" : "no") << c.name;
    // Budget 0 means 1200 words and a cap of 2656 tokens; every request is system + user.
    for (const auto& [msgs, opts] : prov->asked) {
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[0].Content, kSummarySystem);
      EXPECT_NE(msgs[1].Content.find("Under 1200 words"), std::string::npos);
      EXPECT_EQ(opts.MaxTokens, 2656);
      EXPECT_FALSE(opts.Think);
    }
    EXPECT_EQ(prov->asked[0].second.ResponseSchema, kSummarySchema) << c.name;
    if (c.calls >= 2) {
      EXPECT_EQ(
          prov->asked[1].first[1].Content,
          "Below is the previous summary (if any) and the new messages. Merge them into one updated summary "
          "that keeps the key information and context.\nPut ONLY the summary between <summary> and </summary>, "
          "as Markdown bullets. Write nothing after </summary>. Under 1200 words.\n\n"
          "PREVIOUS COMMITTED SUMMARY:\n- earlier fact\n\nNEW CANONICAL MESSAGES TO MERGE:\n[1 m-1] USER: hello\n\n");
      EXPECT_TRUE(prov->asked[1].second.ResponseSchema.empty());
    }
  }
}

TEST(Summarizer, FreeTextErrorsEndTheCallAndTheModelIsRemembered) {
  auto prov = std::make_shared<ScriptedProvider>();
  prov->answers = {{"", "schema boom"}, {"", "free text boom"}};
  Engine e{ToolHintMap{}, std::make_shared<base::Timers>()};
  e.Prov = prov;
  auto got = CompactionOps::summarizeIncremental(e, base::Context::Background(), "j-err", "err-model", "", {}, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "free text boom");
  EXPECT_TRUE(CompactionOps::state(e).schemaUnsupported("err-model"));
  // The memory now skips the schema request.
  prov->asked.clear();
  prov->answers = {{"", "again"}};
  (void)CompactionOps::summarizeIncremental(e, base::Context::Background(), "j-err2", "err-model", "", {}, 100);
  ASSERT_EQ(prov->asked.size(), 1u);
  EXPECT_TRUE(prov->asked[0].second.ResponseSchema.empty());

  Engine none{ToolHintMap{}, std::make_shared<base::Timers>()};
  none.Resolve = [](const base::Context&,
                    const std::string&) -> base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> {
    return base::Fail("no such");
  };
  auto missing = CompactionOps::summarizeIncremental(none, base::Context::Background(), "j", "ghost", "", {}, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "summary model \"ghost\" unavailable: no such");
}

}  // namespace
}  // namespace tovrani::chat
