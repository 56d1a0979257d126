#pragma once
// The chat engine: one chat or agent turn from the user's message to the stored, labelled and
// announced answer.
//
// How a caller uses it:
//   - The engine host builds one Engine and fills its fields and hooks (every one may stay
//     unset; the comment beside each says what the engine does then).
//   - A turn runs on the caller's thread through one of the four entry points: Run (web chat
//     and terminal chat), RunChannel (chat apps), RunScopedSession (the delegate tool) and
//     RunAgentSession (agent and card runs). Each returns a Turn and never fails: every failure
//     ends in Turn::Error, in the run's stored status and in the "chat.done" event.
//   - Events: subscribe to Engine::Bus before starting the turn (prefix "chat." or "model.", or
//     "" for all). Every event of a turn carries "chat_id"; "model.token" and "model.thinking"
//     carry the streamed text, "chat.done" ends the turn. Events that change the live answer carry
//     "stream_seq"; LiveRunSnapshot(chat id) gives the answer so far of a running turn.
//   - Cancel: cancel the context passed to the entry point (a user's stop). The turn ends as
//     "stopped" with run status "aborted" and keeps what it had streamed.
//   - At stop, the host calls DrainBackground after the turns have ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "authz/authz.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/taskgroup.hpp"
#include "base/timers.hpp"
#include "brainlog/brainlog.hpp"
#include "brelm/tool.hpp"
#include "bus/bus.hpp"
#include "chat/compaction.hpp"
#include "ctxwin/settings.hpp"
#include "provider/provider.hpp"
#include "registry/registry.hpp"
#include "session/session.hpp"
#include "supervisor/supervisor.hpp"
#include "toolpath/toolpath.hpp"
#include "trace/trace.hpp"

namespace tovrani::auth {
struct Creds;
}  // namespace tovrani::auth

namespace tovrani::chat {

using Json = base::json::Json;
using Duration = std::chrono::nanoseconds;

// ---------------------------------------------------------------- texts

// System prompts (exact bytes; models see them).
extern const std::string kChatPrompt;        // tools off, 111 bytes
extern const std::string kToolsPrompt;       // tools on, 621 bytes
extern const std::string kDelegationPrompt;  // appended when delegate is on too, 1246 bytes
inline constexpr std::string_view kMainChatIdentity = "tovrani/main-chat";

// Replacement texts for a blank answer.
extern const std::string kEmptyReplyToolsText;     // reasoning, tools on: 226 bytes
extern const std::string kEmptyReplyThinkingText;  // reasoning, tools off: 89 bytes
extern const std::string kEmptyReplyText;          // nothing at all: 71 bytes
extern const std::string kCutOffLabel;
extern const std::string kInterruptedNote;
extern const std::string kStreamBrokeNote;  // followed by the error
extern const std::string kThinkingOffNote;
extern const std::string kTextModeRememberedNote;
extern const std::string kNoTemplateToolsNote;
extern const std::string kNoRuntimeToolsNote;
extern const std::string kConstrainedSchema;

// The settings a handoff from a command-line agent reads, trimmed; empty: unset.
struct HandoffSettings {
  std::string author, author_model, summary_model, delegate_model;
  int64_t budget_words = 0;  // handoff_summary_budget_words; 0: the compaction policy's
};
// The handoff's part of the settings.
HandoffSettings HandoffSettingsOf(const auth::Creds& c);

// ---------------------------------------------------------------- environment

// The package's environment settings, read once at start.
struct EnvSettings {
  Duration StallTimeout = std::chrono::minutes(12);
  bool StallDebug = false;
  int64_t ThinkBudget = 16000;
  Duration ThinkTimeBudget = std::chrono::minutes(6);
};
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Parses the four variables through lookup (defaults for unset or unusable values).
EnvSettings ReadEnv(const EnvLookup& lookup);
// ReadEnv over the engine's variables.
EnvSettings ReadEnv(const base::env::Vars& vars);

// ---------------------------------------------------------------- records

struct Turn {
  std::string Answer;
  std::string Transport;
  std::string TransportReason;
  int Rounds = 0;
  std::optional<std::vector<Json>> ToolCalls;  // null in JSON when none ran
  std::map<std::string, int64_t> Tokens;       // "prompt", "completion", "total"
  std::string Error;
  int64_t SentMsgs = 0;
  int64_t SentChars = 0;
  std::string SentPrompt;
  std::string NativeSessionID;
  std::string ReviewVerdict;
  bool Verified = false;
  bool Mutated = false;
  std::string ExitReason;
  int RoundsRefunded = 0;
};
// Keys in field order, empty ones left out where the record says so.
std::string MarshalTurn(const Turn& t);

struct TurnProfile {
  std::string SystemIdentity;
  std::string Skill;
  std::string Surface;  // "chat", "channel", "scoped", "agent-run"
  bool UseTools = false;
  bool Think = false;
  bool Delegate = false;
  std::optional<std::map<std::string, bool>> Allow;
  bool ExcludeAgents = false;
  std::optional<Json> ToolArgs;  // an object when set
  bool RespectThinkPref = false;
  bool Lean = false;
  bool Memory = false;
  bool Brief = false;
  bool Steer = false;
  bool ClaimCheck = false;
  bool Review = false;
  bool Verify = false;
  int MaxRounds = 0;
  std::string ApprovalMode;
  std::vector<std::string> TrustedScopes;
  // The user message and its run (the chat id) stored by the caller before the turn; empty:
  // the turn stores them itself.
  std::string StoredMessageID;
  std::string StoredModelRef;  // the session's model as the caller stored it with the message
  // What the person typed when the message carries more (the attachments' text before it): the
  // turn's trace is titled by it, not by the files.
  std::string ShownText;
};

using TurnOption = std::function<void(TurnProfile&)>;
TurnOption WithTurnSkill(std::string name);
TurnOption WithSystemIdentity(std::string text);
TurnOption WithTrustedScopes(std::vector<std::string> scopes);
TurnOption WithMemory(bool on);
TurnOption WithToolArgs(Json args);
TurnOption WithStoredMessage(std::string message_id, std::string model_ref);
TurnOption WithShownText(std::string text);

// One chat or channel turn as its caller asks for it.
struct TurnRequest {
  std::string ChatID;
  std::string SessionID;
  std::string Model;  // empty: the engine's model
  std::string Message;
  bool Tools = false;
  bool Think = true;
  bool Delegate = false;
  std::vector<Json> Attachments;  // uploaded images the turn announces
  std::vector<TurnOption> Options;
};

struct AgentRunOptions {
  std::string Message;
  std::string Model;
  bool Think = false;
  std::optional<std::vector<std::string>> Tools;
  int MaxRounds = 0;
  bool Lean = false;
  bool AllowAgents = false;
  std::string ApprovalMode;
  std::vector<TurnOption> Options;
};

struct LiveRunSnapshot {
  std::string ChatID;
  std::string SessionID;
  std::string Model;
  int64_t Seq = 0;
  std::string AnswerSoFar;
  std::string ThinkingSoFar;
  int64_t StartedAtMS = 0;
};
Json ToJson(const LiveRunSnapshot& s);

// The in-memory record of a running turn. Every operation but Snapshot raises the sequence by
// one and returns the new number, so two events never carry the same "stream_seq".
class LiveRun {
 public:
  LiveRun(std::string chat_id, std::string session_id, std::string model);
  int64_t Next();
  int64_t AddAnswer(std::string_view text);
  int64_t ResetAnswer();
  int64_t AddThinking(std::string_view text);
  LiveRunSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::string chat_id_;
  std::string session_id_;
  std::string model_;
  int64_t seq_ = 0;
  std::string answer_;
  std::string thinking_;
  std::chrono::system_clock::time_point started_at_;
};

// A model's stored preferences as the chat engine reads them; empty fields are unset.
struct ModelPrefs {
  std::string Thinking;  // "on", "off"
  std::string Effort;
  std::string Streaming;  // "off" turns streaming off
  std::string Role;
  std::string ApprovalMode;      // the model's effective approval mode
  std::string ToolMode;          // "native", "text"
  std::string StructuredOutput;  // "yes", "no"
};

// The record of one model the engine has touched.
struct ModelState {
  std::string Model;
  std::string Status;  // "busy", "loading", "ready", "error"
  std::string Role;
  std::chrono::system_clock::time_point LastActive{};
  std::string Error;
};

// ---------------------------------------------------------------- guards

// The stall cause: "no model output or tool progress for <budget>: context deadline exceeded".
// base::Is(err, base::kDeadlineExceeded) holds for it, and IsStall recognises it by identity.
base::Error StallCause(Duration budget);
bool IsStall(const base::Error& err);
// The cause a round is cancelled with when thinking ran past its budget with no answer.
extern const base::Error kRunawayCause;
// A handoff from a command-line agent that the user stopped.
extern const base::Error kHandoffStopped;
// The cause a round is cancelled with when a user's message joins the running turn.
extern const base::Error kRedirectCause;

// One turn's stall guard: a context that is cancelled with the stall cause after a silence. It
// keeps one timer on timers; touches only move its time, so a streamed chunk costs no wake-up.
class StallGuard {
 public:
  StallGuard(const base::Context& parent, Duration budget, bool debug, base::Timers& timers);
  ~StallGuard();  // stops
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;
  const base::Context& Ctx() const { return ctx_; }
  void Touch();
  void Arm(Duration d);
  void Stop();
  Duration Budget() const;

 private:
  using TimePoint = base::Timers::TimePoint;
  void scheduleLocked(TimePoint at);
  void onTimer(uint64_t gen);
  base::Context ctx_;
  base::CancelFunc cancel_;
  Duration initial_;
  bool debug_;
  base::Timers& timers_;
  mutable std::mutex mu_;
  Duration budget_;
  TimePoint due_;                           // max: parked until the next touch
  TimePoint scheduled_ = TimePoint::max();  // the pending timer's time; max: none
  base::Timers::Handle timer_ = 0;
  uint64_t gen_ = 0;  // a timer of an older generation was replaced and does nothing
  bool stopped_ = false;
};

// Calls beat every interval (stall timeout ÷ 3, within 250 ms and 30 s) on timers until the
// returned operation is called or ctx ends.
std::function<void()> BeatWhileRunning(const base::Context& ctx, Duration stall_timeout, std::function<void()> beat,
                                       base::Timers& timers);
Duration HeartbeatInterval(Duration stall_timeout);

struct RetryDecision {
  bool Retry = false;
  Duration Floor{0};
};
RetryDecision RetryableProviderError(const base::Error& err);
// The wait before retry attempt n (from 1): base·2^(n−1) up to 30 s, ±25 %, at least the floor
// and 100 ms. rand01 gives the jitter draw in [0, 1]; unset uses a process random source.
Duration RetryBackoff(int attempt, Duration base, Duration floor, const std::function<double()>& rand01 = nullptr);
bool SleepOrDone(const base::Context& ctx, Duration d);

int64_t PromptTokensEst(const std::vector<provider::Message>& messages);
Duration PrefillSilenceBudget(Duration stall_timeout, int64_t tokens, double rate);

// ---------------------------------------------------------------- helpers

std::pair<std::string, std::string> ClassifyModel(std::string_view model);
std::string SystemIdentityWithRoot(std::string_view identity, std::string_view root);
std::string JoinNarration(const std::vector<std::string>& parts, std::string_view final_text);
std::pair<std::string, bool> ConstrainedAnswer(std::string_view reply);
std::string DigestBytes(const std::vector<std::string_view>& parts);
// The first max bytes of s (never splitting a character), followed by "…" when cut.
std::string Preview(std::string_view s, std::size_t max);

// ---------------------------------------------------------------- spill

// Removes temporary spill files, files older than max_age (≤ 0: 72 h) and then the oldest files
// until the spill folder holds at most max_total bytes (≤ 0: 512 MiB). Ignores every failure.
void SpillGC(const std::string& folder, Duration max_age, int64_t max_total);

// ---------------------------------------------------------------- engine

// Tool name → its declared hints.
using ToolHintMap = std::map<std::string, brelm::ToolHints, std::less<>>;

class Engine {
 public:
  using ResolveFunc = std::function<base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>>(
      const base::Context& ctx, const std::string& model)>;

  std::shared_ptr<provider::Provider> Prov;
  ResolveFunc Resolve;
  std::string Model;
  std::shared_ptr<supervisor::Supervisor> Sup;
  std::shared_ptr<registry::Registry> Reg;
  std::shared_ptr<bus::Bus> Bus;
  int MaxRounds = 0;
  int RepeatWarnAt = 0;
  int RepeatFinalAt = 0;
  int RetryMaxAttempts = 0;
  Duration RetryBase{0};
  std::function<bool()> AgentMemoryOn;
  std::function<int()> AgentMemoryMaxChars;
  int StagnantFinalRounds = 0;
  std::function<bool()> AgentScaffold;
  std::function<bool()> ClaimCheckOn;
  int ClaimMaxNudges = 0;
  std::function<std::string()> ScaffoldStyle;
  std::function<bool()> ReviewOn;
  int ReviewMaxRetries = 0;
  std::function<std::string()> ReviewModel;
  std::function<bool()> HarnessReviewOn;
  std::function<bool()> AttendedReviewOn;
  std::function<bool()> ScaffoldOn;
  std::function<bool()> MidTurnCompactionOn;
  int ScaffoldFileCap = 0;
  // Each git call of the brief's workspace snapshot.
  Duration ScaffoldGitTimeout = std::chrono::seconds(2);
  std::function<std::string()> ProjectRoot;
  // The engine's activity log (brain.db); null: none. Note writes one line to it.
  std::shared_ptr<brainlog::Log> Activity;
  void Note(std::string_view level, std::string_view source, std::string_view message) const {
    if (Activity) Activity->Append(level, source, message);
  }
  // Program name → found on the tool search path (the project's check commands note a missing
  // one); null: no notes.
  std::function<bool(const std::string& program)> Toolchain;
  // Where the operating brief's git is found and what it is given; null: the program's own.
  std::shared_ptr<toolpath::Search> ToolPath;
  std::function<std::string()> SkillsIndex;
  std::function<std::string(const std::string& skill)> SkillContent;
  std::function<std::string(const std::string& skill, const std::string& harness)> SkillContentFor;
  std::shared_ptr<const authz::Policy> Authz;
  // Where each turn leaves its session's tool subject for the calls that arrive from outside the
  // turn (the gateway's call route, a coding agent's MCP child); the engine host shares its own.
  std::shared_ptr<authz::SessionTable> Subjects = std::make_shared<authz::SessionTable>();
  std::string SpillDir;
  int MaxParallelTools = 0;
  // What the wiring knows of tools by name (the built-in tools' declared hints, given at
  // construction); a tool not listed gets no hint.
  const ToolHintMap ToolHints;
  brelm::ToolHints HintsOf(std::string_view tool) const;
  bool SteerNative = false;
  int VerifyMaxNudges = 0;
  std::function<std::string(const std::string& session_id)> Ledger;
  bool VerifyGate = false;
  std::shared_ptr<session::Store> Sessions;
  std::function<ctxwin::Settings(const base::Context& ctx, const std::string& model)> ModelSettings;
  std::function<base::Status(const base::Context& ctx, const std::string& model)> Offload;
  // The model's stored preferences, read in one go (a turn asks once).
  std::function<ModelPrefs(const std::string& model)> Prefs;
  // Holds the settings as they stand for this thread until the returned hold goes: a turn's
  // preparation asks for them many times and reads them once.
  std::function<std::shared_ptr<void>()> HoldSettings;
  std::function<void(const std::string& session_id, const std::string& mode)> RegisterApprovalMode;
  std::function<void(const std::string& session_id, const std::vector<std::string>& scopes)> RegisterScopes;
  std::function<void(const std::string& session_id)> CancelPending;
  std::function<void(const std::string& session_id, const std::string& harness, const std::string& native_session_id,
                     const std::string& message_id)>
      Checkpoint;
  std::function<std::string()> SummaryModel;
  // The handoff's settings as they are now; absent: all unset.
  std::function<HandoffSettings()> Handoff;
  std::function<Json()> CompactionPolicy;
  std::function<void(const std::string& model, const std::string& value)> SetSchemaSupport;
  std::function<void(const std::string& model, const std::string& mode)> SetToolMode;
  std::function<base::Result<std::string>(const std::string& bytes, const std::string& name, const std::string& mime)>
      SaveArtifact;
  std::function<std::string()> WorkspaceRoot;
  std::function<std::vector<std::string>()> ExtraImageDirs;
  std::function<bool()> AwarenessOn;

  // Seams for tests and benchmarks; the engine host leaves them unset.
  EnvSettings Env;  // the engine's variables (ReadEnv); defaults until it is given them
  std::function<bool(const base::Context&, Duration)> Sleep;     // unset: SleepOrDone
  std::shared_ptr<trace::Store> Traces;                          // unset: the turns are not traced
  std::function<std::chrono::system_clock::time_point()> Clock;  // unset: the system clock
  std::function<base::Result<std::string>(std::size_t)> Random;  // unset: the secure random source
  std::string OSReleasePath;                                     // unset: the process's host description
  std::string Shell;  // the user's shell (SHELL of the host's variables) the awareness block names; empty: none
  // The bounds of the workspace image sweeps and of the images a turn announces.
  struct ImageLimits {
    int MaxVisited = 20000;  // entries looked at by one sweep
    int MaxImages = 8;       // images announced by one sweep or one answer
    int64_t MaxImageBytes = 20 * 1024 * 1024;
  } ImageSweep;

  // tool_hints: the built-in tools' declared hints (inproc::Hints() where the tools are the
  // built-in service's); a builder that left them out would lose parallel reads and file-diff
  // events without notice, so there is no default. timers: the thread of the turns' stall
  // guards, heartbeats and cancel watchers, shared with the engine's owner (never null).
  Engine(ToolHintMap tool_hints, std::shared_ptr<base::Timers> timers)
      : ToolHints(std::move(tool_hints)), timers_(std::move(timers)) {}
  ~Engine() {  // background tasks hold the engine
    stopReapers();
    DrainBackground();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- entry points
  // The request's attachments are announced by this turn (none: the chat's queue is emptied).
  Turn Run(const base::Context& ctx, TurnRequest req);
  // A chat-app turn: the request's options and attachments are not used.
  Turn RunChannel(const base::Context& ctx, const TurnRequest& req);
  Turn RunScopedSession(const base::Context& ctx, const std::string& chat_id, const std::string& session_id,
                        const std::string& system_prompt, const std::string& message, const std::string& model,
                        bool think, std::optional<std::vector<std::string>> tools, int max_rounds);
  Turn RunAgentSession(const base::Context& ctx, const std::string& chat_id, const std::string& session_id,
                       const std::string& system_prompt, const AgentRunOptions& opts);

  // The profiles the entry points build (before options), exposed for the host and tests.
  TurnProfile ProfileChat(bool tools, bool think, bool delegate) const;
  TurnProfile ProfileChannel(bool tools, bool think, bool delegate) const;
  TurnProfile ProfileScoped(bool think, const std::optional<std::vector<std::string>>& tools, int max_rounds) const;
  TurnProfile ProfileAgentRun(const AgentRunOptions& opts) const;
  static std::string ChatSystemPrompt(bool tools, bool delegate);

  // ---- other operations
  void DrainBackground();
  // Removes a deleted session's spill folder with everything in it.
  void RemoveSessionSpill(const std::string& session_id) const;
  // Uploaded images waiting for the chat's next turn, which announces them.
  void QueueUserArtifacts(const std::string& chat_id, std::vector<Json> records);
  std::pair<LiveRunSnapshot, bool> LiveRunSnapshotOf(const std::string& chat_id) const;
  // Warms a model up (an empty name means Model); returns when the warm-up this call started or
  // joined has ended, or when ctx ends. Turns that start meanwhile wait for it.
  void Ready(const base::Context& ctx, const std::string& model);
  // Callers waiting now on the model's warm-up, its starter aside; a diagnostic.
  int ReadyWaiters(const std::string& model) const;
  // A copy of every model record, sorted by name.
  std::vector<ModelState> ModelStates() const;
  // Whether the engine holds a record of the model, whatever its status.
  bool ModelLoaded(const std::string& model) const;
  // Whether a model of the runtime kind ("llama_cpp" or "ollama") is busy or loading.
  bool RuntimeBusy(const std::string& kind) const;
  // Stops the local model server of a "gguf:" model that no turn or warm-up is using.
  base::Status StopModel(const base::Context& ctx, const std::string& model);
  // Every period, unloads the models ready and untouched for idle or longer; until ctx ends or
  // the engine goes away. Nothing starts without an Offload hook.
  void StartIdleReaper(const base::Context& ctx, Duration idle, Duration period);
  // The session's mid-turn marker code: 16 hex digits, the same for the engine's life; empty for
  // no session or when the random source fails (a later call tries again).
  std::string SessionNonce(const std::string& session_id);
  std::vector<provider::ToolDef> ToolDefs(const std::string& session_id, const std::string& origin,
                                          const std::optional<std::map<std::string, bool>>& allow,
                                          const std::string& mode, bool hide_agents, bool hide_delegate) const;
  void AppendRunEvent(bool stored, const std::string& chat_id, const std::string& topic, const Json& data) const;
  base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> ProvFor(const base::Context& ctx,
                                                                                    const std::string& model) const;
  ctxwin::Settings ResolveSettings(const base::Context& ctx, const std::string& model) const;
  void RecordPrefillRate(const std::string& model, int64_t tokens, int64_t eval_ns);
  double PrefillRate(const std::string& model) const;
  void EmitTiming(bool stored, const std::string& chat_id, const std::string& session_id, int round,
                  std::chrono::steady_clock::time_point start, const provider::ChatResponse* resp,
                  std::optional<std::chrono::steady_clock::time_point> first_output);

 private:
  friend struct TurnRun;
  friend struct TurnFacts;
  friend class ToolStage;
  friend struct ArtifactOps;
  Turn runTurn(const base::Context& ctx, const std::string& chat_id, const std::string& session_id,
               std::string system_prompt, const std::string& message, const std::string& model, TurnProfile profile);
  base::Timers& timers() const { return *timers_; }
  void publish(const std::string& topic, Json data) const;

  std::shared_ptr<LiveRun> liveRunStart(const std::string& chat_id, const std::string& session_id,
                                        const std::string& model);
  void liveRunEnd(const std::string& chat_id);
  void modelTurnStart(const std::string& model, const std::string& role);
  void modelTurnEnd(const std::string& model, const std::string& err, const std::string& role);
  // role: the model's role preference as read by the caller.
  void setState(const std::string& model, const std::string& status, const std::string& err, std::string role);
  ModelPrefs prefsOf(const std::string& model) const { return Prefs ? Prefs(model) : ModelPrefs{}; }
  void dropState(const std::string& model);
  void publishState(const ModelState& s);
  void touchState(const std::string& model);
  std::chrono::system_clock::time_point now() const;
  void reapIdle(const base::Context& ctx, Duration idle);
  void stopReapers();
  // Switches the turn to the text protocol (through fallback) when the model cannot call tools natively.
  void probeToolMode(const base::Context& ctx, const std::string& model,
                     const std::function<void(const std::string&)>& fallback, const ctxwin::Settings& settings);
  // The operating brief of a turn, built once per session and combination of its inputs.
  std::string scaffoldBlock(const std::string& session_id, bool tools, int64_t window, bool steer, bool lean);
  std::string hostOS() const;
  std::string awarenessBlock(const std::string& model, int64_t window) const;
  double fillThreshold() const;
  // Stores a model's tool mode unless one is stored already.
  void rememberToolMode(const std::string& model, const std::string& mode);
  // before_wait runs when a warm-up is in flight, before the wait for it.
  std::pair<bool, std::optional<base::Error>> waitReady(const base::Context& ctx, const std::string& model,
                                                        const std::function<void()>& before_wait);
  // Work that outlives the call starting it (post-turn compaction, late image checks);
  // DrainBackground waits it out.
  void goBackground(std::function<void(const base::Context&)> fn);

  // Once-per-chat artifact marks and the chats' last image sweeps (artifacts.cpp).
  struct ArtifactMarks;
  std::shared_ptr<ArtifactMarks> artifactMarks();
  std::once_flag artMarksOnce_;
  std::shared_ptr<ArtifactMarks> artMarks_;
  mutable std::mutex pendingArtMu_;
  std::map<std::string, std::vector<Json>> pendingUserArts_;
  base::TaskGroup bg_;
  // The threads of a round's parallel tool calls; the round waits for its own calls.
  base::TaskGroup toolCalls_;
  const std::shared_ptr<base::Timers> timers_;
  mutable std::mutex stateMu_;
  std::map<std::string, ModelState> states_;
  std::map<std::string, int> turnCount_;
  mutable std::mutex prefillMu_;
  std::map<std::string, std::vector<double>> prefillRates_;
  mutable std::mutex liveMu_;
  std::map<std::string, std::shared_ptr<LiveRun>> liveRuns_;
  struct ReadyFlight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int waiters = 0;
    std::optional<base::Error> err;
  };
  static void waitFlight(const base::Context& ctx, const std::shared_ptr<ReadyFlight>& f);
  mutable std::mutex readyMu_;
  std::map<std::string, std::shared_ptr<ReadyFlight>> ready_;
  struct Reaper {
    base::CancelFunc cancel;
    std::thread thread;
  };
  std::mutex reaperMu_;
  std::vector<Reaper> reapers_;
  std::mutex scaffoldMu_;
  std::map<std::string, std::string> scaffoldCache_;
  std::map<std::string, std::string> oobNonces_;

  // ---- native steering: a user's message joins the running turn (steer.cpp)
 public:
  // Cancels the session's in-flight model call with the redirect cause; false when none was
  // armed or when the oldest pending follow-up asked for another model (it waits for its own turn).
  bool SteerNativeSession(const std::string& session_id);

 private:
  struct RedirectHandle;
  // Arms the session's handle with the round's cancel; returns the disarm operation.
  std::function<void()> armRedirect(const std::string& session_id, const std::string& model, base::CancelFunc cancel);
  void releaseRedirect(const std::string& session_id);
  std::mutex redirectMu_;
  std::map<std::string, std::shared_ptr<RedirectHandle>> redirects_;

  // ---- context compaction (compaction.cpp, summarizer.cpp, handoff.cpp, midturn.cpp)
 public:
  // Compacts the session's history now and waits (ctx ends only the wait).
  base::Status CompactNow(const base::Context& ctx, const std::string& session_id);
  Status CompactionStatus(const std::string& session_id);
  // Seam for tests: a summary job's time limit by its word budget (unset: summaryTimeout).
  std::function<Duration(int64_t words)> SummaryTimeoutOverride;

 private:
  friend struct CompactionOps;
  friend struct MidTurn;
  Duration summaryTimeoutFor(int64_t words) const;
  void startCompactionTask(std::function<void()> fn);
  mutable CompactionState compaction_;  // its own lock
};

}  // namespace tovrani::chat
