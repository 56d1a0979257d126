#pragma once
// The channel manager: one supervising task per configured account that runs a fresh adapter
// per attempt and reconnects with a doubling back-off; the live state of every account; and
// the inbound pipeline every received message goes through (record once, keep out groups not
// allowed and strangers, answer slash commands, run an engine turn, deliver in pieces).
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/taskgroup.hpp"
#include "channels/channels.hpp"
#include "channels/store.hpp"

namespace tovrani::channels {

struct State {
  std::string Channel;
  std::string AccountID;
  std::string Status;  // "starting", "running", "linking", "error" or "stopped"
  std::string Error;
  bool Configured = false;
  std::string LinkURI;
  bool operator==(const State&) const = default;
};
Json ToJSON(const State& s);

// "bot" or "assistant" for an account: its own mode, else what its channel's adapter suits.
std::string EffectiveMode(const Registry& adapters, const AccountConfig& a);
// A history window: "7d", "2w" or a duration of at least 5 minutes; "" is no window.
base::Result<std::chrono::nanoseconds> ParseWindow(std::string_view text);
// (name, arguments) of a slash command; an empty name when the text is none.
std::pair<std::string, std::string> commandOf(std::string_view text);
// The apology for a failed turn.
std::string failureMessage(const base::Error& err);
// The help text of the chat's slash commands.
std::string glossary();
// Assistant mode: (prompt, triggered) of the owner's message.
std::pair<std::string, bool> assistantTriggered(const AccountConfig& cfg, const Inbound& in);
// "<channel>:chat-" and the first four bytes of the chat id's SHA-256 in hex.
std::string chatOrigin(std::string_view channel, std::string_view chat_id);
// A value from a chat for a log line: control characters as \xNN, so the line stays one line.
std::string LogSafe(std::string_view s);
// What every adapter does with a message it accepted: runs its turn and delivers a non-empty
// answer. A failed turn or delivery is logged as "[<tag>] turn failed: …" or "[<tag>] deliver
// failed: …"; a missing hook does nothing.
void RunTurn(const base::Context& ctx, const Deps& deps, std::string_view tag, const Inbound& in);

// Where an adapter hands each message it reads, so that it reads on while a turn runs (a /stop
// must reach its chat then): ordinary messages run one at a time, in arrival order, on one
// worker; slash commands run on tasks of their own. Add waits while the worker's queue is full,
// and the reading with it. Both end with ctx or with this object, which waits for them.
class TurnQueue {
 public:
  TurnQueue(const base::Context& ctx, Deps deps, std::string tag, std::size_t capacity = 32,
            std::size_t command_tasks = 4);
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;
  // False when the queue has ended.
  bool Add(Inbound in);

 private:
  Deps deps_;
  std::string tag_;
  std::shared_ptr<base::Chan<Inbound>> queue_;
  base::TaskGroup worker_;
  base::TaskGroup commands_;  // last, so that it ends first
};

// A pending approval as a chat decides it: the session that asked and the action its card shows.
struct PendingApproval {
  std::string Session;
  std::string Label;
  std::string Tool;
  bool NeedsPassword = false;  // answered with the password, which only Tovrani takes
};

// What deciding from chat needs of the approval broker.
class ApprovalDecider {
 public:
  virtual ~ApprovalDecider() = default;
  // Settles a pending approval; false when it is not pending any more.
  virtual bool Decide(const std::string& id, bool allow) = 0;
  // A pending approval; nullopt when it is not pending.
  virtual std::optional<PendingApproval> Pending(const std::string& id) = 0;
};

// "off" or "decide" from the setting (trimmed, any case); anything else is "notify".
ApprovalMode ParseApprovalMode(std::string_view text);
// "%d %s" with the singular word for 1, else the plural word.
std::string plural(int64_t n, const std::string& one, const std::string& many);
ApprovalCard BuildApprovalCard(const std::string& id, const std::string& label, const std::string& tool,
                               const std::vector<FileChangeSummary>& changes, const ApprovalMode& mode);

// A card's text in parts, which each adapter sets in its own markup so that the action shows
// exactly as it runs: the heading, the card's summary (the action, then its files' totals), and
// the closing line, empty when the chat decides.
struct CardText {
  std::string Icon;
  std::string Title;
  std::string Action;
  std::string Footer;
};
CardText CardTextOf(const ApprovalCard& card);
// The card for a chat that shows no markup: every character as it is.
std::string PlainCardText(const ApprovalCard& card);
// The card and its text as render sets it, within limit (counted as Units counts): a text over
// it has the card's action cut until the whole fits, and the card is then decided in Tovrani
// only, so no chat decides an action it did not show whole.
std::pair<ApprovalCard, std::string> FitCard(ApprovalCard card, std::size_t limit,
                                             const std::function<std::string(const ApprovalCard&)>& render);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Filled by the engine host before the first Start.
  std::shared_ptr<Store> store;
  TurnFunc turn;
  std::function<std::string(const std::string&)> expand;
  std::string dataDir;
  std::function<void(const std::string& line)> logf;
  CommandFunc Command;
  std::function<void(const Notice&)> Notify;
  std::string ApprovalMode;
  std::string ApprovalInbox;
  std::shared_ptr<ApprovalDecider> Approvals;
  // Presses on buttons the system sent (approval decisions); absent: not handled.
  std::function<std::pair<std::string, bool>(const base::Context& ctx, const AccountConfig& cfg, const Target& t,
                                             const Identity& who, const std::string& data)>
      ApprovalCallback;

  // Time: the monotonic clock of back-off and progress throttling, and the wait of back-off and
  // send retries (false when ctx ended first). Tests replace them.
  std::function<std::chrono::steady_clock::time_point()> Mono = [] { return std::chrono::steady_clock::now(); };
  std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> Sleep =
      [](const base::Context& ctx, std::chrono::nanoseconds d) { return base::SleepFor(ctx, d); };
  std::function<SysTime()> Now = [] { return std::chrono::system_clock::now(); };
  // Handed to every adapter; the back-off's reset uses ReconnectReset too.
  Timers timers;
  // The longest wait a platform's retry_after may impose on one send retry.
  std::chrono::nanoseconds RetryAfterCap = std::chrono::seconds(60);
  std::chrono::nanoseconds TypingEvery = std::chrono::seconds(4);
  std::chrono::nanoseconds EditEvery = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds CallLimit = std::chrono::seconds(10);

  // The adapters the accounts are started with; null: none.
  explicit Manager(std::shared_ptr<const Registry> adapters);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Status Start(const AccountConfig& cfg);
  void Stop(const std::string& channel, const std::string& account);
  // Cancels every account; does not wait (Wait does).
  void StopAll();
  // Joins the supervising tasks that have been cancelled or have ended.
  void Wait();
  std::vector<State> States();
  std::string DataDir() const { return dataDir; }
  // Whether a chat session id names a chat of an account in assistant mode (the running
  // account's settings, else its channel's default): such a chat is the owner's conversation
  // with someone else, so approval cards and notices must not go there.
  bool AssistantSession(std::string_view session);
  std::shared_ptr<Adapter> LiveAdapter(const std::string& channel, const std::string& account);
  // Sends into a chat outside any turn, through the account's connected adapter.
  base::Status Push(const base::Context& ctx, const Target& t, const Outbound& out);

  // Approvals over chat: the card of a pending approval, the notice of its end, and a press on
  // one of the card's buttons ((reply, done): done retires the card's buttons).
  base::Status DeliverApproval(const base::Context& ctx, const std::string& session, ApprovalCard card);
  void NoticeApprovalResolved(const base::Context& ctx, const std::string& session, const std::string& id,
                              const std::string& reason, bool allowed);
  std::pair<std::string, bool> HandleApprovalCallback(const AccountConfig& cfg, const Target& t, const Identity& who,
                                                      const std::string& data);
  // The chat a session's approval cards go to: the session itself for a chat conversation,
  // else the approval inbox; nullopt when there is none.
  std::optional<Target> ApprovalTarget(const std::string& session);
  // The exact conversation a chat session id names: the newest inbox record whose conversation
  // has that session id, else what the id itself spells.
  std::optional<Target> ResolveSession(const std::string& session);
  // Whether the user sent the message of a turn the chat session is running.
  bool RunsTurn(const std::string& session, const std::string& user_id);

  // The pipeline, reachable for the adapters' Deps and for tests.
  base::Result<Outbound> entry(const base::Context& ctx, const std::shared_ptr<Adapter>& a, const AccountConfig& cfg,
                               const Inbound& in);
  std::string commandReply(const std::string& name, const std::string& args, const AccountConfig& cfg,
                           const Inbound& in);
  base::Status deliver(const base::Context& ctx, Adapter& a, const Target& t, const Outbound& out, bool answer);
  base::Status sendWithRetry(const base::Context& ctx, Adapter& a, const Target& t, const Outbound& out);
  bool groupAllowed(const std::string& chat_id, const AccountConfig& cfg);
  // Assistant mode (assistant.cpp): every message recorded, only the owner's acting.
  base::Result<Outbound> handleAssistant(const base::Context& ctx, const ProgressFunc& progress,
                                         const AccountConfig& cfg, const Inbound& in);
  // The chat's recent messages before the record, wrapped as outside content; "" for none.
  std::string assistantContext(const std::string& owner, const AccountConfig& cfg, const Target& t, int64_t record_id);

 private:
  struct Run;
  // handle's result: the answer, and whether the sender passed the group and pairing gates
  // (only such a sender is told that something failed).
  base::Result<Outbound> handle(const base::Context& ctx, const ProgressFunc& progress, const AccountConfig& cfg,
                                const Inbound& in, bool& passed);
  void supervise(std::shared_ptr<Run> run);
  Deps depsFor(const std::shared_ptr<Run>& run, const std::shared_ptr<Adapter>& a);
  void setStatus(const std::string& key, uint64_t gen, const std::string& status, const std::string& err);
  void setLink(const std::string& key, uint64_t gen, const std::string& uri);
  void setLive(const std::string& key, uint64_t gen, std::shared_ptr<Adapter> a);
  void notify(const Notice& n);
  void log(const std::string& line);
  std::function<void()> typingLoop(const base::Context& ctx, const std::shared_ptr<Adapter>& a, const Target& t);
  void putPending(const std::string& key, int64_t id);
  std::optional<int64_t> takePending(const std::string& key);

  const std::shared_ptr<const Registry> adapters_;

  std::mutex mu;  // running, gens, states, live
  std::map<std::string, std::shared_ptr<Run>> running;
  std::map<std::string, uint64_t> gens;  // the newest run of each key
  uint64_t nextGen = 0;
  std::map<std::string, State> states;
  std::map<std::string, std::shared_ptr<Adapter>> live;

  std::mutex sendersMu;
  std::map<std::string, std::vector<std::string>> turnSenders;  // chat session → senders of its running turns

  std::mutex pendingMu;
  std::map<std::string, int64_t> pendingDelivery;

  base::TaskGroup tasks;  // one supervising task per account; last, so it ends first
};

}  // namespace tovrani::channels
