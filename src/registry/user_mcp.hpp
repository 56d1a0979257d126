#pragma once
// The user's own MCP servers: mcp_servers.json in the shape of the configuration blocks people
// paste ({"mcpServers": {name: server}}), turned into service specs with ${VAR} references
// expanded only when a spec is built, so secrets can stay out of the file.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "mcpauth/mcpauth.hpp"
#include "registry/registry.hpp"

namespace tovrani::registry {

struct UserMCPServer {
  std::string Type;                            // "type": stdio, http, sse (or empty)
  std::string Command;                         // "command"
  std::vector<std::string> Args;               // "args"
  std::map<std::string, std::string> Env;      // "env"
  std::string URL;                             // "url"
  std::map<std::string, std::string> Headers;  // "headers"
  std::optional<bool> Enabled;                 // "enabled": absent means enabled
  bool OAuth = false;                          // "oauth"

  // "stdio", "http" or "sse".
  std::string Transport() const;
  // The service "mcp-<name>", enabled, with every reference expanded from vars.
  ServiceSpec ToSpec(std::string_view name, const base::env::Vars& vars = {}) const;
};

using UserMCPServers = std::map<std::string, UserMCPServer>;

// The object as stored, members in the file's order; empty members left out. Lines after the
// first start with prefix.
std::string MarshalUserMCPServer(const UserMCPServer& s, std::string_view prefix = "");
// {name: server} indented by two spaces, names ascending; no line break at the end.
std::string MarshalUserMCPServers(const UserMCPServers& servers);
// Decodes one server object; keys match without regard to case, unknown keys are ignored and a
// member of the wrong type is an error.
base::Result<UserMCPServer> UserMCPServerFromJson(const Json& v);

bool ValidServerName(std::string_view name);

// The file's servers; an empty map when the file is missing or has none.
base::Result<UserMCPServers> readUserMCP(const std::filesystem::path& path);
base::Status SaveUserMCPServer(const std::filesystem::path& path, const std::string& name, const UserMCPServer& server);
// Also writes an empty map when the file was missing; the name is not checked.
base::Status DeleteUserMCPServer(const std::filesystem::path& path, const std::string& name);
// Removes the server from the file and deletes its stored sign-in token, so that a server added
// later under the same name never receives it. Every removal of a server goes through here.
base::Status RemoveUserMCPServer(const std::filesystem::path& path, const std::string& name, mcpauth::Store& tokens);
// The specs of the enabled servers that have a valid name and a command or url, their
// references expanded from vars.
base::Result<std::vector<ServiceSpec>> LoadUserMCP(const std::filesystem::path& path, const base::env::Vars& vars = {});

// Replaces ${VAR} and ${VAR:-default} with the values of vars; an empty variable counts as unset.
std::string ExpandVars(std::string_view text, const base::env::Vars& vars = {});
// User information and query values replaced by "•••" for display.
std::string MaskURLSecrets(std::string_view url);
std::vector<std::string> SecretKeyNames(const std::map<std::string, std::string>& m);
// A heads-up when the server reads a ${VAR} that another server of the file reads too.
std::string VarCollisionWarning(const std::filesystem::path& path, const std::string& name,
                                const UserMCPServer& server);
// The servers of a pasted block (code fence, {"mcpServers"}, {"servers"}, a bare map or one
// server object named by "name" or fallback_name).
base::Result<UserMCPServers> ParseMCPConfigBlock(std::string_view text, std::string_view fallback_name);

}  // namespace tovrani::registry
