// Real turns through the harness: a real Engine on a real sessions.db, the real resolver and
// providers, and the fake model server over loopback HTTP.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "chat/chat.hpp"
#include "chat/context.hpp"
#include "fakes/fake_server_suite.hpp"
#include "fakes/test_support.hpp"
#include "harness/harness.hpp"
#include "net/http_client.hpp"

namespace tovrani::chat {
namespace {

using namespace std::chrono_literals;

// The engine's backend resolution, held at its first call (a warm-up's) until `release` is set.
void HoldFirstResolve(chat::Engine& eng, std::atomic<bool>& release) {
  // The current resolver is copied out before the field is replaced. The new lambda calls that
  // copy at its end; reading `eng.Resolve` there instead would make it call itself without end.
  auto real = eng.Resolve;
  // `release` is held by reference, so the caller's flag has to live as long as the engine may
  // still resolve. The `first` flag sits behind a shared pointer because an atomic cannot be
  // copied: the lambda stays copyable, and its copies share one flag rather than each holding back
  // a first call of its own.
  eng.Resolve = [&release, real, first = std::make_shared<std::atomic<bool>>(true)](const base::Context& ctx,
                                                                                    const std::string& m) {
    // `exchange` hands the old value `true` to exactly one caller, even when two threads arrive
    // together. That caller polls every 5 ms until the release; later ones pass straight through,
    // so a turn that resolves while the warm-up is held is not blocked here.
    if (first->exchange(false)) {
      while (!release) std::this_thread::sleep_for(5ms);
    }
    return real(ctx, m);
  };
}

using tovrani::testing::TempDir;

// Fixture for one engine and its store over a temporary folder. A test calls `Wire`, then usually
// `Script` for the replies the model server gives in order, then runs a turn. It checks the result
// from up to four sides: the returned `Turn`, the rows in the store, the bus events and the
// requests the server received. Some tests wire a harness of their own inside a loop instead of
// using `h_`.
class TurnTest : public fakes::FakeServerSuite<TurnTest> {
 protected:
  // Puts the server back to a known script and an empty request log, so that `ChatRequests` counts
  // from zero in each test. The script has no replies yet; a test that lets a turn reach the model
  // adds them itself.
  void SetUp() override {
    ASSERT_TRUE(server_->SetScript(Json{{"models", kModels}}));
    ASSERT_TRUE(server_->ResetRequests());
  }

  // Wires an engine over a fresh folder; config as chatprobe's --config.
  void Wire(Json config = Json::object(), Json tools = nullptr, std::string root = "") {
    // Calling this a second time in one test replaces the engine and the subscription but keeps
    // `dir_`. The new engine therefore opens the same store, where run ids used earlier are still
    // taken.
    harness::Options o;
    o.DataDir = dir_.path();
    o.FakeURL = server_->URL();
    o.Config = std::move(config);
    o.ToolScript = std::move(tools);
    o.Root = std::move(root);
    auto h = harness::Wire(o);
    // A failed ASSERT returns from this helper and not from the test that called it; the message
    // carries the wiring error.
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    // Backoff waits are recorded instead of slept, so a scripted 3 s delay costs no time and its
    // length can still be checked in `sleeps_`. Returning false once the context is done tells the
    // engine that the wait was interrupted.
    h_->Engine->Sleep = [this](const base::Context& ctx, Duration d) {
      sleeps_.push_back(d);
      return !ctx.Done();
    };
    // The subscription is made after wiring and before any turn, so a turn's first event is not
    // missed. `Events` reads several topics from this one channel.
    sub_ = h_->Bus->Subscribe("");
  }
  // The test model declares native tool calls, as an Ollama model with a tool template does.
  static inline const Json kModels = Json::array({{{"name", "m"}, {"capabilities", {"completion", "tools"}}}});
  // The model list goes along with the replies on each call. A test that needs a model with other
  // capabilities, or a default reply, calls `SetScript` directly.
  void Script(Json replies) {
    ASSERT_TRUE(server_->SetScript(Json{{"models", kModels}, {"replies", std::move(replies)}}));
  }

  // The chat id is fixed to "c1" and becomes the run id, which a store accepts once. A second call
  // on the same stored session is refused, so tests with several turns build their own request
  // with another id. An empty `session` gives a turn that is not stored.
  Turn RunChat(const std::string& session, bool tools = false, bool think = false,
               const base::Context& ctx = base::Context::Background()) {
    return h_->Engine->Run(
        ctx, chat::TurnRequest{
                 .ChatID = "c1", .SessionID = session, .Model = "m", .Message = "hi", .Tools = tools, .Think = think});
  }

  // Empties the channel without waiting. A second call returns just what was published since the
  // first, so a test that looks at several topics keeps the returned list and filters it with
  // `Of`.
  std::vector<bus::Event> Events() {
    std::vector<bus::Event> out;
    while (auto e = sub_.Ch->TryRecv()) out.push_back(std::move(*e));
    return out;
  }
  // Picks the payloads of one topic and keeps their order. An event without data counts as an
  // empty object, so the number of results still equals the number of events and `contains` can be
  // used on each.
  static std::vector<Json> Of(const std::vector<bus::Event>& evs, const std::string& topic) {
    std::vector<Json> out;
    for (const auto& e : evs) {
      if (e.Topic == topic) out.push_back(e.Data ? *e.Data : Json::object());
    }
    return out;
  }
  // Reads the types of a run's stored events, which are fewer than those on the bus:
  // "model.token", for one, is not among them. A failed read gives an empty list without a test
  // failure, because other threads poll this until the rows appear.
  std::vector<std::string> RunEventTypes(const std::string& run) {
    std::vector<std::string> out;
    auto evs = h_->Store->RunEvents(run);
    if (evs) {
      for (const auto& e : *evs) out.push_back(e["type"].get<std::string>());
    }
    return out;
  }
  // A failed query is reported as a test failure here and also returns no rows. Without that
  // report, a typing error in the SQL would satisfy a test that expects an empty result.
  std::vector<base::sqlite::Row> Query(const std::string& sql) {
    auto rows = h_->Store->DB()->Query(sql);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<base::sqlite::Row>{};
  }
  // Returns an empty string both when the run has no row and when the read fails, so comparing
  // with a real status such as "failed" also proves that the row exists.
  std::string RunStatus(const std::string& run) {
    auto rows = h_->Store->DB()->Query("SELECT status FROM chat_runs WHERE id = ?", run);
    if (!rows || rows->empty()) return "";
    return (*rows)[0].Text(std::size_t{0});
  }
  // A failed lookup gives -1 rather than 0, so a test that expects no model call does not pass
  // merely because the request log could not be read.
  int ChatRequests() {
    auto r = server_->RequestsTo("/api/chat");
    return r ? static_cast<int>(r->size()) : -1;
  }

  // Members are destroyed from the last to the first. The subscription goes before the harness
  // that owns its bus, and the harness goes before the folder that holds its database.
  TempDir dir_;
  std::unique_ptr<harness::Harness> h_;
  bus::Subscription sub_;
  std::vector<Duration> sleeps_;
};

// Follows one ordinary turn through all its outputs. The same answer has to appear in the returned
// `Turn`, in the session's messages, in the run's row and in the closing event.
TEST_F(TurnTest, StoredTurnStreamsStoresAndAnnounces) {
  Wire();
  // Two text pieces make two tokens and the joined answer "Hello". The script gives a prompt count
  // of 7 but no completion count, so the total is checked below as a sum and not as a number.
  Script(Json::array({{{"events", {{{"text", "Hel"}}, {{"text", "lo"}}}}, {"usage", {{"prompt_tokens", 7}}}}}));
  Turn t = RunChat("s1");
  EXPECT_EQ(t.Answer, "Hello");
  EXPECT_EQ(t.ExitReason, "answered");
  EXPECT_EQ(t.Rounds, 1);
  EXPECT_EQ(t.Tokens["prompt"], 7);
  EXPECT_EQ(t.Tokens["total"], t.Tokens["prompt"] + t.Tokens["completion"]);
  EXPECT_EQ(t.Error, "");

  auto msgs = h_->Store->Messages("s1");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Role, "user");
  EXPECT_EQ((*msgs)[0].Content, "hi");
  EXPECT_EQ((*msgs)[1].Role, "assistant");
  EXPECT_EQ((*msgs)[1].Content, "Hello");
  EXPECT_EQ((*msgs)[1].Provider, "ollama");
  EXPECT_EQ((*msgs)[1].RunID, "c1");
  EXPECT_EQ(RunStatus("c1"), "complete");
  // The stored events leave out the tokens. Their text is kept once, as the assistant message,
  // while the bus carries each piece.
  EXPECT_EQ(RunEventTypes("c1"), (std::vector<std::string>{"chat.start", "chat.context", "chat.dispatch_started",
                                                           "model.timing", "chat.done"}));

  // The channel is drained once here and the list filtered per topic, since a second drain would
  // find nothing.
  auto evs = Events();
  auto tokens = Of(evs, "model.token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0]["stream_seq"], 1);
  EXPECT_EQ(tokens[1]["stream_seq"], 2);
  EXPECT_EQ(tokens[0]["session_id"], "s1");
  auto done = Of(evs, "chat.done");
  ASSERT_EQ(done.size(), 1u);
  // The closing event continues the token numbering: the tokens took 1 and 2, so it gets 3. A
  // listener can use this to tell that no token is missing before the end.
  EXPECT_EQ(done[0]["stream_seq"], 3);
  EXPECT_EQ(done[0]["exit_reason"], "answered");
  EXPECT_EQ(done[0]["answer"], "Hello");
  auto dispatch = Of(evs, "chat.dispatch_started");
  auto context = Of(evs, "chat.context");
  ASSERT_EQ(dispatch.size(), 1u);
  ASSERT_EQ(context.size(), 1u);
  // The context event and the dispatch event name the same manifest, which ties what was sent to
  // the description of how it was put together.
  EXPECT_EQ(dispatch[0]["manifest_id"], context[0]["manifest_id"]);
  EXPECT_EQ(context[0]["context_owner"], "tovrani_managed");
  EXPECT_FALSE(context[0].contains("system_full"));  // only the stored copy carries the full texts
  // A finished run has no live snapshot any more; the second half of the returned pair says
  // whether one was found.
  EXPECT_FALSE(h_->Engine->LiveRunSnapshotOf("c1").second);

  // The approval hooks: set for the turn and cleared at its end.
  std::lock_guard lk(h_->Rec->mu);
  EXPECT_EQ(h_->Rec->modes, (std::vector<std::pair<std::string, std::string>>{{"s1", "ask"}, {"s1", ""}}));
  EXPECT_TRUE(h_->Rec->cancels.empty());
}

// A turn without a session still streams and answers but leaves no run row, no message and no
// approval hook. Its events differ from one another: "chat.start" carries an empty `session_id`,
// while "chat.context" and "chat.done" leave the key out.
TEST_F(TurnTest, UnstoredTurnWritesNothingAndRegistersNothing) {
  Wire();
  Script(Json::array({{{"events", {{{"text", "ok"}}}}}}));
  Turn t = RunChat("");
  EXPECT_EQ(t.Answer, "ok");
  EXPECT_TRUE(Query("SELECT id FROM chat_runs").empty());
  EXPECT_TRUE(Query("SELECT id FROM session_messages").empty());
  auto evs = Events();
  auto start = Of(evs, "chat.start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["session_id"], "");
  ASSERT_EQ(Of(evs, "chat.context").size(), 1u);
  EXPECT_FALSE(Of(evs, "chat.context")[0].contains("session_id"));
  EXPECT_FALSE(Of(evs, "chat.done")[0].contains("session_id"));
  std::lock_guard lk(h_->Rec->mu);
  EXPECT_TRUE(h_->Rec->modes.empty());
  EXPECT_TRUE(h_->Rec->scopes.empty());
}

// An empty reply must not reach the user as a blank answer. Which label replaces it depends on
// whether the model reasoned and whether tools were on; text made of spaces counts as empty. The
// run still ends "complete", because the model did reply.
TEST_F(TurnTest, BlankRepliesAreReplacedAndLabelled) {
  struct Case {
    const char* name;
    Json events;
    bool tools, think;
    const std::string& text;
  };
  const Case cases[] = {
      {"reasoning with tools", {{{"thinking", "plan"}}, {{"text", "  "}}}, true, true, kEmptyReplyToolsText},
      {"reasoning without tools", {{{"thinking", "plan"}}}, false, true, kEmptyReplyThinkingText},
      {"nothing at all", Json::array(), false, false, kEmptyReplyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and engine, because all of them use the run id "c1" and one
    // store takes it once.
    TempDir fresh;
    harness::Options o;
    o.DataDir = fresh.path();
    o.FakeURL = server_->URL();
    auto h = harness::Wire(o);
    ASSERT_TRUE(h);
    auto sub = (*h)->Bus->Subscribe("model.token");
    // With tools on, reasoning alone is nudged twice and then given one constrained round.
    const Json reply{{"events", c.events}};
    // The first call, two nudges and one constrained round make 1 + 2 + 1 = 4 replies for the
    // tools case, all of them equally blank.
    Script(Json::array({reply, reply, reply, reply}));
    Turn t = (*h)->Engine->Run(
        base::Context::Background(),
        chat::TurnRequest{
            .ChatID = "c1", .SessionID = "s1", .Model = "m", .Message = "hi", .Tools = c.tools, .Think = c.think});
    EXPECT_EQ(t.Answer, c.text);
    EXPECT_EQ(t.ExitReason, "empty_reply");
    auto rows = (*h)->Store->DB()->Query("SELECT status FROM chat_runs WHERE id = 'c1'");
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0].Text(std::size_t{0}), "complete");
    // The label also goes out as the last token, so a reader who follows the stream sees the same
    // text as one who reads the stored message.
    std::string last;
    while (auto e = sub.Ch->TryRecv()) last = e->Get("text")->get<std::string>();
    EXPECT_EQ(last, c.text);
  }
}

// A reply that the model ends for length keeps its text and gets the label appended. The label is
// streamed as a token of its own, a note flags the cut, and the run counts as complete rather than
// failed.
TEST_F(TurnTest, LengthStopIsLabelledCutOff) {
  Wire();
  Script(Json::array({{{"events", {{{"text", "partial"}}}}, {"done_reason", "length"}}}));
  Turn t = RunChat("s1");
  EXPECT_EQ(t.Answer, "partial" + kCutOffLabel);
  EXPECT_EQ(t.ExitReason, "cut_off");
  auto evs = Events();
  auto notes = Of(evs, "chat.note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["cut_off"], true);
  EXPECT_EQ(Of(evs, "chat.done")[0]["cut_off"], true);
  EXPECT_EQ(Of(evs, "model.token").back()["text"], kCutOffLabel);
  EXPECT_EQ(RunStatus("c1"), "complete");
}

// The backend lookup fails before any model call. The turn therefore has zero rounds and no
// dispatch event, but its run row is still closed and the model's state shows the same error text.
TEST_F(TurnTest, UnresolvableModelFailsAtTheFinish) {
  Wire();
  Turn t = h_->Engine->Run(
      base::Context::Background(),
      chat::TurnRequest{.ChatID = "c1", .SessionID = "s1", .Model = "gemini-cli", .Message = "hi", .Think = false});
  EXPECT_NE(t.Error, "");
  EXPECT_EQ(t.ExitReason, "error");
  EXPECT_EQ(t.Rounds, 0);
  EXPECT_TRUE(t.Tokens.empty());
  // With nothing counted, the token field must be written as an empty object and not as null, so a
  // reader of the JSON can index it without a check.
  EXPECT_EQ(MarshalTurn(t).find("\"tokens\":{}") != std::string::npos, true);
  EXPECT_EQ(RunStatus("c1"), "failed");
  auto evs = Events();
  EXPECT_TRUE(Of(evs, "chat.dispatch_started").empty());
  auto states = h_->Engine->ModelStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Status, "error");
  EXPECT_EQ(states[0].Error, t.Error);
  // Nothing was produced, so the run closes without an assistant message.
  EXPECT_EQ(Query("SELECT id FROM session_messages WHERE role = 'assistant'").size(), 0u);
}

TEST_F(TurnTest, AFailedWarmUpEndsTheWaitingTurnEarly) {
  Wire();
  // The failure is tied to the load path, so it hits the warm-up's request and not a chat request.
  Script(Json::array({{{"match", {{"path", "/api/generate"}}}, {"status", 500}, {"body", "no memory"}}}));
  // The warm-up holds in its backend resolution until the turn waits for it.
  std::atomic<bool> release{false};
  // Holding the warm-up keeps the model "loading" for as long as the test needs, which makes the
  // turn's wait certain rather than a matter of timing.
  HoldFirstResolve(*h_->Engine, release);
  // The turn's own settings lookup comes right before its wait for the warm-up.
  std::atomic<bool> settled{false};
  auto settings = h_->Engine->ModelSettings;
  // Wraps the settings lookup to learn when the turn has come that far. The original is captured
  // by copy, since the field it was read from is being replaced.
  h_->Engine->ModelSettings = [&, settings](const base::Context& ctx, const std::string& m) {
    auto s = settings(ctx, m);
    // Lookups after the release do not count, because by then the warm-up itself runs on and may
    // ask for settings too.
    if (!release) settled = true;
    return s;
  };
  std::thread warm([&] { h_->Engine->Ready(base::Context::Background(), "m"); });
  // The turn must not start before the warm-up has taken the first resolver call. Otherwise the
  // turn would be the one that is held, and there would be no warm-up to wait for.
  ASSERT_TRUE(tovrani::testing::Eventually([&] {
    auto s = h_->Engine->ModelStates();
    return !s.empty() && s[0].Status == "loading";
  }));
  // The events held since the turn's start are stored before it waits.
  std::atomic<bool> stored_before_wait{false};
  std::thread releaser([&] {
    // Three steps in order: the turn has read its settings, its start event is visible in the
    // store, and then the warm-up may go on and fail. Checking the store before the release is
    // what proves that the event was written before the wait and not after it.
    tovrani::testing::Eventually([&] { return settled.load(); });
    stored_before_wait =
        tovrani::testing::Eventually([&] { return RunEventTypes("c1") == std::vector<std::string>{"chat.start"}; });
    // Gives the turn time to go from the stored event into its wait, so the failure reaches a turn
    // that is really waiting.
    std::this_thread::sleep_for(200ms);
    release = true;
  });
  Turn t = RunChat("s1");
  releaser.join();
  warm.join();
  EXPECT_EQ(t.Error, "model preparation failed: ollama load http 500");
  // The turn ends before its rounds begin, so it carries an error but no exit reason, unlike a
  // model call that fails later and gives "error".
  EXPECT_EQ(t.ExitReason, "");
  EXPECT_EQ(t.Answer, "");
  EXPECT_TRUE(t.Tokens.empty());
  EXPECT_EQ(RunStatus("c1"), "failed");
  auto evs = Events();
  auto failed = Of(evs, "chat.model_wait_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "ollama load http 500");
  EXPECT_TRUE(failed[0].contains("wait_ms"));
  auto done = Of(evs, "chat.done");
  ASSERT_EQ(done.size(), 1u);
  // The whole object is compared, which also proves that no `answer` and no `exit_reason` key is
  // present.
  EXPECT_EQ(done[0], (Json{{"chat_id", "c1"}, {"error", t.Error}, {"session_id", "s1"}}));
  EXPECT_TRUE(Of(evs, "chat.context").empty());
  EXPECT_TRUE(stored_before_wait);
  EXPECT_EQ(RunEventTypes("c1"), (std::vector<std::string>{"chat.start", "chat.model_wait_failed"}));
  // The turn must give up without sending its question, since the model it would ask could not be
  // loaded.
  EXPECT_EQ(ChatRequests(), 0);
}

// The user's stop while the turn waits for the model's warm-up is no failure: the message stays,
// the run ends aborted and "chat.done" says "stopped" without error text.
TEST_F(TurnTest, AStopDuringTheWarmUpEndsTheTurnStopped) {
  Wire();
  std::atomic<bool> release{false};
  // The same hold as for a failing warm-up, but here nothing lets go until the turn is over.
  HoldFirstResolve(*h_->Engine, release);
  std::thread warm([&] { h_->Engine->Ready(base::Context::Background(), "m"); });
  ASSERT_TRUE(tovrani::testing::Eventually([&] {
    auto s = h_->Engine->ModelStates();
    return !s.empty() && s[0].Status == "loading";
  }));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The events held since the turn's start are stored just before it waits.
  std::thread stopper([&, cancel = cancel] {
    // A stored start event shows that the turn is under way and close to its wait, so the stop
    // arrives there and not before the turn began.
    tovrani::testing::Eventually([&] { return !RunEventTypes("c1").empty(); });
    cancel();
  });
  Turn t = RunChat("s1", false, false, ctx);
  stopper.join();
  // The warm-up is let go after the turn has returned. This order proves that the stop ended the
  // wait; with an earlier release the turn could have ended because the model became ready.
  release = true;
  warm.join();
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(t.ExitReason, "stopped");
  EXPECT_EQ(RunStatus("c1"), "aborted");
  EXPECT_EQ(Query("SELECT error_text FROM chat_runs WHERE id = 'c1'")[0].Text(std::size_t{0}), "");
  auto user = Query("SELECT content FROM session_messages WHERE role = 'user'");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].Text(std::size_t{0}), "hi");
  auto evs = Events();
  EXPECT_TRUE(Of(evs, "chat.model_wait_failed").empty());
  auto done = Of(evs, "chat.done");
  ASSERT_EQ(done.size(), 1u);
  // Comparing the whole object shows that `error` is absent and that the empty answer is present
  // as a key.
  EXPECT_EQ(done[0], (Json{{"chat_id", "c1"}, {"answer", ""}, {"exit_reason", "stopped"}, {"session_id", "s1"}}));
  EXPECT_EQ(ChatRequests(), 0);
}

// The model asks for a tool in every reply and so never gives a text. With `MaxRounds` at 1, one
// more request is made beyond the budget and its tool call leads to nothing further: two requests,
// two rounds, and the third scripted reply stays unused. The stored message must be the label and
// not a blank.
TEST_F(TurnTest, RunningPastTheRoundBudgetNeverStoresABlankAnswer) {
  Wire(Json{{"MaxRounds", 1}}, Json{{"again", {{"result", "more"}}}});
  Json call{{"events", {{{"tool_call", {{"name", "again"}, {"arguments", Json::object()}}}}}}};
  Script(Json::array({call, call, call}));
  Turn t = RunChat("s1", true);
  EXPECT_EQ(t.Answer, kEmptyReplyText);
  EXPECT_EQ(t.ExitReason, "empty_reply");
  EXPECT_EQ(t.Rounds, 2);
  EXPECT_EQ(ChatRequests(), 2);
  auto rows = Query("SELECT content FROM session_messages WHERE role = 'assistant'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(std::size_t{0}), kEmptyReplyText);
}

// Retries belong to the round they repeat. Two 503 replies and one good one make three requests
// and two waits, yet `Rounds` stays at 1.
TEST_F(TurnTest, TransientFailuresAreRetriedWithNotes) {
  Wire(Json{{"RetryBase", "10ms"}});
  Json fail503{{"status", 503}, {"body", "busy"}};
  Script(Json::array({fail503, fail503, {{"events", {{{"text", "fine"}}}}}}));
  Turn t = RunChat("s1");
  EXPECT_EQ(t.Answer, "fine");
  EXPECT_EQ(t.Rounds, 1);
  EXPECT_EQ(t.ExitReason, "answered");
  auto notes = Of(Events(), "chat.note");
  ASSERT_EQ(notes.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // Attempts are counted from 1. The text is compared up to the start of the delay, so the
    // length of the wait is left open here.
    EXPECT_EQ(notes[i]["retry_attempt"], i + 1);
    EXPECT_EQ(notes[i]["retry_max"], 3);
    EXPECT_TRUE(notes[i]["note"].get<std::string>().starts_with(
        fmt::format("provider error \u2014 retrying this round (attempt {}/3 in ", i + 1)));
  }
  EXPECT_EQ(sleeps_.size(), 2u);
  EXPECT_EQ(ChatRequests(), 3);
}

// Tells apart the failures worth repeating from those that are final. All cases end the same way,
// with a failed run and the error in the model's state, so the number of requests is what
// separates them.
TEST_F(TurnTest, RetriesRunOutAndPermanentFailuresAreNotRetried) {
  struct Case {
    const char* name;
    Json replies;
    int requests;
  };
  // The first try and three retries make four requests. A 400 would fail again with the same
  // request, and after visible text a new try would show a second beginning of the answer, so both
  // of those stop at one.
  Json f503{{"status", 503}, {"body", "busy"}};
  const Case cases[] = {
      {"four 503s", Json::array({f503, f503, f503, f503}), 4},
      {"a 400", Json::array({{{"status", 400}, {"body", "bad"}}}), 1},
      {"a drop after answer text", Json::array({{{"events", {{{"text", "Hal"}}, {{"drop", true}}}}}}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    harness::Options o;
    o.DataDir = fresh.path();
    o.FakeURL = server_->URL();
    auto h = harness::Wire(o);
    ASSERT_TRUE(h);
    (*h)->Engine->Sleep = [](const base::Context&, Duration) { return true; };
    // The request log is shared by the cases, so it is cleared before each to make the count its
    // own.
    ASSERT_TRUE(server_->ResetRequests());
    Script(c.replies);
    Turn t = (*h)->Engine->Run(
        base::Context::Background(),
        chat::TurnRequest{.ChatID = "c1", .SessionID = "s1", .Model = "m", .Message = "hi", .Think = false});
    EXPECT_EQ(t.ExitReason, "error");
    EXPECT_NE(t.Error, "");
    EXPECT_EQ(ChatRequests(), c.requests);
    auto rows = (*h)->Store->DB()->Query("SELECT status FROM chat_runs WHERE id = 'c1'");
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0].Text(std::size_t{0}), "failed");
    // The model's state says why, rather than "ready".
    auto states = (*h)->Engine->ModelStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].Status, "error");
    EXPECT_EQ(states[0].Error, t.Error);
  }
}

// The server's own wait wins over the configured base: with `RetryBase` at 10 ms, a header value
// of 3 gives a wait of 3 s. The same value appears as 3000 in the note's data and as "3s" in its
// text.
TEST_F(TurnTest, RetryAfterSetsTheWait) {
  Wire(Json{{"RetryBase", "10ms"}});
  Script(Json::array({{{"status", 429}, {"headers", {{"Retry-After", "3"}}}, {"body", "slow down"}},
                      {{"events", {{{"text", "ok"}}}}}}));
  Turn t = RunChat("s1");
  EXPECT_EQ(t.Answer, "ok");
  ASSERT_EQ(sleeps_.size(), 1u);
  EXPECT_EQ(sleeps_[0], 3s);
  auto notes = Of(Events(), "chat.note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["retry_delay_ms"], 3000);
  EXPECT_TRUE(notes[0]["note"].get<std::string>().find("(attempt 1/3 in 3s)") != std::string::npos);
}

TEST_F(TurnTest, DropBeforeAnyTextIsRetried) {
  // Needs the HTTP client to tell a cut connection by kind.
  {
    // A direct request finds out how the client reports a connection that is cut. The scripted
    // drop is used up by this probe, and the turn further down gets a script of its own.
    Script(Json::array({{{"events", {{{"drop", true}}}}}}));
    net::Client c;
    net::ClientRequest req;
    req.method = "POST";
    req.url = server_->URL() + "/api/chat";
    req.body = R"({"model":"m","messages":[]})";
    auto resp = c.Do(base::Context::Background(), std::move(req));
    bool typed = false;
    // The cut may show when the request is made or later, while the body is read, so both places
    // are looked at. A body that reads without error counts as not recognised.
    if (!resp) {
      typed = base::As<net::TransportFailure>(resp.error()) != nullptr;
    } else {
      auto body = resp->ReadAll();
      typed = !body && base::As<net::TransportFailure>(body.error()) != nullptr;
    }
    if (!typed) GTEST_SKIP() << "the HTTP client does not classify cut connections yet";
  }
  Wire(Json{{"RetryBase", "10ms"}});
  // Nothing was shown before the drop, so repeating the call cannot double any text. The second
  // reply answers the turn after a single wait.
  Script(Json::array({{{"events", {{{"drop", true}}}}}, {{"events", {{{"text", "back"}}}}}}));
  Turn t = RunChat("s1");
  EXPECT_EQ(t.Answer, "back");
  EXPECT_EQ(t.ExitReason, "answered");
  EXPECT_EQ(sleeps_.size(), 1u);
}

// A reply whose stream breaks after some text is not retried; what streamed is kept, stored and
// answered with a line saying why it ends there, and the run still failed.
TEST_F(TurnTest, AStreamThatBreaksAfterTextKeepsIt) {
  Wire(Json{{"RetryBase", "10ms"}});
  Script(Json::array({{{"events", {{{"text", "partial "}}, {{"text", "answer"}}, {{"drop", true}}}}}}));
  Turn t = RunChat("s1");
  // The expected text is built from `t.Error`, so this has to be checked first: an empty error
  // would match an answer that names no reason.
  ASSERT_FALSE(t.Error.empty());
  const std::string want = "partial answer" + kStreamBrokeNote + t.Error;
  EXPECT_EQ(t.Answer, want);
  EXPECT_EQ(t.ExitReason, "error");
  EXPECT_EQ(RunStatus("c1"), "failed");
  auto rows = Query("SELECT content FROM session_messages WHERE role = 'assistant'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(std::size_t{0}), want);
  auto done = Of(Events(), "chat.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["answer"], want);
  // No recorded wait means that no retry was tried, even though a cut connection is retried when
  // no text has come yet.
  EXPECT_TRUE(sleeps_.empty());
}

// A model that accepts the request and then sends nothing must not hold the turn for ever. The run
// is stored as "aborted", as with a user's stop, but the turn reports an error, because nobody
// asked for the end.
TEST_F(TurnTest, SilentModelIsCutOffByTheStallGuard) {
  Wire();
  EnvSettings env;
  env.StallTimeout = 300ms;
  h_->Engine->Env = env;
  Script(Json::array({{{"events", Json::array()}, {"hang", true}}}));
  auto t0 = std::chrono::steady_clock::now();
  Turn t = RunChat("s1");
  // The limit is far above the 300 ms of the guard, so a slow machine does not fail the test while
  // a turn that really hangs does.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_NE(t.Error.find("no model output or tool progress for 300ms"), std::string::npos) << t.Error;
  EXPECT_EQ(RunStatus("c1"), "aborted");
  EXPECT_EQ(t.ExitReason, "error");
}

// The user's stop is no failure: the turn ends "stopped" without error text, and what had
// streamed is its answer, announced and stored with the interruption note.
TEST_F(TurnTest, StoppedTurnKeepsWhatWasStreamed) {
  Wire();
  // The text ends in a space that the expected answer lacks: trailing blanks are trimmed before
  // the interruption note is added. The hang keeps the reply open so that the stop meets a running
  // stream.
  Script(Json::array({{{"events", {{{"text", "partial "}}}}, {"hang", true}}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The stopper has a subscription of its own. Taking the token from `sub_` would remove it from
  // what `Events` later returns.
  auto tok = h_->Bus->Subscribe("model.token");
  // `cancel = cancel` gives the lambda its own copy under the same name, because not every
  // compiler lets a lambda capture a structured binding directly.
  std::thread stopper([&, cancel = cancel] {
    // Waiting for the first token makes sure that there is text to keep when the stop comes. The
    // 20 s limit ends the test if none arrives.
    tok.Ch->RecvFor(20s);
    cancel();
  });
  Turn t = RunChat("s1", false, false, ctx);
  stopper.join();
  const std::string want = "partial" + kInterruptedNote;
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(t.ExitReason, "stopped");
  EXPECT_EQ(t.Answer, want);
  EXPECT_EQ(RunStatus("c1"), "aborted");
  auto rows = Query("SELECT content FROM session_messages WHERE role = 'assistant'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(std::size_t{0}), want);
  auto done = Of(Events(), "chat.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["exit_reason"], "stopped");
  EXPECT_FALSE(done[0].contains("error")) << done[0].dump();
  EXPECT_EQ(done[0]["answer"], want);
  std::lock_guard lk(h_->Rec->mu);
  // The stop withdraws the approvals that the session still has open, exactly once.
  EXPECT_EQ(h_->Rec->cancels, std::vector<std::string>{"s1"});
}

// The threads of this process, as the kernel lists them.
std::size_t ThreadCount() {
  // The kernel keeps one directory per thread here, the calling thread included, so this works on
  // Linux. The absolute number means little; the test compares two readings.
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) n += task.is_directory() ? 1 : 0;
  return n;
}

// A turn's stall guard, cancel watcher and heartbeats run on the engine's one timer thread: a
// turn waiting on its model holds no thread but the caller's, and a stop still withdraws the
// session's pending approvals.
TEST_F(TurnTest, ATurnStartsNoThreadOfItsOwn) {
  Wire();
  Script(Json::array({{{"events", {{{"text", "warm"}}}}}, {{"events", {{{"text", "Hel"}}}}, {"hang", true}}}));
  // The first turn starts what the engine keeps: its timer thread, the clients' connections.
  ASSERT_EQ(RunChat("s1").Error, "");
  // Work left over from the first turn is finished before counting, since a thread ending between
  // the two readings would change the result.
  h_->Engine->DrainBackground();
  auto tok = h_->Bus->Subscribe("model.token");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The runner thread is started before the first count and waits on this promise. It is thus part
  // of both readings, and any difference comes from the turn itself.
  std::promise<void> go;
  Turn t;
  std::thread runner([&, ctx = ctx] {
    go.get_future().wait();
    t = h_->Engine->Run(ctx, TurnRequest{.ChatID = "c2", .SessionID = "s1", .Model = "m", .Message = "again"});
  });
  const std::size_t before = ThreadCount();
  go.set_value();
  // The first token shows that the turn is in the middle of its reply, which then hangs. The
  // second count is taken in that state, before the stop.
  const bool streaming = tok.Ch->RecvFor(20s).has_value();
  const std::size_t during = ThreadCount();
  cancel();
  runner.join();
  // Checked after the join and not where it was measured: leaving the test with the runner still
  // joinable would end the whole process.
  ASSERT_TRUE(streaming);
  EXPECT_EQ(during, before);
  EXPECT_EQ(RunStatus("c2"), "aborted");
  std::lock_guard lk(h_->Rec->mu);
  EXPECT_EQ(h_->Rec->cancels, std::vector<std::string>{"s1"});
}

// A turn started elsewhere (no stored message handed in) under the id of an earlier run is not
// run: the earlier run keeps its row and events, and nothing of the new turn is written.
TEST_F(TurnTest, AReusedRunIdIsRefusedAndTheEarlierRunKept) {
  // Two replies are scripted although one is expected to be used, so a second turn that did run
  // would get an answer and show up in the counts.
  Wire();
  Script(Json::array({{{"events", {{{"text", "first"}}}}}, {{"events", {{{"text", "second"}}}}}}));
  ASSERT_EQ(RunChat("s1").Error, "");
  const auto events = RunEventTypes("c1");
  Turn t = RunChat("s1");
  EXPECT_EQ(t.Error, "chat_id c1 names an earlier run");
  EXPECT_EQ(t.ExitReason, "error");
  EXPECT_EQ(ChatRequests(), 1);
  EXPECT_EQ(RunEventTypes("c1"), events);
  EXPECT_EQ(RunStatus("c1"), "complete");
  // The two rows are the first turn's question and answer; the refused turn does not store even
  // its question.
  EXPECT_EQ(Query("SELECT id FROM session_messages").size(), 2u);
  auto done = Of(Events(), "chat.done");
  // The refusal is still announced, so a listener that waits for the end of the second turn gets
  // one, with the reason in `error`.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].value("error", ""), t.Error);
}

// The disk fills while the answer streams: the whole answer is shown, "chat.done" says it could
// not be saved, and the run is not left running.
TEST_F(TurnTest, AnAnswerThatCannotBeSavedSaysSo) {
  Wire();
  std::string big;
  // Builds at least 256 KiB of text with a number in each piece, so it is not one short phrase
  // repeated. It has to be large enough that the database file must grow to hold it.
  for (int i = 0; big.size() < 256 * 1024; ++i) big += "note " + std::to_string(i) + " differs; ";
  big += "end";
  // The 300 ms pause between the pieces gives the other thread time to limit the database after
  // the first token and before the answer is complete.
  Script(Json::array({{{"events", {{{"text", "Hel"}}, {{"delay_ms", 300}}, {{"text", big}}}}}}));
  auto tok = h_->Bus->Subscribe("model.token");
  std::thread filler([&] {
    tok.Ch->RecvFor(20s);
    // SQLite is told that the file may not grow beyond its present number of pages, which acts
    // like a full disk. What was written before stays readable, and the large answer finds no
    // room.
    auto pages = h_->Store->DB()->QueryRow("PRAGMA page_count");
    ASSERT_TRUE(pages && *pages);
    ASSERT_TRUE(h_->Store->DB()->Exec("PRAGMA max_page_count = " + std::to_string((*pages)->Int(0))));
  });
  Turn t = RunChat("s1");
  filler.join();
  tok.Cancel();
  // Compared inside EXPECT_TRUE so that a mismatch prints a length and not a quarter of a megabyte
  // of text.
  EXPECT_TRUE(t.Answer == "Hel" + big) << t.Answer.size();
  EXPECT_TRUE(base::HasPrefix(t.Error, "the answer could not be saved: ")) << t.Error;
  auto done = Of(Events(), "chat.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("error", ""), t.Error);
  EXPECT_TRUE(done[0].value("answer", "") == "Hel" + big);
  // The limit is lifted before anything else is written, as the next write has to succeed for the
  // run to be closed.
  ASSERT_TRUE(h_->Store->DB()->Exec("PRAGMA max_page_count = 1073741823"));
  // Finished as failed now or with the next write that succeeds.
  ASSERT_TRUE(h_->Store->AddMessage("s2", "m-later", "user", "later", ""));
  EXPECT_EQ(RunStatus("c1"), "failed");
  EXPECT_EQ(Query("SELECT id FROM session_messages WHERE role = 'assistant'").size(), 0u);
}

// A tool that never returns: the turn says what it waits for, and Stop ends the loop there, with
// no further model call whose cancellation would be stored as the model's error.
TEST_F(TurnTest, StopDuringAHungToolEndsTheTurnAsStopped) {
  // The tool takes 600000 ms, which is ten minutes, so within the test only a stop can end it.
  Wire(Json::object(), Json{{"hang", {{"delay_ms", 600000}}}});
  EnvSettings env;
  env.StallTimeout = 900ms;  // a heartbeat every 300 ms
  h_->Engine->Env = env;
  Json call{{"events", {{{"tool_call", {{"name", "hang"}, {"arguments", Json::object()}}}}}}};
  // A second reply is ready so that an unwanted further model call would be answered and seen in
  // the request count.
  Script(Json::array({call, {{"events", {{{"text", "never asked"}}}}}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto notes = h_->Bus->Subscribe("chat.note");
  std::thread stopper([&, cancel = cancel] {
    // Waits for the note that names the tool, which shows that the turn sits in the tool call and
    // not in the model call before it. If 20 s pass without a note the loop ends too, and the turn
    // is stopped all the same.
    while (auto ev = notes.Ch->RecvFor(20s)) {
      if (ev->Data && ev->Data->value("waiting_for", "") == "hang") break;
    }
    cancel();
  });
  Turn t = RunChat("s1", true, false, ctx);
  stopper.join();
  notes.Cancel();
  EXPECT_EQ(t.ExitReason, "stopped");
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(ChatRequests(), 1);
  EXPECT_EQ(RunStatus("c1"), "aborted");
  int waiting = 0;
  for (const auto& n : Of(Events(), "chat.note")) {
    if (n.value("note", "") == "waiting for hang") ++waiting;
  }
  EXPECT_EQ(waiting, 1);
}

// The model's stored preferences are read once for a whole turn, however many rounds it has.
TEST_F(TurnTest, ModelPreferencesAreReadOncePerTurn) {
  Wire(Json::object(), Json{{"look", {{"result", "x"}}}});
  std::atomic<int> reads{0};
  // Replaces the stored preferences and counts the reads. The counter is atomic because the engine
  // may call this from another thread.
  h_->Engine->Prefs = [&reads](const std::string&) {
    ++reads;
    return ModelPrefs{.Thinking = "off", .Role = "coder", .ApprovalMode = "auto", .ToolMode = "native"};
  };
  Json call{{"events", {{{"tool_call", {{"name", "look"}, {"arguments", Json::object()}}}}}}};
  // Two tool calls and a final text make three rounds, so a read per round would give 3 where 1 is
  // expected.
  Script(Json::array({call, call, {{"events", {{{"text", "done"}}}}}}));
  Turn t = RunChat("s1", true, true);
  EXPECT_EQ(t.Answer, "done");
  EXPECT_EQ(reads.load(), 1);
  auto states = h_->Engine->ModelStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Role, "coder");
  auto reqs = server_->RequestsTo("/api/chat");
  ASSERT_TRUE(reqs && reqs->size() == 3);
  // The turn asked for thinking, but the preference says "off" and wins. A missing key counts as
  // off as well.
  EXPECT_FALSE((*reqs)[0]["json"].value("think", false));
}

// The answer's gates and the finish read the settings while one version of them is held: a turn
// loads them once for its reply, not at each read.
TEST_F(TurnTest, TheReplysGatesReadHeldSettings) {
  Wire();
  std::atomic<int> held{0}, reads{0}, unheld{0};
  // Each hold is a shared pointer whose deleter lowers the count again, so `held` is the number of
  // holds alive at that moment, however often the pointer is copied.
  h_->Engine->HoldSettings = [&held]() -> std::shared_ptr<void> {
    ++held;
    return {new int(0), [&held](void* p) {
              --held;
              delete static_cast<int*>(p);
            }};
  };
  // Stands in for one of the settings the gates read. A read made while no hold is alive is
  // counted apart, and that count has to stay at zero.
  h_->Engine->ClaimCheckOn = [&] {
    ++reads;
    if (held.load() == 0) ++unheld;
    return true;
  };
  Script(Json::array({{{"events", {{{"text", "see https://example.com/a"}}}}}}));
  Turn t = RunChat("s1");
  EXPECT_EQ(t.ExitReason, "answered");
  // At least two reads are needed for the test to mean anything; with none, the check for reads
  // outside a hold would pass by itself.
  EXPECT_GE(reads.load(), 2);
  EXPECT_EQ(unheld.load(), 0);
  // All holds are gone when the turn has returned, so it does not keep an old version of the
  // settings alive.
  EXPECT_EQ(held.load(), 0);
}

// One tool call costs a second round: the first reply asks for the tool, its result goes back to
// the model, and the second reply answers. In the result, "{n}" is filled in as 1 for the first
// call.
TEST_F(TurnTest, ToolCallsRunThroughTheSupervisor) {
  Wire(Json::object(), Json{{"lookup", {{"result", "found {n}"}}}});
  Script(Json::array({{{"events", {{{"tool_call", {{"name", "lookup"}, {"arguments", {{"q", "x"}}}}}}}}},
                      {{"events", {{{"text", "done"}}}}}}));
  Turn t = RunChat("s1", true);
  EXPECT_EQ(t.Answer, "done");
  EXPECT_EQ(t.Rounds, 2);
  ASSERT_TRUE(t.ToolCalls);
  ASSERT_EQ(t.ToolCalls->size(), 1u);
  EXPECT_EQ((*t.ToolCalls)[0]["tool"], "lookup");
  EXPECT_EQ((*t.ToolCalls)[0]["result_preview"], R"({"result":"found 1"})");
  auto reqs = server_->RequestsTo("/api/chat");
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 2u);
  // The second request is what proves that the model got the result: it is the last message, with
  // the role "tool" and the same text as the preview.
  const auto& second = (*reqs)[1]["json"]["messages"];
  EXPECT_EQ(second.back()["role"], "tool");
  EXPECT_EQ(second.back()["content"], R"({"result":"found 1"})");
  EXPECT_EQ((*reqs)[0]["json"]["tools"][0]["function"]["name"], "lookup");
}

// A turn offered no tools runs none: a call the model makes anyway comes back as the policy's
// refusal, stored or not, and the session's subject refuses the gateway's callers the same way.
TEST_F(TurnTest, ToolsOffRunsNoToolTheModelCalls) {
  Wire(Json::object(), Json{{"lookup", {{"result", "found {n}"}}}});
  // Runs once with a stored session and once without. The session is part of the run id, which
  // keeps the two ids apart.
  for (const std::string session : {"s-off", ""}) {
    SCOPED_TRACE(session);
    Script(Json::array({{{"events", {{{"tool_call", {{"name", "lookup"}, {"arguments", {{"q", "x"}}}}}}}}},
                        {{"events", {{{"text", "done"}}}}}}));
    ASSERT_TRUE(server_->ResetRequests());
    Turn t = h_->Engine->Run(
        base::Context::Background(),
        chat::TurnRequest{
            .ChatID = "c-off" + session, .SessionID = session, .Model = "m", .Message = "look it up", .Tools = false});
    EXPECT_EQ(t.Answer, "done");
    auto reqs = server_->RequestsTo("/api/chat");
    ASSERT_TRUE(reqs);
    ASSERT_EQ(reqs->size(), 2u);
    // No tool list is sent at all, so the model's call comes from the model alone and the refusal
    // has to happen on the way back.
    EXPECT_FALSE((*reqs)[0]["json"].contains("tools"));
    const auto& row = (*reqs)[1]["json"]["messages"].back();
    EXPECT_EQ(row["role"], "tool");
    // The refusal is itself JSON, so the quotes around the tool's name appear with a backslash in
    // the text.
    EXPECT_NE(row["content"].get<std::string>().find(R"(tools are off for this chat, so \"lookup\" cannot run)"),
              std::string::npos)
        << row["content"];
    // The tool's result would contain "found". Its absence from the whole second request shows
    // that the tool was not run.
    EXPECT_EQ(base::json::Marshal((*reqs)[1]["json"]).find("found"), std::string::npos);
  }
  auto subject = h_->Engine->Subjects->Get("s-off");
  ASSERT_TRUE(subject);
  EXPECT_TRUE(subject->ToolsOff);
  // The list has to be present and empty. Present and empty allows nothing, whereas an absent list
  // would state no restriction.
  ASSERT_TRUE(subject->Allow);
  EXPECT_TRUE(subject->Allow->empty());
}

// The ledger text is placed anew for each request. Were the earlier row left in place, the second
// request would hold it twice, or hold it before the tool's result instead of at the end.
TEST_F(TurnTest, TheLedgerRowMovesToTheEndEachRound) {
  Wire(Json{{"Ledger", "open: write tests"}}, Json{{"look", {{"result", "x"}}}});
  Script(Json::array({{{"events", {{{"tool_call", {{"name", "look"}, {"arguments", Json::object()}}}}}}},
                      {{"events", {{{"text", "done"}}}}}}));
  RunChat("s1", true);
  auto reqs = server_->RequestsTo("/api/chat");
  ASSERT_TRUE(reqs && reqs->size() == 2);
  for (const auto& r : *reqs) {
    const auto& msgs = r["json"]["messages"];
    int rows = 0;
    for (const auto& m : msgs) rows += m["content"] == "open: write tests" ? 1 : 0;
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(msgs.back()["content"], "open: write tests");
    EXPECT_EQ(msgs.back()["role"], "user");
  }
}

TEST_F(TurnTest, EntryPointsChoosePromptAndTools) {
  // Awareness is off so that the system message is exactly the prompt under test, with no
  // environment lines added. The tools are given with "zeta" first, while the requests are
  // expected to list them by name.
  Wire(Json{{"AwarenessOn", false}}, Json{{"zeta", {{"result", "z"}}}, {"alpha", {{"result", "a"}}}});
  struct Case {
    const char* name;
    std::function<Turn(Engine&)> run;
    std::string system;
    std::vector<std::string> tools;
  };
  // One engine serves all the cases and the chat id "c" repeats. This works because the turns have
  // no session and so leave no run row that would block the id.
  const base::Context bg = base::Context::Background();
  const Case cases[] = {
      {"chat, tools off",
       [&](Engine& e) {
         // Delegation is asked for with tools off. The plain chat prompt is expected, so the
         // request for delegation alone adds nothing.
         return e.Run(
             bg, chat::TurnRequest{.ChatID = "c", .Model = "m", .Message = "hi", .Think = false, .Delegate = true});
       },
       kChatPrompt,
       {}},
      {"chat, tools and delegate",
       [&](Engine& e) {
         // With tools on, the same flag appends the delegation text to the tools prompt.
         return e.Run(
             bg, chat::TurnRequest{
                     .ChatID = "c", .Model = "m", .Message = "hi", .Tools = true, .Think = false, .Delegate = true});
       },
       kToolsPrompt + kDelegationPrompt,
       {"alpha", "zeta"}},
      {"channel, tools",
       [&](Engine& e) {
         // The channel entry gets the tools prompt without a delegation part.
         return e.RunChannel(
             bg, chat::TurnRequest{.ChatID = "c", .Model = "m", .Message = "hi", .Tools = true, .Think = false});
       },
       kToolsPrompt,
       {"alpha", "zeta"}},
      {"scoped, empty list",
       [&](Engine& e) { return e.RunScopedSession(bg, "c", "", "", "hi", "m", false, std::vector<std::string>{}, 0); },
       kToolsPrompt,
       {}},
      {"scoped, one tool",
       [&](Engine& e) {
         // A prompt handed in replaces the built-in one, and the list narrows the offered tools to
         // the names in it. The case before it shows that an empty list offers none but keeps the
         // tools prompt.
         return e.RunScopedSession(bg, "c", "", "own prompt", "hi", "m", false, std::vector<std::string>{"zeta"}, 0);
       },
       "own prompt",
       {"zeta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->ResetRequests());
    Script(Json::array({{{"events", {{{"text", "ok"}}}}}}));
    Turn t = c.run(*h_->Engine);
    EXPECT_EQ(t.Answer, "ok");
    auto reqs = server_->RequestsTo("/api/chat");
    ASSERT_TRUE(reqs && reqs->size() == 1);
    const Json& body = (*reqs)[0]["json"];
    EXPECT_EQ(body["messages"][0]["content"], c.system);
    std::vector<std::string> names;
    // A missing or null tool list counts as no names, so both ways of sending no tools compare
    // equal to an empty expectation.
    if (body.contains("tools") && body["tools"].is_array()) {
      for (const auto& td : body["tools"]) names.push_back(td["function"]["name"]);
    }
    EXPECT_EQ(names, c.tools);
  }
}

TEST_F(TurnTest, ModelPreferencesShapeTheTurn) {
  // Remembered as writing tool calls as text: one note before the first round, no native tools.
  Wire(Json{{"ToolMode", "text"}, {"settings", {{"m", {{"context_window", 4096}, {"supports_thinking", false}}}}}},
       Json{{"lookup", {{"result", "r"}}}});
  Script(Json::array({{{"events", {{{"text", "ok"}}}}}}));
  // Asks for tools and thinking although the settings allow neither in the usual form, so both
  // requests are turned down with a note of their own.
  Turn t = RunChat("s1", true, true);
  EXPECT_EQ(t.Answer, "ok");
  auto notes = Of(Events(), "chat.note");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["note"], kThinkingOffNote);
  EXPECT_EQ(notes[1]["tool_mode"], "text");
  EXPECT_EQ(notes[1]["note"], kTextModeRememberedNote);
  auto reqs = server_->RequestsTo("/api/chat");
  ASSERT_TRUE(reqs && reqs->size() == 1);
  EXPECT_FALSE((*reqs)[0]["json"].contains("tools"));
  // The configured window is passed on to the runtime, which would otherwise use a size of its
  // own.
  EXPECT_EQ((*reqs)[0]["json"]["options"]["num_ctx"], 4096);
}

// Thinking that passes its budget without an answer is cut off, and the call is repeated with
// thinking off. The repeat belongs to the same round: two requests, one round.
TEST_F(TurnTest, RunawayThinkingFallsBackToThinkingOffOnce) {
  Wire();
  EnvSettings env;
  env.ThinkBudget = 10;
  h_->Engine->Env = env;
  // The thinking text has 17 characters, which is over the budget of 10. The 2 s pause keeps the
  // reply open, so the cut has to come from the budget and not from the end of the reply.
  Json runaway{{"events", {{{"thinking", "hmm, let me think"}}, {{"delay_ms", 2000}}, {{"text", "late"}}}}};
  Script(Json::array({runaway, {{"events", {{{"text", "ok"}}}}}}));
  Turn t = RunChat("s1", false, true);
  EXPECT_EQ(t.Answer, "ok");
  EXPECT_EQ(t.Rounds, 1);
  auto notes = Of(Events(), "chat.note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["think_fallback"], true);
  EXPECT_EQ(notes[0]["note"],
            "reasoning ran away (17 chars of thinking, no answer \u2014 budget 10 chars / 6m0s) \u2014 retrying this "
            "turn with thinking off");
  EXPECT_EQ(ChatRequests(), 2);
}

TEST_F(TurnTest, MeasuredReadingSpeedExplainsSlowPrompts) {
  Wire(Json{{"AwarenessOn", false}}, Json{{"look", {{"result", "x"}}}});
  // Builds a reply with a given prompt size and reading time, the latter in nanoseconds; the
  // events are added afterwards.
  auto durations = [](int64_t tokens, int64_t eval_ns) {
    return Json{{"usage", {{"prompt_tokens", tokens}, {"completion_tokens", 1}}},
                {"durations", {{"prompt_eval_duration", eval_ns}}}};
  };
  // Round 1 reads 1000 tokens in 1 s, round 2 re-reads them in 6 s: the cache was not reused.
  Json r1 = durations(1000, 1'000'000'000);
  // The tool call is there to force a second round, since the comparison needs two readings of one
  // conversation.
  r1["events"] = {{{"tool_call", {{"name", "look"}, {"arguments", Json::object()}}}}};
  Json r2 = durations(1000, 6'000'000'000);
  r2["events"] = {{{"text", "ok"}}};
  Script(Json::array({r1, r2}));
  RunChat("s1", true);
  auto notes = Of(Events(), "chat.note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["cache_reuse"], false);
  EXPECT_EQ(notes[0]["round"], 2);
  EXPECT_TRUE(notes[0]["note"].get<std::string>().starts_with(
      "prompt cache not reused: the runtime re-evaluated all 1000 prompt tokens this round (6.0s)."));

  // 6 s for 1000 tokens is remembered as 166.7 tokens/s; a prompt of about 4036 tokens then takes
  // at least 20 s to read, which the next turn announces before it calls the model.
  Json r3 = durations(1, 1);
  r3["events"] = {{{"text", "ok"}}};
  Script(Json::array({r3}));
  // At 166.7 tokens/s the 20 s limit is reached at about 3334 tokens, and 4036 is above it: 4036 /
  // 166.7 gives 24.2, announced as 24. A new session keeps the first turn's messages out of the
  // estimate.
  h_->Engine->Run(
      base::Context::Background(),
      chat::TurnRequest{
          .ChatID = "c2", .SessionID = "s2", .Model = "m", .Message = std::string(16000, 'x'), .Think = false});
  // The first turn's note was already taken by the earlier drain, so the one note found here
  // belongs to the second turn.
  notes = Of(Events(), "chat.note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["prefill_tokens_est"], 4036);
  EXPECT_EQ(notes[0]["prefill_expected_s"], 24);
  EXPECT_EQ(notes[0]["note"],
            "reading the prompt: about 4036 tokens at this machine's measured 167 tokens/s for m \u2014 roughly 24s "
            "before the first words");
}

TEST_F(TurnTest, ToolsOfTheMCPReferenceServerAreCalledOverStdio) {
  // The harness is built by hand because `Wire` has no parameter for the MCP server. The tool then
  // comes from that server and not from a scripted list.
  harness::Options o;
  o.DataDir = dir_.path();
  o.FakeURL = server_->URL();
  o.MCPEverything = true;
  auto h = harness::Wire(o);
  ASSERT_TRUE(h) << h.error().Message();
  Script(Json::array({{{"events", {{{"tool_call", {{"name", "echo"}, {"arguments", {{"message", "hey"}}}}}}}}},
                      {{"events", {{{"text", "echoed"}}}}}}));
  Turn t = (*h)->Engine->Run(
      base::Context::Background(),
      chat::TurnRequest{
          .ChatID = "c1", .SessionID = "s1", .Model = "m", .Message = "hi", .Tools = true, .Think = false});
  EXPECT_EQ(t.Answer, "echoed");
  ASSERT_TRUE(t.ToolCalls && t.ToolCalls->size() == 1);
  // Looks for the sent message inside the result and leaves the server's wording around it open.
  EXPECT_NE((*t.ToolCalls)[0]["result_preview"].get<std::string>().find("hey"), std::string::npos)
      << (*t.ToolCalls)[0].dump();
}

// A backend standing in for a command-line agent: it reports its own tool activity, a native
// compaction, a queue wait, a runtime note and its transport.
class AgentLikeProvider final : public provider::Provider {
 public:
  // Copied into each reply as its terminal error. Empty means that the run went well; the test
  // sets it between two turns to make the next one fail.
  std::string terminal;
  base::Result<provider::ChatResponse> Chat(const base::Context&, const std::string&,
                                            const std::vector<provider::Message>&,
                                            const std::vector<provider::ToolDef>&, provider::ChatOptions o) override {
    // Two waits are reported, at place 2 and then at place 1, to show that a round announces the
    // first and drops the second.
    o.OnQueueWait(2s, 2);
    o.OnQueueWait(1s, 1);
    o.OnRuntimeNote("warming the agent");
    o.OnToolCall("Read", Json{{"file", "a.txt"}});
    // The result is 16010 characters long and the event reports 10 as left out, so 16000 are kept.
    o.OnToolResult("Read", std::string(16010, 'r'));
    // The summary is empty and the details come as data. The thread id matches the one returned
    // with the reply below.
    o.OnNativeCompaction("", Json{{"native_thread_id", "th-1"}, {"tokens_before", 900}});
    o.OnToken("done");
    provider::ChatResponse r;
    r.Content = "done";
    r.Transport = "stdio";
    r.TransportReason = "first turn";
    r.TransportMsgs = 2;
    r.TransportChars = 40;
    r.TransportPrompt = "p";
    r.NativeSessionID = "th-1";
    r.TerminalError = terminal;
    return r;
  }
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context&) override { return {}; }
};

TEST_F(TurnTest, AgentCallbacksAreAnnouncedAndRecorded) {
  Wire();
  auto prov = std::make_shared<AgentLikeProvider>();
  // With no resolver set, the engine uses the provider given in `Prov`, whatever the model's name.
  h_->Engine->Resolve = nullptr;
  h_->Engine->Prov = prov;
  std::vector<std::tuple<std::string, std::string, std::string>> checkpoints;
  // Records what is handed over at the checkpoint. The fourth argument is left out of the record.
  h_->Engine->Checkpoint = [&](const std::string& s, const std::string& harness, const std::string& th,
                               const std::string&) { checkpoints.emplace_back(s, harness, th); };
  Turn t = h_->Engine->Run(
      base::Context::Background(),
      chat::TurnRequest{.ChatID = "c1", .SessionID = "s1", .Model = "claude-cli", .Message = "hi", .Think = false});
  EXPECT_EQ(t.Answer, "done");
  EXPECT_EQ(t.Transport, "stdio");
  EXPECT_EQ(t.SentMsgs, 2);
  EXPECT_EQ(t.NativeSessionID, "th-1");
  auto evs = Events();
  auto notes = Of(evs, "chat.note");
  ASSERT_EQ(notes.size(), 2u);  // one queue note per round, then the runtime's note
  EXPECT_EQ(notes[0]["note"],
            "queued: another chat is using claude-cli \u2014 this turn starts when it frees up (place 2 in the queue)");
  EXPECT_EQ(notes[1]["note"], "warming the agent");
  auto result = Of(evs, "chat.tool_result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["origin"], "cli");
  EXPECT_EQ(result[0]["elided_chars"], 10);
  auto compaction = Of(evs, "cli.compaction.completed");
  ASSERT_EQ(compaction.size(), 1u);
  EXPECT_EQ(compaction[0]["context_owner"], "cli_native");
  EXPECT_EQ(compaction[0]["tokens_before"], 900);
  EXPECT_TRUE(Of(evs, "cli.transport").empty());  // stored only
  auto types = RunEventTypes("c1");
  EXPECT_NE(std::find(types.begin(), types.end(), "cli.transport"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "cli.compaction.completed"), types.end());
  // The compaction is written to a table of its own as well, under the harness name "claude" and
  // not the model name "claude-cli".
  auto native = Query("SELECT harness, native_thread_id, state FROM cli_native_events");
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0].Text(std::size_t{0}), "claude");
  EXPECT_EQ(native[0].Text(std::size_t{1}), "th-1");
  EXPECT_EQ(native[0].Text(std::size_t{2}), "completed");
  auto done = Of(evs, "chat.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["cli_sent_prompt"], "p");
  // The agent's own tool call counts as the engine counts its own.
  EXPECT_EQ(done[0]["tool_calls"], 1);
  ASSERT_TRUE(t.ToolCalls && t.ToolCalls->size() == 1);
  EXPECT_EQ((*t.ToolCalls)[0]["tool"], "Read");
  EXPECT_EQ((*t.ToolCalls)[0]["origin"], "cli");
  EXPECT_EQ((*t.ToolCalls)[0]["result_preview"].get<std::string>().substr(0, 3), "rrr");
  auto msgs = Query("SELECT provider, harness, native_session_id FROM session_messages WHERE role = 'assistant'");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Text(std::size_t{0}), "cli");
  EXPECT_EQ(msgs[0].Text(std::size_t{1}), "claude");
  EXPECT_EQ(checkpoints, (std::vector<std::tuple<std::string, std::string, std::string>>{{"s1", "claude", "th-1"}}));

  // A terminal error keeps the reply as the answer and fails the turn.
  prov->terminal = "agent crashed";
  // The same engine and provider run again; only the terminal error and the run id differ. The id
  // has to be new because the session is stored.
  Turn failed = h_->Engine->Run(
      base::Context::Background(),
      chat::TurnRequest{.ChatID = "c2", .SessionID = "s1", .Model = "claude-cli", .Message = "hi", .Think = false});
  EXPECT_EQ(failed.Answer, "done");
  EXPECT_EQ(failed.Error, "agent crashed");
  EXPECT_EQ(failed.ExitReason, "error");
  EXPECT_EQ(RunStatus("c2"), "failed");
  // The count stays at the one from the first turn: a turn that fails makes no checkpoint.
  EXPECT_EQ(checkpoints.size(), 1u);
}


TEST_F(TurnTest, ThirdTurnReplaysTheHistoryAndPublishesItsManifest) {
  Wire();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_->AddReplies(Json{{"events", {{{"text", "answer"}}}}}));
  // Two finished turns leave four messages, numbered 1 to 4. The third question is stored as
  // number 5, and its request holds six messages: the system text, the four old ones and the new
  // one.
  for (int i = 1; i <= 3; ++i) {
    Turn t = h_->Engine->Run(base::Context::Background(), chat::TurnRequest{.ChatID = "c" + std::to_string(i),
                                                                            .SessionID = "s1",
                                                                            .Model = "m",
                                                                            .Message = "question " + std::to_string(i),
                                                                            .Think = false});
    ASSERT_EQ(t.Error, "");
  }
  auto evs = Events();
  auto ctxs = Of(evs, "chat.context");
  ASSERT_EQ(ctxs.size(), 3u);
  const Json& c = ctxs[2];
  EXPECT_EQ(c["history_messages"], 4);
  EXPECT_EQ(c["raw_seq"], (Json{1, 2, 3, 4}));
  EXPECT_EQ(c["raw_from_seq"], 1);
  EXPECT_EQ(c["raw_through_seq"], 4);
  EXPECT_EQ(c["current_seq"], 5);
  // Nothing sent twice and nothing left out: the lists are present and empty, which says more than
  // missing keys would.
  EXPECT_EQ(c["duplicate_seq"], Json::array());
  EXPECT_EQ(c["missing_seq"], Json::array());
  EXPECT_EQ(c["context_owner"], "tovrani_managed");
  EXPECT_EQ(c["dispatch_mode"], "stateless_full_context");
  EXPECT_EQ(c["ranges_validated"], true);
  EXPECT_EQ(c["messages"], 6);
  const std::string id = c["manifest_id"];
  // The id is "ctx-" followed by 24 hexadecimal digits, 4 + 24 = 28 characters. The search starts
  // at position 4 to skip the prefix.
  ASSERT_EQ(id.size(), 28u);
  EXPECT_EQ(id.substr(0, 4), "ctx-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  for (const char* k : {"system_full", "messages_full", "tools_full"}) EXPECT_FALSE(c.contains(k)) << k;
  auto started = Of(evs, "chat.dispatch_started");
  ASSERT_EQ(started.size(), 3u);
  // The dispatch event repeats the manifest's id and hash, so the event can be matched with the
  // exact content that was sent.
  EXPECT_EQ(started[2]["manifest_id"], id);
  EXPECT_EQ(started[2]["payload_hash"], c["payload_hash"]);

  // The stored copy carries the full texts.
  auto stored = h_->Store->RunEvents("c3");
  ASSERT_TRUE(stored);
  Json full;
  for (const auto& e : *stored) {
    if (e["type"] == "chat.context") full = base::json::Parse(e["payload_json"].get<std::string>()).value_or(Json());
  }
  ASSERT_TRUE(full.is_object());
  EXPECT_EQ(full["manifest_id"], id);
  EXPECT_TRUE(full["tools_full"].is_null());
  ASSERT_EQ(full["messages_full"].size(), 6u);
  // The system text takes position 0 and has no row. From there on, position and sequence number
  // agree in this session, so position 5 is the new question.
  EXPECT_EQ(full["messages_full"][1]["seq"], 1);
  EXPECT_EQ(full["messages_full"][5]["seq"], 5);
  EXPECT_TRUE(full["system_full"].is_string());
  // ... read back from the rows: the stored event names the replayed rows instead of copying them.
  EXPECT_TRUE(base::HasPrefix(full["messages_full"][1]["content"].get<std::string>(), "question 1"));
  EXPECT_TRUE(EndsWithStamp(full["messages_full"][1]["content"].get<std::string>()));
  EXPECT_EQ(full["messages_full"][2]["content"], "answer");
  // Reads the column directly, past `RunEvents`, which fills the texts in. The raw event must not
  // contain the old question, only the mark that its content is stored elsewhere.
  auto raw = Query("SELECT payload_json FROM chat_run_events WHERE run_id = 'c3' AND type = 'chat.context'");
  ASSERT_EQ(raw.size(), 1u);
  const std::string stored_text = raw[0].Text(std::size_t{0});
  EXPECT_EQ(stored_text.find("question 1"), std::string::npos);
  EXPECT_NE(stored_text.find("content_stored"), std::string::npos);

  // The model saw the conversation in order; the replayed questions and the new one are stamped.
  auto reqs = server_->RequestsTo("/api/chat");
  ASSERT_TRUE(reqs && reqs->size() == 3);
  const Json& msgs = (*reqs)[2]["json"]["messages"];
  std::vector<std::string> roles;
  for (const auto& m : msgs) roles.push_back(m["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user", "assistant", "user"}));
  EXPECT_TRUE(EndsWithStamp(msgs[1]["content"].get<std::string>()));
  EXPECT_EQ(msgs[2]["content"], "answer");
  // The time stamp follows the question after an empty line and starts with a bracket.
  EXPECT_TRUE(base::HasPrefix(msgs[5]["content"].get<std::string>(), "question 3\n\n["));
  EXPECT_NE(msgs[0]["content"].get<std::string>().find("Environment: Tovrani on "), std::string::npos);
}

TEST_F(TurnTest, OllamaModelWithoutToolSupportStartsOnTheTextProtocol) {
  Wire(Json{{"settings", {{"m", {{"runtime", "ollama"}, {"context_window", 8192}, {"budget_chars", 18576}}}}}},
       Json{{"lookup", {{"result", "r"}}}});
  // Calls `SetScript` itself because `Script` would declare the model with tool support, the very
  // thing that must be missing here.
  ASSERT_TRUE(server_->SetScript(Json{{"models", {{{"name", "m"}, {"capabilities", {"completion"}}}}},
                                      {"replies", {{{"events", {{{"text", "ok"}}}}}}}}));
  Turn t = RunChat("s1", true);
  EXPECT_EQ(t.Answer, "ok");
  auto notes = Of(Events(), "chat.note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["tool_mode"], "text");
  EXPECT_EQ(notes[0]["note"], kNoRuntimeToolsNote);
  auto reqs = server_->RequestsTo("/api/chat");
  ASSERT_TRUE(reqs && reqs->size() == 1);
  EXPECT_FALSE((*reqs)[0]["json"].contains("tools"));
  // The same model with the capability gets native tools.
  ASSERT_TRUE(server_->ResetRequests());
  ASSERT_TRUE(server_->SetScript(Json{{"models", {{{"name", "n"}, {"capabilities", {"completion", "tools"}}}}}}));
  // The second engine opens the same folder, so a new session and run id are used. No reply is
  // scripted, since the request alone shows whether the tools were sent natively.
  Wire(Json{{"settings", {{"n", {{"runtime", "ollama"}, {"context_window", 8192}}}}}},
       Json{{"lookup", {{"result", "r"}}}});
  h_->Engine->Run(base::Context::Background(),
                  chat::TurnRequest{
                      .ChatID = "c2", .SessionID = "s2", .Model = "n", .Message = "hi", .Tools = true, .Think = false});
  EXPECT_TRUE(Of(Events(), "chat.note").empty());
  auto native = server_->RequestsTo("/api/chat");
  ASSERT_TRUE(native && native->size() == 1);
  EXPECT_TRUE((*native)[0]["json"].contains("tools"));
}

TEST_F(TurnTest, OverlappingTurnsLeaveTheStatusToTheLastOneEnding) {
  Wire();
  // The first reply holds back its headers for 300 ms, which keeps the slow turn open while the
  // quick one starts.
  Script(Json::array(
      {{{"delay_headers_ms", 300}, {"events", {{{"text", "slow"}}}}}, {{"events", {{{"text", "quick"}}}}}}));
  std::thread slow([&] {
    h_->Engine->Run(base::Context::Background(),
                    chat::TurnRequest{.ChatID = "c-slow", .Model = "m", .Message = "a", .Think = false});
  });
  // The quick turn starts once the slow one's request has arrived. This fixes who gets which
  // reply, as they are handed out in order.
  ASSERT_TRUE(tovrani::testing::Eventually([&] { return ChatRequests() == 1; }));
  // The backend takes one request per model at a time, so the two turns overlap while the second
  // waits; whichever ends first leaves the model busy.
  h_->Engine->Run(base::Context::Background(),
                  chat::TurnRequest{.ChatID = "c-quick", .Model = "m", .Message = "b", .Think = false});
  slow.join();
  EXPECT_EQ(h_->Engine->ModelStates()[0].Status, "ready");
  std::vector<std::string> statuses;
  for (const auto& e : Events()) {
    if (e.Topic == "model.state") statuses.push_back(*e.Get("status"));
  }
  // "ready" appears once and last. If the turn that ends first reported it as well, the model
  // would look free while the other turn still uses it.
  EXPECT_EQ(statuses, (std::vector<std::string>{"busy", "busy", "ready"}));

  // A turn whose backend cannot be resolved leaves the model in error with the text.
  h_->Engine->Resolve = [](const base::Context&, const std::string&)
      -> base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> { return base::Fail("gone"); };
  // The resolver now fails with a fixed text, and that text must arrive in the model's state
  // unchanged.
  h_->Engine->Run(base::Context::Background(),
                  chat::TurnRequest{.ChatID = "c-bad", .Model = "m", .Message = "c", .Think = false});
  EXPECT_EQ(h_->Engine->ModelStates()[0].Status, "error");
  EXPECT_EQ(h_->Engine->ModelStates()[0].Error, "gone");
}

// A git repository with a Go module, an instruction file naming skills and one commit.
std::string MakeRepo(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // on disk before `git add` reads them.
  std::ofstream(dir + "/go.mod") << "module example.com/x\n";
  std::ofstream(dir + "/AGENTS.md") << "# Conventions\nKeep functions short.\nskills: `review`, missing\n";
  // The branch name and the committer are given on the command line. Without them the result would
  // depend on the machine's git settings, and a commit without an identity fails.
  std::string cmd = "cd '" + dir +
                    "' && git init -q -b main && git add . && git -c user.name=t -c user.email=t@e "
                    "commit -q -m 'first commit' >/dev/null 2>&1";
  // EXPECT is used because ASSERT cannot leave a function that returns a value.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir;
}

TEST_F(TurnTest, BriefFormsFollowTheWindowAndAwarenessCanBeOff) {
  // The repository lies inside the test's folder and is removed along with it.
  const std::string root = MakeRepo(dir_.path() + "/repo");
  struct Case {
    const char* name;
    int window;
    bool aware;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"compact at 8192",
       8192,
       true,
       {"\n\n## Workspace\nRoot: " + root + "\nVerify with: go test ./...", "## Project instructions (from AGENTS.md",
        "Environment: Tovrani on ", "\u00b7 shell tsh \u00b7"},
       {"## Finishing", "Branch: "}},
      {"awareness off", 32768, false, {"## Finishing", "Branch: main (clean)"}, {"Environment:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->ResetRequests());
    // Each case wires a new engine over the same store. The small window of 8192 gets the short
    // form without branch and finishing rules; 32768 gets both, here with the environment lines
    // switched off.
    Wire(Json{{"AwarenessOn", c.aware}, {"settings", {{"m", {{"context_window", c.window}, {"budget_chars", 20000}}}}}},
         Json{{"lookup", {{"result", "r"}}}}, root);
    // The shell named is the engine's own, whatever the test process's SHELL is.
    h_->Engine->Shell = "/opt/shells/tsh";
    Script(Json::array({{{"events", {{{"text", "ok"}}}}}}));
    // A run id is used once per store: each case its own.
    h_->Engine->Run(base::Context::Background(), chat::TurnRequest{.ChatID = "c-" + std::to_string(c.window),
                                                                   .SessionID = "s1",
                                                                   .Model = "m",
                                                                   .Message = "hi",
                                                                   .Tools = true,
                                                                   .Think = false});
    auto reqs = server_->RequestsTo("/api/chat");
    ASSERT_TRUE(reqs && reqs->size() == 1);
    const Json& msgs = (*reqs)[0]["json"]["messages"];
    const std::string sys = msgs[0]["content"];
    for (const auto& h : c.has) EXPECT_NE(sys.find(h), std::string::npos) << h << "\n" << sys;
    for (const auto& l : c.lacks) EXPECT_EQ(sys.find(l), std::string::npos) << l;
    // The stamp on the user's message follows the same switch as the environment lines, so with
    // awareness off the question ends as it was typed.
    EXPECT_EQ(EndsWithStamp(msgs.back()["content"].get<std::string>()), c.aware);
    auto ctx = Of(Events(), "chat.context");
    // `Wire` made a new subscription, so the one context event found here comes from this case and
    // not from the case before.
    ASSERT_EQ(ctx.size(), 1u);
    EXPECT_GT(ctx[0]["scaffold_chars"].get<int>(), 0);
  }
}


// A session of 10,000 stored messages, written as another process would.
void SeedSession(session::Store& store, const std::string& sid, int n) {
  // All rows go into one transaction: either the whole session is there or nothing is, and SQLite
  // does not have to commit ten thousand times.
  auto st = store.DB()->WithTx([&](base::sqlite::Tx& tx) -> base::Status {
    if (auto r = tx.Exec("INSERT INTO sessions (id, title, started_at, last_active_at, model_ref, message_count) "
                         "VALUES (?, 'long', 1, 1, '', ?)",
                         sid, n);
        !r) {
      return base::Fail(r.error());
    }
    for (int i = 1; i <= n; ++i) {
      // Odd numbers are the user's and even ones the assistant's, so row 10000 is an answer and
      // the next question keeps the alternation. Times and sequence numbers rise together, so
      // ordering by either gives the same result.
      auto r = tx.Exec(
          "INSERT INTO session_messages (id, session_id, role, content, created_at, seq) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          sid + "-m" + std::to_string(i), sid, i % 2 ? "user" : "assistant",
          "message " + std::to_string(i) + " of the long history", 1.0 + i, i);
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
  // The error is checked out here because an ASSERT inside the lambda could not return the status
  // it owes.
  ASSERT_TRUE(st) << st.error().Message();
}

TEST_F(TurnTest, ATurnOverTenThousandMessagesReadsTheHistoryOnceAndSendsNoMoreThanTheWindow) {
  // The summary is asked of the same model, so its requests land in the same log as the turn's
  // own. They also need answers whose number is not known beforehand, which is why the script has
  // a default reply.
  Wire(Json{{"SummaryModel", "m"}});
  ASSERT_TRUE(server_->SetScript(
      Json{{"models", kModels}, {"default_reply", {{"events", Json::array({{{"text", "fine"}}})}}}}));
  SeedSession(*h_->Store, "s-long", 10000);
  // The turn's request: the one that ends with its own question.
  auto turn_request = [&]() -> Json {
    auto reqs = server_->RequestsTo("/api/chat");
    if (!reqs) return nullptr;
    Json found;
    for (const auto& r : *reqs) {
      const Json& msgs = r["json"]["messages"];
      // A later match replaces an earlier one, so the result is the newest request that ends with
      // the question. If none matches, the result is not an object and the test stops there.
      if (!msgs.empty() && base::HasPrefix(msgs.back()["content"].get<std::string>(), "hi")) found = r["json"];
    }
    return found;
  };

  for (int turn = 1; turn <= 2; ++turn) {
    ASSERT_TRUE(server_->ResetRequests());
    // The counter runs for the life of the store, so the cost of one turn is the difference
    // between two readings.
    const uint64_t before = h_->Store->MessageRowsRead();
    // Each turn its own run id: a run id is used once per store.
    Turn t = h_->Engine->Run(base::Context::Background(), chat::TurnRequest{.ChatID = "c" + std::to_string(turn),
                                                                            .SessionID = "s-long",
                                                                            .Model = "m",
                                                                            .Message = "hi",
                                                                            .Think = false});
    ASSERT_EQ(t.Error, "");
    // Background work is finished before the second reading, so the rows it reads count for this
    // turn and do not leak into the next.
    h_->Engine->DrainBackground();
    const uint64_t read = h_->Store->MessageRowsRead() - before;
    // The first turn reads the stored rows once; the next only those added since.
    if (turn == 1) {
      EXPECT_GE(read, 10000u);
      // A few rows above 10000 are allowed for the ones the turn adds itself. Reading the history
      // twice would give about 20000 and fail.
      EXPECT_LT(read, 10010u);
    } else {
      EXPECT_LT(read, 10u);
    }

    auto ctxs = Of(Events(), "chat.context");
    ASSERT_FALSE(ctxs.empty());
    const int64_t budget = ctxs.back()["budget_chars"].get<int64_t>();
    ASSERT_GT(budget, 0);
    Json req = turn_request();
    ASSERT_TRUE(req.is_object());
    int64_t chars = 0;
    // Role and content are both counted, which gives a size in bytes to hold against the budget
    // that the context event reports.
    for (const auto& m : req["messages"])
      chars += m["role"].get<std::string>().size() + m["content"].get<std::string>().size();
    EXPECT_LE(chars, budget) << "turn " << turn;
    // What fits is the summary and the newest messages, in order.
    const Json& msgs = req["messages"];
    ASSERT_GT(msgs.size(), 4u);
    EXPECT_TRUE(base::HasPrefix(msgs[1]["content"].get<std::string>(), kSummaryHead)) << msgs[1]["content"];
    // The last message is the question, so the one before it is the newest part of the history. In
    // the first turn that is seeded row 10000; in the second it is the first turn's answer,
    // "fine".
    const std::string newest = msgs[msgs.size() - 2]["content"];
    EXPECT_TRUE(base::HasPrefix(newest, turn == 1 ? "message 10000 of" : "fine")) << newest;
    // Three messages are not history: the system text, the summary and the new question.
    EXPECT_EQ(ctxs.back()["history_messages"].get<int>() + 3, static_cast<int>(msgs.size()));
  }
}

}  // namespace
}  // namespace tovrani::chat
