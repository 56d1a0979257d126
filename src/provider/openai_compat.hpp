#pragma once
// The backend for OpenAI-style chat-completions servers (a local llama-server, cloud
// endpoints): server-sent events, reasoning options per kind of endpoint, one repeat without
// a refused optional field, and tool calls put together from streamed fragments.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "provider/provider.hpp"

namespace tovrani::provider {

class OpenAICompat final : public Provider, public SchemaConstrainer {
 public:
  std::string BaseURL;  // without trailing "/"
  std::string APIKey;   // empty: no "Authorization" header
  int NumCtx = 0;       // 0 means 16384
  net::Client HTTP;

  // The endpoint is a llama-server of this system; reasoning is then switched off through the
  // chat template instead of a request field.
  void MarkLocalServer() { local_server_ = true; }

  base::Result<ChatResponse> Chat(const base::Context& ctx, const std::string& model,
                                  const std::vector<Message>& messages, const std::vector<ToolDef>& tools,
                                  ChatOptions opts) override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override;
  bool SupportsResponseSchema() const override { return true; }

 private:
  void Auth(net::ClientRequest& req) const;
  bool local_server_ = false;
};

std::shared_ptr<OpenAICompat> NewOpenAICompat(std::string base_url, std::string api_key);

// The converted messages of a request ("messages" of the body). Tool calls carry an id (the
// call's own, else one made from its position) and each tool result the id of the call it answers.
std::vector<base::json::Object> ConvertMessages(const std::vector<Message>& messages);

// Whether a 400's body refuses one of the optional keys that were added.
bool RejectsOptionalField(std::string_view body, const std::vector<std::string>& added_keys);

// The text of a "content" value (a string, or a list of content parts); images given as data
// URIs go to on_image, "https://" images become Markdown image lines.
std::string FlattenContentParts(const nlohmann::json& content,
                                const std::function<void(const std::string&, const std::string&)>& on_image);

struct DataURI {
  std::string mime;
  std::string bytes;
};
// An image data URI ("data:image/png;base64,...") of 1 byte to 20 MiB, decoded.
std::optional<DataURI> DecodeDataURI(std::string_view uri);

}  // namespace tovrani::provider
