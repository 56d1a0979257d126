/*
 * Lists the models of a chat server and runs streamed chat turns against it, passing each turn to
 * the caller as events on a channel. The constructor functions settle the base URL, key and
 * timeout once, and both calls build their requests from those. A turn turns messages into JSON,
 * posts them, then reads the reply as server-sent events, and either a "done" or an "error" event
 * comes last before the channel closes. Messages and events also convert to and from JSON, with
 * one bad field rejecting the whole record.
 */
#include "runtime/runtime.hpp"

#include <chrono>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "net/sse.hpp"
#include "net/url_redact.hpp"
#include "provider/api_error.hpp"
#include "provider/decode.hpp"
#include "provider/endpoints.hpp"

namespace tovrani::runtime {

namespace strict = base::json::strict;

using base::json::Object;

namespace {

// 8 << 20 is 8388608 bytes, or 8 MiB; Chat hands it to the SSE reader as its line limit.
constexpr std::size_t kLineMax = 8 << 20;
constexpr std::size_t kErrorBodyMax = 4096;

}  // namespace

Object ToJSON(const Message& m) {
  Object j{{"role", m.Role}, {"content", m.Content}};
  if (!m.ID.empty()) j.Add("id", m.ID);
  if (!m.Identity.empty()) j.Add("identity", m.Identity);
  return j;
}

// Only "kind" is written unconditionally. Empty strings and zero counts are left out, so a reader
// of the JSON cannot tell a count of 0 from one that was never set.
Object ToJSON(const Event& e) {
  Object j{{"kind", e.Kind}};
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j.Add(key, v);
  };
  auto num = [&](const char* key, int64_t v) {
    if (v != 0) j.Add(key, v);
  };
  str("state", e.State);
  str("detail", e.Detail);
  str("delta", e.Delta);
  num("prompt", e.Prompt);
  num("output", e.Output);
  str("tool", e.Tool);
  str("tool_id", e.ToolID);
  // Args that are null, an array or an empty object are dropped, so "args" in the output is a
  // non-empty object whenever it appears.
  if (e.Args.is_object() && !e.Args.empty()) j.Add("args", e.Args);
  str("session_id", e.SessionID);
  str("mime", e.MIME);
  str("data", e.Data);
  str("reason", e.Reason);
  num("sent_chars", e.SentChars);
  num("sent_msgs", e.SentMsgs);
  str("sent_prompt", e.SentPrompt);
  return j;
}

base::Result<Message> MessageFromJSON(const nlohmann::json& j) {
  Message m;
  if (!j.is_object() || !strict::GetStr(j, "role", m.Role) || !strict::GetStr(j, "content", m.Content) ||
      !strict::GetStr(j, "id", m.ID) || !strict::GetStr(j, "identity", m.Identity)) {
    return base::Fail("runtime: not a message object");
  }
  return m;
}

base::Result<Event> EventFromJSON(const nlohmann::json& j) {
  Event e;
  const nlohmann::json* args = nullptr;
  if (!j.is_object() || !strict::GetStr(j, "kind", e.Kind) || !strict::GetStr(j, "state", e.State) ||
      !strict::GetStr(j, "detail", e.Detail) || !strict::GetStr(j, "delta", e.Delta) ||
      !strict::GetInt(j, "prompt", e.Prompt) || !strict::GetInt(j, "output", e.Output) ||
      !strict::GetStr(j, "tool", e.Tool) || !strict::GetStr(j, "tool_id", e.ToolID) ||
      !strict::GetObject(j, "args", args) || !strict::GetStr(j, "session_id", e.SessionID) ||
      !strict::GetStr(j, "mime", e.MIME) || !strict::GetStr(j, "data", e.Data) ||
      !strict::GetStr(j, "reason", e.Reason) || !strict::GetInt(j, "sent_chars", e.SentChars) ||
      !strict::GetInt(j, "sent_msgs", e.SentMsgs) || !strict::GetStr(j, "sent_prompt", e.SentPrompt)) {
    return base::Fail("runtime: not an event object");
  }
  // The pointer stays null unless the read above set it, and then e.Args keeps its default.
  if (args != nullptr) e.Args = *args;
  return e;
}

Client NewWithKey(std::string base_url, std::string key) {
  Client c;
  if (base_url.empty()) base_url = kDefaultBaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  c.BaseURL = std::move(base_url);
  // A key of nothing but whitespace becomes empty here, and AddAuth then sends no Authorization
  // header at all.
  c.APIKey = std::string(base::TrimSpace(key));
  c.HTTP.timeout = std::chrono::minutes(10);
  return c;
}

Client New(std::string base_url) { return NewWithKey(std::move(base_url), ""); }

namespace {

void AddAuth(const Client& c, net::ClientRequest& req) {
  if (!c.APIKey.empty()) req.header.Set("Authorization", "Bearer " + c.APIKey);
}

// The HTTP status is not examined; Models judges a reply by the shape of its JSON.
std::optional<nlohmann::json> GetJSON(const Client& c, const base::Context& ctx, const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  AddAuth(c, req);
  auto resp = c.HTTP.Do(ctx, std::move(req));
  if (!resp) return std::nullopt;
  auto text = provider::ReadCapped(*resp, "model list");
  // Closed before the read result is checked, so a failed read releases the response too.
  resp->Close();
  if (!text) return std::nullopt;
  return strict::Parse(*text);
}

}  // namespace

// Tries "/api/tags" first and the "data" list second. No error is reported: a server that cannot
// be reached gives an empty list, just like one without models.
std::vector<std::string> Client::Models(const base::Context& ctx) const {
  std::vector<std::string> names;
  if (auto doc = GetJSON(*this, ctx, BaseURL + "/api/tags"); doc && doc->is_object()) {
    const nlohmann::json* models = nullptr;
    bool ok = strict::GetArray(*doc, "models", models);
    if (ok && models != nullptr) {
      for (const auto& m : *models) {
        std::string name;
        if (!m.is_object() || !strict::GetStr(m, "name", name)) {
          ok = false;
          break;
        }
        names.push_back(std::move(name));
      }
    }
    if (ok && !names.empty()) return names;
    // Drops the names gathered before a malformed entry, so they cannot mix with the ids of the
    // second listing.
    names.clear();
  }
  // The base-URL rule: a base that already names "/v1" is not given a second one.
  if (auto doc = GetJSON(*this, ctx, provider::ModelsURL(BaseURL)); doc && doc->is_object()) {
    const nlohmann::json* data = nullptr;
    if (!strict::GetArray(*doc, "data", data)) return {};
    if (data == nullptr) return names;
    for (const auto& d : *data) {
      std::string id;
      // One bad entry voids the whole listing: two good ids followed by a number return nothing,
      // not two names.
      if (!d.is_object() || !strict::GetStr(d, "id", id)) return {};
      names.push_back(std::move(id));
    }
    return names;
  }
  return {};
}

// Blocks until the turn ends and reports only through ch, which must outlive the call and is
// closed on every return.
void Client::Chat(const base::Context& ctx, const std::string& model, const std::vector<Message>& messages,
                  base::Chan<Event>& ch) const {
  // Declared first and so destroyed last: the response body is closed before the channel is.
  struct CloseOnReturn {
    base::Chan<Event>& ch;
    ~CloseOnReturn() { ch.Close(); }
  } closer{ch};
  auto send = [&](Event e) { ch.Send(std::move(e)); };
  auto fail = [&](std::string detail) {
    Event e;
    e.Kind = "error";
    e.Detail = std::move(detail);
    send(std::move(e));
  };

  send(Event{.Kind = "status", .State = "connecting", .Detail = "contacting " + model});

  std::vector<Object> msgs;
  msgs.reserve(messages.size());
  for (const auto& m : messages) msgs.push_back(ToJSON(m));
  const Object body{{"model", model},
                    {"messages", std::move(msgs)},
                    {"stream", true},
                    {"cache_prompt", true},
                    {"stream_options", Object{{"include_usage", true}}}};

  // Kept in a variable of its own because req is moved into the call below, while later error
  // messages still need the URL.
  std::string url = provider::CompletionsURL(BaseURL);
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.body = body.Marshal();
  AddAuth(*this, req);
  auto resp = HTTP.Do(ctx, std::move(req));
  if (!resp) {
    fail("cannot reach model at " + net::RedactURLSecrets(BaseURL) + " (" +
         net::RedactURLError(resp.error(), url).Message() + ")");
    return;
  }
  // Covers the error-status return as well as every way out of the stream loop.
  struct BodyCloser {
    std::shared_ptr<net::ResponseBody> b;
    ~BodyCloser() { b->Close(); }
  } body_closer{resp->body};
  if (resp->status >= 400) {
    std::string text = resp->ReadUpTo(kErrorBodyMax);
    fail(provider::APIErrorMessage(resp->status, url, model, text, !APIKey.empty()));
    return;
  }

  send(Event{.Kind = "status", .State = "thinking", .Detail = "waiting for first token"});
  bool generating = false;
  std::size_t streamed = 0;  // answer and reasoning text so far
  // Every "data" line is one chunk.
  net::SSEReader fields(resp->body, kLineMax);
  for (;;) {
    auto next = fields.NextField();
    // Two layers: a failed result is a read error, while a good result holding nothing is the end
    // of the stream, which finishes the turn just as "[DONE]" does.
    if (!next) {
      // A stopped turn ends as done; a connection cut under a running one is no answer.
      if (ctx.Done()) break;
      fail("stream: " + net::RedactURLError(next.error(), url).Message());
      return;
    }
    if (!*next) break;
    if ((*next)->name != "data") continue;
    std::string_view payload = base::TrimSpace((*next)->value);
    if (payload == "[DONE]") break;
    auto doc = strict::Parse(payload);
    if (!doc || !doc->is_object()) continue;
    // A server that fails mid-answer says so in a record of its own: the turn failed.
    if (auto err = provider::StreamError(*doc)) {
      fail("the model server reported an error: " + *err);
      return;
    }
    // The whole chunk must decode; a "content" that is a list of parts does not.
    const nlohmann::json *choices = nullptr, *usage = nullptr, *delta = nullptr;
    // Fields are decoded into locals first, so a chunk that fails halfway is skipped without
    // having sent part of itself.
    std::string content, reasoning_content, reasoning;
    int64_t prompt = 0, output = 0;
    if (!strict::GetArray(*doc, "choices", choices) || !strict::GetObject(*doc, "usage", usage)) continue;
    if (usage != nullptr &&
        (!strict::GetInt(*usage, "prompt_tokens", prompt) || !strict::GetInt(*usage, "completion_tokens", output))) {
      continue;
    }
    bool ok = true;
    // An empty "choices" is valid, since the chunk carrying usage may have no text. Only the first
    // choice is read.
    if (choices != nullptr && !choices->empty()) {
      const auto& first = (*choices)[0];
      ok = (first.is_object() || first.is_null()) && strict::GetObject(first, "delta", delta) &&
           (delta == nullptr || (strict::GetStr(*delta, "content", content) &&
                                 strict::GetStr(*delta, "reasoning_content", reasoning_content) &&
                                 strict::GetStr(*delta, "reasoning", reasoning)));
    }
    if (!ok) continue;
    // Counted before sending, so the chunk that crosses the limit is not delivered. Reasoning text
    // counts towards the limit too.
    streamed += reasoning_content.size() + reasoning.size() + content.size();
    if (streamed > provider::kMaxStreamText) {
      fail(fmt::format("the answer is longer than {} MiB", provider::kMaxStreamText >> 20));
      return;
    }
    prompt = provider::ClampCount(prompt);
    output = provider::ClampCount(output);
    if (!reasoning_content.empty()) send(Event{.Kind = "thinking", .Delta = reasoning_content});
    if (!reasoning.empty()) send(Event{.Kind = "thinking", .Delta = reasoning});
    if (!content.empty()) {
      // Sent once, ahead of the first non-empty answer text; reasoning alone does not trigger it.
      if (!generating) {
        generating = true;
        send(Event{.Kind = "status", .State = "generating"});
      }
      send(Event{.Kind = "token", .Delta = content});
    }
    // The counts start at 0 for each chunk, so one without usage sends nothing, and counts from
    // several chunks are not summed.
    if (prompt > 0 || output > 0) send(Event{.Kind = "usage", .Prompt = prompt, .Output = output});
  }
  // A turn stopped through ctx also arrives here; the failure paths have already returned with an
  // "error" event instead.
  send(Event{.Kind = "done", .State = "done"});
}

}  // namespace tovrani::runtime
