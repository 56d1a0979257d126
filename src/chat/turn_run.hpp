#pragma once
// One turn as an object, inside the package: the turn's state as members and its steps as
// named stages (prepare, rounds, finish). The tool stage, the answer gates and the mid-turn
// fold read the turn's facts and own their own state; the round loop's state is handed to
// each of their calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "chat/chat.hpp"
#include "chat/compaction.hpp"
#include "chat/context.hpp"
#include "chat/gates.hpp"
#include "chat/tools.hpp"
#include "provider/api_error.hpp"

namespace tovrani::chat {

using SteadyTime = std::chrono::steady_clock::time_point;

// Runs the registered exit steps, last registered first, when the turn ends.
struct Defers {
  std::vector<std::function<void()>> fns;
  void Add(std::function<void()> f) { fns.push_back(std::move(f)); }
  ~Defers() {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }
};

// Waits for the end of the turn or of its context; in the second case withdraws the session's
// pending approvals and questions, on the timer thread (a context's callbacks must not block).
class CancelWatcher {
 public:
  CancelWatcher(const base::Context& ctx, std::function<void()> on_cancel, base::Timers& timers);
  void End();
  ~CancelWatcher() { End(); }

 private:
  void fire();
  base::Context ctx_;
  std::function<void()> on_cancel_;
  base::Timers& timers_;
  base::Context::CallbackId cb_ = 0;
  std::mutex mu_;
  bool ended_ = false;
  bool ctx_done_ = false;
  bool fired_ = false;
  base::Timers::Handle timer_ = 0;
};

// What a turn's stages read: what the turn was started with and what its preparation settled.
// The turn writes it while preparing; the stages hold it read-only once the rounds start.
struct TurnFacts {
  TurnFacts(Engine& e, const base::Context& parent, std::string chat_id, std::string session_id, std::string message,
            std::string model, TurnProfile profile);

  // ---- what the turn was started with
  Engine& eng;
  const std::string chat_id;
  const std::string session_id;
  const std::string message;
  const std::string model;
  const TurnProfile profile;
  const EnvSettings& envs;
  const int max_rounds;
  const bool use_tools;
  const bool has_session;
  const bool stored;
  // The key the turn's tool subject is registered under: the session, or for a turn without one
  // a key of its own, so that a coding agent's MCP child is bound by the turn's policy too.
  const std::string policy_key;
  const ModelPrefs prefs;  // read once for the whole turn
  // The stall guard has its own lock: every stage touches it.
  mutable StallGuard guard;
  const base::Context& ctx;

  // ---- settled while preparing
  std::string mode;
  std::string msg_id;
  bool streaming = true;
  std::shared_ptr<LiveRun> live;
  std::chrono::system_clock::time_point turn_start;
  ctxwin::Settings settings;
  bool harness = false;
  int64_t result_budget = 0;
  authz::Subject subject;
  trace::Tracer tracer;
  std::string model_id;

  // Events: publish, and store in the run's log when record.
  void sid(Json& d) const;
  void emit(const std::string& topic, const Json& d, bool record = true) const;
  void note(int r, const Json& extra, const std::string& text, bool record = true) const;
  void token(const std::string& text) const;
  // The run's events are held from here, so that a stretch of the turn without a wait stores
  // them in one transaction; writeEvents stores them before the next wait (a model call, a
  // tool, an approval).
  void holdEvents() const;
  void writeEvents() const;
};

// The round loop's state that the stages change: handed to each stage call, owned by the turn.
struct RoundLoop {
  std::vector<provider::Message> messages;
  int refunded = 0;
  bool final_round = false;
  std::string loop_reason, final_reason;
  bool constrained = false;
  std::optional<std::size_t> ledger_row;
  std::vector<std::string> narration;
  Turn turn;
};

struct TurnRun : TurnFacts {
  TurnRun(Engine& e, const base::Context& parent, std::string chat_id, std::string session_id,
          std::string system_prompt, std::string message, std::string model, TurnProfile profile);
  // The whole turn; the exit steps run when the object goes.
  Turn Run();

  std::string system_prompt;
  bool think;

  // ---- the exit steps (declared first among the turn's own: they run last)
  std::optional<CancelWatcher> watcher;
  std::string model_err;
  Defers defers;

  // ---- prepared once
  std::string effort;
  std::string thinking_text;
  std::string identity;
  std::size_t scaffold_chars = 0;
  std::string skill_section;
  bool stamp_user = true;
  SessionRows rows;  // the session's rows, read once while preparing
  std::optional<preparedCLIHandoff> handoff;
  std::vector<provider::ToolDef> tool_defs;
  bool native_tools = true;
  std::vector<provider::Message> history;
  int history_count = 0;
  session::HistorySummary summary;
  HistoryReplay replay;
  const date::time_zone* zone = nullptr;
  bool aware = false;
  Json manifest;
  std::shared_ptr<provider::Provider> prov;
  std::optional<base::Error> resolve_err;
  int retry_limit = 3;
  Duration retry_base{0};

  // ---- the round loop
  RoundLoop loop;
  int round = 1;
  int failures = 0;
  bool think_fallback_used = false;
  double cache_baseline = 0;
  bool cache_noted = false;
  std::string done_reason;
  bool answered = false;
  // The settings the last reply's gates and the finish read: one version, held on the turn's
  // thread from the gates to the end of the finish (let go when the gates ask for another round).
  std::shared_ptr<void> reply_settings;
  bool past_budget = false;
  int text_tool_rounds = 0;
  int redirects = 0;
  bool chant_labelled = false;
  bool overflow_repaired = false;
  std::size_t replay_rows = 0;
  provider::Message user_row;
  std::optional<ToolStage> stage;
  std::optional<MidTurn> mid;
  std::optional<AnswerGates> gates;

  // ---- the finish
  bool cut_off = false;
  bool stream_broke = false;  // the failing call had streamed answer text

  void switchToText(const std::string& note_text);

 private:
  // One model call: its per-round values and the outcome the loop acts on.
  struct RoundCall;
  enum class Step { Next, Stop, Answered };

  // prepare
  void registerSession();
  std::optional<Turn> storeRows();
  void announce();
  void identityAndSkill();
  std::optional<Turn> prepareContext();
  std::optional<Turn> awaitWarmup();
  void startPostTurn();
  void offerTools();
  void loadHistory();
  void buildMessages();
  bool mayGrowWindow() const;
  void fitWindow(int omitted, int64_t omitted_chars);
  void buildManifest();
  void announceManifest();
  void storeManifest();
  void resolveBackend();
  Turn earlyExit(const std::string& text, const std::string& status, const std::string& owner);
  Turn stoppedEarly(const std::string& owner);

  // rounds
  void setupRounds();
  void rounds();
  Step oneRound();
  bool roundHead(RoundCall& rc);
  void prefillNote();
  provider::ChatOptions callOptions(RoundCall& rc);
  void streamHooks(RoundCall& rc, provider::ChatOptions& opts);
  void agentHooks(provider::ChatOptions& opts);
  Step onRedirect(RoundCall& rc);
  Step onError(RoundCall& rc, const base::Error& err);
  Step onOverflow(RoundCall& rc, const base::Error& err, const provider::Overflow& ov);
  Step onReply(RoundCall& rc, provider::ChatResponse& resp);
  void recordReply(RoundCall& rc, provider::ChatResponse& resp);
  void recoverTextCalls(RoundCall& rc, provider::ChatResponse& resp);
  void checkChanting(provider::ChatResponse& resp);

  // finish
  Turn finish();
  void blankAndLabels();
  void keepStreamed();
  bool stoppedByUser() const;
  void extractImages();
  Json doneEvent();
  // True when the answer, the run's end and "chat.done" were stored together.
  bool storeAnswer(Json& done);
  void answerNotSaved(Json& done, const base::Error& err);
  void finishRun(const std::string& status, const std::string& error_text);
  void flushTrace(const Json& done);
};

}  // namespace tovrani::chat
