#pragma once
// The chat channels' model: the address of a conversation, a received message, a reply, an
// adapter's self-description and the contract every chat app implements, one configured
// account, a registry of adapters, and the rule that cuts a long reply into pieces the
// platform accepts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::channels {

using Json = base::json::Json;
using SysTime = std::chrono::system_clock::time_point;

// The conversation a message belongs to.
struct Target {
  std::string Channel;
  std::string AccountID;  // "" means "default"
  std::string ChatID;
  std::string ChatType;  // "direct", "group", "channel" or "thread"
  std::string ThreadID;

  // channel:account:type:chat[:thread], the account "default" when empty.
  std::string Key() const;
  bool operator==(const Target&) const = default;
};

struct Identity {
  std::string UserID;
  std::string UserName;
  bool operator==(const Identity&) const = default;
};

struct Attachment {
  std::string ID;
  std::string Filename;
  std::string MIME;
  std::string Data;  // the bytes
  bool operator==(const Attachment&) const = default;
};

// The chat's preferences; Tools, Think and Delegate are "on", "off" or "" for the default.
struct Selection {
  std::string Model;
  std::string Agent;
  std::string Skill;
  std::vector<std::string> FileIDs;
  bool NewSession = false;
  std::string Tools;
  std::string Think;
  std::string Delegate;
  bool operator==(const Selection&) const = default;
};

struct Inbound {
  channels::Target Target;
  Identity From;
  std::string EventID;  // the platform's id of this delivery; required
  std::string Text;
  std::vector<Attachment> Attachments;
  bool Mentioned = false;  // the message addresses the account
  std::string ChatTitle;
  channels::Selection Selection;
  SysTime At{};
  bool FromSelf = false;
  bool NoteToSelf = false;
  bool operator==(const Inbound&) const = default;
};

// The stored form: every key written, At with nanoseconds and the local offset.
std::string MarshalInbound(const Inbound& in);
base::Result<Inbound> UnmarshalInbound(std::string_view text);

// "off", "decide" or "notify" (see ParseApprovalMode).
using ApprovalMode = std::string;

// One file a pending approval would change, as its card counts it.
struct FileChangeSummary {
  std::string Path;
  std::string Kind;
  int64_t Added = 0;
  int64_t Removed = 0;
  bool HasDiff = false;
  bool operator==(const FileChangeSummary&) const = default;
};

// A pending approval as a chat shows it.
struct ApprovalCard {
  std::string ID;
  std::string Summary;
  std::vector<std::string> Detail;
  channels::ApprovalMode Mode;
  bool HasDiff = false;
  bool operator==(const ApprovalCard&) const = default;
};

struct Outbound {
  std::string Text;
  std::vector<Attachment> Attachments;
  std::string ResolvedApproval;  // a decided approval whose card's buttons retire
  std::string ReplyToID;
  std::optional<ApprovalCard> Approval;  // shown with decision buttons where the platform has them
};

struct Receipt {
  std::string MessageID;
  SysTime At{};
};

struct Credential {
  std::string Key;
  std::string Label;
  std::string Help;
  bool Secret = false;
  bool Required = false;
};

struct SetupStep {
  std::string Title;
  std::string Detail;
  std::string Link;
  std::string Copy;
};
Json ToJSON(const SetupStep& s);

struct Capabilities {
  std::vector<std::string> ChatTypes;
  bool Media = false;
  bool Typing = false;
  bool Edit = false;
  bool Threads = false;
  bool NativePickers = false;
  int TextLimit = 0;
  bool PersonalAccount = false;
};
base::json::Object ToJSON(const Capabilities& c);

struct Readiness {
  bool Ready = false;
  std::string Detail;
  std::string Fix;
  int64_t DownloadMB = 0;
};
Json ToJSON(const Readiness& r);

struct Manifest {
  std::string ID;
  std::string Label;
  std::string Blurb;
  std::string DocsURL;
  std::vector<Credential> Credentials;
  std::vector<SetupStep> Setup;
  Capabilities Caps;
  bool NeedsPublicURL = false;
  bool Gated = false;
  std::string GatedReason;
};

// One saved account of the settings' "channels" list.
struct AccountConfig {
  std::string Channel;                        // "channel"
  std::string AccountID;                      // "account_id"; blank means "default"
  bool Enabled = false;                       // "enabled"
  std::map<std::string, std::string> Values;  // "values"
  std::vector<std::string> AllowedGroups;     // "allowed_groups"
  bool Observe = false;                       // "observe"
  int64_t RetentionDays = 0;                  // "retention_days"
  std::string Mode;                           // "mode": "bot", "assistant" or the adapter's default
  int64_t HistoryLimit = 0;                   // "history_limit"
  int64_t DMHistoryLimit = 0;                 // "dm_history_limit"
  std::string AssistantTrigger;               // "assistant_trigger"
  std::string DefaultTools;                   // "default_tools"
  std::string DefaultThink;                   // "default_think"
  std::string DefaultDelegate;                // "default_delegate"
  std::string HistoryWindow;                  // "history_window"
};
base::json::Object ToJSON(const AccountConfig& a);
// One account from its JSON object; wrong-typed members read as zero.
AccountConfig ParseAccount(const Json& obj);

// Accounts from the raw JSON of the settings' "channels" value; anything that is not a list
// gives none, and an entry that is not an object (or a wrong-typed member) reads as zero.
std::vector<AccountConfig> ParseAccounts(std::string_view raw);

// The account id as the manager uses it: "default" when empty or only white space.
std::string AccountOrDefault(std::string_view account);

// Shows a text as the chat's typing or status line; safe to call from any task.
using ProgressFunc = std::function<void(const std::string& text)>;
// One chat-app turn: (context, message, conversation key, progress) → the answer.
using TurnFunc = std::function<base::Result<Outbound>(const base::Context& ctx, const Inbound& in,
                                                      const std::string& key, const ProgressFunc& progress)>;
// A slash command the manager does not answer itself: (word, message) → (reply, handled).
using CommandFunc = std::function<std::pair<std::string, bool>(const std::string& word, const Inbound& in)>;

// Tells the owner that someone asks to pair or wrote in a group that is not allowed.
struct Notice {
  std::string ID;
  std::string Title;
  std::string Preview;
};

// What an adapter's Start receives.
// Timers the adapters share, handed over in Deps so that tests can shorten them.
struct Timers {
  // A connection that stayed up longer than this was a healthy one: the next reconnect waits
  // the first, shortest pause again.
  std::chrono::nanoseconds ReconnectReset = std::chrono::minutes(5);
  // A socket that brings no frame at all (pings included) for this long is taken as dead.
  std::chrono::nanoseconds SocketQuiet = std::chrono::seconds(60);
};
// The default timers, each replaced by its variable in vars when that holds a positive duration
// (TOVRANI_CHANNEL_RECONNECT_RESET, TOVRANI_CHANNEL_SOCKET_QUIET): for tests that cannot wait
// out the real ones.
Timers TimersFromEnv(const base::env::Vars& vars);

// The wait a platform asked for before the next try (a rate limit's retry_after), carried as the
// detail of a send's error.
struct RetryAfter {
  std::chrono::nanoseconds wait{};
};

struct Deps {
  std::function<base::Result<Outbound>(const base::Context& ctx, const Inbound& in)> Turn;
  std::function<base::Status(const base::Context& ctx, const Target& t, const Outbound& out)> Deliver;
  std::function<std::string(const std::string& key)> Config;
  std::function<void(const std::string& line)> Log;
  std::function<std::pair<std::string, bool>(const base::Context& ctx, const Target& t, const Identity& who,
                                             const std::string& data)>
      Callback;
  std::string DataDir;
  std::function<void(const std::string& uri)> Link;
  Timers Times;
  // The monotonic clock a connection's length is judged by (against Times.ReconnectReset); tests
  // move a clock of their own instead of waiting.
  std::function<base::Clock::time_point()> Mono = base::Clock::now;
};

// One chat app, one connection attempt.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual channels::Manifest Manifest() const = 0;
  virtual base::Result<Receipt> Send(const base::Context& ctx, const Target& t, const Outbound& out) = 0;
  // Connects the account and blocks while the connection lasts.
  virtual base::Status Start(const base::Context& ctx, const std::string& account, const Deps& deps) = 0;
};

// Optional: a typing indicator.
class Typing {
 public:
  virtual ~Typing() = default;
  virtual base::Status SendTyping(const base::Context& ctx, const Target& t) = 0;
};

// Optional: edits and deletions of messages the adapter sent.
class Editor {
 public:
  virtual ~Editor() = default;
  virtual base::Status DeleteMessage(const base::Context& ctx, const Target& t, const std::string& id) = 0;
  virtual base::Status EditMessage(const base::Context& ctx, const Target& t, const std::string& id,
                                   const std::string& text) = 0;
};

// Optional: whether the channel can run on this machine.
class Preflighter {
 public:
  virtual ~Preflighter() = default;
  virtual Readiness Preflight(const std::string& data_dir) = 0;
};

using Factory = std::function<std::shared_ptr<Adapter>()>;

// A failure that retrying cannot cure; adapters wrap their cause under it.
extern const base::Error ErrPermanent;
// "permanent channel failure: <cause>", with both inspectable.
base::Error Permanent(const base::Error& cause);

// The credential keys each adapter's manifest marks Secret, by channel id: what the settings
// seal at rest (auth::ChannelSecrets).
using SecretKeyMap = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// The chat-app adapters a command knows, by id. Filled with Add where it is made (src/cmd's
// ChannelAdapters(), a test's fakes), then only read: a const one is shared by the parts that
// use it without a lock.
class Registry {
 public:
  // Misuse stops the program: "channels: Register needs an id and a factory", "channels: %q
  // registered twice".
  Registry& Add(const std::string& id, Factory f);
  // The factory of an adapter id, or an empty function.
  Factory Lookup(std::string_view id) const;
  // One manifest per adapter, in id order.
  std::vector<Manifest> Manifests() const;
  // By channel id, the credential keys each manifest marks Secret.
  SecretKeyMap SecretKeys() const;
  // Whether the channel's adapter declares a personal account (false when it has none).
  bool PersonalAccount(std::string_view channel) const;

 private:
  std::map<std::string, Factory, std::less<>> factories_;
};

// "s-ch-" + the conversation key, every code point other than ASCII letters, digits, "-" and
// ":" made one "-".
std::string SessionID(const Target& t);
// The target a channel session id names; nullopt when it names none.
std::optional<Target> TargetFromSessionID(std::string_view id);

// The text's length as the platforms count it: UTF-16 code units (invalid bytes count as U+FFFD).
std::size_t Units(std::string_view s);
// Cuts a reply into pieces of at most limit UTF-16 code units (the unit the platforms count; a
// character outside the Basic Multilingual Plane is two), closing and reopening code fences at cuts.
std::vector<std::string> Chunk(const std::string& text, int limit);
// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;": all that Telegram's HTML and Slack's text need
// escaped to show a text as written.
std::string EscapeEntities(std::string_view text);
// Consecutive parts of n code points (invalid bytes become U+FFFD).
std::vector<std::string> splitRunes(std::string_view text, int n);

// A "data:image/png;base64," address of a 320 × 320 PNG of the text's QR code (level M).
base::Result<std::string> QRDataURI(std::string_view text);

}  // namespace tovrani::channels
