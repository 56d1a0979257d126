/*
 * Drives the chat client against a scripted fake model server and checks the event stream, the
 * recorded request and the JSON form of the records. A test scripts the server's reply, starts a
 * turn on a second thread and reads the channel until the turn closes it. The collected events are
 * then flattened to short strings, so that a whole turn is compared as one list. The record tests
 * at the end need no server.
 */
#include "runtime/runtime.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "fakes/fake_server_suite.hpp"

namespace tovrani::runtime {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class EventClientTest : public fakes::FakeServerSuite<EventClientTest> {
 protected:
  // An empty script and an empty request log before each test keep one test's replies and request
  // counts out of the next.
  void SetUp() override {
    ASSERT_TRUE(server_->SetScript(json::object()));
    ASSERT_TRUE(server_->ResetRequests());
  }
  // Runs one turn the way callers do and collects its events as "kind:state:detail|delta".
  static std::vector<Event> Run(const Client& c, const base::Context& ctx = base::Context::Background()) {
    base::Chan<Event> ch(64);
    // The loop below ends when Chat closes the channel. The thread is declared after the channel,
    // so it is joined before the channel is destroyed.
    std::jthread turn([&] { c.Chat(ctx, "m1", {{.Role = "user", .Content = "hi"}}, ch); });
    std::vector<Event> out;
    while (auto ev = ch.Recv()) out.push_back(std::move(*ev));
    return out;
  }
  // A status event with state "connecting" becomes "status:connecting", and a token with delta
  // "He" becomes "token=He". Detail and the token counts are not in the string, so tests check
  // those on the events themselves.
  static std::vector<std::string> Kinds(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs)
      out.push_back(e.Kind + (e.State.empty() ? "" : ":" + e.State) + (e.Delta.empty() ? "" : "=" + e.Delta));
    return out;
  }
};

TEST_F(EventClientTest, TurnAsEvents) {
  // Two of these entries must leave no event: the chunk whose content is a list of parts, and the
  // usage record of 0 and 0. The think tags inside ordinary text must come through as token text.
  ASSERT_TRUE(server_->AddReplies(
      json{{"events",
            {{{"thinking", "hmm"}},
             {{"raw", "data: {\"choices\":[{\"delta\":{\"content\":[{\"type\":\"text\",\"text\":\"parts\"}]}}]}"}},
             {{"text", "He"}},
             {{"text", "<think>x</think>llo"}},
             {{"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}}}},
             {{"usage", {{"prompt_tokens", 4}, {"completion_tokens", 2}}}}}},
           {"done_reason", ""}}));
  // The extra slashes must be trimmed from the base URL, or the request would not be found under
  // "/v1/chat/completions" below.
  auto evs = Run(New(server_->URL() + "//"));
  EXPECT_EQ(Kinds(evs),
            (std::vector<std::string>{"status:connecting", "status:thinking", "thinking=hmm", "status:generating",
                                      "token=He", "token=<think>x</think>llo", "usage", "done:done"}));
  EXPECT_EQ(evs[0].Detail, "contacting m1");
  EXPECT_EQ(evs[1].Detail, "waiting for first token");
  EXPECT_EQ(evs[6].Prompt, 4);
  EXPECT_EQ(evs[6].Output, 2);

  auto reqs = server_->RequestsTo("/v1/chat/completions");
  ASSERT_EQ(reqs->size(), 1u);
  // The body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      (*reqs)[0]["body"],
      R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"cache_prompt":true,"stream_options":{"include_usage":true}})");
  EXPECT_FALSE((*reqs)[0]["headers"].contains("Authorization"));
  EXPECT_FALSE((*reqs)[0]["headers"].contains("User-Agent"));
}

TEST_F(EventClientTest, FailuresAreOneErrorEvent) {
  ASSERT_TRUE(server_->AddReplies(json{{"status", 401}, {"body", "no key"}}));
  auto evs = Run(New(server_->URL()));
  ASSERT_EQ(Kinds(evs), (std::vector<std::string>{"status:connecting", "error"}));
  EXPECT_EQ(evs[1].Detail,
            server_->URL().substr(7) +
                " requires an API key for model \"m1\" (HTTP 401), and none is configured for it. Add the "
                "key in the model's settings.\nEndpoint: " +
                server_->URL() + "/v1/chat/completions\nProvider said: no key");

  auto dead = fakes::FakeModelServer::Start();
  ASSERT_TRUE(dead);
  std::string url = (*dead)->URL();
  // Starting a server and stopping it again gives a URL where nothing answers.
  dead->reset();
  evs = Run(NewWithKey(url, " k "));
  ASSERT_EQ(Kinds(evs), (std::vector<std::string>{"status:connecting", "error"}));
  EXPECT_TRUE(base::HasPrefix(evs[1].Detail, "cannot reach model at " + url + " (Post \"")) << evs[1].Detail;
}

TEST_F(EventClientTest, CancelWhileStreamingEndsWithDone) {
  ASSERT_TRUE(server_->AddReplies(json{{"events", {{{"text", "a"}}}}, {"hang", true}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Chan<Event> ch(64);
  Client c = New(server_->URL());
  std::jthread turn([&, ctx = ctx] { c.Chat(ctx, "m1", {{.Role = "user", .Content = "hi"}}, ch); });
  std::vector<std::string> kinds;
  while (auto ev = ch.Recv()) {
    kinds.push_back(ev->Kind);
    // The scripted reply hangs after its one token, so the turn ends here because of the cancel. A
    // cancelled turn must close with "done", not "error".
    if (ev->Kind == "token") cancel();
  }
  EXPECT_EQ(kinds.back(), "done");
}

TEST_F(EventClientTest, ModelsFallBackAndNeverFail) {
  EXPECT_EQ(New("").BaseURL, "http://127.0.0.1:11434");
  // An empty Ollama list: the OpenAI-style list is asked (also empty here).
  Client c = New(server_->URL());
  EXPECT_TRUE(c.Models(base::Context::Background()).empty());
  EXPECT_EQ(server_->RequestsTo("/v1/models")->size(), 1u);

  // With names in the script, the list must come back in the server's order.
  ASSERT_TRUE(server_->SetScript({{"models", {{{"name", "llama"}}, {{"name", "qwen"}}}}}));
  EXPECT_EQ(c.Models(base::Context::Background()), (std::vector<std::string>{"llama", "qwen"}));

  auto dead = fakes::FakeModelServer::Start();
  ASSERT_TRUE(dead);
  Client gone = New((*dead)->URL());
  dead->reset();
  // An unreachable server gives an empty list, the same result as a server without models.
  EXPECT_TRUE(gone.Models(base::Context::Background()).empty());
}

TEST(RuntimeRecords, EventJSONLeavesOutEmptyFields) {
  Event e{.Kind = "tool_call", .Tool = "Read", .ToolID = "t1", .Args = json{{"path", "a"}}};
  EXPECT_EQ(ToJSON(e).Marshal(), R"({"kind":"tool_call","tool":"Read","tool_id":"t1","args":{"path":"a"}})");
  // The zero counts, the empty strings and the null Args must all vanish, leaving the kind alone.
  EXPECT_EQ(ToJSON(Event{.Kind = "done"}).Marshal(), R"({"kind":"done"})");
  auto back = EventFromJSON(json::parse(ToJSON(e).Marshal()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Args["path"], "a");
  EXPECT_EQ(ToJSON(Message{.Role = "user", .Content = "x", .ID = "m1"}).Marshal(),
            R"({"role":"user","content":"x","id":"m1"})");
}

}  // namespace
}  // namespace tovrani::runtime
