#pragma once
// The chat channels as the gateway reaches them: the accounts (the channel manager) and the
// pairing and group records (the channel store). The engine host supplies both.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "channels/manager.hpp"
#include "channels/store.hpp"

namespace tovrani::gateway {

class ChannelManager {
 public:
  virtual ~ChannelManager() = default;
  virtual std::string DataDir() = 0;
  virtual base::Status Start(const channels::AccountConfig& cfg) = 0;
  virtual std::vector<channels::State> States() = 0;
  virtual void Stop(const std::string& channel, const std::string& account) = 0;
};

class ChannelStore {
 public:
  virtual ~ChannelStore() = default;
  virtual base::Result<channels::PairingRequest> Approve(const std::string& channel, const std::string& code) = 0;
  virtual bool Approved(const std::string& channel, const std::string& account, const std::string& user_id) = 0;
  virtual base::Result<std::vector<channels::PairingRequest>> ApprovedIdentities() = 0;
  virtual base::Result<std::vector<channels::PairingRequest>> ExpiredPairings() = 0;
  virtual base::Status ForgetGroup(const std::string& channel, const std::string& account,
                                   const std::string& chat_id) = 0;
  virtual base::Result<std::vector<channels::Group>> Groups(const std::string& channel, const std::string& account) = 0;
  virtual base::Result<std::vector<channels::PairingRequest>> PendingPairings() = 0;
  virtual base::Status Revoke(const std::string& channel, const std::string& account, const std::string& user_id) = 0;
  virtual base::Status SetGroupAllowed(const std::string& channel, const std::string& account,
                                       const std::string& chat_id, bool allowed) = 0;
};

}  // namespace tovrani::gateway
