#pragma once
// The Telegram adapter: one bot connected by long polling of the Bot API over HTTPS, Markdown
// answers rendered as the Bot API's HTML subset, photos and documents both ways, typing, the
// progress line's edits and deletions, and approval cards with inline buttons.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "channels/channels.hpp"
#include "net/http_client.hpp"

namespace tovrani::channels::telegram {

using Json = base::json::Json;

inline constexpr std::string_view kPublicHost = "api.telegram.org";

// The adapter's id (its manifest's ID), under which a channel registry keeps NewAdapter.
inline constexpr std::string_view kID = "telegram";
// A fresh adapter: the factory a channel registry keeps under kID.
std::shared_ptr<channels::Adapter> NewAdapter();

// ---------------------------------------------------------------- rendering and redaction

// The engine's Markdown as the Bot API's HTML: code kept verbatim, bold, italic, http(s)
// links, headings and bullets; everything else escaped text.
std::string mdToTelegramHTML(std::string_view text);
// Every "/bot<id>:<secret>" in the text as "/bot<redacted>".
std::string redactText(std::string_view text);
// The error, or one whose text has the token removed (an error without one passes unchanged).
base::Error scrub(const base::Error& err);
base::Error redactToken(const base::Error& err);

// The adapter's HTTP transport: connect and TLS within 10 s, keep-alive probes every 15 s, the
// second address family after 300 ms, idle connections dropped after 60 s, a 1 s wait for
// "100-continue"; its errors carry no token.
std::shared_ptr<net::Transport> resilientTransport();

// Whether a TCP connection to host:port opens over IPv4 and over IPv6, tried one after the
// other, each within timeout.
std::pair<bool, bool> dialProbe(const base::Context& ctx, const std::string& host, int port,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The Bot API's chat type as a channel chat type.
std::string chatType(std::string_view type);
// Whether the text names the bot as "@name", in any letter case.
bool mentions(std::string_view text, std::string_view bot);
// The poll offset after an update: one past its update_id, never back, and left alone by an id
// that is no integer, is negative or leaves no room for one more in 64 bits.
int64_t nextOffset(int64_t offset, const Json& update);
// Whether an offset can ever confirm the update: its update_id is an integer of 64 bits below the
// largest. Any other update would be handed out again on every poll.
bool passable(const Json& update);
// The inline keyboard of a card; null when it has no button.
Json approvalKeyboard(const ApprovalCard& card);
// A card's text in the Bot API's HTML: the heading in bold, the action escaped in <pre>.
std::string cardHTML(const ApprovalCard& card);

// ---------------------------------------------------------------- the adapter

class adapter final : public Adapter, public Typing, public Editor, public std::enable_shared_from_this<adapter> {
 public:
  // Where the reachability probe connects when "getMe" fails (tests point it at loopback).
  std::string probeHost = std::string(kPublicHost);
  int probePort = 443;
  // The pause after a failed poll, and how many fetched messages may wait for the worker
  // before polling pauses.
  std::chrono::nanoseconds pollPause = std::chrono::seconds(5);
  // A poll that confirmed nothing new and came back sooner than this waits out the rest of it
  // (timed by Deps::Mono): a Bot API that answers at once is not polled in a tight loop.
  std::chrono::nanoseconds quietPoll = std::chrono::seconds(1);
  std::size_t queueCap = 32;
  // Waits out a pause of the poll loop; false when ctx ended first.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> sleep = base::SleepFor;

  channels::Manifest Manifest() const override;
  base::Status Start(const base::Context& ctx, const std::string& account, const Deps& deps) override;
  base::Result<Receipt> Send(const base::Context& ctx, const Target& t, const Outbound& out) override;
  base::Status SendTyping(const base::Context& ctx, const Target& t) override;
  base::Status EditMessage(const base::Context& ctx, const Target& t, const std::string& id,
                           const std::string& text) override;
  base::Status DeleteMessage(const base::Context& ctx, const Target& t, const std::string& id) override;

  // The Bot API: addresses, one JSON call, and the pieces of the adapter that tests reach.
  std::string endpoint(std::string_view method) const;
  std::string fileURL(std::string_view path) const;
  base::Status call(const base::Context& ctx, std::string_view method, const Json* params, Json* reply);
  base::Status callTo(const base::Context& ctx, const std::string& url, const Json* params, Json* reply);
  // Sending before Start has set the token fails with this error.
  base::Status connected() const;
  // Sets token and base as Start does (base: trimmed, one trailing "/").
  void configure(const std::string& token, const std::string& api_base);
  std::optional<Inbound> toInbound(const base::Context& ctx, int64_t update_id, const Json& msg,
                                   const std::string& account, const Deps& deps);
  base::Result<std::string> fetchFile(const base::Context& ctx, const std::string& file_id, int64_t size);
  base::Status sendAttachment(const base::Context& ctx, const Target& t, const Attachment& a);
  void retireApprovalCard(const base::Context& ctx, const std::string& id);

 private:
  // A card being sent has no message id yet; a press can still retire it in that window (the
  // poll thread may read the press before the sender reads its reply), and the sender then clears
  // its keyboard once the id is known.
  struct approvalMsg {
    std::string chatID;
    int64_t messageID = 0;
    bool sent = false;
    bool retired = false;
  };
  void clearKeyboard(const base::Context& ctx, const approvalMsg& m);
  base::Status sendApprovalCard(const base::Context& ctx, const ApprovalCard& card, const Target& t);
  base::Result<int64_t> sendText(const base::Context& ctx, const Target& t, const std::string& text);
  void pollLoop(const base::Context& ctx, const std::string& account, const Deps& deps);
  void handleUpdate(const base::Context& ctx, const Json& u, const std::string& account, const Deps& deps,
                    const std::function<void(Inbound)>& enqueue);
  void press(const base::Context& ctx, const Json& q, const std::string& account, const Deps& deps);
  base::Status startError(const base::Context& ctx, const base::Error& err);

  // Written by Start before polling begins, read-only afterwards. The manager can push through
  // an instance before its Start has run: ready (set once they are written) keeps such a send
  // from reading them half-written.
  std::atomic<bool> ready{false};
  std::string token;
  std::string base;
  std::string me;
  net::Client http;

  std::mutex mu;  // approvalMsgs
  std::map<std::string, approvalMsg> approvalMsgs;
};

}  // namespace tovrani::channels::telegram
