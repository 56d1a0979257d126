#pragma once
// Context compaction: the policy and status records the engine shares with its host, and,
// inside the package, the jobs that fold finished exchanges into summary versions, the
// summarizer behind them, the handoff from command-line agents and the folding of a long
// turn's own earlier steps.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "provider/provider.hpp"
#include "session/session.hpp"

namespace tovrani::chat {

// When a compaction is due and how much of the history it leaves verbatim.
struct Policy {
  int64_t ThresholdMessages = 0;
  int64_t KeepVerbatimMessages = 0;
  int64_t EveryPairs = 0;
  double FillThreshold = 0;
  int64_t MinPairs = 0;
  int64_t TailPairs = 0;
  int64_t SummaryBudgetWords = 0;

  Policy sane() const;
};
// The record from the field names (the engine host's hook answers that object).
Policy PolicyFromJSON(const base::json::Json& j);
base::json::Json ToJson(const Policy& p);

// The compaction report of one session.
struct Status {
  std::string Model;
  chat::Policy Policy;
  double LastAt = 0;
  std::string LastModel;
  int64_t LastMS = 0;
  int64_t LastPairs = 0;
  std::string LastError;
  bool CoolingDown = false;
  std::string JobID;
  std::string JobState;
};
base::json::Json ToJson(const Status& s);

class Engine;

// ---------------------------------------------------------------- inside the package

// Summary size and time limit of a job with this word budget.
int64_t summaryMaxTokens(int64_t words);
std::chrono::seconds summaryTimeout(int64_t words);

struct compactionFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<base::Error> err;
  // Waits until the flight ends or ctx ends; the context's error in the second case.
  base::Status Wait(const base::Context& ctx);
};

// What one engine remembers of its compactions between calls, under one lock: the sessions with
// a turn running, the jobs under way with their waiters, each session's last outcome, the route
// each summary took, the models that refused a response schema and each job's attempts.
class CompactionState {
 public:
  void turnStarted(const std::string& session_id);
  void turnFinished(const std::string& session_id);
  bool turnRunning(const std::string& session_id) const;

  // The job's flight and whether the caller leads it (started it).
  std::pair<std::shared_ptr<compactionFlight>, bool> flightFor(const std::string& job_id);
  void finishFlight(const std::string& job_id, const std::shared_ptr<compactionFlight>& f,
                    std::optional<base::Error> err);

  void recordStatus(const std::string& session_id, const Status& s);
  Status statusOf(const std::string& session_id) const;

  void recordSummaryPath(const std::string& job_id, const std::string& path);
  // The route once ("unknown" when none was recorded), then forgotten.
  std::string takeSummaryPath(const std::string& job_id);

  void markSchema(const std::string& model, bool unsupported);
  bool schemaUnsupported(const std::string& model) const;

  int attempts(const std::string& job_id) const;
  void noteAttempt(const std::string& job_id);
  void forgetAttempts(const std::string& job_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> runningTurns_;
  std::map<std::string, std::shared_ptr<compactionFlight>> flights_;
  std::map<std::string, Status> statuses_;
  std::map<std::string, std::string> paths_;
  std::map<std::string, bool> schemaOff_;
  std::map<std::string, int> tries_;
};

double nowSec();

struct compactionPlan {
  Policy policy;
  std::optional<session::SummaryVersion> base;
  session::HistorySummary baseSummary;
  std::vector<session::Message> delta;
  session::Message target;
  int64_t fromSeq = 0;
  int64_t throughSeq = 0;
  std::string sourceHash;
  int64_t pairCount = 0;
  std::string policyJSON;
  session::CompactionJob job;
};

// The digest input of a plan, exactly as hashed.
std::string planDigestInput(const std::string& session_id, const std::string& base_id, const std::string& base_text,
                            const std::vector<session::Message>& delta, const std::string& policy_json);
std::string policyJSON(const Policy& p);

// ---- summarizer (free functions)
extern const std::string kSummarySystem;
extern const std::string kSummarySchema;
std::string redactSecrets(std::string_view text);
std::string summaryTranscript(const std::string& previous, const std::vector<session::Message>& delta);
struct extracted {
  std::string summary;
  bool tagged = false;
  std::string body;
};
extracted extractSummary(std::string_view content, std::string_view done_reason);
std::string finishSummary(std::string_view text, std::string_view done_reason);
std::string trailingBulletBlock(std::string_view text);
std::string stripReasoningPreamble(std::string_view text);
bool isSummaryMeta(std::string_view line);
bool summaryIsUnusable(std::string_view summary, std::string_view body);
bool summaryIsNarration(std::string_view text);
std::string mergeFallback(std::string_view candidate, std::string_view previous);
std::string summaryLineKey(std::string_view line);
std::string extractiveSummary(std::string_view previous, const std::vector<session::Message>& messages);
// The bullet list of a schema reply, or none.
std::optional<std::string> parseSchemaBullets(std::string_view content);
int64_t summarizeInputBudgetChars(int64_t window);
std::pair<int, bool> capDeltaToBudget(const std::vector<session::Message>& messages, int64_t covered, int target,
                                      int64_t budget);
std::pair<int, bool> capDeltaToBudget(const std::vector<const session::Message*>& messages, int64_t covered, int target,
                                      int64_t budget);

// ---- handoff (free functions)
std::string handoffDetail(const base::Error& err);
std::string mergeHandoffBaseline(const std::string& baseline, int64_t through, const std::string& export_text);
struct preparedCLIHandoff {
  session::CLIHandoffSnapshot snapshot;
  std::vector<provider::Message> messages;
};
preparedCLIHandoff materializeCLIHandoff(const std::vector<session::Message>& tail,
                                         const session::CLIHandoffSnapshot& snap);
struct handoffSplit {
  std::vector<session::Message> covered;
  std::vector<session::Message> tail;
};
handoffSplit splitHandoffRows(const std::vector<session::Message>& rows);

// ---- mid-turn (free functions)
struct midTurnState {
  int passes = 0;
  bool exhausted = false;
  std::string priorSummary;
};
bool midTurnPressured(int64_t estimate, int64_t window);
int64_t midTurnEstimate(int64_t row_estimate, int64_t overhead, std::string_view tools_json);
int64_t midTurnAnchoredEstimate(const std::vector<provider::Message>& msgs, int64_t measured, int64_t sent_rows);
// The claim check's excluded rows after a fold: those up to keep_max stay, the rest are gone,
// and the summary block never counts as evidence of a seen link.
std::set<std::size_t> midTurnShiftClaims(const std::set<std::size_t>& excluded, int64_t keep_max, int64_t block);
struct midTurnPlan {
  int userIndex = -1;
  std::vector<provider::Message> folded;
  std::vector<std::string> userTexts;
  std::optional<provider::Message> ledger;
  int64_t foldedChars = 0;
  bool compressible = false;
};
midTurnPlan planMidTurn(const std::vector<provider::Message>& msgs, const std::string& user_msg_id, int ledger_index);
std::pair<std::vector<std::string>, std::vector<std::string>> anchorIndex(const std::vector<provider::Message>& folded);
std::string midTurnBlock(int pass, const std::string& summary, const std::vector<std::string>& user_texts,
                         const std::vector<std::string>& anchors, const std::vector<std::string>& paths);

// ---------------------------------------------------------------- engine operations

struct coverage;  // context.hpp

// The compaction, summarizer and handoff operations of the engine (compaction.cpp,
// summarizer.cpp, handoff.cpp).
struct CompactionOps {
  static Policy policy(const Engine& e);
  static std::string summaryModel(const Engine& e);
  // rows: the session's rows as the turn read them (unset: read now). seen: set to the summary
  // coverage the plan was made against, plan or none. known: the coverage as the turn read it
  // (unset: read now).
  static base::Result<std::optional<compactionPlan>> buildCompactionPlan(
      Engine& e, const std::string& session_id, const std::string& excluded_id, const std::string& run_id, bool force,
      std::shared_ptr<const session::Rows> rows = nullptr, coverage* seen = nullptr, const coverage* known = nullptr);
  static base::Result<std::pair<session::HistorySummary, std::optional<session::SummaryVersion>>> prepareManagedSummary(
      Engine& e, const base::Context& ctx, const std::string& session_id, const std::string& excluded_id,
      const std::string& run_id, bool force, std::shared_ptr<const session::Rows> rows = nullptr,
      const coverage* known = nullptr);
  static void MaybeCompact(Engine& e, const std::string& session_id);
  static void scheduleManagedCompaction(Engine& e, const std::string& session_id);
  static void executeCompactionPlan(Engine& e, const std::shared_ptr<compactionFlight>& f, compactionPlan plan);
  static void refreshCompactionRun(Engine& e, compactionPlan& plan);
  static void emitCompactionEvent(const Engine& e, const std::string& run_id, const std::string& topic,
                                  base::json::Json data);

  // Summarizer.
  static base::Result<std::string> summarizeIncremental(Engine& e, const base::Context& ctx, const std::string& job_id,
                                                        const std::string& model, const std::string& previous,
                                                        const std::vector<session::Message>& delta,
                                                        int64_t budget_words);
  static bool schemaCapable(const Engine& e, provider::Provider* prov, const std::string& model);
  // The same with the model's stored structured_output preference already read.
  static bool schemaCapable(const Engine& e, std::string_view pref, provider::Provider* prov, const std::string& model);
  static void rememberSchemaSupport(const Engine& e, const std::string& model, const std::string& value);
  static int64_t inputBudgetChars(const Engine& e, const std::string& model);
  static void publishSummaryQualityTip(const Engine& e, const std::string& job_id, const std::string& model);
  // The engine's compaction memory (tests read it too).
  static CompactionState& state(const Engine& e);
  static base::Result<std::pair<session::HistorySummary, std::optional<session::SummaryVersion>>> degradeCompaction(
      Engine& e, const std::string& run_id, const compactionPlan& plan);

  // Handoff.
  static base::Result<std::optional<preparedCLIHandoff>> prepareCLIHandoff(
      Engine& e, const base::Context& ctx, const std::string& session_id, const std::string& user_msg_id,
      const std::string& model, const std::string& chat_id, std::shared_ptr<const session::Rows> rows = nullptr);
};

struct TurnFacts;
// The mid-turn folding of one turn, driven by the round loop (midturn.cpp): it reads the turn's
// facts and keeps its own measurements; the round loop hands it the message list.
struct MidTurn {
  explicit MidTurn(const TurnFacts& t);
  const TurnFacts& t_;
  const bool enabled;  // the setting, tools offered and no harness
  midTurnState state;
  int64_t lastMeasured = 0;
  int64_t sentRows = 0;
  int64_t overhead = 0;
  bool passRequest = false;
  bool measurePending = false;
  int64_t measuredBefore = 0;

  struct HeadOutcome {
    bool forceFinal = false;  // the round goes out without tools, exit "window_full"
    int block = -1;           // a committed fold: the summary block's row
  };
  // The round head: may fold the list; ledger_row follows the fold.
  HeadOutcome Head(int round, std::vector<provider::Message>& messages, std::optional<std::size_t>& ledger_row,
                   const std::string& tools_json, bool final_round);
  // After a successful call: the measured values.
  void AfterCall(int round, int64_t prompt_tokens, const std::vector<provider::Message>& sent);
  // After a round's tool results: whether a pass was requested instead of forcing the final round.
  bool PostResults(int round, int64_t prompt_tokens, int64_t completion_tokens,
                   const std::vector<provider::Message>& messages, const std::optional<std::size_t>& ledger_row,
                   bool final_round);

  struct Outcome {
    std::vector<provider::Message> messages;
    int ledger = -1;
    int block = -1;
    int64_t before = 0, after = 0, removed = 0;
    int passes = 0;
    std::string skip;
  };
  base::Result<Outcome> compactMidTurn(const std::vector<provider::Message>& messages, int ledger_index,
                                       const std::string& job_id, int64_t before);
  void emit(const std::string& topic, base::json::Json d) const;
  int64_t window() const;
};

}  // namespace tovrani::chat
