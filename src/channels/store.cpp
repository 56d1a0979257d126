/*
 * Keeps the state of chat channels in one SQLite file: received events, sender pairing, group
 * permissions and per-chat preferences. Open builds the schema and hands out a shared Store, whose
 * methods all work through the same database handle and take the time from the same replaceable
 * clock, Now. An incoming event is recorded by Receive, moved on by Advance and later read back as
 * chat history, conversation targets and per-sender activity. Pairing runs from Challenge, which
 * issues a code and stores only its digest, to Approve, which finds the row that the code belongs
 * to. Single-value lookups answer a missing row and a failed query alike with an empty or false
 * value, while writes and lists report their errors.
 */
#include "channels/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::channels {

namespace sql = base::sqlite;
using base::Result;
using base::Status;

// Receive returns this for a repeated event, so a caller can tell a redelivery from a real storage
// failure.
const base::Error ErrAlreadyHandled = base::Error::Sentinel("channels: event already handled");
// Challenge returns this when a new sender would exceed the number of live codes allowed for one
// channel and account.
const base::Error ErrPairingQueueFull =
    base::Error::Sentinel("channels: pairing queue is full — approve or wait for codes to expire");

namespace {

// Runs on each Open, so every statement has to be harmless on an existing database. The UNIQUE key
// on channel_inbox is what detects repeated events, and AUTOINCREMENT keeps ids from being reused
// after a purge, so a higher id is always a later arrival. A decided_at of 0 means that nobody has
// decided yet. Columns added to an existing table need an ALTER step in Open, because CREATE TABLE
// IF NOT EXISTS leaves a present table as it is.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS channel_inbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel TEXT NOT NULL,
  account_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  chat_type TEXT NOT NULL,
  thread_id TEXT NOT NULL DEFAULT '',
  user_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL,
  error_text TEXT NOT NULL DEFAULT '',
  reply_id TEXT NOT NULL DEFAULT '',
  received_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  UNIQUE(channel, account_id, event_id)
);
CREATE INDEX IF NOT EXISTS idx_channel_inbox_open ON channel_inbox(status, channel, account_id);
CREATE INDEX IF NOT EXISTS idx_channel_inbox_history ON channel_inbox(channel, account_id, chat_id, received_at);
CREATE INDEX IF NOT EXISTS idx_channel_inbox_user ON channel_inbox(channel, account_id, user_id, received_at);
CREATE TABLE IF NOT EXISTS channel_groups (
  channel TEXT NOT NULL,
  account_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  chat_type TEXT NOT NULL DEFAULT 'group',
  title TEXT NOT NULL DEFAULT '',
  allowed INTEGER NOT NULL DEFAULT 0,
  first_seen REAL NOT NULL,
  last_seen REAL NOT NULL,
  msg_count INTEGER NOT NULL DEFAULT 0,
  decided_at REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (channel, account_id, chat_id)
);
CREATE TABLE IF NOT EXISTS channel_pairing (
  channel TEXT NOT NULL,
  account_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  user_name TEXT NOT NULL DEFAULT '',
  code TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  created_at REAL NOT NULL,
  decided_at REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (channel, account_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_channel_pairing_state ON channel_pairing(channel, account_id, state);
CREATE TABLE IF NOT EXISTS channel_conv_prefs (
  channel TEXT NOT NULL,
  account_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  updated_at REAL NOT NULL,
  PRIMARY KEY (channel, account_id, chat_id)
);
)SQL";

// Must hold exactly 32 characters to fit the modulo in NewCode. I, O, 0 and 1 are left out, being
// easy to confuse when a code is read or typed. Letters are upper case only, which Approve relies
// on when it upper-cases its input.
constexpr const char* kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Compared with differences of Now() values, so the count has to be in seconds; a duration type
// with another unit would shift every expiry check.
constexpr double kTTL = static_cast<double>(PairingCodeTTL.count());

// Methods that take an account id pass it through here before using it as a key, so writes and
// reads agree on the same row.
std::string Acct(const std::string& account) { return AccountOrDefault(account); }

// Gives an eight-character code, one character per random byte. For example, byte 200 gives 200 %
// 32 = 8, which is 'J'. A failure of the random source is returned and no weaker source is tried.
Result<std::string> NewCode() {
  auto bytes = base::TryRandomBytes(8);
  if (!bytes) return base::Fail(bytes.error());
  // 256 is a multiple of 32, so each byte's low five bits pick a character uniformly.
  std::string code;
  for (unsigned char b : *bytes) code.push_back(kAlphabet[b % 32]);
  return code;
}

// Builds the stored form "salt$hash", where the salt is 8 random bytes written as 16 hex digits.
// The hash covers the hex text of the salt followed by the code, not the raw bytes, and
// CodeMatches depends on that same order and form.
Result<std::string> Digest(const std::string& code) {
  auto salt = base::TryRandomBytes(8);
  if (!salt) return base::Fail(salt.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : *salt) {
    // The high half of the byte goes first: 0xA7 becomes "a7".
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex + "$" + base::Sha256Hex(hex + code);
}

}  // namespace

// Splits the stored text at the first '$' and repeats the hash of Digest with the salt found
// there. A value with no salt part is compared directly with the code. The code must already be in
// upper case, since nothing is normalised here.
bool CodeMatches(const std::string& stored, const std::string& code) {
  auto dollar = stored.find('$');
  if (dollar == std::string::npos || dollar == 0) return stored == code;
  return base::Sha256Hex(stored.substr(0, dollar) + code) == stored.substr(dollar + 1);
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& dir) {
  // Mode 0700 limits a newly made directory to its owner; the database file gets 0600 once it has
  // been opened.
  if (auto st = base::MakeDirs(dir, static_cast<std::filesystem::perms>(0700)); !st) return base::Fail(st.error());
  const auto path = std::filesystem::path(dir) / "channels.db";
  sql::OpenOptions opts;
  opts.foreign_keys = true;
  opts.synchronous_normal = true;
  auto db = sql::Db::Open(path, opts);
  if (!db) return base::Fail(db.error());
  ::chmod(path.c_str(), 0600);
  // A failed schema step closes the handle before returning, so no half-prepared Store reaches the
  // caller.
  if (auto st = (*db)->ExecScript(kSchema); !st) {
    (void)(*db)->Close();
    return base::Fail(base::Wrap("channels schema", st.error()));
  }
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so the ALTER is tried on every start and the
  // "duplicate column" error is taken as proof that the column is there. Any other error stops the
  // opening. The empty default lets rows written earlier read as unset.
  for (const char* col : {"tools", "delegate", "think", "history_window"}) {
    auto st =
        (*db)->Exec(std::string("ALTER TABLE channel_conv_prefs ADD COLUMN ") + col + " TEXT NOT NULL DEFAULT ''");
    if (!st && !base::Contains(st.error().Message(), "duplicate column")) {
      (void)(*db)->Close();
      return base::Fail(base::Wrap("channels schema (conv toggles)", st.error()));
    }
  }
  auto s = std::make_shared<Store>();
  // Every timestamp and expiry check in the class goes through this callable, so it must be set
  // before any other method runs.
  s->Now = base::NowUnix;
  s->db_ = std::move(*db);
  return s;
}

Status Store::Close() { return db_ ? db_->Close() : base::Ok(); }

// ---------------------------------------------------------------- inbox

Result<int64_t> Store::Receive(const std::string& payload, const Inbound& in) {
  // The event id is part of the key that detects repeats; with an empty one, all such events of an
  // account would count as the same event.
  if (in.EventID.empty()) return base::Fail("channels: an inbound message needs a platform event id");
  const double now = Now();
  auto r = db_->Exec(
      "INSERT INTO channel_inbox (channel, account_id, event_id, chat_id, chat_type, thread_id, user_id, payload_json, "
      "status, received_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'received', ?, ?)",
      in.Target.Channel, Acct(in.Target.AccountID), in.EventID, in.Target.ChatID, in.Target.ChatType,
      in.Target.ThreadID, in.From.UserID, payload, now, now);
  if (!r) {
    // The unique constraint does the duplicate check in the insert itself, so there is no gap
    // between a lookup and a write. The error is recognised by its text, lower-cased first because
    // SQLite writes "UNIQUE constraint failed".
    if (base::Contains(base::ToLower(r.error().Message()), "unique")) return base::Fail(ErrAlreadyHandled);
    return base::Fail(r.error());
  }
  // This row id is what Advance expects, and what InboxHistory takes as exclude_id to leave the
  // current message out.
  return r->last_insert_id;
}

Status Store::Advance(int64_t id, const std::string& status, const std::string& error_text,
                      const std::string& reply_id) {
  // An empty reply_id keeps the one already stored, so a later status change does not lose it.
  // error_text is always overwritten, so passing an empty text clears an earlier error. An id that
  // matches no row still returns success.
  auto r = db_->Exec(
      "UPDATE channel_inbox SET status = ?, error_text = ?, reply_id = CASE WHEN ? = '' THEN reply_id ELSE ? END, "
      "updated_at = ? WHERE id = ?",
      status, error_text, reply_id, reply_id, Now(), id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

Result<std::vector<InboxItem>> Store::InboxHistory(const std::string& channel, const std::string& account,
                                                   const std::string& chat_id, int limit, int64_t exclude_id,
                                                   double since) {
  std::vector<InboxItem> out;
  // SQLite reads a negative LIMIT as no limit at all, so this check keeps such a value from
  // returning the whole chat.
  if (limit <= 0) return out;
  // Sorting newest first makes LIMIT keep the latest messages; the reverse at the end restores
  // reading order. With messages 1 to 5 and a limit of 3, the query gives 5, 4, 3 and the caller
  // gets 3, 4, 5. Threads are not told apart, as only the chat id is matched.
  auto rows = db_->Query(
      "SELECT payload_json FROM channel_inbox WHERE channel = ? AND account_id = ? AND chat_id = ? AND id != ? AND "
      "received_at >= ? ORDER BY received_at DESC LIMIT ?",
      channel, Acct(account), chat_id, exclude_id, since, limit);
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    auto in = UnmarshalInbound(row.Text(0));
    // Payloads that do not parse, or that hold no text, are dropped after LIMIT was applied, so
    // the result can be shorter than limit even when older messages exist.
    if (!in || base::TrimSpace(in->Text).empty()) continue;
    out.push_back({in->From.UserID, in->From.UserName, in->Text, in->FromSelf});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<int64_t> Store::PurgeInboxOlderThan(int64_t days) {
  // Zero or a negative number would put the cutoff at or after the present and delete the whole
  // inbox.
  if (days <= 0) return base::Failf("purge cap must be positive, got {}", days);
  // Rows go by age whatever their status; 30 days means a cutoff 2,592,000 seconds back. The event
  // ids go with them, so a purged event would be accepted as new, and the activity figures in
  // Listing shrink too.
  auto r = db_->Exec("DELETE FROM channel_inbox WHERE received_at < ?", Now() - static_cast<double>(days) * 86400.0);
  if (!r) return base::Fail(r.error());
  return r->changes;
}

Result<std::vector<Target>> Store::ConversationTargets(const std::string& channel) {
  // Each distinct conversation appears once, ordered by its highest row id, so the most recently
  // active comes first. All accounts of the channel are included.
  auto rows = db_->Query(
      "SELECT account_id, chat_type, chat_id, thread_id, MAX(id) AS newest FROM channel_inbox WHERE channel = ? "
      "GROUP BY account_id, chat_type, chat_id, thread_id ORDER BY newest DESC",
      channel);
  if (!rows) return base::Fail(rows.error());
  std::vector<Target> out;
  // Target takes the chat id before the chat type, while the query selects them the other way
  // round, hence column 2 before column 1.
  for (const auto& row : *rows) out.push_back({channel, row.Text(0), row.Text(2), row.Text(1), row.Text(3)});
  return out;
}

// ---------------------------------------------------------------- pairing

std::string Store::PairingState(const std::string& channel, const std::string& account, const std::string& user_id) {
  // Returns the stored state without looking at age, so a request whose code has expired still
  // reads "pending". An empty string stands for an unknown sender or a failed query.
  auto row = db_->QueryRow("SELECT state FROM channel_pairing WHERE channel = ? AND account_id = ? AND user_id = ?",
                           channel, Acct(account), user_id);
  return row && *row ? (*row)->Text(0) : std::string();
}

Result<std::string> Store::Challenge(const std::string& channel, const std::string& account, const std::string& user_id,
                                     const std::string& user_name) {
  const std::string acct = Acct(account);
  std::string code;
  // One transaction: two first messages of one sender make one row, and the live count holds.
  auto st = db_->WithTx([&](sql::Tx& tx) -> Status {
    const double now = Now();
    auto row = tx.QueryRow(
        "SELECT state, created_at FROM channel_pairing WHERE channel = ? AND account_id = ? AND user_id = ?", channel,
        acct, user_id);
    if (!row) return base::Fail(row.error());
    // An approved sender gets no code: the call succeeds with an empty string, which callers have
    // to tell apart from a real code.
    if (*row && (*row)->Text(0) == "approved") return base::Ok();
    auto fresh = NewCode();
    if (!fresh) return base::Fail(fresh.error());
    auto digest = Digest(*fresh);
    if (!digest) return base::Fail(digest.error());
    Result<sql::ExecResult> w;
    if (!*row) {
      // Only a sender without a row is held against the limit, and only codes still within their
      // lifetime count, so expired requests do not fill the queue. The count is per channel and
      // account.
      auto live = tx.QueryRow(
          "SELECT COUNT(*) FROM channel_pairing WHERE channel = ? AND account_id = ? AND state = 'pending' AND "
          "created_at >= ?",
          channel, acct, now - kTTL);
      if (!live) return base::Fail(live.error());
      if (*live && (*live)->Int(0) >= kLivePendingCodes) return base::Fail(ErrPairingQueueFull);
      (void)tx.Exec("DELETE FROM channel_pairing WHERE state = 'pending' AND created_at < ?",
                    now - kPendingKeepSeconds);
      w = tx.Exec(
          "INSERT INTO channel_pairing (channel, account_id, user_id, user_name, code, state, created_at) "
          "VALUES (?, ?, ?, ?, ?, 'pending', ?)",
          channel, acct, user_id, user_name, *digest, now);
    } else if (now - (*row)->Real(1) <= kTTL) {
      // The lifetime still counts from the first request; only the newest code works.
      w = tx.Exec("UPDATE channel_pairing SET code = ? WHERE channel = ? AND account_id = ? AND user_id = ?", *digest,
                  channel, acct, user_id);
    } else {
      // The code has run out, so the row is reused with a new start time and the sender's current
      // name, and the full lifetime begins again.
      w = tx.Exec(
          "UPDATE channel_pairing SET code = ?, created_at = ?, user_name = ? WHERE channel = ? AND account_id = ? "
          "AND user_id = ?",
          *digest, now, user_name, channel, acct, user_id);
    }
    if (!w) return base::Fail(w.error());
    // Set only after the write succeeded. This is the one moment the readable code leaves the
    // method, as the table holds just its digest and cannot give it back.
    code = *fresh;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return code;
}

Result<PairingRequest> Store::Approve(const std::string& channel, const std::string& raw_code) {
  // Codes are made of upper-case characters, so input typed in lower case or with spaces around it
  // still matches.
  const std::string code = base::ToUpper(base::TrimSpace(raw_code));
  const double now = Now();
  // Each digest has its own salt, so SQL cannot search for the code. All live requests of the
  // channel are loaded and tested one by one, and the matching row supplies the account and user.
  // The age limit agrees with Challenge: a code exactly at its lifetime still works.
  auto rows = db_->Query(
      "SELECT account_id, user_id, user_name, code, created_at FROM channel_pairing WHERE channel = ? AND "
      "state = 'pending' AND created_at >= ?",
      channel, now - kTTL);
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    if (!CodeMatches(row.Text(3), code)) continue;
    // The code field stays empty, and the two activity fields are 0 because this query does not
    // compute them; Listing does.
    PairingRequest r{channel, row.Text(0), row.Text(1), row.Text(2), "", row.Real(4), now, "approved", 0, 0};
    auto w = db_->Exec(
        "UPDATE channel_pairing SET state = 'approved', decided_at = ? WHERE channel = ? AND account_id = ? AND "
        "user_id = ?",
        now, channel, r.AccountID, r.UserID);
    if (!w) return base::Fail(w.error());
    return r;
  }
  return base::Failf(
      "no pending request for that code on {} — codes expire after {}; ask them to message the bot again", channel,
      base::FormatDuration(PairingCodeTTL));
}

// Removes the row in whatever state it is, so the sender becomes unknown again and the next
// Challenge starts a new request. Revoking an absent sender succeeds.
Status Store::Revoke(const std::string& channel, const std::string& account, const std::string& user_id) {
  auto r = db_->Exec("DELETE FROM channel_pairing WHERE channel = ? AND account_id = ? AND user_id = ?", channel,
                     Acct(account), user_id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Shared query behind the three pairing lists. The subqueries add the time of the sender's latest
// inbox message and the number of messages, both 0 if the inbox holds none. label becomes the
// state of each result, which lets expired rows be shown as such although the table stores them as
// pending. args must follow the order of the placeholders in where.
Result<std::vector<PairingRequest>> Store::Listing(const std::string& where, const std::string& order,
                                                   const std::string& label, std::vector<sql::Value> args) {
  // where and order are fixed texts of this file; values are bound.
  auto rows = db_->QueryArgs(
      "SELECT p.channel, p.account_id, p.user_id, p.user_name, p.created_at, p.decided_at, "
      "(SELECT COALESCE(MAX(i.received_at), 0) FROM channel_inbox i WHERE i.channel = p.channel AND "
      "i.account_id = p.account_id AND i.user_id = p.user_id), "
      "(SELECT COUNT(*) FROM channel_inbox i WHERE i.channel = p.channel AND i.account_id = p.account_id AND "
      "i.user_id = p.user_id) FROM channel_pairing p WHERE " +
          where + " ORDER BY " + order,
      args);
  if (!rows) return base::Fail(rows.error());
  std::vector<PairingRequest> out;
  for (const auto& r : *rows) {
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), "", r.Real(4), r.Real(5), label, r.Real(6), r.Int(7)});
  }
  return out;
}

Result<std::vector<PairingRequest>> Store::PendingPairings() {
  return Listing("p.state = 'pending' AND p.created_at >= ?", "p.created_at ASC", "pending", {Now() - kTTL});
}

Result<std::vector<PairingRequest>> Store::ExpiredPairings() {
  const double now = Now();
  // The upper bound is the exact complement of the one in PendingPairings, so at a given time a
  // request is in one list or the other. The lower bound hides rows old enough for Challenge to
  // sweep away.
  return Listing("p.state = 'pending' AND p.created_at < ? AND p.created_at >= ?", "p.created_at ASC", "expired",
                 {now - kTTL, now - kPendingKeepSeconds});
}

Result<std::vector<PairingRequest>> Store::ApprovedIdentities() {
  return Listing("p.state = 'approved'", "p.decided_at DESC", "approved", {});
}

// ---------------------------------------------------------------- groups

Result<bool> Store::GroupSeen(const Target& t, const std::string& title) {
  const double now = Now();
  const std::string acct = Acct(t.AccountID);
  const std::string trimmed(base::TrimSpace(title));
  auto w = db_->Exec(
      "INSERT INTO channel_groups (channel, account_id, chat_id, chat_type, title, allowed, first_seen, last_seen, "
      "msg_count) VALUES (?, ?, ?, ?, ?, 0, ?, ?, 1) ON CONFLICT(channel, account_id, chat_id) DO UPDATE SET "
      "last_seen = excluded.last_seen, msg_count = msg_count + 1, "
      "title = CASE WHEN excluded.title = '' THEN title ELSE excluded.title END",
      t.Channel, acct, t.ChatID, t.ChatType, trimmed, now, now);
  if (!w) return base::Fail(w.error());
  auto row = db_->QueryRow("SELECT msg_count FROM channel_groups WHERE channel = ? AND account_id = ? AND chat_id = ?",
                           t.Channel, acct, t.ChatID);
  if (!row) return base::Fail(row.error());
  return *row && (*row)->Int(0) == 1;
}

bool Store::GroupAllowed(const std::string& channel, const std::string& account, const std::string& chat_id) {
  auto row = db_->QueryRow("SELECT allowed FROM channel_groups WHERE channel = ? AND account_id = ? AND chat_id = ?",
                           channel, Acct(account), chat_id);
  // A group must have a row with allowed set to 1; an unknown group or a failed query means not
  // allowed.
  return row && *row && (*row)->Int(0) == 1;
}

Status Store::SetGroupAllowed(const std::string& channel, const std::string& account, const std::string& raw_chat,
                              bool allowed) {
  const std::string chat(base::TrimSpace(raw_chat));
  if (chat.empty()) return base::Fail("a group needs a chat id");
  const double now = Now();
  // Works for a group that has not written yet by creating its row with a message count of 0. For
  // a known group only the decision changes. Setting decided_at, for a refusal as well, is what
  // shields the choice from ImportAllowedGroups.
  auto w = db_->Exec(
      "INSERT INTO channel_groups (channel, account_id, chat_id, chat_type, title, allowed, first_seen, last_seen, "
      "msg_count, decided_at) VALUES (?, ?, ?, 'group', '', ?, ?, ?, 0, ?) ON CONFLICT(channel, account_id, chat_id) "
      "DO UPDATE SET allowed = excluded.allowed, decided_at = excluded.decided_at",
      channel, Acct(account), chat, allowed, now, now, now);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

Status Store::ImportAllowedGroups(const std::string& channel, const std::string& account,
                                  const std::vector<std::string>& chat_ids) {
  const std::string acct = Acct(account);
  for (const auto& raw : chat_ids) {
    const std::string chat(base::TrimSpace(raw));
    if (chat.empty()) continue;
    const double now = Now();
    // The WHERE on the update limits it to undecided groups. A group merely seen, with decided_at
    // 0, becomes allowed, while one refused earlier stays refused, so the import can be repeated
    // without undoing decisions.
    auto w = db_->Exec(
        "INSERT INTO channel_groups (channel, account_id, chat_id, chat_type, title, allowed, first_seen, last_seen, "
        "msg_count, decided_at) VALUES (?, ?, ?, 'group', '', 1, ?, ?, 0, ?) ON CONFLICT(channel, account_id, chat_id) "
        "DO UPDATE SET allowed = 1, decided_at = excluded.decided_at WHERE decided_at = 0",
        channel, acct, chat, now, now, now);
    // Each group is written on its own, so those before a failure stay imported.
    if (!w) return base::Fail(w.error());
  }
  return base::Ok();
}

Result<std::vector<Group>> Store::Groups(const std::string& channel, const std::string& account) {
  auto rows = db_->Query(
      "SELECT channel, account_id, chat_id, chat_type, title, allowed, decided_at, first_seen, last_seen, msg_count "
      "FROM channel_groups WHERE channel = ? AND account_id = ? ORDER BY last_seen DESC LIMIT 500",
      channel, Acct(account));
  if (!rows) return base::Fail(rows.error());
  std::vector<Group> out;
  for (const auto& r : *rows) {
    // The stored decision time is reduced to a yes or no, which separates a refused group from one
    // still waiting for a decision.
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5) == 1, r.Real(6) != 0, r.Real(7),
                   r.Real(8), r.Int(9)});
  }
  return out;
}

Status Store::ForgetGroup(const std::string& channel, const std::string& account, const std::string& chat_id) {
  // The decision disappears with the row, so the group's next message counts as its first and an
  // import may allow it again.
  auto w = db_->Exec("DELETE FROM channel_groups WHERE channel = ? AND account_id = ? AND chat_id = ?", channel,
                     Acct(account), chat_id);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

// ---------------------------------------------------------------- per-chat preferences

Status Store::SetConvModel(const std::string& channel, const std::string& account, const std::string& chat_id,
                           const std::string& raw_model) {
  const std::string model(base::TrimSpace(raw_model));
  Result<sql::ExecResult> w;
  if (model.empty()) {
    w = db_->Exec("DELETE FROM channel_conv_prefs WHERE channel = ? AND account_id = ? AND chat_id = ?", channel,
                  Acct(account), chat_id);
  } else {
    // On an existing row only the model and the time change, so toggles and window set earlier for
    // this chat survive.
    w = db_->Exec(
        "INSERT INTO channel_conv_prefs (channel, account_id, chat_id, model, updated_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(channel, account_id, chat_id) DO UPDATE SET model = excluded.model, updated_at = "
        "excluded.updated_at",
        channel, Acct(account), chat_id, model, Now());
  }
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

std::string Store::ConvModel(const std::string& channel, const std::string& account, const std::string& chat_id) {
  auto row = db_->QueryRow("SELECT model FROM channel_conv_prefs WHERE channel = ? AND account_id = ? AND chat_id = ?",
                           channel, Acct(account), chat_id);
  // Empty also when the row exists only because a toggle or window was set, since those inserts
  // store an empty model.
  return row && *row ? (*row)->Text(0) : std::string();
}

Status Store::SetConvToggle(const std::string& channel, const std::string& account, const std::string& chat_id,
                            const std::string& name, const std::string& value) {
  // The column comes from this fixed list, never from the caller's text.
  static const std::map<std::string, std::string> kColumns = {
      {"tools", "tools"}, {"delegate", "delegate"}, {"think", "think"}};
  auto col = kColumns.find(name);
  if (col == kColumns.end()) return base::Failf("unknown toggle {}", base::QuoteGo(name));
  // An empty value is accepted and puts the column back to its default, the same as never having
  // been set.
  if (value != "" && value != "on" && value != "off") return base::Fail("toggle value must be on or off");
  // A column name cannot be bound as a parameter, so it is joined into the text from the fixed
  // map. Only that column and the time are updated, which leaves the model and other toggles
  // intact. Now() comes before value because updated_at precedes the toggle column.
  auto w = db_->Exec("INSERT INTO channel_conv_prefs (channel, account_id, chat_id, model, updated_at, " + col->second +
                         ") VALUES (?, ?, ?, '', ?, ?) ON CONFLICT(channel, account_id, chat_id) DO UPDATE SET " +
                         col->second + " = excluded." + col->second + ", updated_at = excluded.updated_at",
                     channel, Acct(account), chat_id, Now(), value);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

ConvToggles Store::ConvTogglesFor(const std::string& channel, const std::string& account, const std::string& chat_id) {
  auto row = db_->QueryRow(
      "SELECT tools, delegate, think, history_window FROM channel_conv_prefs WHERE channel = ? AND account_id = ? AND "
      "chat_id = ?",
      channel, Acct(account), chat_id);
  // A chat without preferences and a failed query both give default toggles, so callers need no
  // error path.
  if (!row || !*row) return {};
  return {(*row)->Text(0), (*row)->Text(1), (*row)->Text(2), (*row)->Text(3)};
}

Status Store::SetConvWindow(const std::string& channel, const std::string& account, const std::string& chat_id,
                            const std::string& window) {
  // The window is kept as the text given, and an empty one equals the column default.
  // ConvTogglesFor returns it along with the toggles.
  auto w = db_->Exec(
      "INSERT INTO channel_conv_prefs (channel, account_id, chat_id, model, updated_at, history_window) VALUES (?, ?, "
      "?, '', ?, ?) ON CONFLICT(channel, account_id, chat_id) DO UPDATE SET history_window = excluded.history_window, "
      "updated_at = excluded.updated_at",
      channel, Acct(account), chat_id, Now(), window);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

}  // namespace tovrani::channels
