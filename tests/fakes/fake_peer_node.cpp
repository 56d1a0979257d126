/*
 * Serves the node routes on a loopback port and lets a request through only when its signed proof
 * headers verify. Start creates the key, grant and token before it listens; Serve then turns each
 * request into a Seen, has Verify judge it, records it whether admitted or not, and answers from
 * the configured replies. The setters, the readers and Serve share that state under mu_.
 */
#include "fakes/fake_peer_node.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "base/crypto.hpp"
#include "base/strings.hpp"

namespace tovrani::fakes {
namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Refuse(net::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  (void)w.Write("{\"error\":\"refused\",\"hint\":\"this device or token is not permitted here\"}\n");
}

}  // namespace

base::Result<std::unique_ptr<FakePeerNode>> FakePeerNode::Start() {
  std::unique_ptr<FakePeerNode> n(new FakePeerNode());
  std::string seed = base::RandomBytes(32);
  auto pub = base::Ed25519PublicKey(seed);
  if (!pub) return std::unexpected(pub.error());
  n->public_key_ = *pub;
  n->grant_id_ = base::RandomHex(8);
  // The token carries the seed the signing key comes from, so its holder can sign requests, while
  // Verify needs only the public key.
  n->token_ = "mulp_" + n->grant_id_ + "." + base::Base64UrlEncode(seed);
  // The raw pointer stays valid when the unique_ptr moves to the caller, because the node itself
  // does not move.
  n->server_.handler = [node = n.get()](net::ResponseWriter& w, net::Request& r) { node->Serve(w, r); };
  if (auto st = n->server_.Listen("127.0.0.1:0"); !st) return std::unexpected(st.error());
  if (auto st = n->server_.Start(); !st) return std::unexpected(st.error());
  return n;
}

// Stops the server while the mutex and tables its handler uses still exist.
FakePeerNode::~FakePeerNode() { server_.Stop(); }

std::string FakePeerNode::Host() const { return server_.Addr(); }

void FakePeerNode::SetModels(nlohmann::json body) {
  std::lock_guard lk(mu_);
  models_ = std::move(body);
}

void FakePeerNode::SetInferLines(std::vector<std::string> lines) {
  std::lock_guard lk(mu_);
  lines_ = std::move(lines);
  // Serve streams lines only while the status is 200, so this also lifts an earlier
  // SetInferStatus.
  infer_status_ = 200;
}

void FakePeerNode::SetInferStatus(int status, std::string body) {
  std::lock_guard lk(mu_);
  infer_status_ = status;
  infer_body_ = std::move(body);
}

void FakePeerNode::SetVisionReply(int status, std::string body) {
  std::lock_guard lk(mu_);
  vision_ = std::pair{status, std::move(body)};
}

std::vector<FakePeerNode::Seen> FakePeerNode::Requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

int FakePeerNode::Count(const std::string& path) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& s : seen_) n += s.path == path ? 1 : 0;
  return n;
}

std::string FakePeerNode::Verify(const Seen& s) {
  if (s.grant != grant_id_) return "unknown grant";
  if (s.nonce.empty() || s.proof.empty()) return "malformed";
  char* end = nullptr;
  long long ts = std::strtoll(s.ts.c_str(), &end, 10);
  // The number must fill the whole header: "12x" leaves end at the x and is refused. An empty
  // string leaves end at the terminator, hence its own check.
  if (s.ts.empty() || *end != '\0') return "bad timestamp";
  // The window is inclusive both ways: at 1000, stamps 910 to 1090 pass and 909 fails.
  if (std::llabs(Now() - ts) > 90) return "timestamp outside the window";
  {
    std::lock_guard lk(mu_);
    // insert reports false for a pair already present. The nonce is spent before the signature is
    // checked, so a request with a bad signature uses it up too.
    if (!nonces_.insert(s.grant + '\0' + s.nonce).second) return "nonce reused";
  }
  std::string method;
  for (char c : base::TrimSpace(s.method)) method += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The signer must build these same bytes: upper-case method, path, hash of the body, the time
  // stamp reprinted from its number, and the nonce, joined by newlines in this order.
  std::string canonical = "tovrani-mulp-request-v1\n" + method + "\n" + s.path + "\n" + base::Sha256Hex(s.body) + "\n" +
                          std::to_string(ts) + "\n" + s.nonce;
  auto sig = base::Base64UrlDecode(s.proof);
  if (!sig || s.proof.find('=') != std::string::npos) return "proof is not unpadded base64url";
  if (!base::Ed25519Verify(public_key_, canonical, *sig)) return "signature does not verify";
  return "";
}

void FakePeerNode::Serve(net::ResponseWriter& w, net::Request& r) {
  Seen s;
  s.method = r.method;
  s.path = r.path;
  s.body = r.ReadAll().value_or("");
  s.grant = std::string(base::TrimSpace(r.header.Get("X-Tovrani-Grant")));
  s.nonce = std::string(base::TrimSpace(r.header.Get("X-Tovrani-Nonce")));
  s.ts = std::string(base::TrimSpace(r.header.Get("X-Tovrani-Ts")));
  s.proof = std::string(base::TrimSpace(r.header.Get("X-Tovrani-Proof")));
  s.content_type = r.header.Get("Content-Type");
  s.user_agent = r.header.Get("User-Agent");
  s.refusal = Verify(s);
  s.admitted = s.refusal.empty();
  nlohmann::json models;
  std::vector<std::string> lines;
  int infer_status;
  std::string infer_body;
  std::optional<std::pair<int, std::string>> vision;
  {
    // Copying the replies under the lock gives this request one consistent set and lets the writes
    // below run without blocking the setters.
    std::lock_guard lk(mu_);
    seen_.push_back(s);
    models = models_;
    lines = lines_;
    infer_status = infer_status_;
    infer_body = infer_body_;
    vision = vision_;
  }
  if (!s.admitted) return Refuse(w);

  if (r.path == "/api/node/models" && r.method == "GET") {
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(models.dump());
    return;
  }
  if (r.path == "/api/node/infer" && r.method == "POST") {
    if (infer_status != 200) {
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(infer_status);
      (void)w.Write(infer_body);
      return;
    }
    w.Headers().Set("Content-Type", "application/x-ndjson");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    for (const auto& line : lines) {
      // A failed write or flush ends the stream early, and the remaining lines are dropped.
      if (!w.Write(line + "\n") || !w.Flush()) return;
    }
    return;
  }
  if (r.path == "/api/node/vision" && r.method == "POST") {
    w.Headers().Set("Content-Type", "application/json");
    if (vision) {
      w.WriteHeader(vision->first);
      (void)w.Write(vision->second);
      return;
    }
    (void)w.Write(nlohmann::json{{"echo", s.body}}.dump());
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(404);
  (void)w.Write("{\"error\":\"not_found\"}");
}

}  // namespace tovrani::fakes
