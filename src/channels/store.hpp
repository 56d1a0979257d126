#pragma once
// The channel store, channels.db in the data directory: the inbox of every received message
// (which also drops platform re-deliveries), pairing requests and approvals, group chats with
// the owner's allow decision, and per-chat preferences. The engine, the management API and the
// channels command share the file live.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "channels/channels.hpp"

namespace tovrani::channels {

inline constexpr std::chrono::seconds PairingCodeTTL{15 * 60};
inline constexpr int kLivePendingCodes = 3;
inline constexpr double kPendingKeepSeconds = 7 * 86400.0;

extern const base::Error ErrAlreadyHandled;
extern const base::Error ErrPairingQueueFull;

struct PairingRequest {
  std::string Channel;
  std::string AccountID;
  std::string UserID;
  std::string UserName;
  std::string Code;  // always empty in results
  double CreatedAt = 0;
  double DecidedAt = 0;
  std::string State;  // "pending", "expired" or "approved"
  double LastSeen = 0;
  int64_t Messages = 0;
};

struct Group {
  std::string Channel;
  std::string AccountID;
  std::string ChatID;
  std::string ChatType;
  std::string Title;
  bool Allowed = false;
  bool Decided = false;
  double FirstSeen = 0;
  double LastSeen = 0;
  int64_t Messages = 0;
};

struct InboxItem {
  std::string UserID;
  std::string UserName;
  std::string Text;
  bool FromSelf = false;
};

struct ConvToggles {
  std::string Tools;
  std::string Delegate;
  std::string Think;
  std::string Window;
};

class Store {
 public:
  // Unix seconds with a fraction; every time the store writes or compares comes from here.
  std::function<double()> Now;

  static base::Result<std::shared_ptr<Store>> Open(const std::string& dir);
  base::Status Close();

  // Inbox.
  base::Result<int64_t> Receive(const std::string& payload, const Inbound& in);
  base::Status Advance(int64_t id, const std::string& status, const std::string& error_text,
                       const std::string& reply_id);
  base::Result<std::vector<InboxItem>> InboxHistory(const std::string& channel, const std::string& account,
                                                    const std::string& chat_id, int limit, int64_t exclude_id,
                                                    double since);
  base::Result<int64_t> PurgeInboxOlderThan(int64_t days);
  // The conversations of a channel that the inbox holds records of, newest record first.
  base::Result<std::vector<Target>> ConversationTargets(const std::string& channel);

  // Pairing.
  std::string PairingState(const std::string& channel, const std::string& account, const std::string& user_id);
  // A fresh code for a person not approved; "" when the person is approved.
  base::Result<std::string> Challenge(const std::string& channel, const std::string& account,
                                      const std::string& user_id, const std::string& user_name);
  base::Result<PairingRequest> Approve(const std::string& channel, const std::string& code);
  base::Status Revoke(const std::string& channel, const std::string& account, const std::string& user_id);
  base::Result<std::vector<PairingRequest>> PendingPairings();
  base::Result<std::vector<PairingRequest>> ExpiredPairings();
  base::Result<std::vector<PairingRequest>> ApprovedIdentities();

  // Groups.
  base::Result<bool> GroupSeen(const Target& t, const std::string& title);
  bool GroupAllowed(const std::string& channel, const std::string& account, const std::string& chat_id);
  base::Status SetGroupAllowed(const std::string& channel, const std::string& account, const std::string& chat_id,
                               bool allowed);
  base::Status ImportAllowedGroups(const std::string& channel, const std::string& account,
                                   const std::vector<std::string>& chat_ids);
  base::Result<std::vector<Group>> Groups(const std::string& channel, const std::string& account);
  base::Status ForgetGroup(const std::string& channel, const std::string& account, const std::string& chat_id);

  // Per-chat preferences.
  base::Status SetConvModel(const std::string& channel, const std::string& account, const std::string& chat_id,
                            const std::string& model);
  std::string ConvModel(const std::string& channel, const std::string& account, const std::string& chat_id);
  base::Status SetConvToggle(const std::string& channel, const std::string& account, const std::string& chat_id,
                             const std::string& name, const std::string& value);
  ConvToggles ConvTogglesFor(const std::string& channel, const std::string& account, const std::string& chat_id);
  base::Status SetConvWindow(const std::string& channel, const std::string& account, const std::string& chat_id,
                             const std::string& window);

  base::sqlite::Db& DB() { return *db_; }

 private:
  base::Result<std::vector<PairingRequest>> Listing(const std::string& where, const std::string& order,
                                                    const std::string& label, std::vector<base::sqlite::Value> args);
  std::shared_ptr<base::sqlite::Db> db_;
};

// Whether a code matches a stored "salt$sha256" digest (or a plain stored value).
bool CodeMatches(const std::string& stored, const std::string& code);

}  // namespace tovrani::channels
