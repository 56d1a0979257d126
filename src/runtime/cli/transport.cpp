// The conversation transport: what a CLI turn sends, and what the native session holds after.
#include "runtime/cli/transport.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/strings.hpp"

namespace tovrani::runtime::cli {
namespace {

using runtime::Message;

// Shorter than kSummaryPrefix on purpose: a system message that begins with this counts as a
// summary, while the longer text, colon included, is what gets cut off. kSummaryPrefix must keep
// beginning with this mark, or the summaries it introduces would be read as system prompts.
constexpr std::string_view kSummaryMark = "Earlier conversation summary";
constexpr std::string_view kSummaryPrefix = "Earlier conversation summary for this session:";

constexpr std::string_view kFreshOpening =
    "You are joining an ongoing Tovrani chat. Here is the conversation so far — continue it.\n\n";
constexpr std::string_view kResumedOpening =
    "Continuing our Tovrani chat. Another model handled the exchange below while you were away; pick up from "
    "there.\n\n";
constexpr std::string_view kSummaryHeading = "Conversation so far (summary):\n";
// Goes out only when the resumed session was given a summary with another covers id; that older
// text stays in its context, so the new prompt has to overrule it.
constexpr std::string_view kReplacementNote =
    "This REPLACES the earlier summary you were given in this conversation — it already includes everything that "
    "one covered, plus what has happened since. Disregard the earlier one and use only this.\n\n";
constexpr std::string_view kDigestNote =
    "This summary is a digest, not the record. The full conversation is still stored — call session_recall to pull "
    "back any earlier exchange you need verbatim (a decision, a name, a number, a constraint) instead of guessing or "
    "asking the user to repeat themselves.\n\n";

bool isSummary(const Message& m) { return m.Role == "system" && base::HasPrefix(m.Content, kSummaryMark); }

// A conversation as the transport reads it.
struct Reading {
  std::string system;  // the system prompt's text
  // The prompt's identity for change detection; stays empty without a system prompt.
  std::string digest;
  bool has_summary = false;
  // Trimmed text without its prefix; with several summaries the last one wins.
  std::string summary;
  std::vector<Message> transcript;    // everything but the system prompt
  std::vector<Message> conversation;  // the non-system messages
};

// Only the first system message that is no summary becomes the system prompt. Later ones stay in
// the transcript, so a flattened prompt shows them as "System:", but handoffs are built from the
// conversation and leave them out.
Reading read(const std::vector<Message>& messages) {
  Reading r;
  std::optional<std::size_t> sys;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (!sys && m.Role == "system" && !base::HasPrefix(m.Content, kSummaryMark)) {
      sys = i;
      r.system = m.Content;
      // Identity, when set, replaces the text in the digest: the text may then vary without ending
      // the native session, and a new Identity ends it even if the text is the same.
      r.digest = systemDigest(m.Identity.empty() ? m.Content : m.Identity);
      continue;
    }
    r.transcript.push_back(m);
    if (isSummary(m)) {
      std::string_view text = m.Content;
      if (base::HasPrefix(text, kSummaryPrefix)) text.remove_prefix(kSummaryPrefix.size());
      r.summary = std::string(base::TrimSpace(text));
      r.has_summary = true;
    }
    // Sent counts and checkpoint positions are indexes into this list, so system messages must
    // stay out of it.
    if (m.Role != "system") r.conversation.push_back(m);
  }
  return r;
}

// The position (from 0) of the first message with this id, if any.
std::optional<std::size_t> indexOf(const std::vector<Message>& ms, std::string_view id) {
  // Messages may have no id; without this check an absent covers id or checkpoint would match the
  // first of them.
  if (id.empty()) return std::nullopt;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].ID == id) return i;
  }
  return std::nullopt;
}

// Messages sent for a new handoff of j messages: those the summary covers are not resent.
int64_t newHandoffSent(const Reading& r, const std::vector<Message>& earlier, const std::string& covers) {
  // With u1, a1, u2, a2 earlier, u3 new and a summary covering a1, j is 5 and k is 1, so 3
  // messages are sent. The summary itself is not counted.
  auto j = static_cast<int64_t>(r.conversation.size());
  if (r.has_summary) {
    if (auto k = indexOf(earlier, covers)) return j - static_cast<int64_t>(*k + 1);
  }
  return j;
}

// The lone message as the flattened transcript, or a fresh handoff of the earlier conversation.
Decision flattenOrNewHandoff(const Reading& r, const std::vector<Message>& earlier, const std::string& new_message,
                             const std::string& covers) {
  Decision d;
  // A lone message has nothing before it to hand off. The transcript may still hold a summary,
  // which then counts as sent: a summary and one user message give 2.
  if (r.conversation.size() == 1) {
    d.prompt = flattenTranscript(r.transcript);
    d.mode = "flatten";
    d.sent = static_cast<int64_t>(r.transcript.size());
  } else {
    d.prompt = handoffPrompt(r.has_summary ? r.summary : "", earlier, new_message, true, covers, false);
    d.mode = "new-handoff";
    d.sent = newHandoffSent(r, earlier, covers);
  }
  return d;
}

// The resumed session's entry point after an aligned checkpoint at position d.
Decision resumeAfter(const Reading& r, const cliSession& entry, std::size_t d, const std::string& key,
                     const std::string& covers, sessionTable& table) {
  // d is how many conversation messages the session is taken to have, so also the index of the
  // first unseen one. It must not exceed conv.size() - 1, or the gap's range would run backwards;
  // promptForSession keeps to that.
  const auto& conv = r.conversation;
  const std::string& new_message = conv.back().Content;
  std::vector<Message> gap(conv.begin() + static_cast<std::ptrdiff_t>(d), conv.end() - 1);
  // An answer right after the checkpoint is taken as the session's own, since the sent count
  // covers a turn's input and not its reply. With 4 sent of u1, a1, u2, a2, a3, u4 the gap is just
  // a3, and nothing is left after this.
  if (!gap.empty() && gap.front().Role == "assistant") gap.erase(gap.begin());

  Decision out;
  out.resumeID = entry.id;
  // True for an empty gap as well, which is the plain next turn: only the new message goes out. A
  // summary is neither sent nor noted on this path.
  if (std::all_of(gap.begin(), gap.end(), [](const Message& m) { return m.Role == "user"; })) {
    std::string prompt;
    for (const auto& m : gap) prompt += m.Content + "\n\n";
    prompt += new_message;
    out.prompt = std::string(base::TrimSpace(prompt));
    out.mode = "resume-delta";
    out.reason = "continuation";
    out.sent = static_cast<int64_t>(gap.size()) + 1;
    return out;
  }
  // The gap holds answers the native session did not write: a handoff into it.
  bool include = r.has_summary, replaces = false;
  // Both ids are needed to compare summaries. If either is empty, the summary is sent without the
  // replacement note.
  if (r.has_summary && !covers.empty() && !entry.summaryID.empty()) {
    if (entry.summaryID == covers) {
      include = false;  // sent already, and so are the messages it covers
      if (auto k = indexOf(gap, covers)) gap.erase(gap.begin(), gap.begin() + static_cast<std::ptrdiff_t>(*k + 1));
    } else {
      replaces = true;
    }
  }
  // Takes table.mu, which is not recursive, so it must not be held here; entry is the caller's
  // copy.
  if (include) noteSummarySent(key, covers, true, table);
  auto gap_size = static_cast<int64_t>(gap.size());
  if (include) {
    // Mirrors the messages handoffPrompt skips, so that the count matches the text; the two must
    // change together.
    if (auto k = indexOf(gap, covers)) gap_size -= static_cast<int64_t>(*k + 1);
  }
  out.prompt = handoffPrompt(include ? r.summary : "", gap, new_message, false, covers, replaces);
  out.mode = "resume-handoff";
  out.reason = "gap_after_checkpoint";
  out.sent = gap_size + 1;
  return out;
}

}  // namespace

// Never deleted, so a thread still running at process exit does not meet a destroyed mutex. One
// table per harness keeps the same session key apart in each.
sessionTable& claudeSessions() {
  static sessionTable* t = new sessionTable();  // a package table: lives as long as the process
  return *t;
}

sessionTable& codexSessions() {
  static sessionTable* t = new sessionTable();
  return *t;
}

// SentChars is the prompt's size in bytes, so a non-ASCII character counts more than once.
runtime::Event transportEvent(const Decision& d) {
  runtime::Event ev;
  ev.Kind = "transport";
  ev.Detail = d.mode;
  ev.Reason = d.reason;
  ev.SentChars = static_cast<int64_t>(d.prompt.size());
  ev.SentMsgs = d.sent;
  ev.SentPrompt = d.prompt;
  return ev;
}

std::string systemDigest(std::string_view text) {
  if (text.empty()) return "";
  return base::Sha256Hex(text).substr(0, 16);
}

std::string flattenTranscript(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    std::string_view label = m.Role == "system" ? "System" : m.Role == "assistant" ? "Assistant" : "User";
    out += std::string(label) + ": " + m.Content + "\n\n";
  }
  return std::string(base::TrimSpace(out));
}

// Covered messages are skipped only when there is a summary to stand for them and its covers id is
// among the messages; with an unknown id the summary and all the messages go out together.
std::string handoffPrompt(std::string_view summary, const std::vector<Message>& messages, std::string_view new_message,
                          bool fresh, std::string_view summary_covers_id, bool replaces) {
  std::string out(fresh ? kFreshOpening : kResumedOpening);
  std::size_t from = 0;
  if (!summary.empty()) {
    out += std::string(kSummaryHeading) + std::string(summary) + "\n\n";
    if (replaces) out += kReplacementNote;
    out += kDigestNote;
    if (auto k = indexOf(messages, summary_covers_id)) from = *k + 1;
  }
  for (std::size_t i = from; i < messages.size(); ++i) {
    out += std::string(messages[i].Role == "assistant" ? "Assistant" : "User") + ": " + messages[i].Content + "\n\n";
  }
  out += "New message:\n" + std::string(new_message);
  return std::string(base::TrimSpace(out));
}

// May create an entry that has no native id yet; lookup treats such an entry as no session.
void noteSystemHash(const std::string& key, const std::string& digest, sessionTable& table) {
  if (key.empty()) return;
  std::lock_guard lk(table.mu);
  table.entries[key].systemHash = digest;
}

void noteSummarySent(const std::string& key, const std::string& covers, bool present, sessionTable& table) {
  if (key.empty()) return;
  std::lock_guard lk(table.mu);
  auto& e = table.entries[key];
  if (present) e.summaryID = covers;
}

const HostHooks* hostOf(const Config& cfg) { return cfg.Agents ? &cfg.Agents->host : nullptr; }

// The entry is copied out under the lock, and the hook runs without it, so a slow store does not
// block other sessions.
std::optional<cliSession> lookup(const std::string& key, const std::string& harness, sessionTable& table,
                                 const HostHooks* host) {
  std::optional<cliSession> entry;
  {
    std::lock_guard lk(table.mu);
    if (auto it = table.entries.find(key); it != table.entries.end()) entry = it->second;
  }
  const auto& hook = host ? host->Lookup : nullptr;
  // The store is asked unless memory is trusted and already has a native id. If it has no binding,
  // the entry from memory is still used below.
  if ((!(host && host->TrustMemory) || !entry || entry->id.empty()) && hook && !key.empty()) {
    if (auto stored = hook(key, harness); stored && !stored->NativeID.empty()) {
      // The binding supplies no summary id or system hash, so both are carried over from memory.
      // Otherwise a store lookup would forget which summary was sent and hide a changed system
      // prompt.
      cliSession s{stored->NativeID, stored->Sent, stored->Checkpoint, entry ? entry->summaryID : "",
                   entry ? entry->systemHash : ""};
      std::lock_guard lk(table.mu);
      table.entries[key] = s;
      return s;
    }
  }
  if (entry && !entry->id.empty()) return entry;
  return std::nullopt;
}

namespace {

// A conversation that cannot resume anything (no key, or it does not end with the user): the
// whole transcript, flattened.
std::optional<Decision> flattenedWhole(const Reading& r, const std::string& key, const std::string& covers,
                                       sessionTable& table) {
  const auto& conv = r.conversation;
  // After nullopt the callers rely on a non-empty key and a conversation that ends with a user
  // message; their conv.back() and conv.end() - 1 need that.
  if (!key.empty() && !conv.empty() && conv.back().Role == "user") return std::nullopt;
  Decision d;
  d.reason = key.empty() ? "no_session_key" : !conv.empty() ? "last_message_not_user" : "no_user_turn";
  if (r.has_summary) noteSummarySent(key, covers, true, table);
  noteSystemHash(key, r.digest, table);
  d.prompt = flattenTranscript(r.transcript);
  d.mode = "flatten";
  d.sent = static_cast<int64_t>(r.transcript.size());
  d.system = r.system;
  return d;
}

// A new native session that is given the whole context.
Decision newSession(const Reading& r, const std::string& key, const std::string& covers, sessionTable& table) {
  const auto& conv = r.conversation;
  const std::vector<Message> earlier(conv.begin(), conv.end() - 1);
  if (r.has_summary) noteSummarySent(key, covers, true, table);
  Decision d = flattenOrNewHandoff(r, earlier, conv.back().Content, covers);
  d.reason = d.mode == "flatten" ? "first_turn" : "harness_never_saw_thread";
  return d;
}

}  // namespace

// Never reads the held entry, and leaves its old native id in place; finishTurnForSession replaces
// or removes that after the turn.
Decision freshSession(const std::string& key, const std::vector<Message>& messages, const std::string& covers,
                      sessionTable& table) {
  const Reading r = read(messages);
  if (auto whole = flattenedWhole(r, key, covers, table)) return *whole;
  noteSystemHash(key, r.digest, table);
  Decision d = newSession(r, key, covers, table);
  d.system = r.system;
  return d;
}

Decision promptForSession(const std::string& key, const std::string& harness, const std::vector<Message>& messages,
                          const std::string& covers, sessionTable& table, const HostHooks* host) {
  const Reading r = read(messages);
  if (auto whole = flattenedWhole(r, key, covers, table)) return *whole;
  const auto& conv = r.conversation;
  const std::string new_message = conv.back().Content;
  const std::vector<Message> earlier(conv.begin(), conv.end() - 1);
  const std::size_t j = conv.size();
  // Must come before noteSystemHash: this copy keeps the old digest, which the next check compares
  // with the new one.
  const auto entry = lookup(key, harness, table, host);

  Decision d;
  // An empty held hash means none is known, which is not a change. A real change starts a new
  // session even where the checkpoint would align, as resumeID stays empty.
  if (entry && !entry->systemHash.empty() && entry->systemHash != r.digest) {
    if (r.has_summary) noteSummarySent(key, covers, true, table);
    noteSystemHash(key, r.digest, table);
    d = flattenOrNewHandoff(r, earlier, new_message, covers);
    d.reason = "system_prompt_changed";
  } else {
    noteSystemHash(key, r.digest, table);
    std::optional<std::size_t> aligned_at;
    // A checkpoint id takes precedence over the count, and one that is not found does not fall
    // back to it. With a1 at index 1, two messages count as seen.
    if (entry && !entry->lastSeenID.empty()) {
      if (auto k = indexOf(earlier, entry->lastSeenID)) aligned_at = *k + 1;
    } else if (entry && entry->sent < static_cast<int64_t>(j)) {
      // A negative count is raised to 0 first, since the cast would turn it into a huge position.
      aligned_at = static_cast<std::size_t>(std::max<int64_t>(entry->sent, 0));
    }
    if (entry && aligned_at) {
      d = resumeAfter(r, *entry, *aligned_at, key, covers, table);
    } else {
      d = newSession(r, key, covers, table);
      if (entry) d.reason = "checkpoint_misaligned";
    }
  }
  d.system = r.system;
  return d;
}

void finishTurnForSession(const std::string& key, const std::string& harness, const std::vector<Message>& messages,
                          const std::string& native_id, bool succeeded, bool cancelled, sessionTable& table,
                          const HostHooks* host) {
  if (key.empty()) return;
  int64_t count = 0;
  std::string last_id;
  for (const auto& m : messages) {
    if (m.Role == "system") continue;
    ++count;
    if (!m.ID.empty()) last_id = m.ID;
  }
  // A cancelled turn leaves the binding as it was, so the next turn can resume it, unless memory
  // is trusted.
  if (!succeeded && cancelled && !(host && host->TrustMemory)) return;
  const HostHooks hooks = host ? *host : HostHooks{};
  // A turn that succeeded but gave no native id leaves nothing to resume, so it is forgotten like
  // a failed one.
  if (!succeeded || native_id.empty()) {
    {
      std::lock_guard lk(table.mu);
      table.entries.erase(key);
    }
    if (hooks.Drop) hooks.Drop(key, harness);
    return;
  }
  {
    std::lock_guard lk(table.mu);
    cliSession& e = table.entries[key];
    std::string checkpoint = e.id == native_id ? e.lastSeenID : last_id;
    // The new value is built in full before it is assigned, so the summary id and hash read from e
    // survive.
    e = cliSession{native_id, count, checkpoint, e.summaryID, e.systemHash};
  }
  // Save, like Drop above, runs after the lock is released, so a hook may use this table itself.
  if (hooks.Save) hooks.Save(key, harness, native_id, count);
}

}  // namespace tovrani::runtime::cli
