/*
 * Adapts Engine::RunScopedSession to the callback type of the delegate tools, copying the finished
 * turn's answer, tokens and error into their result.
 */
#include "chat/scoped_run.hpp"

#include "chat/chat.hpp"

namespace tovrani::chat {

brelm::tools::delegate::ScopedRun ScopedRunOn(std::weak_ptr<Engine> engine) {
  return [engine = std::move(engine)](const base::Context& ctx, const std::string& run_id, const std::string& system,
                                      const std::string& prompt, const std::string& model,
                                      const std::vector<std::string>& tools, int max_rounds) {
    brelm::tools::delegate::ScopedResult out;
    // The locked pointer keeps the engine alive until the turn has returned, even if its other
    // owners let go meanwhile.
    auto e = engine.lock();
    if (!e) {
      out.Error = "the chat engine is stopping";
      return out;
    }
    Turn t = e->RunScopedSession(ctx, run_id, "", system, prompt, model, true, tools, max_rounds);
    out.Answer = t.Answer;
    out.Tokens = t.Tokens;
    if (!t.Error.empty()) out.Error = t.Error;
    return out;
  };
}

}  // namespace tovrani::chat
