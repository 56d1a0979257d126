#pragma once
// The engine's loopback HTTP API: the route table, the access-code check, the cross-site rules,
// the core routes and the chat-turn routes. The engine host fills a Gateway field by field and
// calls Start once; every handler reads the fields at the moment of its request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "approvals/approvals.hpp"
#include "authz/authz.hpp"
#include "auth/auth.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/taskgroup.hpp"
#include "bus/bus.hpp"
#include "chat/chat.hpp"
#include "gateway/attachments.hpp"
#include "gateway/channels.hpp"
#include "gateway/manage.hpp"
#include "gateway/streams/streams.hpp"
#include "net/http.hpp"
#include "net/middleware.hpp"
#include "net/mux.hpp"
#include "questions/questions.hpp"
#include "registry/registry.hpp"
#include "registry/user_mcp.hpp"
#include "schedule/runner.hpp"
#include "schedule/store.hpp"
#include "session/session.hpp"
#include "supervisor/supervisor.hpp"

namespace tovrani::net {
class Server;
}

namespace tovrani::gateway {

using Json = base::json::Json;
using OrderedJson = base::json::OrderedJson;

inline constexpr std::string_view kVersion = "0.1.0";

// One turn as the gateway hands it to the chat engine.
using TurnRequest = chat::TurnRequest;

// The start of the refusal when the session store cannot save a turn.
inline constexpr std::string_view kStoreDownText = "the session store is unavailable, so nothing could be saved: ";

// The largest chat message accepted: some 250,000 tokens, more than any model's window holds.
inline constexpr std::size_t kMaxMessageBytes = 1u << 20;
// The body of a turn or a tool call: such a message JSON-escaped, with room to spare.
inline constexpr std::size_t kTurnBodyCap = 4u << 20;

// The chat engine as the gateway sees it.
class ChatRunner {
 public:
  virtual ~ChatRunner() = default;
  virtual bool ModelLoaded(const std::string& model) = 0;
  virtual Json ModelStates() = 0;
  virtual void Ready(const base::Context& ctx, const std::string& model) = 0;
  virtual base::Result<chat::Turn> Run(const base::Context& ctx, TurnRequest req) = 0;
  virtual bool RuntimeBusy(const std::string& runtime) = 0;
  virtual base::Status StopModel(const base::Context& ctx, const std::string& model) = 0;
};

// A map guarded by its own mutex; the operations the chat routes need and nothing more.
template <class V>
class SyncMap {
 public:
  void Store(const std::string& k, V v) {
    std::lock_guard lk(mu_);
    m_[k] = std::move(v);
  }
  std::optional<V> Load(const std::string& k) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Delete(const std::string& k) {
    std::lock_guard lk(mu_);
    m_.erase(k);
  }
  std::optional<V> LoadAndDelete(const std::string& k) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }
  // Stores v under k unless k is present; whether it stored.
  bool StoreIfAbsent(const std::string& k, V v) {
    std::lock_guard lk(mu_);
    return m_.emplace(k, std::move(v)).second;
  }
  // Deletes k only while it still maps to v.
  bool CompareAndDelete(const std::string& k, const V& v) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end() || !(it->second == v)) return false;
    m_.erase(it);
    return true;
  }
  // Calls fn for every entry of a snapshot (fn runs without the lock).
  void Range(const std::function<void(const std::string&, const V&)>& fn) const {
    std::map<std::string, V> copy;
    {
      std::lock_guard lk(mu_);
      copy = m_;
    }
    for (const auto& [k, v] : copy) fn(k, v);
  }
  // The first key whose value satisfies pred, on a snapshot (pred runs without the lock).
  std::optional<std::string> FindKey(const std::function<bool(const V&)>& pred) const {
    std::map<std::string, V> copy;
    {
      std::lock_guard lk(mu_);
      copy = m_;
    }
    for (const auto& [k, v] : copy) {
      if (pred(v)) return k;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, V> m_;
};

// Lets Start listen on an address that is not a loopback address. Set before Start.
extern std::atomic<bool> AllowInsecureBind;

// Whether addr ("host:port") names a loopback host: "localhost", 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view addr);

// The reply function of every handler: application/json, HTML-sensitive characters escaped,
// one line feed after the value.
void WriteJSON(net::ResponseWriter& w, const Json& v, int status = 200);
void WriteJSON(net::ResponseWriter& w, const OrderedJson& v, int status = 200);

// The access-code middleware. token returns the current code (read per request), or an error
// while the settings are unreadable, which answers every request 503; logf writes one warning
// line.
net::Middleware TokenAuth(std::function<base::Result<std::string>()> token,
                          std::function<void(const std::string&)> logf);

// The cross-site rules: a request whose Origin names another host than its Host gets 403; while
// no code is set, a Host other than localhost or a loopback literal gets 421.
net::Middleware CrossSite(std::function<std::string()> token);

// A service's command line with secret values masked.
std::vector<std::string> MaskCommandSecrets(const std::vector<std::string>& args);
bool LooksSecretFlag(std::string_view lowered);
// A URL with its user information and query values masked.
std::string MaskURLSecrets(std::string_view url);

// Whether name may name an agent's folder: 1 to 64 ASCII letters, digits, "-" and "_", the
// first a letter or a digit.
bool ValidAgentName(std::string_view name);

// A new agent session's title: "Mar 5 09:07" in the host's zone.
std::string AgentSessionTitle(std::chrono::system_clock::time_point now);
// The first line of text with content, its leading "#", ">", "*", "-" and blanks removed, cut
// at limit bytes (at a blank past half the limit when there is one) with "…".
std::string PreviewLine(std::string_view text, std::size_t limit);

// The message a skill invocation runs.
std::string SkillInvocation(std::string_view skill, std::string_view message);

// "chat-<ns>", "s-<ns>", "m-<ns>": the Unix time in nanoseconds, never repeated in a process.
std::string NewChatID();
std::string NewSessionID();
std::string NewMessageID();

// The built-in engine console served at "/".
extern const std::string_view kConsolePage;

// The patterns of Gateway::RouteTable, in table order.
std::vector<std::string> RoutePatterns();

struct Gateway {
  std::shared_ptr<registry::Registry> Reg;
  std::shared_ptr<supervisor::Supervisor> Sup;
  std::shared_ptr<bus::Bus> Bus;
  std::shared_ptr<ChatRunner> Chat;  // absent: chat disabled
  std::string Version = std::string(kVersion);
  bool Dev = false;  // TOVRANI_DEV was set where the engine started: /api/state says so
  std::shared_ptr<session::Store> Sessions;
  // Why the session store could not be opened at start ("" when it is open): turns are refused
  // rather than run with nothing saved.
  std::string StoreError;
  // The store's state now: the error of its opening, else of its last write ("" when fine).
  std::string StoreState() const;
  std::string DataDir;
  // The user's settings file (its data folder may differ from DataDir); absent: every read is
  // the zero record and every save fails.
  std::shared_ptr<const auth::Store> Settings;
  // Where the skills catalogue looks beyond the project (the global folder of the data folder).
  brelm::tools::skills::Places SkillPlaces;
  // The settings as they are now, and a save of the given keys, through Settings.
  auth::Creds settings() const;
  base::Status saveSettings(const std::map<std::string, Json>& changes) const;
  std::shared_ptr<const authz::Policy> Policy;
  std::shared_ptr<approvals::Broker> Approvals;
  std::shared_ptr<questions::Broker> Questions;
  std::string ProjectRoot;
  std::vector<std::string> SkillRoots;
  std::function<std::string()> ProjectRootLive;
  net::Middleware Auth;                // absent: unguarded
  std::function<std::string()> Token;  // the access code, for the cross-site rules; absent: none
  std::function<std::string()> DelegateModelGet;
  std::function<void(const std::string&)> DelegateModelSet;
  // The code graph's embedder: what it resolved to, and the user's endpoint (url, model).
  std::function<Json()> LumawebEmbedder;
  std::function<void(const std::string& url, const std::string& model)> LumawebEmbedderSet;
  // Moves the tools to another project root; an error is answered 400 with its text.
  std::function<base::Result<OrderedJson>(const base::Context&, const std::string& path)> ReRoot;
  // The vaulet management side: reload the vaulet folders, list a harness's skills, chat with
  // or run an agent, and draft an agent's persona. Absent until the engine host fills them.
  std::function<base::Result<OrderedJson>(const base::Context&)> ReloadVaulets;
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& harness, bool refresh)>
      HarnessSkills;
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
  std::function<bool(const std::string& session, const std::string& model, const std::string& text)> SteerCLI;
  // The chat engine's operations, bound to it by the engine host; absent: no steering, and the
  // compaction routes answer 501.
  std::function<bool(const std::string& session)> SteerNative;
  std::function<std::pair<chat::LiveRunSnapshot, bool>(const std::string& chat_id)> LiveRun;
  std::function<chat::Status(const std::string& session)> CompactionStatus;
  std::function<base::Status(const base::Context&, const std::string& session)> CompactNow;
  // Uploaded files; made on first use (under DefaultAttachmentDir) when the host set none.
  std::shared_ptr<AttachmentStore> Attachments;
  // The event-stream, session, approval and question routes' dependencies; absent: those routes
  // answer 501. Filled before Start.
  std::shared_ptr<const streams::Deps> Streams;
  // How long one turn may run.
  std::chrono::nanoseconds TurnDeadline = std::chrono::hours(2);
  // How long a new message waits for a session whose turn has ended but not yet let go.
  std::chrono::nanoseconds SessionReleaseWait = std::chrono::seconds(2);
  // The chat channels; both absent when the engine runs without them.
  std::shared_ptr<ChannelManager> Channels;
  std::shared_ptr<gateway::ChannelStore> ChannelStore;
  // The scheduler: its store (on the session database) and its runner; absent when none runs here.
  std::shared_ptr<schedule::Store> Schedule;
  std::shared_ptr<schedule::Runner> Runner;
  // Notes an inbox poll in the presence the approval routing reads; absent: not noted.
  std::function<void()> NotePollingDevice;
  // The MCP sign-in tokens: one store per process, shared with the supervisor's token source;
  // absent: the sign-in routes answer 503.
  std::shared_ptr<mcpauth::Store> MCPTokens;
  // Sign-ins begun and not yet completed.
  PendingOAuthTable OAuthPending;
  // The local runtimes' probes and commands (runtime control).
  RuntimeProbes Runtimes;

  // Registers the route table and serves on addr in the background; returns "http://" and the
  // bound address. The listener stays open for the life of the process.
  base::Result<std::string> Start(const std::string& addr);
  // The whole handler (route table behind the middlewares), for tests that serve it themselves.
  net::Handler BuildHandler();
  // The handler Start serves, guards included, for a server of the same process that hands it
  // requests directly; empty before Start.
  const net::Handler& Served() const { return served_; }

  // The store in Attachments, made on first use.
  std::shared_ptr<AttachmentStore> attachmentStore();
  struct StoredBytes {
    std::string data, mime_type, filename;
  };
  // An attachment's bytes; "attachment not found: <id>" for an unknown id.
  base::Result<StoredBytes> AttachmentBytes(const std::string& id);
  // Stores inbound bytes and returns that attachment's prompt block.
  base::Result<std::string> IngestInboundAttachment(std::string_view bytes, std::string_view filename,
                                                    std::string_view content_type);
  // The image attachments among ids, as the records a turn announces.
  std::vector<Json> userImageArtifacts(const std::vector<std::string>& ids);

  // Starts every saved account whose "enabled" is true (nothing without Channels).
  void StartSavedChannels();

  bool StopChat(const std::string& chat_id);
  std::string StopSession(const std::string& session_id);
  // Starts a turn on its own task, outliving the request; its session's slot in sessionRuns
  // is already held for it.
  void StartTurn(TurnRequest req);
  // Cancels every running turn (the engine's stop).
  void CancelTurns();
  // Waits until every turn task has ended (tests and shutdown).
  void WaitTurns();
  ~Gateway();

  SyncMap<std::shared_ptr<base::CancelFunc>> chatCancels;
  SyncMap<std::string> sessionRuns;

  // The route table: each feature file's rows, the only place a route's path is spelled, then
  // the streams package's. A row without a handler answers 501.
  std::vector<net::Route> RouteTable();

  // Handlers.
  void handleHealthz(net::ResponseWriter& w, net::Request& r);
  void handleIndex(net::ResponseWriter& w, net::Request& r);
  void handleState(net::ResponseWriter& w, net::Request& r);
  void handleServices(net::ResponseWriter& w, net::Request& r);
  void handleSurfaces(net::ResponseWriter& w, net::Request& r);
  void handleTools(net::ResponseWriter& w, net::Request& r);
  void handleToolToggle(net::ResponseWriter& w, net::Request& r);
  void handleCall(net::ResponseWriter& w, net::Request& r);
  void handleAuthzTools(net::ResponseWriter& w, net::Request& r);
  void handleServiceStop(net::ResponseWriter& w, net::Request& r);
  void handleModelReady(net::ResponseWriter& w, net::Request& r);
  void handleModelStop(net::ResponseWriter& w, net::Request& r);
  void handleProjectRoot(net::ResponseWriter& w, net::Request& r);
  void handleModelStates(net::ResponseWriter& w, net::Request& r);
  void handleConfig(net::ResponseWriter& w, net::Request& r);
  void handleChat(net::ResponseWriter& w, net::Request& r);
  void handleChatFollowup(net::ResponseWriter& w, net::Request& r);
  void handleChatFollowups(net::ResponseWriter& w, net::Request& r);
  void handleChatStop(net::ResponseWriter& w, net::Request& r);
  void handleAttachmentUpload(net::ResponseWriter& w, net::Request& r);
  void handleAttachmentGet(net::ResponseWriter& w, net::Request& r);
  // Agents (agents.cpp).
  void handleAgentList(net::ResponseWriter& w, net::Request& r);
  void handleAgentSettings(net::ResponseWriter& w, net::Request& r);
  void handleAgentCreate(net::ResponseWriter& w, net::Request& r);
  void handleAgentDelete(net::ResponseWriter& w, net::Request& r);
  void handleVauletReload(net::ResponseWriter& w, net::Request& r);
  // Agent conversations (agent_talk.cpp).
  void handleAgentDM(net::ResponseWriter& w, net::Request& r);
  void handleAgentSessions(net::ResponseWriter& w, net::Request& r);
  void handleAgentChat(net::ResponseWriter& w, net::Request& r);
  void handleAgentInvoke(net::ResponseWriter& w, net::Request& r);
  void handleAgentDraft(net::ResponseWriter& w, net::Request& r);
  // Health, runs, schedules and the inbox (notifications.cpp).
  void handleNotifications(net::ResponseWriter& w, net::Request& r);
  void handleNotification(net::ResponseWriter& w, net::Request& r);
  void handleNotificationRead(net::ResponseWriter& w, net::Request& r);
  void handleNotificationReadAll(net::ResponseWriter& w, net::Request& r);
  void handleUnreadCount(net::ResponseWriter& w, net::Request& r);
  void handleAgentRuns(net::ResponseWriter& w, net::Request& r);
  void handleAgentHealth(net::ResponseWriter& w, net::Request& r);
  void handleSchedules(net::ResponseWriter& w, net::Request& r);
  void handleScheduleRunNow(net::ResponseWriter& w, net::Request& r);
  void handleAgentMemoryReset(net::ResponseWriter& w, net::Request& r);
  // One agent's health record (its newest runs, their gates, its run memory).
  OrderedJson agentHealthOf(const std::string& name);
  // Chat-app accounts, pairing and groups (channels.cpp).
  void handleChannels(net::ResponseWriter& w, net::Request& r);
  void handleChannelSave(net::ResponseWriter& w, net::Request& r);
  void handleChannelRemove(net::ResponseWriter& w, net::Request& r);
  void handleChannelPairing(net::ResponseWriter& w, net::Request& r);
  void handleChannelPairingApprove(net::ResponseWriter& w, net::Request& r);
  void handleChannelPairingRevoke(net::ResponseWriter& w, net::Request& r);
  void handleChannelGroups(net::ResponseWriter& w, net::Request& r);
  void handleChannelGroupAllow(net::ResponseWriter& w, net::Request& r);
  void handleChannelGroupForget(net::ResponseWriter& w, net::Request& r);
  // The user's MCP servers and their OAuth sign-in (manage_mcp.cpp).
  void handleMCPServers(net::ResponseWriter& w, net::Request& r);
  void handleMCPServerImport(net::ResponseWriter& w, net::Request& r);
  void handleMCPServerToggle(net::ResponseWriter& w, net::Request& r);
  void handleMCPServerReconnect(net::ResponseWriter& w, net::Request& r);
  void handleMCPServerDelete(net::ResponseWriter& w, net::Request& r);
  void handleMCPOAuthBegin(net::ResponseWriter& w, net::Request& r);
  void handleMCPOAuthComplete(net::ResponseWriter& w, net::Request& r);
  void handleMCPOAuthDisconnect(net::ResponseWriter& w, net::Request& r);
  // Global skills (manage_skills.cpp).
  void handleSkills(net::ResponseWriter& w, net::Request& r);
  void handleSkillDelete(net::ResponseWriter& w, net::Request& r);
  void handleSkillImport(net::ResponseWriter& w, net::Request& r);
  // Compaction, embedder and shell settings (manage_settings.cpp).
  void handleCompaction(net::ResponseWriter& w, net::Request& r);
  void handleCompactionRun(net::ResponseWriter& w, net::Request& r);
  void handleLumawebEmbedder(net::ResponseWriter& w, net::Request& r);
  void handleSystemShell(net::ResponseWriter& w, net::Request& r);
  // The local model runtimes (runtime_control.cpp).
  void handleSystemElevated(net::ResponseWriter& w, net::Request& r);
  // The shared step of adding and importing a server: checks, saves, restarts; the warning.
  base::Result<std::string> saveAndStartMCP(const std::string& name, const registry::UserMCPServer& server);

 private:
  using Member = void (Gateway::*)(net::ResponseWriter&, net::Request&);
  // A row served by one of the gateway's own handlers.
  net::Route route(std::string_view pattern, Member m, std::size_t body_cap = net::kDefaultBodyCap);
  // The sections of the route table, each beside the handlers it names.
  std::vector<net::Route> coreRoutes();          // gateway.cpp
  std::vector<net::Route> attachmentRoutes();    // attachments.cpp
  std::vector<net::Route> chatRoutes();          // chat_routes.cpp
  std::vector<net::Route> agentRoutes();         // agents.cpp
  std::vector<net::Route> agentTalkRoutes();     // agent_talk.cpp
  std::vector<net::Route> notificationRoutes();  // notifications.cpp
  std::vector<net::Route> channelRoutes();       // channels.cpp
  std::vector<net::Route> mcpRoutes();           // manage_mcp.cpp
  std::vector<net::Route> skillRoutes();         // manage_skills.cpp
  std::vector<net::Route> settingsRoutes();      // manage_settings.cpp
  std::vector<net::Route> runtimeRoutes();       // runtime_control.cpp

  std::filesystem::path mcpServersPath() const;
  std::string liveRoot() const;
  // Registers the server's service afresh (working folder: the live root) and starts it.
  void startUserMCP(const std::string& name, const registry::UserMCPServer& server);
  void stopService(const std::string& id);
  std::string dataDir() const;
  bool WithAttachments(net::ResponseWriter& w, const std::vector<std::string>& ids, std::string& text);
  std::string drainFollowups(const TurnRequest& first, const std::string& last_chat_id);
  // Stores a message for the session's running turn and steers it in when the turn can take it.
  void followRunning(net::ResponseWriter& w, const std::string& session_id, const std::string& model,
                     const std::string& text);
  // Accepts a new turn of the session: holds the session's slot, stores the message and the run,
  // starts the turn. Busy: another turn of the session holds the slot; Refused: answered already.
  enum class Accept { Started, Busy, Refused };
  Accept acceptTurn(net::ResponseWriter& w, TurnRequest& req);
  bool holdSession(const std::string& session_id, const std::string& chat_id);
  void noteAttachedMessage(const std::string& chat_id, const std::string& session_id, const std::string& typed,
                           const std::vector<std::string>& ids);
  void publish(const std::string& topic, Json data);
  void spawn(std::function<void()> fn);
  base::Result<std::string> precommit(const std::string& chat_id, const std::string& session_id,
                                      const std::string& text, const std::string& model);

  // Changes one field of an agent's manifest under that manifest's lock (agents.cpp).
  base::Status editAgentBlock(const std::string& name, const std::function<base::Status(OrderedJson& agent)>& change);
  std::shared_ptr<std::mutex> manifestLock(const std::string& path);
  void reloadQuietly(const base::Context& ctx);
  // Runs task on its own detached context (registered in chatCancels under chat_id unless that is
  // empty) and hands its outcome to reply; nothing is written when the client has left first.
  template <class T>
  void runDetached(net::Request& r, const std::string& chat_id, std::function<T(const base::Context&)> task,
                   std::function<void(T&)> reply);

  std::shared_ptr<net::Server> server_;
  net::Handler served_;     // set once in Start
  std::mutex manifest_mu_;  // guards manifest_locks_
  std::map<std::string, std::shared_ptr<std::mutex>> manifest_locks_;
  std::mutex channels_mu_;  // one read-change-write of the saved channel accounts at a time
  std::mutex attachments_mu_;
  std::mutex slot_mu_;
  std::condition_variable slot_cv_;   // a session's slot in sessionRuns was let go
  std::atomic<bool> closing_{false};  // set by CancelTurns: queues are no longer drained
  // Agent runs started off a request (agent chat and invoke, run-now), by a key of their own, so
  // that the engine's stop ends them too, also those no chat id names.
  SyncMap<std::shared_ptr<base::CancelFunc>> detached_;
  // A context independent of any request, ended by its cancel, by CancelTurns, or after timeout
  // (zero: none); key is what forgetDetached takes once the run has ended.
  std::pair<base::Context, std::shared_ptr<base::CancelFunc>> detachedContext(std::chrono::nanoseconds timeout,
                                                                              std::string& key);
  void forgetDetached(const std::string& key, const std::shared_ptr<base::CancelFunc>& cancel);
  base::TaskGroup turns_;  // turns and warm-ups started by requests
};

}  // namespace tovrani::gateway
