#pragma once
// Which models accept images: the model picker's flags and what a node tells its peers.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "runtimes/peers.hpp"

namespace tovrani::runtimes {

// Each list keeps the order of the names given; a name lands in at most one of them.
struct VisionLists {
  std::vector<std::string> vision;   // accept images
  std::vector<std::string> unknown;  // cannot be told (cloud models, peers that cannot tell)
  std::vector<std::string> cli;      // see images through their command-line agent
  std::vector<std::string> stale;    // peer models of a node too old to report vision
};

// Ollama's answers to whether a model accepts images, kept 120 s per server and model; one per
// web server. now is the cache's clock (null: the steady clock).
class VisionCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit VisionCache(std::function<Clock::time_point()> now = nullptr) : now_(std::move(now)) {}
  // Whether Ollama lists the capability "vision" for the model (POST /api/show, 5 s); an answer
  // is kept, a request that could not be sent is not.
  bool Ask(const base::Context& ctx, const std::string& ollama_base, const std::string& model);

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  // Keyed by server and model: the same name on another Ollama (the settings changed) is another
  // model, whose answer must not be borrowed.
  std::map<std::pair<std::string, std::string>, std::pair<Clock::time_point, bool>> checked_;
};

// "node:" names by their peer's own lists (or stale when the peer reports none), "-cli" names,
// "gguf:" files with a vision projector, every "cloud:" name as unknown, and any other name as
// an Ollama model asked at ollama_base through cache ("" asks nothing).
// GGUF files are found among the configured model files, then in the search roots vars names.
VisionLists VisionCapable(const base::Context& ctx, VisionCache& cache, const std::string& ollama_base,
                          const std::vector<std::string>& names, const std::vector<PeerCatalog>& peers,
                          const base::env::Vars& vars, const std::vector<std::string>& model_files = {});

// The first catalog whose host has the same normal form, ignoring case.
std::pair<PeerCatalog, bool> peerByHost(const std::vector<PeerCatalog>& peers, std::string_view host);
bool containsFold(const std::vector<std::string>& list, std::string_view text);

}  // namespace tovrani::runtimes
