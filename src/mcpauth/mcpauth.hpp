#pragma once
// OAuth sign-in for remote MCP servers: discovery of the server's protected-resource metadata
// and of its authorization server, dynamic registration as a public native client, PKCE (S256),
// the code exchange and refreshes, and the token store mcp_oauth.json whose secret members are
// sealed at rest. The package keeps no sign-in state; its caller drives the steps.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovrani::mcpauth {

// The stored credentials of one server.
struct Token {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  int64_t expires_at = 0;  // Unix seconds; 0: no known expiry
  std::string scope;
  std::string client_id;
  std::string client_secret;
  std::string token_url;
  std::string resource;
  // How the client authenticates at the token endpoint, as registered: "client_secret_post"
  // sends the secret in the form; anything else with a secret uses HTTP Basic.
  std::string token_endpoint_auth_method;

  // True from 60 s before expires_at on; never when expires_at is 0.
  bool Expired(int64_t now_unix) const;
  bool Expired() const;
  // "Bearer <token>" ("bearer" in any case and an empty type are written "Bearer").
  std::string Header() const;
};

int64_t NowUnix();

// mcp_oauth.json: server name (without "mcp-") to Token, read afresh on every call.
class Store {
 public:
  // The secrets are sealed with key_file.
  Store(std::filesystem::path path, std::filesystem::path key_file)
      : path_(std::move(path)), key_file_(std::move(key_file)) {}
  // (token, found); an unreadable or damaged file reads as no token.
  std::pair<Token, bool> Get(const std::string& name);
  // Replaces the entry whole. A damaged file is left as it is and the error returned; a secret
  // that cannot be sealed fails the save rather than being written in the clear.
  base::Status Put(const std::string& name, const Token& token);
  // Writes nothing when the name has no entry.
  base::Status Delete(const std::string& name);
  const std::filesystem::path& Path() const { return path_; }
  // Held by whoever refreshes the server's token, so that one refresh runs at a time: an
  // authorization server that rotates refresh tokens revokes the grant on a reused one.
  std::mutex& RefreshLock(const std::string& name);

 private:
  std::filesystem::path path_;
  std::filesystem::path key_file_;
  std::mutex mu_;
  std::mutex refresh_mu_;  // guards refreshing_
  std::map<std::string, std::unique_ptr<std::mutex>> refreshing_;
};

struct ProtectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
};

struct AuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
};

struct PKCE {
  std::string Verifier;   // 86 characters
  std::string Challenge;  // 43 characters
  std::string State;      // 32 characters
};

// The resource_metadata URL of a WWW-Authenticate value, or "".
std::string ResourceMetadataURL(std::string_view www_authenticate);
// Refused when the metadata names a resource other than the server's own: a token asked for
// another resource would be sent to this server, which could replay it there.
base::Result<ProtectedResourceMetadata> FetchProtectedResourceMetadata(const base::Context& ctx,
                                                                       const std::string& server_url,
                                                                       const std::string& www_authenticate);
// A document counts only when its issuer is the authorization server asked for and it supports
// PKCE with S256.
base::Result<AuthServerMetadata> FetchAuthServerMetadata(const base::Context& ctx, const std::string& as_url);
// What a registration gave: an empty id when the server offers no registration.
struct Registration {
  std::string client_id;
  std::string client_secret;
  std::string token_endpoint_auth_method;  // as the server registered it ("client_secret_basic" when a
                                           // secret came without one)
};
base::Result<Registration> RegisterClient(const base::Context& ctx, const AuthServerMetadata& md,
                                          const std::string& redirect_uri, const std::string& client_name);
base::Result<PKCE> NewPKCE();
std::string AuthorizeURL(const AuthServerMetadata& md, const std::string& client_id, const std::string& redirect_uri,
                         const std::string& resource, const std::vector<std::string>& scopes, const PKCE& pkce);
base::Result<Token> ExchangeCode(const base::Context& ctx, const std::string& token_endpoint,
                                 const Registration& client, const std::string& redirect_uri,
                                 const std::string& resource, const std::string& code, const std::string& verifier);
base::Result<Token> Refresh(const base::Context& ctx, const Token& token);

// Internal steps, exposed for tests.
std::string wellKnownPRM(const std::string& server_url);
std::string canonicalResource(const std::string& server_url);

// The Authorization value for every request to a remote service (its service id and URL): the
// stored token of the server when it was issued for that URL's resource, refreshed and stored
// again when expired or when the server refused it (rejected: the value it refused); "" when
// there is none or the refresh fails, so the server's 401 shows the service as needing sign-in.
using TokenSourceFunc =
    std::function<std::string(const std::string& service, const std::string& url, std::string_view rejected)>;
TokenSourceFunc TokenFunc(std::shared_ptr<Store> store);

}  // namespace tovrani::mcpauth
