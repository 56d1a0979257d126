// The node routes other machines call: the gate in front of them (cluster switch, tailnet
// identity, device allowlist, body cap, request proof) and the model list, streamed turns
// and image descriptions it admits.
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brelm/tools/vision/vision.hpp"
#include "live/cluster.hpp"
#include "live/routes.hpp"
#include "provider/provider.hpp"
#include "runtimes/vision.hpp"
#include "system/storage/models.hpp"

namespace tovrani::live {

namespace fs = std::filesystem;
namespace mulp = security::mulp;
namespace netacl = security::netacl;
using base::json::Json;
using base::json::Object;

namespace {

// The harness text: why command-line agents are not lent unless the owner says so.
constexpr std::string_view kHarnessText =
    "this node is not sharing its subscription-backed CLI harnesses. They run under the account signed in ON THAT "
    "MACHINE, so its owner has to say the devices reaching it are their own: Settings ▸ Network Access ▸ Cluster "
    "access ▸ \"Share my signed-in CLI harnesses\".";

// What the gate admits: the grant, the body bytes it checked and the model they name.
struct Admitted {
  mulp::Grant grant;
  std::string body;
  std::string model;
  // Set last, once the grant and body have been moved in. When it is false the gate has already
  // written the reply, so a handler must return at once. The model may be filled in even on a
  // refusal, so only this flag tells the two apart.
  bool ok = false;
};

// Reads at most the cap and one byte more; the gate refuses what is longer.
base::Result<std::string> ReadClusterBody(net::Request& r) { return r.ReadAll(kClusterBodyCap); }

// The top-level "model" string of a JSON body, read without building the document: the key
// spelled exactly, else one that differs only in case; "" for a body that is not valid JSON.
class ModelScan : public nlohmann::json_sax<Json> {
 public:
  // The exact spelling wins wherever it stands: {"model":"b","Model":"a"} gives b in either order.
  // Among repeats of one spelling the last string wins, because each one overwrites the one
  // before.
  std::string Model() const { return exact_ ? *exact_ : folded_.value_or(""); }

  // Depth 1 is the inside of the outermost object. For {"options":{"model":"x"}} the inner key
  // arrives at depth 2 and is stored as empty, so a nested "model" is not mistaken for the
  // top-level one.
  bool key(string_t& k) override {
    key_ = depth_ == 1 ? k : std::string();
    return true;
  }
  bool string(string_t& v) override {
    // The key test matters as well as the depth: strings in a top-level array are also at depth 1,
    // but no key is pending there, so they match neither branch.
    if (depth_ == 1 && key_ == "model")
      exact_ = v;
    else if (depth_ == 1 && !key_.empty() && base::EqualFold(key_, "model"))
      folded_ = v;
    return Value();
  }
  // A value that is not a string uses up the pending key and stores nothing, so {"model":5} reads
  // as a body without a model.
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  // A name found before the syntax error is dropped too, so a body cut off after its model yields
  // none. Returning false stops the parse and makes sax_parse report failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    exact_.reset();
    folded_.reset();
    return false;
  }

 private:
  bool Value() {
    key_.clear();
    return true;
  }
  // Objects and arrays count alike. Clearing the key here and in Close keeps {"model":["x"]} from
  // storing x, and leaves no stale key for what follows the bracket.
  bool Open() {
    ++depth_;
    key_.clear();
    return true;
  }
  bool Close() {
    --depth_;
    key_.clear();
    return true;
  }
  int depth_ = 0;
  std::string key_;
  std::optional<std::string> exact_, folded_;
};

// A parse failure or an exception becomes "", the same result as a body without a model. The name
// is trimmed here, so SameModel needs to trim only the other side.
std::string ModelOfBody(std::string_view body) {
  ModelScan scan;
  try {
    if (!Json::sax_parse(body.begin(), body.end(), &scan)) return "";
  } catch (...) {
    return "";
  }
  return std::string(base::TrimSpace(scan.Model()));
}

// Returns 0 for a missing header, for text that is not JSON and for a fraction such as 12.5. The
// JSON library holds non-negative integers as unsigned, so 9223372036854775808, one above
// INT64_MAX, is caught before the conversion and also gives 0.
int64_t ParseTs(std::string_view text) {
  auto j = base::json::Parse(base::TrimSpace(text));
  if (!j || !j->is_number_integer()) return 0;
  return j->is_number_unsigned() && j->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? 0 : j->get<int64_t>();
}

// The share of the body budget a request's read takes: what it declares, or the cap and one
// byte more when it declares nothing.
std::size_t BodyShare(const net::Request& r) {
  // A request that declares 10 bytes takes 10. One that declares more than the cap takes at most
  // the cap plus one, since the read goes no further than that.
  const std::size_t most = kClusterBodyCap + 1;
  return r.content_length >= 0 ? std::min(static_cast<std::size_t>(r.content_length), most) : most;
}

// The gate's replies about the body, each with this node's label.
void BodyRefused(Server& s, net::ResponseWriter& w, int status, std::string_view error, std::string_view detail) {
  net::WriteJSON(w, status, base::json::Object{{"error", error}, {"node", HostLabel(s.Daemon())}, {"detail", detail}});
}

// The cluster switch, the caller's tailnet identity, the device allowlist and every part of the
// proof that needs no body come before a byte of the body is read, so a caller without a live
// grant is refused whatever it sends; the body is read within the budget of bodies in flight.
// The body is parsed only once the signature over it held: for the model it names (with_model),
// which the grant must cover, and by the handler after the whole proof held.
Admitted MulpGate(Server& s, net::ResponseWriter& w, net::Request& r, std::string_view tier, bool with_model) {
  Admitted out;
  // One copy of the settings serves the switch, the mode and the allowlist, so a change made
  // meanwhile cannot mix old and new values within these checks.
  const auth::Creds creds = s.settings();
  // The comma form used for refusals writes the reply first and then returns out, whose ok is
  // still false.
  if (!creds.cluster_enabled) return NodeOff(w), out;
  auto [caller, known] = netacl::WhoIsFull(r.remote_addr, s.Daemon());
  // A caller the tailnet lookup does not know gets the same reply as one calling a node whose
  // cluster switch is off.
  if (!known) return NodeOff(w), out;
  // The device list is consulted only in "custom" mode. In other modes a known identity passes
  // this step, and the grant and proof checks below still apply.
  if (ClusterMode(creds) == "custom" && !DeviceAllowedForCluster(caller, creds, s.Daemon())) {
    Logf(*s.activity, "node", "warn", "cluster call from a device that is not allowlisted: " + caller.StableID);
    return NodeRefused(w), out;
  }
  // Grants that cannot be loaded refuse the call, with an error in the activity log. They are not
  // treated as an empty list.
  auto store = s.cluster.grants.Get(s.store, *s.activity);
  if (!store) {
    Logf(*s.activity, "node", "error", "cluster call refused, grants unusable: " + store.error().Message());
    return NodeRefused(w), out;
  }
  // The reason goes to the activity log only; the caller gets the plain NodeRefused reply without
  // it.
  auto refuse = [&](const base::Error& why) {
    Logf(*s.activity, "node", "warn", "cluster call refused (" + why.Message() + ") from " + caller.StableID);
    NodeRefused(w);
  };
  // The same object goes to CheckBeforeBody and, with its body added, to VerifyProof. Everything
  // except the body must therefore be filled in before the first check.
  mulp::SignedRequest req;
  req.grant_id = std::string(base::TrimSpace(r.header.Get(mulp::kHeaderGrant)));
  req.nonce = std::string(base::TrimSpace(r.header.Get(mulp::kHeaderNonce)));
  req.proof = std::string(base::TrimSpace(r.header.Get(mulp::kHeaderProof)));
  req.ts = ParseTs(r.header.Get(mulp::kHeaderTs));
  req.method = r.method;
  req.path = r.path;
  // The tier is fixed by the route, and subject and device come from the tailnet lookup, so the
  // caller's proof headers cannot choose them.
  req.tier = std::string(tier);
  req.subject = caller.LoginName;
  req.device = caller.StableID;
  if (auto st = (*store)->CheckBeforeBody(s.deps.now(), req); !st) return refuse(st.error()), out;

  // This local holds the share until the gate returns, so it spans the read, the signature check
  // and the model scan, but not the turn that follows.
  auto share = s.cluster.bodies.Take(BodyShare(r), r.ctx, s.cluster.body_wait);
  if (!share) {
    Logf(*s.activity, "node", "warn", "cluster call found no room to read its body from " + caller.StableID);
    BodyRefused(s, w, net::kStatusServiceUnavailable, "busy",
                "this node is reading other turns — try again in a moment");
    return out;
  }
  auto body = ReadClusterBody(r);
  if (!body) {
    Logf(*s.activity, "node", "warn", "cluster call body could not be read: " + body.error().Message());
    BodyRefused(s, w, net::kStatusRequestEntityTooLarge, "too_large",
                "this turn is larger than this node accepts — send less history, or run it locally");
    return out;
  }
  // The bytes are moved, not copied: what VerifyProof checks is the same string that is later
  // moved to out.body for the handler to decode.
  req.body = std::move(*body);
  // The body is parsed for its model only once the signature over it held.
  auto grant = (*store)->VerifyProof(s.deps.now(), req, [&](std::string_view proven) {
    // Keeps the name in out.model for SameModel and hands it back to VerifyProof for the grant
    // check. Without with_model it stays "", as on the model list route, which concerns no single
    // model.
    if (with_model) out.model = ModelOfBody(proven);
    return out.model;
  });
  if (!grant) return refuse(grant.error()), out;
  Logf(*s.activity, "node", "info",
       fmt::format("cluster call allowed: grant={} tier={} device={} {} {}", grant->id, grant->tier, caller.StableID,
                   r.method, r.path));
  // Moved only after the log line above, which still reads the grant's fields.
  out.grant = std::move(*grant);
  out.body = std::move(req.body);
  out.ok = true;
  return out;
}

// The decoded request names the model the proof covered; a body that spells it twice (in two
// cases) and decodes to another is refused.
bool SameModel(Server& s, net::ResponseWriter& w, const Admitted& gate, std::string_view decoded) {
  // gate.model was trimmed by ModelOfBody, so {"model":" a "} compares as a on both sides. Two
  // empty names also match; each handler decides whether a missing model is acceptable.
  if (base::TrimSpace(decoded) == gate.model) return true;
  Logf(*s.activity, "node", "warn", "cluster call refused (the body names two models) grant=" + gate.grant.id);
  NodeRefused(w);
  return false;
}

// The refusal object of the infer and vision routes.
void Refuse(net::ResponseWriter& w, int status, std::string_view code, const std::string& model,
            const std::string& node, std::string_view detail) {
  net::WriteJSON(w, status, base::json::Object{{"error", code}, {"model", model}, {"node", node}, {"detail", detail}});
}


}  // namespace

// ---- models ----

net::Handler NodeModelsHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    // The observe tier is asked for and no model is scanned, but the request still passes the
    // whole gate, body and proof included.
    auto gate = MulpGate(*s, w, r, mulp::kTierObserve, false);
    if (!gate.ok) return;
    const auth::Creds creds = s->settings();
    const std::string url = ConfiguredModelURL(creds, s->deps.env);
    // The catalogue is cut down to the grant first, so the withheld names, the vision lists and
    // the cards below all stay within what this caller was granted.
    auto all = FilterToGrant(runtimes::Catalogue(r.ctx, s->deps.data_dir, url, s->deps.env,
                                                 s->deps.local_models->ModelFiles(), s->store.KeyFile()),
                             &gate.grant);
    std::vector<std::string> models, withheld;
    // Only models go on to the vision check and the cards. An unshared harness appears by name
    // under withheld and nowhere else in the reply.
    for (auto& m : all) (creds.cluster_share_harnesses || !IsCLIHarness(m) ? models : withheld).push_back(m);
    const auto vision =
        runtimes::VisionCapable(r.ctx, s->vision, url, models, {}, s->deps.env, s->deps.local_models->ModelFiles());
    const auto cards = s->cluster.backends.Resolver(s->store, s->deps.env, url)
                           ->ModelCards(r.ctx, s->deps.data_dir, models, std::chrono::milliseconds(2500));
    Object card_map;
    for (const auto& [name, card] : cards) card_map.Add(name, runtimes::ToJSON(card));
    Object reply;
    reply.Add("node", HostLabel(s->Daemon())).Add("models", Json(models));
    if (!withheld.empty()) reply.Add("withheld", Json(withheld)).Add("withheld_reason", std::string(kHarnessText));
    reply.Add("vision", Json(vision.vision))
        .Add("vision_unknown", Json(vision.unknown))
        .Add("vision_cli", Json(vision.cli))
        .Add("vision_wire", true)
        .Add("cards", std::move(card_map));
    // The list depends on the caller's grant and on the current settings, so a stored copy could
    // be wrong for another caller or after a change.
    net::WriteJSONText(w, net::kStatusOK, reply.Marshal(), net::Cache::kNoStore);
  };
}

// ---- infer ----

namespace {

struct TurnRequest {
  std::string model;
  std::vector<provider::Message> messages;
  std::vector<provider::ToolDef> tools;
  bool think = false;
  std::string effort;
  int num_ctx = 0;
  // Zero or less means the request set no limit; ApplyModelConfig then takes the node's own
  // MaxOutput if there is one.
  int max_tokens = 0;
  // The schema as JSON text, empty when the request gave none or gave null.
  std::string response_schema;
  // A shorthand for a single user message, used only when messages ends up empty.
  std::string prompt;
};

// Lenient: what does not decode stays empty.
TurnRequest DecodeTurn(std::string_view body) {
  // A body that is not an object gives an empty request. If it passed the gate, ["x"] for instance
  // has no model on either side, so SameModel lets it through and the handler answers 400.
  TurnRequest t;
  auto doc = base::json::ParseObject(body);
  if (!doc) return t;
  base::json::Get(*doc, "model", t.model);
  base::json::Get(*doc, "prompt", t.prompt);
  if (const Json* list = base::json::Field(*doc, "messages"); list && list->is_array()) {
    for (const auto& m : *list) {
      // An entry that does not decode is skipped and the rest keep their order. If none decodes,
      // the list is empty and the handler falls back to the prompt.
      if (auto msg = provider::MessageFromJSON(m)) t.messages.push_back(std::move(*msg));
    }
  }
  if (const Json* list = base::json::Field(*doc, "tools"); list && list->is_array()) {
    for (const auto& item : *list) {
      if (auto td = provider::ToolDefFromJSON(item)) t.tools.push_back(std::move(*td));
    }
  }
  if (const Json* o = base::json::Field(*doc, "options"); o && o->is_object()) {
    base::json::Get(*o, "think", t.think);
    base::json::Get(*o, "effort", t.effort);
    base::json::Get(*o, "num_ctx", t.num_ctx);
    base::json::Get(*o, "max_tokens", t.max_tokens);
    if (const Json* schema = base::json::Field(*o, "response_schema"); schema && !schema->is_null()) {
      t.response_schema = base::json::Marshal(*schema);
    }
  }
  return t;
}

// Writes each frame whole and flushed, one at a time, whichever task the backend calls from.
class FrameEmitter {
 public:
  explicit FrameEmitter(net::ResponseWriter& w) : w_(w) {}
  void Emit(const runtimes::nodeFrame& f) {
    // The frame is built before the lock is taken, so callers wait on each other only for the
    // write. The newline ends the frame, one JSON object per line.
    const std::string line = base::json::Marshal(runtimes::ToJSON(f)) + "\n";
    std::lock_guard lk(mu_);
    // A failed write skips the flush and is not reported to the backend. RunTurn learns that the
    // turn was cancelled from the request context instead.
    if (w_.Write(line)) (void)w_.Flush();
  }

 private:
  std::mutex mu_;
  // Held by reference, so the emitter must not outlive the response writer.
  net::ResponseWriter& w_;
};

// The node's own settings for the model over what the request asked.
void ApplyModelConfig(const system::storage::PerModelConfig& cfg, provider::ChatOptions& o) {
  // Any value other than "on" or "off" leaves the request's choice standing.
  if (cfg.Thinking == "on") o.Think = true;
  if (cfg.Thinking == "off") o.Think = false;
  if (!cfg.ReasoningEffort.empty()) o.Effort = cfg.ReasoningEffort;
  // This replaces the request's value in both directions: with 4096 set here, a request for 2048
  // or for 8192 runs with 4096.
  if (cfg.NumCtx > 0) o.NumCtx = static_cast<int>(cfg.NumCtx);
  // Unlike the context size, this limit only lowers. With 2000 set here, a request for 4000 gets
  // 2000, one for 500 keeps 500, and one without a limit gets 2000.
  if (cfg.MaxOutput > 0 && (o.MaxTokens <= 0 || cfg.MaxOutput < o.MaxTokens))
    o.MaxTokens = static_cast<int>(cfg.MaxOutput);
}

void RunTurn(Server& s, net::ResponseWriter& w, net::Request& r, const mulp::Grant& grant, TurnRequest& t,
             runtimes::Resolved backend) {
  const std::string node = HostLabel(s.Daemon());
  // Headers must be set before WriteHeader sends them. The 200 goes out before the backend has
  // answered, so a later failure can no longer change the status and is told in an "err" frame.
  w.Headers().Set("Content-Type", "application/x-ndjson");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(net::kStatusOK);
  (void)w.Flush();
  FrameEmitter emit(w);
  const auto start = std::chrono::steady_clock::now();
  provider::ChatOptions o;
  o.Think = t.think;
  o.Effort = t.effort;
  o.NumCtx = t.num_ctx;
  o.MaxTokens = t.max_tokens;
  o.ResponseSchema = t.response_schema;
  // These callbacks capture the local emitter by reference, so the backend may call them only
  // while RunTurn is still running.
  o.OnToken = [&](const std::string& tok) { emit.Emit({.k = "tok", .t = tok}); };
  o.OnThink = [&](const std::string& tok) { emit.Emit({.k = "think", .t = tok}); };
  o.OnToolCall = [&](const std::string& tool, const provider::ArgMap& args) {
    emit.Emit({.k = "tool_call", .tool = tool, .args = nlohmann::json(args)});
  };
  o.OnToolResult = [&](const std::string& tool, const std::string& result) {
    emit.Emit({.k = "tool_result", .tool = tool, .result = result});
  };
  // Must follow the request's own values, because it overrides them. The settings are looked up
  // under the name the request used, while Chat gets the name that Resolve returned.
  ApplyModelConfig(system::storage::GetModelConfig(s.deps.data_dir, t.model), o);
  auto answer = backend.provider->Chat(r.ctx, backend.model, t.messages, t.tools, std::move(o));
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Tested before the answer, so a turn that fails because it was cancelled is logged as cancelled
  // and not as an inference error. No closing frame is written.
  if (r.ctx.Done()) {
    Logf(*s.activity, "node", "info", "remote turn cancelled by the caller: " + t.model);
    return;
  }
  if (!answer) {
    Logf(*s.activity, "node", "error", "remote inference failed on " + t.model + ": " + answer.error().Message());
    // The log line above keeps the full error text; the caller gets only what SafeRemoteReason
    // makes of it.
    emit.Emit({.k = "err", .node = node, .detail = SafeRemoteReason(answer.error().Message())});
    return;
  }
  // An uncancelled stream is closed by one frame, this one or "err". It carries the answer's
  // content and tool calls besides the tokens already streamed, and ms runs from just after the
  // headers were sent until Chat returned.
  emit.Emit({.k = "done",
             .content = answer->Content,
             .tool_calls = answer->ToolCalls,
             .prompt_tokens = answer->PromptTokens,
             .completion_tokens = answer->CompletionTokens,
             .done_reason = answer->DoneReason,
             .node = node,
             .ms = ms});
  Logf(*s.activity, "node", "info", "remote turn done: grant=" + grant.id + " model=" + t.model);
}

}  // namespace

// Each refusal that needs its own status, such as 400, 403 or 502, has to come before RunTurn,
// which commits the reply to 200 straight away.
net::Handler NodeInferHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    auto gate = MulpGate(*s, w, r, mulp::kTierInfer, true);
    if (!gate.ok) return;
    TurnRequest t = DecodeTurn(gate.body);
    if (!SameModel(*s, w, gate, t.model)) return;
    const std::string& model = gate.model;
    // A prompt of blanks alone does not count, but a real one is passed on untrimmed. This must
    // precede the next check, which would otherwise refuse a request that has only a prompt.
    if (t.messages.empty() && !base::TrimSpace(t.prompt).empty())
      t.messages.push_back({.Role = "user", .Content = t.prompt});
    if (model.empty() || t.messages.empty()) return net::Error(w, "model and messages are required", 400);
    // A lent turn runs here; forwarding it would lend this node's own links to a third machine.
    if (model.starts_with("node:")) {
      return Refuse(w, 400, "one_hop_only", t.model, HostLabel(s->Daemon()),
                    "a node does not forward turns to another node — pick that node directly");
    }
    // The model list merely withholds these names and a caller can still send one, so the sharing
    // switch is tested again for each turn.
    if (IsCLIHarness(t.model) && !s->settings().cluster_share_harnesses) {
      Logf(*s->activity, "node", "warn", "remote CLI harness refused (not shared by this node): " + t.model);
      return Refuse(w, 403, "harness_not_shared", t.model, HostLabel(s->Daemon()), kHarnessText);
    }
    auto resolver = s->cluster.backends.Resolver(s->store, s->deps.env, ConfiguredModelURL(s->settings(), s->deps.env));
    auto backend = resolver->Resolve(r.ctx, t.model);
    if (!backend) {
      Logf(*s->activity, "node", "error", "remote resolve failed for " + t.model + ": " + backend.error().Message());
      return Refuse(w, 502, "inference_failed", t.model, HostLabel(s->Daemon()),
                    SafeRemoteReason(backend.error().Message()));
    }
    RunTurn(*s, w, r, gate.grant, t, std::move(*backend));
  };
}

// ---- vision ----

namespace {

// Expects the bare type without parameters. Every type not listed, image/png among them, gets
// .png.
std::string ExtensionFor(std::string_view mime) {
  if (mime == "image/bmp") return ".bmp";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/webp") return ".webp";
  return ".png";
}

// Removes the staged image on every way out of the request.
struct StagedFile {
  fs::path path;
  ~StagedFile() {
    // With an error code, remove reports failure without throwing, which matters in a destructor.
    // An empty path means nothing was staged.
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

struct VisionRequest {
  std::string model, prompt, image_b64, think;
  // Zero means not asked for; ServeNodeVision passes these on only when they are above zero.
  int64_t max_tokens = 0, thinking_max_tokens = 0;
};

// Whatever does not decode stays at its default. An unreadable body thus has no image and ends as
// image_required, if it gets past the gate.
VisionRequest DecodeVision(std::string_view body) {
  VisionRequest v;
  auto doc = base::json::ParseObject(body);
  if (!doc) return v;
  base::json::Get(*doc, "model", v.model);
  base::json::Get(*doc, "prompt", v.prompt);
  base::json::Get(*doc, "image_b64", v.image_b64);
  base::json::Get(*doc, "think", v.think);
  base::json::Get(*doc, "max_tokens", v.max_tokens);
  base::json::Get(*doc, "thinking_max_tokens", v.thinking_max_tokens);
  return v;
}

// Returns the status and reply for the handler to write. The request is checked in full before
// anything touches the disk. Once the tool has run the status is 200, even when its result holds
// an "error", so a caller has to look at the body as well.
std::pair<int, Json> ServeNodeVision(brelm::tools::vision::Handler& tool, const std::string& root,
                                     const auth::Creds& creds, const VisionRequest& v, const std::string& node,
                                     const brainlog::Log& log) {
  auto refusal = [&](int status, std::string_view code, std::string detail) {
    Json j = Json::object();
    j["error"] = code;
    j["model"] = v.model;
    j["node"] = node;
    j["detail"] = std::move(detail);
    return std::pair{status, j};
  };
  const std::string model(base::TrimSpace(v.model));
  if (base::TrimSpace(v.image_b64).empty()) {
    return refusal(400, "image_required", "image_b64 (the image bytes, base64) is required");
  }
  if (model.starts_with("node:")) {
    return refusal(400, "one_hop_only", "a node does not forward vision to another node — pick that node directly");
  }
  if (IsCLIHarness(model) && !creds.cluster_share_harnesses) {
    Logf(log, "node", "warn", "remote vision via a CLI harness refused (not shared by this node): " + v.model);
    return refusal(403, "harness_not_shared", std::string(kHarnessText));
  }
  auto bytes = base::Base64Decode(base::TrimSpace(v.image_b64));
  if (!bytes) return refusal(400, "image_undecodable", "image_b64 is not valid base64");
  // The type is detected from the decoded bytes; the request has no field that could claim one.
  const std::string mime = net::DetectContentType(*bytes);
  if (!mime.starts_with("image/")) {
    return refusal(400, "not_an_image", "the bytes do not look like an image (detected " + mime + ")");
  }
  if (root.empty()) {
    return refusal(503, "no_project_root",
                   "this node has no project root to stage the image in — set one under Settings");
  }
  const fs::path dir = fs::path(root) / ".tovrani-vision";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Owner-only access is set on each request, so a directory that already existed is tightened
  // too. It is skipped if creation failed, which lets the single test below report either step.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return refusal(500, "stage_failed", "cannot stage the image: " + ec.message());
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Declared at function level so that the image outlives the tool call, which is given only its
  // path, and is removed when the function returns.
  StagedFile staged;
  // Cuts off any parameter after a semicolon. Without one, find gives npos and substr keeps the
  // whole type.
  const fs::path file =
      dir / ("remote-" + std::to_string(ns) + ExtensionFor(base::TrimSpace(mime.substr(0, mime.find(';')))));
  if (auto st = base::WriteFileSync(file, *bytes, static_cast<fs::perms>(0600)); !st) {
    return refusal(500, "stage_failed", "cannot stage the image: " + st.error().Message());
  }
  staged.path = file;
  Json args = Json::object();
  // The tool's url argument carries the local path of the staged file.
  args["url"] = file.string();
  args["prompt"] = std::string(base::TrimSpace(v.prompt));
  // Optional arguments are left out when empty or zero, so the tool sees them as not given instead
  // of as blank values.
  if (!model.empty()) args["model"] = model;
  if (std::string think = base::ToLower(base::TrimSpace(v.think)); !think.empty()) args["think"] = think;
  if (v.max_tokens > 0) args["max_tokens"] = v.max_tokens;
  if (v.thinking_max_tokens > 0) args["thinking_max_tokens"] = v.thinking_max_tokens;
  // Set before the call, to the same root the image was staged under.
  tool.SetRoot(root);
  const auto start = std::chrono::steady_clock::now();
  Json result = tool.Handle("vision_analyze", args);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The lookups below and the node label need an object; indexing an array or a string by key
  // would throw.
  if (!result.is_object()) result = Json::object();
  if (result.contains("error")) {
    Logf(log, "node", "warn",
         fmt::format("remote vision ({}) failed after {}: {}", v.model, base::FormatDuration(took),
                     base::json::GetString(result, "error")));
  } else {
    Logf(log, "node", "info",
         fmt::format("remote vision ({}) answered in {}", base::json::GetString(result, "resolved_model"),
                     base::FormatDuration(took)));
  }
  // Added last, so it replaces any "node" the tool's own result may hold.
  result["node"] = node;
  return {200, result};
}

}  // namespace

net::Handler NodeVisionHandler(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    auto gate = MulpGate(*s, w, r, mulp::kTierInfer, true);
    if (!gate.ok) return;
    // Unlike a turn, a vision request may omit its model: both names are then empty, SameModel
    // passes, and the tool is called without a model argument.
    const VisionRequest v = DecodeVision(gate.body);
    if (!SameModel(*s, w, gate, v.model)) return;
    const std::string& model = gate.model;
    // A grant with a model list covers only requests that name one of its models.
    if (!gate.grant.models.empty() && model.empty()) {
      Logf(*s->activity, "node", "warn",
           "cluster call refused (vision without a model under a model-pinned grant) grant=" + gate.grant.id);
      return NodeRefused(w);
    }
    const auth::Creds creds = s->settings();
    auto tool = s->cluster.backends.Vision(s->store, s->deps.env, ConfiguredModelURL(creds, s->deps.env));
    // A project root of blanks alone is trimmed to empty, which ServeNodeVision answers with 503.
    auto [status, reply] = ServeNodeVision(*tool, std::string(base::TrimSpace(s->projectRoot())), creds, v,
                                           HostLabel(s->Daemon()), *s->activity);
    net::WriteJSON(w, status, reply);
  };
}

}  // namespace tovrani::live
