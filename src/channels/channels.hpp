#pragma once
// The chat channels' records as the engine exchanges them with the channel manager: one
// inbound message, the answer that goes back, a notice for the owner and an account's
// configuration. The manager and its adapters build on these.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovrani::channels {

// The conversation a message belongs to.
struct Target {
  std::string Channel;
  std::string AccountID;  // "" means "default"
  std::string ChatID;
  std::string ChatType;  // "direct" or "group"
  std::string ThreadID;
};

struct Identity {
  std::string UserID;
  std::string UserName;
};

struct Attachment {
  std::string ID;
  std::string Filename;
  std::string MIME;
  std::string Data;  // the bytes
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
};

struct Inbound {
  channels::Target Target;
  Identity From;
  std::string Text;
  std::vector<Attachment> Attachments;
  channels::Selection Selection;
};

struct Outbound {
  std::string Text;
  std::vector<Attachment> Attachments;
};

// Tells the owner that someone asks to pair or wrote in a group that is not allowed.
struct Notice {
  std::string ID;
  std::string Title;
  std::string Preview;
};

// One saved account of the settings' "channels" list, as far as the engine reads it.
struct AccountConfig {
  int64_t RetentionDays = 0;  // "retention_days"
};

// Accounts from the raw JSON of the settings' "channels" value; anything that is not a list
// gives none, and an entry that is not an object (or a wrong-typed member) reads as zero.
std::vector<AccountConfig> ParseAccounts(std::string_view raw);

// Shows a text as the chat's typing or status line; safe to call from any task.
using ProgressFunc = std::function<void(const std::string& text)>;
// One chat-app turn: (context, message, conversation key, progress) → the answer.
using TurnFunc = std::function<base::Result<Outbound>(const base::Context& ctx, const Inbound& in,
                                                      const std::string& key, const ProgressFunc& progress)>;
// A slash command the manager does not answer itself: (word, message) → (reply, handled).
using CommandFunc = std::function<std::pair<std::string, bool>(const std::string& word, const Inbound& in)>;

// "s-ch-" + the target key (channel, account or "default", chat type, chat id and, when set,
// thread, joined by ":"), every character other than letters, digits, "-" and ":" made "-".
std::string SessionID(const Target& t);

}  // namespace tovrani::channels
