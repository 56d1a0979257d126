/*
 * Drives OpenAICompat against a scripted fake HTTP server and checks both directions: the bodies
 * and headers the server recorded, and the answers, callbacks and errors made from its replies. A
 * test queues replies with AddReplies before it calls Chat and reads the recorded requests
 * afterwards; a Chat with nothing queued relies on the fake's own successful answer. The server is
 * shared by the tests, so recorded requests are cleared in SetUp and again between the cases of a
 * table. Conversion of outgoing messages and decoding of data URIs are tested directly, without a
 * request.
 */
#include "provider/openai_compat.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "fakes/fake_server_suite.hpp"
#include "provider/api_error.hpp"

namespace tovrani::provider {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The static helpers below use server_, so the server belongs to the suite and not to one test;
// whatever a test leaves in its record must be cleared before the next one counts requests.
class OpenAICompatTest : public fakes::FakeServerSuite<OpenAICompatTest> {
 protected:
  void SetUp() override {
    // Two models, so the ListModels test can check the second entry as well as the number.
    ASSERT_TRUE(server_->SetScript({{"models", {{{"name", "m1"}}, {{"name", "m2"}}}}}));
    ASSERT_TRUE(server_->ResetRequests());
  }
  static std::vector<json> Sent() {
    std::vector<json> out;
    auto r = server_->Requests();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(r);
    if (r) {
      for (const auto& req : *r) {
        // Compared by suffix, since some tests put a path such as "/openrouter.ai/v1" into the
        // base URL.
        if (base::HasSuffix(req["path"].get<std::string>(), "/chat/completions")) {
          out.push_back(json::parse(req["body"].get<std::string>()));
        }
      }
    }
    return out;
  }
  // The bodies sent to the completions endpoint, as sent.
  static std::vector<std::string> SentBodies() {
    std::vector<std::string> out;
    // If the record cannot be read this yields no bodies, and the caller's comparison then fails.
    // The text is kept unparsed because nlohmann::json sorts object keys, which would hide a
    // change in their order.
    for (const auto& req : server_->Requests().value_or(json::array())) {
      if (base::HasSuffix(req["path"].get<std::string>(), "/chat/completions")) out.push_back(req["body"]);
    }
    return out;
  }
  static std::vector<Message> Ask() { return {{.Role = "user", .Content = "q"}}; }
};

// Fragments of index 1 and index 0 arrive interleaved, with index 1 first. The calls must come
// back in order of first appearance and not sorted by index.
TEST_F(OpenAICompatTest, ToolCallsFromFragmentsOutOfIndexOrder) {
  ASSERT_TRUE(server_->AddReplies(
      json{{"events",
            {{{"text", "Let me look."}},
             {{"tool_call", {{"index", 1}, {"id", "call_b"}, {"name", "grep"}, {"arguments", "{\"pattern\":"}}}},
             {{"tool_call", {{"index", 0}, {"name", "read"}, {"arguments", "{\"pa"}}}},
             {{"tool_call", {{"index", 1}, {"name", "grep"}, {"arguments", "\"todo\"}"}}}},
             {{"tool_call", {{"index", 0}, {"arguments", "th\": \"a.txt\"}"}}}},
             {{"tool_call", {{"index", 2}, {"id", "call_c"}, {"name", "bad"}, {"arguments", " {not json "}}}}}},
           {"done_reason", "tool_calls"},
           {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 9}}},
           {"timings", {{"prompt_ms", 1.5}, {"predicted_ms", 2.25}}}}));
  // Two slashes at the end, so stripping just one would leave a doubled slash in the request's
  // path.
  auto c = NewOpenAICompat(server_->URL() + "//", "");
  std::string tokens;
  ChatOptions opts;
  opts.OnToken = [&](const std::string& t) { tokens += t; };
  auto r = c->Chat(base::Context::Background(), "m1", Ask(), {}, opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "Let me look.");
  // The same text must reach the token callback and the final content.
  EXPECT_EQ(tokens, "Let me look.");
  EXPECT_EQ(r->DoneReason, "tool_calls");
  EXPECT_EQ(r->PromptTokens, 20);
  EXPECT_EQ(r->CompletionTokens, 9);
  // 1.5 ms times 1000000 is 1500000 ns; the total further down is the sum of both durations.
  EXPECT_EQ(r->PromptEvalDurationNs, 1500000);
  EXPECT_EQ(r->EvalDurationNs, 2250000);
  EXPECT_EQ(r->TotalDurationNs, 3750000);
  ASSERT_EQ(r->ToolCalls.size(), 3u);
  EXPECT_EQ(r->ToolCalls[0].Function.Name, "grep");  // index 1 came first
  EXPECT_EQ(r->ToolCalls[0].ID, "call_b");
  EXPECT_EQ(r->ToolCalls[0].Function.Arguments, (json{{"pattern", "todo"}}));
  EXPECT_EQ(r->ToolCalls[1].Function.Name, "read");
  // The fragments split inside the key: "{\"pa" and "th\": \"a.txt\"}" are valid JSON only once
  // joined, so parsing has to wait for the end of the stream.
  EXPECT_EQ(r->ToolCalls[1].Function.Arguments, (json{{"path", "a.txt"}}));
  EXPECT_TRUE(base::HasPrefix(r->ToolCalls[1].ID, "call_"));  // the endpoint sent none: one is made
  // Unreadable arguments leave an empty object and do not fail the answer.
  EXPECT_EQ(r->ToolCalls[2].Function.Arguments, json::object());
  // Sent as " {not json "; the raw text is kept without the blanks around it.
  EXPECT_EQ(r->ToolCalls[2].ArgsRaw, "{not json");
  EXPECT_FALSE(r->ToolCalls[2].ArgsError.empty());
}

TEST_F(OpenAICompatTest, ArgumentsNestedTooDeeplyStayRaw) {
  // Deep enough to exhaust the stack of code that recurses once per level, so the parser has to
  // stop by its own limit.
  const std::size_t depth = 200000;
  std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  ASSERT_TRUE(server_->AddReplies(
      json{{"events", {{{"tool_call", {{"index", 0}, {"id", "call_a"}, {"name", "x"}, {"arguments", deep}}}}}}}));
  auto c = NewOpenAICompat(server_->URL(), "");
  auto r = c->Chat(base::Context::Background(), "m1", Ask(), {}, {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0].Function.Arguments, json::object());
  // The exact text shows that ParseErrorText took the reader's prefix away.
  EXPECT_EQ(r->ToolCalls[0].ArgsError, "exceeded max depth");
  // The raw text is 400006 characters: 200000 brackets each way, 5 characters before them and 1
  // after. Comparing sizes keeps a failure from printing it all.
  EXPECT_EQ(r->ToolCalls[0].ArgsRaw.size(), deep.size());
  ChatResponse copy = *r;  // the turn's later steps copy and write the calls
  // Copying and dumping a JSON value recurse into its levels, which is harmless here because the
  // arguments are just an empty object.
  EXPECT_EQ(copy.ToolCalls[0].Function.Arguments.dump(), "{}");
}

TEST_F(OpenAICompatTest, RequestBodyAndHeaders) {
  // The blanks around the key must be gone in the header checked below.
  auto c = NewOpenAICompat(server_->URL() + "/", "  sk-test  ");
  // opts.NumCtx stays unset, so the client's 8192 must win over the built-in 16384.
  c->NumCtx = 8192;
  ChatOptions opts;
  opts.MaxTokens = 100;
  opts.ResponseSchema = R"({"type":"object"})";
  std::vector<ToolDef> tools = {{.Function = {"read", "reads", R"({"type":"object"})"}}};
  ASSERT_TRUE(c->Chat(base::Context::Background(), "m1", Ask(), tools, opts));
  // The base URL has no path of its own, so this also checks that "/v1" is put in.
  auto reqs = server_->RequestsTo("/v1/chat/completions");
  ASSERT_EQ(reqs->size(), 1u);
  const json& req = (*reqs)[0];
  EXPECT_EQ(req["headers"]["Authorization"], "Bearer sk-test");
  EXPECT_EQ(req["headers"]["Content-Type"], "application/json");
  EXPECT_TRUE(base::HasPrefix(req["headers"]["User-Agent"].get<std::string>(), "Tovrani/"));
  json body = json::parse(req["body"].get<std::string>());
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
  EXPECT_EQ(body["num_ctx"], 8192);
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read");
  // Compared as parsed JSON, where key order does not count; RequestBodyBytes checks the order.
  EXPECT_EQ(body["response_format"],
            (json{{"type", "json_schema"},
                  {"json_schema", {{"name", "summary"}, {"strict", true}, {"schema", {{"type", "object"}}}}}}));

  auto anon = NewOpenAICompat(server_->URL(), "");
  // Cleared so that index 0 below is the request of the client without a key.
  ASSERT_TRUE(server_->ResetRequests());
  ASSERT_TRUE(anon->Chat(base::Context::Background(), "m1", Ask(), {}, {}));
  EXPECT_FALSE((*server_->RequestsTo("/v1/chat/completions"))[0]["headers"].contains("Authorization"));
}

// The body goes out in one fixed key order, and the schemas keep the order they were given in.
TEST_F(OpenAICompatTest, RequestBodyBytes) {
  // The start shared by the expected bodies. No case sets a window, hence 16384.
  const std::string head =
      R"({"model":"m1","messages":[{"role":"user","content":"q"}],"stream":true,"cache_prompt":true,)"
      R"("stream_options":{"include_usage":true},"num_ctx":16384)";
  // The schema has a blank after its first comma and "z" before "a": the expected body drops the
  // blank and keeps the order.
  const std::vector<ToolDef> tools = {
      {.Function = {"read", "reads", R"({"type":"object", "properties":{"z":{},"a":{"type":"string"}}})"}}};
  struct Case {
    const char* name;
    std::string path;
    bool local;
    std::string effort;
    bool with_tools;
    int max_tokens;
    std::string schema;
    std::string refusal;  // a 400 body for the first request
    // One entry for each request expected, so the repeated case has two.
    std::vector<std::string> want;
  };
  // Covers a body with all the optional members, the local switch for thinking, the nested
  // reasoning object, and a refusal. In the last, the second body equals the first without
  // reasoning_effort and still has max_tokens.
  std::vector<Case> cases = {
      {"everything",
       "",
       false,
       "high",
       true,
       100,
       R"({"type":"object","properties":{"b":{},"a":{}}})",
       "",
       {head + R"(,"tools":[{"type":"function","function":{"name":"read","description":"reads","parameters":)"
               R"({"type":"object","properties":{"z":{},"a":{"type":"string"}}}}}],"max_tokens":100,)"
               R"("response_format":{"type":"json_schema","json_schema":{"name":"summary","strict":true,)"
               R"("schema":{"type":"object","properties":{"b":{},"a":{}}}}},"reasoning_effort":"high"})"}},
      {"local, thinking off",
       "",
       true,
       "",
       false,
       0,
       "",
       "",
       {head + R"(,"chat_template_kwargs":{"enable_thinking":false}})"}},
      {"openrouter",
       "/openrouter.ai/v1",
       false,
       "Medium",
       false,
       0,
       "",
       "",
       {head + R"(,"reasoning":{"enabled":true,"effort":"medium"}})"}},
      {"repeated without the refused key",
       "",
       false,
       "low",
       false,
       7,
       "",
       R"({"error":{"message":"Unsupported parameter: 'reasoning_effort'"}})",
       {head + R"(,"max_tokens":7,"reasoning_effort":"low"})", head + R"(,"max_tokens":7})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->ResetRequests());
    if (!c.refusal.empty()) {
      // Only the first request meets the refusal; the repeat finds nothing queued and succeeds.
      ASSERT_TRUE(server_->AddReplies(json{{"status", 400}, {"body", c.refusal}}));
    }
    auto client = NewOpenAICompat(server_->URL() + c.path, "");
    if (c.local) client->MarkLocalServer();
    ChatOptions opts;
    opts.Effort = c.effort;
    opts.MaxTokens = c.max_tokens;
    opts.ResponseSchema = c.schema;
    ASSERT_TRUE(
        client->Chat(base::Context::Background(), "m1", Ask(), c.with_tools ? tools : std::vector<ToolDef>{}, opts));
    // Compares number, order and exact text of the requests at once.
    EXPECT_EQ(SentBodies(), c.want);
  }
}

// Which reasoning key goes out depends on three things: whether the server is marked local, the
// text of the base URL, and effort together with Think.
TEST_F(OpenAICompatTest, ReasoningKeysPerEndpointKind) {
  struct Case {
    const char* name;
    bool local;
    std::string path;  // appended to the server URL
    bool think;
    std::string effort;
    json want;  // the reasoning keys expected in the body
  };
  // " HIGH " also checks trimming and lowercasing. The cloud row with that effort has Think false
  // and still sends it, since a stated effort outranks Think; the local row sends nothing, because
  // a local server is only ever told to switch thinking off.
  std::vector<Case> cases = {
      {"local, thinking off", true, "", false, "", {{"chat_template_kwargs", {{"enable_thinking", false}}}}},
      {"local, an effort", true, "", true, " HIGH ", json::object()},
      {"cloud, thinking off", false, "", false, "", json::object()},
      {"cloud, an effort", false, "", false, " HIGH ", {{"reasoning_effort", "high"}}},
      {"cloud, an off-value", false, "", true, "none", json::object()},
      // The OpenRouter test is by the base URL's text; a path carrying the name reaches the fake.
      {"openrouter",
       false,
       "/openrouter.ai/v1",
       false,
       "Medium",
       {{"reasoning", {{"enabled", true}, {"effort", "medium"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->ResetRequests());
    auto client = NewOpenAICompat(server_->URL() + c.path, "");
    if (c.local) client->MarkLocalServer();
    ChatOptions opts;
    opts.Think = c.think;
    opts.Effort = c.effort;
    ASSERT_TRUE(client->Chat(base::Context::Background(), "m1", Ask(), {}, opts));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // Gathers whichever of the three keys are present, so a key that should be absent fails the
    // comparison just as a missing one does.
    json got = json::object();
    for (const char* k : {"chat_template_kwargs", "reasoning", "reasoning_effort"}) {
      if (sent[0].contains(k)) got[k] = sent[0][k];
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(OpenAICompatTest, OneRepeatWithoutARefusedField) {
  struct Case {
    const char* name;
    std::string refusal;
    // 2 means the refused body was repeated without the key; 1 means the first 400 went straight
    // to the caller.
    int want_requests;
    bool want_ok;
  };
  // Each failing row breaks one condition of RejectsOptionalField. The overflow row does name the
  // key and has a rejection phrase, so only the overflow test holds the repeat back.
  std::vector<Case> cases = {
      {"refused reasoning_effort", R"({"error":{"message":"Unsupported parameter: 'reasoning_effort'"}})", 2, true},
      {"names the key and an overflow",
       R"({"error":{"message":"reasoning_effort: unsupported parameter; maximum context length is 10"}})", 1, false},
      {"names no added key", R"({"error":{"message":"unknown field 'foo'"}})", 1, false},
      {"no rejection phrase", R"({"error":{"message":"reasoning_effort must be cheerful"}})", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->ResetRequests());
    // A single refusal is queued, so a repeat would succeed; a wrong repeat shows up in want_ok as
    // well as in the count.
    ASSERT_TRUE(server_->AddReplies(json{{"status", 400}, {"body", c.refusal}}));
    auto client = NewOpenAICompat(server_->URL(), "k");
    ChatOptions opts;
    opts.Effort = "low";
    auto r = client->Chat(base::Context::Background(), "m1", Ask(), {}, opts);
    EXPECT_EQ(r.has_value(), c.want_ok);
    auto sent = Sent();
    ASSERT_EQ(static_cast<int>(sent.size()), c.want_requests);
    // The first request carries the key in all the cases, or there would be nothing to refuse.
    EXPECT_EQ(sent[0]["reasoning_effort"], "low");
    if (c.want_requests == 2) {
      EXPECT_FALSE(sent[1].contains("reasoning_effort"));
    }
    if (!c.want_ok) {
      // The typed error has to survive inside the returned one, because callers read its status
      // from there.
      ASSERT_NE(base::As<APIError>(r.error()), nullptr);
      EXPECT_EQ(base::As<APIError>(r.error())->Status, 400);
    }
  }
  // The overflow refusal counts as an overflow for the turn loop.
  ASSERT_TRUE(server_->AddReplies(
      json{{"status", 400}, {"body", "maximum context length is 4096 tokens, you requested 5000 tokens"}}));
  ChatOptions opts;
  opts.Effort = "low";
  auto r = NewOpenAICompat(server_->URL(), "")->Chat(base::Context::Background(), "m1", Ask(), {}, opts);
  ASSERT_FALSE(r);
  // This body is plain text and not JSON, so the overflow has to be recognised from its wording.
  EXPECT_TRUE(OverflowFrom(r.error()).IsOverflow);
}

// The message is compared in full: a headline chosen by status, then the endpoint, then the
// provider's own text.
TEST_F(OpenAICompatTest, HTTPErrorsBecomeUserTexts) {
  // The base URL ends in "/v1" here, and the expected endpoint has it once, so it must not be
  // added a second time.
  auto client_for = [](bool key) { return NewOpenAICompat(server_->URL() + "/v1", key ? "sk" : ""); };
  const std::string host = server_->URL().substr(7);
  const std::string ep = server_->URL() + "/v1/chat/completions";
  struct Case {
    int status;
    bool key;
    std::string retry_after;
    std::string want_head;
    bool transient;
    std::chrono::seconds want_retry;
  };
  // 401 appears twice because its wording depends on whether a key was sent. The transient rows
  // are 408, 429, 500 and 503. Retry-After is tried in both its forms, as seconds and as an HTTP
  // date.
  std::vector<Case> cases = {
      {400, false, "", host + " returned HTTP 400 for model \"m1\".", false, 0s},
      {401, true, "",
       host + " rejected the API key for model \"m1\" (HTTP 401). Re-enter the key for this model — a saved key is "
              "never shown again, but saving a new one overwrites it.",
       false, 0s},
      {401, false, "",
       host + " requires an API key for model \"m1\" (HTTP 401), and none is configured for it. Add the key in the "
              "model's settings.",
       false, 0s},
      {403, true, "",
       host + " rejected the API key for model \"m1\" (HTTP 403). Re-enter the key for this model — a saved key is "
              "never shown again, but saving a new one overwrites it.",
       false, 0s},
      {404, true, "",
       host + " has nothing at this endpoint for model \"m1\" (HTTP 404). Either the model id does not exist on this "
              "provider, or the base URL is wrong — check both against the provider's docs.",
       false, 0s},
      {408, true, "", host + " returned HTTP 408 for model \"m1\".", true, 0s},
      {429, true, "30",
       host + " is rate-limiting or out of quota for model \"m1\" (HTTP 429). Wait and retry, or check the account's "
              "usage limits and billing.",
       true, 30s},
      {500, true, "",
       host + " had a server error for model \"m1\" (HTTP 500) — the provider is having trouble, not Tovrani. Retry "
              "shortly.",
       true, 0s},
      {503, false, "Wed, 01 Jan 2200 00:00:00 GMT",
       host + " had a server error for model \"m1\" (HTTP 503) — the provider is having trouble, not Tovrani. Retry "
              "shortly.",
       true, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    json reply = {{"status", c.status}, {"body", " provider text \n"}};
    if (!c.retry_after.empty()) reply["headers"] = {{"Retry-After", c.retry_after}};
    ASSERT_TRUE(server_->AddReplies(reply));
    // With default options no reasoning key is added, so even the 400 row is not repeated and one
    // queued reply is enough.
    auto r = client_for(c.key)->Chat(base::Context::Background(), "m1", Ask(), {}, {});
    ASSERT_FALSE(r);
    // The reply's body has blanks and a line break around it, which the message must not show.
    EXPECT_EQ(r.error().Message(), c.want_head + "\nEndpoint: " + ep + "\nProvider said: provider text");
    const APIError* e = base::As<APIError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Transient(), c.transient);
    // Longer than 5 characters means the date form: "30" has 2. The wait until a date depends on
    // the current time, so it is only checked to be more than a year.
    if (c.retry_after.size() > 5) {
      EXPECT_GT(e->RetryAfter, std::chrono::hours(24 * 365));  // a date far ahead
    } else {
      EXPECT_EQ(e->RetryAfter, c.want_retry);
    }
  }
}

// One stream mixes what the reader must cope with: both reasoning fields, a comment line, a line
// that is not JSON, a list of content parts, inline thinking, and an end without "[DONE]".
TEST_F(OpenAICompatTest, ReasoningContentPartsAndImages) {
  // Contains line breaks and a byte above 127, so damage from treating the image as text would
  // show.
  std::string png = "\x89PNG\r\n\x1a\n-image-bytes";
  ASSERT_TRUE(server_->AddReplies(
      json{{"events",
            {{{"raw", "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"a\",\"reasoning\":\"b\"}}]}"}},
             {{"raw", ": a comment line"}},
             {{"raw", "data: {not json}"}},
             {{"content_parts",
               {{{"type", "text"}, {"text", "See "}},
                {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base::Base64Encode(png)}}}},
                {{"type", "output_image"}, {"image_url", "https://img.example/x.png"}},
                {{"type", "image_url"}, {"image_url", "http://img.example/insecure.png"}},
                {{"type", "audio"}, {"text", "dropped"}}}}},
             {{"text", "<think>inline</think>done"}},
             {{"usage", {{"prompt_tokens", 5}, {"completion_tokens", 6}}}}}},
           {"no_done", true}}));
  std::vector<std::string> thoughts;
  std::vector<std::pair<std::string, std::string>> artifacts;
  ChatOptions opts;
  opts.OnThink = [&](const std::string& t) { thoughts.push_back(t); };
  opts.OnArtifact = [&](const std::string& mime, const std::string& bytes) { artifacts.emplace_back(mime, bytes); };
  auto r = NewOpenAICompat(server_->URL(), "")->Chat(base::Context::Background(), "m1", Ask(), {}, opts);
  ASSERT_TRUE(r) << r.error().Message();
  // "a" and "b" came in two fields of one chunk and arrive as one thought; "inline" was cut out of
  // the ordinary text.
  EXPECT_EQ(thoughts, (std::vector<std::string>{"ab", "inline"}));
  // Only the data URI becomes an artifact; the two linked images do not.
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].first, "image/png");
  EXPECT_EQ(artifacts[0].second, png);
  EXPECT_EQ(r->Content, "See \n![image](https://img.example/x.png)\ndone");
  // The usage was the last event before a bare end of stream, so the counts must not depend on
  // "[DONE]".
  EXPECT_EQ(r->PromptTokens, 5);
}

// Checks ConvertMessages directly, first as exact text for the key order, then member by member so
// a failure points at one value.
TEST_F(OpenAICompatTest, OutgoingMessagesCarryCallIdsAndImages) {
  // Two images but one type, so the second falls back to image/png. The results arrive out of
  // order: "B" names call_1_1 itself, which leaves call_1_0 for "A", and "L" finds the call with
  // the id "own" by its tool name.
  std::vector<Message> msgs = {
      {.Role = "user", .Content = "look", .Images = {"QUJD", "REVG"}, .ImageMIMEs = {"image/jpeg"}},
      {.Role = "assistant",
       .ToolCalls = {{.Function = {"read", json{{"path", "a"}}}},
                     {.Function = {"read", json{{"path", "b"}}}},
                     {.ID = "own", .Function = {"ls", nullptr}}}},
      {.Role = "tool", .Content = "B", .ToolName = "read", .ToolCallID = "call_1_1"},
      {.Role = "tool", .Content = "A", .ToolName = "read"},
      {.Role = "tool", .Content = "L", .ToolName = "ls"},
  };
  const std::string text = base::json::Marshal(ConvertMessages(msgs));
  EXPECT_EQ(
      text,
      R"([{"role":"user","content":[{"type":"text","text":"look"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,REVG"}}]},)"
      R"({"role":"assistant","content":"","tool_calls":[)"
      R"({"id":"call_1_0","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
      R"({"id":"call_1_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"b\"}"}},)"
      R"({"id":"own","type":"function","function":{"name":"ls","arguments":"null"}}]},)"
      R"({"role":"tool","content":"B","tool_call_id":"call_1_1"},{"role":"tool","content":"A","tool_call_id":"call_1_0"},)"
      R"({"role":"tool","content":"L","tool_call_id":"own"}])");
  json got = json::parse(text);
  EXPECT_EQ(got[0]["content"], (json{{{"type", "text"}, {"text", "look"}},
                                     {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,QUJD"}}}},
                                     {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,REVG"}}}}}));
  const json& calls = got[1]["tool_calls"];
  // The made id holds the message's position and then the call's: message 1, call 0.
  EXPECT_EQ(calls[0], (json{{"id", "call_1_0"},
                            {"type", "function"},
                            {"function", {{"name", "read"}, {"arguments", "{\"path\":\"a\"}"}}}}));
  EXPECT_EQ(calls[1]["id"], "call_1_1");
  EXPECT_EQ(calls[2]["id"], "own");
  // The arguments of this call are a null value, which travels as the text "null".
  EXPECT_EQ(calls[2]["function"]["arguments"], "null");
  // Two results of one tool answer two different calls; a result without an id takes the
  // first call of its tool that is still open.
  EXPECT_EQ(got[2]["tool_call_id"], "call_1_1");
  EXPECT_EQ(got[3]["tool_call_id"], "call_1_0");
  EXPECT_EQ(got[4]["tool_call_id"], "own");
  EXPECT_FALSE(got[0].contains("tool_call_id"));
}

// The reply sends one token and then stays open, so Chat is blocked in a read when the cancel
// comes.
TEST_F(OpenAICompatTest, CancelMidStreamEndsPromptly) {
  ASSERT_TRUE(server_->AddReplies(json{{"events", {{{"text", "a"}}}}, {"hang", true}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Written by the token callback and read by the stopper thread, hence atomic.
  std::atomic<bool> got{false};
  ChatOptions opts;
  opts.OnToken = [&](const std::string&) { got = true; };
  std::atomic<Clock::time_point> cancelled_at{};
  // Chat blocks this thread, so the cancel has to come from another one. The jthread joins when it
  // is destroyed, and it is declared after the variables it refers to, so they outlive it.
  std::jthread stopper([&, cancel = cancel] {
    // Waits for the first token, so that the cancel falls in mid-stream; the 20 s bound keeps a
    // stream without tokens from hanging the test.
    for (auto until = Clock::now() + 20s; !got && Clock::now() < until;) std::this_thread::sleep_for(10ms);
    // Stored before cancel() is called, so the time is set by the time Chat returns because of it.
    cancelled_at = Clock::now();
    cancel();
  });
  auto r = NewOpenAICompat(server_->URL(), "")->Chat(ctx, "m1", Ask(), {}, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  // Far below the client's 30 minute timeout, so an end within a second can only come from the
  // cancel.
  EXPECT_LT(Clock::now() - cancelled_at.load(), 1s);
}

// The second half uses a base URL the fake does not serve, to check that a failed listing is
// worded like a failed chat.
TEST_F(OpenAICompatTest, ListModels) {
  auto models = NewOpenAICompat(server_->URL(), "")->ListModels(base::Context::Background());
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[1].Name, "m2");
  EXPECT_EQ(server_->RequestsTo("/v1/models")->size(), 1u);

  auto missing = NewOpenAICompat(server_->URL() + "/nothing/v2", "k")->ListModels(base::Context::Background());
  ASSERT_FALSE(missing);
  // The model in quotes is empty, because a listing is not about one model.
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(),
                              server_->URL().substr(7) + " has nothing at this endpoint for model \"\""))
      << missing.error().Message();
}

TEST(DataURI, Limits) {
  // "R0lG" is the base64 of the 3 bytes "GIF"; the bytes are not checked to be a real image.
  EXPECT_TRUE(DecodeDataURI("data:image/gif;base64,R0lG"));
  // The base64 is fine here; it is the type outside "image/" that is refused.
  EXPECT_FALSE(DecodeDataURI("data:text/plain;base64,QUJD"));
  // Well formed but with no bytes after the comma, which counts as no image.
  EXPECT_FALSE(DecodeDataURI("data:image/png;base64,"));
  // Without the ";base64," marker the data is not taken as base64, although "QUJD" would decode.
  EXPECT_FALSE(DecodeDataURI("data:image/png,QUJD"));
  // "!" is not in the base64 alphabet, so the decoder itself refuses this one.
  EXPECT_FALSE(DecodeDataURI("data:image/png;base64,!!!!"));
}

}  // namespace
}  // namespace tovrani::provider
