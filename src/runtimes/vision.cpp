/*
 * Sorts model names by whether they can take images, using a different source for each kind of
 * name. Peers' models are judged from the catalogs passed in, GGUF files by a projector found for
 * them, and plain names by asking Ollama through VisionCache. The cache remembers answers per
 * server and model under its own lock.
 */
#include "runtimes/vision.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "net/http_client.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtimes/node.hpp"

namespace tovrani::runtimes {

namespace {

// A model whose capabilities change is reported with the old answer for up to this long.
constexpr std::chrono::seconds kVisionFresh{120};
constexpr std::chrono::seconds kShowLimit{5};
// /api/show carries the model's template, licence and parameters; more than this is not a reply.
constexpr std::size_t kShowReplyLimit = 16u << 20;

}  // namespace

bool containsFold(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (base::EqualFold(s, text)) return true;
  }
  return false;
}

// Both sides are normalised before the comparison. The first match wins and is returned as a copy;
// the flag tells an empty catalog from no match.
std::pair<PeerCatalog, bool> peerByHost(const std::vector<PeerCatalog>& peers, std::string_view host) {
  const std::string want = NormalisePeerHost(host);
  for (const auto& p : peers) {
    if (base::EqualFold(NormalisePeerHost(p.Host), want)) return {p, true};
  }
  return {PeerCatalog{}, false};
}

// Yes and no are both remembered, but a request that fails is not, so the next call asks again.
// The lock is not held during the request; two callers may ask at once, and the later write stays.
bool VisionCache::Ask(const base::Context& ctx, const std::string& ollama_base, const std::string& model) {
  if (ollama_base.empty()) return false;
  const auto at = now();
  const auto key = std::make_pair(ollama_base, model);
  {
    std::lock_guard lk(mu_);
    auto it = checked_.find(key);
    // An answer 119 seconds old is returned, one of 120 seconds is asked for again. Age counts
    // from before the request was sent.
    if (it != checked_.end() && at - it->second.first < kVisionFresh) return it->second.second;
  }
  std::string base_url = ollama_base;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  net::Client client;
  client.timeout = kShowLimit;
  auto resp = client.Post(ctx, base_url + "/api/show", "application/json", nlohmann::json{{"model", model}}.dump());
  if (!resp) return false;
  const std::string body = resp->ReadUpTo(kShowReplyLimit);
  resp->Close();
  bool vision = false;
  // A body that does not parse becomes null and so counts as no vision.
  const auto doc = base::json::ParseObject(body).value_or(nlohmann::json());
  if (doc.is_object()) {
    auto caps = doc.find("capabilities");
    if (caps != doc.end() && caps->is_array()) {
      for (const auto& c : *caps) {
        if (c.is_string() && c.get<std::string>() == "vision") vision = true;
      }
    }
  }
  std::lock_guard lk(mu_);
  checked_[key] = {at, vision};
  return vision;
}

// Names found to have no vision appear in none of the lists, and so do invalid node names and
// unknown peers.
VisionLists VisionCapable(const base::Context& ctx, VisionCache& cache, const std::string& ollama_base,
                          const std::vector<std::string>& names, const std::vector<PeerCatalog>& peers,
                          const base::env::Vars& vars, const std::vector<std::string>& model_files) {
  VisionLists out;
  for (const auto& name : names) {
    // Tested before the "-cli" suffix, so a peer's agent is judged by that peer's lists.
    if (base::HasPrefix(name, "node:")) {
      const NodeRef ref = ParseNodeRef(name);
      if (!ref.valid) continue;
      auto [peer, found] = peerByHost(peers, ref.host);
      if (!found) continue;
      if (peer.VisionWire) {
        if (containsFold(peer.Vision, name)) {
          out.vision.push_back(name);
        } else if (containsFold(peer.VisionUnknown, name)) {
          out.unknown.push_back(name);
        } else if (containsFold(peer.VisionCLI, name)) {
          out.cli.push_back(name);
        }
      } else if (peer.Reachable || !peer.Models.empty()) {
        // The peer is known but sent no vision lists, so nothing can be said about its model.
        out.stale.push_back(name);
      }
    } else if (base::HasSuffix(name, "-cli")) {
      out.cli.push_back(name);
    } else if (base::HasPrefix(name, "gguf:")) {
      const std::string path = runtime::local::ResolveGGUF(std::string_view(name).substr(5), vars, model_files);
      if (!path.empty() && !runtime::local::ProjectorFor(path).empty()) out.vision.push_back(name);
    } else if (base::HasPrefix(name, "cloud:")) {
      // No endpoint is asked about cloud models here.
      out.unknown.push_back(name);
    } else if (cache.Ask(ctx, ollama_base, name)) {
      out.vision.push_back(name);
    }
  }
  return out;
}

}  // namespace tovrani::runtimes
