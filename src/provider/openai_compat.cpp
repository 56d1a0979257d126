/*
 * Sends chat requests to a chat-completions endpoint and folds the streamed reply into one
 * ChatResponse. Chat builds the JSON body, posts it, and posts it at most once more without the
 * reasoning key when a 400 refuses that key. The event stream is then decoded chunk by chunk: text
 * passes through AnswerStream, tool-call fragments gather by index, and the calls are built after
 * the stream has ended. ListModels shares the base URL, the headers and the error size limit with
 * Chat. MarkLocalServer has to be called before Chat, because its flag decides which reasoning key
 * goes into the body.
 */
#include "provider/openai_compat.hpp"

#include <array>
#include <map>

#include "base/crypto.hpp"
#include "base/gofmt.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "net/sse.hpp"
#include "net/url_redact.hpp"
#include "provider/answer_stream.hpp"
#include "provider/api_error.hpp"
#include "provider/decode.hpp"
#include "provider/endpoints.hpp"

namespace tovrani::provider {

namespace strict = base::json::strict;

using base::json::Object;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultWindow = 16384;
constexpr std::size_t kLineMax = 16 * 1024 * 1024;
// RejectsOptionalField judges the text after this cut, so a key or phrase beyond the first 4 KiB
// of a refusal is not found.
constexpr std::size_t kErrorBodyMax = 4096;
// Counted in decoded bytes; the base64 text of an image this large is about a third longer.
constexpr std::size_t kMaxImageBytes = 20 * 1024 * 1024;

// Compared with text that is already trimmed and lowercased, so new entries must be lowercase.
constexpr std::array<std::string_view, 5> kOffValues = {"off", "none", "disabled", "false", "0"};
// Searched for in a lowercased body, so entries must be lowercase too. Some are broad, such as
// "invalid_request_error", which is why RejectsOptionalField also wants the body to name an added
// key.
constexpr std::array<std::string_view, 13> kRejectionPhrases = {
    "unrecognized",          "unknown parameter",     "unknown field",
    "unsupported parameter", "unsupported_parameter", "not supported",
    "unexpected keyword",    "invalid_request_error", "extra inputs are not permitted",
    "additional properties", "is not permitted",      "unknown argument",
    "invalid parameter",
};

// Exact match only. An empty effort is not "off" here; Chat turns it into "off" itself when
// thinking is not wanted.
bool IsOff(std::string_view e) { return std::find(kOffValues.begin(), kOffValues.end(), e) != kOffValues.end(); }

// One tool call gathered from its fragments.
struct Acc {
  // A later non-empty id or name replaces the earlier one, while args grows by appending.
  std::string id, name, args;
};

// One chunk of the stream, decoded; false when a field has the wrong type.
struct Chunk {
  bool has_choice = false;
  // Points into the parsed document, which must outlive the Chunk.
  const nlohmann::json* content = nullptr;  // raw "content" of the first choice
  std::string reasoning_content, reasoning, finish_reason;
  struct Fragment {
    int64_t index = 0;
    std::string id, name, args;
  };
  std::vector<Fragment> fragments;
  bool has_usage = false;
  int64_t prompt_tokens = 0, completion_tokens = 0;
  bool has_timings = false;
  double prompt_ms = 0, predicted_ms = 0;
};

// Fields that are absent keep their defaults. On false, c may be half filled, and the caller must
// drop the chunk as a whole.
bool DecodeChunk(const nlohmann::json& j, Chunk& c) {
  if (!j.is_object()) return false;
  const nlohmann::json *choices = nullptr, *usage = nullptr, *timings = nullptr;
  if (!strict::GetArray(j, "choices", choices) || !strict::GetObject(j, "usage", usage) ||
      !strict::GetObject(j, "timings", timings)) {
    return false;
  }
  // Usage and timings are read before the choices, because a chunk that carries the final counts
  // may have an empty "choices" list and leaves through the early return below.
  if (usage != nullptr) {
    c.has_usage = true;
    if (!strict::GetInt(*usage, "prompt_tokens", c.prompt_tokens) ||
        !strict::GetInt(*usage, "completion_tokens", c.completion_tokens)) {
      return false;
    }
  }
  if (timings != nullptr) {
    c.has_timings = true;
    if (!strict::GetFloat(*timings, "prompt_ms", c.prompt_ms) ||
        !strict::GetFloat(*timings, "predicted_ms", c.predicted_ms)) {
      return false;
    }
  }
  if (choices == nullptr || choices->empty()) return true;
  const nlohmann::json& first = (*choices)[0];
  // A null first choice is accepted as a choice with nothing in it; any other non-object fails the
  // chunk.
  if (!first.is_object() && !first.is_null()) return false;
  c.has_choice = true;
  if (first.is_null()) return true;
  const nlohmann::json* delta = nullptr;
  if (!strict::GetObject(first, "delta", delta) || !strict::GetStr(first, "finish_reason", c.finish_reason))
    return false;
  if (delta == nullptr) return true;
  const nlohmann::json* calls = nullptr;
  if (!strict::GetStr(*delta, "reasoning_content", c.reasoning_content) ||
      !strict::GetStr(*delta, "reasoning", c.reasoning) || !strict::GetArray(*delta, "tool_calls", calls)) {
    return false;
  }
  // Kept raw because it may be a string or a list of parts; FlattenContentParts sorts that out.
  c.content = strict::Member(*delta, "content");
  if (calls != nullptr) {
    for (const auto& f : *calls) {
      Chunk::Fragment fr;
      const nlohmann::json* fn = nullptr;
      if (!f.is_object() || !strict::GetInt(f, "index", fr.index) || !strict::GetStr(f, "id", fr.id) ||
          !strict::GetObject(f, "function", fn)) {
        return false;
      }
      if (fn != nullptr && (!strict::GetStr(*fn, "name", fr.name) || !strict::GetStr(*fn, "arguments", fr.args)))
        return false;
      c.fragments.push_back(std::move(fr));
    }
  }
  return true;
}

// The error text of a failed parse, without the reader's prefixes ("exceeded max depth",
// "parse error at line 1, column 5: …").
std::string ParseErrorText(const base::Error& err) {
  std::string what = err.Message();
  // The prefix is 14 characters long, its trailing space included.
  if (base::HasPrefix(what, "invalid JSON: ")) what.erase(0, 14);
  // The JSON library starts its messages with a bracketed tag: "[json.exception.parse_error.101]
  // parse error at…" becomes "parse error at…".
  if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  return what;
}

}  // namespace

std::shared_ptr<OpenAICompat> NewOpenAICompat(std::string base_url, std::string api_key) {
  auto c = std::make_shared<OpenAICompat>();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  c->BaseURL = std::move(base_url);
  // A key of nothing but blanks becomes empty here, and Auth then sends no "Authorization" header.
  c->APIKey = std::string(base::TrimSpace(api_key));
  // Set here and not in the class, so an OpenAICompat built directly keeps the default timeout of
  // net::Client.
  c->HTTP.timeout = 30min;
  return c;
}

void OpenAICompat::Auth(net::ClientRequest& req) const {
  Identify(&req);
  req.header.Set("Content-Type", "application/json");
  if (!APIKey.empty()) req.header.Set("Authorization", "Bearer " + APIKey);
}

namespace {

// A user message's text and images as content parts; images go as data URIs.
std::vector<Object> ContentParts(const Message& m) {
  // The text part comes first and is there even when the message has no text.
  std::vector<Object> parts{Object{{"type", "text"}, {"text", m.Content}}};
  for (std::size_t i = 0; i < m.Images.size(); ++i) {
    // ImageMIMEs may be shorter than Images or hold blanks: with two images and one type, the
    // second goes out as image/png.
    std::string mime = i < m.ImageMIMEs.size() && !m.ImageMIMEs[i].empty() ? m.ImageMIMEs[i] : "image/png";
    parts.push_back(
        Object{{"type", "image_url"}, {"image_url", Object{{"url", "data:" + mime + ";base64," + m.Images[i]}}}});
  }
  return parts;
}

}  // namespace

// One pass over the history. Calls without an id are named on the way, and results that follow are
// matched against the calls still open, so messages must be in conversation order.
std::vector<Object> ConvertMessages(const std::vector<Message>& messages) {
  std::vector<Object> out;
  out.reserve(messages.size());
  struct Pending {
    std::string id, name;
    bool answered = false;
  };
  std::vector<Pending> pending;  // the calls of the last assistant message, still to be answered
  for (std::size_t mi = 0; mi < messages.size(); ++mi) {
    const Message& m = messages[mi];
    Object j{{"role", m.Role}};
    if (!m.Images.empty()) {
      j.Add("content", ContentParts(m));
    } else {
      j.Add("content", m.Content);
    }
    // Any message other than a tool result ends the round, so a late result is not matched by name
    // to a call of an earlier turn. This has to come before the new calls are added below.
    if (m.Role != "tool") pending.clear();
    if (!m.ToolCalls.empty()) {
      std::vector<Object> calls;
      for (std::size_t ci = 0; ci < m.ToolCalls.size(); ++ci) {
        const ToolCall& tc = m.ToolCalls[ci];
        // Strict endpoints refuse a call without an id; one made from the position stays the
        // same every time the history is sent.
        std::string id = tc.ID.empty() ? fmt::format("call_{}_{}", mi, ci) : tc.ID;
        // Holds the id as sent, a made one included, so that a result can be matched to it.
        pending.push_back({id, tc.Function.Name});
        // The arguments travel as the text of their map, a string member.
        std::string args =
            nlohmann::json(tc.Function.Arguments).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The arguments were dumped with the "replace" handler, so invalid UTF-8 in them becomes a
        // replacement character and does not throw.
        calls.push_back(Object{{"id", id},
                               {"type", "function"},
                               {"function", Object{{"name", tc.Function.Name}, {"arguments", std::move(args)}}}});
      }
      j.Add("tool_calls", std::move(calls));
    }
    if (m.Role == "tool") {
      std::string id = m.ToolCallID;
      // A result without an id takes the first open call of the same tool, else the first open
      // call of any tool, else the tool's name. With call_1_0 and call_1_1 both for "read" and the
      // second already answered, it gets call_1_0.
      if (id.empty()) {
        Pending* match = nullptr;
        for (auto& p : pending) {
          if (!p.answered && p.name == m.ToolName) {
            match = &p;
            break;
          }
        }
        if (match == nullptr) {
          for (auto& p : pending) {
            if (!p.answered) {
              match = &p;
              break;
            }
          }
        }
        id = match != nullptr ? match->id : m.ToolName;
      }
      // Results that brought their own id mark their call as well, or a later result without an id
      // would be given the same call. One entry is marked per result, so calls sharing an id are
      // used up one at a time.
      for (auto& p : pending) {
        if (p.id == id && !p.answered) {
          p.answered = true;
          break;
        }
      }
      // Still empty when there was no open call and no tool name; the member is then left out.
      if (!id.empty()) j.Add("tool_call_id", id);
    }
    out.push_back(std::move(j));
  }
  return out;
}

bool RejectsOptionalField(std::string_view body, const std::vector<std::string>& added_keys) {
  std::string lower = base::ToLower(body);
  // Checked first: dropping an optional key does not shorten the messages, so an overflow must
  // reach the caller as it is.
  if (ContainsOverflowPhrase(lower)) return false;
  bool names_key = false;
  for (const auto& k : added_keys) {
    // A plain substring test, so the key "reasoning" is also found in a body that speaks of
    // "reasoning_effort".
    if (lower.find(base::ToLower(k)) != std::string::npos) names_key = true;
  }
  if (!names_key) return false;
  for (auto p : kRejectionPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

std::optional<DataURI> DecodeDataURI(std::string_view uri) {
  if (uri.size() <= 10 || !base::HasPrefix(uri, "data:image/")) return std::nullopt;
  auto marker = uri.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  DataURI out;
  // "data:" is 5 characters long. In "data:image/png;base64,…" the marker is at 14, so 9
  // characters are taken: "image/png". Parameters before the marker would stay part of the type.
  out.mime = std::string(uri.substr(5, marker - 5));
  auto bytes = base::Base64Decode(base::TrimSpace(uri.substr(marker + 8)));
  // The limit is tested after decoding, and an empty image counts as none.
  if (!bytes || bytes->empty() || bytes->size() > kMaxImageBytes) return std::nullopt;
  out.bytes = std::move(*bytes);
  return out;
}

std::string FlattenContentParts(const nlohmann::json& content,
                                const std::function<void(const std::string&, const std::string&)>& on_image) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  // Every part must decode, or the value counts as no text at all.
  struct Part {
    std::string type, text, url;
  };
  // Parts are decoded in full before the first is used, so a malformed later part cannot leave an
  // image already handed to on_image.
  std::vector<Part> parts;
  for (const auto& p : content) {
    // A null part stands as a blank one: it adds no text and does not spoil the rest.
    if (p.is_null()) {
      parts.push_back({});
      continue;
    }
    Part part;
    if (!p.is_object() || !strict::GetStr(p, "type", part.type) || !strict::GetStr(p, "text", part.text)) return "";
    if (const auto* iu = strict::Member(p, "image_url"); iu != nullptr) {
      // The address comes either as a bare string or as an object with a "url" member.
      if (iu->is_string()) {
        part.url = iu->get<std::string>();
      } else if (iu->is_object()) {
        strict::GetStr(*iu, "url", part.url);
      }
    }
    parts.push_back(std::move(part));
  }
  std::string out;
  for (const auto& p : parts) {
    // A part without a type counts as text. Types named in neither branch add nothing, even if
    // they have a text.
    if (p.type.empty() || p.type == "text" || p.type == "output_text") {
      out += p.text;
    } else if (p.type == "image" || p.type == "image_url" || p.type == "output_image") {
      if (auto img = DecodeDataURI(p.url)) {
        if (on_image) on_image(img->mime, img->bytes);
      } else if (base::HasPrefix(p.url, "https://")) {
        out += "\n![image](" + p.url + ")\n";
      }
    }
  }
  return out;
}

// A failure in mid-stream returns no ChatResponse, although callbacks in opts may already have run
// for the earlier chunks.
base::Result<ChatResponse> OpenAICompat::Chat(const base::Context& ctx, const std::string& model,
                                              const std::vector<Message>& messages, const std::vector<ToolDef>& tools,
                                              ChatOptions opts) {
  // Members go out in the order they are added. For num_ctx the call's value wins over the
  // client's, and that over the default: 0 in opts and 8192 in the client sends 8192.
  Object body{{"model", model},
              {"messages", ConvertMessages(messages)},
              {"stream", true},
              {"cache_prompt", true},
              {"stream_options", Object{{"include_usage", true}}},
              {"num_ctx", opts.NumCtx > 0 ? opts.NumCtx : (NumCtx > 0 ? NumCtx : kDefaultWindow)}};
  if (!tools.empty()) {
    auto list = ToJSON(tools);
    if (!list) return base::Fail(list.error());
    body.Add("tools", std::move(*list));
  }
  if (opts.MaxTokens > 0) body.Add("max_tokens", opts.MaxTokens);
  if (!opts.ResponseSchema.empty()) {
    // Held to the schema as written, its key order included.
    auto schema = base::json::Compact(opts.ResponseSchema);
    if (!schema) return base::Fail("openai: response schema is not valid JSON");
    Object js{{"name", "summary"}, {"strict", true}};
    js.AddEncoded("schema", std::move(*schema));
    body.Add("response_format", Object{{"type", "json_schema"}, {"json_schema", std::move(js)}});
  }

  std::string effort = base::ToLower(base::TrimSpace(opts.Effort));
  // A stated effort outranks Think: "high" with Think false is still sent. With Think true and no
  // effort, no reasoning key is added.
  if (effort.empty() && !opts.Think) effort = "off";
  // Must hold the exact name of each optional key put into the body, since the repeat erases by
  // these names.
  std::vector<std::string> added;
  if (local_server_) {
    // A local server is told only to switch thinking off; an effort such as "high" adds nothing
    // for it.
    if (IsOff(effort)) {
      body.Add("chat_template_kwargs", Object{{"enable_thinking", false}});
      added.push_back("chat_template_kwargs");
    }
  } else if (!effort.empty() && !IsOff(effort)) {
    // Looks for the text anywhere in the base URL, the path included.
    if (base::Contains(base::ToLower(BaseURL), "openrouter.ai")) {
      body.Add("reasoning", Object{{"enabled", true}, {"effort", effort}});
      added.push_back("reasoning");
    } else {
      body.Add("reasoning_effort", effort);
      added.push_back("reasoning_effort");
    }
  }

  const std::string url = CompletionsURL(BaseURL);
  // Builds a fresh request each time, since HTTP.Do takes it by move; the repeat needs its own
  // body and headers.
  auto send = [&](const Object& b) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = b.Marshal();
    Auth(req);
    return HTTP.Do(ctx, std::move(req));
  };

  auto resp = send(body);
  if (!resp) return base::Fail(net::RedactURLError(resp.error(), url));
  std::string err_text;
  if (resp->status >= 400) {
    // Read before Close and kept, because both the refusal test and the final error need the text.
    err_text = resp->ReadUpTo(kErrorBodyMax);
    resp->Close();
    if (resp->status == 400 && !added.empty() && RejectsOptionalField(err_text, added)) {
      Object retry = body;
      for (const auto& k : added) retry.Erase(k);
      // If the repeat gets no response at all, resp and err_text still hold the first 400, and
      // that is what is reported.
      if (auto again = send(retry)) {
        resp = std::move(again);
        if (resp->status >= 400) {
          err_text = resp->ReadUpTo(kErrorBodyMax);
          resp->Close();
        }
      }
    }
  }
  if (resp->status >= 400) {
    return base::Fail(NewAPIError(*resp, url, model, err_text, !APIKey.empty()).ToError());
  }

  std::shared_ptr<net::ResponseBody> stream = resp->body;
  // Closes the body on each way out from here on, the early error returns in the loop included.
  struct Closer {
    std::shared_ptr<net::ResponseBody> b;
    ~Closer() { b->Close(); }
  } closer{stream};

  ChatResponse out;
  AnswerStream answer(opts);
  std::map<int64_t, Acc> accs;
  // Indexes in the order they first appeared, which becomes the order of the returned calls; the
  // map alone would sort them.
  std::vector<int64_t> order;
  std::size_t args_total = 0;

  // Every "data" line is one chunk.
  net::SSEReader fields(stream, kLineMax);
  for (;;) {
    auto next = fields.NextField();
    if (!next) return base::Fail(StreamReadError(next.error()));
    // A stream that ends without "[DONE]" is taken as complete.
    if (!*next) break;
    if ((*next)->name != "data") continue;
    std::string_view payload = base::TrimSpace((*next)->value);
    if (payload == "[DONE]") break;
    auto doc = strict::Parse(payload);
    // A payload that is no valid JSON costs only itself; the stream goes on.
    if (!doc) continue;
    // A server that fails after the stream began says so in a record of its own: the cut
    // answer is no success.
    if (doc->is_object()) {
      if (auto err = StreamError(*doc)) return base::Fail("stream: the server reported an error: " + *err);
    }
    Chunk c;
    if (!DecodeChunk(*doc, c)) continue;
    // Later counts replace earlier ones and are not added up, so servers may send running totals.
    if (c.has_usage) {
      out.PromptTokens = ClampCount(c.prompt_tokens);
      out.CompletionTokens = ClampCount(c.completion_tokens);
    }
    if (c.has_timings) {
      out.PromptEvalDurationNs = MillisToNanos(c.prompt_ms);
      out.EvalDurationNs = MillisToNanos(c.predicted_ms);
      // The total is the sum of the two: 1.5 ms and 2.25 ms give 1500000 + 2250000 = 3750000 ns.
      out.TotalDurationNs = out.PromptEvalDurationNs + out.EvalDurationNs;
    }
    if (!c.has_choice) continue;
    // Servers use one field or the other; joining them serves both.
    answer.Reasoning(c.reasoning_content + c.reasoning);
    if (c.content != nullptr) {
      std::string text = FlattenContentParts(*c.content, opts.OnArtifact);
      if (!text.empty()) {
        if (auto st = answer.Content(text); !st) return base::Fail(st.error());
      }
    }
    for (auto& f : c.fragments) {
      auto [it, fresh] = accs.try_emplace(f.index);
      if (fresh) order.push_back(f.index);
      // Id and name are replaced and not appended, so a server that repeats them in its fragments
      // does not double them.
      if (!f.id.empty()) it->second.id = std::move(f.id);
      if (!f.name.empty()) it->second.name = std::move(f.name);
      // Each call, and all of them together: new indexes must not multiply the cap.
      args_total += f.args.size();
      // Tested before appending, so the fragment that crosses the limit is not stored.
      if (args_total > kMaxStreamText) {
        return base::Failf("stream: the arguments of tool call {} are longer than {} MiB",
                           base::QuoteGo(it->second.name), kMaxStreamText >> 20);
      }
      it->second.args += f.args;
    }
    if (!c.finish_reason.empty()) out.DoneReason = c.finish_reason;
  }
  auto text = answer.Finish();
  if (!text) return base::Fail(text.error());
  out.Content = std::move(*text);

  for (int64_t idx : order) {
    Acc& a = accs[idx];
    ToolCall tc;
    // The endpoint's id is kept so the result can answer it; an endpoint that sends none gets one.
    tc.ID = a.id.empty() ? base::HexID("call_", 12) : a.id;
    tc.Function.Name = a.name;
    // Stays an empty object when the arguments are blank, null or unreadable, so callers can count
    // on a map.
    tc.Function.Arguments = nlohmann::json::object();
    std::string args(base::TrimSpace(a.args));
    if (!args.empty()) {
      auto parsed = base::json::Parse(args);
      // Bad arguments do not fail the answer; the call is returned with the error and the raw text
      // beside it.
      if (!parsed) {
        tc.ArgsError = ParseErrorText(parsed.error());
        tc.ArgsRaw = args;
      } else if (parsed->is_object()) {
        tc.Function.Arguments = std::move(*parsed);
      } else if (!parsed->is_null()) {
        // Valid JSON of the wrong kind: "[1]" gives "cannot unmarshal array into an argument map".
        tc.ArgsError = fmt::format("json: cannot unmarshal {} into an argument map", parsed->type_name());
        tc.ArgsRaw = args;
      }
    }
    out.ToolCalls.push_back(std::move(tc));
  }
  return out;
}

base::Result<std::vector<ModelInfo>> OpenAICompat::ListModels(const base::Context& ctx) {
  net::ClientRequest req;
  req.url = ModelsURL(BaseURL);
  Auth(req);
  // Copied because req is moved into Do, and the error texts need the address afterwards.
  std::string url = req.url;
  auto resp = HTTP.Do(ctx, std::move(req));
  if (!resp) return base::Fail(net::RedactURLError(resp.error(), url));
  if (resp->status >= 400) {
    std::string text = resp->ReadUpTo(kErrorBodyMax);
    resp->Close();
    return base::Fail(APIErrorMessage(resp->status, url, "", text, !APIKey.empty()));
  }
  // The body is closed before the result is looked at, so a failed read closes it too.
  auto text = ReadCapped(*resp, "openai: model list");
  resp->Close();
  if (!text) return base::Fail(text.error());
  auto doc = base::json::Parse(*text);
  if (!doc) return base::Fail(doc.error());
  const nlohmann::json* data = nullptr;
  std::vector<ModelInfo> out;
  if (!doc->is_object() || !strict::GetArray(*doc, "data", data))
    return base::Fail("json: cannot decode the model list");
  // A reply without "data" is an empty list, while one malformed entry below fails the whole list.
  if (data == nullptr) return out;
  for (const auto& d : *data) {
    ModelInfo info;
    if (!d.is_object() || !strict::GetStr(d, "id", info.Name)) return base::Fail("json: cannot decode the model list");
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace tovrani::provider
