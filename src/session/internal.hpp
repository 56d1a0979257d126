#pragma once
// Helpers shared by the store's source files; not part of the package's interface.
#include <string>
#include <string_view>

#include "base/sqlite.hpp"
#include "session/session.hpp"

namespace tovrani::session::detail {

namespace sql = base::sqlite;

// The most heap bytes the kept histories (Store::History) hold together: within it they stay
// as sessions grow; a session longer than all of it is read whole at each use.
inline constexpr std::size_t kKeptHistoryBytes = 16u << 20;

inline base::Error NotOpen() { return base::Error("session store: no database handle"); }

// The columns of a session-list row, in the order ScanSession reads them.
inline constexpr std::string_view kSessionCols =
    "id, title, started_at, last_active_at, model_ref, message_count, summary_model, "
    "history_summary, history_pair_count, history_summary_model";

inline Session ScanSession(const sql::Row& r) {
  Session s;
  s.ID = r.Text(0);
  s.Title = r.Text(1);
  s.StartedAt = r.Real(2);
  s.LastActiveAt = r.Real(3);
  s.ModelRef = r.Text(4);
  s.MessageCount = r.Int(5);
  s.SummaryModel = r.Text(6);
  s.HistorySummary = r.Text(7);
  s.HistoryPairCount = r.Int(8);
  s.HistorySummaryModel = r.Text(9);
  return s;
}

// The twelve message columns, in the order ScanMessage reads them.
inline constexpr std::string_view kMessageCols =
    "id, session_id, role, content, thinking, created_at, seq, model, provider, harness, "
    "native_session_id, run_id";

inline Message ScanMessage(const sql::Row& r) {
  Message m;
  m.ID = r.Text(0);
  m.SessionID = r.Text(1);
  m.Role = r.Text(2);
  m.Content = r.Text(3);
  m.Thinking = r.Text(4);
  m.CreatedAt = r.Real(5);
  m.Seq = r.Int(6);
  m.Model = r.Text(7);
  m.Provider = r.Text(8);
  m.Harness = r.Text(9);
  m.NativeSessionID = r.Text(10);
  m.RunID = r.Text(11);
  return m;
}

// The message columns but the session, for statements of one session, in the order
// ReadMessage reads them from column 0 on; m is the statement's alias of session_messages.
inline constexpr std::string_view kSessionMessageCols =
    "m.id, m.role, m.content, m.thinking, m.created_at, m.seq, m.model, m.provider, m.harness, "
    "m.native_session_id, m.run_id";
inline constexpr int kSessionMessageColCount = 11;

// A row of kSessionMessageCols read in place, each string built once; the session is the one
// the statement selected, not read back from every row. A NULL seq reads as 0.
inline void ReadMessage(const sql::Cursor& r, std::string_view session_id, Message& m) {
  m.ID.assign(r.Str(0));
  m.SessionID.assign(session_id);
  m.Role.assign(r.Str(1));
  m.Content.assign(r.Str(2));
  m.Thinking.assign(r.Str(3));
  m.CreatedAt = r.Real(4);
  m.Seq = r.Int(5);
  m.Model.assign(r.Str(6));
  m.Provider.assign(r.Str(7));
  m.Harness.assign(r.Str(8));
  m.NativeSessionID.assign(r.Str(9));
  m.RunID.assign(r.Str(10));
}

// Appends a message inside tx: a missing session is made (empty title and model, made active)
// and the message takes its number in its own insert. When the session was made here and the
// append fails, the session stays and failed takes the error.
Status AppendMessage(sql::Tx& tx, std::string_view session_id, std::string_view message_id, std::string_view role,
                     std::string_view content, std::string_view thinking, const MessageAttr& attr, Status& failed);

// A SQL statement with the column list spliced in; the pieces are constants of this package.
inline std::string WithCols(std::string_view before, std::string_view cols, std::string_view after) {
  std::string s;
  s.reserve(before.size() + cols.size() + after.size());
  s.append(before).append(cols).append(after);
  return s;
}

}  // namespace tovrani::session::detail
