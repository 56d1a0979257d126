// Keyword search over one session's transcript and the history views.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/defer.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "session/internal.hpp"
#include "session/session.hpp"

namespace tovrani::session {

using namespace detail;

namespace {

constexpr std::array<std::string_view, 37> kStopWords = {
    "the", "a",     "an",   "and",   "or",    "of",  "to",   "in",     "is",    "it",    "we",   "i",   "did",
    "do",  "does",  "what", "about", "for",   "on",  "with", "that",   "this",  "was",   "were", "you", "my",
    "me",  "which", "who",  "when",  "where", "why", "how",  "should", "would", "could", "our"};

constexpr std::size_t kMaxTerms = 6;

bool IsWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'; }

bool IsStopWord(std::string_view w) { return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end(); }

// Message columns with a fixed table alias, for statements that join or nest.
const std::string& MessageColsM() {
  static const std::string cols =
      "m.id, m.session_id, m.role, m.content, m.thinking, m.created_at, COALESCE(m.seq, 0) AS seq, "
      "m.model, m.provider, m.harness, m.native_session_id, m.run_id";
  return cols;
}

}  // namespace

std::vector<std::string> SearchTerms(std::string_view query) {
  std::string lower(query);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < lower.size() && terms.size() < kMaxTerms) {
    while (i < lower.size() && !IsWordChar(lower[i])) ++i;
    std::size_t start = i;
    while (i < lower.size() && IsWordChar(lower[i])) ++i;
    std::string_view word(lower.data() + start, i - start);
    if (word.size() < 2 || IsStopWord(word)) continue;
    if (std::find(terms.begin(), terms.end(), word) != terms.end()) continue;
    terms.emplace_back(word);
  }
  return terms;
}

Result<std::vector<Message>> Store::Search(std::string_view session_id, std::string_view query, int limit,
                                           std::string_view current_message_id) {
  auto terms = SearchTerms(query);
  if (terms.empty()) return base::Fail("recall needs at least one search term");
  if (!db_) return base::Fail(NotOpen());
  if (limit < 1 || limit > 50) limit = 10;

  // The patterns travel as one JSON array, so the statement text never depends on the query.
  // Terms are not escaped: "_" and "%" keep their LIKE meaning.
  Json patterns = Json::array();
  for (const auto& t : terms) patterns.push_back("%" + t + "%");

  static const std::string q =
      "SELECT * FROM (SELECT " + MessageColsM() +
      ", (SELECT COUNT(*) FROM json_each(?1) AS p WHERE lower(m.content) LIKE p.value) AS hits "
      "FROM session_messages AS m WHERE m.session_id = ?2 AND TRIM(m.content) <> '' "
      "AND (?3 = '' OR m.id <> ?3)) "
      "WHERE hits > 0 ORDER BY hits DESC, seq DESC LIMIT ?4";
  auto rows = db_->Query(q, base::json::Marshal(patterns), session_id, current_message_id, limit);
  if (!rows) return base::Fail(rows.error());

  std::vector<Message> out;
  std::unordered_set<std::string> seen;
  out.reserve(rows->size() * 2);
  for (const auto& r : *rows) {
    out.push_back(ScanMessage(r));
    seen.insert(out.back().ID);
  }

  // Bring in the other half of each exchange: the answer after a question, the question
  // before an answer. Partners are not expanded in turn.
  static const std::string answer_after =
      "SELECT " + MessageColsM() +
      " FROM session_messages AS m WHERE m.session_id = ? AND m.role = 'assistant' AND m.seq > ? "
      "AND TRIM(m.content) <> '' ORDER BY m.seq ASC LIMIT 1";
  static const std::string question_before =
      "SELECT " + MessageColsM() +
      " FROM session_messages AS m WHERE m.session_id = ? AND m.role = 'user' AND m.seq < ? "
      "AND TRIM(m.content) <> '' ORDER BY m.seq DESC LIMIT 1";
  const std::size_t hits = out.size();
  for (std::size_t i = 0; i < hits; ++i) {
    const std::string* partner_q = nullptr;
    if (out[i].Role == "user") {
      partner_q = &answer_after;
    } else if (out[i].Role == "assistant") {
      partner_q = &question_before;
    } else {
      continue;
    }
    auto row = db_->QueryRow(*partner_q, session_id, out[i].Seq);
    if (!row || !*row) continue;
    Message p = ScanMessage(**row);
    if (p.ID.empty() || seen.contains(p.ID) || p.ID == current_message_id) continue;
    seen.insert(p.ID);
    out.push_back(std::move(p));
  }

  std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.Seq < b.Seq; });
  return out;
}

Result<std::vector<Session>> Store::List(int limit) {
  if (!db_) return base::Fail(NotOpen());
  if (limit < 1 || limit > 500) limit = 100;
  static const std::string q = WithCols(
      "SELECT ", kSessionCols, " FROM sessions WHERE COALESCE(agent_id, '') = '' ORDER BY last_active_at DESC LIMIT ?");
  auto rows = db_->Query(q, limit);
  if (!rows) return base::Fail(rows.error());
  std::vector<Session> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ScanSession(r));
  return out;
}

// ---- The kept histories

struct Store::HistoryCache {
  static constexpr std::size_t kSessions = 4;
  // Bounded in bytes as well as in sessions, so that a long-running engine's memory stops
  // growing with its sessions: a list over the whole budget is read afresh on each use.
  static constexpr std::size_t kBudgetBytes = kKeptHistoryBytes;
  struct Entry {
    std::string session;
    int64_t from = 0;                  // the seq the list was read from
    std::shared_ptr<const Rows> rows;  // null while claimed
    std::size_t bytes = 0;
    bool claimed = false;  // a caller is bringing the list up to date
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> entries;  // the most recently used last
  // The answers counted before a row, with the rows then before it: a later count for the same
  // session reads only the rows since, while the rows before the mark are still as many.
  struct AnswerMark {
    std::string session;
    int64_t seq = 0, rows = 0, answers = 0;
    std::string last;  // the id of the row just before seq
  };
  std::vector<AnswerMark> marks;  // the most recent last, at most kSessions
  std::optional<AnswerMark> Mark(std::string_view session);
  void SetMark(AnswerMark mark);
  std::size_t bytes = 0;  // of entries
  std::atomic<uint64_t> rows_read{0};

  // Claims the session's list, waiting while another caller has it: two callers at once would
  // otherwise each read the whole session and hold a copy of it. The list and the seq it was
  // read from come out (null when none is kept) and nobody else is handed it until Put or Release.
  struct Kept {
    std::shared_ptr<const Rows> rows;
    int64_t from = 0;
  };
  Kept Claim(std::string_view session) {
    std::unique_lock lk(mu);
    for (;;) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.session == session; });
      if (it == entries.end()) {
        entries.push_back(Entry{std::string(session), 0, nullptr, 0, true});
        return {};
      }
      if (!it->claimed) {
        it->claimed = true;
        bytes -= it->bytes;
        it->bytes = 0;
        return {std::move(it->rows), it->from};
      }
      cv.wait(lk);
    }
  }
  // Gives up a claim, keeping nothing for the session.
  void Release(std::string_view session) {
    {
      std::lock_guard lk(mu);
      std::erase_if(entries, [&](const Entry& e) { return e.session == session && e.claimed; });
    }
    cv.notify_all();
  }
  // Ends a claim keeping rows, unless they alone are over the budget; older lists are let go,
  // the least recently used first, to stay within the budget and the count.
  void Put(std::string_view session, int64_t from, std::shared_ptr<const Rows> rows) {
    const std::size_t size = rows->HeapBytes();
    {
      std::lock_guard lk(mu);
      std::erase_if(entries, [&](const Entry& e) {
        if (e.session != session) return false;
        bytes -= e.bytes;
        return true;
      });
      if (size <= kBudgetBytes) {
        // Claimed lists hold no bytes and are left to their callers.
        auto over = [&] { return entries.size() >= kSessions || bytes + size > kBudgetBytes; };
        for (auto it = entries.begin(); it != entries.end() && over();) {
          if (it->claimed) {
            ++it;
            continue;
          }
          bytes -= it->bytes;
          it = entries.erase(it);
        }
        bytes += size;
        entries.push_back(Entry{std::string(session), from, std::move(rows), size, false});
      }
    }
    cv.notify_all();
  }
};

std::shared_ptr<Store::HistoryCache> Store::NewHistoryCache() { return std::make_shared<HistoryCache>(); }

uint64_t Store::MessageRowsRead() const { return history_->rows_read.load(); }

Result<std::vector<Message>> Store::Messages(std::string_view session_id, int64_t from_seq) {
  if (!db_) return base::Fail(NotOpen());
  static const std::string q = WithCols("SELECT ", kSessionMessageCols,
                                        " FROM session_messages AS m WHERE m.session_id = ? AND m.seq >= ? "
                                        "ORDER BY m.seq");
  std::vector<Message> out;
  // The session's own count sizes a whole list; it is only a hint, so it is capped. It is read
  // apart: as a column of the rows it would be copied into every one of them.
  if (from_seq <= 0) {
    (void)db_->EachArgs("SELECT message_count FROM sessions WHERE id = ?", {sql::Arg(session_id)},
                        [&](const sql::Cursor& r) -> Status {
                          out.reserve(static_cast<std::size_t>(std::clamp<int64_t>(r.Int(0), 0, 100000)));
                          return base::Ok();
                        });
  }
  auto st = db_->EachArgs(q, {sql::Arg(session_id), sql::Arg(from_seq)}, [&](const sql::Cursor& r) -> Status {
    ReadMessage(r, session_id, out.emplace_back());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  history_->rows_read += out.size();
  return out;
}

namespace {

// The rows from `from` on: the session's own count for the whole, else counted.
Result<int64_t> RowsFrom(sql::Querier& q, std::string_view session_id, int64_t from) {
  auto n = from <= 0 ? q.QueryRow("SELECT COALESCE(message_count, 0) FROM sessions WHERE id = ?", session_id)
                     : q.QueryRow("SELECT COUNT(*) FROM session_messages WHERE session_id = ? AND seq >= ?", session_id,
                                  from);
  if (!n) return base::Fail(n.error());
  return *n ? (*n)->Int(0) : int64_t{-1};
}

// The rows added to a kept list since it was read, when the list is still a true prefix of the
// session's rows from `from` on: its first and last rows in place and their count equal to the
// whole. nullopt when it is not (read the session afresh).
Result<std::optional<std::vector<Message>>> RowsAfter(sql::Db& db, std::string_view session_id, int64_t from,
                                                      const Rows& kept) {
  static const std::string check =
      "SELECT (SELECT id FROM session_messages WHERE session_id = ?1 AND seq = ?2), "
      "(SELECT id FROM session_messages WHERE session_id = ?1 AND seq = ?3)";
  static const std::string after = WithCols("SELECT ", kSessionMessageCols,
                                            " FROM session_messages AS m WHERE m.session_id = ? AND m.seq > ? "
                                            "ORDER BY m.seq");
  std::optional<std::vector<Message>> added;
  auto st = db.WithShortReadTx([&](sql::Tx& tx) -> Status {
    auto row = tx.QueryRow(check, session_id, kept.front().Seq, kept.back().Seq);
    if (!row) return base::Fail(row.error());
    if (!*row || (*row)->Text(0) != kept.front().ID || (*row)->Text(1) != kept.back().ID) return base::Ok();
    auto count = RowsFrom(tx, session_id, from);
    if (!count) return base::Fail(count.error());
    std::vector<Message> rows;
    auto read = tx.EachArgs(after, {sql::Arg(session_id), sql::Arg(kept.back().Seq)}, [&](const sql::Cursor& r) {
      ReadMessage(r, session_id, rows.emplace_back());
      return base::Ok();
    });
    if (!read) return read;
    if (*count == static_cast<int64_t>(kept.size() + rows.size())) added = std::move(rows);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return added;
}

bool Keepable(const std::vector<Message>& rows) {
  if (rows.empty() || rows.front().Seq <= 0) return false;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].Seq <= rows[i - 1].Seq) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<const Rows>> Store::History(std::string_view session_id, int64_t from_seq) {
  if (!db_) return base::Fail(NotOpen());
  const int64_t from = std::max<int64_t>(from_seq, 0);
  auto kept = history_->Claim(session_id);
  // Every way out below ends the claim: by Put, or by this.
  bool put = false;
  base::Defer unclaim{[&] {
    if (!put) history_->Release(session_id);
  }};
  // A list kept from an earlier row serves a later start once its head is left out. A list
  // handed out is never changed: a cut or grown one is a new list over the same runs of rows.
  auto rows = kept.from <= from ? std::move(kept.rows) : nullptr;
  if (rows) {
    auto added = RowsAfter(*db_, session_id, kept.from, *rows);
    if (!added) return base::Fail(added.error());
    if (*added) history_->rows_read += (*added)->size();
    if (!*added) {
      rows = nullptr;
    } else {
      if (rows->front().Seq < from || !(*added)->empty()) {
        auto next = std::make_shared<Rows>(*rows);
        next->DropBefore(from);
        next->Append(std::move(**added));
        rows = std::move(next);
      }
      if (rows->empty()) return rows;
    }
  }
  if (!rows) {
    auto all = Messages(session_id, from);
    if (!all) return base::Fail(all.error());
    auto n = RowsFrom(*db_, session_id, from);
    // Kept only when the count covers it, or the next check could never pass.
    const bool keep = n && *n == static_cast<int64_t>(all->size()) && Keepable(*all);
    rows = std::make_shared<const Rows>(std::move(*all));
    if (!keep) return rows;
  }
  history_->Put(session_id, from, rows);
  put = true;
  return rows;
}

namespace {

bool HasText(std::string_view s) { return !base::TrimSpace(s).empty(); }

}  // namespace

Result<int64_t> Store::LastAnswerAtOrBefore(std::string_view session_id, int64_t seq) {
  if (!db_) return base::Fail(NotOpen());
  // A few rows back is enough: answers without text are rare, and 0 only means reading more.
  static const std::string q =
      "SELECT seq, content FROM session_messages WHERE session_id = ? AND seq <= ? AND role = 'assistant' "
      "ORDER BY seq DESC LIMIT 16";
  // The first answer with text ends the walk: the rows behind it (their content too) go unread.
  static const base::Error kFound = base::Error::Sentinel("found");
  int64_t found = 0;
  auto st = db_->EachArgs(q, {sql::Arg(session_id), sql::Arg(seq)}, [&](const sql::Cursor& r) -> Status {
    if (!HasText(r.View(1))) return base::Ok();
    found = r.Int(0);
    return base::Fail(kFound);
  });
  if (!st && !base::Is(st.error(), kFound)) return base::Fail(st.error());
  return found;
}

std::optional<Store::HistoryCache::AnswerMark> Store::HistoryCache::Mark(std::string_view session) {
  std::lock_guard lk(mu);
  for (const auto& m : marks) {
    if (m.session == session) return m;
  }
  return std::nullopt;
}

void Store::HistoryCache::SetMark(AnswerMark mark) {
  std::lock_guard lk(mu);
  std::erase_if(marks, [&](const AnswerMark& m) { return m.session == mark.session; });
  if (marks.size() >= kSessions) marks.erase(marks.begin());
  marks.push_back(std::move(mark));
}

Result<int64_t> Store::AnswersBefore(std::string_view session_id, int64_t seq) {
  if (!db_) return base::Fail(NotOpen());
  // Answers are counted in the file, without handing their texts out (the characters trimmed are
  // those base::TrimSpace trims), and only from the last count's mark on while the rows before it
  // are as many and end with the same row: rows are only appended or removed, so a removal before
  // the mark, or the session written anew, shows. The rows from the mark on are counted with its
  // answers, so the rows before it are counted once per call, to check the mark.
  static const std::string since =
      "SELECT COUNT(*), COALESCE(SUM(role = 'assistant' AND TRIM(content, char(9, 10, 11, 12, 13, 32, 133, 160, "
      "5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) <> ''), "
      "0) FROM session_messages WHERE session_id = ? AND seq >= ? AND seq < ?";
  static const std::string rows_before =
      "SELECT COUNT(*), (SELECT id FROM session_messages WHERE session_id = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT 1) "
      "FROM session_messages WHERE session_id = ?1 AND seq < ?2";
  static const std::string row_before =
      "SELECT id FROM session_messages WHERE session_id = ? AND seq < ? ORDER BY seq DESC LIMIT 1";
  auto mark = history_->Mark(session_id);
  HistoryCache::AnswerMark next{std::string(session_id), seq, 0, 0, ""};
  auto st = db_->WithShortReadTx([&](sql::Tx& tx) -> Status {
    int64_t from = std::numeric_limits<int64_t>::min();
    if (mark && mark->seq <= seq) {
      auto then = tx.QueryRow(rows_before, session_id, mark->seq);
      if (!then) return base::Fail(then.error());
      if (*then && (*then)->Int(0) == mark->rows && (*then)->Text(1) == mark->last) {
        from = mark->seq;
        next.rows = mark->rows;
        next.answers = mark->answers;
      }
    }
    auto n = tx.QueryRow(since, session_id, from, seq);
    if (!n) return base::Fail(n.error());
    if (*n) {
      next.rows += (*n)->Int(0);
      next.answers += (*n)->Int(1);
    }
    auto last = tx.QueryRow(row_before, session_id, seq);
    if (!last) return base::Fail(last.error());
    if (*last) next.last = (*last)->Text(0);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  const int64_t n = next.answers;
  history_->SetMark(std::move(next));
  return n;
}

namespace {

// What a page's count of the rows before it is taken from, read once with the page: the
// session's count and, for a page further back, its lowest and highest seq.
struct Span {
  int64_t count = -1, low = 0, high = -1;
};

// The rows before a page that starts at `first`. Rows are numbered one above the highest on
// append and removed only from the lowest up (or all at once), so while the session's count
// equals the span of its numbers the rows before are as many as the numbers below `first`,
// whatever the session's length; counting them walked every one. Otherwise (a file an older
// version wrote, say) they are counted.
Result<int64_t> RowsBefore(sql::Querier& q, std::string_view session_id, int64_t first, const Span& span) {
  if (span.high >= span.low && span.count == span.high - span.low + 1 && first >= span.low) {
    return first - span.low;
  }
  auto n = q.QueryRow("SELECT COUNT(*) FROM session_messages WHERE session_id = ? AND seq < ?", session_id, first);
  if (!n) return base::Fail(n.error());
  return *n ? (*n)->Int(0) : int64_t{0};
}

}  // namespace

Result<MessagesPage> Store::MessagesTail(std::string_view session_id, int limit, int64_t before) {
  if (limit <= 0) {
    auto all = Messages(session_id);
    if (!all) return base::Fail(all.error());
    return MessagesPage{std::move(*all), 0};
  }
  if (!db_) return base::Fail(NotOpen());
  // Two fixed statements, so that a page further back seeks in idx_smsg_seq instead of walking
  // down from the newest message. Each takes the Span with the rows, in the same snapshot.
  static const std::string newest =
      WithCols("SELECT ", kSessionMessageCols,
               ", (SELECT COALESCE(message_count, 0) FROM sessions WHERE id = ?1), NULL, NULL "
               "FROM session_messages AS m WHERE m.session_id = ?1 ORDER BY m.seq DESC LIMIT ?2");
  static const std::string older =
      WithCols("SELECT ", kSessionMessageCols,
               ", (SELECT COALESCE(message_count, 0) FROM sessions WHERE id = ?1), "
               "(SELECT seq FROM session_messages WHERE session_id = ?1 AND seq IS NOT NULL ORDER BY seq ASC LIMIT 1), "
               "(SELECT seq FROM session_messages WHERE session_id = ?1 ORDER BY seq DESC LIMIT 1) "
               "FROM session_messages AS m WHERE m.session_id = ?1 AND m.seq < ?3 ORDER BY m.seq DESC LIMIT ?2");
  MessagesPage page;
  page.Messages.reserve(static_cast<std::size_t>(std::min(limit, 1000)));
  Span span;
  auto read = [&](const sql::Cursor& r) -> Status {
    if (page.Messages.empty()) {
      constexpr int kAt = kSessionMessageColCount;
      span.count = r.Int(kAt);
      if (!r.IsNull(kAt + 1) && !r.IsNull(kAt + 2)) span = {span.count, r.Int(kAt + 1), r.Int(kAt + 2)};
    }
    ReadMessage(r, session_id, page.Messages.emplace_back());
    return base::Ok();
  };
  auto st = before > 0 ? db_->EachArgs(older, {sql::Arg(session_id), sql::Arg(limit), sql::Arg(before)}, read)
                       : db_->EachArgs(newest, {sql::Arg(session_id), sql::Arg(limit)}, read);
  if (!st) return base::Fail(st.error());
  std::reverse(page.Messages.begin(), page.Messages.end());
  if (page.Messages.empty()) return page;
  const auto shown = static_cast<int64_t>(page.Messages.size());
  if (before <= 0 && span.count >= shown) {
    // The newest page: what the session counts, less what the page shows. The count moves in
    // the same transaction as every insert and removal of a message.
    page.Older = span.count - shown;
    return page;
  }
  auto rows_before = RowsBefore(*db_, session_id, page.Messages.front().Seq, span);
  if (!rows_before) return base::Fail(rows_before.error());
  page.Older = *rows_before;
  return page;
}

Result<std::optional<session::HistorySummary>> Store::HistorySummary(std::string_view session_id) {
  Result<std::optional<session::HistorySummary>> out;
  ReadTogether([&] { out = historySummary(session_id); });
  return out;
}

Result<std::optional<session::HistorySummary>> Store::historySummary(std::string_view session_id) {
  auto active = ActiveSummaryVersion(session_id);
  if (!active) return base::Fail(active.error());
  if (*active) {
    const auto& v = **active;
    return std::optional<session::HistorySummary>{
        session::HistorySummary{v.Summary, v.PairCount, v.Model, v.CoveredThroughMessageID}};
  }
  auto row = db_->QueryRow(
      "SELECT COALESCE(history_summary, ''), COALESCE(history_pair_count, 0), "
      "COALESCE(history_summary_model, ''), COALESCE(history_covered_through, '') "
      "FROM sessions WHERE id = ?",
      session_id);
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<session::HistorySummary>{};
  session::HistorySummary h{(*row)->Text(0), (*row)->Int(1), (*row)->Text(2), (*row)->Text(3)};
  if (h.PairCount > 0 || !h.Summary.empty()) return std::optional<session::HistorySummary>{std::move(h)};
  return std::optional<session::HistorySummary>{};
}

}  // namespace tovrani::session
