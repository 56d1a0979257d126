/*
 * Drives the delegation tools through Handler::Handle against a fake model server, with a
 * temporary folder as the project root. The Delegate fixture wires the handler to that server,
 * opens the gate and records published events, so a test can compare the answer, the event order,
 * the requests sent and the files left on disk. Scoped adds a replacement for the host's scoped
 * run that notes its arguments. Many refusal tests also check that no chat was sent or no event
 * published, since the order of the checks is part of what they protect.
 */
#include "brelm/tools/delegate/delegate.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/fake_server_suite.hpp"
#include "fakes/test_support.hpp"
#include "provider/ollama.hpp"

namespace tovrani::brelm::tools::delegate {
namespace {

namespace fs = std::filesystem;
using tovrani::fakes::FakeModelServer;
using tovrani::testing::TempDir;

struct Event {
  std::string topic;
  Json data;
};

class Delegate : public tovrani::fakes::FakeServerSuite<Delegate> {
 protected:
  void SetUp() override {
    // Lists `m7` with 7B, the size that the profile lookup finds for the handler's model.
    ASSERT_TRUE(server_->SetScript(Json{{"models", Json::array({{{"name", "m7"}, {"parameter_size", "7B"}}})}}));
    // Clears the request log so that Chats() counts from zero in this test.
    ASSERT_TRUE(server_->ResetRequests());
    h.Prov = provider::NewOllama(server_->URL(), std::make_shared<base::Timers>());
    h.Model = "m7";
    h.Root = root.path();
    // Lets writes through by default; the tests about refusals put in a stricter gate.
    h.Gate = std::make_shared<brelm::AllowAll>();
    h.Publish = [this](const std::string& topic, const Json& data) {
      // The handler may publish from several threads, so the list is guarded here and copied under
      // the same lock in Events().
      std::lock_guard lk(mu);
      events.push_back({topic, data});
    };
  }

  std::vector<Event> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.topic);
    return out;
  }
  // Counts chat requests alone, so listing the models does not disturb the tests that expect zero.
  size_t Chats() { return server_->RequestsTo("/api/chat").value_or(Json::array()).size(); }
  void Reply(const Json& reply) { ASSERT_TRUE(server_->AddReplies(reply)); }

  TempDir root, outside;
  Handler h;
  std::mutex mu;
  std::vector<Event> events;
};

// Follows one brief from arguments to disk: the streamed pieces, the answer, the file, the events
// and the request the server saw.
TEST_F(Delegate, BriefStreamsIsGatedAndWritesItsFile) {
  const std::string answer(500, 'a');
  // Two pieces of 200 and 300 letters, so that the token events can be told apart by text and by
  // number.
  Reply(Json{{"events", Json::array({{{"text", answer.substr(0, 200)}}, {{"text", answer.substr(200)}}})},
             {"usage", {{"completion_tokens", 42}}}});
  root.File("ctx.txt", "context file body");
  Json r = h.Handle(base::Context::Background(), "delegate",
                    Json{{"task", "write it"},
                         {"context", "inline"},
                         {"context_files", Json::array({"ctx.txt", 7})},
                         {"output_file", "out/a.txt"},
                         {"session_id", "s1"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["written"], true);
  // 500 letters without the final newline, which the file comparison below does include.
  EXPECT_EQ(r["bytes"], 500);
  EXPECT_EQ(r["tokens"], 42);
  EXPECT_EQ(r["excerpt"], answer.substr(0, 350) + "…");
  EXPECT_EQ(r["quality"], "✅ quality gate: PASS (confidence 1.00)");
  // Nothing here creates the folder `out`, so this also shows that the write makes it.
  EXPECT_EQ(base::ReadFile(root.path() + "/out/a.txt").value_or(""), answer + "\n");

  auto ev = Events();
  // The done event must come after the last token and before the quality event.
  ASSERT_EQ(Topics(), (std::vector<std::string>{"delegate.start", "delegate.token", "delegate.token", "delegate.done",
                                                "quality"}));
  EXPECT_EQ(ev[0].data["id"], "nd001");
  EXPECT_EQ(ev[0].data["session_id"], "s1");
  // The second piece has number 2, as counting starts at 1.
  EXPECT_EQ(ev[2].data["tok_seq"], 2);
  EXPECT_EQ(ev[2].data["text"], answer.substr(200));
  EXPECT_EQ(ev[3].data["stats"]["completionTokens"], 42);
  EXPECT_EQ(ev[3].data["text_chars"], 500);

  // What reached the model: the two fixed messages, thinking off and the small tier's output budget.
  auto req = server_->RequestsTo("/api/chat").value()[0]["json"];
  EXPECT_EQ(req["messages"][0]["content"], std::string(kSystemPrompt));
  // Pins the exact joints between task, context and file block, which carry single and double
  // newlines.
  EXPECT_EQ(req["messages"][1]["content"],
            "write it\n\n--- CONTEXT ---\ninline\n--- FILE: ctx.txt ---\ncontext file body\n");
  EXPECT_EQ(req["options"]["num_predict"], 3000);
}

// Checks both sides of the two limits: 4372 is the budget itself, 8744 is twice that and still
// runs, and 8745 is one too many.
TEST_F(Delegate, PromptBudgetBoundaries) {
  // The model is not listed, so the tier is "small": 4372 prompt tokens.
  h.Model = "unlisted";
  struct Case {
    int64_t tokens;
    bool runs, warned;
  } cases[] = {{4372, true, false}, {8744, true, true}, {8745, false, false}};
  for (const auto& c : cases) {
    // Forgets the requests of the case before, so that the count below belongs to one case.
    ASSERT_TRUE(server_->ResetRequests());
    // Four bytes make one estimated token, so 8745 tokens are a task of 34980 letters. There is no
    // context, so the task alone decides.
    Json r = h.Handle(base::Context::Background(), "delegate", Json{{"task", std::string(c.tokens * 4, 'x')}});
    // The refused size must not reach the model at all.
    EXPECT_EQ(Chats(), c.runs ? 1u : 0u) << c.tokens;
    EXPECT_EQ(r.contains("size_warning"), c.warned) << c.tokens;
    if (!c.runs) {
      EXPECT_EQ(r["refused"], true);
      EXPECT_EQ(r["ok"], false);
      EXPECT_EQ(r["error"],
                "task too big for the delegate's tier: ~8745 prompt tokens, limit ~4372 (unlisted). Split into smaller "
                "units (one component, one page section, or one small file per call).");
    }
  }
}

// Tries the ways out of the root: parent steps, an absolute path, a link to a file and a link to a
// folder.
TEST_F(Delegate, PathsOutsideTheRootAreRefusedBeforeAnything) {
  outside.File("secret.txt", "secret");
  fs::create_symlink(outside.path() + "/secret.txt", root.path() + "/link.txt");
  // The folder link makes `out/new.txt` look as if it were inside, and the target does not exist
  // yet, so the check has to follow the folder part of the path.
  fs::create_symlink(outside.path(), root.path() + "/out");
  root.File("in.txt", "inside");
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"context_files", {"../x.txt"}}},
       "context file \"../x.txt\" must be inside the project root (use relative paths)"},
      {{{"context_files", {outside.path() + "/secret.txt"}}},
       "context file \"" + outside.path() + "/secret.txt\" must be inside the project root (use relative paths)"},
      {{{"context_files", {"link.txt"}}},
       "context file \"link.txt\" must be inside the project root (use relative paths)"},
      {{{"output_file", "out/new.txt"}},
       "output_file \"out/new.txt\" must be inside the project root (use relative paths)"},
      {{{"output_file", "../new.txt"}},
       "output_file \"../new.txt\" must be inside the project root (use relative paths)"},
  };
  // Taken by value because the task is added to the arguments of each case.
  for (auto c : cases) {
    c.args["task"] = "t";
    Json r = h.Handle(base::Context::Background(), "delegate", c.args);
    // Compares the whole object, so an extra key in a refusal would fail the test.
    EXPECT_EQ(r, Json({{"error", c.error}})) << c.args.dump();
  }
  // Refusals at this stage come before the start event and the provider, so neither may show a
  // trace.
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Chats(), 0u);
  EXPECT_FALSE(fs::exists(outside.path() + "/new.txt"));

  // An absolute path inside the root is fine.
  Json ok = h.Handle(base::Context::Background(), "delegate",
                     Json{{"task", "t"}, {"context_files", {root.path() + "/in.txt"}}});
  EXPECT_EQ(ok["ok"], true) << ok.dump();
}

// Each case must stop the write before a chat is sent, in a single brief and in a batch alike. The
// sandbox case keeps the gate that allows everything, which shows that the mode refuses by itself.
TEST_F(Delegate, OutputWritesAskTheGateFirst) {
  struct Case {
    std::string name;
    std::shared_ptr<const brelm::Gate> gate;
    Json extra;
    std::string key, want;
  } cases[] = {
      {"sandbox",
       std::make_shared<brelm::AllowAll>(),
       {{"approval_mode", "sandbox"}},
       "error",
       "sandbox mode forbids this action"},
      {"needs approval", std::make_shared<brelm::BubbleAll>(), Json::object(), "needs_approval", "true"},
      {"denied", std::make_shared<brelm::DenyAll>(), Json::object(), "error", "User denied the operation"},
  };
  for (const auto& c : cases) {
    h.Gate = c.gate;
    Json args{{"task", "t"}, {"output_file", "a.txt"}};
    args.update(c.extra);
    Json r = h.Handle(base::Context::Background(), "delegate", args);
    // Error cases compare the message; the approval case compares the flag, which dumps as `true`.
    EXPECT_EQ(c.key == "error" ? r.value("error", "") : r[c.key].dump(), c.want) << c.name << r.dump();
    if (c.key == "error") {
      EXPECT_EQ(r["tool_label"], "Write a.txt") << c.name;
    }
    Json batch_args{{"items", {{{"task", "t"}, {"output_file", "b.txt"}}}}};
    // The mode goes into the outer batch arguments and not into the item, so this also checks that
    // it reaches the items.
    batch_args.update(c.extra);
    Json batch = h.Handle(base::Context::Background(), "delegate_batch", batch_args);
    // A request for approval counts as failed just like a refusal, so no item succeeds.
    EXPECT_EQ(batch["succeeded"], 0) << c.name;
  }
  EXPECT_EQ(Chats(), 0u);
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(fs::exists(root.path() + "/a.txt"));

  // A trusted read-write scope over the folder clears the write without asking.
  h.Gate = std::make_shared<brelm::DenyAll>();
  auto set = scopes::New({*scopes::Parse("path:" + root.path() + " rw", "test")});
  ASSERT_TRUE(set);
  // Gives the same set for whatever session is asked about.
  h.Scopes = [s = *set](std::string_view) { return s; };
  Json r = h.Handle(base::Context::Background(), "delegate", Json{{"task", "t"}, {"output_file", "a.txt"}});
  EXPECT_EQ(r["written"], true) << r.dump();
}

// The middle item lacks its output file, which must cost one failure and not end the batch.
TEST_F(Delegate, BatchRunsInOrderAndCountsFailures) {
  // Two replies serve three items: the second item stops before the model, so the third one takes
  // the second reply.
  Reply(Json::array({{{"events", {{{"text", "first answer"}}}}}, {{"events", {{{"text", "third answer"}}}}}}));
  Json r = h.Handle(base::Context::Background(), "delegate_batch",
                    Json{{"items", Json::array({{{"task", "one"}, {"output_file", "1.txt"}},
                                                {{"task", "two"}},
                                                {{"task", "three"}, {"output_file", "3.txt"}}})}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["succeeded"], 2);
  EXPECT_EQ(r["total"], 3);
  ASSERT_EQ(r["items"].size(), 3u);
  // The number in the message counts from 1, while the index in the array counts from 0.
  EXPECT_EQ(r["items"][1], Json({{"error", "item 2: output_file is required in batch mode"}}));
  EXPECT_EQ(base::ReadFile(root.path() + "/1.txt").value_or(""), "first answer\n");
  EXPECT_EQ(base::ReadFile(root.path() + "/3.txt").value_or(""), "third answer\n");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the loop stops ahead of its first item.
  cancel();
  Json stopped = h.Handle(ctx, "delegate_batch", Json{{"items", {{{"task", "t"}, {"output_file", "x"}}}}});
  EXPECT_EQ(stopped, Json({{"error", "delegate batch cancelled: context canceled"}}));
  // The context is still cancelled here, yet the usage error appears, because an empty list is
  // refused before the loop looks at the context.
  EXPECT_EQ(h.Handle(ctx, "delegate_batch", Json{{"items", Json::array()}})["error"],
            "delegate_batch needs items: [{task, output_file, context?, context_files?}, …]");
}

// Covers one full stitch and the ways it is refused. The refused cases share the output name
// `m.html`, so one look at the end shows that none of them wrote it.
TEST_F(Delegate, Assemble) {
  // A appears twice and must be filled in both places; the open `{{C` has no key and is left to be
  // reported.
  root.File("t.html", "<h1>{{A}}</h1>{{B}}{{A}} {{C");
  // The blanks and the newline around `alpha` must be trimmed away, or the byte count of 27 below
  // would not hold.
  root.File("a.txt", "  alpha\n");
  root.File("b.txt", "beta");
  outside.File("x.txt", "x");
  const std::string usage =
      "assemble needs template_file, output_file and replacements {KEY: fragment_path} — paths relative to project "
      "root";
  struct Case {
    std::string name;
    Json args;
    Json want;
  } cases[] = {
      {"stitched",
       {{"template_file", "t.html"}, {"output_file", "o/out.html"}, {"replacements", {{"A", "a.txt"}, {"B", "b.txt"}}}},
       {{"ok", true},
        {"output_file", "o/out.html"},
        {"bytes", 27},
        {"fragments", 2},
        {"note", "assembled engine-side, zero tokens — do not read it back"},
        {"leftover_placeholder", "{{C"}}},
      {"missing key",
       {{"template_file", "t.html"}, {"output_file", "m.html"}, {"replacements", {{"A", "a.txt"}, {"Z", "b.txt"}}}},
       {{"error", "placeholder {{Z}} not found in template — nothing written"}}},
      {"fragment outside",
       {{"template_file", "t.html"}, {"output_file", "m.html"}, {"replacements", {{"A", outside.path() + "/x.txt"}}}},
       {{"error", "fragment for {{A}} must be inside the project root"}}},
      {"no replacements",
       {{"template_file", "t.html"}, {"output_file", "m.html"}, {"replacements", Json::object()}},
       {{"error", usage}}},
      {"output outside",
       {{"template_file", "t.html"}, {"output_file", "../m.html"}, {"replacements", {{"A", "a.txt"}}}},
       {{"error", usage}}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Handle(base::Context::Background(), "assemble", c.args), c.want) << c.name;
  // 9 bytes up to the end of the first `alpha`, 5 for the closing tag, 4 for `beta`, 5 for the
  // second `alpha`, a blank and 3 for `{{C` make the 27.
  EXPECT_EQ(base::ReadFile(root.path() + "/o/out.html").value_or(""), "<h1>alpha</h1>betaalpha {{C");
  EXPECT_FALSE(fs::exists(root.path() + "/m.html"));
  EXPECT_EQ(Chats(), 0u);
}

// Compares two failures: one after the start event, which needs a done event with the same id, and
// one before it, which has no id to close.
TEST_F(Delegate, ChatErrorsStillCloseTheRun) {
  Reply(Json{{"status", 500}, {"body", "{\"error\":\"model crashed\"}"}});
  Json r = h.Handle(base::Context::Background(), "delegate", Json{{"task", "t"}, {"session_id", "s9"}});
  EXPECT_TRUE(base::HasPrefix(r.value("error", ""), "delegate call failed: ")) << r.dump();
  ASSERT_EQ(Topics(), (std::vector<std::string>{"delegate.start", "delegate.error", "delegate.done"}));
  auto ev = Events();
  // The whole object is compared, so the done event of a failed chat carries no text and no model.
  EXPECT_EQ(ev[2].data, Json({{"id", "nd001"}, {"stats", {{"doneReason", "error"}}}, {"session_id", "s9"}}));
  EXPECT_EQ(ev[1].data["id"], "nd001");

  // No provider at all: one error event without an id, and the status tool says why.
  Handler bare;
  bare.Model = "m";
  std::vector<std::string> seen;
  // Needs no lock, as the calls to this handler are made in the test's own thread and fail before
  // any chat.
  bare.Publish = [&](const std::string& t, const Json& d) { seen.push_back(t + d.dump()); };
  EXPECT_EQ(bare.Handle(base::Context::Background(), "delegate", Json{{"task", "t"}}),
            Json({{"error", "delegate model unavailable: no delegate provider configured"}}));
  // One entry means that there was no start or done event. The keys in the dumped text come out in
  // sorted order.
  EXPECT_EQ(seen, std::vector<std::string>{R"(delegate.error{"error":"no delegate provider configured","model":"m"})"});
  EXPECT_EQ(bare.Handle(base::Context::Background(), "delegate_status", Json::object()),
            Json({{"error", "delegate model unavailable: no delegate provider configured"}}));
  EXPECT_EQ(bare.Handle(base::Context::Background(), "nope", Json::object()),
            Json({{"error", "Unknown delegate tool: nope"}}));
}

TEST_F(Delegate, StatusDescribesTheTier) {
  Json r = h.Handle(base::Context::Background(), "delegate_status", Json::object());
  // The 7 is the size listed as `7B` in SetUp, so the profile must have come from the server's
  // list.
  EXPECT_EQ(r["profile"], capability::ProfileFor("m7", 7).Describe());
  EXPECT_EQ(r["surface"], "brelm (native)");
  EXPECT_EQ(r["root"], root.path());
}

TEST(DelegateTools, StripRecursive) {
  // Mixes bare and prefixed names. Both spellings of `file_read` end up the same and both stay,
  // which gives the two equal entries below.
  EXPECT_EQ(stripRecursive({"brelm__file_read", "delegate", "agent_cards", "file_write", "x__delegate_batch",
                            "ask_user", "invoke_agent", "assemble", "file_read"}),
            (std::vector<std::string>{"file_read", "file_read", "file_write"}));
}

// Scoped runs go through a test ScopedRun that records its call and acts as told.
class Scoped : public Delegate {
 protected:
  struct Call {
    std::string id, system, prompt, model;
    std::vector<std::string> tools;
    int rounds = 0;
  };
  // Holds the latest call; a further run overwrites it.
  Call seen;
  void Use(std::function<ScopedResult(const base::Context&)> act) {
    // The action is copied into the handler, but what it captured by reference must still be alive
    // when Handle runs.
    h.Scoped = [this, act](const base::Context& ctx, const std::string& id, const std::string& system,
                           const std::string& prompt, const std::string& model, const std::vector<std::string>& tools,
                           int rounds) {
      // Recorded before the action runs, so the arguments are there even when the action reports a
      // failure.
      seen = {id, system, prompt, model, tools, rounds};
      return act(ctx);
    };
  }
};

// A plain run, a scoped one and another plain one take the numbers 1, 2 and 3 from the same
// counter, with a different id form for each kind.
TEST_F(Scoped, CompletedRunSharesTheCounter) {
  Json first = h.Handle(base::Context::Background(), "delegate", Json{{"task", "plain"}});
  ASSERT_EQ(first["ok"], true);
  Use([this](const base::Context&) {
    // The action plays the delegate that writes its file with its tools, since the handler itself
    // writes nothing in a scoped run.
    root.File("made.txt", "x");
    return ScopedResult{"wrote it", {{"completion", 12}}, std::nullopt};
  });
  root.File("ctx.txt", "body");
  Json r = h.Handle(base::Context::Background(), "delegate",
                    Json{{"task", "do"},
                         {"context", "c"},
                         {"context_files", {"ctx.txt"}},
                         {"output_file", "made.txt"},
                         {"tools", {"brelm__file_read", "delegate", "agent_cards", "file_write"}}});
  // Comparing the whole object also proves that a written file brings no warning.
  EXPECT_EQ(r, Json({{"ok", true},
                     {"model", "m7"},
                     {"tools", {"file_read", "file_write"}},
                     {"status", "completed"},
                     {"exit_reason", "completed"},
                     {"rounds_max", 12},
                     {"answer", "wrote it"},
                     {"tokens", {{"completion", 12}}},
                     {"output_file", "made.txt"},
                     {"output_written", true}}));
  EXPECT_EQ(seen.id, "delegate-2");
  EXPECT_EQ(seen.system, std::string(kScopedSystemPrompt));
  EXPECT_EQ(seen.prompt,
            "do\n\nCONTEXT:\nc\n--- FILE: ctx.txt ---\nbody\n\n\nWrite your final artifact to \"made.txt\" using the "
            "file tools, then reply with a one-line summary of what you wrote.");
  // MaxRounds is still 0 here, which stands for 12.
  EXPECT_EQ(seen.rounds, 12);
  auto ev = Events();
  ASSERT_GE(ev.size(), 2u);
  // A scoped run that completes publishes two events, so the last but one is its start.
  EXPECT_EQ(ev[ev.size() - 2].data["chat_id"], "delegate-2");
  // In a scoped run the completion count is the whole map of counts and not a number, unlike in a
  // plain one.
  EXPECT_EQ(ev.back().data["stats"], Json({{"completionTokens", {{"completion", 12}}}, {"doneReason", "stop"}}));

  Json third = h.Handle(base::Context::Background(), "delegate", Json{{"task", "plain"}});
  // A plain run ends with its done and quality events, and what comes before them is a token or
  // the start. All of these carry the run's id, so the third from the end is enough.
  EXPECT_EQ(Events()[Events().size() - 3].data["id"], "nd003");

  // A file the delegate never wrote.
  h.MaxRounds = 3;
  // The action from above still runs and makes `made.txt`, but not the file asked for here, so the
  // run completes with a warning.
  Json unwritten = h.Handle(base::Context::Background(), "delegate",
                            Json{{"task", "do"}, {"output_file", "never.txt"}, {"tools", {"file_read"}}});
  EXPECT_EQ(unwritten["output_written"], false);
  EXPECT_EQ(unwritten["rounds_max"], 3);
  EXPECT_EQ(unwritten["warning"],
            "the delegate did not write never.txt — treat its answer as unverified and check before relying on it");
}

// An error from the run must keep whatever text was produced, unless it is blank, and must say
// whether the run was cancelled or broke.
TEST_F(Scoped, FailedAndInterruptedRuns) {
  struct Case {
    std::string name;
    bool cancel;
    std::string partial;
    std::string status;
  } cases[] = {{"failed with partial", false, "half done", "failed"},
               {"failed empty", false, "  ", "failed"},
               {"interrupted", true, "some text", "interrupted"}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Use([&](const base::Context&) {
      // Cancels from inside the run, as the status is read from the context after the run has come
      // back.
      if (c.cancel) cancel();
      return ScopedResult{c.partial, {}, std::string("turn broke")};
    });
    // The output path lies outside the root, so it counts as not written without a look at the
    // disk.
    Json r = h.Handle(ctx, "delegate", Json{{"task", "do"}, {"output_file", "../o.txt"}, {"tools", {"file_write"}}});
    EXPECT_EQ(r["ok"], false) << c.name;
    EXPECT_EQ(r["error"], "delegate run failed: turn broke") << c.name;
    EXPECT_EQ(r["status"], c.status) << c.name;
    EXPECT_EQ(r["exit_reason"], c.status) << c.name;
    EXPECT_EQ(r["output_written"], false) << c.name;
    // The two blanks of the second case count as no answer, so neither the text nor the note may
    // appear.
    EXPECT_EQ(r.contains("partial_answer"), c.partial != "  ") << c.name;
    if (r.contains("note")) {
      EXPECT_EQ(r["note"],
                "the delegate was " + c.status +
                    " but had already produced the partial result above — use it or redo only what is missing");
    }
    // The error travels in the done event, which is the last one of a failed scoped run.
    EXPECT_EQ(Events().back().data["error"], "turn broke") << c.name;
  }
}

// The order of the cases matters: the first needs a handler without a scoped run, and the second
// sets one that stays in place.
TEST_F(Scoped, RefusedBeforeAnyEvent) {
  struct Case {
    bool scoped;
    Json tools;
    std::string error;
  } cases[] = {
      {false,
       {"file_read"},
       "this delegate cannot use tools in the current runtime — re-issue the task without `tools`, or do it yourself"},
      {true,
       {"delegate_batch", "ask_user"},
       "`tools` listed nothing the delegate is allowed to use (delegate/agent/ask_user tools are never delegable) — "
       "omit `tools` for a plain brief"},
  };
  for (const auto& c : cases) {
    if (c.scoped) Use([](const base::Context&) { return ScopedResult{}; });
    EXPECT_EQ(h.Handle(base::Context::Background(), "delegate", Json{{"task", "t"}, {"tools", c.tools}}),
              Json({{"error", c.error}}));
  }
  // Both refusals come before an id is taken, so there is no start event that would need closing.
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace tovrani::brelm::tools::delegate
