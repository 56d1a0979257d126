#pragma once
// What the gateway's features share: the engine-wide stores they read at the moment of a request,
// the reply and request helpers, and the row helper each feature's route section is built with.
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "authz/authz.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "bus/bus.hpp"
#include "channels/channels.hpp"
#include "chat/chat.hpp"
#include "net/http.hpp"
#include "net/mux.hpp"
#include "registry/registry.hpp"
#include "runtime/local/servers.hpp"
#include "session/session.hpp"
#include "shellx/shellx.hpp"
#include "supervisor/supervisor.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::gateway {

using Json = base::json::Json;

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

// The engine-wide stores every feature may read, filled by the engine host (possibly after the
// gateway is built: features hold the record, not copies, and read it per request).
struct Common {
  std::shared_ptr<registry::Registry> Reg;
  std::shared_ptr<supervisor::Supervisor> Sup;
  std::shared_ptr<bus::Bus> Bus;
  std::shared_ptr<ChatRunner> Chat;  // absent: chat disabled
  std::shared_ptr<session::Store> Sessions;
  // Why the session store could not be opened at start ("" when it is open): turns are refused
  // rather than run with nothing saved.
  std::string StoreError;
  std::string DataDir;
  // The user's settings file (its data folder may differ from DataDir); absent: every read is
  // the zero record and every save fails.
  std::shared_ptr<const auth::Store> Settings;
  // The project the tools work in: the live root when the host reports one, else ProjectRoot.
  std::string ProjectRoot;
  std::function<std::string()> ProjectRootLive;
  // The variables the engine and its children read (engine::Deps::env); a user's tool service
  // starts with their PATH.
  base::env::Vars Env;
  // Where the routes look programs up and what the programs they run are given; null: the
  // program's own.
  std::shared_ptr<toolpath::Search> ToolPath;
  // The tool subjects the engine's turns set for their sessions, which tool calls run as.
  std::shared_ptr<const authz::SessionTable> Subjects = std::make_shared<authz::SessionTable>();
  // The shell of the settings page and the built-in tools (the engine's, engine::Deps::shells);
  // a gateway built without an engine has one of its own.
  std::shared_ptr<shellx::Shells> Shells = std::make_shared<shellx::Shells>();
  // The chat-app adapters the channel routes list, start and seal the credentials of (the
  // engine's, engine::Deps::channel_adapters); none unless given.
  std::shared_ptr<const channels::Registry> ChannelAdapters = std::make_shared<const channels::Registry>();
  // The model servers the runtime card starts and stops and the embedder card reports (the
  // engine's, engine::Deps::servers); a gateway built without an engine has its own.
  std::shared_ptr<runtime::local::Servers> Servers = std::make_shared<runtime::local::Servers>();

  // The store's state now: the error of its opening, else of its last write ("" when fine).
  std::string StoreState() const;
  // The data folder: DataDir, else the settings file's.
  std::string dataDir() const;
  // The settings as they are now, and a save of the given keys, through Settings.
  auth::Creds settings() const;
  base::Status saveSettings(const std::map<std::string, Json>& changes) const;
  std::string liveRoot() const;
  // Publishes on the bus when there is one.
  void publish(const std::string& topic, Json data) const;
};

// A row served by a member handler of feature f, which outlives the route table built from it;
// methods are those it takes ({}: every method, told apart by the handler); a body that is not
// JSON is refused unless the row takes the body as sent.
template <class F>
net::Route Row(std::string_view pattern, std::initializer_list<std::string_view> methods, F& f,
               void (F::*handler)(net::ResponseWriter&, net::Request&), std::size_t body_cap = net::kDefaultBodyCap,
               net::BodyType body = net::BodyType::kJSON) {
  return {.pattern = std::string(pattern),
          .body_cap = body_cap,
          .handler = [&f, handler](net::ResponseWriter& w, net::Request& r) { (f.*handler)(w, r); },
          .methods = {methods.begin(), methods.end()},
          .body = body};
}

}  // namespace tovrani::gateway
