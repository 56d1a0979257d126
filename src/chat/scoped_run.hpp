#pragma once
// The delegate tools' scoped run on a chat engine: the seam the engine host and the MCP
// server's tool service fill.
#include <memory>

#include "brelm/tools/delegate/delegate.hpp"

namespace tovrani::chat {

class Engine;

// A scoped turn (thinking on, no session) with the run id as chat id; the turn's error text,
// when not empty, is the run's error. The engine is held weakly: once it is gone every run
// fails with "the chat engine is stopping".
brelm::tools::delegate::ScopedRun ScopedRunOn(std::weak_ptr<Engine> engine);

}  // namespace tovrani::chat
