#pragma once
// The Slack adapter: one Slack app over Socket Mode (no public address): the bot token checked
// with auth.test, the socket opened with the app-level token, every Events API envelope
// acknowledged before its event is handled, messages and mentions turned into Inbounds on
// tasks of their own, replies posted with the bot token in the thread they came from.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/taskgroup.hpp"
#include "channels/channels.hpp"
#include "net/http_client.hpp"

namespace tovrani::channels::slack {

inline constexpr std::string_view kAppPrefix = "xapp-";
inline constexpr std::string_view kBotPrefix = "xoxb-";

// The adapter's id (its manifest's ID), under which a channel registry keeps NewAdapter.
inline constexpr std::string_view kID = "slack";
// A fresh adapter: the factory a channel registry keeps under kID.
std::shared_ptr<channels::Adapter> NewAdapter();

class Adapter final : public channels::Adapter {
 public:
  // Timing, as fields so that tests run in milliseconds (the socket's quiet limit and the
  // reconnect wait's reset come in Deps::Times, the clock a connection is timed by in Deps::Mono).
  std::chrono::milliseconds AckWait{std::chrono::seconds(10)};
  // The wait between connections; false when the context ended it.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> Sleep = base::SleepFor;
  // Message tasks of this account at most at once; past it the reading loop waits.
  std::size_t MessageTasks = 8;

  Adapter();
  ~Adapter() override;
  channels::Manifest Manifest() const override;
  base::Status Start(const base::Context& ctx, const std::string& account, const Deps& deps) override;
  base::Result<Receipt> Send(const base::Context& ctx, const Target& t, const Outbound& out) override;

  // One Web API method with the given token and JSON object body; the decoded answer.
  base::Result<Json> call(const base::Context& ctx, const std::string& method, const std::string& token,
                          const std::string& body);

 private:
  base::Status verifyBotToken(const base::Context& ctx);
  base::Result<std::string> openSocket(const base::Context& ctx);
  base::Status runSession(const base::Context& ctx);
  // Whether this (channel, ts) was taken already: Slack sends a mention in a channel both as
  // "message" and as "app_mention".
  bool seenBefore(const std::string& key);

  std::string appToken_;
  std::string botToken_;
  net::Client http_;
  std::mutex mu_;
  std::string me_;
  std::string apiBase_;
  std::string account_;
  Deps deps_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::deque<std::string> recent_;  // oldest first, at most kRecent
  std::set<std::string> recentSet_;
};

// An Events API payload as an Inbound; nullopt when the event is dropped.
std::optional<Inbound> toInbound(const Json& payload, const std::string& account, const std::string& me, SysTime now);

}  // namespace tovrani::channels::slack
