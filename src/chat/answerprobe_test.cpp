// Answer gates, the reviewer, native steering, the echo filter and the overflow explanation in
// real turns: the chatprobe driver as a child process over a real sessions.db, talking HTTP to
// the fake model server.
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "chat/gates.hpp"
#include "chat/probe_test_util.hpp"
#include "fakes/test_support.hpp"
#include "procgroup/process.hpp"
#include "session/session.hpp"
#include "system/storage/models.hpp"

namespace tovrani::chat {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Json;
using tovrani::testing::TempDir;

// One stream event carrying answer text. Each event arrives as its own piece, so a test can split
// a word or a marker between two of them.
Json Text(const std::string& t) { return Json{{"text", t}}; }
// Builds one scripted model reply from its stream events. The keys of extra are copied to the top
// level beside "events", which is how a test sets "done_reason", "usage" or "match". The copy
// comes last, so an extra key named "events" would replace the list.
Json Reply(std::vector<Json> events, Json extra = Json::object()) {
  Json r{{"events", std::move(events)}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}
// A stream event in which the model calls a tool. Arguments default to an empty object, not null,
// so a call without arguments still has the shape of one with them.
Json Call(const std::string& name, Json args = Json::object()) {
  return Json{{"tool_call", {{"name", name}, {"arguments", std::move(args)}}}};
}
// The fake server's model list. The capabilities matter to the tests: the turns run with --tools
// on and some with --think on. The reviewer model "rev" is not listed here, and its requests are
// told apart by the "match" key of the scripted replies.
const Json kModels = Json::array({{{"name", "m"}, {"capabilities", {"completion", "tools", "thinking"}}}});

// Fixture for one temporary data directory. A test calls Run first, which blocks until the child
// exits, and then reads what the child left behind: its printed turns, the bus log, the recorded
// HTTP requests and the stored session. The readers parse their source again on each call, so they
// reflect the latest run; a second child started in the same test works on the same data.
class AnswerProbe : public ::testing::Test {
 protected:
  // Runs chatprobe to its end; returns the exit code. Standard error is kept in err_.
  int Run(const Json& replies, std::vector<std::string> extra, const Json& config = Json::object(),
          const Json& tools = Json{{"lookup", {{"result", "r"}}}}) {
    // The script, the tool results and the config reach the child as files in the test's own
    // directory, because it is a separate process and shares no memory with the test.
    const std::string script =
        dir_.File("script.json", base::json::Marshal(Json{{"models", kModels}, {"replies", replies}}));
    std::vector<std::string> args = {"run",
                                     "--data",
                                     Data(),
                                     "--script",
                                     script,
                                     "--session",
                                     "s1",
                                     "--tool-script",
                                     dir_.File("tools.json", base::json::Marshal(tools)),
                                     "--config",
                                     dir_.File("config.json", base::json::Marshal(config))};
    // The test's own flags go after the fixed ones, so the session is "s1" and the data directory
    // is Data() in each run started here.
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::RunChatprobe(std::move(args), mu_, out_, err_);
  }
  // The child's data directory, below the temporary one. Nothing here creates it, so a test that
  // writes to it before the first run has to make it itself.
  std::string Data() const { return dir_.path() + "/data"; }
  // Returns a copy made under the lock, since err_ is also handed to the code that runs the child.
  std::string Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // The turns printed, one per line.
  std::vector<Json> Turns() {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (const auto& line : base::Split(base::TrimSpace(out_), "\n")) {
      // A line that is not JSON is dropped instead of failing, so the size assertion in each test
      // is what notices a missing turn.
      if (auto j = base::json::Parse(line)) out.push_back(*j);
    }
    return out;
  }
  // The bus log in order, as (topic, data).
  std::vector<std::pair<std::string, Json>> Events() {
    std::vector<std::pair<std::string, Json>> out;
    auto text = base::ReadFile(Data() + "/events.jsonl");
    // A missing log gives an empty list, which the callers' count assertions then report.
    if (!text) return out;
    for (const auto& line : base::Split(*text, "\n")) {
      auto ev = base::json::Parse(line);
      // The empty piece after the last newline does not parse and is skipped here. An event
      // without "data" gets an empty object, so callers can use contains() on it without a check.
      if (ev && ev->is_object()) out.emplace_back((*ev)["topic"], ev->value("data", Json::object()));
    }
    return out;
  }
  std::vector<Json> Of(const std::string& topic) {
    std::vector<Json> out;
    for (auto& [t, d] : Events()) {
      if (t == topic) out.push_back(d);
    }
    return out;
  }
  // Notes that carry the key.
  std::vector<Json> Notes(const std::string& key) {
    std::vector<Json> out;
    for (auto& d : Of("chat.note")) {
      // Looks at the presence of the key, not its value. Gates name their note by a key such as
      // "intent_nudge", so this picks out the notes of one gate.
      if (d.contains(key)) out.push_back(d);
    }
    return out;
  }
  // The chat requests' message lists, oldest first.
  std::vector<Json> Requests(const std::string& model = "m") {
    std::vector<Json> out;
    auto text = base::ReadFile(Data() + "/requests.json");
    if (!text) return out;
    auto all = base::json::Parse(*text);
    if (!all) return out;
    for (const auto& r : *all) {
      // Keeps the request body alone, and just for chat calls to the given model. With a reviewer
      // in play, "m" and "rev" each get their own list with its own indexes. A summarizer that
      // uses the turn's model lands in the same list as the turn.
      if (r["path"] == "/api/chat" && r["json"]["model"] == model) out.push_back(r["json"]);
    }
    return out;
  }
  // Compares the whole content, not a substring. A prompt that was merged into a longer message
  // would not be found.
  static bool Holds(const Json& messages, std::string_view text) {
    for (const auto& m : messages) {
      if (m.value("content", "") == text) return true;
    }
    return false;
  }
  // The run's stored events as {"type", "data"}, in order.
  std::vector<Json> StoredEvents(const std::string& chat = "chat-1") {
    std::vector<Json> out;
    auto store = session::Store::Open(Data());
    if (!store) return out;
    auto evs = (*store)->RunEvents(chat);
    if (!evs) return out;
    for (const auto& e : *evs) {
      auto data = base::json::Parse(e["payload_json"].get<std::string>());
      // A payload that does not parse is kept as null under its type, so the order and number of
      // events stay true to the store.
      out.push_back(Json{{"type", e["type"]}, {"data", data ? *data : Json()}});
    }
    return out;
  }

  TempDir dir_;
  // Guards out_ and err_. It is passed to the child runner together with them, and Err() and
  // Turns() take it before reading.
  std::mutex mu_;
  std::string out_, err_;
};

TEST_F(AnswerProbe, AnnouncedActionIsNudgedOnceAndThenDropped) {
  ASSERT_EQ(Run(Json::array({Reply({Text("I'll run the tests now.")}), Reply({Call("lookup", {{"q", "x"}})}),
                             Reply({Text("All tests passed.")})}),
                {"--tools", "on"}),
            0)
      << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["answer"], "All tests passed.");
  // Three requests were sent, and the round spent on the announcement is given back, so a nudge
  // does not eat into the turn's round budget.
  EXPECT_EQ(turns[0]["rounds_refunded"], 1);
  auto notes = Notes("intent_nudge");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["intent_nudge"], 1);
  EXPECT_EQ(notes[0]["intent_nudge_max"], 2);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The second request ends with the nudge. By the third the model has acted on it, so the prompt
  // must be gone from the history and not go on steering later rounds.
  EXPECT_EQ(reqs[1]["messages"].back()["content"], kIntentPrompt);
  EXPECT_FALSE(Holds(reqs[2]["messages"], kIntentPrompt));
}

TEST_F(AnswerProbe, DroppedAndUnparsedCallsAreAskedForAgain) {
  // Turn 1: the runtime says a call came and sends none. Turn 2: it cannot parse the model's call.
  ASSERT_EQ(
      Run(Json::array({Reply({Text("Calling it.")}, Json{{"done_reason", "tool_calls"}}), Reply({Text("Fine.")}),
                       Reply({Json{{"error", "failed to parse tool call: bad markup"}}}), Reply({Text("Sure.")})}),
          {"--tools", "on", "--turns", "2"}),
      0)
      << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["answer"], "Fine.");
  // The two nudges count differently. Here the second request is a new round, so the turn reports
  // two rounds with one refunded, while the parse failure below repeats the same round.
  EXPECT_EQ(turns[0]["rounds"], 2);
  EXPECT_EQ(turns[0]["rounds_refunded"], 1);
  EXPECT_EQ(turns[1]["answer"], "Sure.");
  EXPECT_EQ(turns[1]["rounds"], 1);  // the parse nudge keeps the round number
  EXPECT_EQ(turns[1]["rounds_refunded"], 1);
  auto dropped = Notes("dropped_call_nudge");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["chat_id"], "chat-1");
  EXPECT_EQ(dropped[0]["dropped_call_nudge_max"], 2);
  auto parse = Notes("tool_parse_nudge");
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_EQ(parse[0]["chat_id"], "chat-2");
  EXPECT_EQ(parse[0]["round"], 1);
  // The note passes on the runtime's own error text, so the user can see why the call was asked
  // for again.
  EXPECT_NE(parse[0]["note"].get<std::string>().find("failed to parse tool call"), std::string::npos);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Each turn sends two requests, so indexes 0 and 1 belong to the first turn and 2 and 3 to the
  // second. The retry is the odd one in each pair.
  EXPECT_EQ(reqs[1]["messages"].back()["content"], kDroppedCallPrompt);
  EXPECT_EQ(reqs[3]["messages"].back()["content"], kParsePrompt);
}

TEST_F(AnswerProbe, MidSentenceStopIsContinuedAndJoined) {
  // The text stops after "the" with no closing punctuation, and the reply carries no "done_reason"
  // of its own, so the wording is what must give the cut away.
  const std::string partial = "Here is the summary of what I changed, and it covers the";
  // Keeps the sample long enough if someone edits it: it is 56 bytes now, and the case is meant
  // for text of at least 40.
  ASSERT_GE(partial.size(), 40u);
  ASSERT_EQ(Run(Json::array({Reply({Text(partial)}), Reply({Text(" parser and the lexer.")})}), {"--tools", "on"}), 0)
      << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  // The second piece brings its own leading space, so the two are joined with nothing between
  // them.
  EXPECT_EQ(turns[0]["answer"], partial + " parser and the lexer.");
  auto notes = Notes("truncation_nudge");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["truncation_nudge_max"], 2);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& msgs = reqs[1]["messages"];
  // Without this check, size() - 2 on a shorter list would wrap around, as the size is unsigned.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2]["role"], "assistant");
  // The unfinished text goes back as the assistant's own message, before the prompt, so the model
  // can see where to pick up.
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], partial);
  EXPECT_EQ(msgs.back()["content"], kContinuationPrompt);
  // The stored answer is the one the live answer showed.
  auto store = session::Store::Open(Data());
  ASSERT_TRUE(store);
  auto stored = (*store)->Messages("s1");
  // Two messages means the user's and one joined answer. Neither the separate halves nor the
  // continuation prompt may be stored as messages of their own.
  ASSERT_TRUE(stored && stored->size() == 2u);
  EXPECT_EQ((*stored)[1].Content, partial + " parser and the lexer.");
}

TEST_F(AnswerProbe, UnverifiedChangesAreAskedTwiceThenLabelled) {
  // Replaces the default "lookup" tool. The result reports success with a path and a diff, which
  // makes this a turn that changed a file, and no later call checks the change.
  const Json tools{{"file_edit", {{"result", {{"ok", true}, {"path", "a.go"}, {"diff", "-a\n+b\n"}}}}}};
  ASSERT_EQ(Run(Json::array({Reply({Call("file_edit", {{"path", "a.go"}})}), Reply({Text("Done.")}),
                             Reply({Text("Done.")}), Reply({Text("Done.")})}),
                {"--tools", "on"}, Json{{"VerifyGate", true}}, tools),
            0)
      << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(base::HasSuffix(turns[0]["answer"].get<std::string>(),
                              "Done.\n\n\u26a0 Unverified: this turn changed files but no check confirmed them."))
      << turns[0]["answer"];
  // One round back for each of the two verify nudges. The third "Done." is accepted with the label
  // and refunds nothing.
  EXPECT_EQ(turns[0]["rounds_refunded"], 2);
  // Each verify note follows its interim answer.
  std::vector<std::string> seq;
  // Both topics are gathered in one pass because the test is about their relative order, which
  // separate calls to Of() would lose.
  for (auto& [topic, d] : Events()) {
    if (topic == "chat.interim") seq.push_back("interim:" + d["answer"].get<std::string>());
    if (topic == "chat.note" && d.contains("verify_nudge")) {
      seq.push_back("verify:" + std::to_string(d["verify_nudge"].get<int>()) + "/" +
                    std::to_string(d["verify_nudge_max"].get<int>()));
    }
  }
  // There are three "Done." answers but two interim events: the last one is the final answer, so
  // it is labelled instead of being followed by a nudge.
  EXPECT_EQ(seq, (std::vector<std::string>{"interim:Done.", "verify:1/2", "interim:Done.", "verify:2/2"}));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Request 0 gets the tool call and request 1 the first "Done.", so request 2 is the first that
  // can end with the verify prompt.
  EXPECT_EQ(reqs[2]["messages"].back()["content"], kVerifyPrompt);
}

TEST_F(AnswerProbe, UnfetchedLinkIsNudgedThenBannered) {
  // The same link appears twice, the second time with a full stop right behind it. The expected
  // list holds it once, so duplicates are folded and the full stop is not taken as part of the
  // link.
  const std::string answer = "See https://example.com/a and again https://example.com/a.";
  ASSERT_EQ(Run(Json::array({Reply({Text(answer)}), Reply({Text(answer)})}), {"--tools", "on"}), 0) << Err();
  auto notes = Notes("claim_nudge");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["claim_nudge"], 1);
  EXPECT_EQ(notes[0]["claim_nudge_max"], 1);
  EXPECT_EQ(notes[0]["links"], Json::array({"https://example.com/a"}));
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  // The model repeats itself after the one nudge allowed, so the answer is kept word for word and
  // the banner is appended to it.
  EXPECT_EQ(turns[0]["answer"], answer + ClaimBanner({"https://example.com/a"}));
  // The nudge quoted the link, and that did not count as having seen it.
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["messages"].back()["content"], ClaimNudge({"https://example.com/a"}));
  EXPECT_EQ(Notes("links").size(), 2u);  // the nudge's note and the banner's
}

TEST_F(AnswerProbe, ReasoningOnlyThenOneConstrainedRound) {
  // Reasoning with no answer text and no tool call. Three in a row use up two nudges and then
  // bring on the constrained round.
  const Json think = Reply({Json{{"thinking", "pondering"}}});
  ASSERT_EQ(Run(Json::array({think, think, think, Reply({Text(R"({"name": "", "answer": "Final."})")})}),
                {"--tools", "on", "--think", "on"}),
            0)
      << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  // The constrained reply is a JSON object with an empty "name" and an "answer". The user gets the
  // value of "answer", not the JSON around it.
  EXPECT_EQ(turns[0]["answer"], "Final.");
  EXPECT_EQ(turns[0]["rounds_refunded"], 2);  // the schema fallback gives no round back
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1]["messages"].back()["content"], kReasoningPrompt);
  EXPECT_EQ(reqs[3]["messages"].back()["content"], kSchemaPrompt);
  // The third request is still an ordinary nudge. The schema may appear from the fourth on, once
  // the nudges are spent.
  EXPECT_FALSE(reqs[2].contains("format"));
  EXPECT_EQ(reqs[3]["format"], base::json::Parse(kConstrainedSchema).value());
  int schema_notes = 0;
  for (const auto& e : StoredEvents()) {
    // Compares the whole data object, so a note with the same text and an additional key would not
    // count.
    if (e["type"] == "chat.note" &&
        e["data"] == Json{{"note", "constraining the next round to a tool-call grammar (last resort after nudges)"}}) {
      ++schema_notes;
    }
  }
  EXPECT_EQ(schema_notes, 1);
}

// The last-resort grammar is never sent to a model that cannot follow a schema: one saved with
// structured output "no", or one the summarizer found unable to during this very turn. The nudges
// run out and the blank reply is replaced instead.
TEST_F(AnswerProbe, NoConstrainedRoundForAModelWithoutStructuredOutput) {
  const Json think = Reply({Json{{"thinking", "pondering"}}});
  // Checks both signs of a constrained round, the "format" field and the prompt that goes with it,
  // since either could be sent without the other.
  auto never_constrained = [&](const std::vector<Json>& reqs) {
    for (const auto& r : reqs) {
      EXPECT_FALSE(r.contains("format")) << r;
      EXPECT_FALSE(Holds(r["messages"], kSchemaPrompt));
    }
  };
  {
    SCOPED_TRACE("saved as no");
    // The preference must be on disk before the turn starts, and no child has run yet to create
    // the directory.
    ASSERT_TRUE(base::MakeDirs(Data()));
    ASSERT_TRUE(system::storage::SaveModelConfig(Data(), "m", {.StructuredOutput = "no"}));
    // The fourth reply is a spare. A constrained round would consume it and raise the request
    // count to four, where three are expected: the first try and two nudges.
    ASSERT_EQ(Run(Json::array({think, think, think, think}), {"--tools", "on", "--think", "on"}), 0) << Err();
    auto turns = Turns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0]["answer"], kEmptyReplyToolsText);
    EXPECT_EQ(Requests().size(), 3u);
    never_constrained(Requests());
  }
}

TEST_F(AnswerProbe, NoConstrainedRoundAfterTheSummarizerMarkedTheModel) {
  // Ten stored exchanges make the turn fold its history first, with the turn's own model: its
  // schema reply does not parse, so the model is marked as not following schemas after the turn
  // read its saved preferences (none).
  ASSERT_EQ(testing::RunChatprobe({"seed", "--data", Data(), "--session", "s1", "--pairs", "10"}, mu_, out_, err_), 0)
      << Err();
  // What the seed run printed must not be read as turns by Turns().
  out_.clear();
  const Json think = Reply({Json{{"thinking", "pondering"}}});
  // The order follows the requests: the first reply fails the summarizer's schema, the second
  // answers its plain-text retry, and the rest go to the turn itself, with one to spare.
  const Json replies = Json::array({Reply({Text("not a JSON object")}),
                                    Reply({Text("<summary>\n- the user asked ten numbered questions\n</summary>")}),
                                    think, think, think, think});
  ASSERT_EQ(Run(replies, {"--tools", "on", "--think", "on"}, Json{{"SummaryModel", "m"}}), 0) << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["answer"], kEmptyReplyToolsText);
  std::vector<Json> turn_reqs;
  for (const auto& r : Requests()) {
    // The summarizer talks to "m" too, so its requests are in this list. The turn's own are
    // recognised by their tools, and the summarizer's schema request must not be mistaken for a
    // constrained round.
    if (r.contains("tools")) turn_reqs.push_back(r);
  }
  EXPECT_EQ(turn_reqs.size(), 3u);
  for (const auto& r : turn_reqs) EXPECT_FALSE(r.contains("format")) << r;
  bool extracted = false;
  for (const auto& e : StoredEvents()) {
    // Proves the setup worked: a summary committed by the "extract" path means the schema reply
    // was refused first. Without it the test could pass with the model not marked at all. The
    // default value covers commits that carry no path.
    if (e["type"] == "compaction.committed" && e["data"].value("summary_path", "") == "extract") extracted = true;
  }
  EXPECT_TRUE(extracted) << "the summary's schema reply was not the one refused";
}

TEST_F(AnswerProbe, HarnessModelGetsNoNudges) {
  // This text would set off two gates on a normal model: it announces an action, and it cites a
  // link that was not fetched.
  const std::string answer = "I'll run the tests now. See https://example.com/x";
  const Json config{{"settings", {{"m", {{"context_window", 8192}, {"managed_by_harness", true}}}}}};
  ASSERT_EQ(Run(Json::array({Reply({Text(answer)})}), {"--tools", "on"}, config), 0) << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["answer"], answer);
  EXPECT_EQ(Requests().size(), 1u);
  for (const auto& n : Of("chat.note")) {
    // "links" is checked as well because the banner's note carries that key without "claim_nudge".
    EXPECT_FALSE(n.contains("intent_nudge") || n.contains("claim_nudge") || n.contains("links")) << n;
  }
}

TEST_F(AnswerProbe, ReviewSendsTheAnswerBackOnceThenFlagsIt) {
  // "match" ties this reply to requests for the reviewer model, so it cannot be handed to the
  // turn. It lists four problems, one more than the flagged answer shows.
  const Json verdict =
      Reply({Text(R"({"pass":false,"category":"fabrication","problems":["p1","p2","p3","p4"],)"
                  R"("must_fix":"Only report what ran."})")},
            Json{{"match", {{"model", "rev"}}}, {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 50}}}});
  const Json answer =
      Reply({Text("The tests pass.")},
            Json{{"match", {{"model", "m"}}}, {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}});
  const Json config{{"ReviewOn", true}, {"ReviewModel", "rev"}};
  ASSERT_EQ(Run(Json::array({answer, verdict, answer, verdict}), {"--surface", "agent-run", "--lean"}, config), 0)
      << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  const Json& t = turns[0];
  EXPECT_EQ(t["review_verdict"], "fail_final");
  EXPECT_EQ(t["exit_reason"], "review_fail_final");
  // Just p1 to p3 are shown; the fourth problem is left out of the text the user sees.
  EXPECT_TRUE(
      base::HasSuffix(t["answer"].get<std::string>(),
                      "The tests pass.\n\n\u26a0 Review flagged, unresolved after revision: p1 \u00b7 p2 \u00b7 p3"))
      << t["answer"];
  // Two answers at 7 prompt tokens each make 14. Adding the two reviews at 1000 each would give
  // 2014.
  EXPECT_EQ(t["tokens"]["prompt"], 14);  // the reviewer's tokens are not the turn's
  EXPECT_EQ(t["rounds_refunded"], 1);

  std::vector<std::string> seq;
  for (const auto& e : StoredEvents()) {
    const std::string type = e["type"];
    if (type == "chat.review") seq.push_back("review:" + e["data"]["review"].get<std::string>());
    if (type == "chat.answer_reset") seq.push_back("reset:" + e["data"]["reason"].get<std::string>());
  }
  // The reset has to come between the two verdicts, so that a listener discards the first answer
  // before the revised one streams. The second failure ends the turn with no further reset.
  EXPECT_EQ(seq, (std::vector<std::string>{"review:fail", "reset:review_revision", "review:fail_final"}));

  auto rev = Requests("rev");
  ASSERT_EQ(rev.size(), 2u);
  EXPECT_EQ(rev[0]["messages"][0]["content"], kReviewerPrompt);
  // The reviewer is told outright that no tools were used, so a claim such as "The tests pass."
  // can be judged against an empty list of actions.
  EXPECT_TRUE(base::HasSuffix(rev[0]["messages"][1]["content"].get<std::string>(),
                              "ACTIONS TAKEN:\n(none \u2014 the answer used no tools)\n\nANSWER:\nThe tests pass.\n\n"
                              "Judge it. JSON only."));
  EXPECT_EQ(rev[0]["format"], base::json::Parse(kVerdictSchema).value());
  EXPECT_FALSE(rev[0].contains("tools"));
  // The revision round saw the answer and the critique.
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& msgs = reqs[1]["messages"];
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], "The tests pass.");
  EXPECT_TRUE(base::HasPrefix(msgs.back()["content"].get<std::string>(), "A reviewer checked your answer above"));
}

TEST_F(AnswerProbe, AdvisoryVerdictPassesAndCutVerdictIsSkipped) {
  const Json answer = Reply({Text("Done: 3 files.")}, Json{{"match", {{"model", "m"}}}});
  // The verdict sits inside prose, and its category has a capital and a trailing space. It must
  // still be found and treated as a style remark, which does not send the answer back.
  const Json style =
      Reply({Text("My verdict follows.\n{\"pass\":false,\"category\":\"Style \",\"problems\":[\"terse\"]}\nThanks.")},
            Json{{"match", {{"model", "rev"}}}});
  // A verdict cut off in mid-string, with "done_reason" set to "length" to mark the token limit as
  // the cause.
  const Json cut = Reply({Text("{\"pass\":false,\"category\":\"fabri")},
                         Json{{"match", {{"model", "rev"}}}, {"done_reason", "length"}});
  ASSERT_EQ(Run(Json::array({answer, style, answer, cut}), {"--surface", "agent-run", "--lean", "--turns", "2"},
                Json{{"ReviewOn", true}, {"ReviewModel", "rev"}}),
            0)
      << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["review_verdict"], "pass");
  EXPECT_EQ(turns[0]["answer"], "Done: 3 files.");
  // The key is absent, not empty, so a skipped review cannot be taken for a pass.
  EXPECT_FALSE(turns[1].contains("review_verdict"));
  EXPECT_EQ(turns[1]["answer"], "Done: 3 files.");
  auto reviews = Of("chat.review");
  // Two turns but one review event: the discarded verdict publishes none and is found in the log
  // table below instead.
  ASSERT_EQ(reviews.size(), 1u);
  // The event keeps the category as the reviewer wrote it, trailing space included, even though
  // the decision treated it as style.
  EXPECT_EQ(reviews[0]["category"], "Style ");
  EXPECT_EQ(reviews[0]["advisory"], Json::array({"terse"}));
  EXPECT_EQ(reviews[0]["note"], "review: pass \u2014 style notes (not acted on): terse");
  auto db = base::sqlite::Db::Open(fs::path(Data()) / "brain.db");
  ASSERT_TRUE(db) << db.error().Message();
  auto rows = (*db)->Query("SELECT level, source, message FROM brain_log WHERE source = 'review'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(std::size_t{0}), "warn");
  EXPECT_EQ((*rows)[0].Text(std::size_t{2}),
            "review skipped for chat-2: reviewer verdict truncated at the token cap \u2014 verdict discarded");
}

// A reply streamed over about three seconds, so a follow-up lands while it runs.
// An answer that has begun ("w0 w1 ") and then waits: at the gate until the fake stops (a call
// the follow-up must redirect), or paced over three seconds.
Json SlowReply(bool held) {
  std::vector<std::string> pieces;
  // 28 pieces, w2 to w29, at a rate of 10 per second take about 2.8 seconds.
  for (int i = 2; i < 30; ++i) pieces.push_back("w" + std::to_string(i) + " ");
  Json rest = held ? Json{{"gate", "never"}} : Json{{"paced", {{"pieces", pieces}, {"rate", 10}}}};
  // "w1 " is an event of its own because the tests pass it to --steer-after as the text to wait
  // for before sending the follow-up.
  return Reply({Text("w0 "), Text("w1 "), rest});
}

TEST_F(AnswerProbe, FollowupSteersTheRunningCall) {
  // The first reply is held open, so the turn can finish only if the follow-up really breaks into
  // the running call.
  ASSERT_EQ(Run(Json::array({SlowReply(true), Reply({Text("Using tabs.")})}),
                {"--steer-after", "w1 ", "--followup", "use tabs"}, Json{{"SteerNative", true}}),
            0)
      << Err();
  EXPECT_NE(Err().find("steered\n"), std::string::npos) << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["answer"], "Using tabs.");
  EXPECT_EQ(turns[0]["rounds"], 1);  // the redirected round does not count

  std::vector<std::string> seq;
  for (const auto& e : StoredEvents()) {
    const Json& d = e["data"];
    if (e["type"] == "chat.note" && d.contains("steer")) {
      seq.push_back("note:" + d["steer"].get<std::string>() + ":" + std::to_string(d["redirects"].get<int>()));
      EXPECT_EQ(d["note"], "your message joined the running turn \u2014 the model is re-answering with it");
    }
    if (e["type"] == "chat.followup") {
      seq.push_back("followup:" + d["mode"].get<std::string>() + ":" + d["status"].get<std::string>());
      EXPECT_EQ(d["message"], "use tabs");
      EXPECT_TRUE(base::HasPrefix(d["id"].get<std::string>(), "fu-"));
    }
  }
  // One redirect, then the follow-up marked as steered. A second redirect for the same message
  // would show up here as an additional entry.
  EXPECT_EQ(seq, (std::vector<std::string>{"note:redirect:1", "followup:boundary:steered"}));

  auto db = base::sqlite::Db::Open(fs::path(Data()) / "sessions.db");
  ASSERT_TRUE(db);
  auto rows = (*db)->Query("SELECT status, run_id FROM chat_followups");
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].Text(std::size_t{0}), "steered");
  EXPECT_EQ((*rows)[0].Text(std::size_t{1}), "chat-1");

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& msgs = reqs[1]["messages"];
  ASSERT_GE(msgs.size(), 2u);
  const std::string partial = msgs[msgs.size() - 2]["content"];
  EXPECT_EQ(msgs[msgs.size() - 2]["role"], "assistant");
  EXPECT_TRUE(base::HasPrefix(partial, "w0 w1")) << partial;
  // The broken-off text is kept in the history with a marker at its end, so the model can tell it
  // was interrupted and did not finish there.
  EXPECT_TRUE(base::HasSuffix(partial, std::string(kInterruptionMarker))) << partial;
  const std::string wrapped = msgs.back()["content"];
  // The identifier differs from run to run, so the length is compared with a sample that has 16
  // hex digits in its place.
  ASSERT_EQ(wrapped.size(), std::string("[TOV-OOB 0123456789abcdef] use tabs [/TOV-OOB]").size()) << wrapped;
  EXPECT_TRUE(base::HasPrefix(wrapped, "[TOV-OOB "));
  // "[TOV-OOB " is 9 characters long, so the identifier takes up positions 9 to 24.
  EXPECT_EQ(wrapped.substr(9, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << wrapped;
  EXPECT_TRUE(base::HasSuffix(wrapped, "] use tabs [/TOV-OOB]"));
  // The follow-up is stored as the user said it.
  auto store = session::Store::Open(Data());
  ASSERT_TRUE(store);
  auto stored = (*store)->Messages("s1");
  ASSERT_TRUE(stored);
  bool found = false;
  // The wrapped form belongs to the request alone; the stored message must be the bare text.
  for (const auto& m : *stored) found = found || (m.Role == "user" && m.Content == "use tabs");
  EXPECT_TRUE(found);
}

TEST_F(AnswerProbe, WithSteeringOffTheFollowupWaits) {
  // Uses the paced reply, because with steering off nothing would redirect a held one and the turn
  // could not end by itself.
  ASSERT_EQ(Run(Json::array({SlowReply(false)}), {"--steer-after", "w1 ", "--followup", "use tabs"},
                Json{{"SteerNative", false}}),
            0)
      << Err();
  EXPECT_NE(Err().find("queued\n"), std::string::npos) << Err();
  EXPECT_EQ(Requests().size(), 1u);
  auto db = base::sqlite::Db::Open(fs::path(Data()) / "sessions.db");
  ASSERT_TRUE(db);
  auto rows = (*db)->Query("SELECT status FROM chat_followups");
  ASSERT_TRUE(rows && rows->size() == 1u);
  // The follow-up is still waiting when the turn is over: it was neither joined to the turn nor
  // lost.
  EXPECT_EQ((*rows)[0].Text(std::size_t{0}), "pending");
}

TEST_F(AnswerProbe, EchoedMarkersNeverReachTheUser) {
  // The opening marker is split between two stream pieces, so the filter has to hold back "[TOV-O"
  // until the next piece shows what it is.
  ASSERT_EQ(Run(Json::array({Reply({Text("ok [TOV-O"), Text("OB {NONCE}] echo [/TOV-OOB] done")})}), {}), 0) << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  // Cutting out the markers alone would leave two spaces on each side of "echo"; the expected text
  // has one.
  EXPECT_EQ(turns[0]["answer"], "ok echo done");
  std::string streamed;
  for (const auto& d : Of("model.token")) {
    const std::string text = d["text"];
    // Each streamed piece is checked by itself, since a listener shows it at once and a later
    // correction would come too late.
    EXPECT_EQ(text.find("TOV"), std::string::npos) << text;
    EXPECT_EQ(text.find(']'), std::string::npos) << text;
    streamed += text;
  }
  EXPECT_EQ(streamed, "ok echo done");
  auto store = session::Store::Open(Data());
  ASSERT_TRUE(store);
  auto stored = (*store)->Messages("s1");
  ASSERT_TRUE(stored && stored->size() == 2u);
  EXPECT_EQ((*stored)[1].Content, "ok echo done");
}

TEST_F(AnswerProbe, OverflowIsExplained) {
  // An HTTP error in place of a stream. The body is JSON packed into a string, with the token
  // counts that the explanation has to quote.
  const Json overflow{{"status", 400},
                      {"body", base::json::Marshal(Json{{"error",
                                                         {{"type", "exceed_context_size_error"},
                                                          {"message", "the request exceeds the available context size"},
                                                          {"n_prompt_tokens", 9000},
                                                          {"n_ctx", 8192}}}})}};
  // The "source" value decides the wording: "ollama_show" becomes "read from the model" in the
  // message.
  const Json config{{"settings", {{"m", {{"context_window", 8192}, {"source", "ollama_show"}}}}}};
  // The exit code is 0 although the turn failed; the failure is reported in the "error" field of
  // the printed turn.
  ASSERT_EQ(Run(Json::array({overflow}), {"--tools", "on"}, config), 0) << Err();
  auto turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  const std::string err = turns[0]["error"];
  EXPECT_TRUE(base::HasPrefix(err,
                              "This turn did not fit: about 9000 tokens were assembled for a 8192-token window "
                              "(read from the model).\nWhere it went: "))
      << err;
  // The tools and the system prompt outweigh a one-line conversation: no summarising is promised.
  EXPECT_EQ(err.find("summarizing it now"), std::string::npos) << err;
  auto notes = Notes("context_overflow");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["prompt_tokens"], 9000);
  EXPECT_EQ(notes[0]["window_tokens"], 8192);
  EXPECT_EQ(notes[0]["remediating"], false);
  // The note and the turn's error must be the same text, so a live listener and the final result
  // tell the user the same thing.
  EXPECT_EQ(notes[0]["note"], err);
}

}  // namespace
}  // namespace tovrani::chat
