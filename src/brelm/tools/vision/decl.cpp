// The vision tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include <algorithm>
#include <climits>

#include "auth/auth.hpp"
#include "base/attachment_dir.hpp"
#include "base/strings.hpp"
#include "brelm/tools/delegate/delegate.hpp"
#include "brelm/tools/vision/vision.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtimes/node.hpp"
#include "runtimes/peers.hpp"

namespace tovrani::brelm::tools::vision {

// Handle also reads path, think and thinking_max_tokens from the arguments, although this schema
// does not list them.
constexpr brelm::ToolDecl<Handler> kVisionAnalyze = {
    {"vision_analyze",
     brelm::Approval::kReadOnly,
     R"~(Analyze an image with a vision model. Accepts http(s) URL, project-relative file path, or data URL.)~",
     R"~({"url":{"type":"string","description":"Image source"},"prompt":{"type":"string","description":"What to analyze (optional)"},"max_tokens":{"type":"integer","description":"Response budget (default 500)"}})~",
     {"url"},
     {}},
    brelm::Handle};

// The "gguf:" prefix is optional here: "gguf:a.gguf" and "a.gguf" are both looked up as "a.gguf".
// An unresolved name returns before the projector search, so an empty path paired with true can
// only mean a model without a projector.
std::pair<std::string, bool> GGUFProjector(const std::string& name, const base::env::Vars& vars,
                                           const runtime::local::Configured& local) {
  std::string rest = name.size() >= 5 && base::HasPrefix(name, "gguf:") ? name.substr(5) : name;
  std::string path = runtime::local::ResolveGGUF(rest, vars, local.ModelFiles());
  if (path.empty()) return {"", false};
  return {runtime::local::ProjectorFor(path), true};
}

// The callbacks capture copies of what they use and never refer to d, so the handler can outlive
// the record it was made from. Config is read once here, while the model, thinking policy and
// budgets go back to the store on each call.
std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  const std::shared_ptr<const auth::Store> store = d.settings;
  const std::string data_dir = store->DataDir();
  auto env = [vars = d.env](const char* name) { return std::string(base::TrimSpace(vars.GetOr(name))); };
  auto h = std::make_shared<Handler>();
  h->Root = d.root;
  h->OllamaURL = d.model_url;
  h->ExtraRoots = {base::DefaultAttachmentDir(d.env)};
  h->Config = EndpointFromEnv(d.env);
  // Without a delegate Resolve stays empty, and Handle can then serve only "node:" models.
  if (d.delegate) h->Resolve = d.delegate->Resolve;
  h->ModelFn = [store] { return std::string(base::TrimSpace(store->Load().vision_model)); };
  h->ThinkingFn = [store] { return store->Load().vision_thinking; };
  h->BudgetFn = [store] {
    auto c = store->Load();
    // Narrows by saturation rather than wrapping: a stored 3000000000 becomes 2147483647, which
    // Handle later caps. Negative values stay negative, and budgets() takes those as unset.
    auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    return std::pair{clamp(c.vision_max_tokens), clamp(c.vision_thinking_max_tokens)};
  };
  h->ActiveModelFn = [env] { return env("TOVRANI_ACTIVE_MODEL"); };
  if (auto peers = d.peers) {
    h->NodeCapsFn = [env, data_dir, key = store->KeyFile(), peers](
                        const base::Context& ctx, const std::string& host) -> std::pair<NodeCaps, bool> {
      auto [cat, found] = peers->PeerCatalogFor(ctx, data_dir, env("TOVRANI_PORT"), host, key);
      if (!found) return {NodeCaps{}, false};
      // The values are matched to NodeCaps by position. Vision, Unknown and CLI have the same
      // type, so swapping two of them here would still compile.
      return {
          NodeCaps{cat.Name, cat.Reachable, cat.Error, cat.VisionWire, cat.Vision, cat.VisionUnknown, cat.VisionCLI},
          true};
    };
  }
  h->NodeVisionFn = [env, data_dir, key = store->KeyFile()](
                        const base::Context& ctx, const std::string& host, const std::string& body,
                        std::chrono::milliseconds limit) -> base::Result<NodeReply> {
    // Only a failed call becomes an error. A reply with any HTTP status is handed on as it came,
    // because describeOnNode reads the status and words the refusal.
    auto r = runtimes::NodeVision(ctx, data_dir, env("TOVRANI_PORT"), host, limit, body, key);
    if (!r) return base::Fail(r.error());
    return NodeReply{r->status, r->body};
  };
  if (auto local = d.local_models) {
    h->GGUFVisionFn = [vars = d.env, local](const std::string& name) { return GGUFProjector(name, vars, *local); };
  }
  return h;
}

}  // namespace tovrani::brelm::tools::vision
