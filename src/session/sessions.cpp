// Sessions, agent sessions and messages.
#include <string>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "session/internal.hpp"
#include "session/session.hpp"

namespace tovrani::session {

using namespace detail;

namespace {

// Counted in code points, not bytes, so a title of 60 two-byte characters takes 120 bytes.
constexpr std::size_t kTitleChars = 60;

// The first n code points of s (invalid bytes read as U+FFFD, as a title is shown as text).
std::string FirstChars(std::string_view s, std::size_t n) {
  // Cleaning comes first so that the loop below can rely on well-formed UTF-8, and the byte
  // offsets it finds belong to the cleaned copy, not to s.
  std::string valid = base::ToValidUTF8(s);
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx; a byte of another form starts a new code point,
    // so only those are counted.
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80) {
      // The cut is made where code point n + 1 starts, which keeps the trailing bytes of code
      // point n. With n = 60 and 100 two-byte characters, it happens at i = 120.
      if (count == n) return valid.substr(0, i);
      ++count;
    }
  }
  return valid;
}

// Starts with AND, so it has to follow a WHERE condition. The lengths 14 and 12 are those of the
// two literals and must change with them, or the comparison would let the run and invocation
// sessions through.
constexpr std::string_view kAgentChatFilter =
    " AND substr(id, 1, 14) <> 's-agent-sched-' AND substr(id, 1, 12) <> 's-agent-inv-'";

// Takes a Querier so that it can run on the database itself or inside a caller's transaction. An
// id that already exists is ignored: the old row keeps its title, model and origin, and the call
// still succeeds. It leaves active_session alone, so making an agent session does not switch the
// human chat.
Status InsertAgentSession(sql::Querier& q, std::string_view id, std::string_view agent_id, std::string_view title,
                          std::string_view model_ref, std::string_view origin_session_id,
                          std::string_view origin_message_id) {
  double now = Now();
  auto r = q.Exec(
      "INSERT OR IGNORE INTO sessions (id, title, started_at, last_active_at, model_ref, "
      "message_count, agent_id, origin_session_id, origin_message_id) "
      "VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?)",
      id, title, now, now, model_ref, agent_id, origin_session_id, origin_message_id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace

std::string TitleOf(std::string_view first_message) { return FirstChars(first_message, kTitleChars); }

// ---- Human chats and the active session

Status Store::Create(std::string_view id, std::string_view title, std::string_view model_ref) {
  // Creating an id that exists changes neither its title nor its model, but the session still
  // becomes the active one through SetActive, which also renews last_active_at.
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  auto r = db_->Exec(
      "INSERT OR IGNORE INTO sessions (id, title, started_at, last_active_at, model_ref, message_count) "
      "VALUES (?, ?, ?, ?, ?, 0)",
      id, title, now, now, model_ref);
  if (!r) return base::Fail(r.error());
  return SetActive(id);
}

// The id is not checked against sessions. An unknown one is stored as the active id and the update
// of last_active_at matches no row, which is no error; Active then answers with an empty string.
Status Store::SetActive(std::string_view id) {
  if (!db_) return base::Fail(NotOpen());
  // One transaction, as each chat message sets it.
  return db_->WithTx([&](sql::Tx& tx) -> Status {
    // The table holds one row, with the key 1, so a second call replaces the id instead of adding
    // a row.
    auto r = tx.Exec(
        "INSERT INTO active_session (singleton, session_id) VALUES (1, ?) "
        "ON CONFLICT(singleton) DO UPDATE SET session_id = excluded.session_id",
        id);
    if (!r) return base::Fail(r.error());
    r = tx.Exec("UPDATE sessions SET last_active_at = ? WHERE id = ?", Now(), id);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
}

// The join drops an active id whose session is gone. An empty result therefore stands for no
// active session, a dangling id, a failed query or a store that is not open.
std::string Store::Active() {
  if (!db_) return "";
  auto row = db_->QueryRow(
      "SELECT a.session_id FROM active_session a JOIN sessions s ON s.id = a.session_id "
      "WHERE a.singleton = 1");
  if (!row || !*row) return "";
  return (*row)->Text(0);
}

// Best effort: a failed update is dropped, and last_active_at stays as it was, so a change of
// model does not reorder the sessions.
void Store::TouchModel(std::string_view id, std::string_view model_ref) {
  if (!db_) return;
  // Read first: a turn on the session's own model takes no write lock.
  if (ModelRef(id) == model_ref) return;
  (void)db_->Exec("UPDATE sessions SET model_ref = ? WHERE id = ?", model_ref, id);
}

// An unknown session, a failed query and a session stored without a model all read as an empty
// string, so callers can't tell them apart here.
std::string Store::ModelRef(std::string_view id) {
  if (!db_) return "";
  auto row = db_->QueryRow("SELECT model_ref FROM sessions WHERE id = ?", id);
  if (!row || !*row) return "";
  return (*row)->Text(0);
}

// An unknown id updates no row and still succeeds.
Status Store::Rename(std::string_view id, std::string_view title) {
  if (!db_) return base::Fail(NotOpen());
  auto r = db_->Exec("UPDATE sessions SET title = ? WHERE id = ?", title, id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Replaces the title only while it still starts with the 13 characters of the attachment marker,
// so a title set by Rename or taken from message text stays. Success does not tell whether a row
// was changed.
Status Store::RetitleFromAttachment(std::string_view id, std::string_view title) {
  if (!db_) return base::Fail(NotOpen());
  auto r =
      db_->Exec("UPDATE sessions SET title = ? WHERE id = ? AND substr(title, 1, 13) = '[Attachment: '", title, id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// An unknown id is no error. The steps are separate statements, as SQLite refuses to run VACUUM
// inside a transaction; the checkpoint follows it because in WAL mode the rebuilt pages go to the
// log first.
Status Store::Delete(std::string_view id) {
  if (!db_) return base::Fail(NotOpen());
  // The foreign keys take the session's messages, runs (and their events), summary
  // versions, compaction jobs, harness events, snapshots and bindings with it.
  auto r = db_->Exec("DELETE FROM sessions WHERE id = ?", id);
  if (!r) return base::Fail(r.error());
  // No cascade is relied on for the active id: it is cleared by hand, and only if it names this
  // session.
  r = db_->Exec("DELETE FROM active_session WHERE session_id = ?", id);
  if (!r) return base::Fail(r.error());
  // Give the space back; a failure here leaves a larger file, nothing else.
  if (db_->Exec("VACUUM")) (void)db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return base::Ok();
}

// ---- Agent sessions

Status Store::CreateAgentSession(std::string_view id, std::string_view agent_id, std::string_view title,
                                 std::string_view model_ref, std::string_view origin_session_id,
                                 std::string_view origin_message_id) {
  // Checked before the database, so a missing agent id gives the same message whether or not the
  // store is open.
  if (agent_id.empty()) {
    return base::Fail("CreateAgentSession requires an agent id — use Create for human chats");
  }
  if (!db_) return base::Fail(NotOpen());
  return InsertAgentSession(*db_, id, agent_id, title, model_ref, origin_session_id, origin_message_id);
}

// Returns the agent's most recently active chat, or makes one and fills it from the older thread.
// The copy runs after the transaction has committed, since AddMessageAttr opens a transaction of
// its own for each message.
Result<std::string> Store::EnsureAgentSession(std::string_view agent_id) {
  if (agent_id.empty()) return base::Fail("EnsureAgentSession requires an agent id");
  if (!db_) return base::Fail(NotOpen());
  // Looking for the agent's chat and making its first one share one write transaction, so
  // callers racing for an agent without chats (threads, or another process) get one session.
  static const std::string newest = std::string("SELECT id FROM sessions WHERE agent_id = ?") +
                                    std::string(kAgentChatFilter) + " ORDER BY last_active_at DESC LIMIT 1";
  std::string id;
  bool created = false;
  auto st = db_->WithTx([&](sql::Tx& tx) -> Status {
    auto row = tx.QueryRow(newest, agent_id);
    if (!row) return base::Fail(row.error());
    if (*row) {
      id = (*row)->Text(0);
      return base::Ok();
    }
    // The time in nanoseconds sets a new chat apart from earlier ones of the same agent, so a
    // deleted chat's id is not taken up again.
    id = std::string(kAgentSessionPrefix) + std::string(agent_id) + "-" + std::to_string(base::NowUnixNano());
    created = true;
    // The agent id is passed twice: the second one is the title. As the title is not empty, the
    // first user message will not replace it.
    return InsertAgentSession(tx, id, agent_id, agent_id, "", "", "");
  });
  if (!st) return base::Fail(st.error());
  // A caller that found an existing chat stops here; only the one that made the session looks at
  // the older thread.
  if (!created) return id;

  // The agent's older direct-message thread is copied once, into its first session.
  int64_t migrated = 0;
  if (auto row = db_->QueryRow("SELECT COUNT(*) FROM dm_migrations WHERE agent_id = ?", agent_id); row && *row) {
    migrated = (*row)->Int(0);
  }
  // The mark in dm_migrations is kept by agent, not by session, so deleting the first chat does
  // not cause a second copy into the next one.
  if (migrated == 0) {
    if (auto msgs = DMMessages(agent_id)) {
      for (const auto& m : *msgs) {
        // Scheduled messages are left out before they take a number, so the copies are numbered
        // without gaps. The session already exists at this point, so adding to it does not make it
        // the active chat.
        if (m.Origin == "scheduled") continue;
        (void)AddMessageAttr(id, std::string(kDMCopyPrefix) + m.ID, m.Role, m.Content, "", {});
      }
    }
    (void)db_->Exec("INSERT OR REPLACE INTO dm_migrations (agent_id, session_id, migrated_at) VALUES (?, ?, ?)",
                    agent_id, id, Now());
  }
  return id;
}

// Unlike EnsureAgentSession, this makes nothing: an agent without chats gives an empty string,
// which is a success and not an error.
Result<std::string> Store::CurrentAgentSession(std::string_view agent_id) {
  if (agent_id.empty()) return base::Fail("CurrentAgentSession requires an agent id");
  auto list = ListForAgent(agent_id, 1);
  if (!list) return base::Fail(list.error());
  if (list->empty()) return std::string();
  return list->front().ID;
}

Result<std::vector<Session>> Store::ListForAgent(std::string_view agent_id, int limit) {
  if (agent_id.empty()) return base::Fail("ListForAgent requires an agent id");
  if (!db_) return base::Fail(NotOpen());
  // A limit out of range falls back to 100 and is not clamped, so 501 gives at most 100 rows while
  // 500 gives up to 500.
  if (limit < 1 || limit > 500) limit = 100;
  static const std::string q = WithCols("SELECT ", kSessionCols,
                                        std::string(" FROM sessions WHERE agent_id = ?") +
                                            std::string(kAgentChatFilter) + " ORDER BY last_active_at DESC LIMIT ?");
  auto rows = db_->Query(q, agent_id, limit);
  if (!rows) return base::Fail(rows.error());
  std::vector<Session> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ScanSession(r));
  return out;
}

// An empty result means that the session exists without an agent; an unknown session is reported
// as ErrNoRows instead.
Result<std::string> Store::SessionAgent(std::string_view session_id) {
  if (!db_) return base::Fail(NotOpen());
  auto row = db_->QueryRow("SELECT COALESCE(agent_id, '') FROM sessions WHERE id = ?", session_id);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNoRows());
  return (*row)->Text(0);
}

// The id follows from the agent id alone, for example s-agent-sched-bob for bob, so an agent has
// one run session and it is found without a query.
std::string Store::AgentRunSessionID(std::string_view agent_id) {
  return std::string(kAgentRunSessionPrefix) + std::string(agent_id);
}

// Can be called before each run: if the session is there, the insert is ignored and the same id
// comes back.
Result<std::string> Store::EnsureAgentRunSession(std::string_view agent_id) {
  if (agent_id.empty()) return base::Fail("EnsureAgentRunSession requires an agent id");
  std::string id = AgentRunSessionID(agent_id);
  if (auto st = CreateAgentSession(id, agent_id, "Scheduled runs — " + std::string(agent_id), "", "", ""); !st) {
    return base::Fail(st.error());
  }
  return id;
}

Result<int64_t> Store::PruneAgentRunSession(std::string_view agent_id, int keep) {
  if (agent_id.empty()) return base::Fail("PruneAgentRunSession requires an agent id");
  // Zero or less means no pruning, not removing everything.
  if (keep <= 0) return int64_t{0};
  if (!db_) return base::Fail(NotOpen());
  std::string sid = AgentRunSessionID(agent_id);
  int64_t removed = 0;
  auto st = db_->WithTx([&](sql::Tx& tx) -> Status {
    // The inner query picks the highest numbers to keep. With messages 1 to 50 and keep at 40 it
    // deletes 1 to 10, and 11 to 50 keep their numbers. The session id is needed in both places,
    // as numbers repeat between sessions.
    auto r = tx.Exec(
        "DELETE FROM session_messages WHERE session_id = ? AND seq NOT IN ("
        "SELECT seq FROM session_messages WHERE session_id = ? ORDER BY seq DESC LIMIT ?)",
        sid, sid, keep);
    if (!r) return base::Fail(r.error());
    removed = r->changes;
    if (removed > 0) {
      // Recounted in the same transaction as the deletion, so message_count and the rows agree for
      // other readers.
      r = tx.Exec(
          "UPDATE sessions SET message_count = "
          "(SELECT COUNT(*) FROM session_messages WHERE session_id = ?) WHERE id = ?",
          sid, sid);
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return removed;
}

// Removes the whole run session, not just its messages; EnsureAgentRunSession makes it again, with
// numbers starting at 1. The count is read first because the rows go with the session. An agent
// that has not run yet gives 0.
Result<int64_t> Store::ResetAgentRunMemory(std::string_view agent_id) {
  if (agent_id.empty()) return base::Fail("ResetAgentRunMemory requires an agent id");
  if (!db_) return base::Fail(NotOpen());
  std::string sid = AgentRunSessionID(agent_id);
  auto row = db_->QueryRow("SELECT COUNT(*) FROM session_messages WHERE session_id = ?", sid);
  if (!row) return base::Fail(row.error());
  int64_t count = *row ? (*row)->Int(0) : 0;
  if (auto st = Delete(sid); !st) return base::Fail(st.error());
  return count;
}

// Oldest first, with rowid settling equal times, so that copies are numbered in the order of the
// thread. A NULL origin reads as empty and so does not count as scheduled.
Result<std::vector<DMMessage>> Store::DMMessages(std::string_view agent_id) {
  if (!db_) return base::Fail(NotOpen());
  auto rows = db_->Query(
      "SELECT id, agent_id, role, content, COALESCE(origin, ''), created_at FROM dm_messages "
      "WHERE agent_id = ? ORDER BY created_at, rowid",
      agent_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<DMMessage> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Filled by position: the order of the selected columns must match the order of the fields in
    // DMMessage.
    out.push_back(DMMessage{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Real(5)});
  }
  return out;
}

// ---- Messages

Status Store::AddMessage(std::string_view session_id, std::string_view message_id, std::string_view role,
                         std::string_view content, std::string_view thinking) {
  return AddMessageAttr(session_id, message_id, role, content, thinking, {});
}

// Errors leave in two ways. A returned error fails the whole transaction. An error put in failed
// comes with an Ok return, so that the transaction commits the new session without the message;
// the caller has to look at both.
Status detail::AppendMessage(sql::Tx& tx, std::string_view session_id, std::string_view message_id,
                             std::string_view role, std::string_view content, std::string_view thinking,
                             const MessageAttr& attr, Status& failed) {
  const std::string title = role == "user" ? TitleOf(content) : std::string();
  const double now = Now();
  auto made = tx.Exec(
      "INSERT OR IGNORE INTO sessions (id, title, started_at, last_active_at, model_ref, message_count) "
      "VALUES (?, '', ?, ?, '', 0)",
      session_id, now, now);
  if (!made) return base::Fail(made.error());
  // The ignored insert reports no change for an existing session, so this tells whether the row
  // was made here. Only a new session is made active; adding to an old one does not switch chats.
  const bool created = made->changes > 0;
  if (created) {
    auto r = tx.Exec(
        "INSERT INTO active_session (singleton, session_id) VALUES (1, ?) "
        "ON CONFLICT(singleton) DO UPDATE SET session_id = excluded.session_id",
        session_id);
    if (!r) return base::Fail(r.error());
    // A failed append keeps the new session, as the separate Create of a first message did.
    if (auto sp = tx.Exec("SAVEPOINT add_message"); !sp) return base::Fail(sp.error());
  }
  // With an existing session the error goes straight back. With a new one the work since the
  // savepoint is undone first; if even that fails, the original error is returned and the session
  // is not kept.
  auto fail = [&](const base::Error& e) -> Status {
    if (!created) return base::Fail(e);
    if (auto rb = tx.Exec("ROLLBACK TO add_message"); !rb) return base::Fail(e);
    failed = base::Fail(e);
    return base::Ok();
  };
  // The next number is the highest plus one, not the count plus one: after pruning 50 messages to
  // 40 the next is 51, where the count would give 41, which is taken. An empty session starts at
  // 1. The numbered parameters let the session id be used twice.
  auto r = tx.Exec(
      "INSERT INTO session_messages (id, session_id, role, content, thinking, created_at, seq, "
      "model, provider, harness, native_session_id, run_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "(SELECT COALESCE(MAX(seq), 0) + 1 FROM session_messages WHERE session_id = ?2), "
      "?7, ?8, ?9, ?10, ?11)",
      message_id, session_id, role, content, thinking, now, attr.Model, attr.Provider, attr.Harness,
      attr.NativeSessionID, attr.RunID);
  if (!r) return fail(r.error());
  // Only a user message fills a title, and only while it is empty, so a chat opened by an
  // assistant message gets its title from the first user message after it.
  r = tx.Exec(
      "UPDATE sessions SET message_count = COALESCE(message_count, 0) + 1, last_active_at = ?1, "
      "title = CASE WHEN COALESCE(title, '') = '' AND ?2 = 'user' THEN ?3 ELSE title END "
      "WHERE id = ?4",
      now, role, title, session_id);
  if (!r) return fail(r.error());
  return base::Ok();
}

Status Store::AddMessageAttr(std::string_view session_id, std::string_view message_id, std::string_view role,
                             std::string_view content, std::string_view thinking, const MessageAttr& attr) {
  if (!db_) return base::Fail(NotOpen());
  // One write transaction: a missing session is made here (as Create would: empty title and
  // model, made active) and the message takes its number in its own insert.
  Status failed = base::Ok();
  auto st = db_->WithTx([&](sql::Tx& tx) -> Status {
    return AppendMessage(tx, session_id, message_id, role, content, thinking, attr, failed);
  });
  // The transaction's own error comes first. Once it has committed, failed may still hold the
  // error of a first message whose session was kept.
  if (!st) return wrote(st);
  return wrote(failed);
}

// Numbers start at 1, so 0 is free to mean that the message was not found or could not be read.
int64_t Store::SeqOf(std::string_view session_id, std::string_view message_id) {
  if (!db_) return 0;
  auto row = db_->QueryRow("SELECT seq FROM session_messages WHERE session_id = ? AND id = ?", session_id, message_id);
  if (!row || !*row) return 0;
  return (*row)->Int(0);
}

}  // namespace tovrani::session
