// Whole turns through the chatprobe driver as a child process, against the fake model server:
// compaction before a turn, the failure ladder down to the text-only summary, the handoff from
// a command-line agent, and a long tool-using turn that folds its own earlier steps.
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "chat/probe_test_util.hpp"
#include "fakes/test_support.hpp"
#include "procgroup/process.hpp"
#include "session/session.hpp"

namespace tovrani::chat {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Json;
using tovrani::testing::TempDir;

// Fixture for tests that drive chatprobe in child processes. What passes from one call to the next
// is the data directory: a test seeds the session, runs turns on it, then reads the results
// through its own store handle and the saved request log.
class CompactionProbe : public ::testing::Test {
 protected:
  // Runs chatprobe; returns its exit code and keeps its output.
  int Run(std::vector<std::string> args) {
    {
      // RunChatprobe is handed this mutex along with both buffers, so the reset takes the lock
      // too. The inner block releases it before the call, as the mutex can't be locked twice by
      // one thread. Clearing out_ keeps Lines from returning an earlier run's output.
      std::lock_guard lk(mu_);
      out_.clear();
    }
    return testing::RunChatprobe(std::move(args), mu_, out_, err_);
  }
  std::vector<Json> Lines() {
    std::vector<Json> out;
    for (const auto& l : base::Split(base::TrimSpace(out_), "\n")) {
      // A line that isn't JSON is dropped without an error, so a test has to check the count
      // before it indexes a turn.
      if (auto j = base::json::Parse(l)) out.push_back(*j);
    }
    return out;
  }
  std::string Data() const { return dir_.path() + "/data"; }
  std::string Write(const std::string& name, const Json& j) { return dir_.File(name, base::json::Marshal(j)); }
  // Opens a new handle on each call. The check is an EXPECT because the fatal ASSERT form returns
  // without a value and can't be used in a function that returns one.
  std::shared_ptr<session::Store> Store() {
    auto s = session::Store::Open(Data());
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
  // The run's events as (type, payload).
  std::vector<std::pair<std::string, Json>> RunEvents(const std::string& run) {
    std::vector<std::pair<std::string, Json>> out;
    auto evs = Store()->RunEvents(run);
    if (!evs) return out;
    for (const auto& e : *evs) {
      // The payload is JSON held as a string inside the event, so it needs its own parse. Text
      // that doesn't parse becomes a null value, and the event keeps its place in the order.
      auto p = base::json::Parse(e["payload_json"].get<std::string>());
      out.emplace_back(e["type"].get<std::string>(), p ? *p : Json());
    }
    return out;
  }
  Json Requests() {
    auto text = base::ReadFile(Data() + "/requests.json");
    if (!text) return Json::array();
    auto j = base::json::Parse(*text);
    return j ? *j : Json::array();
  }
  std::vector<Json> ChatBodies(const std::string& model) {
    std::vector<Json> out;
    for (const auto& r : Requests()) {
      // The object check comes first because a body that isn't an object can't be indexed by key.
      // Matches keep the log's order, so bodies[2] is the third logged request to that model.
      if (r["path"] == "/api/chat" && r["json"].is_object() && r["json"]["model"] == model) out.push_back(r["json"]);
    }
    return out;
  }
  int Seed(std::vector<std::string> extra) {
    std::vector<std::string> args = {"seed", "--data", Data(), "--session", "s"};
    for (auto& a : extra) args.push_back(std::move(a));
    return Run(args);
  }

  TempDir dir_;
  std::mutex mu_;
  std::string out_, err_;
};

// Ten exchanges make 20 messages, exactly the default threshold, so compaction is due before the
// new turn. With 2 messages kept verbatim the summary covers 20 − 2 = 18 messages, or 9 exchanges,
// and these figures recur in the stored version, the events and the status report.
TEST_F(CompactionProbe, TenExchangesAreFoldedBeforeTheTurn) {
  ASSERT_EQ(Seed({"--pairs", "10"}), 0) << err_;
  auto script = Write("script.json", Json{{"replies",
                                           {{{"match", {{"model", "sum"}}},
                                             {"events",
                                              {{{"text", R"({"bullets": ["The user asked ten numbered questions", )"
                                                         R"("Each question got its numbered answer"]})"}}}}}}}});
  auto config = Write("config.json", Json{{"SummaryModel", "sum"}});
  ASSERT_EQ(Run({"run", "--data", Data(), "--script", script, "--config", config, "--session", "s"}), 0) << err_;
  auto turn = Lines();
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0].value("error", ""), "") << out_;

  auto store = Store();
  auto v = store->ActiveSummaryVersion("s");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->Version, 1);
  EXPECT_EQ((*v)->CoversThroughSeq, 18);
  EXPECT_EQ((*v)->PairCount, 9);
  EXPECT_EQ((*v)->Model, "sum");
  EXPECT_EQ((*v)->Mode, "incremental");
  auto job = store->LatestCompactionJob("s");
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->Status, "committed");
  ASSERT_TRUE(base::HasPrefix((*job)->ID, "cmp-"));
  // The job and its summary share the same 24 digits: dropping the job's 4-character prefix and
  // putting the summary's in front gives the version id, so a version can be traced to its job by
  // id alone.
  EXPECT_EQ((*v)->ID, "sum-" + (*job)->ID.substr(4));
  EXPECT_EQ((*v)->ID.size(), 4u + 24u);

  std::vector<std::string> order;
  Json committed, context;
  for (const auto& [type, payload] : RunEvents("chat-1")) {
    if (type == "chat.waiting_on_context" || base::HasPrefix(type, "compaction.") || type == "chat.context_ready" ||
        type == "chat.context") {
      // Keeping just these types lets the comparison below be exact: a repeated or misplaced
      // compaction event fails it, while unrelated events don't matter.
      order.push_back(type);
    }
    if (type == "compaction.committed") committed = payload;
    if (type == "chat.context") context = payload;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chat.waiting_on_context", "compaction.running", "compaction.committed",
                                             "chat.context_ready", "chat.context"}));
  EXPECT_EQ(committed["summary_path"], "schema");
  EXPECT_EQ(committed["context_owner"], "tovrani_managed");
  EXPECT_EQ(context["summarized_pairs"], 9);
  EXPECT_EQ(context["history_messages"], 2);
  auto bodies = ChatBodies("m");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string first = bodies[0]["messages"][1]["content"];
  EXPECT_TRUE(base::HasPrefix(first, "Earlier conversation summary for this session:\n- The user asked ten")) << first;

  // The status is asked of a new process, so the pair count and job state have to come from the
  // stored data, not from memory.
  ASSERT_EQ(Run({"status", "--data", Data(), "--session", "s", "--config", config}), 0) << err_;
  auto status = Lines();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["cooling_down"], false);
  EXPECT_EQ(status[0]["policy"]["ThresholdMessages"], 20);
  EXPECT_EQ(status[0]["last_pairs"], 9);
  EXPECT_EQ(status[0]["job_state"], "committed");

  // On demand the exchange past the summary folds in at once, as version 2.
  ASSERT_EQ(Run({"compact", "--data", Data(), "--session", "s", "--config", config, "--script", script}), 0) << out_;
  EXPECT_EQ(out_, "ok\n");
  auto v2 = Store()->ActiveSummaryVersion("s");
  ASSERT_TRUE(v2 && *v2);
  EXPECT_EQ((*v2)->Version, 2);
  EXPECT_EQ((*v2)->ParentID, (*v)->ID);
}

// Three turns fail while preparing their context. The fourth then gives up on the summary model,
// builds a summary without it and gets its answer, with a note on that run to say so.
TEST_F(CompactionProbe, AFailingSummaryModelEndsInTheTextOnlySummary) {
  const std::vector<std::string> secrets = {"sk-live_ABCDEFGHIJKLMNOP", "Authorization: Bearer tok_SECRET_123456",
                                            "\"api_key\": \"KEYSECRET987654\""};
  // The three secrets differ in shape: a bare key, a header and a quoted JSON field. They sit in
  // the first user message, so they fall inside the range that is summarized.
  const std::string first = "my keys: " + secrets[0] + " and " + secrets[1] + " and " + secrets[2];
  ASSERT_EQ(Seed({"--pairs", "10", "--first-user", first}), 0) << err_;
  Json replies = Json::array();
  // Forty failures leave room for repeated attempts within a turn; the number isn't an expected
  // count of requests.
  for (int i = 0; i < 40; ++i) {
    replies.push_back(Json{{"match", {{"model", "sum"}}}, {"status", 500}, {"body", "summary backend down"}});
  }
  auto script = Write("script.json", Json{{"replies", replies}});
  auto config = Write("config.json", Json{{"SummaryModel", "sum"}});
  ASSERT_EQ(Run({"run", "--data", Data(), "--script", script, "--config", config, "--session", "s", "--turns", "4"}), 0)
      << err_;
  auto turns = Lines();
  ASSERT_EQ(turns.size(), 4u) << out_;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(base::HasPrefix(turns[i]["error"].get<std::string>(), "context preparation failed: ")) << turns[i];
  }
  EXPECT_EQ(turns[3].value("error", ""), "") << turns[3];

  auto v = Store()->ActiveSummaryVersion("s");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->Mode, "extract_degraded");
  EXPECT_EQ((*v)->Model, "extractive_degraded");
  EXPECT_NE((*v)->Summary.find("--- Text-only summary (the summary model was unavailable) ---"), std::string::npos);
  EXPECT_NE((*v)->Summary.find("[REDACTED]"), std::string::npos);
  const std::string reqs = base::json::Marshal(Requests());
  EXPECT_NE(reqs.find("[REDACTED]"), std::string::npos);  // the summary model was asked, without the keys
  // These are the inner parts of the secrets without prefix or field name, so masking just the
  // start of a secret would still fail the test.
  for (const std::string key : {"ABCDEFGHIJKLMNOP", "tok_SECRET_123456", "KEYSECRET987654"}) {
    EXPECT_EQ((*v)->Summary.find(key), std::string::npos) << key;
    for (const auto& body : ChatBodies("sum")) {
      EXPECT_EQ(base::json::Marshal(body).find(key), std::string::npos) << key;
    }
  }
  bool noted = false;
  for (const auto& [type, payload] : RunEvents("chat-4")) {
    if (type == "chat.note" && base::HasPrefix(payload.value("note", ""), "the summary model failed 3 times"))
      noted = true;
  }
  EXPECT_TRUE(noted);
}

// Four exchanges are 8 messages, well under the default compaction threshold of 20, so it is the
// move from the agent to m2 that calls for a summary. Its text comes from the agent's export in
// the config, as no summary model is set.
TEST_F(CompactionProbe, AnAgentsConversationContinuesOnAnotherModel) {
  ASSERT_EQ(Seed({"--pairs", "4", "--last-model", "claude-cli", "--last-harness", "claude", "--last-native", "th-1"}),
            0)
      << err_;
  auto script = Write("script.json", Json::object());
  auto config = Write("config.json", Json{{"cli_export", "- the agent set up the project"}});
  ASSERT_EQ(Run({"run", "--data", Data(), "--script", script, "--config", config, "--session", "s", "--model", "m2"}),
            0)
      << err_;
  auto turn = Lines();
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0].value("error", ""), "");
  auto snap = Store()->ActiveCLIHandoffSnapshot("s");
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->Status, "ready");
  EXPECT_EQ((*snap)->Author, "source_cli");
  EXPECT_EQ((*snap)->Coverage, "source_native");
  EXPECT_EQ((*snap)->CoversThroughSeq, 5);
  // The two parts meet without a gap: 5 covered messages plus 3 excluded ones make the 8 seeded,
  // and the same 3 are the history_messages of the context event.
  EXPECT_EQ((*snap)->ExcludedTailIDs.size(), 3u);
  std::vector<std::string> topics;
  Json context;
  for (const auto& [type, payload] : RunEvents("chat-1")) {
    if (base::HasPrefix(type, "cli.handoff.")) topics.push_back(type);
    if (type == "chat.context") context = payload;
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"cli.handoff.requested", "cli.handoff.authored", "cli.handoff.ready"}));
  EXPECT_EQ(context["context_owner"], "cli_native_export");
  EXPECT_EQ(context["dispatch_mode"], "handoff_snapshot_tail_current");
  EXPECT_EQ(context["history_messages"], 3);
  EXPECT_EQ(context["history_summary_model"], "cli:claude");
  auto bodies = ChatBodies("m2");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["messages"][1]["content"],
            "Earlier conversation summary for this session:\n- the agent set up the project\nThis summary was exported "
            "by the source CLI (it covers that CLI's own native context). The exact latest messages follow verbatim.");
}

// The export blocks, and the cancel after 300 ms has to end the turn while it waits. The run is
// then aborted with no request sent to m2, so the user can send the message again.
TEST_F(CompactionProbe, StoppingABlockedExportLosesNothing) {
  ASSERT_EQ(Seed({"--pairs", "4", "--last-model", "claude-cli", "--last-harness", "claude", "--last-native", "th-1"}),
            0)
      << err_;
  auto script = Write("script.json", Json::object());
  auto config = Write("config.json", Json{{"cli_export_block", true}});
  ASSERT_EQ(Run({"run", "--data", Data(), "--script", script, "--config", config, "--session", "s", "--model", "m2",
                 "--cancel-at-ms", "300"}),
            0)
      << err_;
  auto turn = Lines();
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0]["error"], "Handoff stopped \u2014 nothing was lost; send the message again to retry");
  auto rows = Store()->DB()->Query("SELECT status FROM chat_runs WHERE id = 'chat-1'");
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].Text(std::size_t{0}), "aborted");
  EXPECT_TRUE(ChatBodies("m2").empty());
}

// Two rounds of two 3000-byte results in a 9344-token window; the second reports 7000 prompt
// tokens, so the third round starts by folding the turn's earlier steps.
Json MidTurnScript(bool with_summary) {
  // Builds one model reply that asks for two calls of the tool with different arguments and
  // reports its token use. The 10 completion tokens count towards the window as well: after the
  // second round that makes 7000 + 10 = 7010.
  auto calls = [](int a, int b, int prompt) {
    return Json{{"match", {{"model", "m"}}},
                {"events",
                 {{{"tool_call", {{"name", "big"}, {"arguments", {{"i", a}}}}}},
                  {{"tool_call", {{"name", "big"}, {"arguments", {{"i", b}}}}}}}},
                {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", 10}}}};
  };
  Json replies = Json::array({calls(1, 2, 1000), calls(3, 4, 7000)});
  // Folding happens between the second tool round and the final answer, so the summary reply
  // stands there. It is left out for the case whose config names no summary model.
  if (with_summary) {
    replies.push_back(Json{{"match", {{"model", "sum"}}},
                           {"events", {{{"text", R"({"bullets": ["Ran big four times and read its output"]})"}}}}});
  }
  replies.push_back(Json{{"match", {{"model", "m"}}},
                         {"events", {{{"text", "All four outputs were read."}}}},
                         {"usage", {{"prompt_tokens", 2500}, {"completion_tokens", 8}}}});
  return Json{{"replies", replies}};
}

// Both cases run the same two tool rounds and part at the third. With a summary model the earlier
// steps shrink to a block of text and the turn ends normally; without one the model has to answer
// from what it has.
TEST_F(CompactionProbe, ALongTurnFoldsItsOwnEarlierSteps) {
  struct Case {
    const char* name;
    bool summary;
  };
  for (const auto& c : std::vector<Case>{{"with a summary model", true}, {"without one", false}}) {
    SCOPED_TRACE(c.name);
    // Both cases use session s and expect run chat-1, so the first case's data has to go.
    // Otherwise its messages would be history for the second case.
    fs::remove_all(Data());
    auto script = Write("script.json", MidTurnScript(c.summary));
    // The four results come to 4 × 3000 = 12000 characters, below the 30000 set here, while 7010
    // of 9344 tokens is about 75% of the window. After the first round the figure is 1010, about
    // 11%.
    Json cfg{{"MidTurnCompactionOn", true}, {"settings", {{"m", {{"context_window", 9344}, {"budget_chars", 30000}}}}}};
    if (c.summary) cfg["SummaryModel"] = "sum";
    auto config = Write("config.json", cfg);
    auto tools = Write("tools.json", Json{{"big", {{"result", std::string(3000, 'x')}}}});
    ASSERT_EQ(Run({"run", "--data", Data(), "--script", script, "--config", config, "--tool-script", tools, "--tools",
                   "on", "--session", "s"}),
              0)
        << err_;
    auto turn = Lines();
    ASSERT_EQ(turn.size(), 1u);
    std::vector<std::string> notes;
    Json committed, measured, skipped;
    bool running = false;
    for (const auto& [type, payload] : RunEvents("chat-1")) {
      if (type == "chat.note") notes.push_back(payload.value("note", ""));
      if (type == "compaction.midturn.running") running = payload["round"] == 3;
      if (type == "compaction.midturn.committed") committed = payload;
      if (type == "compaction.midturn.measured") measured = payload;
      if (type == "compaction.midturn.skipped") skipped = payload;
    }
    ASSERT_FALSE(notes.empty());
    bool requested = false;
    for (const auto& n : notes) {
      requested = requested || base::HasPrefix(n, "context window nearly full (7010 of 9344 tokens) \u2014 compacting");
    }
    EXPECT_TRUE(requested);
    EXPECT_TRUE(running);
    auto bodies = ChatBodies("m");
    ASSERT_EQ(bodies.size(), 3u);
    if (!c.summary) {
      EXPECT_EQ(skipped["reason"], "no summary model configured");
      EXPECT_NE(std::find(notes.begin(), notes.end(),
                          "context window nearly full and mid-turn compaction did not free room \u2014 answering with "
                          "what has been gathered"),
                notes.end());
      EXPECT_EQ(turn[0]["exit_reason"], "window_full");
      // The last request may offer no tools, either by leaving the key out or by sending an empty
      // list. The key is tested first because indexing a missing one would add it.
      EXPECT_FALSE(bodies[2].contains("tools") && !bodies[2]["tools"].empty());
      continue;
    }
    EXPECT_EQ(committed["pass"], 1);
    EXPECT_EQ(committed["rows_removed"], 5);
    std::string block;
    for (const auto& m : bodies[2]["messages"]) {
      const std::string content = m["content"];
      if (base::HasPrefix(content, "[Tovrani \u00b7 this turn was compacted (pass 1):")) block = content;
    }
    ASSERT_FALSE(block.empty());
    EXPECT_NE(block.find("SUMMARY OF EARLIER STEPS THIS TURN:\n- Ran big four times"), std::string::npos) << block;
    auto recovery = block.find("RECOVERY: the complete tool outputs are saved at: ");
    ASSERT_NE(recovery, std::string::npos) << block;
    // The search starts at the recovery heading, so the path has to stand after it. The folded
    // outputs are to be found there, under the data directory.
    EXPECT_NE(block.find(Data() + "/toolspill/", recovery), std::string::npos) << block;
    // This is the prompt figure alone; the note checked above says 7010 because it adds the 10
    // completion tokens.
    EXPECT_EQ(measured["prompt_tokens_measured_before"], 7000);
    EXPECT_EQ(measured["prompt_tokens_measured"], 2500);
    EXPECT_EQ(turn[0]["exit_reason"], "answered");
  }
}

}  // namespace
}  // namespace tovrani::chat
