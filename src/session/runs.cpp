// Runs, their event journals and the traces assembled from them.
#include <algorithm>
#include <iterator>
#include <string>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "session/internal.hpp"
#include "session/session.hpp"

namespace tovrani::session {

using namespace detail;

namespace {

// Stored as the error_text of the runs that ReconcileOrphanedRuns closes. The runs test compares
// the exact text, so a change here must be made there too.
constexpr std::string_view kOrphanedRunError = "interrupted — server restarted mid-turn";

// Starting from Json::array() makes an empty list come out as [] and not as null. SessionTraceFor
// binds the marshalled result as the parameter that json_each unpacks.
Json JsonArray(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  return arr;
}

// Nesting beyond this is refused, as the JSON parser refuses it.
constexpr std::size_t kMaxDepth = 10000;

// Checks that text is one JSON value and writes it to out without insignificant white space,
// with "<", ">", "&" and U+2028/U+2029 inside strings escaped as the system's JSON writer
// escapes them. Everything else is kept byte for byte: key order, duplicate keys, number
// forms ("2.50", 1e400, integers of any length). Iterative, so deep nesting cannot exhaust
// the stack. False when the text is not JSON.
class Compactor {
 public:
  // Keeps a view of the input and a reference to the output, so both must outlive the object. They
  // must not share storage, because Run clears the output before it reads.
  Compactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  // The outer loop reads values and the inner loop deals with what follows one. For {"a": [1, 2]}
  // Value opens "{" and reads the key, opens "[", then reads 1; the inner loop takes the comma and
  // breaks out for 2; then it closes "]" and "}" in turn and finds the stack empty. On false the
  // output holds whatever was written so far, so the caller must discard it.
  bool Run() {
    out_.clear();
    out_.reserve(in_.size());
    Space();
    for (;;) {
      const Step step = Value();
      if (step == Step::kFail) return false;
      if (step == Step::kOpened) continue;  // the container's first value comes next
      // After a value: close finished containers, or move to the next member.
      for (;;) {
        Space();
        // With no container open the document is complete, so the input must end here. For "1 2"
        // the space is skipped, i_ stands on the 2, and the text is refused.
        if (stack_.empty()) return i_ == in_.size();
        if (i_ >= in_.size()) return false;
        const char open = stack_.back();
        const char c = in_[i_];
        // The closing character must match the innermost open container. In "[1}" the "}" is not
        // the "]" looked for and not a comma either, so the next check refuses it.
        if (c == (open == '{' ? '}' : ']')) {
          out_.push_back(c);
          ++i_;
          stack_.pop_back();
          // A closed container is itself a finished value of the one around it, so the same checks
          // run again for the parent.
          continue;
        }
        if (c != ',') return false;
        out_.push_back(',');
        ++i_;
        Space();
        // In an object a comma must be followed by a key. In an array it must be followed by a
        // value: "[1,]" goes back to Value, which finds "]" and fails in Number.
        if (open == '{' && !Key()) return false;
        break;
      }
    }
  }

 private:
  // kValue means a complete value was written, kOpened that a non-empty container now waits on the
  // stack for its first value, kFail that the text is not acceptable JSON.
  enum class Step { kFail, kValue, kOpened };

  // One value, or the opening of a non-empty container (left on the stack, its first key
  // read), after which the caller reads the container's first value.
  Step Value() {
    if (i_ >= in_.size()) return Step::kFail;
    const char c = in_[i_];
    if (c == '{' || c == '[') {
      // stack_ holds the containers already open, so 10000 nested ones pass and the next is
      // refused. The test comes before the look for an empty container, so an empty one at that
      // depth is refused too.
      if (stack_.size() >= kMaxDepth) return Step::kFail;
      out_.push_back(c);
      ++i_;
      Space();
      const char close = c == '{' ? '}' : ']';
      // An empty container is finished at once and does not go on the stack. This is also the one
      // place where a closing character may directly follow the opening one.
      if (i_ < in_.size() && in_[i_] == close) {
        out_.push_back(close);
        ++i_;
        return Step::kValue;
      }
      stack_.push_back(c);
      if (c == '{' && !Key()) return Step::kFail;
      return Step::kOpened;
    }
    bool ok = false;
    if (c == '"') {
      ok = String();
    } else if (c == 't') {
      ok = Literal("true");
    } else if (c == 'f') {
      ok = Literal("false");
    } else if (c == 'n') {
      ok = Literal("null");
    } else {
      // What matches no other form ends here, stray characters included; Number refuses anything
      // that does not start like a number.
      ok = Number();
    }
    return ok ? Step::kValue : Step::kFail;
  }

  // Reads a member's name, the colon and the white space around it, leaving i_ at the value. The
  // quote is tested first because String takes the current byte to be the opening quote without
  // looking.
  bool Key() {
    if (i_ >= in_.size() || in_[i_] != '"' || !String()) return false;
    Space();
    if (i_ >= in_.size() || in_[i_] != ':') return false;
    out_.push_back(':');
    ++i_;
    Space();
    return true;
  }

  void Space() {
    while (i_ < in_.size() && (in_[i_] == ' ' || in_[i_] == '\t' || in_[i_] == '\n' || in_[i_] == '\r')) ++i_;
  }

  bool Literal(std::string_view word) {
    // Near the end of the input substr yields fewer characters, so "tru" compares unequal to
    // "true" without a read past the end.
    if (in_.substr(i_, word.size()) != word) return false;
    out_.append(word);
    i_ += word.size();
    return true;
  }

  // Moves past a run of digits and tells whether there was at least one. It writes nothing; Number
  // copies the whole slice once the form has been checked.
  bool Digits() {
    std::size_t start = i_;
    while (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // Checks the JSON number form without converting, so size and precision do not matter. "-0.0E-2"
  // passes as sign, "0", ".0" and "E-2", and is copied as written.
  bool Number() {
    std::size_t start = i_;
    if (i_ < in_.size() && in_[i_] == '-') ++i_;
    // A leading zero stands alone. Of "01" just the "0" is taken here, and Run then refuses the
    // text because the 1 is neither a comma nor the end.
    if (i_ < in_.size() && in_[i_] == '0') {
      ++i_;
    } else if (i_ >= in_.size() || in_[i_] < '1' || in_[i_] > '9' || !Digits()) {
      return false;
    }
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      // A dot needs a digit after it, so "1." fails; the same holds for the exponent below, so
      // "1e" fails.
      if (!Digits()) return false;
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    out_.append(in_.substr(start, i_ - start));
    return true;
  }

  static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // Expects i_ on the opening quote and leaves it just past the closing one. Output is written as
  // the bytes are read, so a string that fails halfway leaves its start in out_.
  bool String() {
    out_.push_back('"');
    ++i_;
    while (i_ < in_.size()) {
      const char c = in_[i_];
      if (c == '"') {
        out_.push_back('"');
        ++i_;
        return true;
      }
      // Raw control characters are not allowed inside a JSON string. The cast matters where char
      // is signed: without it the bytes of non-ASCII UTF-8 text would be negative and be refused
      // here.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= in_.size()) return false;
        const char e = in_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > in_.size()) return false;
          for (std::size_t k = 2; k < 6; ++k) {
            if (!IsHex(in_[i_ + k])) return false;
          }
          out_.append(in_.substr(i_, 6));
          i_ += 6;
          continue;
        }
        // These eight characters are the single-letter escapes JSON knows; "\x" is refused. The
        // pair is copied together, so an escaped quote cannot be taken for the end of the string.
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        out_.append(in_.substr(i_, 2));
        i_ += 2;
        continue;
      }
      // Outside strings these three characters cannot occur in valid JSON, so escaping them here
      // covers the whole text.
      if (c == '<') {
        out_.append("\\u003c");
      } else if (c == '>') {
        out_.append("\\u003e");
      } else if (c == '&') {
        out_.append("\\u0026");
      } else if (c == '\xE2' && i_ + 2 < in_.size() && in_[i_ + 1] == '\x80' &&
                 (in_[i_ + 2] == '\xA8' || in_[i_ + 2] == '\xA9')) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so three input bytes become one
        // six-character escape. Other characters that begin with E2 fall through and are copied
        // byte by byte.
        out_.append(in_[i_ + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i_ += 3;
        continue;
      } else {
        out_.push_back(c);
      }
      ++i_;
    }
    // The input ended before the closing quote.
    return false;
  }

  std::string_view in_;
  std::string& out_;
  // Offset of the next unread byte; it only moves forward.
  std::size_t i_ = 0;
  // The opening characters of the containers still open, innermost last. Its size is the nesting
  // depth, and its top decides whether a key is due after a comma and which character closes.
  std::vector<char> stack_;
};

// The payload of a trace event: the stored text when it is JSON, else "{}".
std::string TracePayload(std::string_view stored) {
  std::string out;
  // A failed run may leave a partial text in out, so it is replaced as a whole.
  if (!Compactor(stored, out).Run()) out = "{}";
  return out;
}

}  // namespace

// Builds the trace as a JSON value with parsed payloads. Marshal below goes another way and places
// the payload text itself, which keeps number forms and key order that a parsed value need not
// keep.
Json ToJson(const RunTrace& t) {
  Json events = Json::array();
  for (const auto& ev : t.Events) {
    Json payload = Json::object();
    // A payload that does not parse shows as the empty object, so one bad event does not spoil the
    // trace.
    if (auto parsed = base::json::Parse(ev.Payload)) payload = std::move(*parsed);
    events.push_back(
        Json{{"seq", ev.Seq}, {"type", ev.Type}, {"created_at", ev.CreatedAt}, {"payload", std::move(payload)}});
  }
  return Json{{"run_id", t.RunID},
              {"status", t.Status},
              {"created_at", t.CreatedAt},
              {"error", t.Error},
              {"user_message_id", t.UserMessageID},
              {"assistant_message_id", t.AssistantMessageID},
              {"events", std::move(events)}};
}

// Converts the whole trace, events included, for one lookup and returns the member by value. Code
// that reads many members does better to call ToJson once. A name that is not a member gives null.
Json RunTrace::operator[](std::string_view key) const { return ToJson(*this)[std::string(key)]; }

namespace {

// Keys in sorted order, as the JSON writer puts a map's; a payload is stored JSON text.
base::json::Object TraceRecord(const RunTrace& t) {
  std::vector<base::json::Object> events;
  events.reserve(t.Events.size());
  for (const auto& ev : t.Events) {
    base::json::Object e;
    // AddEncoded takes the payload as finished JSON text. An empty one would leave "payload": with
    // no value and break the document, hence the "{}".
    e.Add("created_at", ev.CreatedAt)
        .AddEncoded("payload", ev.Payload.empty() ? std::string("{}") : ev.Payload)
        .Add("seq", ev.Seq)
        .Add("type", ev.Type);
    events.push_back(std::move(e));
  }
  base::json::Object o;
  o.Add("assistant_message_id", t.AssistantMessageID)
      .Add("created_at", t.CreatedAt)
      .Add("error", t.Error)
      .Add("events", std::move(events))
      .Add("run_id", t.RunID)
      .Add("status", t.Status)
      .Add("user_message_id", t.UserMessageID);
  return o;
}

}  // namespace

std::string Marshal(const RunTrace& t) { return TraceRecord(t).Marshal(); }

std::vector<base::json::Object> TraceRecords(const std::vector<RunTrace>& traces) {
  std::vector<base::json::Object> list;
  list.reserve(traces.size());
  for (const auto& t : traces) list.push_back(TraceRecord(t));
  return list;
}

std::string Marshal(const std::vector<RunTrace>& traces) { return base::json::Marshal(TraceRecords(traces)); }

// Takes the outcome of a store write and keeps the health record: a failure is remembered for
// WriteError, while a success clears it and writes the finishes queued by FinishRunLater. Writers
// here pass their result through it, and the caller gets that same result back whatever becomes of
// the queued finishes.
Status Store::wrote(Status st) {
  std::vector<Health::Finish> due;
  {
    std::lock_guard lk(health_->mu);
    // A refused run id wrote nothing: it says nothing about the store.
    if (!st && base::Is(st.error(), ErrRunExists())) return st;
    if (!st) {
      health_->error = st.error().Message();
      return st;
    }
    health_->error.clear();
    // The queue is emptied under the lock and worked off after it is released, so the lock is not
    // held during database writes and two threads cannot take the same entry.
    due.swap(health_->pending);
  }
  for (const auto& f : due) {
    // The status condition keeps a late finish from overwriting a run that was ended some other
    // way in the meantime. The statement goes straight to the database, since going through wrote
    // would call it again from within itself.
    auto r = db_->Exec(
        "UPDATE chat_runs SET status = ?, error_text = ?, updated_at = ?, completed_at = ? "
        "WHERE id = ? AND status = 'running'",
        f.status, f.error_text, Now(), Now(), f.run_id);
    // A finish that fails again goes back in the queue for the next successful write, and
    // WriteError reports it although the write that led here succeeded.
    if (!r) {
      std::lock_guard lk(health_->mu);
      health_->pending.push_back(f);
      health_->error = r.error().Message();
    }
  }
  return st;
}

// Queues the finish in memory without touching the database. It is written when a later write
// passes through wrote with success; until then the run still counts as running.
void Store::FinishRunLater(std::string_view run_id, std::string_view status, std::string_view error_text) {
  std::lock_guard lk(health_->mu);
  health_->pending.push_back({std::string(run_id), std::string(status), std::string(error_text)});
}

// Empty when the last recorded write succeeded. The message is copied under the lock, so the
// caller's string does not change with later writes.
std::string Store::WriteError() const {
  std::lock_guard lk(health_->mu);
  return health_->error;
}

// Returns the session's model after the start: the one given in t, or the one already stored when
// t.ModelRef is empty. A failure in any step rolls back the whole transaction, so the order of
// steps below does not show outside.
Result<std::string> Store::BeginTurn(const TurnStart& t) {
  if (!db_) return base::Fail(NotOpen());
  const double now = Now();
  const std::string title = TitleOf(t.Content);
  std::string model_ref;
  auto st = wrote(db_->WithTx([&](sql::Tx& tx) -> Status {
    auto made = tx.Exec(
        "INSERT OR IGNORE INTO sessions (id, title, started_at, last_active_at, model_ref, message_count) "
        "VALUES (?, '', ?, ?, '', 0)",
        t.SessionID, now, now);
    if (!made) return base::Fail(made.error());
    // A session made just now becomes the active one without being asked; for an existing session
    // MakeActive decides. The table has a single row, singleton = 1, which the conflict clause
    // overwrites.
    if (made->changes > 0 || t.MakeActive) {
      auto r = tx.Exec(
          "INSERT INTO active_session (singleton, session_id) VALUES (1, ?) "
          "ON CONFLICT(singleton) DO UPDATE SET session_id = excluded.session_id",
          t.SessionID);
      if (!r) return base::Fail(r.error());
    }
    auto run = tx.Exec(
        "INSERT INTO chat_runs (id, session_id, status, user_message_id, "
        "assistant_message_id, error_text, created_at, updated_at, completed_at, client_source) "
        "VALUES (?, ?, 'running', ?, NULL, '', ?, ?, NULL, ?) ON CONFLICT(id) DO NOTHING",
        t.RunID, t.SessionID, t.MessageID, now, now, t.ClientSource);
    if (!run) return base::Fail(run.error());
    // The conflict clause turns a reused id into zero changes instead of an SQL error. Failing
    // here undoes the session row and the active session written above.
    if (run->changes == 0) return base::Fail(base::Wrap(t.RunID, ErrRunExists()));
    // The message takes its number inside the insert: the session's highest seq plus 1, so 1 in a
    // new session.
    auto msg = tx.Exec(
        "INSERT INTO session_messages (id, session_id, role, content, thinking, created_at, seq, "
        "model, provider, harness, native_session_id, run_id) VALUES (?1, ?2, 'user', ?3, '', ?4, "
        "(SELECT COALESCE(MAX(seq), 0) + 1 FROM session_messages WHERE session_id = ?2), '', '', '', '', '')",
        t.MessageID, t.SessionID, t.Content, now);
    if (!msg) return base::Fail(msg.error());
    // The title is set just while it is still empty, so later turns do not rename the session.
    // RETURNING hands back the model as stored, which saves a second query.
    auto upd = tx.QueryRow(
        "UPDATE sessions SET message_count = COALESCE(message_count, 0) + 1, last_active_at = ?1, "
        "title = CASE WHEN COALESCE(title, '') = '' THEN ?2 ELSE title END, "
        "model_ref = CASE WHEN ?3 = '' THEN model_ref ELSE ?3 END WHERE id = ?4 RETURNING model_ref",
        now, title, t.ModelRef, t.SessionID);
    if (!upd) return base::Fail(upd.error());
    if (*upd) model_ref = (*upd)->Text(0);
    return base::Ok();
  }));
  if (!st) return std::unexpected(st.error());
  return model_ref;
}

// Stores a run without a message, a title or a change of the active session, which BeginTurn does
// take care of. The two inserts are separate writes, so a session row made here stays even when
// the run id is then refused.
Status Store::StartRun(std::string_view run_id, std::string_view session_id, std::string_view user_message_id,
                       std::string_view client_source) {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  // A run may be stored before its session's first message (the gateway's early write).
  auto made = db_->Exec(
      "INSERT OR IGNORE INTO sessions (id, title, started_at, last_active_at, model_ref, message_count) "
      "VALUES (?, '', ?, ?, '', 0)",
      session_id, now, now);
  if (!made) return base::Fail(made.error());
  auto r = db_->Exec(
      "INSERT INTO chat_runs (id, session_id, status, user_message_id, "
      "assistant_message_id, error_text, created_at, updated_at, completed_at, client_source) "
      "VALUES (?, ?, 'running', ?, NULL, '', ?, ?, NULL, ?) ON CONFLICT(id) DO NOTHING",
      run_id, session_id, user_message_id, now, now, client_source);
  if (!r) return base::Fail(r.error());
  // An existing run keeps its row and its events.
  if (r->changes == 0) return base::Fail(base::Wrap(std::string(run_id), ErrRunExists()));
  return base::Ok();
}

// True when the run was running and has now been closed; false when it had already ended or does
// not exist. The status test is part of the update, so of two callers one gets true.
Result<bool> Store::AbortStaleRun(std::string_view run_id, std::string_view error_text) {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  auto r = db_->Exec(
      "UPDATE chat_runs SET status = 'aborted', assistant_message_id = '', error_text = ?, updated_at = ?, "
      "completed_at = ? WHERE id = ? AND status = 'running'",
      error_text, now, now, run_id);
  if (!r) return base::Fail(r.error());
  return r->changes > 0;
}

// Sets the end state whatever the current status, so a second call overwrites the first. An
// unknown run id changes no row and still succeeds. The result goes through wrote, so a success
// also brings queued finishes to the database.
Status Store::FinishRun(std::string_view run_id, std::string_view status, std::string_view assistant_message_id,
                        std::string_view error_text) {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  auto r = db_->Exec(
      "UPDATE chat_runs SET status = ?, assistant_message_id = ?, error_text = ?, "
      "updated_at = ?, completed_at = ? WHERE id = ?",
      status, assistant_message_id, error_text, now, now, run_id);
  if (!r) return wrote(base::Fail(r.error()));
  return wrote(base::Ok());
}

// Closes the running rows of every session and returns how many there were. It cannot tell a
// leftover from a live run, so it belongs before new runs are started on the database.
Result<int64_t> Store::ReconcileOrphanedRuns() {
  if (!db_) return base::Fail(NotOpen());
  double now = Now();
  auto r = db_->Exec(
      "UPDATE chat_runs SET status = 'aborted', error_text = ?, updated_at = ?, completed_at = ? "
      "WHERE status = 'running'",
      kOrphanedRunError, now, now);
  if (!r) return base::Fail(r.error());
  return r->changes;
}

// The newest running run of the session; rowid settles the order of runs with the same created_at.
// A failed read gives no value either, just like a session without a running run.
std::optional<std::string> Store::ActiveRun(std::string_view session_id) {
  if (!db_) return std::nullopt;
  auto row = db_->QueryRow(
      "SELECT id FROM chat_runs WHERE session_id = ? AND status = 'running' "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1",
      session_id);
  if (!row || !*row) return std::nullopt;
  return (*row)->Text(0);
}

namespace {

// One journalled event in tx: its number is taken in the insert itself, the run's highest plus
// 1, at least 1.
Status InsertRunEvent(sql::Tx& tx, std::string_view run_id, std::string_view type, std::string_view payload,
                      double at) {
  auto r = tx.Exec(
      "INSERT INTO chat_run_events (run_id, seq, type, payload_json, created_at) VALUES (?1, "
      "MAX(1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_run_events WHERE run_id = ?1)), ?2, ?3, ?4)",
      run_id, type, payload, at);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The events in order, with the run's last activity. strict: the first event that cannot be
// written fails the whole; otherwise such an event is left out (a run that does not exist) and
// the others are written.
Status InsertRunEvents(sql::Tx& tx, std::string_view run_id, const std::vector<std::string_view>& types,
                       const std::vector<std::string_view>& payloads, const std::vector<double>& times, bool strict) {
  // Time of the last event that was written. It stays 0 when none was, and then the run's
  // updated_at is left alone.
  double last = 0;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (auto st = InsertRunEvent(tx, run_id, types[i], payloads[i], times[i]); !st) {
      if (strict) return st;
      continue;
    }
    last = times[i];
  }
  if (last > 0) (void)tx.Exec("UPDATE chat_runs SET updated_at = ?1 WHERE id = ?2", last, run_id);
  return base::Ok();
}

}  // namespace

// Journals one event, or adds it to the run's held list when HoldRunEvents was called for it. The
// time is taken on entry, so a held event keeps the moment it happened and not that of the later
// write. A write failure reaches the caller through WriteError alone.
void Store::AppendRunEvent(std::string_view run_id, std::string_view type, std::string_view payload_json) {
  if (!db_) return;
  double now = Now();
  std::string_view payload = payload_json.empty() ? std::string_view("{}") : payload_json;
  {
    std::lock_guard lk(held_->mu);
    for (auto& [run, events] : held_->runs) {
      if (run != run_id) continue;
      events.push_back({std::string(type), std::string(payload), now});
      return;
    }
  }
  (void)wrote(
      db_->WithTx([&](sql::Tx& tx) -> Status { return InsertRunEvents(tx, run_id, {type}, {payload}, {now}, true); }));
}

// From here on AppendRunEvent keeps this run's events in memory until FlushRunEvents or FinishTurn
// takes them. Holding a run twice changes nothing and keeps what was already collected.
void Store::HoldRunEvents(std::string_view run_id) {
  std::lock_guard lk(held_->mu);
  for (const auto& [run, events] : held_->runs) {
    if (run == run_id) return;
  }
  held_->runs.emplace_back(std::string(run_id), std::vector<Held::Event>{});
}

// Hands the collected events to the caller and clears them from the list. With stop the run's
// entry goes too, so its next event is written directly; without it the empty entry remains and
// the run stays held. A run that is not held gives an empty list.
std::vector<Store::Held::Event> Store::takeHeld(std::string_view run_id, bool stop) {
  std::lock_guard lk(held_->mu);
  for (auto it = held_->runs.begin(); it != held_->runs.end(); ++it) {
    if (it->first != run_id) continue;
    auto events = std::move(it->second);
    if (stop) {
      held_->runs.erase(it);
    } else {
      it->second.clear();
    }
    return events;
  }
  return {};
}

// Undoes a takeHeld after a failed write. When the entry has been removed it is made again, so the
// run is held once more.
void Store::putBackHeld(std::string_view run_id, std::vector<Held::Event> events) {
  if (events.empty()) return;
  std::lock_guard lk(held_->mu);
  auto it = std::find_if(held_->runs.begin(), held_->runs.end(), [&](const auto& r) { return r.first == run_id; });
  if (it == held_->runs.end())
    it = held_->runs.emplace(held_->runs.end(), std::string(run_id), std::vector<Held::Event>{});
  auto& kept = it->second;
  // The returned events go to the front: those in the list arrived after them, and the order of
  // the list becomes the order of the seq numbers.
  kept.insert(kept.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

namespace {

// Splits events into the three parallel lists that InsertRunEvents takes; index i in each belongs
// to the same event. The text is held as views, so the events must outlive the batch and must not
// be moved or changed while it is in use.
struct Batch {
  std::vector<std::string_view> types, payloads;
  std::vector<double> times;
  template <class Events>
  explicit Batch(const Events& events) {
    for (const auto& e : events) {
      types.push_back(e.type);
      payloads.push_back(e.payload);
      times.push_back(e.at);
    }
  }
};

}  // namespace

// Ends the hold and writes what was collected in one transaction. Without a database the events
// are dropped.
void Store::FlushRunEvents(std::string_view run_id) {
  if (!db_) {
    (void)takeHeld(run_id, true);
    return;
  }
  {
    std::lock_guard lk(held_->mu);
    auto it = std::find_if(held_->runs.begin(), held_->runs.end(), [&](const auto& r) { return r.first == run_id; });
    if (it == held_->runs.end()) return;
    // Nothing was collected, so ending the hold is enough and no transaction is needed.
    if (it->second.empty()) {
      held_->runs.erase(it);
      return;
    }
  }
  // Taken inside the transaction: an event another thread adds meanwhile is written after these.
  (void)wrote(db_->WithTx([&](sql::Tx& tx) -> Status {
    auto events = takeHeld(run_id, true);
    Batch b(events);
    return InsertRunEvents(tx, run_id, b.types, b.payloads, b.times, false);
  }));
}

// Order inside the transaction: the answer, the run's final state, the held events, then the
// closing event, which therefore gets the highest number. Without an AnswerID no message is
// stored.
Status Store::FinishTurn(const TurnEnd& t) {
  if (!db_) return base::Fail(NotOpen());
  std::vector<Held::Event> events;
  Status failed = base::Ok();
  auto st = db_->WithTx([&](sql::Tx& tx) -> Status {
    if (!t.AnswerID.empty()) {
      // AppendMessage can report a failure in two ways, by its result and through failed. Either
      // one must leave the lambda as an error, or the run would be closed without its answer.
      if (auto a = AppendMessage(tx, t.SessionID, t.AnswerID, "assistant", t.Answer, t.Thinking, t.Attr, failed); !a)
        return a;
      if (!failed) return failed;
    }
    const double now = Now();
    auto r = tx.Exec(
        "UPDATE chat_runs SET status = ?, assistant_message_id = ?, error_text = ?, "
        "updated_at = ?, completed_at = ? WHERE id = ?",
        t.Status, t.AnswerID, t.ErrorText, now, now, t.RunID);
    if (!r) return base::Fail(r.error());
    // Taken as late as possible: when the answer cannot be stored the held list has not been
    // touched. The variable lives outside the lambda so that the events can be put back if the
    // transaction fails after this point.
    events = takeHeld(t.RunID, true);
    Batch b(events);
    if (!t.EventType.empty()) {
      b.types.push_back(t.EventType);
      b.payloads.push_back(t.EventPayload.empty() ? std::string_view("{}") : std::string_view(t.EventPayload));
      b.times.push_back(now);
    }
    // As each event's own write, one that cannot be kept is dropped, never the turn's end.
    (void)InsertRunEvents(tx, t.RunID, b.types, b.payloads, b.times, false);
    return base::Ok();
  });
  if (!st) {
    // Nothing of the end was written: the held events wait for the caller's next write.
    putBackHeld(t.RunID, std::move(events));
    return wrote(st);
  }
  return wrote(st);
}

// A turn's stored context names the session rows it replayed instead of copying their text
// ("content_stored", with "content_tail" for what the turn added); a reader gets the text back.
std::string Store::withStoredRows(std::string payload) const {
  // Spares most payloads the parsing. A match elsewhere in the text does no harm, as the members
  // are examined below.
  if (payload.find("\"content_stored\"") == std::string::npos) return payload;
  auto obj = base::json::ParseObject(payload);
  if (!obj) return payload;
  auto it = obj->find("messages_full");
  if (it == obj->end() || !it->is_array()) return payload;
  for (auto& m : *it) {
    // An entry with id "m-1", content_stored true and content_tail "!" whose row reads "hi" gets
    // the content "hi!" and loses both marks. Entries without the mark stay as they are.
    if (!m.is_object() || !m.value("content_stored", false)) continue;
    auto row = db_->QueryRow("SELECT content FROM session_messages WHERE id = ?", m.value("id", std::string()));
    if (!row || !*row) continue;  // a row gone since keeps its mark
    m["content"] = (*row)->Text(0) + m.value("content_tail", std::string());
    m.erase("content_stored");
    m.erase("content_tail");
  }
  return base::json::Marshal(*obj);
}

Result<std::vector<Json>> Store::RunEvents(std::string_view run_id) {
  if (!db_) return base::Fail(NotOpen());
  auto rows = db_->Query(
      "SELECT run_id, seq, type, payload_json, created_at FROM chat_run_events "
      "WHERE run_id = ? ORDER BY seq",
      run_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<Json> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(Json{{"run_id", r.Text(0)},
                       {"seq", r.Int(1)},
                       {"type", r.Text(2)},
                       {"payload_json", withStoredRows(r.Text(3))},
                       {"created_at", r.Real(4)}});
  }
  return out;
}

// Tells a failed read from an absent event: the latter is ErrNoRows. Without a database the result
// is an empty text, not an error.
Result<std::string> Store::RunEventPayload(std::string_view run_id, int64_t seq) {
  if (!db_) return std::string();
  auto row = db_->QueryRow("SELECT payload_json FROM chat_run_events WHERE run_id = ? AND seq = ?", run_id, seq);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNoRows());
  return withStoredRows((*row)->Text(0));
}

// Reads the runs first, newest first, and then the events of each. The where_sql text becomes part
// of the statement, so it must be fixed text with values passed in args, in the order of its
// placeholders.
Result<std::vector<RunTrace>> Store::buildTraces(std::string_view where_sql, const std::vector<sql::Value>& args,
                                                 int limit) {
  std::string q =
      "SELECT id, status, created_at, COALESCE(error_text, ''), COALESCE(user_message_id, ''), "
      "COALESCE(assistant_message_id, '') FROM chat_runs WHERE ";
  q.append(where_sql).append(" ORDER BY created_at DESC LIMIT ?");
  std::vector<sql::Value> all = args;
  // The limit goes last because its placeholder ends the statement.
  all.push_back(sql::Arg(limit));
  std::vector<RunTrace> out;
  auto st = db_->EachArgs(q, all, [&](const sql::Cursor& r) -> Status {
    out.push_back(RunTrace{r.Text(0), r.Text(1), r.Real(2), r.Text(3), r.Text(4), r.Text(5), {}});
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  static const std::string events_q =
      "SELECT seq, type, created_at, payload_json FROM chat_run_events WHERE run_id = ? ORDER BY seq";
  for (auto& run : out) {
    auto read = db_->EachArgs(events_q, {sql::Arg(run.RunID)}, [&](const sql::Cursor& r) -> Status {
      // TracePayload builds its own string, so the event does not depend on the cursor's view of
      // the row.
      run.Events.push_back(TraceEvent{r.Int(0), r.Text(1), r.Real(2), TracePayload(r.View(3))});
      return base::Ok();
    });
    if (!read) run.Events.clear();  // a run whose events cannot be read shows none
    for (auto& ev : run.Events) {
      // Done after the event query has finished, since withStoredRows runs queries of its own.
      if (ev.Type == "chat.context") ev.Payload = withStoredRows(std::move(ev.Payload));
    }
  }
  return out;
}

Result<std::vector<RunTrace>> Store::SessionTrace(std::string_view session_id, int limit) {
  if (!db_ || session_id.empty()) return std::vector<RunTrace>{};
  // A limit out of range falls back to 50 and is not clamped: 501 gives 50, not 500.
  if (limit < 1 || limit > 500) limit = 50;
  return buildTraces("session_id = ?", {sql::Arg(session_id)}, limit);
}

Result<std::vector<RunTrace>> Store::SessionTraceFor(std::string_view session_id,
                                                     const std::vector<std::string>& assistant_message_ids,
                                                     const std::vector<std::string>& run_ids) {
  if (!db_ || session_id.empty()) return std::vector<RunTrace>{};
  std::vector<std::string> assistants, runs;
  for (const auto& id : assistant_message_ids) {
    // Blank ids must go: AbortStaleRun stores an empty assistant_message_id, so a blank one would
    // match each run closed that way. Kept ids are passed on untrimmed.
    if (!base::TrimSpace(id).empty()) assistants.push_back(id);
  }
  for (const auto& id : run_ids) {
    if (!base::TrimSpace(id).empty()) runs.push_back(id);
  }
  if (assistants.empty() && runs.empty()) return std::vector<RunTrace>{};
  // One row for each id asked for. When an answer id and a run id name the same run, the OR below
  // still returns it once.
  int limit = static_cast<int>(assistants.size() + runs.size());
  // The id lists travel as one JSON array parameter each, so the statement text is fixed.
  if (runs.empty()) {
    return buildTraces("session_id = ? AND assistant_message_id IN (SELECT value FROM json_each(?))",
                       {sql::Arg(session_id), sql::Arg(base::json::Marshal(JsonArray(assistants)))}, limit);
  }
  if (assistants.empty()) {
    return buildTraces("session_id = ? AND id IN (SELECT value FROM json_each(?))",
                       {sql::Arg(session_id), sql::Arg(base::json::Marshal(JsonArray(runs)))}, limit);
  }
  return buildTraces(
      "session_id = ? AND (assistant_message_id IN (SELECT value FROM json_each(?)) "
      "OR id IN (SELECT value FROM json_each(?)))",
      {sql::Arg(session_id), sql::Arg(base::json::Marshal(JsonArray(assistants))),
       sql::Arg(base::json::Marshal(JsonArray(runs)))},
      limit);
}

}  // namespace tovrani::session
