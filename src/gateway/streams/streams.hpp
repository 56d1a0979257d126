#pragma once
// The gateway's event streams (/events, /ws) with presence and the live
// delegate mirror, the approval and question routes, and the sessions and history routes.
// Handlers take their dependencies from one Deps record; Routes lists them for mounting on
// the gateway's multiplexer behind its token check.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "authz/authz.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "bus/bus.hpp"
#include "chat/chat.hpp"
#include "net/http.hpp"
#include "net/mux.hpp"

namespace tovrani::approvals {
class Broker;
}
namespace tovrani::questions {
class Broker;
}
namespace tovrani::session {
class Store;
}

namespace tovrani::gateway::streams {

using Json = base::json::Json;

// ---- Presence ---------------------------------------------------------------------------

inline constexpr int64_t kPresenceWindowSeconds = 600;

// Whether a human can be reached: the stream clients attached now and the last
// notification poll. Read without a lock by the engine's reachability checks.
class Presence {
 public:
  // Unix seconds; the system clock when empty.
  std::function<int64_t()> NowUnix;

  void Attach() { clients_.fetch_add(1); }
  // Never leaves the counter below zero.
  void Detach();
  int64_t LiveClients() const { return clients_.load(); }
  void NotePollingDevice();
  // False before any poll; true while less than 600 s passed since the noted second.
  bool DevicePolledRecently() const;

 private:
  int64_t now() const;
  std::atomic<int64_t> clients_{0};
  std::atomic<int64_t> last_poll_{0};
};

// ---- Live delegate mirror ---------------------------------------------------------------

inline constexpr std::chrono::seconds kDelegateIdle{90};

// Running delegate streams as seen on the bus, for clients that reconnect mid-stream.
class LiveDelegates {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  std::function<TimePoint()> Now;  // the system clock when empty

  void Apply(const bus::Event& e);
  // Drops streams idle for more than 90 s, then lists the rest oldest first:
  // {id, model, seq, text_so_far, started_at_ms, session_id (when set)}.
  Json Snapshot();
  std::size_t Size();

 private:
  struct Stream {
    std::string id, model, session_id;
    int64_t seq = 0;
    std::string text;
    TimePoint started_at, last_at;
  };
  TimePoint now() const;
  std::mutex mu_;
  std::map<std::string, Stream, std::less<>> streams_;
};

// Stores a delegate's start or end as a run event of the delegating turn's run (its chat
// id); only with a store, one of the three topics and a non-empty "chat_id".
void JournalDelegateEvent(session::Store* store, const bus::Event& e);

// The task that feeds the mirror and the journal from the "delegate." topics (live events
// only). Stops and joins when destroyed.
class DelegateMirror {
 public:
  DelegateMirror(std::shared_ptr<bus::Bus> b, std::shared_ptr<LiveDelegates> delegates,
                 std::shared_ptr<session::Store> store);
  ~DelegateMirror();
  DelegateMirror(const DelegateMirror&) = delete;
  DelegateMirror& operator=(const DelegateMirror&) = delete;

 private:
  bus::Subscription sub_;
  std::jthread thread_;
};

// ---- Dependencies and routes ------------------------------------------------------------

struct Deps {
  std::shared_ptr<bus::Bus> Bus;
  std::shared_ptr<session::Store> Sessions;      // may be absent
  std::shared_ptr<approvals::Broker> Approvals;  // may be absent
  std::shared_ptr<questions::Broker> Questions;  // may be absent
  std::shared_ptr<LiveDelegates> Delegates;      // may be absent
  // The engine's presence, which its reachability checks read as well.
  std::shared_ptr<streams::Presence> Presence = std::make_shared<streams::Presence>();
  // The engine's session tool subjects; a deleted session's goes with it.
  std::shared_ptr<authz::SessionTable> Subjects = std::make_shared<authz::SessionTable>();

  // Stops a tool service by id (the WebSocket's stop_service); may be empty.
  std::function<void(const std::string& service)> StopService;
  // Stops the session's running turn and its queued follow-ups and returns once that turn
  // has ended or ctx ends; may be empty.
  std::function<void(const base::Context& ctx, const std::string& session)> StopSession;
  // How long a delete waits for the session's turn to end.
  std::chrono::milliseconds StopSessionWait{15000};
  // The running turn's snapshot by chat id; may be empty.
  std::function<std::optional<chat::LiveRunSnapshot>(const std::string& chat_id)> LiveRun;
  // Removes the session's tool-output spill folder; may be empty.
  std::function<void(const std::string& session)> RemoveSessionSpill;
  // Keep-alive interval of both streams.
  std::chrono::milliseconds PingInterval{20000};
  // The engine's variables (none when empty).
  std::function<std::optional<std::string>(const char*)> Getenv;
};

// Where command-line agents ask for an approval and put a question (the engine hands these
// URLs to them).
inline constexpr std::string_view kApprovalRequestPath = "/api/approvals/request";
inline constexpr std::string_view kQuestionAskPath = "/api/questions/ask";

// This package's rows of the gateway's route table; without d every handler is empty (501).
std::vector<net::Route> Routes(std::shared_ptr<const Deps> d);

// The individual handlers (Routes uses them).
net::Handler HandleEvents(std::shared_ptr<const Deps> d);
net::Handler HandleWS(std::shared_ptr<const Deps> d);

net::Handler HandleApprovals(std::shared_ptr<const Deps> d);
net::Handler HandleApprovalRequest(std::shared_ptr<const Deps> d);
net::Handler HandleApprovalDecide(std::shared_ptr<const Deps> d);
net::Handler HandleApprovalPassword(std::shared_ptr<const Deps> d);
net::Handler HandleQuestions(std::shared_ptr<const Deps> d);
net::Handler HandleQuestionAsk(std::shared_ptr<const Deps> d);
net::Handler HandleQuestionAnswer(std::shared_ptr<const Deps> d);

net::Handler HandleSessions(std::shared_ptr<const Deps> d);
net::Handler HandleSessionNew(std::shared_ptr<const Deps> d);
net::Handler HandleSessionRename(std::shared_ptr<const Deps> d);
net::Handler HandleSessionDelete(std::shared_ptr<const Deps> d);
net::Handler HandleSessionActivate(std::shared_ptr<const Deps> d);
net::Handler HandleSessionMessages(std::shared_ptr<const Deps> d);
net::Handler HandleSessionRunEvents(std::shared_ptr<const Deps> d);
net::Handler HandleZezIziSessionTrace(std::shared_ptr<const Deps> d);
net::Handler HandleZezIziResultFull(std::shared_ptr<const Deps> d);

}  // namespace tovrani::gateway::streams
