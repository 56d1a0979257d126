#pragma once
// The engine's own routes: the console, health and state, the tool services and their tools, a
// direct tool call, the models' warm-up, stop and states, the project root and the model settings.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authz/authz.hpp"
#include "gateway/common.hpp"
#include "gateway/turns.hpp"

namespace tovrani::gateway {

class CoreFeature {
 public:
  CoreFeature(const Common& common, Turns& turns) : c_(common), turns_(turns) {}

  std::string Version = std::string(kVersion);
  bool Dev = false;  // TOVRANI_DEV was set where the engine started: /api/state says so
  // The tool policy the MCP view explains; absent: one over the registry.
  std::shared_ptr<const authz::Policy> Policy;
  std::function<std::string()> DelegateModelGet;
  std::function<void(const std::string&)> DelegateModelSet;
  // Moves the tools to another project root; an error is answered 400 with its text.
  std::function<base::Result<base::json::Object>(const base::Context&, const std::string& path)> ReRoot;

  std::vector<net::Route> Routes();

  void handleHealthz(net::ResponseWriter& w, net::Request& r);
  void handleIndex(net::ResponseWriter& w, net::Request& r);
  void handleState(net::ResponseWriter& w, net::Request& r);
  void handleServices(net::ResponseWriter& w, net::Request& r);
  void handleSurfaces(net::ResponseWriter& w, net::Request& r);
  void handleTools(net::ResponseWriter& w, net::Request& r);
  void handleToolToggle(net::ResponseWriter& w, net::Request& r);
  void handleCall(net::ResponseWriter& w, net::Request& r);
  void handleAuthzTools(net::ResponseWriter& w, net::Request& r);
  void handleServiceStop(net::ResponseWriter& w, net::Request& r);
  void handleModelReady(net::ResponseWriter& w, net::Request& r);
  void handleModelStop(net::ResponseWriter& w, net::Request& r);
  void handleProjectRoot(net::ResponseWriter& w, net::Request& r);
  void handleModelStates(net::ResponseWriter& w, net::Request& r);
  void handleConfig(net::ResponseWriter& w, net::Request& r);

 private:
  const Common& c_;
  Turns& turns_;
};

}  // namespace tovrani::gateway
