#pragma once
// Talking to vaulet agents: the direct-message transcript, an agent's chat sessions, a chat turn
// or a task as the agent, and a drafted persona.
#include <functional>
#include <string>
#include <vector>

#include "gateway/common.hpp"
#include "gateway/turns.hpp"

namespace tovrani::gateway {

class AgentTalkFeature {
 public:
  AgentTalkFeature(const Common& common, Turns& turns) : c_(common), turns_(turns) {}

  // Chat with or run an agent, and draft an agent's persona. Absent until the engine host fills
  // them: the routes answer 503.
  std::function<base::Result<chat::Turn>(const base::Context&, const std::string& agent, const std::string& message,
                                         const std::string& session_id, const std::string& model,
                                         const std::string& chat_id, bool model_choice, bool think,
                                         std::vector<chat::TurnOption> options)>
      AgentChat;
  std::function<Json(const base::Context&, const std::string& agent, const std::string& task,
                     const std::string& origin_session, const std::string& chat_id)>
      AgentInvoke;
  std::function<base::Result<std::string>(const base::Context&, const std::string& agent, const std::string& purpose)>
      DraftAgentPersona;

  std::vector<net::Route> Routes();

  void handleAgentDM(net::ResponseWriter& w, net::Request& r);
  void handleAgentSessions(net::ResponseWriter& w, net::Request& r);
  void handleAgentChat(net::ResponseWriter& w, net::Request& r);
  void handleAgentInvoke(net::ResponseWriter& w, net::Request& r);
  void handleAgentDraft(net::ResponseWriter& w, net::Request& r);

 private:
  // Runs task on its own detached context (registered in the turns' chatCancels under chat_id
  // unless that is empty) and hands its outcome to reply; nothing is written when the client has
  // left first.
  template <class T>
  void runDetached(net::Request& r, const std::string& chat_id, std::function<T(const base::Context&)> task,
                   std::function<void(T&)> reply);

  const Common& c_;
  Turns& turns_;
};

}  // namespace tovrani::gateway
