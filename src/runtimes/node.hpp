#pragma once
// Models of the user's other machines (peers): "node:<host>/<model>" names, the peer tokens
// file, requests signed with a cluster grant token, and remote turns streamed as frames.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "provider/provider.hpp"

namespace tovrani::runtimes {

inline constexpr std::string_view kPeerTokensFile = "cluster-peers.json";
inline constexpr std::string_view kDefaultNodePort = "8810";

// Trimmed, lower-cased, one leading "http://" then one "https://" and one trailing "/" removed.
std::string NormalisePeerHost(std::string_view host);

struct NodeRef {
  std::string host;   // trimmed, lower-cased
  std::string model;  // trimmed; may hold further slashes
  bool valid = false;
};
// "node:<host>/<model>"; valid only with a slash that is neither first nor last after "node:".
NodeRef ParseNodeRef(std::string_view name);

// The stored token for the host's normal form, out of its protected form (opened with key_file)
// and trimmed; "" when there is none or the file cannot be read.
std::string loadPeerToken(const std::filesystem::path& data_dir, std::string_view host,
                          const std::filesystem::path& key_file);
// The whole file as stored (host -> stored value); an empty map when missing or undecodable.
std::map<std::string, std::string> readPeerTokens(const std::filesystem::path& data_dir);
// Writes the whole host -> stored value map (values as given) through "<file>.tmp", mode 0600.
base::Status writePeerTokens(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& tokens);

// What a node publishes about one of its models.
struct NodeModelCard {
  int64_t context_window = 0;
  int64_t advertised = 0;
  std::string source;
  int64_t num_ctx = 0;
  int64_t max_output = 0;
  std::string thinking;
  std::string reasoning_effort;
  bool managed_by_harness = false;
  std::optional<bool> supports_thinking;

  bool operator==(const NodeModelCard&) const = default;
};
// The card's keys in field order, optional ones left out when empty.
base::json::Object ToJSON(const NodeModelCard& c);
// Fails when a key holds a value of the wrong type.
base::Result<NodeModelCard> NodeModelCardFromJSON(const nlohmann::json& j);

// One line of a remote turn's stream.
struct nodeFrame {
  std::string k;  // "tok", "think", "tool_call", "tool_result", "done", "err"
  std::string t;
  std::string tool;
  nlohmann::json args;  // object or null
  std::string result;
  std::string content;
  std::vector<provider::ToolCall> tool_calls;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::string done_reason;
  std::string node;
  int64_t ms = 0;
  std::string detail;
};
base::json::Object ToJSON(const nodeFrame& f);
base::Result<nodeFrame> NodeFrameFromJSON(const nlohmann::json& j);

// A peer's model list as its models endpoint gives it, names in "node:<host>/<model>" form.
struct NodeCatalog {
  std::string node;
  std::vector<std::string> models;
  std::vector<std::string> vision;
  std::vector<std::string> vision_unknown;
  std::vector<std::string> vision_cli;
  bool vision_wire = false;
  std::map<std::string, NodeModelCard> cards;
};

// The message for a peer's refusal (status and reply body).
std::string remoteError(std::string_view host, int status, std::string_view body);

struct SignedReply {
  int status = 0;
  std::string body;
};

class nodeProvider final : public provider::Provider {
 public:
  std::string host;   // as given to the constructor
  std::string base;   // "http://<host>[:<port>]"
  std::string token;  // trimmed

  base::Result<provider::ChatResponse> Chat(const base::Context& ctx, const std::string& model,
                                            const std::vector<provider::Message>& messages,
                                            const std::vector<provider::ToolDef>& tools,
                                            provider::ChatOptions opts) override;
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context& ctx) override;

  base::Result<NodeCatalog> catalogFull(const base::Context& ctx) const;

  // The request with the grant id, a fresh nonce, the time stamp and the proof in its headers.
  base::Result<net::ClientRequest> signedRequest(const std::string& method, const std::string& path,
                                                 const std::string& body) const;
  // Sends a signed request under an overall time limit and reads the reply (up to 16 MiB).
  base::Result<SignedReply> signed_(const base::Context& ctx, const std::string& method, const std::string& path,
                                    const std::string& body, std::chrono::milliseconds limit) const;
  // Sends a signed request without a time limit and returns the open response.
  base::Result<net::ClientResponse> signedStream(const base::Context& ctx, const std::string& method,
                                                 const std::string& path, const std::string& body) const;
};

// The provider for a peer; fails without a stored token (the message says how to store one).
// An empty default port means 8810; the token is opened with key_file (as loadPeerToken).
base::Result<std::shared_ptr<nodeProvider>> newNodeProvider(const std::filesystem::path& data_dir,
                                                            const std::string& host, const std::string& default_port,
                                                            const std::filesystem::path& key_file);

// Forwards an image request to the peer's vision route; the status and body go back as they are.
base::Result<SignedReply> NodeVision(const base::Context& ctx, const std::filesystem::path& data_dir,
                                     const std::string& default_port, const std::string& host,
                                     std::chrono::milliseconds limit, const std::string& body,
                                     const std::filesystem::path& key_file);

}  // namespace tovrani::runtimes
