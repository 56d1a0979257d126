#pragma once
// The user's MCP servers (list, add, import, switch, reconnect, remove) and their OAuth sign-in.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gateway/common.hpp"
#include "gateway/manage.hpp"
#include "mcpauth/mcpauth.hpp"
#include "registry/user_mcp.hpp"

namespace tovrani::gateway {

class McpFeature {
 public:
  explicit McpFeature(const Common& common) : c_(common) {}

  // The MCP sign-in tokens: one store per process, shared with the supervisor's token source;
  // absent: the sign-in routes answer 503.
  std::shared_ptr<mcpauth::Store> Tokens;
  // Sign-ins begun and not yet completed.
  PendingOAuthTable OAuthPending;

  std::vector<net::Route> Routes();

  void handleMCPServers(net::ResponseWriter& w, net::Request& r);
  void handleMCPServerImport(net::ResponseWriter& w, net::Request& r);
  void handleMCPServerToggle(net::ResponseWriter& w, net::Request& r);
  void handleMCPServerReconnect(net::ResponseWriter& w, net::Request& r);
  void handleMCPServerDelete(net::ResponseWriter& w, net::Request& r);
  void handleMCPOAuthBegin(net::ResponseWriter& w, net::Request& r);
  void handleMCPOAuthComplete(net::ResponseWriter& w, net::Request& r);
  void handleMCPOAuthDisconnect(net::ResponseWriter& w, net::Request& r);

 private:
  // The shared step of adding and importing a server: checks, saves, restarts; the warning.
  base::Result<std::string> saveAndStartMCP(const std::string& name, const registry::UserMCPServer& server);
  std::filesystem::path mcpServersPath() const;
  // Registers the server's service afresh (working folder: the live root) and starts it.
  void startUserMCP(const std::string& name, const registry::UserMCPServer& server);
  void stopService(const std::string& id);

  const Common& c_;
};

}  // namespace tovrani::gateway
