// The backends against model servers that misbehave: errors inside a stream, endless bodies
// and streams, absurd counters, secrets in the endpoint, probes cut short.
#include <atomic>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "net/server.hpp"
#include "provider/decode.hpp"
#include "provider/ollama.hpp"
#include "provider/openai_compat.hpp"

namespace tovrani::provider {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback server whose every request is answered by one function.
class Server {
 public:
  explicit Server(net::Handler h) : srv_(std::move(h)) {
    EXPECT_TRUE(srv_.Listen("127.0.0.1:0"));
    EXPECT_TRUE(srv_.Start());
  }
  std::string URL() const { return "http://" + srv_.Addr(); }
  std::string Addr() const { return srv_.Addr(); }

 private:
  net::Server srv_;
};

// Writes piece after piece until the client goes away.
void Endless(net::ResponseWriter& w, net::Request& r, const std::string& head, const std::string& piece) {
  if (!w.Write(head)) return;
  while (!r.ctx.Done() && w.Write(piece) && w.Flush()) {
  }
}

std::string SSE(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
json Delta(const json& delta) { return json{{"choices", json::array({json{{"delta", delta}}})}}; }

std::vector<Message> Ask() { return {{.Role = "user", .Content = "q"}}; }

TEST(HostileServer, AServerErrorInsideTheStreamFailsTheTurn) {
  struct Case {
    std::string name, stream, want;
  } cases[] = {
      {"object",
       SSE(Delta({{"content", "partial "}})) + SSE({{"error", {{"message", "model crashed"}, {"code", 500}}}}) +
           "data: [DONE]\n\n",
       "stream: the server reported an error: model crashed"},
      {"text", SSE(Delta({{"content", "partial "}})) + SSE({{"error", "overloaded"}}),
       "stream: the server reported an error: overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv([&](net::ResponseWriter& w, net::Request&) {
      w.Headers().Set("Content-Type", "text/event-stream");
      (void)w.Write(c.stream);
    });
    auto client = NewOpenAICompat(srv.URL(), "");
    std::string tokens;
    ChatOptions opts;
    opts.OnToken = [&](const std::string& t) { tokens += t; };
    auto r = client->Chat(base::Context::Background(), "m", Ask(), {}, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(tokens, "partial ");
  }
}

TEST(HostileServer, EndlessStreamsEndAtTheirCaps) {
  const std::string mib(1 << 20, 'x');
  const std::string call_head = SSE(
      Delta({{"tool_calls",
              json::array({json{{"index", 0}, {"id", "c1"}, {"function", {{"name", "run"}, {"arguments", ""}}}}})}}));
  const std::string call_piece =
      SSE(Delta({{"tool_calls", json::array({json{{"index", 0}, {"function", {{"arguments", mib}}}}})}}));
  struct Case {
    std::string name;
    std::string head, piece;
    std::string want;
  } cases[] = {
      {"answer", "", SSE(Delta({{"content", mib}})), "stream: the answer is longer than 64 MiB"},
      {"tool arguments", call_head, call_piece, "stream: the arguments of tool call \"run\" are longer than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv([&](net::ResponseWriter& w, net::Request& r) {
      w.Headers().Set("Content-Type", "text/event-stream");
      Endless(w, r, c.head, c.piece);
    });
    auto client = NewOpenAICompat(srv.URL(), "");
    std::size_t streamed = 0;
    ChatOptions opts;
    opts.OnToken = [&](const std::string& t) { streamed += t.size(); };
    auto r = client->Chat(base::Context::Background(), "m", Ask(), {}, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_LE(streamed, kMaxStreamText);
  }

  // The same for Ollama's lines.
  const json call = {{"function", {{"name", "run"}, {"arguments", {{"text", mib}}}}}};
  Case ollama_cases[] = {
      {"ollama answer", "", json{{"message", {{"role", "assistant"}, {"content", mib}}}}.dump() + "\n",
       "stream: the answer is longer than 64 MiB"},
      {"ollama tool calls", "",
       json{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call})}}}}.dump() + "\n",
       "stream: the tool calls are longer than 64 MiB"},
  };
  for (const auto& c : ollama_cases) {
    SCOPED_TRACE(c.name);
    Server srv([&](net::ResponseWriter& w, net::Request& r) {
      if (r.path == "/api/show") {
        (void)w.Write("{}");
        return;
      }
      Endless(w, r, c.head, c.piece);
    });
    auto r =
        NewOllama(srv.URL(), std::make_shared<base::Timers>())->Chat(base::Context::Background(), "m", Ask(), {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(HostileServer, EndlessBodiesReadWholeEndAtTheirCap) {
  Server srv([&](net::ResponseWriter& w, net::Request& r) {
    w.Headers().Set("Content-Type", "application/json");
    Endless(w, r, R"({"models":[],"data":[],"pad":")", std::string(1 << 20, ' '));
  });
  auto openai = NewOpenAICompat(srv.URL(), "");
  auto listed = openai->ListModels(base::Context::Background());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "openai: model list: the server's reply is larger than 32 MiB");

  auto ollama = NewOllama(srv.URL(), std::make_shared<base::Timers>());
  auto tags = ollama->ListModels(base::Context::Background());
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error().Message(), "ollama: model list: the server's reply is larger than 32 MiB");
  auto loaded = ollama->Load(base::Context::Background(), "m", 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "ollama load: the server's reply is larger than 32 MiB");
  EXPECT_FALSE(ollama->SupportsTools(base::Context::Background(), "m"));
}

TEST(HostileServer, StreamCountersAreClamped) {
  Server srv([&](net::ResponseWriter& w, net::Request&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    (void)w.Write(SSE(Delta({{"content", "ok"}})) +
                  R"(data: {"choices":[],"usage":{"prompt_tokens":-3,"completion_tokens":9223372036854775807},)"
                  R"("timings":{"prompt_ms":1e300,"predicted_ms":-5}})"
                  "\n\ndata: [DONE]\n\n");
  });
  auto r = NewOpenAICompat(srv.URL(), "")->Chat(base::Context::Background(), "m", Ask(), {}, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "ok");
  EXPECT_EQ(r->PromptTokens, 0);
  EXPECT_EQ(r->CompletionTokens, int64_t{1} << 40);
  EXPECT_EQ(r->PromptEvalDurationNs, int64_t{1000000000000000000});
  EXPECT_EQ(r->EvalDurationNs, 0);
  EXPECT_EQ(r->TotalDurationNs, int64_t{1000000000000000000});

  // Ollama's final line.
  Server ol([&](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(R"({"message":{"role":"assistant","content":"ok"},"done":true,"prompt_eval_count":-1,)"
                  R"("eval_count":9223372036854775807,"total_duration":-9223372036854775807,)"
                  R"("eval_duration":9223372036854775807})"
                  "\n");
  });
  auto o = NewOllama(ol.URL(), std::make_shared<base::Timers>())->Chat(base::Context::Background(), "m", Ask(), {}, {});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->PromptTokens, 0);
  EXPECT_EQ(o->CompletionTokens, int64_t{1} << 40);
  EXPECT_EQ(o->TotalDurationNs, 0);
  EXPECT_EQ(o->EvalDurationNs, int64_t{1} << 60);
}

TEST(HostileServer, AProbeCutShortIsNotRemembered) {
  std::atomic<int> shows{0};
  Server srv([&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/api/show") ++shows;
    (void)w.Write(R"({"capabilities":["completion","tools"]})");
  });
  auto ollama = NewOllama(srv.URL(), std::make_shared<base::Timers>());
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(ollama->SupportsTools(ended, "m"));
  EXPECT_TRUE(ollama->SupportsTools(base::Context::Background(), "m"));
  EXPECT_TRUE(ollama->SupportsTools(base::Context::Background(), "m"));  // now from the cache
  EXPECT_EQ(shows.load(), 1);
}

TEST(HostileServer, EndpointSecretsStayOutOfErrorTexts) {
  Server srv([&](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(500);
    (void)w.Write("down");
  });
  struct Case {
    std::string name, base;
  } cases[] = {
      {"server error", "http://me:topsecret@" + srv.Addr() + "/v1"},
      {"unreachable", "http://me:topsecret@127.0.0.1:1/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewOpenAICompat(c.base, "");
    auto r = client->Chat(base::Context::Background(), "m", Ask(), {}, {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(base::Contains(r.error().Message(), "topsecret")) << r.error().Message();
    auto models = client->ListModels(base::Context::Background());
    ASSERT_FALSE(models);
    EXPECT_FALSE(base::Contains(models.error().Message(), "topsecret")) << models.error().Message();
    auto ollama = NewOllama(c.base, std::make_shared<base::Timers>());
    auto o = ollama->Chat(base::Context::Background(), "m", Ask(), {}, {});
    ASSERT_FALSE(o);
    EXPECT_FALSE(base::Contains(o.error().Message(), "topsecret")) << o.error().Message();
  }
}

}  // namespace
}  // namespace tovrani::provider
