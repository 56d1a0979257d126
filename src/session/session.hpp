#pragma once
// The session store: every conversation of the system in one SQLite file, sessions.db.
// Sessions and their messages, agent sessions, runs with their event journals, summary
// versions, compaction jobs, harness events, handoff snapshots, the follow-up queue and
// harness thread bindings. One Store is shared by every thread of the engine, and other
// processes may open the same file; the store keeps no state of its own beyond the handle.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace tovrani::session {

using base::Result;
using base::Status;
using Json = base::json::Json;

// The store's time value: Unix seconds with the fraction from the clock's nanoseconds.
double Now();

// "sql: no rows in result set": a looked-up row that does not exist.
const base::Error& ErrNoRows();
// "active summary head changed": a summary commit lost the race for the head.
const base::Error& ErrSummaryHeadChanged();
// "a run with this id exists": StartRun was given the id of an earlier run.
const base::Error& ErrRunExists();

// One row of a session list.
struct Session {
  std::string ID;
  std::string Title;
  double StartedAt = 0;
  double LastActiveAt = 0;
  std::string ModelRef;
  int64_t MessageCount = 0;
  std::string SummaryModel;
  std::string HistorySummary;
  int64_t HistoryPairCount = 0;
  std::string HistorySummaryModel;
};

// One stored message.
struct Message {
  std::string ID;
  std::string SessionID;
  std::string Role;
  std::string Content;
  std::string Thinking;
  double CreatedAt = 0;
  int64_t Seq = 0;
  std::string Model;
  std::string Provider;
  std::string Harness;
  std::string NativeSessionID;
  std::string RunID;
  std::optional<bool> Summarised;  // never filled by the store; set by whoever serves a page
};

// A session's rows in sequence order, as read-only runs of rows shared between lists: a list
// cut at a later start or extended by new rows is a new list over the same rows, not a copy of
// them. A run is never changed once made, so a list may be read by any thread while another is
// made from it.
class Rows {
 public:
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    Iterator() = default;
    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    reference operator[](difference_type n) const { return *(*this + n); }
    Iterator& operator++() {
      if (++i_ < hi_) {
        ++at_;
      } else {
        locate();
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      ++*this;
      return t;
    }
    Iterator& operator--() {
      if (i_ > lo_ && i_ < hi_) {
        --i_;
        --at_;
      } else {
        --i_;
        locate();
      }
      return *this;
    }
    Iterator operator--(int) {
      Iterator t = *this;
      --*this;
      return t;
    }
    Iterator& operator+=(difference_type n) {
      i_ += static_cast<std::size_t>(n);
      locate();
      return *this;
    }
    Iterator& operator-=(difference_type n) { return *this += -n; }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.i_ <=> b.i_; }

   private:
    friend class Rows;
    Iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) { locate(); }
    void locate();

    const Rows* rows_ = nullptr;
    std::size_t i_ = 0;
    std::size_t lo_ = 0, hi_ = 0;  // the run holding row i_
    const Message* at_ = nullptr;
  };
  using const_iterator = Iterator;
  using const_reverse_iterator = std::reverse_iterator<Iterator>;
  using value_type = Message;

  Rows() = default;
  explicit Rows(std::vector<Message> rows) { Append(std::move(rows)); }

  std::size_t size() const { return ends_.empty() ? 0 : ends_.back(); }
  bool empty() const { return size() == 0; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  const Message& operator[](std::size_t i) const { return *Iterator(this, i); }
  const Message& front() const { return (*this)[0]; }
  const Message& back() const { return (*this)[size() - 1]; }

  // Leaves out the rows before seq from; a run left mostly unused is copied down to its rows
  // still in the list, so the memory of a cut head is given back.
  void DropBefore(int64_t from);
  // Adds rows after the last; small runs at the end are joined, so a list holds few runs.
  void Append(std::vector<Message> rows);
  // Bytes the list keeps on the heap: every run whole, with the text too long for its string.
  std::size_t HeapBytes() const;

 private:
  struct Run {
    std::shared_ptr<const std::vector<Message>> rows;
    std::size_t first = 0, last = 0;  // the rows of *rows in the list
    std::size_t bytes = 0;            // of *rows
  };

  std::vector<Run> runs_;
  std::vector<std::size_t> ends_;  // the list's index after each run
};

// The attributes of an appended message.
struct MessageAttr {
  std::string Model;
  std::string Provider;
  std::string Harness;
  std::string NativeSessionID;
  std::string RunID;
};

// One message of an agent's older direct-message thread.
struct DMMessage {
  std::string ID;
  std::string AgentID;
  std::string Role;
  std::string Content;
  std::string Origin;
  double CreatedAt = 0;
};

// The rolling summary of a session's older history.
struct HistorySummary {
  std::string Summary;
  int64_t PairCount = 0;
  std::string Model;
  std::string CoveredThrough;
};

// One immutable summary version.
struct SummaryVersion {
  std::string ID;
  std::string SessionID;
  int64_t Version = 0;
  std::string ParentID;
  int64_t CoversFromSeq = 0;
  int64_t CoversThroughSeq = 0;
  std::string CoveredThroughMessageID;
  int64_t PairCount = 0;
  std::string Summary;
  std::string SourceHash;
  std::string Model;
  std::string Mode;
  std::string PolicyJSON;
  int64_t DurationMS = 0;
  double CreatedAt = 0;
};

// The durable work item that produces a summary version.
struct CompactionJob {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string BaseSummaryID;
  int64_t DeltaFromSeq = 0;
  int64_t DeltaThroughSeq = 0;
  std::string TargetMessageID;
  std::string SourceHash;
  std::string Status;
  std::string Model;
  std::string PolicyJSON;
  std::string Error;
  double CreatedAt = 0;
  double UpdatedAt = 0;
  double StartedAt = 0;    // 0 while never started
  double CompletedAt = 0;  // 0 while not ended
};

// A harness's own summary of its native thread, kept for handing a chat to another model.
struct CLIHandoffSnapshot {
  std::string ID;
  std::string SessionID;
  std::string SourceModel;
  std::string Harness;
  std::string NativeThreadID;
  int64_t CoversFromSeq = 0;
  int64_t CoversThroughSeq = 0;
  int64_t SourceHighWaterSeq = 0;
  std::string SourceHash;
  std::vector<std::string> ExcludedTailIDs;
  std::string Summary;
  std::string Status;
  std::string Error;
  std::string ExportRunID;
  std::string Author;
  std::string Coverage;
  double CreatedAt = 0;
  double UpdatedAt = 0;
};

// A message the user sent while a turn of the same session was running.
struct Followup {
  std::string ID;
  std::string SessionID;
  std::string Message;
  std::string Model;
  std::string Status;
  double CreatedAt = 0;
};

// A page of the most recent messages and how many older ones precede it.
struct MessagesPage {
  std::vector<Message> Messages;
  int64_t Older = 0;
};

// The native thread a harness resumes for a chat.
struct CLISessionRef {
  std::string ThreadID;
  int64_t Sent = 0;
};
struct CLICheckpointRef {
  std::string ThreadID;
  std::string LastSeenMessageID;
};

// One journalled event of a run's trace. Payload holds the stored JSON text as it was
// written (compact), or "{}" when the stored text is not valid JSON.
struct TraceEvent {
  int64_t Seq = 0;
  std::string Type;
  double CreatedAt = 0;
  std::string Payload;
};

// One run with its events, as the traces of a session list them.
struct RunTrace {
  std::string RunID;
  std::string Status;
  double CreatedAt = 0;
  std::string Error;
  std::string UserMessageID;
  std::string AssistantMessageID;
  std::vector<TraceEvent> Events;

  // One key of the entry's JSON value (see ToJson).
  Json operator[](std::string_view key) const;
};

// JSON forms of the records, with the keys clients and other processes read.
Json ToJson(const Session& s);
// The title a session takes from its first user message: its first 60 characters.
std::string TitleOf(std::string_view first_message);
Json ToJson(const Message& m);
Json ToJson(const DMMessage& m);
Json ToJson(const HistorySummary& h);
Json ToJson(const SummaryVersion& v);
Json ToJson(const CompactionJob& j);
Json ToJson(const CLIHandoffSnapshot& s);
Json ToJson(const Followup& f);
// A trace entry as a JSON value: keys run_id, status, created_at, error, user_message_id,
// assistant_message_id and events (seq, type, created_at, payload). The payload is decoded,
// so numbers beyond what a double holds are approximated; Marshal keeps them exactly.
Json ToJson(const RunTrace& t);
// The entry's JSON text with each payload placed as its stored bytes (compact).
std::string Marshal(const RunTrace& t);
// The entries as records, each as Marshal writes it.
std::vector<base::json::Object> TraceRecords(const std::vector<RunTrace>& traces);
// A JSON array of entries, each as Marshal writes it.
std::string Marshal(const std::vector<RunTrace>& traces);

// The search terms of a recall query: lower-cased words of a-z, digits, "_", "-" and ".",
// at least two bytes, no stop words, no repeats, at most six.
std::vector<std::string> SearchTerms(std::string_view query);

// Agent session id shapes.
inline constexpr std::string_view kAgentSessionPrefix = "s-agent-";
inline constexpr std::string_view kAgentRunSessionPrefix = "s-agent-sched-";
inline constexpr std::string_view kAgentInvocationPrefix = "s-agent-inv-";
inline constexpr std::string_view kDMCopyPrefix = "dm-mig-";

// What a turn writes before it runs: its run, the user's message and the session's model.
struct TurnStart {
  std::string RunID;
  std::string SessionID;
  std::string MessageID;
  std::string Content;
  std::string ModelRef;  // empty: the session's model is left as it is
  std::string ClientSource = "web";
  bool MakeActive = false;  // the session becomes the active one in the same transaction
};

// What a turn writes when it ends: its answer (when it has one), the run's status and the event
// that closes its journal.
struct TurnEnd {
  std::string RunID;
  std::string SessionID;
  std::string Status;
  std::string ErrorText;
  std::string AnswerID;  // empty: no answer row
  std::string Answer;
  std::string Thinking;
  MessageAttr Attr;
  std::string EventType;  // empty: no closing event
  std::string EventPayload;
};

class Store {
 public:
  // A store without a database handle; the few operations that allow it answer empty.
  Store() = default;
  explicit Store(std::shared_ptr<base::sqlite::Db> db) : db_(std::move(db)) {}

  // Creates dir (mode 0755) and opens dir/sessions.db, bringing its layout up to date.
  static Result<std::shared_ptr<Store>> Open(const std::filesystem::path& dir);
  // Closes the handle; returns its close error.
  Status Close();
  // Runs fn with this thread's reads of the store in one read transaction: one snapshot, and the
  // file's changed pages read once instead of once per query. fn must not write (its reads
  // would not see the write), nor wait for anything or use another database: it runs on the
  // writer's warm cache when that is free, and other threads' writes wait for it meanwhile.
  void ReadTogether(const std::function<void()>& fn);
  // The raw handle, for neighbours that keep their own tables in the same file.
  std::shared_ptr<base::sqlite::Db> DB() const { return db_; }

  // ---- Human chats and the active session
  Status Create(std::string_view id, std::string_view title, std::string_view model_ref);
  Status SetActive(std::string_view id);
  std::string Active();
  void TouchModel(std::string_view id, std::string_view model_ref);
  std::string ModelRef(std::string_view id);
  Status Rename(std::string_view id, std::string_view title);
  // Gives a session titled from an attachment's prompt text the title the user's own words make.
  Status RetitleFromAttachment(std::string_view id, std::string_view title);
  Status Delete(std::string_view id);

  // ---- Agent sessions
  Status CreateAgentSession(std::string_view id, std::string_view agent_id, std::string_view title,
                            std::string_view model_ref, std::string_view origin_session_id,
                            std::string_view origin_message_id);
  Result<std::string> EnsureAgentSession(std::string_view agent_id);
  Result<std::string> CurrentAgentSession(std::string_view agent_id);
  Result<std::vector<Session>> ListForAgent(std::string_view agent_id, int limit);
  Result<std::string> SessionAgent(std::string_view session_id);
  static std::string AgentRunSessionID(std::string_view agent_id);
  Result<std::string> EnsureAgentRunSession(std::string_view agent_id);
  Result<int64_t> PruneAgentRunSession(std::string_view agent_id, int keep);
  Result<int64_t> ResetAgentRunMemory(std::string_view agent_id);
  Result<std::vector<DMMessage>> DMMessages(std::string_view agent_id);

  // ---- Messages
  Status AddMessage(std::string_view session_id, std::string_view message_id, std::string_view role,
                    std::string_view content, std::string_view thinking);
  Status AddMessageAttr(std::string_view session_id, std::string_view message_id, std::string_view role,
                        std::string_view content, std::string_view thinking, const MessageAttr& attr);
  int64_t SeqOf(std::string_view session_id, std::string_view message_id);

  // ---- Runs, run events and traces
  // A turn's start-up writes in one transaction: the run, the user's message (a missing session
  // is made, as AddMessage makes it) and the session's model. All or nothing; fails with
  // ErrRunExists, writing nothing, when a run of that id exists. Gives the session's model as
  // the write left it.
  Result<std::string> BeginTurn(const TurnStart& t);
  // Fails with kRunExists (and changes nothing) when a run of that id exists.
  Status StartRun(std::string_view run_id, std::string_view session_id, std::string_view user_message_id,
                  std::string_view client_source);
  // Closes a run the store still shows running as "aborted"; whether one was closed.
  Result<bool> AbortStaleRun(std::string_view run_id, std::string_view error_text);
  Status FinishRun(std::string_view run_id, std::string_view status, std::string_view assistant_message_id,
                   std::string_view error_text);
  // A run whose finish could not be written is finished at the next write that succeeds.
  void FinishRunLater(std::string_view run_id, std::string_view status, std::string_view error_text);
  // Why the last write failed; empty once a write has succeeded since.
  std::string WriteError() const;
  Result<int64_t> ReconcileOrphanedRuns();
  std::optional<std::string> ActiveRun(std::string_view session_id);
  // Journals one event; failures are dropped so that journalling never stops a turn. The
  // event of a run whose events are held is kept in memory until they are written.
  void AppendRunEvent(std::string_view run_id, std::string_view type, std::string_view payload_json);
  // Holds the run's events from now on, from every caller, in the order they come, so that the
  // events of one step of a turn (say everything before its model call) cost one transaction.
  void HoldRunEvents(std::string_view run_id);
  // Writes the run's held events in one transaction and stops holding them.
  void FlushRunEvents(std::string_view run_id);
  // A turn's end in one transaction: the answer row (a missing session is made, as AddMessage
  // makes it), the held events and the closing event, the run's status; the run's events are
  // no longer held. All or nothing: on a failure nothing is written and the held events stay.
  Status FinishTurn(const TurnEnd& t);
  Result<std::vector<Json>> RunEvents(std::string_view run_id);
  Result<std::string> RunEventPayload(std::string_view run_id, int64_t seq);
  Result<std::vector<RunTrace>> SessionTrace(std::string_view session_id, int limit);
  Result<std::vector<RunTrace>> SessionTraceFor(std::string_view session_id,
                                                const std::vector<std::string>& assistant_message_ids,
                                                const std::vector<std::string>& run_ids);

  // ---- Summary versions and compaction jobs
  Result<std::optional<SummaryVersion>> ActiveSummaryVersion(std::string_view session_id);
  Result<CompactionJob> CreateCompactionJob(CompactionJob job);
  Result<CompactionJob> CompactionJobForRange(std::string_view session_id, int64_t through_seq,
                                              std::string_view source_hash);
  Result<std::optional<CompactionJob>> LatestCompactionJob(std::string_view session_id);
  Status MarkCompactionJob(std::string_view job_id, std::string_view status, std::string_view error_text);
  Result<bool> ClaimCompactionJob(std::string_view job_id);
  Status AttachCompactionRun(std::string_view job_id, std::string_view run_id);
  Result<int64_t> ReconcileCompactionJobs();
  Status CommitSummaryVersion(const CompactionJob& job, SummaryVersion version);

  // ---- Search and history views
  Result<std::vector<Message>> Search(std::string_view session_id, std::string_view query, int limit,
                                      std::string_view current_message_id);
  Result<std::vector<Session>> List(int limit);
  // The session's rows from seq from_seq on (all of them when 0).
  Result<std::vector<Message>> Messages(std::string_view session_id, int64_t from_seq = 0);
  // The same list, shared and kept for the few sessions read last, so that a turn over a long
  // conversation reads only the rows added since. A kept list is used only while its first and
  // last rows are still in place and the count of rows from from_seq on covers it (rows are only
  // appended, or removed from the oldest end or with their session), so another process's writes
  // are seen. A list kept from another from_seq is read afresh.
  Result<std::shared_ptr<const Rows>> History(std::string_view session_id, int64_t from_seq = 0);
  // The newest answer (an assistant row with text) at or before seq, or 0 when none is near.
  Result<int64_t> LastAnswerAtOrBefore(std::string_view session_id, int64_t seq);
  // Answers (assistant rows with text) before seq.
  Result<int64_t> AnswersBefore(std::string_view session_id, int64_t seq);
  // Message rows Messages and History have read from the file, for the figures of a turn's cost.
  uint64_t MessageRowsRead() const;
  Result<MessagesPage> MessagesTail(std::string_view session_id, int limit, int64_t before);
  Result<std::optional<session::HistorySummary>> HistorySummary(std::string_view session_id);

  // ---- Harness events, handoff snapshots and the follow-up queue
  Status SaveCLINativeEvent(std::string_view id, std::string_view session_id, std::string_view run_id,
                            std::string_view harness, std::string_view model, std::string_view native_thread_id,
                            std::string_view provider_event_id, std::string_view state, const Json& payload);
  Status SaveCLIHandoffSnapshot(const CLIHandoffSnapshot& snap);
  Result<std::optional<CLIHandoffSnapshot>> LatestCLIHandoffSnapshot(std::string_view session_id,
                                                                     int64_t high_water_seq,
                                                                     std::string_view source_hash);
  Result<std::optional<CLIHandoffSnapshot>> ActiveCLIHandoffSnapshot(std::string_view session_id);
  Result<std::optional<CLIHandoffSnapshot>> LatestReadyCLIHandoff(std::string_view session_id,
                                                                  std::string_view native_thread_id,
                                                                  int64_t high_water_seq);
  Result<std::string> EnqueueFollowup(std::string_view session_id, std::string_view message, std::string_view model);
  std::optional<Followup> ClaimNextFollowup(std::string_view session_id, std::string_view run_id);
  std::optional<Followup> ClaimNextSteerable(std::string_view session_id, std::string_view run_id,
                                             std::string_view model);
  int64_t CancelFollowups(std::string_view session_id);
  std::vector<Followup> PendingFollowups(std::string_view session_id);
  bool HasPendingFollowup(std::string_view session_id);
  // True when this store's last look found the session's queue empty and none was queued
  // through it since: known without reading.
  bool NoFollowupQueued(std::string_view session_id);

  // ---- Harness thread bindings
  std::optional<CLISessionRef> CLISession(std::string_view session_id, std::string_view harness);
  std::optional<CLICheckpointRef> CLICheckpoint(std::string_view session_id, std::string_view harness);
  Status SaveCLISession(std::string_view session_id, std::string_view harness, std::string_view thread_id,
                        int64_t sent);
  void SaveCLICheckpoint(std::string_view session_id, std::string_view harness, std::string_view thread_id,
                         std::string_view last_seen_message_id);
  void MarkBindingStale(std::string_view session_id, std::string_view harness, std::string_view thread_id);
  void DropCLISession(std::string_view session_id, std::string_view harness);

 private:
  Result<std::optional<session::HistorySummary>> historySummary(std::string_view session_id);
  Status activateBinding(std::string_view session_id, std::string_view harness, std::string_view thread_id,
                         std::string_view last_seen_message_id, bool success);
  // The binding to resume for a chat and harness: not stale, active first, then the most
  // recently successful.
  std::optional<base::sqlite::Row> chooseBinding(std::string_view session_id, std::string_view harness);
  Result<std::vector<RunTrace>> buildTraces(std::string_view where_sql, const std::vector<base::sqlite::Value>& args,
                                            int limit);
  Result<std::optional<CLIHandoffSnapshot>> readSnapshot(std::string_view sql,
                                                         const std::vector<base::sqlite::Value>& args);
  std::optional<Followup> claimFollowup(std::string_view session_id, std::string_view sql,
                                        const std::vector<base::sqlite::Value>& args);
  std::string withStoredRows(std::string payload) const;
  // Records a write's outcome; a success also writes the finishes that waited for one.
  Status wrote(Status st);

  struct HistoryCache;
  std::shared_ptr<base::sqlite::Db> db_;
  struct Health {
    std::mutex mu;
    std::string error;  // the last write's failure
    struct Finish {
      std::string run_id, status, error_text;
    };
    std::vector<Finish> pending;
  };
  std::shared_ptr<Health> health_ = std::make_shared<Health>();
  // Events of runs whose events are held, oldest first.
  struct Held {
    struct Event {
      std::string type, payload;
      double at = 0;
    };
    std::mutex mu;
    std::vector<std::pair<std::string, std::vector<Event>>> runs;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  // Takes the run's held events out (stop: the run's events are no longer held); called inside
  // the write transaction that writes them, so that an event added meanwhile waits for it.
  std::vector<Held::Event> takeHeld(std::string_view run_id, bool stop);
  void putBackHeld(std::string_view run_id, std::vector<Held::Event> events);
  // Sessions this store last found with no pending follow-up, none queued through it since: the
  // boundary claims after a turn's rounds read nothing while none waits. Shared by copies of the
  // store, as the handle is.
  struct FollowupsSeen {
    std::mutex mu;
    uint64_t queued = 0;  // follow-ups queued through this store
    std::unordered_set<std::string> none;
  };
  std::shared_ptr<FollowupsSeen> followups_ = std::make_shared<FollowupsSeen>();
  // Shared by copies of the store, as the handle is.
  std::shared_ptr<HistoryCache> history_ = NewHistoryCache();
  static std::shared_ptr<HistoryCache> NewHistoryCache();
};

}  // namespace tovrani::session
