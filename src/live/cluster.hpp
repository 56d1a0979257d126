#pragma once
// What the web server keeps for the cluster node routes: the table of verified peers, the
// cleaning of error texts that come back from other machines, the resolver for models served
// to or asked of peers, and this node's own names and port.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "base/error.hpp"
#include "runtimes/runtimes.hpp"
#include "security/mulp/mulp.hpp"

namespace tovrani::live {

// Peers that completed the handshake, by address; empty at start.
class VerifiedPeers {
 public:
  void Record(const std::string& addr, std::chrono::system_clock::time_point at);
  std::optional<std::chrono::system_clock::time_point> VerifiedAt(const std::string& addr) const;
  std::map<std::string, std::chrono::system_clock::time_point> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> peers_;
};
// The process-wide table.
VerifiedPeers& VerifiedPeerTable();

// A remote error text with credentials replaced by "[redacted]" and links and addresses of
// private endpoints by "[internal endpoint]"; public links keep only their host.
std::string RedactRemoteError(std::string_view text);
// Empty, loopback, private, link-local and tailnet addresses, and names without a dot.
bool IsPrivateHost(std::string_view host);

// The web server's port as peers reach it: TOVRANI_PORT trimmed, else "8810".
std::string TovraniPortString();
// This machine's own names and addresses, so the peer catalogue skips it.
std::vector<std::string> SelfIdentifiers(const auth::Creds& creds);
// The resolver for cluster models, built on first use.
std::shared_ptr<runtimes::Resolver> NodeResolver();

// The grants store of the web server, opened once on first use; a failed open is kept for the
// life of the process (every cluster call is refused until a restart with a good file).
class GrantsHolder {
 public:
  base::Result<std::shared_ptr<security::mulp::Store>> Get(const std::string& data_dir);

 private:
  std::once_flag once_;
  std::shared_ptr<security::mulp::Store> store_;
  base::Error err_;
};

// What the cluster routes of one web server share.
struct ClusterState {
  GrantsHolder grants;
};

}  // namespace tovrani::live
