// nodes: this machine's cluster state, the identity handshake against another machine, the
// grant tokens other machines issued to this one, and signed calls to their node routes.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"
#include "cmd/cmd.hpp"
#include "cmd/serve.hpp"
#include "net/http_client.hpp"
#include "net/line_reader.hpp"
#include "runtimes/node.hpp"
#include "runtimes/peers.hpp"
#include "security/mulp/mulp.hpp"
#include "security/netacl/netacl.hpp"

namespace tovrani::cmd {

namespace {

namespace mulp = security::mulp;
using base::json::Json;
using base::json::Object;

// Replies are capped by purpose: 64 KiB for the status and handshake exchanges, 8 MiB for a model
// list, 1 MiB for the text of a refused turn. The caps keep a peer's answer from growing this
// process without bound.
constexpr std::size_t kSmallReply = 64u << 10;
constexpr std::size_t kModelsReply = 8u << 20;
constexpr std::size_t kRefusalReply = 1u << 20;

// Built once, on the first call, and returned by reference. The text has no closing newline, so
// callers that print it add their own.
const std::string& NodesUsage() {
  static const std::string text =
      "usage: tovrani nodes <command> [--json]\n"
      "\n"
      "  status                      this box's cluster settings and verified peers\n"
      "  verify <host>               run the identity handshake against another Tovrani\n"
      "\n"
      "  token  <host> <mulp_…>      remember a cluster token that peer issued you\n"
      "  models <host>               what that peer can run                 (needs: observe)\n"
      "  ask    <host> <model> <…>   run one turn on that peer              (needs: infer)\n"
      "\n"
      "The token stays on this machine. Every request carries a SIGNATURE bound to its\n"
      "method, path, body, a timestamp and a single-use nonce — never the token itself.";
  return text;
}

// The flush matters for nodes ask: tokens come without line ends, and without it they would sit in
// the stdio buffer instead of showing as they arrive.
void Out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// A variable that is unset or holds just blanks falls back to 8810. Peers are dialled on this same
// port when the host was typed without one.
std::string TovraniPort() {
  std::string p(base::TrimSpace(base::env::GetOr("TOVRANI_PORT")));
  return p.empty() ? "8810" : p;
}

std::string BaseAddress(std::string_view host) {
  std::string h(host);
  if (h.find(':') == std::string::npos) h += ":" + TovraniPort();
  return "http://" + h;
}

// The body serves field lookups; raw keeps the text as it came, because nodesStatus parses it
// again to print the keys in their sent order.
struct Reply {
  int status = 0;
  Json body = Json::object();  // anything that is not an object reads as empty
  std::string raw;
};

// Fails just when no response was obtained. An HTTP error status is still a success here, so
// callers must look at status themselves before they trust the body.
base::Result<Reply> Exchange(net::ClientRequest req) {
  net::Client client;
  client.timeout = std::chrono::seconds(8);
  auto resp = client.Do(base::Context::Background(), std::move(req));
  if (!resp) return base::Fail(resp.error());
  Reply out;
  out.status = resp->status;
  // The read stops at 64 KiB. A JSON object cut off at that point no longer parses, so body stays
  // an empty object while raw holds what was read.
  out.raw = resp->ReadUpTo(kSmallReply);
  if (auto obj = base::json::ParseObject(out.raw)) out.body = std::move(*obj);
  resp->Close();
  return out;
}

// Sets no method, so the request goes out with ClientRequest's default. It carries no credentials,
// which suits the challenge step: this machine has not proved anything to the peer yet.
base::Result<Reply> nodesGet(const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  return Exchange(std::move(req));
}

base::Result<Reply> nodesPost(const std::string& url, const Json& body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = base::json::Marshal(body);
  req.header.Set("Content-Type", "application/json");
  return Exchange(std::move(req));
}

// Calls this machine's own server, not a peer, with the local access token as a bearer header. The
// host has to match where that server listens: the tailnet address when the mode is "tailscale"
// and an address is stored, otherwise loopback.
base::Result<Reply> nodesGetAuthed(const std::string& path) {
  const auth::Creds c = auth::Load();
  std::string host = "127.0.0.1";
  const std::string ts_ip(base::TrimSpace(c.tailscale_ip));
  if (!ts_ip.empty() && base::EqualFold(base::TrimSpace(c.network_mode), "tailscale")) host = ts_ip;
  net::ClientRequest req;
  // The port in the address is taken from what ServedAddr returns, not straight from TOVRANI_PORT;
  // the configured port just goes in as part of its argument.
  req.url = "http://" + host + ":" + PortFromAddr(ServedAddr(host + ":" + TovraniPort())) + path;
  req.header.Set("Authorization", "Bearer " + c.api_token);
  return Exchange(std::move(req));
}

// Prepares a request for a peer's node route without sending it. The token is looked up under the
// normalised host, while the URL uses the host as typed, so a port given on the command line is
// kept. A missing or malformed token ends the call here, before any network traffic.
base::Result<net::ClientRequest> buildSignedRequest(const std::string& host, const std::string& method,
                                                    const std::string& path, const std::string& body) {
  const std::string norm = runtimes::NormalisePeerHost(host);
  const std::string token = runtimes::loadPeerToken(auth::DataDir(), norm, base::secret::KeyPath());
  if (token.empty()) return base::Failf("no cluster token for {} — run: tovrani nodes token {} <mulp_…>", norm, norm);
  auto parts = mulp::SplitSecret(token);
  if (!parts) return base::Failf("the stored token for {} is malformed", norm);
  // Sixteen fresh random bytes per request, so two identical calls still carry different proofs.
  // If the system cannot supply them the request is abandoned; there is no fallback to a weaker
  // nonce.
  auto raw = base::TryRandomBytes(16);
  if (!raw) return base::Fail(raw.error());
  const std::string nonce = base::Base64UrlEncode(*raw);
  const int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The signature covers method, path, body, timestamp and nonce, and the same five values are
  // sent below. Changing one of them after this line, such as reformatting the JSON body or adding
  // a query to the path, would make the proof no longer match the request.
  auto proof = mulp::Sign(token, method, path, body, ts, nonce);
  if (!proof) return base::Fail(proof.error());
  net::ClientRequest req;
  req.method = method;
  req.url = BaseAddress(host) + path;
  req.body = body;
  req.header.Set("Content-Type", "application/json");
  // Just the grant id part of the token is sent, which names the grant; the key part goes into
  // Sign and does not appear in a header.
  req.header.Set(mulp::kHeaderGrant, parts->grant_id);
  req.header.Set(mulp::kHeaderNonce, nonce);
  req.header.Set(mulp::kHeaderTs, std::to_string(ts));
  req.header.Set(mulp::kHeaderProof, *proof);
  return req;
}

// Turns a refused peer call into one message for the user. It serves both nodesModels and
// nodesAsk, so the wording has to fit either call.
std::string explain(const std::string& host, int status, std::string_view body) {
  const std::string norm = runtimes::NormalisePeerHost(host);
  const Json doc = base::json::ParseObject(body).value_or(Json::object());
  // This pointer refers into doc, so doc must stay alive until the switch is done. It is null when
  // the reply is not a JSON object or has no such field.
  const Json* detail = base::json::Field(doc, "detail");
  const std::string detail_text = detail && detail->is_string() ? detail->get<std::string>() : "";
  switch (status) {
    case 401:
      return norm +
             " answered with its ordinary sign-in challenge, so it has no cluster access to offer — that Tovrani is "
             "likely an older build. Update it, then switch on \"Let other computers use this one's models\" there.";
    case 403:
      // A reason given by the peer wins over the general checklist. A detail that is missing,
      // blank or not a string leaves d empty and falls through to the list.
      if (std::string d(base::TrimSpace(detail_text)); !d.empty()) return d;
      return "peer refused this request. It will not say which check failed, on purpose. Verify on " + norm +
             ":\n"
             "    · this device is on its allowed list (Settings ▸ Network Access)\n"
             "    · the token has not expired or been revoked (Cluster access ▸ tokens)\n"
             "    · the token's tier covers this call (observe = models, infer = ask)\n"
             "    · both machines' clocks are within ~90 seconds";
    case 404:
      return "peer answered 404 — cluster access is OFF on " + norm +
             " (Settings ▸ Network Access ▸ Cluster access), or this build has no cluster support";
    case 502:
      // The detail may be structured here. A string is shown without quotes, another JSON value as
      // its JSON text, and a missing one as "<nil>".
      return "the model failed ON the peer: " +
             (detail ? (detail->is_string() ? detail_text : detail->dump()) : "<nil>");
    default: return fmt::format("peer answered {}: {}", status, base::TrimSpace(body));
  }
}

// Asks the local server and prints its answer. A non-200 reply is an error even when its body
// parses, since the fields read below would then be absent.
int nodesStatus(bool json) {
  auto reply = nodesGetAuthed("/api/node/status");
  if (!reply) return Fail("nodes status: " + reply.error().Message());
  if (reply->status != 200) {
    return Fail(
        fmt::format("nodes status: local Tovrani answered {} — is it running, and is this box paired?", reply->status));
  }
  const Json& b = reply->body;
  if (json) {
    // Indented, with the keys in the order the instance sent them.
    const Object o = Object::Parse(reply->raw).value_or(Object());
    // If the 200 reply was not a JSON object, this prints an empty object and still returns 0.
    Out(o.MarshalIndent() + "\n");
    return 0;
  }
  const Json* peers = base::json::Field(b, "verified_peers");
  // A missing or non-array list counts as zero. The loop below dereferences peers and relies on
  // the count > 0 test to know that the pointer is valid.
  const std::size_t count = peers && peers->is_array() ? peers->size() : 0;
  // Lets a row print whatever the server sent: strings bare, other values as JSON text, and absent
  // keys as "<nil>" instead of failing the whole listing.
  auto text = [](const Json& o, std::string_view k) {
    const Json* v = base::json::Field(o, k);
    return v == nullptr ? std::string("<nil>") : v->is_string() ? v->get<std::string>() : v->dump();
  };
  std::string out =
      fmt::format("\n  cluster identity   {}\n", base::json::GetBool(b, "enabled") ? "ON" : "off (peers see 404)");
  out += fmt::format("  mode               {}\n", text(b, "mode"));
  out += fmt::format("  verified peers     {}\n", count);
  if (count > 0) {
    for (const auto& p : *peers)
      out += fmt::format("    {:<18} {:<10} {}\n", text(p, "ip"), text(p, "mode"), text(p, "identity"));
  }
  Out(out + "\n");
  return 0;
}

// Runs the handshake in two steps: fetch a nonce from the peer's challenge route, then post it
// back to its respond route, where the peer decides who is calling. No token is involved. Each
// outcome, good or bad, leaves through report, so JSON callers get an object even when the peer
// cannot be reached.
int nodesVerify(const std::string& host, bool json) {
  Object result;
  result.Add("peer", host);
  // Completes result, prints it and gives the return value, 0 for verified and 1 otherwise. It
  // appends to result, so it must run once per call, as the return on each path ensures.
  auto report = [&](bool verified, const std::string& mode, const std::string& summary) {
    result.Add("verified", verified).Add("mode", mode).Add("summary", summary);
    if (json) {
      Out(result.MarshalIndent() + "\n");
    } else {
      Out(fmt::format("\n  {}  {}\n  mode: {}\n\n", verified ? "✓ VERIFIED" : "✗ NOT VERIFIED", summary, mode));
    }
    return verified ? 0 : 1;
  };
  const std::string base = BaseAddress(host);
  auto ch = nodesGet(base + "/api/node/challenge");
  // The mode is "?" until the peer has named one, which happens with a 200 reply to the challenge.
  if (!ch) return report(false, "?", "cannot reach " + base + ": " + ch.error().Message());
  if (ch->status == 404) {
    return report(false, "?",
                  "peer answered 404 — cluster identity is OFF on that box (or it is not a Tovrani that has this "
                  "feature)");
  }
  if (ch->status != 200) return report(false, "?", fmt::format("peer answered {} to /api/node/challenge", ch->status));
  const std::string nonce = base::json::GetString(ch->body, "nonce");
  const std::string mode = base::json::GetString(ch->body, "mode");
  // Added before the mode is checked, so JSON output shows what the peer claimed even when that
  // value is then rejected.
  result.Add("peer_mode", mode);
  // Stops before the nonce is posted. A reply without a usable mode ends here too, so the messages
  // below deal with two modes only.
  if (mode != "custom" && mode != "tailnet") return report(false, mode, "peer reported an unknown mode " + mode);
  auto resp = nodesPost(base + "/api/node/respond", Json{{"nonce", nonce}});
  if (!resp) return report(false, mode, "respond failed: " + resp.error().Message());
  // A 404 means something else at this step. The challenge route has just answered 200, so the
  // feature is on and the refusal concerns this device.
  if (resp->status == 404) {
    std::string why = "peer refused us — in " + mode + " mode that means its tailscaled did not recognise this device";
    if (mode == "custom") why += ", or we are not on its allowed-devices list";
    return report(false, mode, why);
  }
  // Both conditions are needed: a 200 whose body does not say verified is reported as a failure by
  // the last return.
  if (resp->status == 200 && base::json::GetBool(resp->body, "verified")) {
    return report(true, mode,
                  fmt::format("peer {} accepted this device as {} (that identity comes from the peer's own tailnet "
                              "daemon)",
                              host, base::QuoteGo(base::json::GetString(resp->body, "identity"))));
  }
  return report(false, mode,
                fmt::format("peer answered {} to /api/node/respond without verifying this device", resp->status));
}

// This machine's names: tailscale_ip, then the tailnet's entry for this device.
std::vector<std::string> localIdentifiers() {
  std::vector<std::string> ids;
  if (std::string ip(base::TrimSpace(auth::Load().tailscale_ip)); !ip.empty()) ids.push_back(ip);
  auto [peers, ok] = security::netacl::Peers(TailnetDaemon(base::env::Vars{}));
  for (const auto& p : peers) {
    // When the daemon query did not succeed its list is ignored, leaving at most the stored
    // address. Entries for other devices are skipped, as including them would make nodesToken
    // refuse real peers as if they were this machine.
    if (!ok || !p.self) continue;
    for (const auto* v : {&p.identity, &p.hostname, &p.dns_name}) {
      if (!v->empty()) ids.push_back(*v);
    }
    ids.insert(ids.end(), p.ips.begin(), p.ips.end());
  }
  return ids;
}

// Checks run before anything is written: first that the token splits into its id and key, then
// that the host is not this machine. The peer is not contacted, so a stored token may still be
// refused when it is first used.
int nodesToken(const std::string& host, const std::string& token) {
  if (!mulp::SplitSecret(token))
    return Fail("that does not look like a Tovrani cluster token (expected mulp_<id>.<key>)");
  const std::string norm = runtimes::NormalisePeerHost(host);
  if (runtimes::IsSelfHost(norm, localIdentifiers())) {
    return Fail(
        "that is THIS machine — a node you are standing on is not a node you reach. Its models are already in your "
        "picker.");
  }
  auto peers = std::make_shared<runtimes::Peers>();
  if (auto st =
          peers->AddPeerToken(auth::DataDir(), host, std::string(base::TrimSpace(token)), base::secret::KeyPath());
      !st) {
    return Fail("could not save: " + st.error().Message());
  }
  Out(fmt::format(
      "\n  ✓ token stored for {}\n  it never leaves this machine — requests carry a signature, not the token\n\n",
      norm));
  return 0;
}

int nodesModels(const std::string& host, bool json) {
  // The empty string is signed as the body, matching a GET that sends none.
  auto req = buildSignedRequest(host, "GET", "/api/node/models", "");
  if (!req) return Fail(req.error().Message());
  net::Client client;
  // Far longer than the 8 seconds Exchange allows, which is one reason this call uses its own
  // client; the other is the larger reply cap.
  client.timeout = std::chrono::seconds(120);
  auto resp = client.Do(base::Context::Background(), std::move(*req));
  if (!resp) return Fail(resp.error().Message());
  const std::string body = resp->ReadUpTo(kModelsReply);
  resp->Close();
  if (resp->status != 200) return Fail(explain(host, resp->status, body));
  if (json) {
    // JSON mode passes the peer's text through untouched, so the models keep the peer's order. The
    // sorting below affects the readable listing alone.
    Out(body + "\n");
    return 0;
  }
  const Json doc = base::json::ParseObject(body).value_or(Json::object());
  std::vector<std::string> models;
  base::json::Get(doc, "models", models);
  // Sorted so that repeated runs list the models in the same order whatever order the peer used.
  std::sort(models.begin(), models.end());
  std::string out = fmt::format("\n  {} can run {} model(s):\n\n", base::json::GetString(doc, "node"), models.size());
  for (const auto& m : models) out += "    " + m + "\n";
  out +=
      fmt::format("\n  run one:  tovrani nodes ask {} <model> \"your prompt\"\n\n", runtimes::NormalisePeerHost(host));
  Out(out);
  return 0;
}

// One turn's stream as it arrives: tokens printed at once, the done frame kept.
struct AskStream {
  std::string host, model;
  bool json = false;
  std::string answer, node, err;
  int64_t ms = 0;
  bool any_tok = false, finished = false, failed = false;

  // Applies one frame, chosen by its "k" field. Kinds not named here change nothing, so a peer may
  // send others without breaking the turn.
  void Frame(const Json& f) {
    const std::string k = base::json::GetString(f, "k");
    if (k == "err") {
      failed = true;
      err = base::json::GetString(f, "detail");
    } else if (k == "tok") {
      const std::string t = base::json::GetString(f, "t");
      // The text is collected in both modes: JSON output needs it whole at the end, and a
      // non-empty answer tells the done branch that tokens were received.
      answer += t;
      if (!json) {
        // The heading waits for the first token, so a turn that fails before producing text prints
        // no heading. any_tok must be set after this test, or the heading would never appear.
        if (!any_tok) Out(fmt::format("\n  ── {} on {} ──\n\n", model, host));
        Out(t);
      }
      any_tok = true;
    } else if (k == "tool_call" && !json) {
      Out(fmt::format("\n  [{} ran {}]\n", host, base::json::GetString(f, "tool")));
    } else if (k == "done") {
      node = base::json::GetString(f, "node");
      ms = base::json::GetInt(f, "ms");
      const std::string content = base::json::GetString(f, "content");
      // The done frame may repeat the full answer. With tokens "Hel" and "lo" already joined, its
      // content "Hello" is ignored; with no tokens, that content becomes the answer.
      if (!content.empty() && answer.empty()) answer = content;
      finished = true;
    }
  }

  // Reads frames until the stream ends, a line does not decode or an err frame came.
  void ReadAll(const net::ClientResponse& resp) {
    net::LineReader lines(resp.body, 64u << 10, kModelsReply);
    while (!failed) {
      auto line = lines.Next();
      if (!line || !line->has_value()) return;
      if (base::TrimSpace(**line).empty()) continue;
      auto frame = base::json::ParseObject(**line);
      if (!frame) return;
      Frame(*frame);
    }
  }
};

// Returns 0 only if a done frame arrived and no err frame did. Text already printed stays on
// screen when the turn fails later.
int nodesAsk(const std::string& host, const std::string& model, const std::string& prompt, bool json) {
  // Json::array makes messages a list even with its single entry. For model "m" and prompt "hi"
  // the body is {"messages":[{"content":"hi","role":"user"}],"model":"m"}, whatever the key order.
  Json body = {{"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})}};
  // Taken before signing and connecting, so the round trip figure covers the whole exchange. The
  // steady clock keeps it right if the system time is changed during a long turn.
  const auto start = std::chrono::steady_clock::now();
  auto req = buildSignedRequest(host, "POST", "/api/node/infer", base::json::Marshal(body));
  if (!req) return Fail(req.error().Message());
  net::Client client;  // no time limit: the turn takes as long as it takes
  auto resp = client.Do(base::Context::Background(), std::move(*req));
  if (!resp) return Fail(resp.error().Message());
  if (resp->status != 200) {
    const std::string text = resp->ReadUpTo(kRefusalReply);
    resp->Close();
    return Fail(explain(host, resp->status, text));
  }
  AskStream turn{.host = host, .model = model, .json = json};
  turn.ReadAll(*resp);
  resp->Close();
  if (turn.failed) {
    Out("\n");
    return Fail("the model failed ON the peer: " + turn.err);
  }
  const int64_t round =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (json) {
    Object o;
    // An empty model together with ms 0 marks an unfinished turn for JSON readers, who also get a
    // non-zero exit from the check at the end.
    o.Add("text", turn.answer).Add("model", turn.finished ? model : "").Add("node", turn.node).Add("ms", turn.ms);
    Out(o.Marshal() + "\n");
  } else {
    // Without tokens nothing has been shown yet, so the heading and the answer taken from the done
    // frame are printed together here. Otherwise the text is already on screen and just the
    // timings follow.
    if (!turn.any_tok) Out(fmt::format("\n  ── {} on {} ──\n\n{}", model, turn.node, base::TrimSpace(turn.answer)));
    Out(fmt::format("\n\n  {}ms remote, {}ms round trip\n\n", turn.ms, round));
  }
  // A stream cut before its last frame is an incomplete answer, not a success.
  if (!turn.finished) return Fail(host + " ended the turn without finishing it — the answer is incomplete");
  return 0;
}

}  // namespace

// The word counts mirror the checks in CmdNodes: one for verify and models, two for token, at
// least three for ask. A new subcommand or argument has to be changed in both places.
Syntax NodesSyntax() {
  const std::vector<std::string> json = {"--json"};
  return {.flags = {"-h", "-help", "--help"},
          .subs = {{"help", {}},
                   {"status", {.flags = json}},
                   {"verify", {.flags = json, .words = 1}},
                   {"token", {.flags = json, .words = 2}},
                   {"models", {.flags = json, .words = 1}},
                   {"ask", {.flags = json, .words = 3, .text = true}}},
          .usage = NodesUsage() + "\n"};
}

// Splits the words into subcommand, --json and positional arguments, then checks the count before
// calling a handler. That check is what makes the pos[0], pos[1] and pos[2] accesses below valid.
int CmdNodes(const Words& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "-help" || args[0] == "--help") {
    Out(NodesUsage() + "\n");
    return 0;
  }
  const std::string sub = args[0];
  bool json = false;
  Words pos;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The flag is recognised at any position after the subcommand and does not count as an
    // argument, so "models --json box" and "models box --json" are the same call.
    if (args[i] == "--json") {
      json = true;
    } else {
      pos.push_back(args[i]);
    }
  }
  auto usage_fail = [](std::string_view msg) { return Fail(std::string(msg) + "\n\n" + NodesUsage()); };
  if (sub == "status") return nodesStatus(json);
  if (sub == "verify") {
    if (pos.size() != 1) return usage_fail("nodes verify: exactly one <host[:port]> is required");
    return nodesVerify(pos[0], json);
  }
  if (sub == "token") {
    if (pos.size() != 2) return usage_fail("nodes token: <host> <mulp_…>");
    return nodesToken(pos[0], pos[1]);
  }
  if (sub == "models") {
    if (pos.size() != 1) return usage_fail("nodes models: exactly one <host[:port]> is required");
    return nodesModels(pos[0], json);
  }
  if (sub == "ask") {
    if (pos.size() < 3) return usage_fail("nodes ask: <host> <model> <prompt…>");
    // An unquoted prompt reaches this point as several words and is joined with single spaces:
    // "ask box m hello world" gives four positional words and the prompt "hello world".
    std::string prompt = pos[2];
    for (std::size_t i = 3; i < pos.size(); ++i) prompt += " " + pos[i];
    return nodesAsk(pos[0], pos[1], prompt, json);
  }
  return usage_fail("nodes: unknown subcommand " + sub);
}

}  // namespace tovrani::cmd
