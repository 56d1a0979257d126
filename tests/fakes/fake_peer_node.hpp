#pragma once
// A fake cluster peer for tests: the three node routes (/api/node/models, /api/node/infer,
// /api/node/vision) on a loopback HTTP server. It issues one grant token and admits a request
// only when its proof headers check out: the grant id, a time stamp within 90 seconds, a nonce
// not seen before, and an Ed25519 signature of the canonical request under the grant's public
// key. The canonical request is built here on its own, not by the signing code under test.
// Refusals answer 403 {"error":"refused",...} as a real node does.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "net/server.hpp"

namespace tovrani::fakes {

class FakePeerNode {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string body;
    std::string grant, nonce, ts, proof, content_type, user_agent;
    bool admitted = false;
    std::string refusal;  // why the proof was refused
  };

  static base::Result<std::unique_ptr<FakePeerNode>> Start();
  ~FakePeerNode();

  // The token the node's owner issued ("mulp_<grant id>.<seed>").
  const std::string& Token() const { return token_; }
  const std::string& GrantID() const { return grant_id_; }
  // "127.0.0.1:<port>"
  std::string Host() const;

  // Reply of the models route (status 200 and this object).
  void SetModels(nlohmann::json body);
  // Lines of the infer stream, each written and flushed on its own; or a refusal.
  void SetInferLines(std::vector<std::string> lines);
  void SetInferStatus(int status, std::string body);
  // Reply of the vision route; until set, it echoes the request body as {"echo": body}.
  void SetVisionReply(int status, std::string body);

  std::vector<Seen> Requests() const;
  int Count(const std::string& path) const;

 private:
  FakePeerNode() = default;
  void Serve(net::ResponseWriter& w, net::Request& r);
  // Empty when the proof verifies; else the reason.
  std::string Verify(const Seen& s);

  std::string token_, grant_id_, public_key_;
  net::Server server_;

  mutable std::mutex mu_;
  std::set<std::string> nonces_;
  std::vector<Seen> seen_;
  nlohmann::json models_ = nlohmann::json::object();
  std::vector<std::string> lines_;
  int infer_status_ = 200;
  std::string infer_body_;
  std::optional<std::pair<int, std::string>> vision_;
};

}  // namespace tovrani::fakes
