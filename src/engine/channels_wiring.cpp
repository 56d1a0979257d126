// The chat channels at engine start: the channel store and manager over the engine's bridges,
// handed to the gateway through its two channel interfaces.
#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"
#include "channels/store.hpp"
#include "engine/host.hpp"
#include "registry/user_mcp.hpp"

namespace tovrani::engine {

namespace {

class ManagerView final : public gateway::ChannelManager {
 public:
  explicit ManagerView(std::shared_ptr<channels::Manager> m) : m_(std::move(m)) {}
  std::string DataDir() override { return m_->DataDir(); }
  base::Status Start(const channels::AccountConfig& cfg) override { return m_->Start(cfg); }
  std::vector<channels::State> States() override { return m_->States(); }
  void Stop(const std::string& channel, const std::string& account) override { m_->Stop(channel, account); }

 private:
  std::shared_ptr<channels::Manager> m_;
};

class StoreView final : public gateway::ChannelStore {
 public:
  explicit StoreView(std::shared_ptr<channels::Store> s) : s_(std::move(s)) {}
  base::Result<channels::PairingRequest> Approve(const std::string& channel, const std::string& code) override {
    return s_->Approve(channel, code);
  }
  bool Approved(const std::string& channel, const std::string& account, const std::string& user_id) override {
    return s_->PairingState(channel, account, user_id) == "approved";
  }
  base::Result<std::vector<channels::PairingRequest>> ApprovedIdentities() override {
    return s_->ApprovedIdentities();
  }
  base::Result<std::vector<channels::PairingRequest>> ExpiredPairings() override { return s_->ExpiredPairings(); }
  base::Status ForgetGroup(const std::string& channel, const std::string& account,
                           const std::string& chat_id) override {
    return s_->ForgetGroup(channel, account, chat_id);
  }
  base::Result<std::vector<channels::Group>> Groups(const std::string& channel, const std::string& account) override {
    return s_->Groups(channel, account);
  }
  base::Result<std::vector<channels::PairingRequest>> PendingPairings() override { return s_->PendingPairings(); }
  base::Status Revoke(const std::string& channel, const std::string& account, const std::string& user_id) override {
    return s_->Revoke(channel, account, user_id);
  }
  base::Status SetGroupAllowed(const std::string& channel, const std::string& account, const std::string& chat_id,
                               bool allowed) override {
    return s_->SetGroupAllowed(channel, account, chat_id, allowed);
  }

 private:
  std::shared_ptr<channels::Store> s_;
};

}  // namespace

base::Result<ChannelHandles> OpenChannels(const std::string& data, const ChannelWiring& w, gateway::Gateway& g) {
  auto store = channels::Store::Open(data);
  if (!store) return base::Fail(store.error());
  auto m = std::make_shared<channels::Manager>();
  m->store = *store;
  m->turn = w.Turn;
  m->expand = [](const std::string& text) { return registry::ExpandVars(text); };
  m->dataDir = data;
  m->logf = w.Logf;
  m->Command = w.Command;
  m->Notify = w.Notify;
  const auth::Creds creds = auth::Load();
  m->ApprovalMode = creds.channel_approval_mode;
  m->ApprovalInbox = std::string(base::TrimSpace(creds.channel_approval_inbox));
  g.Channels = std::make_shared<ManagerView>(m);
  g.StartSavedChannels();
  g.ChannelStore = std::make_shared<StoreView>(*store);
  ChannelHandles h;
  h.Close = [m, s = *store] {
    m->StopAll();
    m->Wait();
    (void)s->Close();
  };
  h.Purge = [s = *store](int64_t days) { return s->PurgeInboxOlderThan(days); };
  return h;
}

}  // namespace tovrani::engine
