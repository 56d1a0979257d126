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

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kVisionFresh{120};
constexpr std::chrono::seconds kShowLimit{5};
// /api/show carries the model's template, licence and parameters; more than this is not a reply.
constexpr std::size_t kShowReplyLimit = 16u << 20;

struct Cache {
  std::mutex mu;
  // Keyed by server and model: the same name on another Ollama (the settings changed) is another
  // model, whose answer must not be borrowed.
  std::map<std::pair<std::string, std::string>, std::pair<Clock::time_point, bool>> checked;
  std::function<Clock::time_point()> now;
};
Cache& C() {
  static Cache c;
  return c;
}
Clock::time_point Now() {
  std::function<Clock::time_point()> f;
  {
    std::lock_guard lk(C().mu);
    f = C().now;
  }
  return f ? f() : Clock::now();
}

}  // namespace

void SetVisionClock(std::function<Clock::time_point()> now) {
  std::lock_guard lk(C().mu);
  C().now = std::move(now);
}

void ForgetVisionCache() {
  std::lock_guard lk(C().mu);
  C().checked.clear();
}

bool containsFold(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (base::EqualFold(s, text)) return true;
  }
  return false;
}

std::pair<PeerCatalog, bool> peerByHost(const std::vector<PeerCatalog>& peers, std::string_view host) {
  const std::string want = NormalisePeerHost(host);
  for (const auto& p : peers) {
    if (base::EqualFold(NormalisePeerHost(p.Host), want)) return {p, true};
  }
  return {PeerCatalog{}, false};
}

bool ollamaVision(const base::Context& ctx, const std::string& ollama_base, const std::string& model) {
  if (ollama_base.empty()) return false;
  const auto now = Now();
  const auto key = std::make_pair(ollama_base, model);
  {
    std::lock_guard lk(C().mu);
    auto it = C().checked.find(key);
    if (it != C().checked.end() && now - it->second.first < kVisionFresh) return it->second.second;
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
  const auto doc = base::json::ParseObject(body).value_or(nlohmann::json());
  if (doc.is_object()) {
    auto caps = doc.find("capabilities");
    if (caps != doc.end() && caps->is_array()) {
      for (const auto& c : *caps) {
        if (c.is_string() && c.get<std::string>() == "vision") vision = true;
      }
    }
  }
  std::lock_guard lk(C().mu);
  C().checked[key] = {now, vision};
  return vision;
}

VisionLists VisionCapable(const base::Context& ctx, const std::string& ollama_base,
                          const std::vector<std::string>& names, const std::vector<PeerCatalog>& peers,
                          const base::env::Vars& vars) {
  VisionLists out;
  for (const auto& name : names) {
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
        out.stale.push_back(name);
      }
    } else if (base::HasSuffix(name, "-cli")) {
      out.cli.push_back(name);
    } else if (base::HasPrefix(name, "gguf:")) {
      const std::string path = runtime::local::ResolveGGUF(std::string_view(name).substr(5), vars);
      if (!path.empty() && !runtime::local::ProjectorFor(path).empty()) out.vision.push_back(name);
    } else if (base::HasPrefix(name, "cloud:")) {
      out.unknown.push_back(name);
    } else if (ollamaVision(ctx, ollama_base, name)) {
      out.vision.push_back(name);
    }
  }
  return out;
}

}  // namespace tovrani::runtimes
