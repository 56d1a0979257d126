#pragma once
// The in-process event bus: publishers never wait, subscribers take a topic prefix and a
// buffered queue, the last 500 events are kept for replay, and every event can be appended
// to the event log events.jsonl.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/linelog.hpp"

namespace tovrani::bus {

using Json = base::json::Json;
// An event's payload: an object shared read-only by the publisher, the history, every
// subscriber and the log writer. Null means no payload.
using DataPtr = std::shared_ptr<const Json>;

// Wraps a payload object for an event (an empty or non-object value gives no payload).
DataPtr MakeData(Json data);

struct Event {
  std::string Topic;    // "topic"
  std::string Service;  // "service", omitted when empty
  DataPtr Data;         // "data", omitted when absent or empty
  base::SysTime TS{};   // "ts"; zero means "now" at Publish
  bool Replay = false;  // "replay", omitted when false; set only by re-senders of backlog
  // Marshal's bytes as Publish made them (without "replay"), so that stream writers sending
  // one event to many clients do not each encode it again. Null until published.
  std::shared_ptr<const std::string> Encoded;

  // The payload member by key, or nullptr.
  const Json* Get(std::string_view key) const;
};

// One JSON line of the event log and of the gateway's event stream: keys in the order
// topic, service, data, ts, replay; data keys sorted; HTML-safe escapes. Empty when the
// payload holds a value JSON cannot carry (NaN, infinity).
std::string Marshal(const Event& e);

// Marshal of e, taken from the bytes Publish kept when there are some.
std::string Line(const Event& e);

inline constexpr std::size_t kHistoryLimit = 500;
inline constexpr std::size_t kSubscriberBuffer = 256;
// The most bytes of history a new subscriber is handed: the newest events that fit, an event
// larger than all of it left out.
inline constexpr std::size_t kReplayBudget = 4u << 20;
inline constexpr std::string_view kLogName = "events.jsonl";
// How long a streamed piece's log line may wait for the log writer, which takes the pieces
// that came meanwhile in the same write.
inline constexpr std::chrono::milliseconds kPieceLogDelay{20};

// Topics of an answer's streamed pieces: their log lines are written by the bus's log writer
// rather than by the publisher, so a file write that stalls never holds up the next piece.
// Any other event's line is written by its publisher, after the pieces queued before it.
bool Streamed(std::string_view topic);

using EventChan = base::Chan<Event>;

// Topics a slow reader never loses to a full queue: a turn's end and the questions a human must
// answer (and their resolution).
bool MustDeliver(std::string_view topic);

// A subscriber that takes each event on the publishing thread, under the bus's lock and in the
// order of the history: it must return at once, never wait, and never call the bus.
using Sink = std::function<void(const Event&)>;

struct Subscription {
  std::shared_ptr<EventChan> Ch;  // live events, 256 slots (a sink's stays empty); closed by Cancel
  std::vector<Event> Backlog;     // matching history within kReplayBudget, oldest first
  std::function<void()> Cancel;   // unregisters and closes Ch; later calls do nothing
};

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // A bus logging to events.jsonl in dir (created with its parents; failure ignored), or a
  // memory-only bus when dir is empty.
  static std::shared_ptr<Bus> New(const std::filesystem::path& dir);
  // Writes the streamed pieces' lines still waiting and stops the log writer.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Never blocks and never fails: a subscriber whose queue is full misses the event, unless
  // it is one the reader cannot do without (MustDeliver), which takes the place of the oldest
  // queued event that is not.
  void Publish(Event e);
  // Convenience for the common form (zero time, no replay).
  void Publish(std::string topic, std::string service, Json data);

  // prefix "" matches every topic; matching is a plain byte-wise prefix.
  Subscription Subscribe(std::string prefix);
  // One queue for the events whose topic begins with any of prefixes (none: no events), for a
  // subscriber that records a few topics and should not be woken by the rest (each token).
  Subscription SubscribeAny(std::vector<std::string> prefixes);
  // Live events with the prefix handed to sink as they are published, for a writer that
  // forwards them without a hand-over to another thread; the backlog as for Subscribe. After
  // Cancel returns, sink is never called again.
  Subscription SubscribeSink(std::string prefix, Sink sink);

  // The log file path; empty for a memory-only bus.
  const std::filesystem::path& LogPath() const { return log_path_; }

 private:
  Bus() = default;
  struct Sub {
    std::shared_ptr<EventChan> ch;
    std::string prefix;
    std::vector<std::string> any;  // SubscribeAny's prefixes; prefix is unused then
    bool multi = false;
    Sink sink;  // set: events go here instead of ch
  };
  void Cancel(const EventChan* ch);
  // The log writer's loop: waits for queued piece lines, lets kPieceLogDelay pass, writes.
  void WritePieces();
  // The queued piece lines as one buffer of whole lines (empty when none); caller holds mu_,
  // so they are exactly the pieces published before.
  std::string TakePieces();
  Subscription Register(Sub s);
  static bool Matches(const Sub& s, std::string_view topic);

  std::mutex mu_;
  std::vector<Sub> subs_;
  std::deque<Event> history_;       // oldest first, at most kHistoryLimit
  std::filesystem::path log_path_;  // set once in New
  // The event log's kept handle; taken while mu_ is still held, so lines reach the file in
  // the order the events entered the history.
  std::unique_ptr<base::LineLog> log_;
  // Streamed pieces' lines waiting for the log, oldest first; added under mu_ (history order).
  std::mutex pieces_mu_;
  std::condition_variable pieces_cv_;
  std::vector<std::string> pieces_;
  bool stopping_ = false;  // guarded by pieces_mu_
  std::thread log_writer_;
};

}  // namespace tovrani::bus
