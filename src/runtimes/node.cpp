/*
 * Reaches a peer node over HTTP, to list its models, run chat turns and send vision requests
 * there. A provider is built from a host and the token stored for it, and signedRequest uses that
 * token to sign every request made here. Short exchanges read one bounded reply, while Chat reads
 * a stream of JSON lines and passes them to the caller's callbacks until the stream ends. Decoders
 * leave absent fields at their defaults and fail on wrong types, and remoteError turns a peer's
 * refusal into a message for the user.
 */
#include "runtimes/node.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"
#include "net/line_reader.hpp"
#include "provider/endpoints.hpp"
#include "security/mulp/mulp.hpp"

namespace tovrani::runtimes {
namespace {

using Json = nlohmann::json;
using base::json::Object;
namespace mulp = security::mulp;
using base::json::GetOptional;

constexpr std::size_t kReplyLimit = 16u << 20;    // a signed reply read whole
constexpr std::size_t kRefusalLimit = 1u << 20;   // the body of a refused turn
constexpr std::size_t kMaxFrameLine = 64u << 20;  // one frame; a "done" frame holds the whole answer

// Returns the string unchanged when the prefix is absent, so calls can be chained without checking
// first.
std::string CutPrefix(std::string s, std::string_view prefix) {
  if (base::HasPrefix(s, prefix)) s.erase(0, prefix.size());
  return s;
}

// Typed readers beside GetOptional: a wrong type fails, an absent key or null is fine.
bool Int(const Json& j, const char* key, int64_t& out) {
  // An absent key leaves out as it was, so the default set by the caller's struct stands.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    if (!it->is_number_float()) return false;
    double d = it->get<double>();
    // JSON writers may send whole numbers as floats: 4096.0 is taken as 4096, while 4096.5 fails.
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  out = it->get<int64_t>();
  return true;
}
// Appends to out as it goes, so after a failure out may hold the items before the bad one and
// should be dropped.
bool Strings(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// "node:<lower-case host>/<name>"
std::string NodeName(const std::string& lower_host, const std::string& name) {
  return "node:" + lower_host + "/" + name;
}

}  // namespace

std::string NormalisePeerHost(std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  h = CutPrefix(std::move(h), "http://");
  h = CutPrefix(std::move(h), "https://");
  if (base::HasSuffix(h, "/")) h.pop_back();
  return h;
}

// Splits at the first slash, so the model part may contain more of them: "node:Box/org/m" gives
// host "box" and model "org/m". Callers must check valid before they use the other two fields.
NodeRef ParseNodeRef(std::string_view name) {
  NodeRef ref;
  if (!base::HasPrefix(name, "node:")) return ref;
  std::string_view rest = name.substr(5);
  auto slash = rest.find('/');
  // Rejects a name with no slash, with nothing before it or with nothing after it. The npos test
  // also covers an empty rest, so size() - 1 is never computed on it.
  if (slash == std::string_view::npos || slash == 0 || slash == rest.size() - 1) return ref;
  ref.host = base::ToLower(base::TrimSpace(rest.substr(0, slash)));
  ref.model = std::string(base::TrimSpace(rest.substr(slash + 1)));
  ref.valid = true;
  return ref;
}

// Returns host to stored value, with the values still in protected form. A file that is missing or
// doesn't parse gives an empty map, so callers can't tell it from having no tokens.
std::map<std::string, std::string> readPeerTokens(const std::filesystem::path& data_dir) {
  std::map<std::string, std::string> out;
  auto text = base::ReadFile(data_dir / kPeerTokensFile);
  if (!text) return out;
  auto doc = base::json::ParseObject(*text);
  if (!doc) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // A value of another type makes the whole file undecodable, as for any reader of it.
    if (!it->is_string()) return {};
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

// An unknown host, an unreadable file and a value that can't be decrypted all give "", which
// newNodeProvider reports as having no token.
std::string loadPeerToken(const std::filesystem::path& data_dir, std::string_view host,
                          const std::filesystem::path& key_file) {
  auto tokens = readPeerTokens(data_dir);
  auto it = tokens.find(NormalisePeerHost(host));
  if (it == tokens.end()) return "";
  auto plain = base::secret::Unprotect(it->second, key_file);
  if (!plain) return "";
  return std::string(base::TrimSpace(*plain));
}

// Replaces the whole file, so a host left out of the map loses its token: to add one, read the
// existing map first. Values are written as given, and loadPeerToken will unprotect them, so they
// must already be protected.
base::Status writePeerTokens(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& tokens) {
  Json doc = Json::object();
  for (const auto& [host, value] : tokens) doc[host] = value;
  // A fresh randomly named temporary file per writer, owner-only from the start: it holds the
  // grant tokens.
  return base::WriteFileAtomic(data_dir / kPeerTokensFile, base::json::MarshalIndent(doc),
                               static_cast<std::filesystem::perms>(0600));
}

// Fields at zero or empty are left out, and NodeModelCardFromJSON leaves them at their defaults
// when it reads the card back. The context window is written even when it is 0.
base::json::Object ToJSON(const NodeModelCard& c) {
  base::json::Object j;
  j.Add("context_window", c.context_window);
  if (c.advertised != 0) j.Add("advertised", c.advertised);
  if (!c.source.empty()) j.Add("source", c.source);
  if (c.num_ctx != 0) j.Add("num_ctx", c.num_ctx);
  if (c.max_output != 0) j.Add("max_output", c.max_output);
  if (!c.thinking.empty()) j.Add("thinking", c.thinking);
  if (!c.reasoning_effort.empty()) j.Add("reasoning_effort", c.reasoning_effort);
  if (c.managed_by_harness) j.Add("managed_by_harness", true);
  // Three states: no key means unknown, while false is written out because it is an answer.
  if (c.supports_thinking) j.Add("supports_thinking", *c.supports_thinking);
  return j;
}

base::Result<NodeModelCard> NodeModelCardFromJSON(const Json& j) {
  NodeModelCard c;
  // A null card counts as a card that declares nothing, not as an error.
  if (j.is_null()) return c;
  if (!j.is_object()) return base::Fail("model card: not an object");
  // The chain stops at the first field of the wrong type, and the message doesn't say which one it
  // was.
  bool ok = Int(j, "context_window", c.context_window) && Int(j, "advertised", c.advertised) &&
            GetOptional(j, "source", c.source) && Int(j, "num_ctx", c.num_ctx) && Int(j, "max_output", c.max_output) &&
            GetOptional(j, "thinking", c.thinking) && GetOptional(j, "reasoning_effort", c.reasoning_effort) &&
            GetOptional(j, "managed_by_harness", c.managed_by_harness);
  // The ok test comes first so that an earlier failure keeps its own message below.
  if (auto it = j.find("supports_thinking"); ok && it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("model card: supports_thinking is not a boolean");
    c.supports_thinking = it->get<bool>();
  }
  if (!ok) return base::Fail("model card: a field has the wrong type");
  return c;
}

// Only k is written in every frame. Other fields appear when they hold something, which keeps the
// frequent token frames short.
Object ToJSON(const nodeFrame& f) {
  Object j{{"k", f.k}};
  if (!f.t.empty()) j.Add("t", f.t);
  if (!f.tool.empty()) j.Add("tool", f.tool);
  // Null, an empty object and any other kind of value are all left out, so a reader finds either
  // an object with entries or no key.
  if (f.args.is_object() && !f.args.empty()) j.Add("args", f.args);
  if (!f.result.empty()) j.Add("result", f.result);
  if (!f.content.empty()) j.Add("content", f.content);
  if (!f.tool_calls.empty()) {
    std::vector<Object> calls;
    calls.reserve(f.tool_calls.size());
    for (const auto& tc : f.tool_calls) calls.push_back(provider::ToJSON(tc));
    j.Add("tool_calls", std::move(calls));
  }
  if (f.prompt_tokens != 0) j.Add("prompt_tokens", f.prompt_tokens);
  if (f.completion_tokens != 0) j.Add("completion_tokens", f.completion_tokens);
  if (!f.done_reason.empty()) j.Add("done_reason", f.done_reason);
  if (!f.node.empty()) j.Add("node", f.node);
  if (f.ms != 0) j.Add("ms", f.ms);
  if (!f.detail.empty()) j.Add("detail", f.detail);
  return j;
}

base::Result<nodeFrame> NodeFrameFromJSON(const Json& j) {
  nodeFrame f;
  // A null frame keeps its default k, which matches no branch in Chat, so it is skipped.
  if (j.is_null()) return f;
  if (!j.is_object()) return base::Fail("frame is not an object");
  bool ok = GetOptional(j, "k", f.k) && GetOptional(j, "t", f.t) && GetOptional(j, "tool", f.tool) &&
            GetOptional(j, "result", f.result) && GetOptional(j, "content", f.content) &&
            Int(j, "prompt_tokens", f.prompt_tokens) && Int(j, "completion_tokens", f.completion_tokens) &&
            GetOptional(j, "done_reason", f.done_reason) && GetOptional(j, "node", f.node) && Int(j, "ms", f.ms) &&
            GetOptional(j, "detail", f.detail);
  if (!ok) return base::Fail("frame: a field has the wrong type");
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    // Chat hands args straight to the tool callback, so anything but an object is refused here.
    if (!it->is_object()) return base::Fail("frame: args is not an object");
    f.args = *it;
  }
  if (auto it = j.find("tool_calls"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("frame: tool_calls is not a list");
    for (const auto& c : *it) {
      auto tc = provider::ToolCallFromJSON(c);
      // One bad tool call fails the whole frame, so a turn never continues with part of its calls.
      if (!tc) return std::unexpected(tc.error());
      f.tool_calls.push_back(std::move(*tc));
    }
  }
  return f;
}

// Turns a peer's status other than 200 into text for the user. The body is used only where it can
// explain the refusal, and a body that isn't JSON falls back to fixed wording for 403 and 502.
std::string remoteError(std::string_view host, int status, std::string_view body) {
  switch (status) {
    case 401:
      return fmt::format(
          "{} answered with its ordinary sign-in challenge, so it has no cluster access to offer — that Tovrani is "
          "likely an older build",
          host);
    case 403: {
      // Prefers the peer's own reason when it is a non-blank string: the detail " tier too low "
      // from box reads "box refused: tier too low".
      if (auto doc = base::json::ParseObject(body)) {
        if (auto it = doc->find("detail"); it != doc->end() && it->is_string()) {
          std::string detail(base::TrimSpace(it->get<std::string>()));
          if (!detail.empty()) return fmt::format("{} refused: {}", host, detail);
        }
      }
      return fmt::format(
          "{} refused this request. It does not say which check failed, on purpose — verify there that this device "
          "is allowlisted, the token is live and its tier covers this call, and that both clocks are within ~90s",
          host);
    }
    case 404: return fmt::format("cluster access is off on {} (its Settings ▸ Network Access ▸ Cluster access)", host);
    // Here the peer was reached and its model failed, so the message names the host to keep this
    // apart from a network failure.
    case 502: {
      std::string detail = "it gave no reason";
      if (auto doc = base::json::ParseObject(body)) {
        if (auto it = doc->find("detail"); it != doc->end() && !it->is_null()) {
          // A detail that isn't a string is shown as JSON text, so {"code":5} still reaches the
          // user.
          detail = it->is_string() ? it->get<std::string>() : base::json::Marshal(*it);
        }
      }
      return fmt::format("the model failed ON {}: {}", host, detail);
    }
    default: return fmt::format("{} answered {}: {}", host, status, base::TrimSpace(body));
  }
}

// Makes no contact with the peer: success means only that a token is stored and could be
// decrypted, not that the peer accepts it.
base::Result<std::shared_ptr<nodeProvider>> newNodeProvider(const std::filesystem::path& data_dir,
                                                            const std::string& host, const std::string& default_port,
                                                            const std::filesystem::path& key_file) {
  std::string token = loadPeerToken(data_dir, host, key_file);
  if (token.empty()) {
    return base::Failf(
        "no cluster token for {} — the peer's owner issues one in Settings ▸ Network Access ▸ Cluster access, then "
        "run: tovrani nodes token {} <{}…>",
        host, host, mulp::kTokenPrefix);
  }
  auto p = std::make_shared<nodeProvider>();
  p->host = host;
  p->token = std::move(token);
  p->base = "http://" + host;
  std::string_view bare = host;
  if (base::HasPrefix(bare, "[")) bare.remove_prefix(1);
  if (bare.find(':') == std::string_view::npos) {
    std::string port(base::TrimSpace(default_port));
    p->base += ":" + (port.empty() ? std::string(kDefaultNodePort) : port);
  }
  return p;
}

// Builds a request with its own nonce and timestamp. The token serves to derive the grant ID and
// to sign, and the headers set here carry the ID and the proof rather than the token itself.
base::Result<net::ClientRequest> nodeProvider::signedRequest(const std::string& method, const std::string& path,
                                                             const std::string& body) const {
  auto grant = mulp::GrantIDFromSecret(token);
  if (!grant) return base::Failf("the stored cluster token for {} is malformed", host);
  std::string raw = base::RandomBytes(16);
  // Stops on a short read, since the nonce has to be unpredictable and different for each request.
  if (raw.size() != 16) return base::Fail("read random nonce: the system's random source failed");
  std::string nonce = base::Base64UrlEncode(raw);
  // Whole seconds since the epoch from the system clock. The peer compares clocks, as the 403
  // message says, so a clock that is far off gets requests refused.
  int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The proof covers exactly these values, so the request below must carry the same method, path,
  // body, time and nonce. A change to any of them after this point would break the proof. The path
  // is signed without the scheme and host.
  auto proof = mulp::Sign(token, method, path, body, ts, nonce);
  if (!proof) return std::unexpected(proof.error());

  net::ClientRequest req;
  req.method = method;
  req.url = base + path;
  req.body = body;
  provider::Identify(&req);
  req.header.Set("Content-Type", "application/json");
  req.header.Set(mulp::kHeaderGrant, *grant);
  req.header.Set(mulp::kHeaderNonce, nonce);
  req.header.Set(mulp::kHeaderTs, std::to_string(ts));
  req.header.Set(mulp::kHeaderProof, *proof);
  return req;
}

// Fails only when the request can't be signed or sent. A refusal by the peer comes back as a
// normal result, so callers have to check status themselves.
base::Result<SignedReply> nodeProvider::signed_(const base::Context& ctx, const std::string& method,
                                                const std::string& path, const std::string& body,
                                                std::chrono::milliseconds limit) const {
  auto req = signedRequest(method, path, body);
  if (!req) return std::unexpected(req.error());
  net::Client client;
  client.timeout = limit;
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) return std::unexpected(resp.error());
  SignedReply out;
  out.status = resp->status;
  // Reads at most 16 MiB, which bounds the memory a peer's reply can take.
  out.body = resp->ReadUpTo(kReplyLimit);
  resp->Close();
  return out;
}

// Returns the response still open with its status unchecked. The caller reads the body and closes
// it.
base::Result<net::ClientResponse> nodeProvider::signedStream(const base::Context& ctx, const std::string& method,
                                                             const std::string& path, const std::string& body) const {
  auto req = signedRequest(method, path, body);
  if (!req) return std::unexpected(req.error());
  net::Client client;  // no time limit: the caller's context bounds the turn
  return client.Do(ctx, std::move(*req));
}

// Fetches the peer's model list and rewrites its bare names into the "node:<host>/<name>" form
// used on this side. One unreadable field or card fails the whole catalog, so callers never get
// part of one.
base::Result<NodeCatalog> nodeProvider::catalogFull(const base::Context& ctx) const {
  auto reply = signed_(ctx, "GET", "/api/node/models", "", std::chrono::seconds(20));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return base::Fail(remoteError(host, reply->status, reply->body));

  auto unreadable = [&] { return base::Failf("{} returned a model list this build could not read", host); };
  auto doc = base::json::Parse(reply->body);
  if (!doc || !(doc->is_object() || doc->is_null())) return unreadable();
  NodeCatalog cat;
  // A null reply is taken as a peer with nothing to offer.
  if (doc->is_null()) return cat;
  if (!Strings(*doc, "models", cat.models) || !GetOptional(*doc, "node", cat.node) ||
      !Strings(*doc, "vision", cat.vision) || !Strings(*doc, "vision_unknown", cat.vision_unknown) ||
      !Strings(*doc, "vision_cli", cat.vision_cli) || !GetOptional(*doc, "vision_wire", cat.vision_wire)) {
    return unreadable();
  }
  // Kept under the peer's bare names until all of them have decoded, then moved to their full
  // names below.
  std::map<std::string, NodeModelCard> cards;
  if (auto it = doc->find("cards"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return unreadable();
    for (auto c = it->begin(); c != it->end(); ++c) {
      auto card = NodeModelCardFromJSON(*c);
      if (!card) return unreadable();
      cards[c.key()] = std::move(*card);
    }
  }

  // ParseNodeRef lower-cases hosts too, so names built here match parsed ones: host "Box" with
  // "qwen3:8b" gives "node:box/qwen3:8b".
  std::string lower = base::ToLower(host);
  // The loop goes over pointers so that the names are changed inside cat and not in copies.
  for (auto* list : {&cat.models, &cat.vision, &cat.vision_unknown, &cat.vision_cli}) {
    for (auto& name : *list) name = NodeName(lower, name);
  }
  for (auto& [name, card] : cards) cat.cards[NodeName(lower, name)] = std::move(card);
  cat.node = std::string(base::TrimSpace(cat.node));
  return cat;
}

// Offers the catalog's names under the general provider interface. Cards and vision lists are
// dropped here, so callers that need them use catalogFull.
base::Result<std::vector<provider::ModelInfo>> nodeProvider::ListModels(const base::Context& ctx) {
  auto cat = catalogFull(ctx);
  if (!cat) return std::unexpected(cat.error());
  std::vector<provider::ModelInfo> out;
  for (const auto& name : cat->models) out.push_back(provider::ModelInfo{name, ""});
  return out;
}

namespace {

// The body of a remote turn, a plain tree written with every key sorted (the schemas' too): the
// form nodes have always been sent.
base::Result<Json> inferBody(const std::string& model, const std::vector<provider::Message>& messages,
                             const std::vector<provider::ToolDef>& tools, const provider::ChatOptions& opts) {
  Json tool_list;  // null when there are none
  if (!tools.empty()) {
    auto list = provider::ToJSON(tools);
    if (!list) return std::unexpected(list.error());
    tool_list = base::json::ToJson(*list);
  }
  Json schema;  // null when there is none
  if (!opts.ResponseSchema.empty()) {
    // The schema arrives as text and is parsed so that it travels as JSON and not as a quoted
    // string. A bad one fails here, before anything is sent.
    auto parsed = base::json::Parse(opts.ResponseSchema);
    if (!parsed) return base::Fail("response schema is not valid JSON");
    schema = std::move(*parsed);
  }
  // The callbacks in opts stay on this side: the peer sends frames instead, and Chat calls them as
  // the frames arrive.
  Json options = Json::object();
  options["think"] = opts.Think;
  options["effort"] = opts.Effort;
  options["num_ctx"] = opts.NumCtx;
  options["max_tokens"] = opts.MaxTokens;
  options["response_schema"] = std::move(schema);
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = base::json::ToJson(provider::ToJSON(messages));
  body["tools"] = std::move(tool_list);
  body["options"] = std::move(options);
  return body;
}

}  // namespace

// Runs one turn on the peer and blocks until the stream ends, calling the callbacks on the way.
// Success needs a "done" frame. On an error the callbacks may already have passed on part of the
// answer, so callers that show tokens live must expect that.
base::Result<provider::ChatResponse> nodeProvider::Chat(const base::Context& ctx, const std::string& model,
                                                        const std::vector<provider::Message>& messages,
                                                        const std::vector<provider::ToolDef>& tools,
                                                        provider::ChatOptions opts) {
  auto body = inferBody(model, messages, tools, opts);
  if (!body) return std::unexpected(body.error());
  // The body is turned into text once, and that same string is signed and sent, so the proof
  // matches its bytes.
  auto req = signedRequest("POST", "/api/node/infer", base::json::Marshal(*body));
  if (!req) return std::unexpected(req.error());
  net::Client client;  // no time limit: the context bounds the turn
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) {
    return base::Fail(
        base::WrapWith(fmt::format("could not reach {}: {}", host, resp.error().Message()), resp.error()));
  }
  if (resp->status != 200) {
    // The refusal text must be read before the response is closed.
    std::string text = resp->ReadUpTo(kRefusalLimit);
    resp->Close();
    return base::Fail(remoteError(host, resp->status, text));
  }

  provider::ChatResponse out;
  std::string collected;
  bool finished = false;
  // Cancelling the context also breaks the stream, so the context's own error is reported first.
  // Without this a user's cancel would look like a network fault.
  auto ended = [&]() -> std::optional<base::Error> {
    if (ctx.Done()) return ctx.Err();
    return std::nullopt;
  };
  net::LineReader lines(resp->body, 64u << 10, kMaxFrameLine);
  while (true) {
    auto line = lines.Next();
    if (!line) {
      resp->Close();
      if (auto e = ended()) return base::Fail(*e);
      return base::Fail(
          base::WrapWith(fmt::format("{}: the reply stream broke: {}", host, line.error().Message()), line.error()));
    }
    // A successful read without a line is the end of the stream. Whether the turn was complete is
    // decided after the loop.
    if (!line->has_value()) break;
    std::string_view text = base::TrimSpace(**line);
    if (text.empty()) continue;
    // A line that isn't JSON and one with the wrong fields both end up as a failed frame, so the
    // check below handles the two alike.
    auto doc = base::json::Parse(text);
    base::Result<nodeFrame> frame =
        doc ? NodeFrameFromJSON(*doc) : base::Result<nodeFrame>(std::unexpected(doc.error()));
    if (!frame) {
      resp->Close();
      if (auto e = ended()) return base::Fail(*e);
      return base::Fail(
          base::WrapWith(fmt::format("{}: the reply stream broke: {}", host, frame.error().Message()), frame.error()));
    }
    const nodeFrame& f = *frame;
    if (f.k == "tok") {
      // Tokens are kept even when there is no callback, because the final answer may have to be
      // built from them.
      collected += f.t;
      if (opts.OnToken) opts.OnToken(f.t);
    } else if (f.k == "think") {
      if (opts.OnThink) opts.OnThink(f.t);
    } else if (f.k == "tool_call") {
      if (opts.OnToolCall) opts.OnToolCall(f.tool, f.args);
    } else if (f.k == "tool_result") {
      if (opts.OnToolResult) opts.OnToolResult(f.tool, f.result);
    } else if (f.k == "done") {
      // Reading goes on after this frame until the stream ends, so an "err" frame that follows
      // would still fail the turn.
      out.Content = f.content;
      out.ToolCalls = f.tool_calls;
      out.PromptTokens = f.prompt_tokens;
      out.CompletionTokens = f.completion_tokens;
      out.DoneReason = f.done_reason;
      finished = true;
    } else if (f.k == "err") {
      // The peer's failure ends the turn at once, and the text collected so far is not returned.
      resp->Close();
      return base::Failf("{}: {}", host, f.detail);
    }
  }
  resp->Close();
  // A stream can end cleanly without a "done" frame, for instance when the peer stops midway. That
  // is an error, so a cut-off answer isn't taken for a whole one.
  if (!finished) {
    if (auto e = ended()) return base::Fail(*e);
    return base::Failf("{} ended the turn without finishing it — the answer is incomplete", host);
  }
  // A "done" frame may leave out the content after it was streamed: tokens "Hel" and "lo" then
  // give "Hello". Content in the frame wins over the collected text.
  if (out.Content.empty()) out.Content = std::move(collected);
  return out;
}

// One signed exchange with a provider built just for it. The body is sent as given, limit bounds
// the exchange, and a refusal comes back in the reply's status, not as an error.
base::Result<SignedReply> NodeVision(const base::Context& ctx, const std::filesystem::path& data_dir,
                                     const std::string& default_port, const std::string& host,
                                     std::chrono::milliseconds limit, const std::string& body,
                                     const std::filesystem::path& key_file) {
  auto p = newNodeProvider(data_dir, host, default_port, key_file);
  if (!p) return std::unexpected(p.error());
  return (*p)->signed_(ctx, "POST", "/api/node/vision", body, limit);
}

}  // namespace tovrani::runtimes
