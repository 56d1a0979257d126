#include <chrono>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "gateway/gateway.hpp"

namespace tovrani::gateway {

namespace {

constexpr std::string_view kAcceptedNote = "turn running; stream on /ws — final answer arrives in the chat.done event";
constexpr std::string_view kStaleText =
    "This turn wasn't actually running (already finished, or left over from a previous session) — cleared.";

std::string UniqueNanos() {
  static std::mutex mu;
  static int64_t last = 0;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::lock_guard lk(mu);
  if (now <= last) now = last + 1;
  last = now;
  return std::to_string(now);
}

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

}  // namespace

std::string NewChatID() { return "chat-" + UniqueNanos(); }
std::string NewSessionID() { return "s-" + UniqueNanos(); }
std::string NewMessageID() { return "m-" + UniqueNanos(); }

std::string SkillInvocation(std::string_view skill_in, std::string_view message_in) {
  std::string skill(base::TrimSpace(skill_in));
  std::string message(base::TrimSpace(message_in));
  if (skill.empty()) return message;
  if (message.empty()) return "/" + skill;
  if (base::HasPrefix(message, "/" + skill)) return message;
  return "/" + skill + " " + message;
}

// The user's message and its run row are committed before the client hears "accepted", so a
// crash after the reply cannot lose an accepted message.
base::Result<std::string> Gateway::precommit(const std::string& chat_id, const std::string& session_id,
                                             const std::string& text) {
  if (!Sessions || session_id.empty()) return std::string();
  std::string msg_id = NewMessageID();
  if (auto st = Sessions->AddMessage(session_id, msg_id, "user", text, ""); !st) return base::Fail(st.error());
  if (auto st = Sessions->StartRun(chat_id, session_id, msg_id, "web"); !st) return base::Fail(st.error());
  return msg_id;
}

// The chat engine stores the turn's user message itself; once it has, the early copy goes, so
// the history holds the message once.
void Gateway::dropPrecommitted(const std::string& chat_id, const std::string& session_id,
                               const std::string& message_id, bool finished) {
  if (!Sessions || message_id.empty()) return;
  auto db = Sessions->DB();
  if (!db) return;
  auto row = db->QueryRow("SELECT user_message_id FROM chat_runs WHERE id = ?", chat_id);
  if (!row || !*row) return;
  std::string linked = (*row)->Text("user_message_id");
  if (linked == message_id && finished) {
    // The turn ended without taking the run over: close the early run row so it does not
    // stay "running"; the message itself stays in the history.
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    (void)db->Exec(
        "UPDATE chat_runs SET status = 'aborted', error_text = ?, updated_at = ?, completed_at = ? "
        "WHERE id = ? AND status = 'running'",
        "the turn ended before it began", now, now, chat_id);
    return;
  }
  if (linked.empty() || linked == message_id) return;
  // The session's count moves with the row: the history's pages count from it.
  (void)db->WithTx([&](base::sqlite::Tx& tx) -> base::Status {
    auto r = tx.Exec("DELETE FROM session_messages WHERE id = ? AND session_id = ?", message_id, session_id);
    if (!r || r->changes == 0) return base::Ok();
    (void)tx.Exec("UPDATE sessions SET message_count = MAX(COALESCE(message_count, 0) - 1, 0) WHERE id = ?",
                  session_id);
    return base::Ok();
  });
}

// The chat engine announces a turn's start right after storing its user message; the early
// copy goes then, so the history holds the message once while the turn runs.
void Gateway::watchPrecommits() {
  std::call_once(watch_once_, [this] {
    if (!Bus) return;
    watch_sub_ = Bus->Subscribe("chat.start");
    watch_thread_ = std::thread([this, ch = watch_sub_.Ch] {
      while (auto ev = ch->Recv()) {
        const Json* id = ev->Get("chat_id");
        if (id == nullptr || !id->is_string()) continue;
        if (auto p = precommits_.LoadAndDelete(id->get<std::string>())) {
          dropPrecommitted(id->get<std::string>(), p->first, p->second, false);
        }
      }
    });
  });
}

void Gateway::StartTurn(const std::string& chat_id, const std::string& session_id, const std::string& model,
                        bool tools, bool think, bool delegate, const std::string& text,
                        std::vector<chat::TurnOption> options, const std::string& precommitted_message_id) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), TurnDeadline);
  auto cancel_ptr = std::make_shared<base::CancelFunc>(cancel);
  chatCancels.Store(chat_id, cancel_ptr);
  if (!session_id.empty()) sessionRuns.Store(session_id, chat_id);
  if (!precommitted_message_id.empty()) {
    watchPrecommits();
    precommits_.Store(chat_id, {session_id, precommitted_message_id});
  }
  auto chat = Chat;
  spawn([this, chat, ctx = ctx, cancel_ptr, chat_id, session_id, model, tools, think, delegate, text,
         options = std::move(options), precommitted_message_id]() mutable {
    if (chat) (void)chat->Run(ctx, chat_id, session_id, model, tools, think, delegate, text, std::move(options));
    chatCancels.Delete(chat_id);
    if (precommits_.LoadAndDelete(chat_id)) dropPrecommitted(chat_id, session_id, precommitted_message_id, true);
    if (!session_id.empty()) {
      std::string last = drainFollowups(session_id, model, tools, think, delegate, chat_id);
      sessionRuns.CompareAndDelete(session_id, last);
    }
    (*cancel_ptr)();
  });
}

std::string Gateway::drainFollowups(const std::string& session_id, const std::string& model, bool tools, bool think,
                                    bool delegate, const std::string& last_chat_id) {
  if (!Sessions || !Chat) return last_chat_id;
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
    (void)Chat->Run(ctx, chat_id, session_id, fu->Model.empty() ? model : fu->Model, tools, think, delegate,
                    fu->Message, {});
    chatCancels.Delete(chat_id);
    cancel();
    last = chat_id;
  }
  return last;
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
  std::string text = SkillInvocation(b.skill, b.message);
  if (!WithAttachments(w, b.attachment_ids, text)) return;
  std::string chat_id = b.chat_id.empty() ? NewChatID() : b.chat_id;
  std::string session_id = b.session_id;
  if (Sessions) {
    if (session_id.empty()) session_id = Sessions->Active();
    if (session_id.empty()) session_id = NewSessionID();
    (void)Sessions->SetActive(session_id);
  }
  queueUserImageArtifacts(chat_id, b.attachment_ids);
  std::vector<chat::TurnOption> options;
  if (std::string skill(base::TrimSpace(b.skill)); !skill.empty()) options.push_back(chat::WithTurnSkill(skill));
  auto msg = precommit(chat_id, session_id, text);
  if (!msg) {
    net::Error(w, "could not store the message: " + msg.error().Message(), net::kStatusInternalServerError);
    return;
  }
  StartTurn(chat_id, session_id, b.model, b.tools, b.think, b.delegate, text, std::move(options), *msg);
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
    if (SteerCLI && SteerCLI(session_id, b.model, text)) {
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
    auto id = Sessions->EnqueueFollowup(session_id, text, b.model);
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
    return;
  }
  if (!agent.empty()) {
    WriteJSON(w, Json{{"status", "ended"}, {"session_id", session_id}, {"agent", agent}});
    return;
  }
  std::string chat_id = NewChatID();
  if (Sessions) (void)Sessions->SetActive(session_id);
  auto msg = precommit(chat_id, session_id, text);
  if (!msg) {
    net::Error(w, "could not store the message: " + msg.error().Message(), net::kStatusInternalServerError);
    return;
  }
  StartTurn(chat_id, session_id, b.model, b.tools, b.think, b.delegate, text, {}, *msg);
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
  (**cancel)();
  auto session = sessionRuns.FindKey([&](const std::string& v) { return v == chat_id; });
  if (session && Sessions) {
    int64_t n = Sessions->CancelFollowups(*session);
    if (n > 0) publish("chat.followup", Json{{"session", *session}, {"status", "cancelled"}, {"count", n}});
  }
  return true;
}

void Gateway::CancelTurns() {
  closing_ = true;
  chatCancels.Range([](const std::string&, const std::shared_ptr<base::CancelFunc>& c) {
    if (c) (*c)();
  });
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
  bool closed = false;
  if (Sessions) {
    if (auto db = Sessions->DB()) {
      double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      auto res = db->Exec(
          "UPDATE chat_runs SET status = 'aborted', assistant_message_id = '', error_text = ?, updated_at = ?, "
          "completed_at = ? WHERE id = ? AND status = 'running'",
          "stopped — no active run found", now, now, chat_id);
      closed = res && res->changes > 0;
    }
  }
  if (closed) publish("chat.done", Json{{"chat_id", chat_id}, {"error", kStaleText}});
  WriteJSON(w, Json{{"chat_id", chat_id}, {"stopped", closed}});
}

}  // namespace tovrani::gateway
