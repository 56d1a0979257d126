#pragma once
// The vaulet agents' management routes: list, settings, create, delete and reload.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/common.hpp"

namespace tovrani::gateway {

class AgentFeature {
 public:
  explicit AgentFeature(const Common& common) : c_(common) {}

  // Reloads the vaulet folders; absent until the engine host fills it.
  std::function<base::Result<base::json::Object>(const base::Context&)> ReloadVaulets;

  std::vector<net::Route> Routes();

  void handleAgentList(net::ResponseWriter& w, net::Request& r);
  void handleAgentSettings(net::ResponseWriter& w, net::Request& r);
  void handleAgentCreate(net::ResponseWriter& w, net::Request& r);
  void handleAgentDelete(net::ResponseWriter& w, net::Request& r);
  void handleVauletReload(net::ResponseWriter& w, net::Request& r);

 private:
  // Changes one field of an agent's manifest under that manifest's lock.
  base::Status editAgentBlock(const std::string& name,
                              const std::function<base::Status(base::json::Object& agent)>& change);
  std::shared_ptr<std::mutex> manifestLock(const std::string& path);
  void reloadQuietly(const base::Context& ctx);

  const Common& c_;
  std::mutex manifest_mu_;  // guards manifest_locks_
  std::map<std::string, std::shared_ptr<std::mutex>> manifest_locks_;
};

}  // namespace tovrani::gateway
