/*
 * Links one Slack workspace account to the program through Socket Mode. Start checks the two
 * tokens, learns the app's own user id, then runs one socket session after another until its
 * context is cancelled. A session reads envelopes, acknowledges them, turns usable events into
 * Inbound values and hands each to a task, so reading goes on while a turn runs. Replies take a
 * separate path: Send posts them over HTTP with the bot token. The mutex guards the tokens, the
 * API base and the own user id, because Send may run beside Start.
 */
#include "channels/slack/slack.hpp"

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"
#include "wsclient/wsclient.hpp"

namespace tovrani::channels::slack {

namespace {

using namespace std::chrono_literals;
using Object = base::json::Object;

constexpr std::string_view kDefaultAPIBase = "https://slack.com";
constexpr std::string_view kAppsPage = "https://api.slack.com/apps";
constexpr std::string_view kDocsURL = "https://api.slack.com/apis/socket-mode";
// Read limit in bytes for one API answer, 4 MiB.
constexpr std::size_t kMaxAnswer = 4194304;
constexpr std::size_t kRecent = 512;
// The text a message shows best within; Slack refuses only far longer ones.
constexpr int kTextLimit = 3800;

// Turns a waiting time into the absolute deadline that the socket write expects.
base::Clock::time_point In(std::chrono::nanoseconds d) {
  return base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(d);
}

// Keeps Slack's error code at the front of the hint so it can still be searched for. A code
// without a hint passes through unchanged, and not_authed is reported as invalid_auth because the
// remedy is the same.
std::string Explain(const std::string& error) {
  if (error.empty()) return "unknown error";
  if (error == "not_authed" || error == "invalid_auth") {
    return fmt::format(
        "invalid_auth — the token was rejected. Check you pasted the right one in the right field ({} opens the "
        "socket, {} sends messages).",
        kAppPrefix, kBotPrefix);
  }
  if (error == "ratelimited") return "ratelimited — Slack is throttling; the next attempt backs off.";
  if (error == "missing_scope") {
    return "missing_scope — the token lacks a required scope. Bot token needs chat:write; the app-level token needs "
           "connections:write.";
  }
  if (error == "not_in_channel") return "not_in_channel — invite the app to that channel first (/invite @yourapp).";
  if (error == "account_inactive")
    return "account_inactive — the app was uninstalled from the workspace. Reinstall it.";
  if (error == "channel_not_found") return "channel_not_found — the app cannot see that conversation.";
  return error;
}

std::string EventString(const Json& ev, std::string_view key) { return base::json::GetString(ev, key); }

}  // namespace

std::shared_ptr<channels::Adapter> NewAdapter() { return std::make_shared<Adapter>(); }

Adapter::Adapter() { http_.timeout = 30s; }

Adapter::~Adapter() = default;

channels::Manifest Adapter::Manifest() const {
  const std::string app(kAppPrefix), bot(kBotPrefix);
  channels::Manifest m;
  m.ID = std::string(kID);
  m.Label = "Slack";
  m.Blurb = "Message Tovrani from Slack — Socket Mode, so no public URL and no open port.";
  m.DocsURL = std::string(kDocsURL);
  // Start reads its settings under these same keys, app_token and bot_token, so a rename must be
  // made in both places.
  m.Credentials = {
      {"app_token", "App-level token (" + app + "…)", "Opens the socket. Needs the connections:write scope.", true,
       true},
      {"bot_token", "Bot token (" + bot + "…)", "Sends the replies. Needs chat:write.", true, true},
  };
  std::string page(kAppsPage);
  page = page.substr(page.find("://") + 3);
  m.Setup = {
      {"Create a Slack app", page + " → Create New App → From scratch. Pick your workspace.", std::string(kAppsPage),
       ""},
      {"Turn ON Socket Mode",
       "Socket Mode tab → enable it. Slack then asks you to generate an app-level token — give it the "
       "connections:write scope and copy the " +
           app + "… value.",
       "", ""},
      {"Add bot scopes and install",
       "OAuth & Permissions → Bot Token Scopes: chat:write, app_mentions:read, im:history, im:write (add "
       "channels:history if you want it in channels). Then Install to Workspace and copy the " +
           bot + "… Bot User OAuth Token.",
       "", ""},
      {"Subscribe to the message events",
       "Event Subscriptions → enable → Subscribe to bot events: app_mention, message.im (and message.channels for "
       "channels). Reinstall if Slack asks.",
       "", ""},
      {"Paste BOTH tokens here and press Connect",
       "They are different tokens with different jobs: " + app + " opens the socket, " + bot +
           " sends the replies. Mixing them up is the usual reason a Slack bot connects but never answers.",
       "", ""},
      {"Message the app",
       "DM it, or @mention it in a channel it is in. It answers with a pairing code, because it does not know you yet.",
       "", ""},
      {"Approve yourself",
       "The code appears above under \"Waiting for your approval\". Approve it and you are talking to Tovrani.", "",
       ""},
  };
  m.Caps.ChatTypes = {"direct", "group", "channel", "thread"};
  m.Caps.Media = true;
  m.Caps.Threads = true;
  m.Caps.TextLimit = kTextLimit;
  return m;
}

// Posts one Web API request and returns the answer only if it is a JSON object whose "ok" is true,
// so callers can read its fields directly. It locks mu_ itself; a caller already holding that
// mutex would lock it twice.
base::Result<Json> Adapter::call(const base::Context& ctx, const std::string& method, const std::string& token,
                                 const std::string& body) {
  net::ClientRequest req;
  req.method = "POST";
  {
    // The lock covers only the read of apiBase_ and is released before the network request, which
    // may take long.
    std::lock_guard<std::mutex> lock(mu_);
    req.url = apiBase_ + "/api/" + method;
  }
  req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("Content-Type", "application/json; charset=utf-8");
  req.body = body;
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  // The body is read before the status is judged, so an HTTP failure can quote what Slack said.
  // Closing comes before the error check so that a failed read closes the response too.
  auto text = resp->ReadAll(kMaxAnswer);
  resp->Close();
  if (!text) return base::Fail(text.error());
  if (resp->status >= 400) return base::Failf("slack HTTP {}: {}", resp->status, base::TrimSpace(*text));
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) {
    return base::Failf("slack returned something that is not JSON: {}", std::string_view(*text).substr(0, 120));
  }
  // Slack reports most API failures with HTTP 200 and "ok": false, so the status check above is
  // not enough.
  if (!base::json::GetBool(*doc, "ok")) {
    return base::Failf("slack {} failed: {}", method, Explain(base::json::GetString(*doc, "error")));
  }
  return *doc;
}

// Proves the bot token and stores the app's own user id, which toInbound needs to drop the app's
// own messages and to spot mentions. The lock is taken only after call has returned, since call
// uses the same mutex.
base::Status Adapter::verifyBotToken(const base::Context& ctx) {
  auto r = call(ctx, "auth.test", botToken_, "{}");
  if (!r) return base::Fail(base::Wrap("slack rejected the bot token", r.error()));
  std::lock_guard<std::mutex> lock(mu_);
  me_ = base::json::GetString(*r, "user_id");
  return {};
}

// Asks for a fresh socket address with the app-level token. Each session calls this again, because
// Slack hands out these addresses for temporary use.
base::Result<std::string> Adapter::openSocket(const base::Context& ctx) {
  auto r = call(ctx, "apps.connections.open", appToken_, "{}");
  if (!r) return base::Fail(r.error());
  std::string url = base::json::GetString(*r, "url");
  if (url.empty()) return base::Fail("slack: no socket url returned");
  return url;
}

// Blocks for as long as the account runs. Bad settings or a failed bot token check return an error
// at once, while a failed session is retried; cancellation ends it with success.
base::Status Adapter::Start(const base::Context& ctx, const std::string& account, const Deps& deps) {
  deps_ = deps;
  account_ = account;
  const std::string app(base::TrimSpace(deps.Config("app_token")));
  const std::string bot(base::TrimSpace(deps.Config("bot_token")));
  if (app.empty() || bot.empty()) {
    return base::Failf("slack: both an app-level token ({}…) and a bot token ({}…) are required", kAppPrefix,
                       kBotPrefix);
  }
  // Catches swapped tokens before any request is made. Only the other token's prefix is refused: a
  // token with neither prefix goes on to Slack, which decides.
  if (base::HasPrefix(app, kBotPrefix) || base::HasPrefix(bot, kAppPrefix)) {
    return base::Failf("slack: the tokens look swapped — the app-level token starts with {} and the bot token with {}",
                       kAppPrefix, kBotPrefix);
  }
  std::string api(base::TrimSpace(deps.Config("api_base")));
  if (api.empty()) api = std::string(kDefaultAPIBase);
  while (base::HasSuffix(api, "/")) api.pop_back();
  {
    std::lock_guard<std::mutex> lock(mu_);
    appToken_ = app;
    botToken_ = bot;
    apiBase_ = std::move(api);
  }
  // Must exist before the first session, which starts its message tasks on it.
  tasks_ = std::make_unique<base::TaskGroup>(MessageTasks);
  // Any failure here, a network error included, ends Start, since the retry loop covers only
  // sessions.
  if (auto st = verifyBotToken(ctx); !st) return st;
  auto wait = std::chrono::seconds(1);
  while (!ctx.Done()) {
    const auto began = deps_.Mono();
    auto st = runSession(ctx);
    if (ctx.Done()) break;
    // Slack refreshes healthy sockets routinely: only failures in a row lengthen the wait.
    if (deps_.Mono() - began > deps_.Times.ReconnectReset) wait = 1s;
    deps_.Log(fmt::format("[slack] session ended: {} — reconnecting in {}",
                          LogSafe(st ? "closed" : st.error().Message()), base::FormatDuration(wait)));
    if (!Sleep(ctx, wait)) break;
    // Successive short sessions wait 1, 2, 4, 8, 16, 32 and then 64 seconds; 64 is no longer below
    // 60, so the wait stays there.
    if (wait < 60s) wait *= 2;
  }
  // Message tasks end with the cancelled account before Start returns: the manager then drops
  // the adapter, and the last reference must never go away on one of its own tasks.
  tasks_->Wait();
  return {};
}

// Runs one socket from opening to end. It returns only with an error, even when Slack asks for a
// routine reconnect, and Start answers by opening the next session.
base::Status Adapter::runSession(const base::Context& ctx) {
  auto url = openSocket(ctx);
  if (!url) return base::Fail(url.error());
  auto dialed = wsclient::Conn::Dial(ctx, *url);
  if (!dialed) return base::Fail(dialed.error());
  std::shared_ptr<wsclient::Conn> conn = *dialed;
  // Cancellation closes the connection, which ends a pending read at once.
  const auto on_done = ctx.OnDone([conn] { (void)conn->Close(); });
  // Runs on every return below, so that neither the cancel callback nor the open connection
  // outlives the session.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    ctx.RemoveOnDone(on_done);
    (void)conn->Close();
  }};
  for (;;) {
    // Any frame counts as life, Slack's pings included: a quiet workspace sends no message for hours.
    auto msg = conn->ReadMessageQuiet(deps_.Times.SocketQuiet);
    if (!msg) return base::Fail(msg.error());
    auto env = base::json::Parse(*msg);
    // A frame that is not a JSON object is skipped without ending the session.
    if (!env || !env->is_object()) continue;
    const std::string type = base::json::GetString(*env, "type");
    if (type == "hello") {
      deps_.Log("[slack] socket open");
    } else if (type == "disconnect") {
      return base::Failf("slack asked us to reconnect ({})", base::json::GetString(*env, "reason"));
    } else if (type == "events_api") {
      // Acknowledged before anything else, or Slack sends the envelope again.
      if (const std::string id = base::json::GetString(*env, "envelope_id"); !id.empty()) {
        // A failed acknowledgement ends the session before the message is remembered as seen, so
        // if Slack delivers it again on the next socket it is still answered.
        if (auto st = conn->WriteMessage(Object().Add("envelope_id", id).Marshal(), In(AckWait)); !st) return st;
      }
      const Json* payload = base::json::Field(*env, "payload");
      std::string me;
      {
        std::lock_guard<std::mutex> lock(mu_);
        me = me_;
      }
      auto in = payload ? toInbound(*payload, account_, me, std::chrono::system_clock::now()) : std::nullopt;
      if (!in) continue;
      const Json* ev = base::json::Field(*payload, "event");
      // The key is channel plus timestamp, not the event id: one mention in a channel can arrive
      // both as app_mention and as message, with different event ids but the same timestamp. A
      // message without a timestamp skips the check.
      if (const std::string ts = EventString(*ev, "ts"); !ts.empty() && seenBefore(in->Target.ChatID + ":" + ts))
        continue;
      // The task gets its own copy of the message, as the loop moves on. It uses the account's
      // context, so a turn continues when the socket is replaced and stops when the account is
      // cancelled.
      tasks_->Go([this, ctx, in = *in](const base::Context&) { RunTurn(ctx, deps_, "slack", in); });
    }
  }
}

// Tests and records in one step: the first call with a key returns false, a repeat returns true.
// The queue holds arrival order and the set gives fast lookup, so both must change together. There
// is no lock, so calls must stay on the session loop.
bool Adapter::seenBefore(const std::string& key) {
  if (recentSet_.count(key) != 0) return true;
  recent_.push_back(key);
  recentSet_.insert(key);
  // The 513th key pushes out the oldest, leaving 512.
  if (recent_.size() > kRecent) {
    recentSet_.erase(recent_.front());
    recent_.pop_front();
  }
  return false;
}

// Translates an event into an Inbound, or returns nothing when it should get no answer. It touches
// no adapter state; the own id and the time are passed in.
std::optional<Inbound> toInbound(const Json& payload, const std::string& account, const std::string& me, SysTime now) {
  if (!payload.is_object()) return std::nullopt;
  const Json* ev = base::json::Field(payload, "event");
  if (!ev || !ev->is_object()) return std::nullopt;
  const std::string type = EventString(*ev, "type");
  if (type != "message" && type != "app_mention") return std::nullopt;
  const std::string user = EventString(*ev, "user");
  // Messages from bots are dropped, which prevents two bots from answering each other endlessly. A
  // subtype marks things such as edits, deletions and joins rather than a plain new message.
  if (!EventString(*ev, "bot_id").empty() || !EventString(*ev, "subtype").empty() || user.empty()) return std::nullopt;
  if (!me.empty() && me == user) return std::nullopt;
  const std::string text = EventString(*ev, "text");
  if (base::TrimSpace(text).empty()) return std::nullopt;
  Inbound in;
  in.Target.Channel = "slack";
  in.Target.AccountID = account;
  in.Target.ChatID = EventString(*ev, "channel");
  const std::string ct = EventString(*ev, "channel_type");
  // Whatever is neither "im" nor "channel" counts as a group, for example "mpim" or an event
  // without a channel type.
  in.Target.ChatType = ct == "im" ? "direct" : ct == "channel" ? "channel" : "group";
  // Send puts this value back into its request, which keeps the reply in the same thread.
  in.Target.ThreadID = EventString(*ev, "thread_ts");
  in.From.UserID = user;
  in.EventID = base::json::GetString(payload, "event_id");
  if (in.EventID.empty()) in.EventID = in.Target.ChatID + ":" + EventString(*ev, "ts");
  in.Text = text;
  // Slack writes a mention as the user id between "<@" and ">". The closing bracket matters:
  // without it, id U12 would also match a mention of U123.
  in.Mentioned = in.Target.ChatType == "direct" || type == "app_mention" ||
                 (!me.empty() && text.find("<@" + me + ">") != std::string::npos);
  in.At = now;
  return in;
}

// Posts an approval card if there is one, otherwise the plain text. The receipt carries Slack's
// timestamp, which identifies the posted message within its channel.
base::Result<Receipt> Adapter::Send(const base::Context& ctx, const Target& t, const Outbound& out) {
  Object body;
  if (out.Approval) {
    // Slack's markup has no escape for "*", "_" or "`": a card goes with the markup off, so its
    // command shows as it runs (links and mentions are escaped, as they are parsed all the same).
    const auto text = [](const ApprovalCard& c) { return EscapeEntities(PlainCardText(c)); };
    body.Add("channel", t.ChatID).Add("text", FitCard(*out.Approval, kTextLimit, text).second).Add("mrkdwn", false);
  } else {
    body.Add("channel", t.ChatID).Add("text", out.Text);
  }
  if (!t.ThreadID.empty()) body.Add("thread_ts", t.ThreadID);
  std::string bot;
  {
    // Send may run on the manager's tasks while Start is still setting up.
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that the lock is free again before call takes it.
    bot = botToken_;
  }
  auto r = call(ctx, "chat.postMessage", bot, body.Marshal());
  if (!r) return base::Fail(r.error());
  return Receipt{base::json::GetString(*r, "ts"), std::chrono::system_clock::now()};
}

}  // namespace tovrani::channels::slack
