#pragma once
// Turn traces: the timed steps, wire excerpts and token counts of each chat turn, kept in
// a process-wide ring of the last 500 records and appended to vezi_traces.jsonl in the
// user data directory. The ring keeps each record as its encoded line (a turn's wire
// excerpts as a parsed tree cost several times their bytes), parsed only when a reader
// asks for fields.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/linelog.hpp"

namespace tovrani::trace {

using Json = base::json::Json;

inline constexpr std::string_view kFileName = "vezi_traces.jsonl";
inline constexpr std::size_t kRingSize = 500;
// The ring's encoded bytes at most (the newest record is kept whatever its size): a turn's
// wire excerpts grow with its request, and 500 of a long session's would hold tens of MiB.
inline constexpr std::size_t kRingBytes = 8u << 20;
inline constexpr std::size_t kPreviewBytes = 200;
inline constexpr int kLoadDays = 7;

struct Span {
  std::string Fn;      // "fn"
  std::string File;    // "file"
  std::string Ts;      // "ts"
  std::string Status;  // "status": "running", "ok" or "error"
  int64_t Ms = 0;      // "ms"
  std::string Error;   // "error", omitted when empty
};

struct Tokens {
  int64_t Prompt = 0;      // "prompt"
  int64_t Completion = 0;  // "completion"
  int64_t Total = 0;       // "total"
};

struct Record {
  double StoredUnix = 0;    // "stored_unix"
  std::string Ts;           // "ts"
  std::string SessionID;    // "session_id"
  std::string MsgPreview;   // "msg_preview"
  std::vector<Span> Chain;  // "chain"
  std::vector<Json> Wire;   // "wire"; null when empty
  trace::Tokens Tokens;     // "tokens"
};
using RecordPtr = std::shared_ptr<const Record>;

// One line of vezi_traces.jsonl (keys in field order).
std::string Marshal(const Record& r);
// Decodes one line; nullopt when it is not a JSON object.
std::optional<Record> ParseRecord(std::string_view line);
// Now in UTC as RFC 3339 with exactly three fraction digits.
std::string TimeText();

struct LogLine {
  std::string Ts;      // "ts"
  std::string Level;   // "level"
  std::string Source;  // "source"
  std::string Msg;     // "msg"
};

// One live-feed event: "span_start", "span_end", "trace" or "log".
struct Event {
  std::string Kind;
  std::string SessionID;
  std::optional<trace::Span> Span;
  RecordPtr Record;
  std::optional<LogLine> Log;
};

// The live feed of trace events. Publishing never waits: a full subscriber misses events.
class Bus {
 public:
  void Publish(std::string_view kind, std::string_view session_id, const trace::Span* span, RecordPtr record,
               const LogLine* log);
  // A queue of feed events and its number for Unsubscribe.
  std::pair<int, std::shared_ptr<base::Chan<Event>>> Subscribe(std::size_t buffer = 64);
  // Removes and closes the queue; unknown numbers are ignored.
  void Unsubscribe(int id);

 private:
  std::shared_mutex mu_;
  std::map<int, std::shared_ptr<base::Chan<Event>>> subs_;
  int next_ = 1;
};

class Store;

// The tracer of one turn. A default-made tracer is absent: every operation on it does
// nothing, so a turn without tracing needs no special case.
class Tracer {
 public:
  Tracer() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // Opens a span; returns end-ok and end-with-error (nullptr for no error). Spans may be
  // opened and ended from several threads.
  std::pair<std::function<void()>, std::function<void(const base::Error*)>> Span(std::string fn,
                                                                                 std::string file) const;
  void AddWire(Json v) const;
  // The turn's record, or nullptr when absent or no span was opened. Not stored: pass it
  // to Save.
  RecordPtr Flush(std::string_view preview, Tokens tokens) const;

 private:
  friend class Store;
  struct State;
  struct SpanState;
  std::shared_ptr<State> state_;
};

class Store {
 public:
  // A store writing to vezi_traces.jsonl in dir, loaded from that file: the last 500
  // records of the past 7 days.
  static std::shared_ptr<Store> Open(std::filesystem::path dir, std::shared_ptr<Bus> feed,
                                     std::size_t ring_bytes = kRingBytes);

  Tracer NewTracer(std::string session_id);
  // Keeps the record in the ring and appends it to the file; nullptr does nothing.
  void Save(RecordPtr r);
  // The last n records, oldest first; n <= 0 or beyond the ring gives all.
  std::vector<RecordPtr> Recent(int n) const;
  // Up to n records of the session, the newest of them, oldest first.
  std::vector<RecordPtr> RecentForSession(std::string_view session_id, int n) const;
  // The encoded lines (Marshal's bytes) of Recent(n), or of RecentForSession when session_id
  // is not empty: what a reply sends, without parsing.
  std::vector<std::shared_ptr<const std::string>> RecentLines(std::string_view session_id, int n) const;

  const std::shared_ptr<Bus>& Feed() const { return feed_; }
  std::filesystem::path FilePath() const { return dir_ / kFileName; }

 private:
  Store() = default;
  void Load();

  struct Kept {
    std::string session_id;
    std::shared_ptr<const std::string> line;  // Marshal of the record
  };
  // Adds a record to ring and drops the oldest beyond kRingSize records or ring_bytes bytes.
  static void Keep(std::deque<Kept>& ring, std::size_t& bytes, std::size_t ring_bytes, std::string session_id,
                   std::string line);

  mutable std::mutex mu_;
  std::deque<Kept> ring_;       // oldest first, at most kRingSize records
  std::size_t ring_bytes_ = 0;  // the lines' bytes in ring_
  std::size_t ring_limit_ = kRingBytes;
  std::shared_ptr<Bus> feed_;
  std::filesystem::path dir_;
  std::atomic<bool> dir_made_{false};   // the folder was made (or found) by an earlier save
  std::unique_ptr<base::LineLog> log_;  // the file's appender, while dir_ is set
};


}  // namespace tovrani::trace
