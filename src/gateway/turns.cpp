#include "gateway/turns.hpp"

#include "base/ids.hpp"
#include "base/strings.hpp"

namespace tovrani::gateway {

void Turns::StartTurn(TurnRequest req) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), TurnDeadline);
  auto cancel_ptr = std::make_shared<base::CancelFunc>(cancel);
  chatCancels.Store(req.ChatID, cancel_ptr);
  if (!req.SessionID.empty()) sessionRuns.Store(req.SessionID, req.ChatID);
  auto chat = c_.Chat;
  spawn([this, chat, ctx = ctx, cancel_ptr, req = std::move(req)]() mutable {
    TurnRequest next = req;
    next.Attachments.clear();
    next.Options.clear();
    const std::string chat_id = req.ChatID;
    if (chat) (void)chat->Run(ctx, std::move(req));
    chatCancels.Delete(chat_id);
    releaseAfterQueue(next, chat_id);
    (*cancel_ptr)();
  });
}

// A follow-up stored while the queue was last looked at is drained too: the session's slot is
// taken again unless another turn (or the request that queued it) holds it, which drains it then.
void Turns::releaseAfterQueue(const TurnRequest& next, std::string last) {
  const std::string& session_id = next.SessionID;
  while (!session_id.empty()) {
    last = drainFollowups(next, last);
    {
      std::lock_guard lk(slot_mu_);
      sessionRuns.CompareAndDelete(session_id, last);
    }
    slot_cv_.notify_all();
    // The drain has just looked: only one queued here since then makes a second look worth it.
    if (closing_ || !c_.Sessions || c_.Sessions->NoFollowupQueued(session_id) ||
        !c_.Sessions->HasPendingFollowup(session_id))
      break;
    if (!sessionRuns.StoreIfAbsent(session_id, last)) break;
  }
}

void Turns::RunQueueIfIdle(const TurnRequest& first) {
  if (first.SessionID.empty() || closing_) return;
  TurnRequest next = first;
  next.ChatID = NewChatID();  // holds the slot until the queue's first turn takes it
  next.Attachments.clear();
  next.Options.clear();
  if (!sessionRuns.StoreIfAbsent(next.SessionID, next.ChatID)) return;  // its holder drains the queue
  spawn([this, next = std::move(next)] { releaseAfterQueue(next, next.ChatID); });
}

std::string Turns::drainFollowups(const TurnRequest& first, const std::string& last_chat_id) {
  if (!c_.Sessions || !c_.Chat) return last_chat_id;
  const std::string& session_id = first.SessionID;
  std::string last = last_chat_id;
  while (!closing_) {
    std::string chat_id = NewChatID();
    auto fu = c_.Sessions->ClaimNextFollowup(session_id, chat_id);
    if (!fu) return last;
    c_.publish("chat.followup", Json{{"session", session_id},
                                     {"session_id", session_id},
                                     {"id", fu->ID},
                                     {"status", "started"},
                                     {"chat_id", chat_id},
                                     {"message", fu->Message}});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), TurnDeadline);
    chatCancels.Store(chat_id, std::make_shared<base::CancelFunc>(cancel));
    sessionRuns.Store(session_id, chat_id);
    TurnRequest req = first;
    req.ChatID = chat_id;
    req.Message = fu->Message;
    if (!fu->Model.empty()) req.Model = fu->Model;
    (void)c_.Chat->Run(ctx, std::move(req));
    chatCancels.Delete(chat_id);
    cancel();
    last = chat_id;
  }
  return last;
}

// A turn that has stored its end (its run is no longer running) and has no follow-ups left is
// releasing its session; a new message waits for that (briefly) instead of queueing behind it.
bool Turns::holdSession(const std::string& session_id, const std::string& chat_id) {
  if (session_id.empty()) return true;
  for (;;) {
    if (sessionRuns.StoreIfAbsent(session_id, chat_id)) return true;
    auto held = sessionRuns.Load(session_id);
    if (!held) continue;
    if (!c_.Sessions) return false;
    bool busy = false;  // both looked up in one read
    c_.Sessions->ReadTogether(
        [&] { busy = c_.Sessions->ActiveRun(session_id).has_value() || c_.Sessions->HasPendingFollowup(session_id); });
    if (busy) return false;
    std::unique_lock lk(slot_mu_);
    bool freed = slot_cv_.wait_for(lk, SessionReleaseWait, [&] { return sessionRuns.Load(session_id) != held; });
    if (!freed) return false;
  }
}

bool Turns::StopChat(const std::string& chat_id) {
  auto cancel = chatCancels.Load(chat_id);
  if (!cancel || !*cancel) return false;
  // The queue goes first, so the ending turn cannot start a queued message meanwhile.
  auto session = sessionRuns.FindKey([&](const std::string& v) { return v == chat_id; });
  if (session && c_.Sessions) {
    int64_t n = c_.Sessions->CancelFollowups(*session);
    if (n > 0) c_.publish("chat.followup", Json{{"session", *session}, {"status", "cancelled"}, {"count", n}});
  }
  (**cancel)();
  return true;
}

void Turns::CancelTurns() {
  closing_ = true;
  auto cancel = [](const std::string&, const std::shared_ptr<base::CancelFunc>& c) {
    if (c) (*c)();
  };
  chatCancels.Range(cancel);
  detached_.Range(cancel);
}

std::string Turns::StopSession(const std::string& session_id) {
  if (base::TrimSpace(session_id).empty()) return "";
  auto chat_id = sessionRuns.Load(session_id);
  if (chat_id && StopChat(*chat_id)) return *chat_id;
  return "";
}

std::pair<base::Context, std::shared_ptr<base::CancelFunc>> Turns::detachedContext(std::chrono::nanoseconds timeout,
                                                                                   std::string& key) {
  auto [ctx, cancel] =
      timeout > std::chrono::nanoseconds::zero()
          ? base::WithTimeout(base::Context::Background(), std::chrono::duration_cast<base::Clock::duration>(timeout))
          : base::WithCancel(base::Context::Background());
  auto cancel_ptr = std::make_shared<base::CancelFunc>(cancel);
  key = base::NanoID("detached-");
  detached_.Store(key, cancel_ptr);
  if (closing_) cancel();  // the engine is stopping: nothing new runs on
  return {ctx, cancel_ptr};
}

void Turns::forgetDetached(const std::string& key, const std::shared_ptr<base::CancelFunc>& cancel) {
  detached_.Delete(key);
  (*cancel)();
}

void Turns::spawn(std::function<void()> fn) {
  turns_.Go([fn = std::move(fn)](const base::Context&) { fn(); });
}

void Turns::WaitTurns() { turns_.Wait(); }

}  // namespace tovrani::gateway
