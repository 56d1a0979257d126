#include <chrono>

#include "base/gofmt.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"
#include "gateway/gateway.hpp"

namespace tovrani::gateway {

namespace {

constexpr std::string_view kAcceptedNote = "turn running; stream on /ws — final answer arrives in the chat.done event";
constexpr std::string_view kStaleText =
    "This turn wasn't actually running (already finished, or left over from a previous session) — cleared.";

struct TurnBody {
  std::string message, model, chat_id, session_id, skill;
  std::vector<std::string> attachment_ids;
  bool tools = false, think = true, delegate = false;
};

// Decodes a turn body; false when it is not an object or a key has the wrong type.
bool DecodeTurn(net::Request& r, TurnBody& b) {
  auto raw = r.ReadAll();
  if (!raw) return false;
  auto o = base::json::ParseObject(*raw);
  if (!o) return false;
  auto str = [&](const char* k, std::string& out) {
    auto it = o->find(k);
    if (it == o->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* k, bool& out) {
    auto it = o->find(k);
    if (it == o->end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!str("message", b.message) || !str("model", b.model) || !str("chat_id", b.chat_id) ||
      !str("session_id", b.session_id) || !str("skill", b.skill) || !flag("tools", b.tools) ||
      !flag("think", b.think) || !flag("delegate", b.delegate)) {
    return false;
  }
  if (auto it = o->find("attachment_ids"); it != o->end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      b.attachment_ids.push_back(v.get<std::string>());
    }
  }
  return true;
}

// Answers a turn that cannot be taken: the store is down (nothing would be saved) or the message
// is larger than any model could read. True when it answered.
bool RefuseTurn(net::ResponseWriter& w, const Gateway& g, const TurnBody& b) {
  if (!g.StoreError.empty()) {
    net::Error(w, std::string(kStoreDownText) + g.StoreError, net::kStatusServiceUnavailable);
    return true;
  }
  if (b.message.size() > kMaxMessageBytes) {
    net::Error(w, fmt::format("message too large: {} bytes, at most {} bytes", b.message.size(), kMaxMessageBytes),
               net::kStatusRequestEntityTooLarge);
    return true;
  }
  return false;
}

}  // namespace

std::string NewChatID() { return base::NanoID("chat-"); }
std::string NewSessionID() { return base::NanoID("s-"); }
std::string NewMessageID() { return base::NanoID("m-"); }

std::string SkillInvocation(std::string_view skill_in, std::string_view message_in) {
  std::string skill(base::TrimSpace(skill_in));
  std::string message(base::TrimSpace(message_in));
  if (skill.empty()) return message;
  if (message.empty()) return "/" + skill;
  if (base::HasPrefix(message, "/" + skill)) return message;
  return "/" + skill + " " + message;
}

// The user's message and its run row are committed (in one transaction) before the client hears
// "accepted", so a crash after the reply cannot lose an accepted message. A chat id that names an
// earlier run is refused and nothing is written.
base::Result<std::string> Gateway::precommit(const std::string& chat_id, const std::string& session_id,
                                             const std::string& text, const std::string& model) {
  if (!Sessions || session_id.empty()) return std::string();
  std::string msg_id = NewMessageID();
  if (auto st = Sessions->BeginTurn(
          {.RunID = chat_id, .SessionID = session_id, .MessageID = msg_id, .Content = text, .ModelRef = model});
      !st) {
    return base::Fail(st.error());
  }
  return msg_id;
}

void Gateway::StartTurn(TurnRequest req) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), TurnDeadline);
  auto cancel_ptr = std::make_shared<base::CancelFunc>(cancel);
  chatCancels.Store(req.ChatID, cancel_ptr);
  if (!req.SessionID.empty()) sessionRuns.Store(req.SessionID, req.ChatID);
  auto chat = Chat;
  spawn([this, chat, ctx = ctx, cancel_ptr, req = std::move(req)]() mutable {
    TurnRequest next = req;
    next.Attachments.clear();
    next.Options.clear();
    const std::string chat_id = req.ChatID, session_id = req.SessionID;
    if (chat) (void)chat->Run(ctx, std::move(req));
    chatCancels.Delete(chat_id);
    std::string last = chat_id;
    // A follow-up stored while the queue was last looked at is drained too: the session's slot
    // is taken again unless another turn holds it (that turn drains the queue then).
    while (!session_id.empty()) {
      last = drainFollowups(next, last);
      {
        std::lock_guard lk(slot_mu_);
        sessionRuns.CompareAndDelete(session_id, last);
      }
      slot_cv_.notify_all();
      if (closing_ || !Sessions || Sessions->PendingFollowups(session_id).empty()) break;
      if (!sessionRuns.StoreIfAbsent(session_id, last)) break;
    }
    (*cancel_ptr)();
  });
}

std::string Gateway::drainFollowups(const TurnRequest& first, const std::string& last_chat_id) {
  if (!Sessions || !Chat) return last_chat_id;
  const std::string& session_id = first.SessionID;
  std::string last = last_chat_id;
  while (!closing_) {
    std::string chat_id = NewChatID();
    auto fu = Sessions->ClaimNextFollowup(session_id, chat_id);
    if (!fu) return last;
    publish("chat.followup", Json{{"session", session_id},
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
    (void)Chat->Run(ctx, std::move(req));
    chatCancels.Delete(chat_id);
    cancel();
    last = chat_id;
  }
  return last;
}

// A message sent with attachments is stored as the model reads it (the files' text first); what the
// person typed and the files' names go beside it, as an event of the turn's run, for the history
// to show. The event is written once the turn has ended, when the run row is the turn's own (the
// turn's start replaces the early row and its events). A session that took its title from the
// stored text takes it from the typed text.
void Gateway::noteAttachedMessage(const std::string& chat_id, const std::string& session_id, const std::string& typed,
                                  const std::vector<std::string>& ids) {
  if (!Sessions || ids.empty() || session_id.empty()) return;
  auto store = attachmentStore();
  Json files = Json::array();
  for (const auto& id : ids) {
    if (auto a = store->Get(id))
      files.push_back(Json{{"id", a->id}, {"filename", a->filename}, {"mime_type", a->mime_type}});
  }
  // The run row is never replaced, so the note can go with it at once.
  Sessions->AppendRunEvent(chat_id, "user_message", base::json::Marshal(Json{{"text", typed}, {"attachments", files}}));
  if (base::HasPrefix(typed, "[Attachment: ")) return;
  std::string shown(base::TrimSpace(typed));
  if (shown.empty() && !files.empty()) shown = files[0].value("filename", std::string());
  if (!shown.empty()) (void)Sessions->RetitleFromAttachment(session_id, session::TitleOf(shown));
}

// Puts the attachments' prompt context in front of text; answers 400 and returns false when
// they cannot be used.
bool Gateway::WithAttachments(net::ResponseWriter& w, const std::vector<std::string>& ids, std::string& text) {
  if (ids.empty()) return true;
  auto ctx = attachmentStore()->BuildPromptContext(ids);
  if (!ctx) {
    net::Error(w, ctx.error().Message(), net::kStatusBadRequest);
    return false;
  }
  if (!ctx->empty()) text = *ctx + "\n\n" + text;
  return true;
}

// A turn that has stored its end (its run is no longer running) and has no follow-ups left is
// releasing its session; a new message waits for that (briefly) instead of queueing behind it.
bool Gateway::holdSession(const std::string& session_id, const std::string& chat_id) {
  if (session_id.empty()) return true;
  for (;;) {
    if (sessionRuns.StoreIfAbsent(session_id, chat_id)) return true;
    auto held = sessionRuns.Load(session_id);
    if (!held) continue;
    if (!Sessions) return false;
    if (Sessions->ActiveRun(session_id).has_value() || !Sessions->PendingFollowups(session_id).empty()) return false;
    std::unique_lock lk(slot_mu_);
    bool freed = slot_cv_.wait_for(lk, SessionReleaseWait, [&] { return sessionRuns.Load(session_id) != held; });
    if (!freed) return false;
  }
}

Gateway::Accept Gateway::acceptTurn(net::ResponseWriter& w, TurnRequest& req) {
  if (!holdSession(req.SessionID, req.ChatID)) return Accept::Busy;
  auto msg = precommit(req.ChatID, req.SessionID, req.Message, req.Model);
  if (!msg) {
    if (!req.SessionID.empty()) sessionRuns.CompareAndDelete(req.SessionID, req.ChatID);
    if (base::Is(msg.error(), session::ErrRunExists())) {
      net::Error(w, "chat_id " + req.ChatID + " names an earlier run", net::kStatusConflict);
    } else {
      net::Error(w, std::string(kStoreDownText) + msg.error().Message(), net::kStatusServiceUnavailable);
    }
    return Accept::Refused;
  }
  if (!msg->empty()) req.Options.push_back(chat::WithStoredMessage(*msg));
  StartTurn(std::move(req));
  return Accept::Started;
}

void Gateway::followRunning(net::ResponseWriter& w, const std::string& session_id, const std::string& model,
                            const std::string& text) {
  if (SteerCLI && SteerCLI(session_id, model, text)) {
    if (Sessions) (void)Sessions->AddMessageAttr(session_id, NewMessageID(), "user", text, "", {});
    publish("chat.followup",
            Json{{"session", session_id}, {"session_id", session_id}, {"status", "steered"}, {"message", text}});
    WriteJSON(w, Json{{"status", "steered"}, {"session_id", session_id}});
    return;
  }
  if (!Sessions) {
    net::Error(w, "follow-up queue needs the session store", net::kStatusServiceUnavailable);
    return;
  }
  // Stored before the steer: the redone round finds it through its boundary claim.
  auto id = Sessions->EnqueueFollowup(session_id, text, model);
  if (!id) {
    net::Error(w, id.error().Message(), net::kStatusInternalServerError);
    return;
  }
  std::string status = SteerNative && SteerNative(session_id) ? "steered" : "queued";
  publish("chat.followup", Json{{"session", session_id},
                                {"session_id", session_id},
                                {"id", *id},
                                {"status", status},
                                {"mode", "native"},
                                {"message", text}});
  WriteJSON(w, Json{{"status", status}, {"id", *id}, {"session_id", session_id}});
}

std::vector<net::Route> Gateway::chatRoutes() {
  using G = Gateway;
  return {
      route("/api/chat", &G::handleChat, kTurnBodyCap),
      route("/api/chat/stop", &G::handleChatStop),
      route("/api/chat/followup", &G::handleChatFollowup, kTurnBodyCap),
      route("/api/chat/followups", &G::handleChatFollowups),
  };
}

void Gateway::handleChat(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::Error(w, "POST only", net::kStatusMethodNotAllowed);
    return;
  }
  if (!Chat) {
    net::Error(w, "chat disabled: no model provider configured (start with --ollama)", net::kStatusServiceUnavailable);
    return;
  }
  TurnBody b;
  if (!DecodeTurn(r, b) || (b.message.empty() && base::TrimSpace(b.skill).empty())) {
    net::Error(w, "body must be {message}", net::kStatusBadRequest);
    return;
  }
  if (RefuseTurn(w, *this, b)) return;
  TurnRequest req;
  req.Message = SkillInvocation(b.skill, b.message);
  if (!WithAttachments(w, b.attachment_ids, req.Message)) return;
  req.ChatID = b.chat_id.empty() ? NewChatID() : b.chat_id;
  req.SessionID = b.session_id;
  if (Sessions) {
    if (req.SessionID.empty()) req.SessionID = Sessions->Active();
    if (req.SessionID.empty()) req.SessionID = NewSessionID();
    (void)Sessions->SetActive(req.SessionID);
  }
  req.Model = b.model;
  req.Tools = b.tools;
  req.Think = b.think;
  req.Delegate = b.delegate;
  req.Attachments = userImageArtifacts(b.attachment_ids);
  if (std::string skill(base::TrimSpace(b.skill)); !skill.empty()) req.Options.push_back(chat::WithTurnSkill(skill));
  const std::string chat_id = req.ChatID, session_id = req.SessionID, text = req.Message;
  // One turn per session: a message for a session whose turn is running joins it as a follow-up.
  switch (acceptTurn(w, req)) {
    case Accept::Busy: followRunning(w, session_id, b.model, text); return;
    case Accept::Refused: return;
    case Accept::Started: break;
  }
  noteAttachedMessage(chat_id, session_id, SkillInvocation(b.skill, b.message), b.attachment_ids);
  WriteJSON(w, Json{{"chat_id", chat_id}, {"session_id", session_id}, {"status", "accepted"}, {"note", kAcceptedNote}});
}

void Gateway::handleChatFollowup(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::Error(w, "POST only", net::kStatusMethodNotAllowed);
    return;
  }
  if (!Chat) {
    net::Error(w, "chat disabled: no model provider configured", net::kStatusServiceUnavailable);
    return;
  }
  TurnBody b;
  if (!DecodeTurn(r, b) || base::TrimSpace(b.message).empty()) {
    net::Error(w, "body must be {session_id, message}", net::kStatusBadRequest);
    return;
  }
  if (RefuseTurn(w, *this, b)) return;
  std::string session_id = b.session_id;
  if (session_id.empty() && Sessions) session_id = Sessions->Active();
  if (session_id.empty()) {
    net::Error(w, "no session to follow up in", net::kStatusBadRequest);
    return;
  }
  std::string agent;
  if (Sessions) {
    if (auto a = Sessions->SessionAgent(session_id)) agent = *a;
  }
  std::string text = b.message;
  if (!WithAttachments(w, b.attachment_ids, text)) return;
  if (sessionRuns.Load(session_id)) {
    followRunning(w, session_id, b.model, text);
    return;
  }
  if (!agent.empty()) {
    WriteJSON(w, Json{{"status", "ended"}, {"session_id", session_id}, {"agent", agent}});
    return;
  }
  TurnRequest req;
  req.ChatID = NewChatID();
  req.SessionID = session_id;
  req.Message = text;
  req.Model = b.model;
  req.Tools = b.tools;
  req.Think = b.think;
  req.Delegate = b.delegate;
  if (Sessions) (void)Sessions->SetActive(session_id);
  const std::string chat_id = req.ChatID;
  switch (acceptTurn(w, req)) {
    case Accept::Busy: followRunning(w, session_id, b.model, text); return;
    case Accept::Refused: return;
    case Accept::Started: break;
  }
  noteAttachedMessage(chat_id, session_id, b.message, b.attachment_ids);
  WriteJSON(w, Json{{"status", "started"}, {"chat_id", chat_id}, {"session_id", session_id}});
}

void Gateway::handleChatFollowups(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") {
    net::Error(w, "GET only", net::kStatusMethodNotAllowed);
    return;
  }
  if (!Sessions) {
    WriteJSON(w, Json{{"pending", Json::array()}});
    return;
  }
  std::string session_id(base::TrimSpace(r.QueryValue("session_id")));
  if (session_id.empty()) session_id = Sessions->Active();
  Json pending = Json::array();
  for (const auto& f : Sessions->PendingFollowups(session_id)) pending.push_back(session::ToJson(f));
  WriteJSON(w, Json{{"pending", pending}, {"session_id", session_id}});
}

bool Gateway::StopChat(const std::string& chat_id) {
  auto cancel = chatCancels.Load(chat_id);
  if (!cancel || !*cancel) return false;
  // The queue goes first, so the ending turn cannot start a queued message meanwhile.
  auto session = sessionRuns.FindKey([&](const std::string& v) { return v == chat_id; });
  if (session && Sessions) {
    int64_t n = Sessions->CancelFollowups(*session);
    if (n > 0) publish("chat.followup", Json{{"session", *session}, {"status", "cancelled"}, {"count", n}});
  }
  (**cancel)();
  return true;
}

void Gateway::CancelTurns() {
  closing_ = true;
  auto cancel = [](const std::string&, const std::shared_ptr<base::CancelFunc>& c) {
    if (c) (*c)();
  };
  chatCancels.Range(cancel);
  detached_.Range(cancel);
}

std::string Gateway::StopSession(const std::string& session_id) {
  if (base::TrimSpace(session_id).empty()) return "";
  auto chat_id = sessionRuns.Load(session_id);
  if (chat_id && StopChat(*chat_id)) return *chat_id;
  return "";
}

void Gateway::handleChatStop(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::Error(w, "POST only", net::kStatusMethodNotAllowed);
    return;
  }
  std::string chat_id;
  if (auto raw = r.ReadAll()) {
    if (auto o = base::json::ParseObject(*raw)) {
      if (auto it = o->find("chat_id"); it != o->end() && it->is_string()) chat_id = it->get<std::string>();
    }
  }
  // An empty id names no turn; the stale-run road would only announce a phantom end.
  if (chat_id.empty()) {
    net::Error(w, "body must be {chat_id}", net::kStatusBadRequest);
    return;
  }
  if (StopChat(chat_id)) {
    WriteJSON(w, Json{{"chat_id", chat_id}, {"stopped", true}});
    return;
  }
  if (LiveRun) {
    if (auto [snap, running] = LiveRun(chat_id); running) {
      WriteJSON(w, Json{{"chat_id", chat_id},
                        {"stopped", false},
                        {"running", true},
                        {"error", "this turn is running but is not cancellable from here"}});
      return;
    }
  }
  // A stale run: close it only while the store still shows it running, so a turn that ended on
  // its own keeps its status and its answer.
  bool closed = Sessions && Sessions->AbortStaleRun(chat_id, "stopped — no active run found").value_or(false);
  if (closed) publish("chat.done", Json{{"chat_id", chat_id}, {"error", kStaleText}});
  WriteJSON(w, Json{{"chat_id", chat_id}, {"stopped", closed}});
}

}  // namespace tovrani::gateway
