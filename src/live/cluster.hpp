#pragma once
// What the web server keeps for the cluster node routes: the grants store, the handshake's
// challenges and verified peers, the node's resolver and vision tool, the gate's fixed replies,
// the cleaning of failure texts sent to other machines, and this node's own names and port.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "brainlog/brainlog.hpp"
#include "brelm/tools/vision/vision.hpp"
#include "net/http.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtimes/runtimes.hpp"
#include "security/mulp/mulp.hpp"
#include "security/netacl/netacl.hpp"
#include "security/peer/peer.hpp"

namespace tovrani::live {

// One caller that completed the handshake.
struct verifiedPeer {
  std::string identity;
  std::string mode;
  std::chrono::system_clock::time_point verified_at;
};

// Peers that completed the handshake, by client address, kept 10 minutes; empty at start.
class VerifiedPeers {
 public:
  static constexpr std::chrono::minutes kKeep{10};
  // Stores the entry (replacing an older one for the address), then drops entries past 10 minutes.
  void Record(const std::string& addr, verifiedPeer p);
  // The entries at most 10 minutes old at now.
  std::map<std::string, verifiedPeer> Recent(std::chrono::system_clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, verifiedPeer> peers_;
};

// A remote error text with credentials replaced by "[redacted]" and links and addresses of
// private endpoints by "[internal endpoint]"; public links keep only their host.
std::string RedactRemoteError(std::string_view text);
// Empty, loopback, private, link-local and tailnet addresses, and names without a dot.
bool IsPrivateHost(std::string_view host);

// The text a peer gets for a failure on this node: credentials and internal endpoints
// redacted, a blank text replaced by a sentence, at most 400 bytes and "…".
std::string SafeRemoteReason(std::string_view text);

// The largest body a cluster call may carry.
inline constexpr std::size_t kClusterBodyCap = 32u << 20;
// The bytes of cluster call bodies read at once: two of the largest.
inline constexpr std::size_t kClusterBodiesInFlight = 2 * (kClusterBodyCap + 1);

// The bytes of request bodies being read at once. A read takes its share before it starts and
// gives it back when its body is checked, so concurrent large bodies wait for each other
// instead of growing memory past the total.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}

  // Bytes held until it goes.
  class Share {
   public:
    Share(BodyBudget* b, std::size_t n) : budget_(b), n_(n) {}
    Share(Share&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(o.n_) {}
    Share& operator=(Share&&) = delete;
    ~Share() {
      if (budget_) budget_->Give(n_);
    }

   private:
    BodyBudget* budget_;
    std::size_t n_;
  };

  // A share of n bytes (of the whole total when n is more), once they are free; nullopt when
  // ctx ends or wait passes first.
  std::optional<Share> Take(std::size_t n, const base::Context& ctx, std::chrono::milliseconds wait);
  std::size_t InUse() const;

 private:
  void Give(std::size_t n);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const std::size_t total_;
  std::size_t used_ = 0;
};
// The 21-byte 404 of a switched-off node, and the one 403 of every refused check.
inline constexpr std::string_view kNodeOffBody = R"({"error":"not_found"})";
inline constexpr std::string_view kNodeRefusedBody =
    R"({"error":"refused","hint":"this device or token is not permitted here"})";
void NodeOff(net::ResponseWriter& w);
void NodeRefused(net::ResponseWriter& w);
// "tailnet" or "custom"; an empty or unknown cluster_mode is the closed "custom".
std::string ClusterMode(const auth::Creds& creds);
// The custom mode's device check: this device, or a caller an allowed_devices entry names.
bool DeviceAllowedForCluster(const security::netacl::Caller& caller, const auth::Creds& creds,
                             const security::netacl::Options& daemon);
// The name this node gives itself in replies to peers.
std::string HostLabel(const security::netacl::Options& daemon);
// Whether a model runs on a command-line agent ("claude-cli", "codex-cli", "gemini-cli").
bool IsCLIHarness(std::string_view model);
// The catalogue names a grant may see (all of them without a grant or a model list).
std::vector<std::string> FilterToGrant(const std::vector<std::string>& models, const security::mulp::Grant* grant);
// TOVRANI_MODEL_URL, else ollama_url, without trailing "/"; else the local Ollama address.
std::string ConfiguredModelURL(const auth::Creds& creds, const base::env::Vars& env);

// The web server's port as peers reach it: TOVRANI_PORT trimmed, else "8810".
std::string TovraniPortString(const base::env::Vars& env);
// This machine's own names and addresses, so the peer catalogue skips it.
std::vector<std::string> SelfIdentifiers(const auth::Creds& creds, const security::netacl::Options& daemon);

// The grants store of the web server, opened once on first use; a failed open is kept for the
// life of the process (every cluster call is refused until a restart with a good file).
class GrantsHolder {
 public:
  // Seals are made and checked with the device key of the store's settings.
  // A failed open is written to log.
  base::Result<std::shared_ptr<security::mulp::Store>> Get(const auth::Store& settings, const brainlog::Log& log);

 private:
  std::once_flag once_;
  std::shared_ptr<security::mulp::Store> store_;
  base::Error err_;
};

// The node's model resolver and vision tool, each built once on first use from the data folder
// and the model server's address at that moment (a change applies after a restart).
class NodeBackends {
 public:
  // The user's llama-server and model files, which "gguf:" models are looked up in.
  std::shared_ptr<const runtime::local::Configured> local = std::make_shared<runtime::local::Configured>();
  // The web server's peer catalogs, which the resolver reads peer models' cards from; null: the
  // resolver's own.
  std::shared_ptr<runtimes::Peers> peers;
  // Where those models' llama-servers run (the web server's, which serve shares with its engine);
  // null: the resolver's own.
  std::shared_ptr<runtime::local::Servers> servers;

  std::shared_ptr<runtimes::Resolver> Resolver(const auth::Store& settings, const base::env::Vars& env,
                                               const std::string& model_url) const;
  std::shared_ptr<brelm::tools::vision::Handler> Vision(const auth::Store& settings, const base::env::Vars& env,
                                                        const std::string& model_url) const;

 private:
  mutable std::once_flag resolver_once_, vision_once_;
  mutable std::shared_ptr<runtimes::Resolver> resolver_;
  mutable std::shared_ptr<brelm::tools::vision::Handler> vision_;
};

// What the cluster routes of one web server share.
struct ClusterState {
  GrantsHolder grants;
  // The bodies the node gate reads at once, and how long a read waits for its share.
  BodyBudget bodies{kClusterBodiesInFlight};
  std::chrono::milliseconds body_wait{30000};
  security::peer::Challenger challenges;
  VerifiedPeers verified;
  NodeBackends backends;
};

}  // namespace tovrani::live
