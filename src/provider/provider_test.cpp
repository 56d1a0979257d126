/*
 * Checks the provider helpers by calling them directly, with no network traffic: error texts,
 * retry hints, overflow detection, endpoint addresses, request identification, think-tag splitting
 * and JSON forms. Many tests are tables of input and expected result, with a trace or message
 * naming the failing row. The identification tests go one step further and put a recording
 * transport under a client, so they can compare what was sent with what the caller still holds.
 * The expected texts are compared exactly, so a change of wording or key order fails here.
 */
#include "provider/provider.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "base/version.hpp"
#include "provider/api_error.hpp"
#include "provider/endpoints.hpp"
#include "provider/think_splitter.hpp"

namespace tovrani::provider {
namespace {

using namespace std::chrono_literals;

TEST(APIErrorMessage, TextPerStatus) {
  const std::string ep = "https://api.example.com:8443/v1/chat/completions";
  struct Case {
    int status;
    bool key;
    std::string want_head;
  };
  // The flag says whether a key was configured, and in the two authentication rows it goes with
  // the advice: 401 with a key asks to re-enter it, 403 without one asks to add it. 402 has no
  // advice of its own and shows the general form. The quote in the model name must come out
  // escaped.
  std::vector<Case> cases = {
      {401, true,
       "api.example.com:8443 rejected the API key for model \"m\\\"x\" (HTTP 401). Re-enter the key for this model — a "
       "saved key is never shown again, but saving a new one overwrites it."},
      {403, false,
       "api.example.com:8443 requires an API key for model \"m\\\"x\" (HTTP 403), and none is configured for it. Add "
       "the key in the model's settings."},
      {404, true,
       "api.example.com:8443 has nothing at this endpoint for model \"m\\\"x\" (HTTP 404). Either the model id does not "
       "exist on this provider, or the base URL is wrong — check both against the provider's docs."},
      {429, false,
       "api.example.com:8443 is rate-limiting or out of quota for model \"m\\\"x\" (HTTP 429). Wait and retry, or check "
       "the account's usage limits and billing."},
      {402, true, "api.example.com:8443 returned HTTP 402 for model \"m\\\"x\"."},
      {503, false,
       "api.example.com:8443 had a server error for model \"m\\\"x\" (HTTP 503) — the provider is having trouble, not "
       "Tovrani. Retry shortly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body goes in with blanks and a newline around it and must come out trimmed. The headline
    // names only host and port, while the Endpoint line repeats the whole address.
    EXPECT_EQ(APIErrorMessage(c.status, ep, "m\"x", "  {\"error\":\"no\"}\n", c.key),
              c.want_head + "\nEndpoint: " + ep + "\nProvider said: {\"error\":\"no\"}");
  }
  // A blank body adds no "Provider said" line; a text that is no URL is its own label.
  EXPECT_EQ(APIErrorMessage(418, "not a url", "m", " \n\t", false),
            "not a url returned HTTP 418 for model \"m\".\nEndpoint: not a url");
}

TEST(APIError, TransientAndCarriedThroughWrapping) {
  // Not every 4xx is final: 408 and 429 count as transient along with the 5xx codes, while 409
  // does not. 599 probes the top of the server range.
  for (int s : {408, 429, 500, 502, 599}) EXPECT_TRUE(APIError{.Status = s}.Transient()) << s;
  for (int s : {400, 401, 404, 409}) EXPECT_FALSE(APIError{.Status = s}.Transient()) << s;
  APIError e{.Status = 429, .Endpoint = "http://h/x", .Model = "m"};
  base::Error wrapped = base::Wrap("turn", e.ToError());
  // Looking the typed error up through the wrapper lets a caller add context such as "turn" and
  // still decide by status. The message only gains the prefix.
  const APIError* found = base::As<APIError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Status, 429);
  EXPECT_EQ(wrapped.Message(), "turn: " + e.Error());
}

TEST(RetryAfter, SecondsAndDates) {
  using std::chrono::system_clock;
  // A fixed clock makes the date rows exact: 08:50:37 minus 08:49:37 is 60 seconds. With the real
  // clock, all these dates would lie in the past and give zero.
  auto now = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
  };
  // Zero stands for every value that yields no wait, whether empty, negative, past or unreadable,
  // so a caller has no separate error to handle. The padded 30 shows that blanks around the number
  // are accepted.
  std::vector<Case> cases = {
      {"", 0s},
      {"0", 0s},
      {"-5", 0s},
      {" 30 ", 30s},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10s},  // RFC 850
      {"Sun Nov  6 08:49:57 1994", 20s},        // asctime
      {"Sun, 06 Nov 1994 08:49:36 GMT", 0s},    // in the past
      {"soon", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

TEST(OverflowFrom, RecognisesPromptsThatDidNotFit) {
  // The error is wrapped on purpose: OverflowFrom has to look beneath the "chat" prefix to reach
  // the status and body.
  auto err = [](int status, std::string body) {
    return base::Wrap("chat", APIError{.Status = status, .Body = body}.ToError());
  };
  struct Case {
    const char* name;
    base::Error err;
    Overflow want;
  };
  // In the second row n_ctx is 0, so the limit of 8000 has to come from the sentence in the
  // message. That row needs the j delimiter because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early. The 500 row shows that the
  // phrase alone is not enough, since the status counts too.
  std::vector<Case> cases = {
      {"json body with sizes",
       err(400, R"({"error":{"type":"exceed_context_size_error","message":"x","n_prompt_tokens":9000,"n_ctx":8192}})"),
       {9000, 8192, true}},
      {"json n_ctx 0 falls to the patterns",
       err(400,
           R"j({"error":{"type":"exceed_context_size_error","message":"request (9100 tokens) exceeds the available context size (8000 tokens)","n_prompt_tokens":9100,"n_ctx":0}})j"),
       {9100, 8000, true}},
      {"pattern B",
       err(400, "This model's maximum context length is 4096 tokens. However, you requested 5000 tokens"),
       {5000, 4096, true}},
      {"phrase without numbers", err(400, "Too Many Tokens"), {0, 0, true}},
      {"server error is not an overflow", err(500, "maximum context length exceeded"), {0, 0, false}},
      {"other 400", err(400, "bad request"), {0, 0, false}},
      {"not an endpoint error", base::Error("maximum context length"), {0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Overflow got = OverflowFrom(c.err);
    EXPECT_EQ(got.PromptTokens, c.want.PromptTokens);
    EXPECT_EQ(got.ContextLimit, c.want.ContextLimit);
    // The flag is checked apart from the sizes because an overflow may be recognised with both
    // sizes 0, as for "Too Many Tokens". Zero sizes therefore do not mean that the prompt fitted.
    EXPECT_EQ(got.IsOverflow, c.want.IsOverflow);
  }
}

TEST(BaseURLRule, CompletionsAndModels) {
  struct Case {
    const char* base;
    const char* want;
  };
  // A base without a version segment gains /v1, while v1 and v1beta are kept as they are. A base
  // that already ends in the full path is not extended. "/version" starts with a v but is no
  // version segment, so /v1 is still added.
  std::vector<Case> cases = {
      {"http://127.0.0.1:8090", "http://127.0.0.1:8090/v1/chat/completions"},
      {" http://h/v1/ ", "http://h/v1/chat/completions"},
      {"https://g.example/v1beta", "https://g.example/v1beta/chat/completions"},
      {"https://h/api/v1/chat/completions", "https://h/api/v1/chat/completions"},
      {"https://h/version", "https://h/version/v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompletionsURL(c.base), c.want) << c.base;
  EXPECT_EQ(ModelsURL("https://openrouter.ai/api/v1"), "https://openrouter.ai/api/v1/models");
}

TEST(Identity, UserAgentAndAttribution) {
  // The version is taken from the build constant, so a new version needs no edit here, but the
  // platform part is spelled out and must match exactly.
  EXPECT_EQ(UserAgent(),
            "Tovrani/" + std::string(base::kBuildVersion) + " (linux/amd64; +" + std::string(kWebPage) + ")");

  net::ClientRequest plain;
  plain.url = "http://127.0.0.1:11434/api/chat";
  // A User-Agent set beforehand shows that Identify replaces the value: adding a second one would
  // make the count below 2.
  plain.header.Set("User-Agent", "curl");
  Identify(&plain);
  EXPECT_EQ(plain.header.Values("User-Agent").size(), 1u);
  EXPECT_EQ(plain.header.Get("User-Agent"), UserAgent());
  EXPECT_FALSE(plain.header.Has("X-Title"));

  // The second address has a subdomain, mixed case and a port, none of which may stop the host
  // from being recognised.
  for (const char* url : {"https://openrouter.ai/api/v1/chat/completions", "https://EU.OpenRouter.ai:443/x"}) {
    net::ClientRequest r;
    r.url = url;
    Identify(&r);
    EXPECT_EQ(r.header.Get("HTTP-Referer"), kWebPage) << url;
    EXPECT_EQ(r.header.Get("X-Title"), "Tovrani") << url;
  }
  net::ClientRequest lookalike;
  // This host ends in the same letters but has no dot before them, so a bare suffix comparison
  // would wrongly add the attribution headers.
  lookalike.url = "https://notopenrouter.ai/x";
  Identify(&lookalike);
  EXPECT_FALSE(lookalike.header.Has("X-Title"));
  Identify(nullptr);  // nothing happens
}

// Records the requests a transport was handed.
class RecordingTransport : public net::Transport {
 public:
  // Fails every request after storing a copy, so nothing leaves the process and the result can be
  // ignored by the test.
  base::Result<net::ClientResponse> RoundTrip(const base::Context&, const net::ClientRequest& req) override {
    seen.push_back(req);
    return base::Fail("recorded");
  }
  std::vector<net::ClientRequest> seen;
};

TEST(Identity, IdentifyingTransportSendsACopy) {
  // The test keeps its own shared pointer so that it can read the recorded requests after the
  // client has been wrapped.
  auto rec = std::make_shared<RecordingTransport>();
  net::Client c;
  c.transport = rec;
  net::Client idc = Identifying(Identifying(c));  // wrapping twice adds one layer
  net::ClientRequest req;
  req.url = "http://h/x";
  (void)idc.transport->RoundTrip(base::Context::Background(), req);
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_EQ(rec->seen[0].header.Get("User-Agent"), UserAgent());
  // The caller's request must stay unmarked: the header is set on a copy, and only that copy
  // reaches the inner transport.
  EXPECT_FALSE(req.header.Has("User-Agent"));
  EXPECT_EQ(IdentifyingTransport(idc.transport), idc.transport);
}

// Feeds the pieces through one splitter and joins the results, ending with the flush that a real
// stream needs too. The splitter is taken by value, so each call starts from a fresh state.
std::pair<std::string, std::string> Split(ThinkSplitter s, const std::vector<std::string>& pieces,
                                          std::string* pushed_answer = nullptr) {
  std::string answer, reasoning;
  for (const auto& p : pieces) {
    auto out = s.push(p);
    answer += out.answer;
    reasoning += out.reasoning;
  }
  // Copied before the flush, so a test can tell text released during the stream from text released
  // only at its end.
  if (pushed_answer) *pushed_answer = answer;
  answer += s.flush();
  return {answer, reasoning};
}

TEST(ThinkSplitter, Streams) {
  // Opening tag cut after its third character, closing tag after its fourth.
  auto [a, r] = Split(ThinkSplitter(), {"before <th", "ink>inside</th", "ink> after"});
  // Both blanks survive, one from before the opening tag and one from after the closing tag, as
  // the splitter trims nothing.
  EXPECT_EQ(a, "before  after");
  EXPECT_EQ(r, "inside");
  // A closing tag without an opening one turns the text before it into reasoning. This works here
  // because both arrive in one piece; text from an earlier push would already have gone out as
  // answer.
  auto [a2, r2] = Split(ThinkSplitter(), {"reasoning</think>answer"});
  EXPECT_EQ(a2, "answer");
  EXPECT_EQ(r2, "reasoning");
  // Holding: nothing before the closing tag; then the held text turns out to be reasoning.
  ThinkSplitter holding = ThinkSplitter::Holding();
  auto first = holding.push("plan ");
  EXPECT_EQ(first.answer + first.reasoning, "");
  auto second = holding.push("more</think>done");
  EXPECT_EQ(second.reasoning, "plan more");
  EXPECT_EQ(second.answer, "done");
  // A holding splitter that never closes hands everything back as answer at the end.
  std::string during;
  auto [a3, r3] = Split(ThinkSplitter::Holding(), {"all ", "answer"}, &during);
  EXPECT_EQ(during, "");
  EXPECT_EQ(a3, "all answer");
  EXPECT_EQ(r3, "");
}

TEST(WireForms, MessageKeysInOrderAndRoundTrip) {
  Message m;
  m.Role = "assistant";
  m.Content = "x";
  m.Identity = "not sent";
  m.ToolCalls.push_back(ToolCall{.ID = "c1", .Function = {"read", nlohmann::json{{"path", "a"}}}});
  m.Images = {"AAAA"};
  // Comparing the text and not parsed JSON pins the key order as well. Identity is absent because
  // it stays local, and the arguments are an object, not a quoted string.
  EXPECT_EQ(
      ToJSON(m).Marshal(),
      R"({"role":"assistant","content":"x","tool_calls":[{"id":"c1","function":{"name":"read","arguments":{"path":"a"}}}],"images":["AAAA"]})");
  auto back = MessageFromJSON(nlohmann::json::parse(ToJSON(m).Marshal()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToolCalls[0].Function.Arguments["path"], "a");
  EXPECT_FALSE(MessageFromJSON(nlohmann::json{{"role", 5}}));

  // Parameters holds JSON as text, and z stands before a on purpose: a conversion that sorted its
  // keys would swap them.
  ToolDef td{.Function = {"read", "reads", R"({"type":"object","properties":{"z":{},"a":{}}})"}};
  auto tj = ToJSON(td);
  ASSERT_TRUE(tj);
  EXPECT_EQ(
      tj->Marshal(),
      R"({"type":"function","function":{"name":"read","description":"reads","parameters":{"type":"object","properties":{"z":{},"a":{}}}}})");
  // Broken parameter text must make the conversion fail and not end up inside a request.
  td.Function.Parameters = "{broken";
  EXPECT_FALSE(ToJSON(td));
}

}  // namespace
}  // namespace tovrani::provider
