#pragma once
// Approval routing: every approval request and outcome goes a second and third way besides
// the event stream — as an approval card to the chat conversation it belongs to (or to the
// conversation chosen as the approval inbox), and as an item of the notification inbox. It
// also tells the engine's reachability test whether a chat can show a request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/approvals.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/taskgroup.hpp"
#include "bus/bus.hpp"
#include "channels/channels.hpp"
#include "schedule/schedule.hpp"

namespace tovrani::engine {

using Json = base::json::Json;

inline constexpr std::string_view kChatSessionPrefix = "s-ch-";

// The card summary of one file change, and a pending approval as a chat shows it.
using FileChangeSummary = channels::FileChangeSummary;
using ApprovalCard = channels::ApprovalCard;

// What the routing needs of the chat channels' manager; the channels bind theirs.
class ApprovalChannels {
 public:
  virtual ~ApprovalChannels() = default;
  // The channel approval mode as the channels parse it: "off", "decide" or "notify".
  virtual std::string ApprovalMode() const = 0;
  // The session id of the conversation that receives cards of other sessions; "" for none.
  virtual std::string ApprovalInbox() const = 0;
  // Whether the session id names a chat conversation the channels can address.
  virtual bool HasChatTarget(std::string_view session) const = 0;
  virtual ApprovalCard BuildApprovalCard(std::string_view id, std::string_view label, std::string_view tool,
                                         const std::vector<FileChangeSummary>& summaries,
                                         std::string_view mode) const = 0;
  virtual base::Status DeliverApproval(const base::Context& ctx, std::string_view session,
                                       const ApprovalCard& card) = 0;
  virtual base::Status NoticeApprovalResolved(const base::Context& ctx, std::string_view session,
                                              std::string_view approval_id, std::string_view reason, bool allow) = 0;
};

// One row of the notification inbox.
using Notification = schedule::Notification;

// What the routing needs of the schedule store's notification inbox.
class NotificationInbox {
 public:
  virtual ~NotificationInbox() = default;
  // Fails for an id that already exists.
  virtual base::Status Notify(const Notification& n) = 0;
  // An absent row is no error.
  virtual base::Status DeleteNotification(std::string_view id) = 0;
  virtual base::Status MarkRead(std::string_view id) = 0;
};

inline constexpr std::string_view kInboxTitle = "Tovrani needs your permission";
inline constexpr std::string_view kInboxPreview = "Tap to review the request.";

// One per engine. The references are each bound once and read without locks; chat delivery
// and the outcome notice run on tasks of their own, joined at Stop.
class ApprovalRouter {
 public:
  // Hooks of the gateway for the reachability test; absent means none.
  std::function<int()> LiveClients;
  std::function<bool()> DevicePolledRecently;
  // Bound for each chat delivery and notice.
  std::chrono::steady_clock::duration ChatTimeout = std::chrono::seconds(20);

  ApprovalRouter();
  ~ApprovalRouter();
  ApprovalRouter(const ApprovalRouter&) = delete;
  ApprovalRouter& operator=(const ApprovalRouter&) = delete;

  void bindApprovalChannels(std::shared_ptr<ApprovalChannels> channels, std::shared_ptr<approvals::Broker> broker);
  void SetScheduleStore(std::shared_ptr<NotificationInbox> store);

  bool channelApprovalReachable(std::string_view session) const;
  // The approval broker's reachability test.
  bool approvalCanReach(const approvals::Request& req) const;

  // The hook behind every approval event; never blocks on a chat.
  void notifyApproval(const std::string& topic, const Json& data);
  void deliverApprovalToChannel(const base::Context& ctx, const Json& data);
  void noticeApprovalResolved(const base::Context& ctx, const Json& data);
  static std::vector<FileChangeSummary> changeSummaries(const Json& data);

  // Waits for the chat tasks started so far.
  void JoinTasks();
  // Ends the chat tasks' contexts, joins them and starts no more.
  void Stop();

 private:
  void Spawn(std::function<void(const base::Context&)> fn);
  // The session a chat step addresses, or "" when it has none.
  std::string ChatSession(const ApprovalChannels& ch, std::string_view session) const;

  std::atomic<std::shared_ptr<ApprovalChannels>> channels_;
  std::atomic<std::shared_ptr<approvals::Broker>> broker_;
  std::atomic<std::shared_ptr<NotificationInbox>> store_;

  base::TaskGroup tasks_;
};

// The engine's wiring of a broker: each approval event is published on the bus under
// "approvals" and then handed to the router; the router's reachability test is the broker's.
void WireApprovalBroker(approvals::Broker& broker, std::shared_ptr<bus::Bus> bus,
                        std::shared_ptr<ApprovalRouter> router);

}  // namespace tovrani::engine
