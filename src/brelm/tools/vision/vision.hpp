#pragma once
// The vision tool, vision_analyze: an image in the project, in the attachment folder or given
// as a data URL is described by a model that can see, reached through the model resolver, on
// a paired cluster node (node:<host>/<model>) or as a command-line agent (a "-cli" name) that
// looks at a staged copy of the file.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "brelm/brelm.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"
#include "provider/provider.hpp"

namespace tovrani::net {
struct Client;
}

namespace tovrani::brelm::tools::vision {

using Json = base::json::Json;


// The vision settings from the environment.
struct Endpoint {
  std::string Model;      // TOVRANI_VISION_MODEL
  int TimeoutS = 0;       // TOVRANI_VISION_TIMEOUT_S; 0: 600 s for one whole request
  int ProbeTimeoutS = 0;  // TOVRANI_VISION_PROBE_TIMEOUT_S; 0: 15 s per capability probe
};
Endpoint EndpointFromEnv();
Endpoint EndpointFromEnv(const base::env::Vars& vars);

// What the host knows about a paired node; the lists hold whole "node:<host>/<model>" names.
struct NodeCaps {
  std::string Name;
  bool Reachable = false;
  std::string Error;
  bool Wire = false;  // the node's build takes vision requests
  std::vector<std::string> Vision, Unknown, CLI;
};

struct NodeReply {
  int Status = 0;
  std::string Body;
};

using ResolveFunc = std::function<base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>>(
    const base::Context& ctx, const std::string& model)>;
using NodeCapsFunc = std::function<std::pair<NodeCaps, bool>(const base::Context& ctx, const std::string& host)>;
// (model name with "gguf:") → (projector path, found); the path is empty when there is none.
using GGUFVisionFunc = std::function<std::pair<std::string, bool>(const std::string& name)>;
using NodeVisionFunc = std::function<base::Result<NodeReply>(const base::Context& ctx, const std::string& host,
                                                             const std::string& body, std::chrono::milliseconds limit)>;

// A capability verdict: a blind verdict is always certain; an uncertain one always can see.
struct Verdict {
  bool CanSee = false;
  bool Certain = false;
  std::string Note;
};

struct Picked {
  std::string Model;
  std::string Via;  // "request", "setting", "env", "active-model" or "ollama-capability"
};

// A resolved image reference: a data URL, or a remote address passed through; Path is the
// file it was read from (empty for references that name no file).
struct ImageRef {
  std::string URL;
  std::string Path;
};

struct Fitted {
  std::string Bytes;
  bool Reencoded = false;
};

inline constexpr std::size_t kMaxImageBytes = 5u << 20;  // what is sent
inline constexpr int kMaxSide = 2000;
// The largest image file read, and the largest image decoded, before any shrinking.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;
inline constexpr int64_t kMaxDecodePixels = 120'000'000;

class Handler {
 public:
  std::string Root;
  std::string OllamaURL;  // empty: no Ollama probes
  std::vector<std::string> ExtraRoots;
  Endpoint Config;
  ResolveFunc Resolve;
  std::function<std::string()> ModelFn;
  std::function<std::string()> ActiveModelFn;
  std::function<std::string()> ThinkingFn;
  std::function<std::pair<int, int>()> BudgetFn;
  NodeCapsFunc NodeCapsFn;
  GGUFVisionFunc GGUFVisionFn;
  NodeVisionFunc NodeVisionFn;

  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Never throws; safe from several threads.
  Json Handle(std::string_view tool, const Json& args);
  void SetRoot(std::string_view dir) { roots_.Set(dir); }

  // ---- pieces, public for the tests ----
  std::string thinkingPolicy() const;
  std::pair<int, int> budgets() const;
  base::Result<Picked> pickedModel(const base::Context& ctx, const Json& args) const;
  base::Result<Picked> pickModel(const base::Context& ctx) const;
  Verdict canSee(const base::Context& ctx, const std::string& model) const;
  Verdict nodeCanSee(const base::Context& ctx, const std::string& model) const;
  std::string findVisionModel() const;
  std::optional<std::vector<std::string>> modelCapabilities(const net::Client& http, const std::string& model) const;
  base::Result<ImageRef> imageRef(std::string_view ref) const;
  // Whether path (absolute) lies within abs_root or an extra root, links resolved.
  bool allowed(const std::string& abs_root, const std::string& path) const;
  std::string root() const { return roots_.Resolve(Root); }

 private:
  std::chrono::seconds probeLimit() const;
  Json describeLocal(const base::Context& ctx, provider::Provider& p, const std::string& model,
                     const std::string& resolved, const std::string& via, const std::string& prompt,
                     const std::string& mime, const std::string& payload, const std::string& policy, int answer,
                     int thinking, std::chrono::milliseconds limit) const;
  Json describeOnNode(const base::Context& ctx, const std::string& model, const std::string& via,
                      const std::string& prompt, const std::string& mime, const std::string& payload,
                      const std::string& policy, int answer, int thinking, std::chrono::milliseconds limit) const;
  Json describeWithCLI(const base::Context& ctx, provider::Provider& p, const std::string& model,
                       const std::string& resolved, const std::string& via, const std::string& prompt,
                       const std::string& image_path, std::chrono::milliseconds limit) const;

  brelm::RootRef roots_;
};

// Whether path lies within base, both taken with links resolved.
bool within(const std::string& base, const std::string& path);
// The bytes to send: unchanged when within 5 MiB and 2000 px (or not a format this program
// decodes and within 5 MiB), else box-shrunk and re-encoded as JPEG.
base::Result<Fitted> fitImage(std::string_view bytes);
// (media type, payload) of a data URL.
std::pair<std::string, std::string> splitDataURL(std::string_view url);
// (host, model) of "node:<host>/<model>".
std::optional<std::pair<std::string, std::string>> parseNodeRef(std::string_view name);

// An RGBA image, 8 bits a channel, as the decoder gives it.
struct Pixels {
  int Width = 0, Height = 0;
  std::vector<unsigned char> RGBA;
};
// Box-filter shrink by n over alpha-premultiplied values; ceil(w/n) × ceil(h/n), at least 1×1.
Pixels shrink(const Pixels& src, int n);

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kVisionAnalyze;

// The package's handler, made from the tool tier's record; its settings are read afresh on
// every call.
std::shared_ptr<Handler> Make(const brelm::Deps& d);
// The vision projector of a "gguf:" model: (projector path, found); the path is empty when the
// model has none, found is false when no model folder holds the file.
std::pair<std::string, bool> GGUFProjector(const std::string& name, const base::env::Vars& vars,
                                           const runtime::local::Configured& local);

}  // namespace tovrani::brelm::tools::vision
