/*
 * Links a Discord bot account to the assistant: messages arrive over the gateway's web socket and
 * answers leave as REST requests. Start checks the token, then runs one session after another with
 * growing pauses. Each session dials, waits for HELLO, identifies or resumes, starts a heartbeat
 * thread and reads frames, and dispatch turns message events into Inbound values for the turn
 * queue. Send and SendTyping may run on other tasks meanwhile, so the token, API base, session id,
 * sequence number and own user id are accessed under mu_. That lock is released before any network
 * call.
 */
#include "channels/discord/discord.hpp"

#include <cctype>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"
#include "wsclient/wsclient.hpp"

namespace tovrani::channels::discord {

namespace {

using namespace std::chrono_literals;
using Object = base::json::Object;

constexpr std::string_view kDefaultAPIBase = "https://discord.com";
constexpr std::string_view kUserAgent = "DiscordBot (https://tovrani.dev, 1.0)";
constexpr std::string_view kDocsURL = "https://discord.com/developers/docs/intro";
constexpr std::string_view kPortalURL = "https://discord.com/developers/applications";
// 4 MiB, the most that call reads of one REST answer.
constexpr std::size_t kMaxAnswer = 4194304;
constexpr int kTextLimit = 2000;  // Discord refuses a longer message
// The sum of the gateway's intent bits 9, 12 and 15: 512 + 4096 + 32768 = 37376.
constexpr int kIntents = 37376;   // guild messages, direct messages, message content
// Used when HELLO names no positive heartbeat interval.
constexpr auto kDefaultInterval = 41250ms;

// Reads and writes on the socket take a point in time, not a duration. The cast is needed because
// the clock's own tick may be coarser than a nanosecond.
base::Clock::time_point In(std::chrono::nanoseconds d) {
  return base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(d);
}

// Channel ids are Discord snowflakes; anything else must not reshape the request path.
bool SafeID(std::string_view id) {
  // The id is pasted into a URL path, so a slash, dot, question mark or percent sign makes it
  // unusable, as does an empty id, which would name a different route.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

std::chrono::nanoseconds RandomBelow(std::chrono::nanoseconds interval) {
  // Also keeps the modulo below from dividing by zero. For a positive interval the result lies
  // from zero up to one nanosecond less than the interval.
  if (interval.count() <= 0) return {};
  uint64_t r = 0;
  const std::string b = base::RandomBytes(sizeof r);
  std::memcpy(&r, b.data(), sizeof r);
  return std::chrono::nanoseconds(static_cast<int64_t>(r % static_cast<uint64_t>(interval.count())));
}

// Close codes after which Discord's gateway must not be dialled again: authentication failed,
// invalid shard, sharding required, invalid API version, invalid intents, disallowed intents.
bool FatalClose(const base::Error& err) {
  // An error without a close code, such as a timeout or a failed dial, gives null here and counts
  // as worth retrying. Of neighbouring codes, 4009 is retried and 4010 is not.
  const auto* cs = base::As<wsclient::CloseStatus>(err);
  return cs != nullptr && (cs->code == 4004 || (cs->code >= 4010 && cs->code <= 4014));
}

// The wait a 429 names in its Retry-After header (seconds, fractions allowed); zero when absent.
std::chrono::nanoseconds RetryAfterHeader(const std::string& v) {
  char* end = nullptr;
  const double s = std::strtod(v.c_str(), &end);
  // Text that does not start with a number, such as an HTTP date, leaves end at the start and
  // gives zero. The negated comparison rejects NaN too, and the bound of one day keeps the
  // conversion to nanoseconds in range: "1.5" becomes 1,500,000,000.
  if (end == v.c_str() || !(s > 0) || s > 86400) return {};
  return std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9));
}

}  // namespace

std::shared_ptr<channels::Adapter> NewAdapter() { return std::make_shared<Adapter>(); }

// The heartbeat takes its first pause from FirstBeat, while the 30 seconds bound the REST requests
// made through http_.
Adapter::Adapter() : FirstBeat(RandomBelow) { http_.timeout = 30s; }
Adapter::~Adapter() = default;

channels::Manifest Adapter::Manifest() const {
  channels::Manifest m;
  m.ID = std::string(kID);
  m.Label = "Discord";
  m.Blurb = "Message Tovrani from Discord — your own bot, in a server or a DM.";
  m.DocsURL = std::string(kDocsURL);
  // The two closing flags are Secret and Required. Secret is what puts "token" among the keys that
  // Registry::SecretKeys reports for sealing.
  m.Credentials = {
      {"token", "Bot token", "From your application's Bot page — shown once when you reset it.", true, true}};
  m.Setup = {
      {"Create an application", "Discord Developer Portal → New Application. Any name; it is yours.",
       std::string(kPortalURL), ""},
      {"Add a bot and copy its token",
       "Bot tab → Reset Token → Copy. Discord shows a bot token ONCE — if you lose it, reset again. Treat it like a "
       "password.",
       "", ""},
      {"Turn ON \"Message Content Intent\"",
       "Same Bot tab, under Privileged Gateway Intents. Without it Discord delivers your messages with EMPTY text and "
       "the bot looks broken while being perfectly connected.",
       "", ""},
      {"Invite the bot to your server",
       "OAuth2 → URL Generator → scopes: bot → permissions: Send Messages, Read Message History. Open the generated URL "
       "and pick your server. (Skip this if you only want DMs.)",
       "", ""},
      {"Paste the token here and press Connect", "Tovrani connects straight away and the status turns green.", "", ""},
      {"Message the bot",
       "DM it, or @mention it in a server channel. It answers with a pairing code, because it does not know you yet.",
       "", ""},
      {"Approve yourself",
       "The code appears above under \"Waiting for your approval\". Approve it and you are talking to Tovrani.", "",
       ""},
  };
  m.Caps.ChatTypes = {"direct", "group", "thread"};
  m.Caps.Media = true;
  m.Caps.Typing = true;
  m.Caps.Threads = true;
  // The same constant bounds approval cards in Send. Ordinary text is sent there at the length it
  // comes in, so callers have to cut it to this limit first.
  m.Caps.TextLimit = kTextLimit;
  return m;
}

// Doubles until the wait has reached a minute: 1, 2, 4, 8, 16, 32, 64, and then it stays at 64
// seconds.
std::chrono::seconds nextWait(std::chrono::seconds wait) { return wait < 60s ? wait * 2 : wait; }

// Every REST request goes through here. A success returns the parsed answer, or a null value when
// the body is empty, so callers test is_object before reading members. A status of 400 or more
// becomes an error.
base::Result<Json> Adapter::call(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body) {
  net::ClientRequest req;
  req.method = std::string(method);
  {
    // Send may run on the manager's tasks while Start is still setting up.
    std::lock_guard<std::mutex> lock(mu_);
    req.url = apiBase_ + "/api/v10" + std::string(path);
    req.header.Set("Authorization", "Bot " + token_);
  }
  req.header.Set("User-Agent", std::string(kUserAgent));
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  // The body is read before the status is looked at because Discord explains a refusal in it.
  auto text = resp->ReadAll(kMaxAnswer);
  resp->Close();
  if (!text) return base::Fail(text.error());
  // A failed parse is not yet an error: a proxy may answer a failure with plain text, which then
  // serves as the message.
  auto doc = base::json::Parse(*text);
  if (resp->status >= 400) {
    std::string msg = doc ? base::json::GetString(*doc, "message") : "";
    if (msg.empty()) msg = std::string(base::TrimSpace(*text));
    // The wait travels as the error's detail, so the sender can read it with its type instead of
    // parsing the message. It is zero when the header is missing or unusable.
    if (resp->status == 429) {
      const std::string after = resp->header.Get("Retry-After");
      return base::Fail(base::Errorf("discord rate limit: {} (retry-after {})", msg, after)
                            .WithDetail(RetryAfter{RetryAfterHeader(after)}));
    }
    return base::Failf("discord HTTP {}: {}", resp->status, msg);
  }
  if (!doc) {
    // Some requests succeed without a body, the typing one among them.
    if (base::TrimSpace(*text).empty()) return Json();
    return base::Fail(base::Wrap("discord: undecodable answer", doc.error()));
  }
  return *doc;
}

// Besides proving that the token works, this learns the bot's own user id, which toInbound needs
// to skip the bot's messages and to spot mentions. It must therefore run before the first session.
base::Status Adapter::verifyToken(const base::Context& ctx) {
  auto me = call(ctx, "GET", "/users/@me", std::nullopt);
  if (!me) return base::Fail(base::Wrap("discord rejected this bot token", me.error()));
  std::lock_guard<std::mutex> lock(mu_);
  me_ = me->is_object() ? base::json::GetString(*me, "id") : "";
  return {};
}

// Asked anew for every session, so a changed address is picked up at the next reconnect. The
// version in the query matches the one in call's REST path.
base::Result<std::string> Adapter::gateway(const base::Context& ctx) {
  auto g = call(ctx, "GET", "/gateway/bot", std::nullopt);
  if (!g) return base::Fail(g.error());
  std::string url = g->is_object() ? base::json::GetString(*g, "url") : "";
  if (url.empty()) return base::Fail("discord: no gateway url returned");
  return url + "/?v=10&encoding=json";
}

// Blocks until the context ends or Discord closes with a fatal code. A missing token or a failed
// token check returns at once without a retry; failures after that lead to a new session.
base::Status Adapter::Start(const base::Context& ctx, const std::string& account, const Deps& deps) {
  deps_ = deps;
  account_ = account;
  std::string token(base::TrimSpace(deps.Config("token")));
  if (token.empty()) return base::Fail("discord: no bot token configured");
  std::string api(base::TrimSpace(deps.Config("api_base")));
  if (api.empty()) api = std::string(kDefaultAPIBase);
  while (base::HasSuffix(api, "/")) api.pop_back();
  {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = std::move(token);
    apiBase_ = std::move(api);
  }
  if (auto st = verifyToken(ctx); !st) return st;
  // Made once for the account and not per session, so messages already queued outlast a reconnect.
  // It must exist before runSession, because dispatch adds to it.
  turns_ = std::make_unique<TurnQueue>(ctx, deps_, "discord", QueueCap, CommandTasks);
  base::Status result;
  auto wait = std::chrono::seconds(1);
  while (!ctx.Done()) {
    const auto began = deps_.Mono();
    auto st = runSession(ctx);
    // Cancelling closes the socket and makes runSession fail, so this check comes before the error
    // is judged. A requested stop then returns success and is neither logged nor retried.
    if (ctx.Done()) break;
    // Marked permanent because dialling again with the same token or intents would meet the same
    // refusal.
    if (!st && FatalClose(st.error())) {
      result = base::Fail(Permanent(st.error()));
      break;
    }
    // Discord asks for routine reconnects: only failures in a row lengthen the wait.
    if (deps_.Mono() - began > deps_.Times.ReconnectReset) wait = 1s;
    // LogSafe is applied because the error may quote text received from the network.
    deps_.Log(fmt::format("[discord] session ended: {} — reconnecting in {}",
                          LogSafe(st ? "closed" : st.error().Message()), base::FormatDuration(wait)));
    if (!Sleep(ctx, wait)) break;
    // Lengthened only after the sleep, so the first retry waits one second. A session that
    // outlasts ReconnectReset brings the wait back to that value before the next pause.
    wait = nextWait(wait);
  }
  // Message tasks end with the account before Start returns: the manager then drops the
  // adapter, and the last reference must never go away on one of its own tasks.
  turns_.reset();
  return result;
}

// Resumes with op 6 when both a session id and a sequence number are known, so that Discord
// replays what was missed; otherwise it opens a new session with op 2. The values are copied under
// the lock and the write happens after its release.
base::Status Adapter::identify(wsclient::Conn& conn) {
  std::string session, token;
  std::optional<int64_t> seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    session = sessionID_;
    seq = seq_;
    token = token_;
  }
  Object msg;
  if (!session.empty() && seq) {
    msg.Add("op", 6).Add("d", Object().Add("token", token).Add("session_id", session).Add("seq", *seq));
  } else {
    msg.Add("op", 2).Add(
        "d", Object()
                 .Add("token", token)
                 .Add("intents", kIntents)
                 .Add("properties", Object().Add("os", "linux").Add("browser", "tovrani").Add("device", "tovrani")));
  }
  return conn.WriteMessage(msg.Marshal(), In(WriteWait));
}

// Called from the heartbeat thread and, when the gateway asks for a beat, from the read loop. The
// beat carries the last sequence number seen, or null before the first one.
base::Status Adapter::sendBeat(wsclient::Conn& conn) {
  Json d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (seq_) d = *seq_;
  }
  return conn.WriteMessage(Object().Add("op", 1).Add("d", d).Marshal(), In(WriteWait));
}

void Adapter::heartbeat(const base::Context& ctx, std::chrono::nanoseconds interval, wsclient::Conn& conn,
                        base::Chan<base::Error>& errs) {
  // The first beat waits a random part of the interval, so that many clients reconnecting together
  // do not beat in step. Later beats wait the full interval.
  if (!base::SleepFor(ctx, FirstBeat(interval))) return;
  do {
    if (auto st = sendBeat(conn); !st) {
      // This thread cannot end the session itself, so it leaves the error for runSession, which
      // looks before each read. TrySend does not block, so the thread can still be joined.
      errs.TrySend(st.error());
      return;
    }
  } while (base::SleepFor(ctx, interval));
}

// Runs one connection from dial to end and returns why it ended. The session id and sequence
// number live in the adapter, not here, so the next call can resume.
base::Status Adapter::runSession(const base::Context& ctx) {
  auto url = gateway(ctx);
  if (!url) return base::Fail(url.error());
  auto dialed = wsclient::Conn::Dial(ctx, *url);
  if (!dialed) return base::Fail(dialed.error());
  std::shared_ptr<wsclient::Conn> conn = *dialed;
  // Cancellation closes the connection, which ends a pending read at once.
  const auto on_done = ctx.OnDone([conn] { (void)conn->Close(); });
  // A child context lets the session stop its heartbeat while the account's own context goes on.
  auto [beat_ctx, stop_beat] = base::WithCancel(ctx);
  base::Chan<base::Error> errs(1);
  std::jthread beats;
  // Runs on every return from here on. It is declared after beats and errs, so it is destroyed
  // before them and the thread is joined while the channel it refers to still exists. Cancelling
  // must come before the join, or the join would wait out the heartbeat's sleep.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    stop_beat();
    if (beats.joinable()) beats.join();
    ctx.RemoveOnDone(on_done);
    (void)conn->Close();
  }};

  auto first = conn->ReadMessage(In(HelloWait));
  if (!first) return base::Fail(first.error());
  auto hello = base::json::Parse(*first);
  // HELLO, op 10, has to be the first frame, since it sets the heartbeat's pace. The default of -1
  // keeps a frame without an op from passing as op 0.
  if (!hello || !hello->is_object() || base::json::GetInt(*hello, "op", -1) != 10) {
    return base::Failf("discord: expected HELLO, got {}", std::string_view(*first).substr(0, 120));
  }
  std::chrono::nanoseconds interval = kDefaultInterval;
  if (const Json* d = base::json::Field(*hello, "d"); d && d->is_object()) {
    // Given in milliseconds: 41250 × 1,000,000 is 41.25 seconds in nanoseconds.
    const double ms = base::json::GetFloat(*d, "heartbeat_interval");
    if (ms > 0) interval = std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
  }
  // Identifying comes before the thread starts, so no beat can reach the gateway ahead of it.
  if (auto st = identify(*conn); !st) return st;
  beats = std::jthread([this, c = beat_ctx, interval, conn, &errs] { heartbeat(c, interval, *conn, errs); });

  for (;;) {
    if (auto e = errs.TryRecv()) return base::Fail(base::Wrap("heartbeat failed", *e));
    // Discord acknowledges each beat, so a live connection brings a frame within two intervals
    // even when no one writes, 82.5 seconds at the default. Beyond that the read fails and the
    // session ends.
    auto msg = conn->ReadMessage(In(interval * 2));
    if (!msg) return base::Fail(msg.error());
    auto frame = base::json::Parse(*msg);
    if (!frame || !frame->is_object()) continue;
    // Only frames with an integer number move the sequence on; control frames carry null there and
    // must not erase the value that a resume needs.
    if (const Json* s = base::json::Field(*frame, "s"); s && s->is_number_integer()) {
      std::lock_guard<std::mutex> lock(mu_);
      seq_ = s->get<int64_t>();
    }
    const Json* d = base::json::Field(*frame, "d");
    switch (base::json::GetInt(*frame, "op", -1)) {
      case 0: dispatch(ctx, base::json::GetString(*frame, "t"), d ? *d : Json()); break;
      case 1:
        if (auto st = sendBeat(*conn); !st) return st;
        break;
      // The session id and sequence number are kept, so the next session resumes instead of
      // starting afresh.
      case 7: return base::Fail("gateway asked us to reconnect");
      // Both values are dropped together, because identify would otherwise try to resume a session
      // that Discord no longer accepts.
      case 9: {
        std::lock_guard<std::mutex> lock(mu_);
        sessionID_.clear();
        seq_.reset();
      }
        return base::Fail("gateway invalidated the session");
      default: break;
    }
  }
}

void Adapter::dispatch(const base::Context& ctx, const std::string& t, const Json& d) {
  if (t == "READY") {
    if (!d.is_object()) return;
    const Json* user = base::json::Field(d, "user");
    std::string name = user && user->is_object() ? base::json::GetString(*user, "username") : "";
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Together with the sequence number from the frames, this id is what identify needs to
      // resume after a dropped connection.
      sessionID_ = base::json::GetString(d, "session_id");
      resumeURL_ = base::json::GetString(d, "resume_gateway_url");
      if (user && user->is_object()) me_ = base::json::GetString(*user, "id");
    }
    deps_.Log("[discord] connected as " + LogSafe(name));
    return;
  }
  // Other events are ignored, although runSession has already counted their sequence numbers.
  if (t != "MESSAGE_CREATE") return;
  std::string me;
  {
    std::lock_guard<std::mutex> lock(mu_);
    me = me_;
  }
  auto in = toInbound(d, account_, me, std::chrono::system_clock::now());
  if (in) (void)turns_->Add(std::move(*in));
}

// Gives nullopt for what must not start a turn: a malformed event, a message from a bot, one of
// the account's own, or one with blank text. The caller passes the time, so At is the moment of
// arrival and not Discord's timestamp.
std::optional<Inbound> toInbound(const Json& d, const std::string& account, const std::string& me, SysTime now) {
  if (!d.is_object()) return std::nullopt;
  const Json* author = base::json::Field(d, "author");
  if (!author || !author->is_object()) return std::nullopt;
  const std::string author_id = base::json::GetString(*author, "id");
  // Skipping every bot, not only this one, keeps two bots from answering each other without end.
  if (base::json::GetBool(*author, "bot")) return std::nullopt;
  if (!me.empty() && me == author_id) return std::nullopt;
  const std::string content = base::json::GetString(d, "content");
  if (base::TrimSpace(content).empty()) return std::nullopt;
  Inbound in;
  in.Target.Channel = "discord";
  in.Target.AccountID = account;
  in.Target.ChatID = base::json::GetString(d, "channel_id");
  // Discord sends a guild id only for messages in a server, so its absence marks a direct message.
  in.Target.ChatType = base::json::GetString(d, "guild_id").empty() ? "direct" : "group";
  if (const Json* thread = base::json::Field(d, "thread"); thread && thread->is_object()) {
    in.Target.ThreadID = base::json::GetString(*thread, "id");
  }
  in.From = {author_id, base::json::GetString(*author, "username")};
  in.EventID = base::json::GetString(d, "id");
  in.Text = content;
  // A direct message counts as addressed to the bot without a mention. In a server the bot's id
  // must be in the mentions list, and as long as that id is unknown no server message counts.
  in.Mentioned = in.Target.ChatType == "direct";
  if (const Json* mentions = base::json::Field(d, "mentions"); !me.empty() && mentions && mentions->is_array()) {
    for (const auto& m : *mentions) {
      if (m.is_object() && base::json::GetString(m, "id") == me) in.Mentioned = true;
    }
  }
  in.At = now;
  return in;
}

std::string escapeMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A backslash before punctuation makes Discord show the mark itself: "a*b" becomes "a\*b".
    // This can double the length, which matters for the message limit.
    if (std::ispunct(static_cast<unsigned char>(c)) != 0) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string cardMarkdown(const ApprovalCard& card) {
  // The action decides the form. "ls" goes between two fence lines, while text holding a fence
  // would close the block early and let the rest render as Markdown.
  const CardText c = CardTextOf(card);
  // A code block shows everything but its own fence as it is; an action holding a fence has every
  // mark escaped instead.
  std::string action = base::Contains(c.Action, "```") ? escapeMarkdown(c.Action) : "```\n" + c.Action + "\n```";
  return c.Icon + " **" + c.Title + "**\n" + action + (c.Footer.empty() ? "" : "\n\n" + c.Footer);
}

base::Result<Receipt> Adapter::Send(const base::Context& ctx, const Target& t, const Outbound& out) {
  // Checked before any request is built, because call appends the path as it is given.
  if (!SafeID(t.ChatID)) return base::Fail("discord: bad channel id");
  Object body;
  // Discord renders Markdown: a card's command is set apart so that it shows as it runs.
  body.Add("content", out.Approval ? FitCard(*out.Approval, kTextLimit, cardMarkdown).second : out.Text);
  if (!out.ReplyToID.empty()) body.Add("message_reference", Object().Add("message_id", out.ReplyToID));
  auto r = call(ctx, "POST", "/channels/" + t.ChatID + "/messages", body.Marshal());
  if (!r) return base::Fail(r.error());
  // The id is empty when the answer is not an object, and the time is this machine's at the end of
  // the request.
  return Receipt{r->is_object() ? base::json::GetString(*r, "id") : "", std::chrono::system_clock::now()};
}

base::Status Adapter::SendTyping(const base::Context& ctx, const Target& t) {
  if (!SafeID(t.ChatID)) return base::Fail("discord: bad channel id");
  // The answer has no body, which call reports as a null value and not as an error, so only a
  // failure matters here.
  auto r = call(ctx, "POST", "/channels/" + t.ChatID + "/typing", std::string("{}"));
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace tovrani::channels::discord
