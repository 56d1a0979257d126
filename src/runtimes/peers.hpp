#pragma once
// The peers' model lists (catalogs) in a cache held by a Peers object, the peer tokens file
// entries, which configured hosts are this machine, and the model cards this node publishes to
// its peers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/gofmt.hpp"
#include "base/taskgroup.hpp"
#include "ctxwin/settings.hpp"
#include "runtimes/node.hpp"
#include "system/storage/models.hpp"

namespace tovrani::runtimes {

// One peer's model list as this machine last saw it.
struct PeerCatalog {
  std::string Host;
  std::string Name;
  std::vector<std::string> Models;  // "node:<host>/<model>", sorted
  std::vector<std::string> Vision;
  std::vector<std::string> VisionUnknown;
  std::vector<std::string> VisionCLI;
  bool VisionWire = false;
  std::map<std::string, NodeModelCard> Cards;
  bool Reachable = false;
  std::string Error;
  int64_t CheckedAt = 0;  // Unix seconds of the last fetch
};
base::json::Object ToJSON(const PeerCatalog& c);

inline constexpr std::chrono::seconds kCatalogFresh{60};
inline constexpr std::chrono::seconds kPeerFetchLimit{4};
inline constexpr std::chrono::seconds kCardResolutionLimit{60};

// The host less its port ("[v6]" kept in brackets).
std::string hostOnly(std::string_view host);
bool IsSelfHost(std::string_view host, const std::vector<std::string>& identities);

// Sorted peer hosts (normal form) that have a token, this machine left out.
std::vector<std::string> PeerHosts(const std::filesystem::path& data_dir, const std::vector<std::string>& identities);
// The clock (Unix seconds) of the catalog cache: fetch stamps and the 60-second freshness.
using PeerClock = std::function<int64_t()>;

struct PeerCard {
  NodeModelCard card;
  bool found = false;     // the peer's cards have one for this model
  bool declared = false;  // the peer sent cards at all
};

// A model's resolved settings and the owner's configuration as the card this node publishes.
NodeModelCard cardFrom(const ctxwin::Settings& s, const system::storage::PerModelConfig& cfg);

// The peers' catalogs as this command last saw them, and the background work that refreshes
// them. Made once per command in src/cmd and handed down; serve's engine and web server share
// one, so a token changed on the web page empties the catalogs the engine's resolver reads. The
// destructor ends the background work and joins it.
class Peers {
 public:
  Peers() = default;
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Every peer's catalog, sorted by host: cached ones at once (stale ones refreshed in the
  // background), missing ones fetched now in parallel. The peers' tokens are opened with key_file.
  std::vector<PeerCatalog> PeerModels(const base::Context& ctx, const std::filesystem::path& data_dir,
                                      const std::string& default_port, const std::vector<std::string>& identities,
                                      const std::filesystem::path& key_file, const PeerClock& now = base::NowUnixSec);
  // One peer's catalog through PeerModels; found false when that peer has none.
  std::pair<PeerCatalog, bool> PeerCatalogFor(const base::Context& ctx, const std::filesystem::path& data_dir,
                                              const std::string& default_port, const std::string& host,
                                              const std::filesystem::path& key_file);
  // Fetches one peer's catalog now and caches it.
  PeerCatalog ProbePeer(const base::Context& ctx, const std::filesystem::path& data_dir, const std::string& host,
                        const std::string& default_port, const std::filesystem::path& key_file,
                        const PeerClock& now = base::NowUnixSec);
  // Empties the catalog cache; a fetch already under way then stores nothing.
  void ForgetPeerCatalogs();

  // Stores a peer's token (protected at rest with key_file) and empties the catalog cache.
  base::Status AddPeerToken(const std::filesystem::path& data_dir, const std::string& host, const std::string& token,
                            const std::filesystem::path& key_file);
  base::Status RemovePeerToken(const std::filesystem::path& data_dir, const std::string& host);

  PeerCard PeerModelCard(const base::Context& ctx, const std::filesystem::path& data_dir,
                         const std::string& default_port, const std::string& host, const std::string& model,
                         const std::filesystem::path& key_file);

  // Waits until the background refreshes started so far have ended (tests).
  void WaitBackground();

 private:
  uint64_t Generation();
  void Refresh(const std::filesystem::path& data_dir, const std::string& host, const std::string& default_port,
               const std::filesystem::path& key_file, const PeerClock& now);

  std::mutex mu_;  // the catalog cache, the refresh flags and the generation
  std::map<std::string, PeerCatalog> cache_;
  std::map<std::string, bool> refreshing_;
  // Bumped by every ForgetPeerCatalogs: a fetch that began before stores nothing, so an answer
  // to an old token never lands in the emptied cache.
  uint64_t generation_ = 0;

  // Last, so that its threads are joined before the tables they use go away.
  base::TaskGroup tasks_;
};

}  // namespace tovrani::runtimes
