#include "gateway/chat_routes.hpp"

#include <chrono>

#include "base/gofmt.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"
#include "gateway/body.hpp"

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

// A turn's body as its clients send it: keys spelled exactly, each optional but typed.
const auto kTurnFields = std::tuple{
    base::json::RecordField{"message", &TurnBody::message},
    base::json::RecordField{"model", &TurnBody::model},
    base::json::RecordField{"chat_id", &TurnBody::chat_id},
    base::json::RecordField{"session_id", &TurnBody::session_id},
    base::json::RecordField{"skill", &TurnBody::skill},
    base::json::RecordField{"tools", &TurnBody::tools},
    base::json::RecordField{"think", &TurnBody::think},
    base::json::RecordField{"delegate", &TurnBody::delegate},
    base::json::RecordField{"attachment_ids", &TurnBody::attachment_ids},
};

// Reads a turn's body; false when it is not one object or a member has another type.
bool ReadTurn(net::Request& r, TurnBody& b) {
  auto o = ReadObject(r);
  return o && body::Fields(*o, b, kTurnFields, body::Keys::kExact) &&
         body::NoNUL({b.model, b.chat_id, b.session_id, b.skill});
}

// Answers a turn that cannot be taken: the store is down (nothing would be saved) or the message
// is larger than any model could read. True when it answered.
bool RefuseTurn(net::ResponseWriter& w, const Common& g, const TurnBody& b) {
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
base::Result<ChatFeature::Precommitted> ChatFeature::precommit(const std::string& chat_id,
                                                               const std::string& session_id, const std::string& text,
                                                               const std::string& model) {
  if (!c_.Sessions || session_id.empty()) return Precommitted{};
  std::string msg_id = NewMessageID();
  auto st = c_.Sessions->BeginTurn({.RunID = chat_id,
                                    .SessionID = session_id,
                                    .MessageID = msg_id,
                                    .Content = text,
                                    .ModelRef = model,
                                    .MakeActive = true});
  if (!st) return base::Fail(st.error());
  return Precommitted{std::move(msg_id), std::move(*st)};
}

// A message sent with attachments is stored as the model reads it (the files' text first); what the
// person typed and the files' names go beside it, as an event of the turn's run, for the history
// to show. The event is written once the turn has ended, when the run row is the turn's own (the
// turn's start replaces the early row and its events). A session that took its title from the
// stored text takes it from the typed text.
void ChatFeature::noteAttachedMessage(const std::string& chat_id, const std::string& session_id,
                                      const std::string& typed, const std::vector<std::string>& ids) {
  if (!c_.Sessions || ids.empty() || session_id.empty()) return;
  auto store = attachments_.Store();
  Json files = Json::array();
  for (const auto& id : ids) {
    if (auto a = store->Get(id))
      files.push_back(Json{{"id", a->id}, {"filename", a->filename}, {"mime_type", a->mime_type}});
  }
  // The run row is never replaced, so the note can go with it at once.
  c_.Sessions->AppendRunEvent(chat_id, "user_message",
                              base::json::Marshal(Json{{"text", typed}, {"attachments", files}}));
  if (base::HasPrefix(typed, "[Attachment: ")) return;
  std::string shown(base::TrimSpace(typed));
  if (shown.empty() && !files.empty()) shown = files[0].value("filename", std::string());
  if (!shown.empty()) (void)c_.Sessions->RetitleFromAttachment(session_id, session::TitleOf(shown));
}

// Puts the attachments' prompt context in front of text; answers 400 and returns false when
// they cannot be used.
bool ChatFeature::WithAttachments(net::ResponseWriter& w, const std::vector<std::string>& ids, std::string& text) {
  if (ids.empty()) return true;
  auto ctx = attachments_.Store()->BuildPromptContext(ids);
  if (!ctx) {
    net::Error(w, ctx.error().Message(), net::kStatusBadRequest);
    return false;
  }
  if (!ctx->empty()) text = *ctx + "\n\n" + text;
  return true;
}

// The turn's session becomes the active one whatever the outcome: with the turn's first write
// when it starts, on its own otherwise.
ChatFeature::Accept ChatFeature::acceptTurn(net::ResponseWriter& w, TurnRequest& req) {
  auto make_active = [&] {
    if (c_.Sessions) (void)c_.Sessions->SetActive(req.SessionID);
  };
  if (!turns_.holdSession(req.SessionID, req.ChatID)) {
    make_active();
    return Accept::Busy;
  }
  auto msg = precommit(req.ChatID, req.SessionID, req.Message, req.Model);
  if (!msg) {
    make_active();
    if (!req.SessionID.empty()) turns_.sessionRuns.CompareAndDelete(req.SessionID, req.ChatID);
    if (base::Is(msg.error(), session::ErrRunExists())) {
      net::Error(w, "chat_id " + req.ChatID + " names an earlier run", net::kStatusConflict);
    } else {
      net::Error(w, std::string(kStoreDownText) + msg.error().Message(), net::kStatusServiceUnavailable);
    }
    return Accept::Refused;
  }
  // The session's model as stored: the turn writes its own only when it differs.
  if (!msg->MessageID.empty()) req.Options.push_back(chat::WithStoredMessage(msg->MessageID, msg->ModelRef));
  turns_.StartTurn(std::move(req));
  return Accept::Started;
}

void ChatFeature::followRunning(net::ResponseWriter& w, const TurnRequest& req) {
  const std::string &session_id = req.SessionID, &model = req.Model, &text = req.Message;
  if (SteerCLI && SteerCLI(session_id, model, text)) {
    if (c_.Sessions) (void)c_.Sessions->AddMessageAttr(session_id, NewMessageID(), "user", text, "", {});
    c_.publish("chat.followup",
               Json{{"session", session_id}, {"session_id", session_id}, {"status", "steered"}, {"message", text}});
    net::WriteJSON(w, net::kStatusOK, Json{{"status", "steered"}, {"session_id", session_id}});
    return;
  }
  if (!c_.Sessions) {
    net::Error(w, "follow-up queue needs the session store", net::kStatusServiceUnavailable);
    return;
  }
  // Stored before the steer: the redone round finds it through its boundary claim.
  auto id = c_.Sessions->EnqueueFollowup(session_id, text, model);
  if (!id) {
    net::Error(w, id.error().Message(), net::kStatusInternalServerError);
    return;
  }
  std::string status = SteerNative && SteerNative(session_id) ? "steered" : "queued";
  c_.publish("chat.followup", Json{{"session", session_id},
                                   {"session_id", session_id},
                                   {"id", *id},
                                   {"status", status},
                                   {"mode", "native"},
                                   {"message", text}});
  // The turn judged running may have looked at its queue for the last time and let go since.
  turns_.RunQueueIfIdle(req);
  net::WriteJSON(w, net::kStatusOK, Json{{"status", status}, {"id", *id}, {"session_id", session_id}});
}

std::vector<net::Route> ChatFeature::Routes() {
  using F = ChatFeature;
  return {
      Row("/api/chat", {"POST"}, *this, &F::handleChat, kTurnBodyCap),
      Row("/api/chat/stop", {"POST"}, *this, &F::handleChatStop),
      Row("/api/chat/followup", {"POST"}, *this, &F::handleChatFollowup, kTurnBodyCap),
      Row("/api/chat/followups", {"GET"}, *this, &F::handleChatFollowups),
  };
}

void ChatFeature::handleChat(net::ResponseWriter& w, net::Request& r) {
  if (!c_.Chat) {
    net::Error(w, "chat disabled: no model provider configured (start with --ollama)", net::kStatusServiceUnavailable);
    return;
  }
  TurnBody b;
  if (!ReadTurn(r, b) || (b.message.empty() && base::TrimSpace(b.skill).empty())) {
    net::Error(w, "body must be {message}", net::kStatusBadRequest);
    return;
  }
  if (RefuseTurn(w, c_, b)) return;
  TurnRequest req;
  req.Message = SkillInvocation(b.skill, b.message);
  if (!WithAttachments(w, b.attachment_ids, req.Message)) return;
  req.ChatID = b.chat_id.empty() ? NewChatID() : b.chat_id;
  req.SessionID = b.session_id;
  if (c_.Sessions) {
    if (req.SessionID.empty()) req.SessionID = c_.Sessions->Active();
    if (req.SessionID.empty()) req.SessionID = NewSessionID();
  }
  req.Model = b.model;
  req.Tools = b.tools;
  req.Think = b.think;
  req.Delegate = b.delegate;
  req.Attachments = attachments_.userImageArtifacts(b.attachment_ids);
  if (std::string skill(base::TrimSpace(b.skill)); !skill.empty()) req.Options.push_back(chat::WithTurnSkill(skill));
  if (!b.attachment_ids.empty()) req.Options.push_back(chat::WithShownText(SkillInvocation(b.skill, b.message)));
  const std::string chat_id = req.ChatID, session_id = req.SessionID, text = req.Message;
  // One turn per session: a message for a session whose turn is running joins it as a follow-up.
  switch (acceptTurn(w, req)) {
    case Accept::Busy: followRunning(w, req); return;
    case Accept::Refused: return;
    case Accept::Started: break;
  }
  noteAttachedMessage(chat_id, session_id, SkillInvocation(b.skill, b.message), b.attachment_ids);
  net::WriteJSON(
      w, net::kStatusOK,
      Json{{"chat_id", chat_id}, {"session_id", session_id}, {"status", "accepted"}, {"note", kAcceptedNote}});
}

void ChatFeature::handleChatFollowup(net::ResponseWriter& w, net::Request& r) {
  if (!c_.Chat) {
    net::Error(w, "chat disabled: no model provider configured", net::kStatusServiceUnavailable);
    return;
  }
  TurnBody b;
  if (!ReadTurn(r, b) || base::TrimSpace(b.message).empty()) {
    net::Error(w, "body must be {session_id, message}", net::kStatusBadRequest);
    return;
  }
  if (RefuseTurn(w, c_, b)) return;
  std::string session_id = b.session_id;
  if (session_id.empty() && c_.Sessions) session_id = c_.Sessions->Active();
  if (session_id.empty()) {
    net::Error(w, "no session to follow up in", net::kStatusBadRequest);
    return;
  }
  std::string agent;
  if (c_.Sessions) {
    if (auto a = c_.Sessions->SessionAgent(session_id)) agent = *a;
  }
  TurnRequest req;
  req.ChatID = NewChatID();
  req.SessionID = session_id;
  req.Message = b.message;
  req.Model = b.model;
  req.Tools = b.tools;
  req.Think = b.think;
  req.Delegate = b.delegate;
  if (!WithAttachments(w, b.attachment_ids, req.Message)) return;
  if (turns_.sessionRuns.Load(session_id)) {
    followRunning(w, req);
    return;
  }
  if (!agent.empty()) {
    net::WriteJSON(w, net::kStatusOK, Json{{"status", "ended"}, {"session_id", session_id}, {"agent", agent}});
    return;
  }
  const std::string chat_id = req.ChatID;
  switch (acceptTurn(w, req)) {
    case Accept::Busy: followRunning(w, req); return;
    case Accept::Refused: return;
    case Accept::Started: break;
  }
  noteAttachedMessage(chat_id, session_id, b.message, b.attachment_ids);
  net::WriteJSON(w, net::kStatusOK, Json{{"status", "started"}, {"chat_id", chat_id}, {"session_id", session_id}});
}

void ChatFeature::handleChatFollowups(net::ResponseWriter& w, net::Request& r) {
  if (!c_.Sessions) {
    net::WriteJSON(w, net::kStatusOK, Json{{"pending", Json::array()}});
    return;
  }
  std::string session_id(base::TrimSpace(r.QueryValue("session_id")));
  if (session_id.empty()) session_id = c_.Sessions->Active();
  Json pending = Json::array();
  for (const auto& f : c_.Sessions->PendingFollowups(session_id)) pending.push_back(session::ToJson(f));
  net::WriteJSON(w, net::kStatusOK, Json{{"pending", pending}, {"session_id", session_id}});
}

void ChatFeature::handleChatStop(net::ResponseWriter& w, net::Request& r) {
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
  if (turns_.StopChat(chat_id)) {
    net::WriteJSON(w, net::kStatusOK, Json{{"chat_id", chat_id}, {"stopped", true}});
    return;
  }
  if (LiveRun) {
    if (auto [snap, running] = LiveRun(chat_id); running) {
      net::WriteJSON(w, net::kStatusOK,
                     Json{{"chat_id", chat_id},
                          {"stopped", false},
                          {"running", true},
                          {"error", "this turn is running but is not cancellable from here"}});
      return;
    }
  }
  // A stale run: close it only while the store still shows it running, so a turn that ended on
  // its own keeps its status and its answer.
  bool closed = c_.Sessions && c_.Sessions->AbortStaleRun(chat_id, "stopped — no active run found").value_or(false);
  if (closed) c_.publish("chat.done", Json{{"chat_id", chat_id}, {"error", kStaleText}});
  net::WriteJSON(w, net::kStatusOK, Json{{"chat_id", chat_id}, {"stopped", closed}});
}

}  // namespace tovrani::gateway
