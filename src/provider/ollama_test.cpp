/*
 * Runs the Ollama client against a scripted fake HTTP server and checks both what the caller gets
 * back and what the server was sent. A test queues replies with AddReplies, runs turns, then reads
 * the request log with RequestsTo; the server is shared, while the log is emptied and the client
 * is new for each test. To make a model busy, a test starts a turn whose reply pauses or hangs and
 * waits for its first token, since by then that turn holds the model's lock. Loops that wait for
 * another thread poll for up to 20 seconds, so a slow machine does not fail them.
 */
#include "provider/ollama.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "fakes/fake_server_suite.hpp"
#include "provider/api_error.hpp"
#include "provider/endpoints.hpp"

namespace tovrani::provider {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The keys of a JSON object text in the order they appear.
std::vector<std::string> KeyOrder(const std::string& text) {
  // Parsed with base::json::Object, which keeps the order of the text; nlohmann::json would sort
  // the keys and hide a change of order. Text that does not parse gives an empty list.
  std::vector<std::string> keys;
  if (auto doc = base::json::Object::Parse(text)) {
    for (const auto& m : doc->members()) keys.push_back(m.key);
  }
  return keys;
}

class OllamaTest : public fakes::FakeServerSuite<OllamaTest> {
 protected:
  // The two models cover both outcomes of each probe: thinker has thinking and tools, plain has
  // neither. The new client starts with empty caches, no queue and no record of a stopped turn, so
  // tests do not affect each other through it.
  void SetUp() override {
    ASSERT_TRUE(server_->SetScript(
        {{"models",
          {{{"name", "thinker"}, {"parameter_size", "8B"}, {"capabilities", {"completion", "thinking", "tools"}}},
           {{"name", "plain"}, {"parameter_size", "1B"}, {"capabilities", {"completion"}}}}}}));
    ASSERT_TRUE(server_->ResetRequests());
    client_ = NewOllama(server_->URL(), std::make_shared<base::Timers>());
  }
  // A log that cannot be read counts as a test failure and gives an empty array, so the size
  // checks that follow fail as well.
  static json ChatRequests() {
    auto r = server_->RequestsTo("/api/chat");
    EXPECT_TRUE(r);
    return r ? *r : json::array();
  }
  // Waits (generously) until the fake has seen a request to path whose body holds needle.
  static bool WaitForRequest(const std::string& path, const std::string& needle) {
    // Polling is needed because a forced unload is posted from a thread of its own and may reach
    // the server after Chat has returned. A failed read of the log is just tried again.
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      auto r = server_->RequestsTo(path);
      if (!r) continue;
      for (const auto& req : *r) {
        if (base::Contains(req["body"].get<std::string>(), needle)) return true;
      }
    }
    return false;
  }

  // Shared, so a test can call it from several threads; fields such as QueueTick are set before
  // those threads start.
  std::shared_ptr<Ollama> client_;
};

// One turn that uses nearly every field, checked from both ends: the decoded response and the
// exact request body.
TEST_F(OllamaTest, StreamsTextThinkingAndCounts) {
  ASSERT_TRUE(server_->AddReplies(json{
      {"events",
       {{{"thinking", "let me "}},
        {{"thinking", "see"}},
        {{"text", "Hel"}},
        {{"text", "lo"}},
        {{"tool_call", {{"name", "read"}, {"arguments", {{"path", "a.txt"}}}}}}}},
      {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}}},
      {"durations",
       {{"load_duration", 1000}, {"prompt_eval_duration", 2000}, {"eval_duration", 3000}, {"total_duration", 6500}}},
      {"done_reason", "stop"}}));
  std::string tokens, thoughts;
  ChatOptions opts;
  opts.Think = true;
  opts.MaxTokens = 64;
  // Already compact, so it must appear in the body unchanged.
  opts.ResponseSchema = R"({"type":"object"})";
  opts.OnToken = [&](const std::string& t) { tokens += t; };
  opts.OnThink = [&](const std::string& t) { thoughts += t; };
  std::vector<Message> msgs = {{.Role = "system", .Content = "be brief"}, {.Role = "user", .Content = "hi"}};
  std::vector<ToolDef> tools = {{.Function = {"read", "reads a file", R"({"type":"object"})"}}};
  auto r = client_->Chat(base::Context::Background(), "thinker", msgs, tools, opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "Hello");
  // The callback got the same text as the result, in the pieces Hel and lo.
  EXPECT_EQ(tokens, "Hello");
  EXPECT_EQ(thoughts, "let me see");
  EXPECT_EQ(r->PromptTokens, 12);
  EXPECT_EQ(r->CompletionTokens, 7);
  EXPECT_EQ(r->DoneReason, "stop");
  // The server reports nanoseconds and the response keeps the unit, so the numbers pass through
  // unchanged.
  EXPECT_EQ(r->LoadDurationNs, 1000);
  EXPECT_EQ(r->TotalDurationNs, 6500);
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0].Function.Name, "read");
  EXPECT_EQ(r->ToolCalls[0].Function.Arguments["path"], "a.txt");

  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string body = reqs[0]["body"];
  // Compared before the full body because a wrong order is easier to read in a list of keys.
  EXPECT_EQ(KeyOrder(body), (std::vector<std::string>{"model", "messages", "tools", "stream", "think", "keep_alive",
                                                      "options", "format"}));
  // Byte for byte. num_ctx is 16384 because neither the options nor the client set a window, and
  // num_predict is the MaxTokens of 64.
  EXPECT_EQ(body,
            R"({"model":"thinker","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
            R"("tools":[{"type":"function","function":{"name":"read","description":"reads a file",)"
            R"("parameters":{"type":"object"}}}],"stream":true,"think":true,"keep_alive":"30m",)"
            R"("options":{"num_ctx":16384,"num_predict":64},"format":{"type":"object"}})");
  json sent = json::parse(body);
  EXPECT_EQ(sent["think"], true);
  EXPECT_EQ(sent["keep_alive"], "30m");
  EXPECT_EQ(sent["options"], (json{{"num_ctx", 16384}, {"num_predict", 64}}));
  EXPECT_EQ(sent["messages"][1], (json{{"role", "user"}, {"content", "hi"}}));
  // Comes from the identity headers that NewOllama adds; the text names the platform, so this
  // check holds on linux/amd64.
  EXPECT_TRUE(base::Contains(reqs[0]["headers"]["User-Agent"].get<std::string>(), "(linux/amd64;"));
  // One capability probe per model for the client's life.
  ASSERT_TRUE(client_->Chat(base::Context::Background(), "thinker", msgs, {}, opts));
  // The second chat took the answer from the cache, so the count stays at one.
  EXPECT_EQ(server_->RequestsTo("/api/show")->size(), 1u);
}

// Crosses the wish to think with the ability to: plain is asked to think and must get no key,
// thinker is asked not to and must get an explicit false. The same cases check which window wins.
TEST_F(OllamaTest, ThinkKeyOnlyForReasoningModels) {
  struct Case {
    std::string model;
    bool think;
    int num_ctx;
    json want_think;  // null: no key
    int want_window;
  };
  std::vector<Case> cases = {
      {"plain", true, 0, nullptr, 16384},
      {"thinker", false, 4096, false, 4096},
  };
  // Set for both cases: plain gives no window of its own and gets 8192, thinker gives 4096 and
  // keeps it.
  client_->NumCtx = 8192;
  cases[0].want_window = 8192;  // the client's window when the options give none
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Empties the log for each case, so the first chat request found below belongs to this case.
    ASSERT_TRUE(server_->ResetRequests());
    ChatOptions opts;
    opts.Think = c.think;
    opts.NumCtx = c.num_ctx;
    ASSERT_TRUE(client_->Chat(base::Context::Background(), c.model, {{.Role = "user", .Content = "q"}}, {}, opts));
    json sent = json::parse(ChatRequests()[0]["body"].get<std::string>());
    EXPECT_EQ(sent.contains("think"), !c.want_think.is_null());
    if (!c.want_think.is_null()) {
      EXPECT_EQ(sent["think"], c.want_think);
    }
    // Compares the whole object, so it also proves that num_predict is left out when no token
    // limit is set.
    EXPECT_EQ(sent["options"], (json{{"num_ctx", c.want_window}}));
    EXPECT_FALSE(sent.contains("tools"));
    EXPECT_FALSE(sent.contains("format"));
  }
}

TEST_F(OllamaTest, InlineReasoningIsSeparated) {
  // The server leaves the reasoning inside the content: with Think it is held until the tag.
  ASSERT_TRUE(
      server_->AddReplies(json{{"events", {{{"text", "plan "}}, {{"text", "it</thi"}}, {{"text", "nk>answer"}}}}}));
  std::vector<std::string> seen;  // "T:" thinking, "A:" answer, in arrival order
  ChatOptions opts;
  opts.Think = true;
  opts.OnThink = [&](const std::string& t) { seen.push_back("T:" + t); };
  opts.OnToken = [&](const std::string& t) { seen.push_back("A:" + t); };
  auto r = client_->Chat(base::Context::Background(), "thinker", {{.Role = "user", .Content = "q"}}, {}, opts);
  ASSERT_TRUE(r);
  // The closing tag is split over two pieces, it</thi and nk>answer. Neither piece may leak part
  // of it, and the reasoning arrives joined as one call once the tag is complete.
  EXPECT_EQ(seen, (std::vector<std::string>{"T:plan it", "A:answer"}));
  EXPECT_EQ(r->Content, "answer");

  // A holding turn whose tag never comes gives everything as answer, at the end only.
  ASSERT_TRUE(server_->AddReplies(json{{"events", {{{"text", "just "}}, {{"text", "text"}}}}}));
  seen.clear();
  r = client_->Chat(base::Context::Background(), "thinker", {{.Role = "user", .Content = "q"}}, {}, opts);
  ASSERT_TRUE(r);
  // One call with both pieces joined shows that nothing went out before the stream ended;
  // otherwise just and text would have come separately.
  EXPECT_EQ(seen, (std::vector<std::string>{"A:just text"}));
}

// Three ways to fail: a status other than 200, an error line in the middle of a stream, and no
// server at all.
TEST_F(OllamaTest, FailuresFromTheServer) {
  ASSERT_TRUE(server_->AddReplies(json{{"status", 404}, {"body", "{\"error\":\"model 'ghost' not found\"}"}}));
  auto r = client_->Chat(base::Context::Background(), "ghost", {{.Role = "user", .Content = "q"}}, {}, {});
  ASSERT_FALSE(r);
  std::string host = server_->URL().substr(7);
  EXPECT_EQ(r.error().Message(),
            host +
                " has nothing at this endpoint for model \"ghost\" (HTTP 404). Either the model id does not exist on "
                "this provider, or the base URL is wrong — check both against the provider's docs.\nEndpoint: " +
                server_->URL() + "/api/chat\nProvider said: {\"error\":\"model 'ghost' not found\"}");
  // The readable text must not cost the caller the typed error underneath.
  ASSERT_NE(base::As<APIError>(r.error()), nullptr);

  // The line that is not JSON must be passed over, so that the error line after it is what ends
  // the turn.
  ASSERT_TRUE(server_->AddReplies(
      json{{"events", {{{"text", "partial"}}, {{"raw", "not json"}}, {{"error", "model crashed"}}}}}));
  r = client_->Chat(base::Context::Background(), "plain", {{.Role = "user", .Content = "q"}}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ollama: model crashed");

  // Nothing listens at the discard port: the text names the server and what to do, and the
  // transport failure it wraps still decides the retry.
  auto down = NewOllama("http://127.0.0.1:9", std::make_shared<base::Timers>());
  r = down->Chat(base::Context::Background(), "plain", {{.Role = "user", .Content = "q"}}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "cannot reach the model server (Ollama) at http://127.0.0.1:9: nothing accepts connections there. Start "
            "Ollama (`ollama serve`, or Settings → Runtimes → Ollama Runtime → Start), then send the message again.");
  const auto* failure = base::As<net::TransportFailure>(r.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, net::TransportFailure::Kind::kResetOrRefused);
}

TEST_F(OllamaTest, LineNestedTooDeeplyIsSkipped) {
  // Copying or writing such a value recurses once per level and would overflow the stack.
  const std::size_t depth = 200000;
  // About 400,000 characters, far below the 16 MiB limit for a line, so it is the nesting and not
  // the length that gets it dropped.
  std::string line =
      R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"x","arguments":{"a":)" +
      std::string(depth, '[') + std::string(depth, ']') + "}}}]},\"done\":false}";
  ASSERT_TRUE(server_->AddReplies(json{{"events", {{{"raw", line}}, {{"text", "after"}}}}}));
  auto r = client_->Chat(base::Context::Background(), "plain", {{.Role = "user", .Content = "q"}}, {}, {});
  ASSERT_TRUE(r) << r.error().Message();
  // The turn went on with the next line, and no part of the bad call was kept.
  EXPECT_EQ(r->Content, "after");
  EXPECT_TRUE(r->ToolCalls.empty());
}

// Checks that the lock is per model: a second turn on plain waits and hears about it, while a turn
// on thinker goes straight through.
TEST_F(OllamaTest, SecondTurnOnABusyModelQueues) {
  client_->QueueTick = 200ms;  // the 2 s of production, shortened
  // Matched to plain so that the thinker turn below cannot use it up. The pause keeps the model
  // busy for a second, about five ticks of 200 ms.
  ASSERT_TRUE(server_->AddReplies(
      json{{"match", {{"model", "plain"}}}, {"events", {{{"text", "a"}}, {{"delay_ms", 1000}}, {{"text", "b"}}}}}));
  std::atomic<bool> first_started{false};
  std::jthread first([&] {
    ChatOptions o;
    o.OnToken = [&](const std::string&) { first_started = true; };
    auto r = client_->Chat(base::Context::Background(), "plain", {{.Role = "user", .Content = "1"}}, {}, o);
    EXPECT_TRUE(r);
  });
  // The first token proves that the first turn holds the lock; without this wait the second could
  // get there first.
  for (auto until = Clock::now() + 20s; !first_started && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first_started);

  // Another model does not wait.
  std::vector<std::chrono::nanoseconds> other_waits;
  ChatOptions other;
  other.OnQueueWait = [&](std::chrono::nanoseconds w, int) { other_waits.push_back(w); };
  ASSERT_TRUE(client_->Chat(base::Context::Background(), "thinker", {{.Role = "user", .Content = "x"}}, {}, other));
  EXPECT_TRUE(other_waits.empty());

  std::vector<std::chrono::nanoseconds> waits;
  ChatOptions second;
  std::vector<int> places;
  second.OnQueueWait = [&](std::chrono::nanoseconds w, int place) {
    waits.push_back(w);
    places.push_back(place);
  };
  auto r = client_->Chat(base::Context::Background(), "plain", {{.Role = "user", .Content = "2"}}, {}, second);
  ASSERT_TRUE(r);
  ASSERT_GE(waits.size(), 1u);
  // The only one waiting has no smaller ticket before it, so each report says place 1.
  EXPECT_EQ(places, std::vector<int>(places.size(), 1));
  // The first report comes when the first tick ends, not on arrival. The upper bound shows that
  // the shortened tick is in use.
  EXPECT_GE(waits[0], 200ms);
  EXPECT_LT(waits[0], 2s);
  for (std::size_t i = 1; i < waits.size(); ++i) {
    EXPECT_GT(waits[i], waits[i - 1]);
    // One report per tick, not more often: the i-th comes after its tick's deadline. A tick
    // that woke late shortens the gap to the next, whose deadline stays where it was.
    EXPECT_GE(waits[i], static_cast<int>(i + 1) * 200ms);
  }
  first.join();
  // The second turn's request went out only after the first one's stream ended.
  auto reqs = ChatRequests();
  // In order: the first turn on plain, the one on thinker, the second on plain. That is why the
  // times of 2 and 0 are compared.
  ASSERT_EQ(reqs.size(), 3u);
  // The pause is 1 second; 0.9 leaves some room for the time between the first request's arrival
  // and its first token.
  EXPECT_GE(reqs[2]["time"].get<double>() - reqs[0]["time"].get<double>(), 0.9);
}

TEST_F(OllamaTest, GivesUpWaitingForTheLockWithTheContext) {
  // The reply gives one token and then stays open, so the holder keeps the lock until it is
  // canceled.
  ASSERT_TRUE(server_->AddReplies(json{{"events", {{{"text", "a"}}}}, {"hang", true}}));
  auto [hold_ctx, stop_holder] = base::WithCancel(base::Context::Background());
  std::atomic<bool> started{false};
  std::jthread holder([&, ctx = hold_ctx] {
    ChatOptions o;
    o.OnToken = [&](const std::string&) { started = true; };
    (void)client_->Chat(ctx, "plain", {{.Role = "user", .Content = "1"}}, {}, o);
  });
  for (auto until = Clock::now() + 20s; !started && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  // Shorter than the 2-second tick, so the wait must end with the caller's deadline and not at the
  // next tick.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto r = client_->Chat(ctx, "plain", {{.Role = "user", .Content = "2"}}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "ollama: gave up waiting for plain — another request holds it: context deadline exceeded");
  // The cause stays in the chain behind the longer text, so a caller can still tell a timeout from
  // a cancel.
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
  // Needed before the end of the scope: the holder thread is joined there, and its reply would
  // otherwise keep it waiting.
  stop_holder();
}

// Turns waiting for a busy model hear their place; past the queue's bound one is refused at once.
TEST_F(OllamaTest, WaitingTurnsAreBoundedAndHearTheirPlace) {
  client_->QueueTick = 20ms;
  // Counts those who wait, not the holder: one turn runs, two wait, and the next is refused.
  client_->MaxQueue = 2;
  ASSERT_TRUE(server_->AddReplies(json{{"events", {{{"text", "a"}}}}, {"hang", true}}));
  auto [ctx, stop_all] = base::WithCancel(base::Context::Background());
  std::atomic<bool> started{false};
  std::jthread holder([&, ctx = ctx] {
    ChatOptions o;
    o.OnToken = [&](const std::string&) { started = true; };
    (void)client_->Chat(ctx, "plain", {{.Role = "user", .Content = "1"}}, {}, o);
  });
  for (auto until = Clock::now() + 20s; !started && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);

  // 0 means that no report has come yet, as real places start at 1. Declared before the waiters,
  // so it outlives the threads that write to it.
  std::array<std::atomic<int>, 2> places{};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i) {
    // Takes i by value, because the loop changes it while the thread is still using it.
    waiters.emplace_back([&, i, ctx = ctx] {
      ChatOptions o;
      o.OnQueueWait = [&, i](std::chrono::nanoseconds, int place) { places[i] = place; };
      (void)client_->Chat(ctx, "plain", {{.Role = "user", .Content = "w"}}, {}, o);
    });
    // One at a time, so the first in is the first in line.
    for (auto until = Clock::now() + 20s; places[i] == 0 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(places[0], 1);
  EXPECT_EQ(places[1], 2);
  // Its context has no deadline and the holder hangs, so only the queue's bound can make this call
  // return.
  auto r = client_->Chat(base::Context::Background(), "plain", {{.Role = "user", .Content = "3"}}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "ollama: plain is busy and 2 requests already wait for it — try again when one finishes");
  // One cancel ends the holder and both waiters, so that their threads can be joined.
  stop_all();
}

// Follows a stopped turn to its effect on the next one: the cancel leaves a mark, the next turn
// finds the model silent and unloads it, and the mark is used up.
TEST_F(OllamaTest, StoppedTurnEndsPromptlyAndItsModelIsReclaimedNextTime) {
  ASSERT_TRUE(server_->AddReplies(json{{"events", {{{"text", "a"}}}}, {"hang", true}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ChatOptions opts;
  std::atomic<bool> got_token{false};
  opts.OnToken = [&](const std::string&) { got_token = true; };
  std::jthread stopper([&, cancel = cancel] {
    for (auto until = Clock::now() + 20s; !got_token && Clock::now() < until;) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto r = client_->Chat(ctx, "plain", {{.Role = "user", .Content = "1"}}, {}, opts);
  auto stopped_at = Clock::now();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  // The prefix shows that the cancel hit while the stream was being read, after the response had
  // begun.
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "stream: ")) << r.error().Message();
  stopper.join();
  EXPECT_LT(Clock::now() - stopped_at, 1s);

  // The next turn to that model gets no headers within the grace: one note, one unload, and
  // the turn still gets its answer.
  client_->ReclaimGrace = 1s;
  // The headers come after 3 seconds and the grace is 1, so the timer fires well before the
  // answer.
  ASSERT_TRUE(server_->AddReplies(json{{"delay_headers_ms", 3000}, {"events", {{{"text", "late"}}}}}));
  std::vector<std::string> notes;
  std::mutex notes_mu;
  ChatOptions next;
  next.OnRuntimeNote = [&](const std::string& n) {
    // The note is sent from the timers' thread while this one is inside Chat. The checks below
    // need no lock, because Chat waits for the timer before it returns.
    std::lock_guard lk(notes_mu);
    notes.push_back(n);
  };
  auto again = client_->Chat(base::Context::Background(), "plain", {{.Role = "user", .Content = "2"}}, {}, next);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Content, "late");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(
      notes[0],
      "nothing arrived in 1s: a turn you stopped earlier is still running on plain and Ollama cannot cancel it, so "
      "this model is being reloaded to free it up — the answer follows after a cold start");
  EXPECT_TRUE(WaitForRequest("/api/generate", R"("keep_alive":0)"));
  auto unload = server_->RequestsTo("/api/generate");
  // ForceUnload builds its request by hand and sets no content type, unlike Load and Unload, whose
  // header is checked in another test.
  EXPECT_FALSE((*unload)[0]["headers"].contains("Content-Type"));

  // Nothing is armed once the record was taken.
  ASSERT_TRUE(server_->ResetRequests());
  ASSERT_TRUE(client_->Chat(base::Context::Background(), "plain", {{.Role = "user", .Content = "3"}}, {}, next));
  // The turn before took the mark and ended normally, so this one had no timer to send a second
  // note.
  EXPECT_EQ(notes.size(), 1u);
}

// A turn that hits its deadline does not leave the unload to the next one: the request goes out as
// Chat cleans up, with no grace.
TEST_F(OllamaTest, TurnOutOfTimeUnloadsAtOnce) {
  ASSERT_TRUE(server_->AddReplies(json{{"events", {{{"text", "a"}}}}, {"hang", true}}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  auto r = client_->Chat(ctx, "plain", {{.Role = "user", .Content = "1"}}, {}, {});
  ASSERT_FALSE(r);
  // Looks for both keys side by side, so that a request for another model or with another
  // keep_alive does not count.
  EXPECT_TRUE(WaitForRequest("/api/generate", R"("model":"plain","keep_alive":0)"));
}

TEST_F(OllamaTest, LoadUnloadProbeAndList) {
  ASSERT_TRUE(client_->Load(base::Context::Background(), "plain", 4096));
  ASSERT_TRUE(client_->Unload(base::Context::Background(), "plain"));
  auto gen = server_->RequestsTo("/api/generate");
  ASSERT_EQ(gen->size(), 2u);
  // A window above 0 adds the options; the unload below has none.
  EXPECT_EQ((*gen)[0]["body"], R"({"model":"plain","keep_alive":"30m","options":{"num_ctx":4096}})");
  EXPECT_EQ((*gen)[1]["body"], R"({"model":"plain","keep_alive":0})");
  EXPECT_EQ((*gen)[0]["headers"]["Content-Type"], "application/json");

  ASSERT_TRUE(server_->AddReplies(json{{"match", {{"path", "/api/generate"}}}, {"status", 500}, {"body", "oom"}}));
  auto failed = client_->Load(base::Context::Background(), "plain", 0);
  ASSERT_FALSE(failed);
  // The text gives the operation and the status; the body of the reply is not part of it.
  EXPECT_EQ(failed.error().Message(), "ollama load http 500");

  EXPECT_TRUE(client_->SupportsTools(base::Context::Background(), "thinker"));
  EXPECT_FALSE(client_->SupportsTools(base::Context::Background(), "plain"));
  EXPECT_FALSE(client_->SupportsTools(base::Context::Background(), "unknown"));  // 404 counts as absent
  EXPECT_TRUE(client_->SupportsResponseSchema());

  auto models = client_->ListModels(base::Context::Background());
  ASSERT_TRUE(models);
  // The list keeps the order in which the server names its models.
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].Name, "thinker");
  EXPECT_EQ((*models)[0].ParameterSize, "8B");
}

TEST_F(OllamaTest, DumpedRequestIsOwnerOnly) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tovrani-dump-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "req.json";
  // Gives this client a fixed set of variables, so the process's real environment stays as it is
  // for the other tests.
  client_->Env = base::env::Vars::Fixed({{"TOVRANI_DUMP_REQUEST", path.string()}});
  auto r = client_->Chat(base::Context::Background(), "plain", {{.Role = "user", .Content = "secret talk"}}, {}, {});
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits; 0600 is read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovrani::provider
