#pragma once
// The Discord adapter: one bot account, its token checked over the REST API (v10), the
// gateway held over WebSocket with heartbeats, resume and reconnects, each new message turned
// into an Inbound, replies and typing posted over REST.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.hpp"
#include "channels/channels.hpp"
#include "channels/manager.hpp"
#include "net/http_client.hpp"

namespace tovrani::wsclient {
class Conn;
}

namespace tovrani::channels::discord {

// The adapter's id (its manifest's ID), under which a channel registry keeps NewAdapter.
inline constexpr std::string_view kID = "discord";
// A fresh adapter: the factory a channel registry keeps under kID.
std::shared_ptr<channels::Adapter> NewAdapter();

// Every ASCII punctuation mark with a backslash before it, so Discord shows the text as written.
std::string escapeMarkdown(std::string_view text);
// An approval card in Discord's Markdown: the heading in bold, the action in a code block.
std::string cardMarkdown(const ApprovalCard& card);

class Adapter final : public channels::Adapter, public channels::Typing {
 public:
  // Timing, as fields so that tests run in milliseconds.
  std::chrono::milliseconds HelloWait{std::chrono::seconds(30)};
  std::chrono::milliseconds WriteWait{std::chrono::seconds(15)};
  // The wait between connections; false when the context ended it.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> Sleep = base::SleepFor;
  // The first heartbeat's delay: uniformly random in [0, interval).
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds interval)> FirstBeat;
  // Slash-command messages run at most this many at once, and this many ordinary messages wait
  // for the running turn; past either the reading loop waits.
  std::size_t CommandTasks = 4;
  std::size_t QueueCap = 32;

  Adapter();
  ~Adapter() override;
  channels::Manifest Manifest() const override;
  base::Status Start(const base::Context& ctx, const std::string& account, const Deps& deps) override;
  base::Result<Receipt> Send(const base::Context& ctx, const Target& t, const Outbound& out) override;
  base::Status SendTyping(const base::Context& ctx, const Target& t) override;

  // REST call: method, path under /api/v10, optional JSON body; the decoded answer.
  base::Result<Json> call(const base::Context& ctx, std::string_view method, std::string_view path,
                          const std::optional<std::string>& body);

 private:
  base::Status verifyToken(const base::Context& ctx);
  base::Result<std::string> gateway(const base::Context& ctx);
  base::Status runSession(const base::Context& ctx);
  base::Status identify(wsclient::Conn& conn);
  void heartbeat(const base::Context& ctx, std::chrono::nanoseconds interval, wsclient::Conn& conn,
                 base::Chan<base::Error>& errs);
  base::Status sendBeat(wsclient::Conn& conn);
  void dispatch(const base::Context& ctx, const std::string& t, const Json& d);

  std::string token_;
  std::string me_;
  net::Client http_;
  std::mutex mu_;
  std::optional<int64_t> seq_;
  std::string sessionID_;
  std::string resumeURL_;
  std::string apiBase_;
  std::string account_;
  Deps deps_;
  std::unique_ptr<TurnQueue> turns_;
};

// A MESSAGE_CREATE's data as an Inbound; nullopt when the message is dropped.
std::optional<Inbound> toInbound(const Json& d, const std::string& account, const std::string& me, SysTime now);
// The wait after the given one: doubled while below 60 s, so 1, 2, 4 … 64, 64 seconds.
std::chrono::seconds nextWait(std::chrono::seconds wait);

}  // namespace tovrani::channels::discord
