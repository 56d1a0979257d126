// Talking to vaulet agents: the direct-message transcript, an agent's chat sessions, a chat turn
// or a task as the agent, and a drafted persona.
#include "gateway/agent_talk.hpp"

#include <algorithm>
#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/chan.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"
#include "gateway/body.hpp"
#include "gateway/request_util.hpp"

namespace tovrani::gateway {

namespace {

using base::json::Object;

// The keys are written in the order they are added. The origin is left out when empty, and
// otherwise stands before created_at.
Object DMRecord(const session::DMMessage& m) {
  Object j{{"id", m.ID}, {"agent_id", m.AgentID}, {"role", m.Role}, {"content", m.Content}};
  if (!m.Origin.empty()) j.Add("origin", m.Origin);
  j.Add("created_at", m.CreatedAt);
  return j;
}

// The user and assistant messages of a session as direct messages of agent.
base::Result<std::vector<session::DMMessage>> Transcript(session::Store& store, const std::string& session_id,
                                                         const std::string& agent, const std::string& origin) {
  auto msgs = store.Messages(session_id);
  if (!msgs) return base::Fail(msgs.error());
  std::vector<session::DMMessage> out;
  for (const auto& m : *msgs) {
    // Other roles, such as tool results, belong to the session but not to the conversation shown.
    if (m.Role != "user" && m.Role != "assistant") continue;
    out.push_back({.ID = m.ID,
                   .AgentID = agent,
                   .Role = m.Role,
                   .Content = m.Content,
                   .Origin = origin,
                   .CreatedAt = m.CreatedAt});
  }
  return out;
}

}  // namespace

// "Mar 5 09:07" in the host's zone.
std::string AgentSessionTitle(std::chrono::system_clock::time_point now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  date::local_time<std::chrono::system_clock::duration> local;
  // Looking up the host's zone throws when the zone database cannot be read. A title is not worth
  // failing a request for, so the clock then falls back.
  try {
    local = date::make_zoned(date::current_zone(), now).get_local_time();
  } catch (const std::exception&) {
    local = date::local_time<std::chrono::system_clock::duration>(now.time_since_epoch());  // no zone data: UTC
  }
  // The time is split into whole days and the rest of the day, and the rest is cut to minutes:
  // 09:07:45 becomes 09:07.
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss hms(date::floor<std::chrono::minutes>(local - day));
  // Months count from 1 and the table from 0, so March, 3, reads entry 2. Only the hours and
  // minutes are padded to two digits.
  return fmt::format("{} {} {:02}:{:02}", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
}

// Chat and invoke carry a body cap of their own. The sessions row names no method because its
// handler tells POST from the rest itself.
std::vector<net::Route> AgentTalkFeature::Routes() {
  using F = AgentTalkFeature;
  return {
      Row("/api/agents/dm", {}, *this, &F::handleAgentDM),
      Row("/api/agents/sessions", {}, *this, &F::handleAgentSessions),
      Row("/api/agents/chat", {"POST"}, *this, &F::handleAgentChat, kTurnBodyCap),
      Row("/api/agents/invoke", {"POST"}, *this, &F::handleAgentInvoke, kTurnBodyCap),
      Row("/api/agents/draft", {"POST"}, *this, &F::handleAgentDraft),
  };
}

// Picks one session, either the one asked for or the agent's current one, turns it into direct
// messages and, on request, mixes in the agent's scheduled runs.
void AgentTalkFeature::handleAgentDM(net::ResponseWriter& w, net::Request& r) {
  if (!c_.Sessions) return net::Error(w, "session store unavailable", net::kStatusServiceUnavailable);
  const std::string name = r.QueryValue("name"), asked = r.QueryValue("session_id");
  if (name.empty()) return net::Error(w, "?name= is required", net::kStatusBadRequest);
  std::string session_id;
  if (!asked.empty()) {
    auto owner = c_.Sessions->SessionAgent(asked);
    // An unknown session and one owned by someone else get the same 404, so the reply does not
    // tell which ids exist.
    if (!owner || *owner != name) {
      return net::Error(w, "session does not belong to this agent", net::kStatusNotFound);
    }
    session_id = asked;
  } else {
    // An agent that has no session yet yields an empty id. That is no error: the reply then has an
    // empty session_id and no messages of a session.
    auto current = c_.Sessions->CurrentAgentSession(name);
    if (!current) return net::Error(w, current.error().Message(), net::kStatusInternalServerError);
    session_id = *current;
  }
  std::vector<session::DMMessage> msgs;
  if (!session_id.empty()) {
    auto got = Transcript(*c_.Sessions, session_id, name, "");
    if (!got) return net::Error(w, got.error().Message(), net::kStatusInternalServerError);
    msgs = std::move(*got);
  }
  // Runs are merged only into the current session's view; a session asked for by id is shown as it
  // is. If the runs cannot be read, the reply goes out without them.
  if (asked.empty() && r.QueryValue("include_runs") == "1") {
    if (auto runs = Transcript(*c_.Sessions, session::Store::AgentRunSessionID(name), name, "scheduled")) {
      msgs.insert(msgs.end(), runs->begin(), runs->end());
      // The sort is stable, so at equal times the session's own messages stay ahead of the
      // scheduled ones, and each group keeps its stored order.
      std::stable_sort(msgs.begin(), msgs.end(),
                       [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
    }
  }
  std::vector<Object> list;
  for (const auto& m : msgs) list.push_back(DMRecord(m));
  // The keys sorted, as this reply has always written them.
  Object out;
  if (!session_id.empty()) {
    // The key is present only while a run is active. It has to be added before the others to keep
    // the sorted order.
    if (auto run = c_.Sessions->ActiveRun(session_id)) out.Add("active_run_id", *run);
  }
  out.Add("messages", std::move(list)).Add("name", name).Add("session_id", session_id);
  net::WriteJSON(w, net::kStatusOK, out);
}

// POST creates a session for the agent named in the body; any other method lists the sessions of
// the agent named in the query.
void AgentTalkFeature::handleAgentSessions(net::ResponseWriter& w, net::Request& r) {
  if (!c_.Sessions) return net::Error(w, "session store unavailable", net::kStatusServiceUnavailable);
  if (r.method == "POST") {
    std::string name, title;
    auto o = ReadObject(r);
    // The title may be missing or empty, the name may not. Both are checked for NUL because the
    // name becomes part of the id and the title is stored.
    if (!o || !body::Text(*o, "name", name) || !body::Text(*o, "title", title) || name.empty() ||
        !body::NoNUL({name, title})) {
      return net::Error(w, "body must be {name, title?}", net::kStatusBadRequest);
    }
    if (title.empty()) title = AgentSessionTitle(std::chrono::system_clock::now());
    const std::string id = base::NanoID("s-agent-" + name + "-");
    if (auto st = c_.Sessions->CreateAgentSession(id, name, title, "", "", ""); !st) {
      return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
    }
    net::WriteJSON(w, net::kStatusOK, Json{{"id", id}, {"title", title}});
    return;
  }
  const std::string name = r.QueryValue("name");
  if (name.empty()) return net::Error(w, "?name= is required", net::kStatusBadRequest);
  // At most 100 sessions are asked for.
  auto list = c_.Sessions->ListForAgent(name, 100);
  if (!list) return net::Error(w, list.error().Message(), net::kStatusInternalServerError);
  // Starting from an explicit array makes an agent without sessions answer [] rather than null.
  Json sessions = Json::array();
  for (const auto& s : *list) {
    sessions.push_back(
        Json{{"id", s.ID}, {"title", s.Title}, {"last_active_at", s.LastActiveAt}, {"message_count", s.MessageCount}});
  }
  net::WriteJSON(w, net::kStatusOK, Json{{"name", name}, {"sessions", std::move(sessions)}});
}

// The task runs on its own context with the turn deadline, independent of the request, and hands
// its one outcome to a queue of one slot, so it never blocks once the handler has gone.
template <class T>
void AgentTalkFeature::runDetached(net::Request& r, const std::string& chat_id,
                                   std::function<T(const base::Context&)> task, std::function<void(T&)> reply) {
  std::string key;
  // The call also fills key, which the task needs at its end to take itself off the list of
  // detached runs.
  auto [ctx, cancel_ptr] = turns_.detachedContext(turns_.TurnDeadline, key);
  // This comes before the spawn: a stop by id can then reach the task from its first moment, and a
  // task that ends at once finds its entry there to remove.
  if (!chat_id.empty()) turns_.chatCancels.Store(chat_id, cancel_ptr);
  // The queue is shared because either side may finish first: the handler when the client leaves,
  // the task when it is quick.
  auto outcome = std::make_shared<base::Chan<T>>(1);
  // The task takes copies of what it needs. The reply is deliberately not among them: it refers to
  // the response writer, which is gone once the handler returns, so it runs on the handler's side
  // only.
  turns_.spawn([this, ctx = ctx, cancel_ptr = cancel_ptr, key, chat_id, outcome, task = std::move(task)] {
    (void)outcome->TrySend(task(ctx));
    // A later run under the same id keeps its own entry.
    if (!chat_id.empty()) turns_.chatCancels.CompareAndDelete(chat_id, cancel_ptr);
    turns_.forgetDetached(key, cancel_ptr);
  });
  // Waits for the outcome or the end of the request, whichever comes first.
  auto got = outcome->Recv(r.ctx);
  if (!got) return;  // the client left: the run goes on and its outcome is dropped
  reply(*got);
}

void AgentTalkFeature::handleAgentChat(net::ResponseWriter& w, net::Request& r) {
  if (!AgentChat) return net::Error(w, "agent chat unavailable", net::kStatusServiceUnavailable);
  std::string name, message, chat_id, session_id, model, skill;
  std::optional<bool> use_agent_model, think;
  auto o = ReadObject(r);
  // A message may be empty when a skill is named, but a skill of blanks alone does not count. A
  // field of the wrong type is refused with the same text as a missing name.
  if (!o || !body::Text(*o, "name", name) || !body::Text(*o, "message", message) ||
      !body::Text(*o, "chat_id", chat_id) || !body::Text(*o, "session_id", session_id) ||
      !body::Text(*o, "model_override", model) || !body::Flag(*o, "use_agent_model", use_agent_model) ||
      !body::Flag(*o, "think", think) || !body::Text(*o, "skill", skill) || name.empty() ||
      !body::NoNUL({name, chat_id, session_id, model, skill}) || (message.empty() && base::TrimSpace(skill).empty())) {
    return net::Error(w, "body must be {name, message}", net::kStatusBadRequest);
  }
  const std::string text = SkillInvocation(skill, message);
  std::vector<chat::TurnOption> options;
  // The trimmed name goes to the turn as an option, besides being worked into the text above, so "
  // review " arrives as "review".
  if (std::string s(base::TrimSpace(skill)); !s.empty()) options.push_back(chat::WithTurnSkill(s));
  // A chat without an id gets one here, before the run starts, so every chat turn is registered
  // and can be stopped by its id.
  if (chat_id.empty()) chat_id = base::NanoID("dm-" + name + "-");
  // The body's flag is inverted for the hook: a missing or false use_agent_model passes true.
  // Thinking is on unless the body turns it off.
  const bool fallback = !use_agent_model.value_or(false);
  const bool thinking = think.value_or(true);
  using Outcome = base::Result<chat::Turn>;
  // The hook and its arguments are copied into the task because the turn may outlast this call.
  // Only the reply holds w by reference.
  runDetached<Outcome>(
      r, chat_id,
      [hook = AgentChat, name, text, session_id, model, chat_id, fallback, thinking,
       options](const base::Context& ctx) {
        return hook(ctx, name, text, session_id, model, chat_id, fallback, thinking, options);
      },
      [&w](Outcome& res) {
        // Any failure of the turn is answered with 400, and that includes a turn that was stopped.
        if (!res) return net::Error(w, res.error().Message(), net::kStatusBadRequest);
        net::WriteJSONText(w, net::kStatusOK, chat::MarshalTurn(*res));
      });
}

// Unlike a chat, an invocation sent without a chat_id is given none, so it is not registered for
// stopping by id.
void AgentTalkFeature::handleAgentInvoke(net::ResponseWriter& w, net::Request& r) {
  if (!AgentInvoke) return net::Error(w, "agent invoke unavailable", net::kStatusServiceUnavailable);
  std::string name, task, origin, chat_id;
  auto o = ReadObject(r);
  if (!o || !body::Text(*o, "name", name) || !body::Text(*o, "task", task) ||
      !body::Text(*o, "origin_session_id", origin) || !body::Text(*o, "chat_id", chat_id) || name.empty() ||
      task.empty() || !body::NoNUL({name, origin, chat_id})) {
    return net::Error(w, "body must be {name, task}", net::kStatusBadRequest);
  }
  runDetached<Json>(
      r, chat_id,
      [hook = AgentInvoke, name, task, origin, chat_id](const base::Context& ctx) {
        return hook(ctx, name, task, origin, chat_id);
      },
      [&w](Json& res) { net::WriteJSON(w, net::kStatusOK, res); });
}

void AgentTalkFeature::handleAgentDraft(net::ResponseWriter& w, net::Request& r) {
  if (!DraftAgentPersona) return net::Error(w, "persona drafting unavailable", net::kStatusServiceUnavailable);
  std::string name, purpose;
  auto o = ReadObject(r);
  if (!o || !body::Text(*o, "name", name) || !body::Text(*o, "purpose", purpose) || name.empty() || purpose.empty()) {
    return net::Error(w, "body must be {name, purpose}", net::kStatusBadRequest);
  }
  // This runs on the request's own context rather than a detached one, so the draft is bound to
  // the client's stay. A failure is reported as 502, since the fault lies behind this server.
  auto persona = DraftAgentPersona(r.ctx, name, purpose);
  if (!persona) return net::Error(w, persona.error().Message(), net::kStatusBadGateway);
  net::WriteJSON(w, net::kStatusOK, Json{{"persona", *persona}});
}

}  // namespace tovrani::gateway
