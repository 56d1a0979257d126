/*
 * Turns model names into providers for the chat engine and the delegate handler, and builds that
 * handler. Both functions return objects whose lambdas share ownership of the resolver and the
 * bus, so they keep working after the caller's own pointers are gone. The handler resolves names
 * through the same function as the chat engine, so both treat a name alike.
 */
#include "engine/delegates.hpp"

namespace tovrani::engine {

brelm::tools::delegate::ResolveFunc ResolveThrough(std::shared_ptr<runtimes::Resolver> resolver) {
  return [resolver = std::move(resolver)](
             const base::Context& ctx,
             const std::string& model) -> base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> {
    auto r = resolver->Resolve(ctx, model);
    if (!r) return base::Fail(r.error());
    return std::pair{r->provider, r->model};
  };
}

std::shared_ptr<brelm::tools::delegate::Handler> NewDelegateHandler(std::shared_ptr<provider::Provider> prov,
                                                                    std::shared_ptr<runtimes::Resolver> resolver,
                                                                    std::string model, std::string root,
                                                                    std::shared_ptr<bus::Bus> bus) {
  auto delegate = std::make_shared<brelm::tools::delegate::Handler>();
  delegate->Prov = std::move(prov);
  // Copied, not moved: NumCtx below captures the resolver too.
  delegate->Resolve = ResolveThrough(resolver);
  delegate->Model = std::move(model);
  delegate->Root = std::move(root);
  delegate->Publish = [bus = std::move(bus)](const std::string& topic, const base::json::Json& d) {
    bus->Publish(topic, "brelm", d);
  };
  delegate->NumCtx = [resolver](const base::Context& ctx, const std::string& model) {
    // The window is asked for at each call.
    return static_cast<int>(resolver->ModelSettings(ctx, model).ContextWindow);
  };
  return delegate;
}

}  // namespace tovrani::engine
