#pragma once
// The chat-turn routes: a new message, a follow-up to a session's running turn, the session's
// queued follow-ups, and the stop of a turn.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/attachments.hpp"
#include "gateway/common.hpp"
#include "gateway/turns.hpp"

namespace tovrani::gateway {

class ChatFeature {
 public:
  ChatFeature(const Common& common, Turns& turns, AttachmentFeature& attachments)
      : c_(common), turns_(turns), attachments_(attachments) {}

  // Steers a message into a command-line agent's running session; false when it cannot.
  std::function<bool(const std::string& session, const std::string& model, const std::string& text)> SteerCLI;
  // The chat engine's operations, bound to it by the engine host; absent: no steering.
  std::function<bool(const std::string& session)> SteerNative;
  std::function<std::pair<chat::LiveRunSnapshot, bool>(const std::string& chat_id)> LiveRun;

  std::vector<net::Route> Routes();

  void handleChat(net::ResponseWriter& w, net::Request& r);
  void handleChatFollowup(net::ResponseWriter& w, net::Request& r);
  void handleChatFollowups(net::ResponseWriter& w, net::Request& r);
  void handleChatStop(net::ResponseWriter& w, net::Request& r);

 private:
  bool WithAttachments(net::ResponseWriter& w, const std::vector<std::string>& ids, std::string& text);
  // Stores a message (req's) for the session's running turn and steers it in when the turn can
  // take it.
  void followRunning(net::ResponseWriter& w, const TurnRequest& req);
  // Accepts a new turn of the session: holds the session's slot, stores the message and the run,
  // starts the turn. Busy: another turn of the session holds the slot; Refused: answered already.
  enum class Accept { Started, Busy, Refused };
  Accept acceptTurn(net::ResponseWriter& w, TurnRequest& req);
  void noteAttachedMessage(const std::string& chat_id, const std::string& session_id, const std::string& typed,
                           const std::vector<std::string>& ids);
  struct Precommitted {
    std::string MessageID;
    std::string ModelRef;  // the session's model as the write left it
  };
  base::Result<Precommitted> precommit(const std::string& chat_id, const std::string& session_id,
                                       const std::string& text, const std::string& model);

  const Common& c_;
  Turns& turns_;
  AttachmentFeature& attachments_;
};

}  // namespace tovrani::gateway
