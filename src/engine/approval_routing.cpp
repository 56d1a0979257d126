/*
 * Sends approval events on to a chat conversation and to the notification inbox, and tells the
 * broker whether a request can reach anyone. WireApprovalBroker hooks the router into the broker,
 * whose events then arrive at notifyApproval. From there chat work runs on background tasks, while
 * the inbox is updated directly. A card that was delivered is reported back to the broker, which
 * starts the decision time-out. The bound references are atomics, so each step loads its own copy
 * and gives up quietly when one is not bound.
 */
#include "engine/approval_routing.hpp"

#include "base/strings.hpp"

namespace tovrani::engine {

namespace {

// A missing key, a value that is not a string and data that is not an object all read as "", which
// callers treat as absent.
std::string StringAt(const Json& data, const char* key) {
  if (!data.is_object()) return "";
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON true counts; 1 or "true" reads as false.
bool TrueAt(const Json& data, const char* key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

ApprovalRouter::ApprovalRouter() = default;

ApprovalRouter::~ApprovalRouter() { Stop(); }

void ApprovalRouter::bindApprovalChannels(std::shared_ptr<ApprovalChannels> channels,
                                          std::shared_ptr<approvals::Broker> broker) {
  // The broker is stored before the channels. Delivery loads them in the opposite order, so a task
  // that sees the first channels bound also finds their broker.
  broker_.store(std::move(broker));
  channels_.store(std::move(channels));
}

void ApprovalRouter::SetScheduleStore(std::shared_ptr<NotificationInbox> store) { store_.store(std::move(store)); }

// A chat conversation answers for itself unless it is an assistant session. Any other session
// falls back to the approval inbox, which may be "".
std::string ApprovalRouter::ChatSession(const ApprovalChannels& ch, std::string_view session) const {
  if (base::HasPrefix(session, kChatSessionPrefix) && !ch.AssistantSession(session)) return std::string(session);
  return ch.ApprovalInbox();
}

// Unlike ChatSession, an id without the chat prefix is passed on unchanged; only assistant chat
// sessions are swapped for the inbox.
std::string ApprovalRouter::HandedSession(const ApprovalChannels& ch, std::string_view session) const {
  if (base::HasPrefix(session, kChatSessionPrefix) && ch.AssistantSession(session)) return ch.ApprovalInbox();
  return std::string(session);
}

bool ApprovalRouter::channelApprovalReachable(std::string_view session) const {
  auto ch = channels_.load();
  if (!ch) return false;
  if (ch->ApprovalMode() == "off") return false;
  const std::string target = ChatSession(*ch, session);
  return !target.empty() && ch->HasChatTarget(target);
}

bool ApprovalRouter::approvalCanReach(const approvals::Request& req) const {
  if (LiveClients && LiveClients() > 0) return true;
  // The order matters: a request that needs a password counts as reachable only through a live
  // client, so it must fail before chats and devices are asked.
  if (req.NeedsPassword) return false;
  if (channelApprovalReachable(req.Session)) return true;
  return DevicePolledRecently && DevicePolledRecently();
}

// Entries that do not parse are skipped. The diff text itself is left out, and only whether it is
// more than blank is kept.
std::vector<FileChangeSummary> ApprovalRouter::changeSummaries(const Json& data) {
  std::vector<FileChangeSummary> out;
  if (!data.is_object()) return out;
  auto it = data.find("changes");
  if (it == data.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    auto c = approvals::FileChange::FromJson(item);
    if (!c) continue;
    out.push_back({c->Path, c->Kind, c->Added, c->Removed, !base::TrimSpace(c->Diff).empty()});
  }
  return out;
}

void ApprovalRouter::deliverApprovalToChannel(const base::Context& ctx, const Json& data) {
  auto ch = channels_.load();
  auto broker = broker_.load();
  const std::string id = StringAt(data, "id");
  if (!ch || !broker || id.empty()) return;
  const std::string session = HandedSession(*ch, StringAt(data, "session"));
  if (session.empty()) return;
  // A session outside the chats can be shown only through the approval inbox, so without one there
  // is nowhere to send the card.
  if (!base::HasPrefix(session, kChatSessionPrefix) && ch->ApprovalInbox().empty()) return;
  if (TrueAt(data, "needs_password")) return;  // a password never travels through a chat
  ApprovalCard card = ch->BuildApprovalCard(id, StringAt(data, "label"), StringAt(data, "tool"), changeSummaries(data),
                                            ch->ApprovalMode());
  auto [dctx, cancel] = base::WithTimeout(ctx, ChatTimeout);
  auto st = ch->DeliverApproval(dctx, session, card);
  cancel();
  // Only a card a human can see starts the decision time-out; a failed delivery is dropped.
  if (st) broker->MarkDelivered(id);
}

void ApprovalRouter::noticeApprovalResolved(const base::Context& ctx, const Json& data) {
  auto ch = channels_.load();
  const std::string id = StringAt(data, "id");
  if (!ch || id.empty()) return;
  const std::string session = HandedSession(*ch, StringAt(data, "session"));
  if (session.empty()) return;
  if (!base::HasPrefix(session, kChatSessionPrefix) && ch->ApprovalInbox().empty()) return;
  auto [nctx, cancel] = base::WithTimeout(ctx, ChatTimeout);
  (void)ch->NoticeApprovalResolved(nctx, session, id, StringAt(data, "reason"), TrueAt(data, "allow"));
  cancel();
}

void ApprovalRouter::Spawn(std::function<void(const base::Context&)> fn) { tasks_.Go(std::move(fn)); }

void ApprovalRouter::notifyApproval(const std::string& topic, const Json& data) {
  const std::string id = StringAt(data, "id");
  if (id.empty()) return;
  const bool request = topic == "approval.request";
  const bool resolved = topic == "approval.resolved";
  if (channels_.load()) {
    // The data is copied into the task, since the caller's reference may be gone by the time it
    // runs.
    if (request) Spawn([this, data](const base::Context& ctx) { deliverApprovalToChannel(ctx, data); });
    if (resolved) Spawn([this, data](const base::Context& ctx) { noticeApprovalResolved(ctx, data); });
  }
  auto store = store_.load();
  if (!store) return;
  // Request and outcome build the same item id, for example "appr-7" for approval 7, which is how
  // the outcome finds the item to remove.
  const std::string item = "appr-" + id;
  if (request && !TrueAt(data, "needs_password")) {
    Notification n;
    n.ID = item;
    n.Title = std::string(kInboxTitle);
    n.Preview = std::string(kInboxPreview);
    n.Status = "done";
    n.Kind = "approval";
    (void)store->Notify(n);  // a second item with the same id is refused by the store
  } else if (resolved) {
    // An answered request leaves the inbox; when it cannot be deleted it is at least read.
    if (!store->DeleteNotification(item)) (void)store->MarkRead(item);
  }
}

void ApprovalRouter::JoinTasks() { tasks_.Wait(); }

void ApprovalRouter::Stop() {
  // Contexts are ended before the wait, so a slow chat call can stop early. The wait is needed
  // because the tasks use this object.
  tasks_.Stop();
  tasks_.Wait();
}

void WireApprovalBroker(approvals::Broker& broker, std::shared_ptr<bus::Bus> bus,
                        std::shared_ptr<ApprovalRouter> router) {
  // The router holds the broker, so the broker's hooks hold the router weakly.
  std::weak_ptr<ApprovalRouter> weak = router;
  broker.Publish = [bus, weak](const std::string& topic, const Json& data) {
    if (bus) bus->Publish(topic, "approvals", data);
    if (auto r = weak.lock()) r->notifyApproval(topic, data);
  };
  // Once the router is gone, no request counts as reachable.
  broker.CanReach = [weak](const approvals::Request& req) {
    auto r = weak.lock();
    return r && r->approvalCanReach(req);
  };
}

}  // namespace tovrani::engine
