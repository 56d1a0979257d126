#pragma once
// The chat channels as the gateway reaches them: the accounts (the channel manager) and the
// pairing and group records (the channel store). The engine host supplies both.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "channels/manager.hpp"
#include "channels/store.hpp"
#include "gateway/common.hpp"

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

// The chat-app accounts as the browser manages them: the channel views, saving and removing an
// account, pairing requests and group allow-lists. Every route answers 503 without both parts.
class ChannelFeature {
 public:
  explicit ChannelFeature(const Common& common) : c_(common) {}

  // The chat channels; both absent when the engine runs without them.
  std::shared_ptr<ChannelManager> Manager;
  std::shared_ptr<ChannelStore> Store;

  // Starts every saved account whose "enabled" is true (nothing without Manager).
  void StartSavedChannels();

  std::vector<net::Route> Routes();

  void handleChannels(net::ResponseWriter& w, net::Request& r);
  void handleChannelSave(net::ResponseWriter& w, net::Request& r);
  void handleChannelRemove(net::ResponseWriter& w, net::Request& r);
  void handleChannelPairing(net::ResponseWriter& w, net::Request& r);
  void handleChannelPairingApprove(net::ResponseWriter& w, net::Request& r);
  void handleChannelPairingRevoke(net::ResponseWriter& w, net::Request& r);
  void handleChannelGroups(net::ResponseWriter& w, net::Request& r);
  void handleChannelGroupAllow(net::ResponseWriter& w, net::Request& r);
  void handleChannelGroupForget(net::ResponseWriter& w, net::Request& r);

 private:
  const Common& c_;
  std::mutex mu_;  // one read-change-write of the saved channel accounts at a time
};

}  // namespace tovrani::gateway
