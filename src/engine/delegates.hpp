#pragma once
// What the engine host and the terminal chat build alike over the model resolver: model
// resolution for the chat engine and the delegate handler, and the delegate handler itself.
#include <memory>
#include <string>

#include "brelm/tools/delegate/delegate.hpp"
#include "bus/bus.hpp"
#include "provider/provider.hpp"
#include "runtimes/runtimes.hpp"

namespace tovrani::engine {

// A model name resolved to its provider and the name that provider knows it by.
brelm::tools::delegate::ResolveFunc ResolveThrough(std::shared_ptr<runtimes::Resolver> resolver);

// The delegate handler: models through the resolver (context window included), events on the
// bus under service "brelm". Scoped runs and scopes are the caller's to add.
std::shared_ptr<brelm::tools::delegate::Handler> NewDelegateHandler(std::shared_ptr<provider::Provider> prov,
                                                                    std::shared_ptr<runtimes::Resolver> resolver,
                                                                    std::string model, std::string root,
                                                                    std::shared_ptr<bus::Bus> bus);

}  // namespace tovrani::engine
