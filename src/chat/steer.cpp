// Native steering: a message the user sends while a model call of the session is in flight
// cancels that call with the redirect cause, and the round loop redoes the round with it.
#include "base/gofmt.hpp"
#include "base/ids.hpp"
#include "chat/chat.hpp"
#include "chat/gates.hpp"
#include "chat/turn_run.hpp"

namespace tovrani::chat {

struct Engine::RedirectHandle {
  std::mutex mu;
  bool armed = false;
  std::string model;
  std::optional<base::CancelFunc> cancel;
};

std::function<void()> Engine::armRedirect(const std::string& session_id, const std::string& model,
                                          base::CancelFunc cancel) {
  if (session_id.empty()) return [] {};
  std::shared_ptr<RedirectHandle> h;
  {
    std::lock_guard lk(redirectMu_);
    auto& slot = redirects_[session_id];
    if (!slot) slot = std::make_shared<RedirectHandle>();
    h = slot;
  }
  // redirectMu_ is released before the handle's own lock is taken.
  {
    std::lock_guard lk(h->mu);
    h->armed = true;
    h->model = model;
    h->cancel = std::move(cancel);
  }
  return [h] {
    std::lock_guard lk(h->mu);
    h->armed = false;
    h->cancel.reset();
  };
}

void Engine::releaseRedirect(const std::string& session_id) {
  if (session_id.empty()) return;
  std::lock_guard lk(redirectMu_);
  redirects_.erase(session_id);
}

bool Engine::SteerNativeSession(const std::string& session_id) {
  if (session_id.empty()) return false;
  std::shared_ptr<RedirectHandle> h;
  {
    std::lock_guard lk(redirectMu_);
    auto it = redirects_.find(session_id);
    if (it == redirects_.end()) return false;
    h = it->second;
  }
  // Only the oldest pending follow-up may join, and only when it asked for no other model.
  std::string wanted;
  if (Sessions) {
    auto pending = Sessions->PendingFollowups(session_id);
    if (!pending.empty()) wanted = pending.front().Model;
  }
  std::lock_guard lk(h->mu);
  if (!h->armed || !h->cancel) return false;
  if (!wanted.empty() && wanted != h->model) return false;
  // Only marks the round's context cancelled; it never calls back into the engine.
  h->cancel->WithCause(kRedirectCause);
  h->armed = false;
  return true;
}

void ClaimBoundaryFollowups(const TurnFacts& t, RoundLoop& loop, int round, const std::string& nonce) {
  Engine& e = t.eng;
  if (!e.Sessions) return;
  while (auto fu = e.Sessions->ClaimNextSteerable(t.session_id, t.chat_id, t.model)) {
    const std::string id = base::NanoID("m-");
    (void)e.Sessions->AddMessage(t.session_id, id, "user", fu->Message, "");
    provider::Message row;
    row.Role = "user";
    row.ID = id;
    row.Content = "[TOV-OOB " + nonce + "] " + fu->Message + " [/TOV-OOB]";
    loop.messages.push_back(std::move(row));
    Json d{{"chat_id", t.chat_id}, {"round", round},     {"id", fu->ID},
           {"status", "steered"},  {"mode", "boundary"}, {"message", fu->Message}};
    if (!t.session_id.empty()) d["session_id"] = t.session_id;
    t.emit("chat.followup", d, true);
  }
}

}  // namespace tovrani::chat
