#pragma once
// What agent runs share across one engine: the configuration warnings already published, and
// the delegation chains of the runs in progress by their session and chat ids, so that a call
// that reaches the engine from outside a turn (the agent-invoke hook) continues its caller's
// chain instead of starting a fresh one.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovrani::engine {

class AgentRunState {
 public:
  // Stores sig as the agent's last warning signature; true when it differs from the one before.
  bool SwapWarnings(const std::string& agent, const std::string& sig) {
    std::lock_guard lk(mu_);
    std::string& prev = warnings_[agent];
    const bool changed = prev != sig;
    prev = sig;
    return changed;
  }
  // Registers a running run's ids (empty ones are skipped) with its chain; returns a token.
  int64_t Enter(const std::string& session_id, const std::string& chat_id, std::vector<std::string> chain) {
    std::lock_guard lk(mu_);
    const int64_t id = ++next_;
    runs_[id] = Run{session_id, chat_id, std::move(chain)};
    return id;
  }
  void Leave(int64_t token) {
    std::lock_guard lk(mu_);
    runs_.erase(token);
  }
  // The chain of the newest running run whose session or chat id is the given one.
  std::optional<std::vector<std::string>> ChainOf(const std::string& session_id, const std::string& chat_id) const {
    std::lock_guard lk(mu_);
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
      const Run& r = it->second;
      if ((!session_id.empty() && r.session == session_id) || (!chat_id.empty() && r.chat == chat_id)) return r.chain;
    }
    return std::nullopt;
  }

 private:
  struct Run {
    std::string session, chat;
    std::vector<std::string> chain;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::string> warnings_;
  std::map<int64_t, Run> runs_;
  int64_t next_ = 0;
};

}  // namespace tovrani::engine
