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

// Fits the channel manager to the gateway's interface by plain forwarding. Its shared pointer
// keeps the manager alive for as long as the gateway holds the view.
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

// Gives the gateway the pairing and group calls of the channel store. It shares ownership of the
// store object, but the connection behind it is ended by the Close handle built in OpenChannels,
// not by this view.
class StoreView final : public gateway::ChannelStore {
 public:
  explicit StoreView(std::shared_ptr<channels::Store> s) : s_(std::move(s)) {}
  base::Result<channels::PairingRequest> Approve(const std::string& channel, const std::string& code) override {
    return s_->Approve(channel, code);
  }
  bool Approved(const std::string& channel, const std::string& account, const std::string& user_id) override {
    // Reduces the pairing state to yes or no: any state other than exactly "approved" counts as
    // not approved.
    return s_->PairingState(channel, account, user_id) == "approved";
  }
  base::Result<std::vector<channels::PairingRequest>> ApprovedIdentities() override { return s_->ApprovedIdentities(); }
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

// The approval broker as the channels' decider.
class BrokerDecider final : public channels::ApprovalDecider {
 public:
  explicit BrokerDecider(std::shared_ptr<approvals::Broker> b) : b_(std::move(b)) {}
  bool Decide(const std::string& id, bool allow) override { return b_->Decide(id, allow); }
  std::optional<channels::PendingApproval> Pending(const std::string& id) override {
    auto req = b_->PendingRequest(id);
    if (!req) return std::nullopt;
    // The fields are filled by position, so their order must follow the declaration of
    // PendingApproval. An id the broker has no request for has already returned nothing above.
    return channels::PendingApproval{req->Session, req->Label, req->Tool, req->NeedsPassword};
  }

 private:
  std::shared_ptr<approvals::Broker> b_;
};

// The channel manager as the approval routing's chats.
class ManagerApprovals final : public ApprovalChannels {
 public:
  explicit ManagerApprovals(std::shared_ptr<channels::Manager> m) : m_(std::move(m)) {}
  // The manager holds the setting as it was written; it is parsed on each call, so callers get the
  // parsed mode and not the raw text.
  std::string ApprovalMode() const override { return channels::ParseApprovalMode(m_->ApprovalMode); }
  std::string ApprovalInbox() const override { return m_->ApprovalInbox; }
  bool HasChatTarget(std::string_view session) const override {
    // Asks the manager to resolve the session and keeps just whether that worked, without sending
    // anything.
    return m_->ResolveSession(std::string(session)).has_value();
  }
  bool AssistantSession(std::string_view session) const override { return m_->AssistantSession(session); }
  ApprovalCard BuildApprovalCard(std::string_view id, std::string_view label, std::string_view tool,
                                 const std::vector<FileChangeSummary>& summaries,
                                 std::string_view mode) const override {
    return channels::BuildApprovalCard(std::string(id), std::string(label), std::string(tool), summaries,
                                       std::string(mode));
  }
  base::Status DeliverApproval(const base::Context& ctx, std::string_view session, const ApprovalCard& card) override {
    return m_->DeliverApproval(ctx, std::string(session), card);
  }
  base::Status NoticeApprovalResolved(const base::Context& ctx, std::string_view session, std::string_view id,
                                      std::string_view reason, bool allow) override {
    // The manager's call yields no status to pass on, so Ok means that the notice was handed over,
    // not that a chat received it.
    m_->NoticeApprovalResolved(ctx, std::string(session), std::string(id), std::string(reason), allow);
    return base::Ok();
  }

 private:
  std::shared_ptr<channels::Manager> m_;
};

}  // namespace

// Opens the store first, so a failure returns before the gateway is touched. After that the order
// matters: the manager gets its store, callbacks and settings, then goes into the gateway, and
// then the saved channels are started. The returned handles share ownership of the manager and the
// store, which keeps both alive after this function returns.
base::Result<ChannelHandles> OpenChannels(const std::string& data, const ChannelWiring& w, gateway::Gateway& g) {
  auto store = channels::Store::Open(data);
  if (!store) return base::Fail(store.error());
  auto m = std::make_shared<channels::Manager>(w.Adapters);
  m->store = *store;
  m->turn = w.Turn;
  m->expand = [](const std::string& text) { return registry::ExpandVars(text); };
  m->dataDir = data;
  m->logf = w.Logf;
  m->Command = w.Command;
  m->Notify = w.Notify;
  m->timers = channels::TimersFromEnv(w.Env);
  // Settings are read once, here. A later change to the approval mode or inbox does not reach the
  // manager through this code; without a settings function the default record applies.
  const auth::Creds creds = w.Settings ? w.Settings() : auth::Creds{};
  m->ApprovalMode = creds.channel_approval_mode;
  // Trimmed at this point because ApprovalInbox hands the value on unchanged, whereas the mode is
  // parsed when it is read.
  m->ApprovalInbox = std::string(base::TrimSpace(creds.channel_approval_inbox));
  // Without a broker the manager's decider stays unset, so the adapter is built only when there is
  // something behind it.
  if (w.Approvals) m->Approvals = std::make_shared<BrokerDecider>(w.Approvals);
  g.Channels.Manager = std::make_shared<ManagerView>(m);
  // Saved channels can bring in messages as soon as they run, so the turn callback, store and
  // decider have to be in place before this call.
  g.Channels.StartSavedChannels();
  g.Channels.Store = std::make_shared<StoreView>(*store);
  ChannelHandles h;
  // Stop, wait, then close: closing the store before Wait returns could take it away from work
  // that is still finishing.
  h.Close = [m, s = *store] {
    m->StopAll();
    m->Wait();
    (void)s->Close();
  };
  // Uses the same store that Close shuts, so purges belong before Close. The result of the store's
  // purge is passed straight back to the caller.
  h.Purge = [s = *store](int64_t days) { return s->PurgeInboxOlderThan(days); };
  h.Approvals = std::make_shared<ManagerApprovals>(m);
  return h;
}

}  // namespace tovrani::engine
