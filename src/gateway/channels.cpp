// The chat-app accounts as the browser manages them: the channel views, saving and removing an
// account (settings key "channels"), pairing requests and group allow-lists. Credential values
// never leave here: a view says only whether each is set.
#include "gateway/channels.hpp"

#include <set>

#include "auth/auth.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"
#include "gateway/body.hpp"
#include "gateway/request_util.hpp"

namespace tovrani::gateway {

namespace {

using base::json::Object;

// The account an app's main view describes and the row added to its account list. Other code turns
// a blank id into the same name through channels::AccountOrDefault, so the two must agree.
constexpr std::string_view kDefaultAccount = "default";
// Shown when an account's stored retention is 0, which is also what a save without retention_days
// stores. The 0 itself stays in the settings.
constexpr int64_t kShownRetentionDays = 30;
constexpr std::string_view kTurnDefaultText = R"(turn defaults must be "", "on" or "off")";

// Builds the key of Listing::states. handleChannels fills the map and StateOf searches it through
// this one function, so both sides agree: "faketel" and "work" give "faketel:work".
std::string Key(std::string_view channel, std::string_view account) {
  return std::string(channel) + ":" + std::string(account);
}

// The saved accounts, a blank account id read as "default", the manager's key for it: an account
// saved without one is then listed, changed and removed as the one account it is.
std::vector<channels::AccountConfig> SavedAccounts(const Common& g) {
  // No settings object and no saved field take the same path: ParseAccounts gets an empty text.
  auto raw = g.Settings ? g.Settings->LoadRawField("channels") : std::nullopt;
  auto list = channels::ParseAccounts(raw.value_or(""));
  for (auto& a : list) a.AccountID = channels::AccountOrDefault(a.AccountID);
  return list;
}

// Writes the list as the whole new "channels" field, so a caller passes every account and not just
// the changed one: an account left out is gone. Both callers hold mu_ from their SavedAccounts
// call until this returns.
base::Status SaveAccounts(const Common& g, const std::vector<channels::AccountConfig>& list) {
  if (!g.Settings) return base::Fail("no settings file");
  Json arr = Json::array();
  for (const auto& a : list) arr.push_back(base::json::ToJson(channels::ToJSON(a)));
  // The credentials the adapters' manifests mark secret are sealed at rest.
  const auth::Store sealing(g.Settings->DataDir(), g.Settings->KeyFile(), g.ChannelAdapters->SecretKeys());
  return sealing.SaveFields({{"channels", std::move(arr)}});
}

// Walks the manifest and looks each credential up in the saved values, so a saved value the
// manifest does not name is not listed. configured is an output: it starts true and turns false at
// a required credential that is not set, so an app that requires nothing counts as configured with
// nothing saved.
std::vector<Object> CredViews(const channels::Manifest& m, const std::map<std::string, std::string>& values,
                              bool& configured) {
  std::vector<Object> list;
  configured = true;
  for (const auto& c : m.Credentials) {
    auto it = values.find(c.Key);
    // A value of spaces counts as not set, the same test by which Merge ignores a blank one.
    const bool set = it != values.end() && !base::TrimSpace(it->second).empty();
    if (c.Required && !set) configured = false;
    Object v{{"key", c.Key}, {"label", c.Label}};
    if (!c.Help.empty()) v.Add("help", c.Help);
    v.Add("secret", c.Secret).Add("required", c.Required).Add("is_set", set);
    list.push_back(std::move(v));
  }
  return list;
}

// The live state's status, error and device link, as a view shows them.
void AddLiveState(Object& v, const channels::State* st) {
  // st is null when the manager reports no state for the account. That and an empty status both
  // show as "stopped".
  const std::string status = st ? st->Status : "";
  v.Add("status", status.empty() ? "stopped" : status);
  if (st && !st->Error.empty()) v.Add("error", st->Error);
  if (!st || base::TrimSpace(st->LinkURI).empty()) return;
  // The link is shown even when no QR image can be made from it; link_qr is then left out.
  v.Add("link_uri", st->LinkURI);
  if (auto qr = channels::QRDataURI(st->LinkURI)) v.Add("link_qr", *qr);
}

// Keeps the manifest's order. A step always has a title, and its empty parts are left out rather
// than written as "".
std::vector<Object> Steps(const std::vector<channels::SetupStep>& steps) {
  std::vector<Object> list;
  for (const auto& s : steps) {
    Object j{{"title", s.Title}};
    if (!s.Detail.empty()) j.Add("detail", s.Detail);
    if (!s.Link.empty()) j.Add("link", s.Link);
    if (!s.Copy.empty()) j.Add("copy", s.Copy);
    list.push_back(std::move(j));
  }
  return list;
}

// The adapter's check of whether it can run here, for the adapters that make one.
std::optional<channels::Readiness> Preflight(const channels::Registry& adapters, const std::string& id,
                                             const std::string& data_dir) {
  // Lookup gives a factory, so each call makes a new adapter just to ask it. The cast finds the
  // adapters that also implement Preflighter; for the others nullopt makes ChannelView leave out
  // "readiness". pre points into adapter, which therefore has to stay alive until the call
  // returns.
  auto make = adapters.Lookup(id);
  if (!make) return std::nullopt;
  auto adapter = make();
  auto* pre = dynamic_cast<channels::Preflighter*>(adapter.get());
  if (!pre) return std::nullopt;
  return pre->Preflight(data_dir);
}

// "ready" is always written. The texts and the download size appear when they say something, so a
// size of 0 leaves no key.
Object ReadinessView(const channels::Readiness& r) {
  Object j{{"ready", r.Ready}};
  if (!r.Detail.empty()) j.Add("detail", r.Detail);
  if (!r.Fix.empty()) j.Add("fix", r.Fix);
  if (r.DownloadMB != 0) j.Add("download_mb", r.DownloadMB);
  return j;
}

// 0 becomes 30 and 7 stays 7. This changes the views alone, not the saved account.
int64_t ShownRetention(int64_t days) { return days == 0 ? kShownRetentionDays : days; }

// What one listing request works from: handleChannels reads the accounts, states and data folder
// once, and the views it builds all draw on that. The lookups return pointers into these members,
// valid while the listing lives and is not changed.
struct Listing {
  std::vector<channels::AccountConfig> saved;
  std::map<std::string, channels::State> states;
  std::string data_dir;

  // The search goes on after a match, so of two entries with the same channel and account the
  // later one is returned. Null means none is saved.
  const channels::AccountConfig* Saved(const std::string& channel, const std::string& account) const {
    const channels::AccountConfig* found = nullptr;
    for (const auto& a : saved) {
      if (a.Channel == channel && a.AccountID == account) found = &a;
    }
    return found;
  }
  // Null when the manager reported nothing for this account, which AddLiveState shows as
  // "stopped".
  const channels::State* StateOf(const std::string& channel, const std::string& account) const {
    auto it = states.find(Key(channel, account));
    return it == states.end() ? nullptr : &it->second;
  }
};

Object AccountView(const Listing& l, const channels::Manifest& m, const channels::AccountConfig& a) {
  bool configured = true;
  // Runs before v is built, because it sets the configured value that v takes.
  std::vector<Object> creds = CredViews(m, a.Values, configured);
  Object v{{"account_id", a.AccountID}, {"enabled", a.Enabled}, {"configured", configured}};
  AddLiveState(v, l.StateOf(m.ID, a.AccountID));
  v.Add("observe", a.Observe);
  if (!a.AllowedGroups.empty()) v.Add("allowed_groups", a.AllowedGroups);
  v.Add("retention_days", ShownRetention(a.RetentionDays)).Add("credentials", std::move(creds));
  return v;
}

// Lists the app's saved accounts in their saved order and makes sure "default" is among them. With
// just "work" saved the result is work, default; with default and work saved it is those two, with
// no second default.
std::vector<Object> Accounts(const Listing& l, const channels::Manifest& m) {
  std::vector<Object> list;
  std::set<std::string> seen;
  std::vector<channels::AccountConfig> mine;
  for (const auto& a : l.saved) {
    if (a.Channel == m.ID) mine.push_back(a);
  }
  // Goes in last, so a saved "default" is met first and this blank one is then dropped as seen.
  mine.push_back(channels::AccountConfig{.Channel = m.ID, .AccountID = std::string(kDefaultAccount)});
  for (const auto& a : mine) {
    if (seen.insert(a.AccountID).second) list.push_back(AccountView(l, m, a));
  }
  return list;
}

// The app's own record: what it is, how it is set up and what it can do.
Object AppView(const channels::Manifest& m, std::vector<Object> creds) {
  Object v{{"id", m.ID}, {"label", m.Label}};
  // Empty texts leave no key here; the fields from needs_public_url on are written even when they
  // are false or empty.
  if (!m.Blurb.empty()) v.Add("blurb", m.Blurb);
  if (!m.DocsURL.empty()) v.Add("docs_url", m.DocsURL);
  v.Add("needs_public_url", m.NeedsPublicURL)
      .Add("setup", Steps(m.Setup))
      .Add("credentials", std::move(creds))
      .Add("capabilities", channels::ToJSON(m.Caps));
  return v;
}

// Joins the app's record with the settings and state of its default account, then lists that
// account again among all of them under "accounts". The keys come out in the order they are added,
// so moving an Add changes the reply text.
Object ChannelView(const Listing& l, const channels::Registry& adapters, const channels::Manifest& m) {
  const std::string def(kDefaultAccount);
  const channels::AccountConfig* saved = l.Saved(m.ID, def);
  // With nothing saved, the view shows a fresh config's values. It carries the channel id because
  // EffectiveMode is given this config, but no account id, which is why def is used below.
  const channels::AccountConfig a = saved ? *saved : channels::AccountConfig{.Channel = m.ID};
  bool configured = true;
  // CredViews runs as an argument here, so configured has its final value before the next
  // statement adds it.
  Object v = AppView(m, CredViews(m, a.Values, configured));
  v.Add("account_id", def).Add("enabled", a.Enabled).Add("configured", configured);
  AddLiveState(v, l.StateOf(m.ID, def));
  v.Add("observe", a.Observe)
      .Add("mode", a.Mode)
      .Add("effective_mode", channels::EffectiveMode(adapters, a))
      .Add("history_limit", a.HistoryLimit)
      .Add("dm_history_limit", a.DMHistoryLimit)
      .Add("assistant_trigger", a.AssistantTrigger)
      .Add("personal_account", m.Caps.PersonalAccount)
      .Add("default_tools", a.DefaultTools)
      .Add("default_think", a.DefaultThink)
      .Add("default_delegate", a.DefaultDelegate)
      .Add("history_window", a.HistoryWindow);
  // Readiness belongs to the app and not to an account, so the check runs once per app for each
  // listing, against the manager's data folder.
  if (auto ready = Preflight(adapters, m.ID, l.data_dir)) v.Add("readiness", ReadinessView(*ready));
  if (!a.AllowedGroups.empty()) v.Add("allowed_groups", a.AllowedGroups);
  v.Add("retention_days", ShownRetention(a.RetentionDays)).Add("accounts", Accounts(l, m));
  return v;
}

// A decision or last-seen time of 0 means there is none, so its key is left out.
Object PairingRow(const channels::PairingRequest& p) {
  Object j{{"channel", p.Channel},    {"account_id", p.AccountID}, {"user_id", p.UserID},
           {"user_name", p.UserName}, {"state", p.State},          {"created_at", p.CreatedAt}};
  if (p.DecidedAt != 0) j.Add("decided_at", p.DecidedAt);
  if (p.LastSeen != 0) j.Add("last_seen", p.LastSeen);
  j.Add("messages", p.Messages);
  // A decided or expired request gets no expiry. The sum is made in floating point to keep the
  // fraction of created_at: 1000.5 with a lifetime of 900 seconds gives 1900.5.
  if (p.State == "pending") j.Add("expires_at", p.CreatedAt + static_cast<double>(channels::PairingCodeTTL.count()));
  return j;
}

Object GroupRow(const channels::Group& g) {
  return Object{{"channel", g.Channel},    {"account_id", g.AccountID}, {"chat_id", g.ChatID},
                {"chat_type", g.ChatType}, {"title", g.Title},          {"allowed", g.Allowed},
                {"decided", g.Decided},    {"first_seen", g.FirstSeen}, {"last_seen", g.LastSeen},
                {"messages", g.Messages}};
}

// Every route needs both the manager and the store, checked before the method.
bool Unavailable(net::ResponseWriter& w, const ChannelFeature& g) {
  // True means the 503 has been written and the request is finished. The handlers use Manager and
  // Store without a null check and rely on this having run first.
  if (g.Manager && g.Store) return false;
  net::Error(w, "messaging connectors are not running in this engine", net::kStatusServiceUnavailable);
  return true;
}


struct SaveBody {
  channels::AccountConfig cfg;
  // Tells a request without allowed_groups, which keeps the stored groups, from one with an empty
  // list, which clears them. AllowedGroups is empty in both cases.
  bool has_groups = false;
};

// False covers an unreadable body, a field of the wrong type and an empty channel alike; the
// caller has one message for all of them. b may be partly filled by then, so it must not be used
// after false.
bool DecodeSave(net::Request& r, SaveBody& b) {
  auto o = ReadObject(r);
  if (!o) return false;
  auto& c = b.cfg;
  // Read as optionals first, so an absent field can be given its fallback below. For the groups,
  // the absence itself is kept in has_groups.
  std::optional<bool> enabled, observe;
  std::optional<int64_t> retention, history, dm_history;
  std::optional<std::vector<std::string>> groups;
  bool ok = body::Text(*o, "channel", c.Channel) && body::Text(*o, "account_id", c.AccountID) &&
            body::Flag(*o, "enabled", enabled) && body::Texts(*o, "allowed_groups", groups) &&
            body::Flag(*o, "observe", observe) && body::Int(*o, "retention_days", retention) &&
            body::Text(*o, "mode", c.Mode) && body::Int(*o, "history_limit", history) &&
            body::Int(*o, "dm_history_limit", dm_history) && body::Text(*o, "assistant_trigger", c.AssistantTrigger) &&
            body::Text(*o, "default_tools", c.DefaultTools) && body::Text(*o, "default_think", c.DefaultThink) &&
            body::Text(*o, "default_delegate", c.DefaultDelegate) && body::Text(*o, "history_window", c.HistoryWindow);
  if (const Json* v = body::Present(*o, "values")) {
    // When "values" is not an object, ok turns false and the loop is not entered. Otherwise one
    // entry that is not a string, such as {"token":1}, ends the loop and refuses the whole body.
    ok = ok && v->is_object();
    for (auto it = v->begin(); ok && it != v->end(); ++it) {
      ok = it->is_string();
      if (ok) c.Values[it.key()] = it->get<std::string>();
    }
  }
  // The channel has to be named. A blank account id passes here, and handleChannelSave turns it
  // into the default one.
  if (!ok || c.Channel.empty()) return false;
  // An absent flag becomes false and an absent number 0. A save that leaves out "enabled"
  // therefore disables the account.
  c.Enabled = enabled.value_or(false);
  c.Observe = observe.value_or(false);
  c.RetentionDays = retention.value_or(0);
  c.HistoryLimit = history.value_or(0);
  c.DMHistoryLimit = dm_history.value_or(0);
  b.has_groups = groups.has_value();
  if (groups) c.AllowedGroups = *groups;
  return true;
}

// Copies a save onto a saved account: a blank credential value never clears a stored one.
void Merge(channels::AccountConfig& saved, const SaveBody& b) {
  const auto& c = b.cfg;
  // Goes through the sent values only, so a credential the request does not mention stays as it
  // is. With a stored token, sending token "  " and name "bot" keeps the token and sets the name.
  for (const auto& [k, v] : c.Values) {
    if (!base::TrimSpace(v).empty()) saved.Values[k] = v;
  }
  // Unlike the credentials, these are overwritten even when the request left them out: a save
  // without default_think resets it to "". A client has to send the full set of settings each
  // time.
  saved.Enabled = c.Enabled;
  saved.Observe = c.Observe;
  saved.RetentionDays = c.RetentionDays;
  saved.Mode = c.Mode;
  saved.HistoryLimit = c.HistoryLimit;
  saved.DMHistoryLimit = c.DMHistoryLimit;
  saved.AssistantTrigger = c.AssistantTrigger;
  saved.DefaultTools = c.DefaultTools;
  saved.DefaultThink = c.DefaultThink;
  saved.DefaultDelegate = c.DefaultDelegate;
  saved.HistoryWindow = c.HistoryWindow;
  if (b.has_groups) saved.AllowedGroups = c.AllowedGroups;
}

// Empty means no choice was made. The match is exact, so "ON" is refused.
bool TurnDefault(const std::string& v) { return v.empty() || v == "on" || v == "off"; }

}  // namespace

void ChannelFeature::StartSavedChannels() {
  if (!Manager) return;
  // A failed start does not end the loop, so one bad account leaves the later ones to be started.
  for (const auto& a : SavedAccounts(c_)) {
    // The manager records a failure in the account's state.
    if (a.Enabled) (void)Manager->Start(a);
  }
}

std::vector<net::Route> ChannelFeature::Routes() {
  using F = ChannelFeature;
  std::vector<net::Route> rows = {
      Row("/api/channels", {"GET"}, *this, &F::handleChannels),
      Row("/api/channels/save", {"POST"}, *this, &F::handleChannelSave),
      Row("/api/channels/remove", {"POST"}, *this, &F::handleChannelRemove),
      Row("/api/channels/pairing", {"GET"}, *this, &F::handleChannelPairing),
      Row("/api/channels/pairing/approve", {"POST"}, *this, &F::handleChannelPairingApprove),
      Row("/api/channels/pairing/revoke", {"POST"}, *this, &F::handleChannelPairingRevoke),
      Row("/api/channels/groups", {"GET"}, *this, &F::handleChannelGroups),
      Row("/api/channels/groups/allow", {"POST"}, *this, &F::handleChannelGroupAllow),
      Row("/api/channels/groups/forget", {"POST"}, *this, &F::handleChannelGroupForget),
  };
  // Set on every row, so no handler runs without both parts. The lambda looks at Manager and Store
  // when a request comes in, so they may be set after Routes() was called. It captures this, so
  // the feature must outlive the routes.
  for (auto& row : rows) row.unavailable = [this](net::ResponseWriter& w) { return Unavailable(w, *this); };
  return rows;
}

void ChannelFeature::handleChannels(net::ResponseWriter& w, net::Request& r) {
  // The states go into the listing before any view is built, since the views look them up there.
  Listing l{.saved = SavedAccounts(c_), .data_dir = Manager->DataDir()};
  for (auto& st : Manager->States()) l.states[Key(st.Channel, st.AccountID)] = st;
  const bool all = r.QueryValue("all") == "1";
  std::vector<Object> list;
  for (const auto& m : c_.ChannelAdapters->Manifests()) {
    // A gated app is hidden unless the request has ?all=1 or the app's default account is saved.
    // Just the value "1" counts for all.
    if (m.Gated && !all && !l.Saved(m.ID, std::string(kDefaultAccount))) continue;
    list.push_back(ChannelView(l, *c_.ChannelAdapters, m));
  }
  net::WriteJSON(w, net::kStatusOK, Object{{"channels", std::move(list)}});
}

// All checks on the request come before the lock, so a refused one changes neither the settings
// nor a running account. After that the order is save, stop, start.
void ChannelFeature::handleChannelSave(net::ResponseWriter& w, net::Request& r) {
  SaveBody b;
  if (!DecodeSave(r, b)) return net::Error(w, "body must be {channel, values, enabled}", net::kStatusBadRequest);
  auto& c = b.cfg;
  if (!c_.ChannelAdapters->Lookup(c.Channel)) {
    return net::Error(w, "no channel named " + c.Channel, net::kStatusBadRequest);
  }
  // SavedAccounts fills blank ids in the same way, so a save without an id finds the stored
  // "default" in the loop below instead of adding a second one.
  c.AccountID = channels::AccountOrDefault(c.AccountID);
  if (!TurnDefault(c.DefaultTools) || !TurnDefault(c.DefaultThink) || !TurnDefault(c.DefaultDelegate)) {
    return net::Error(w, kTurnDefaultText, net::kStatusBadRequest);
  }
  if (!c.HistoryWindow.empty()) {
    // The parsed window is used just to refuse a bad text with its reason; what gets saved is the
    // text as sent.
    if (auto win = channels::ParseWindow(c.HistoryWindow); !win) {
      return net::Error(w, "history_window: " + win.error().Message(), net::kStatusBadRequest);
    }
  }
  // Declared outside the locked block because the stop and start below need it after mu_ is
  // released.
  channels::AccountConfig saved;
  {
    // One read-change-write of the list at a time, so concurrent saves keep each other's accounts.
    std::lock_guard lk(mu_);
    auto list = SavedAccounts(c_);
    bool matched = false;
    for (auto& a : list) {
      if (a.Channel != c.Channel || a.AccountID != c.AccountID) continue;
      Merge(a, b);
      matched = true;
      // Taken after the merge, so it also holds the stored credentials the request left out.
      // Starting from c instead would start the account without them.
      saved = a;
    }
    // A new account has nothing to merge with and is stored as it was sent.
    if (!matched) {
      list.push_back(c);
      saved = c;
    }
    // A failed save returns before the manager is called, so an account that is running keeps
    // running with its old settings.
    if (auto st = SaveAccounts(c_, list); !st) return net::Error(w, st.error().Message(), 500);
  }
  // Runs for every save: a disabled account is left stopped, and an enabled one is started again
  // with the new settings.
  Manager->Stop(saved.Channel, saved.AccountID);
  if (saved.Enabled) {
    // The settings are already written here, so a 400 from a failed start still leaves the account
    // saved and enabled.
    if (auto st = Manager->Start(saved); !st) return net::Error(w, st.error().Message(), net::kStatusBadRequest);
  }
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"channel", c.Channel}, {"enabled", saved.Enabled}});
}

void ChannelFeature::handleChannelRemove(net::ResponseWriter& w, net::Request& r) {
  std::string channel, account;
  auto o = ReadObject(r);
  // Unlike a save, a removal has to name its account: a blank id is refused and not read as
  // "default".
  if (!o || !body::Text(*o, "channel", channel) || !body::Text(*o, "account_id", account) || channel.empty() ||
      account.empty()) {
    return net::Error(w, "body must be {channel, account_id}", net::kStatusBadRequest);
  }
  Manager->Stop(channel, account);
  std::lock_guard lk(mu_);
  auto list = SavedAccounts(c_);
  // When nothing matches, the list is written back unchanged and the reply is still ok, so
  // removing twice gives the same answer. An account stored with a blank id is matched by
  // "default".
  std::erase_if(list, [&](const auto& a) { return a.Channel == channel && a.AccountID == account; });
  if (auto st = SaveAccounts(c_, list); !st) return net::Error(w, "could not save: " + st.error().Message(), 500);
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}});
}

void ChannelFeature::handleChannelPairing(net::ResponseWriter& w, net::Request& r) {
  using Lister = base::Result<std::vector<channels::PairingRequest>> (gateway::ChannelStore::*)();
  std::vector<Object> pending, expired, approved;
  // Pairs each store call with the list its rows go to, so the three share one loop.
  for (auto [list, rows] :
       std::vector<std::pair<Lister, std::vector<Object>*>>{{&ChannelStore::PendingPairings, &pending},
                                                            {&ChannelStore::ExpiredPairings, &expired},
                                                            {&ChannelStore::ApprovedIdentities, &approved}}) {
    auto got = ((*Store).*list)();
    // One failed list gives up the whole reply, even when the others were read.
    if (!got) return net::Error(w, got.error().Message(), 500);
    for (const auto& p : *got) rows->push_back(PairingRow(p));
  }
  // The keys sorted, as this reply has always written them.
  net::WriteJSON(w, net::kStatusOK,
                 Object{{"approved", std::move(approved)},
                        {"expired", std::move(expired)},
                        {"pending", std::move(pending)},
                        {"ttl_sec", channels::PairingCodeTTL.count()}});
}

void ChannelFeature::handleChannelPairingApprove(net::ResponseWriter& w, net::Request& r) {
  std::string channel, code;
  auto o = ReadObject(r);
  if (!o || !body::Text(*o, "channel", channel) || !body::Text(*o, "code", code) || channel.empty() || code.empty()) {
    return net::Error(w, "body must be {channel, code}", net::kStatusBadRequest);
  }
  // The store decides whether the code fits. Its refusal is answered with 400 and not 500, as the
  // sent code may simply be wrong. The reply takes user and account from the approved request, as
  // the caller knew just the code.
  auto p = Store->Approve(channel, code);
  if (!p) return net::Error(w, p.error().Message(), net::kStatusBadRequest);
  net::WriteJSON(w, net::kStatusOK,
                 Json{{"ok", true}, {"user_id", p->UserID}, {"user_name", p->UserName}, {"account_id", p->AccountID}});
}

void ChannelFeature::handleChannelPairingRevoke(net::ResponseWriter& w, net::Request& r) {
  std::string channel, account, user;
  auto o = ReadObject(r);
  if (!o || !body::Text(*o, "channel", channel) || !body::Text(*o, "account_id", account) ||
      !body::Text(*o, "user_id", user) || channel.empty() || user.empty()) {
    return net::Error(w, "body must be {channel, account_id, user_id}", net::kStatusBadRequest);
  }
  // A blank account means the default one here, and the reply names the account that was used.
  if (account.empty()) account = std::string(kDefaultAccount);
  if (auto st = Store->Revoke(channel, account, user); !st) return net::Error(w, st.error().Message(), 500);
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"user_id", user}, {"account_id", account}});
}

void ChannelFeature::handleChannelGroups(net::ResponseWriter& w, net::Request& r) {
  const std::string channel(base::TrimSpace(r.QueryValue("channel")));
  if (channel.empty()) return net::Error(w, "?channel= is required", net::kStatusBadRequest);
  // A missing or blank account_id lists the groups of the default account.
  const std::string account = channels::AccountOrDefault(r.QueryValue("account_id"));
  auto groups = Store->Groups(channel, account);
  if (!groups) return net::Error(w, groups.error().Message(), 500);
  std::vector<Object> list;
  for (const auto& g : *groups) list.push_back(GroupRow(g));
  net::WriteJSON(w, net::kStatusOK, Object{{"groups", std::move(list)}});
}

namespace {

// {channel, account_id, chat_id[, allowed]} with a channel and a chat id that is not blank.
bool DecodeGroup(net::Request& r, std::string& channel, std::string& account, std::string& chat_id,
                 std::optional<bool>* allowed) {
  auto o = ReadObject(r);
  // A null allowed means the route has no such field, so the body is not checked for it.
  if (!o || !body::Text(*o, "channel", channel) || !body::Text(*o, "account_id", account) ||
      !body::Text(*o, "chat_id", chat_id) || (allowed && !body::Flag(*o, "allowed", *allowed))) {
    return false;
  }
  // Trimmed in the caller's string, so the store and the reply both get "-100" for "  -100 ". The
  // account id may be empty and is passed on as sent.
  chat_id = std::string(base::TrimSpace(chat_id));
  return !channel.empty() && !chat_id.empty();
}

}  // namespace

void ChannelFeature::handleChannelGroupAllow(net::ResponseWriter& w, net::Request& r) {
  std::string channel, account, chat_id;
  std::optional<bool> allowed;
  if (!DecodeGroup(r, channel, account, chat_id, &allowed)) {
    return net::Error(w, "body must be {channel, account_id, chat_id, allowed}", net::kStatusBadRequest);
  }
  // A body without "allowed" counts as false, so permission is given only when it is asked for.
  if (auto st = Store->SetGroupAllowed(channel, account, chat_id, allowed.value_or(false)); !st) {
    return net::Error(w, st.error().Message(), 500);
  }
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"chat_id", chat_id}, {"allowed", allowed.value_or(false)}});
}

void ChannelFeature::handleChannelGroupForget(net::ResponseWriter& w, net::Request& r) {
  std::string channel, account, chat_id;
  if (!DecodeGroup(r, channel, account, chat_id, nullptr)) {
    return net::Error(w, "body must be {channel, account_id, chat_id}", net::kStatusBadRequest);
  }
  if (auto st = Store->ForgetGroup(channel, account, chat_id); !st) return net::Error(w, st.error().Message(), 500);
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}});
}

}  // namespace tovrani::gateway
