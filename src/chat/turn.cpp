// One turn: preparation, the round loop with its streamed model calls, and the finish.
//
// Steps that later work on the engine fills in (compaction, handoff) stand at
// their place as calls to the hooks in the anonymous namespace below, which add nothing yet.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include <date/tz.h>

#include "chat/chat.hpp"
#include "chat/context.hpp"
#include "chat/gates.hpp"
#include "chat/tools.hpp"
#include "provider/api_error.hpp"

namespace tovrani::chat {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// ---- small helpers

std::string NewMessageID() { return fmt::format("m-{}", base::NowUnixNano()); }

int64_t ToolResultBudget(int64_t window) {
  if (window <= 0) window = 8192;
  return std::clamp<int64_t>(window, 8000, 200000);
}

std::string RoundDuration(Duration d, Duration unit) {
  int64_t u = unit.count();
  int64_t n = d.count();
  int64_t r = (n + u / 2) / u * u;
  return base::FormatDuration(Duration(r));
}

// Runs the registered exit steps, last registered first, when the turn returns.
struct Defers {
  std::vector<std::function<void()>> fns;
  void Add(std::function<void()> f) { fns.push_back(std::move(f)); }
  ~Defers() {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }
};

// Waits for the end of the turn or of its context; in the second case withdraws the session's
// pending approvals and questions.
class CancelWatcher {
 public:
  CancelWatcher(const base::Context& ctx, std::function<void()> on_cancel) : ctx_(ctx) {
    cb_ = ctx_.OnDone([this] {
      {
        std::lock_guard lk(mu_);
        ctx_done_ = true;
      }
      cv_.notify_all();
    });
    th_ = std::thread([this, on_cancel = std::move(on_cancel)] {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ended_ || ctx_done_; });
      bool fire = !ended_;
      lk.unlock();
      if (fire) on_cancel();
    });
  }
  void End() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
    ctx_.RemoveOnDone(cb_);
  }
  ~CancelWatcher() { End(); }

 private:
  base::Context ctx_;
  base::Context::CallbackId cb_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool ctx_done_ = false;
  std::thread th_;
};

}  // namespace

// ---------------------------------------------------------------- the turn

Turn Engine::run(const base::Context& parent, const std::string& chat_id, const std::string& session_id,
                 std::string system_prompt, const std::string& message, const std::string& model,
                 TurnProfile profile) {
  const EnvSettings& envs = env();
  // The profile's values.
  const int max_rounds = profile.MaxRounds < 1 ? 50 : profile.MaxRounds;
  const bool use_tools = profile.UseTools;
  bool think = profile.Think;
  const bool has_session = !session_id.empty();
  const bool stored = has_session && Sessions != nullptr;

  auto sid = [&](Json& d) {
    if (has_session) d["session_id"] = session_id;
  };

  // The stall guard; everything below runs under its context.
  StallGuard guard(parent, envs.StallTimeout, envs.StallDebug);
  const base::Context& ctx = guard.Ctx();
  std::optional<CancelWatcher> watcher;
  std::string model_err;  // read by an exit step, so it must outlive them
  Defers defers;
  defers.Add([&] { guard.Stop(); });

  // The effective approval mode.
  std::string mode(base::TrimSpace(profile.ApprovalMode));
  if (mode.empty() && ApprovalMode) mode = ApprovalMode(model);
  if (mode.empty()) mode = "ask";

  // Registrations with the approval machinery and the cancel watcher.
  if (has_session && RegisterScopes) {
    RegisterScopes(session_id, profile.TrustedScopes);
    defers.Add([this, &session_id] { RegisterScopes(session_id, {}); });
  }
  if (has_session && RegisterApprovalMode) {
    RegisterApprovalMode(session_id, mode);
    defers.Add([this, &session_id] { RegisterApprovalMode(session_id, ""); });
  }
  if (has_session && CancelPending) {
    watcher.emplace(ctx, [this, session_id] { CancelPending(session_id); });
    defers.Add([&] { watcher->End(); });
  }

  // The user message and the run.
  std::string msg_id;
  if (stored) {
    msg_id = NewMessageID();
    (void)Sessions->AddMessage(session_id, msg_id, "user", message, "");
    (void)Sessions->StartRun(chat_id, session_id, msg_id, "web");
    Sessions->TouchModel(session_id, model);
  }

  // The model's turn.
  modelTurnStart(model);
  defers.Add([this, &model, &model_err] { modelTurnEnd(model, model_err); });

  // Thinking, streaming and effort.
  if (profile.RespectThinkPref && ThinkPref) {
    std::string pref = ThinkPref(model);
    if (pref == "on") think = true;
    if (pref == "off") think = false;
  }
  const bool streaming = !(StreamPref && StreamPref(model) == "off");
  const std::string effort = EffortPref ? EffortPref(model) : "";

  // The live run.
  std::string thinking_text;
  auto live = liveRunStart(chat_id, session_id, model);
  defers.Add([this, &chat_id] { liveRunEnd(chat_id); });

  // The turn is announced.
  const auto turn_start = std::chrono::system_clock::now();
  defers.Add([this, &chat_id] { ArtifactOps::TurnEnded(*this, chat_id); });
  {
    Json d{{"chat_id", chat_id}, {"session_id", session_id}, {"message", message}, {"model", model}};
    publish("chat.start", d);
    AppendRunEvent(stored, chat_id, "chat.start", d);
  }

  // Artifacts uploaded for this chat.
  {
    std::vector<Json> arts;
    {
      std::lock_guard lk(pendingArtMu_);
      if (auto it = pendingUserArts_.find(chat_id); it != pendingUserArts_.end()) {
        arts = std::move(it->second);
        pendingUserArts_.erase(it);
      }
    }
    for (auto& a : arts) {
      if (!a.is_object()) continue;
      if (has_session) a["session_id"] = session_id;
      a["chat_id"] = chat_id;
      publish("chat.artifact", a);
      AppendRunEvent(stored, chat_id, "chat.artifact", a);
    }
  }

  // The window settings.
  const ctxwin::Settings settings = ResolveSettings(ctx, model);
  const bool harness = settings.ManagedByHarness;

  // The identity.
  std::string identity = profile.SystemIdentity.empty() ? system_prompt : profile.SystemIdentity;
  if (ProjectRoot) identity = SystemIdentityWithRoot(identity, ProjectRoot());

  // Brief, skill, handoff and managed context.
  std::size_t scaffold_chars = 0;
  if (profile.Brief && !harness) {
    std::string block = scaffoldBlock(session_id, use_tools, settings.ContextWindow, profile.Steer, profile.Lean);
    if (!block.empty()) {
      system_prompt += block;
      scaffold_chars = block.size();
    }
  }
  // The turn skill: in the system prompt, or for a harness in front of the user's message.
  std::string skill_section;
  bool stamp_user = true;
  if (!profile.Skill.empty()) {
    std::function<std::string(const std::string&)> source = SkillContent;
    if (SkillContentFor) {
      source = [this, harness_name = HarnessOfModel(model)](const std::string& skill) {
        return SkillContentFor(skill, harness_name);
      };
    }
    std::string body = TurnSkillBody(profile.Skill, source);
    if (!body.empty() || !harness) {
      skill_section =
          TurnSkillSectionFromBody(profile.Skill, body, ScaffoldFileCapFor(ScaffoldFileCap, settings.ContextWindow));
      if (!harness) system_prompt += skill_section;
    } else {
      // The harness gets the message exactly as the user wrote it.
      stamp_user = false;
    }
  }
  // The two early exits before the model wait: the run is finished first, then announced.
  auto early_exit = [&](const std::string& text, const std::string& status, const std::string& owner) {
    Turn t;
    t.Error = text;
    if (stored) (void)Sessions->FinishRun(chat_id, status, "", text);
    Json d{{"chat_id", chat_id}, {"answer", ""}, {"error", text}, {"context_owner", owner}};
    sid(d);
    publish("chat.done", d);
    AppendRunEvent(stored, chat_id, "chat.done", d);
    return t;
  };
  std::optional<preparedCLIHandoff> handoff;
  if (stored && !profile.Lean) {
    auto h = CompactionOps::prepareCLIHandoff(*this, ctx, session_id, msg_id, model, chat_id);
    if (!h) {
      bool stopped = base::Is(h.error(), kHandoffStopped) || base::Is(h.error(), base::kCanceled) ||
                     base::Is(h.error(), base::kDeadlineExceeded);
      return early_exit(stopped ? "Handoff " + kHandoffStopped.Message() : "CLI handoff failed: " + h.error().Message(),
                        stopped ? "aborted" : "failed", "cli_native_export");
    }
    handoff = std::move(*h);
  }
  if (!harness && stored && !handoff && (!profile.Lean || profile.Memory)) {
    const bool overflow = ContextFillExceeded(Sessions.get(), fillThreshold(), session_id, msg_id, settings);
    if (auto st = CompactionOps::prepareManagedSummary(*this, ctx, session_id, msg_id, chat_id, overflow); !st) {
      return early_exit("context preparation failed: " + st.error().Message(), "failed", "tovrani_managed");
    }
  }

  // A warm-up in flight.
  {
    const auto waited_started = std::chrono::steady_clock::now();
    auto [waited, err] = waitReady(ctx, model);
    if (waited) {
      Json d{{"chat_id", chat_id},
             {"session_id", session_id},
             {"model", model},
             {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               waited_started)
                             .count()}};
      if (err) {
        d["error"] = err->Message();
        publish("chat.model_wait_failed", d);
        AppendRunEvent(stored, chat_id, "chat.model_wait_failed", d);
        Turn t;
        t.Error = "model preparation failed: " + err->Message();
        if (stored) (void)Sessions->FinishRun(chat_id, "failed", "", t.Error);
        Json done{{"chat_id", chat_id}, {"error", t.Error}};
        sid(done);
        publish("chat.done", done);
        return t;
      }
      publish("chat.model_ready", d);
      AppendRunEvent(stored, chat_id, "chat.model_ready", d);
    }
  }

  // From here every exit runs the post-turn step.
  turnStarted(session_id);
  defers.Add([this, harness, lean = profile.Lean, memory = profile.Memory, session_id] {
    turnFinished(session_id);
    if (harness || (lean && !memory)) return;
    goBackground([this, session_id](const base::Context&) { CompactionOps::MaybeCompact(*this, session_id); });
  });

  // The tool-result budget and the operator's line.
  const int64_t result_budget = ToolResultBudget(settings.ContextWindow);
  std::fputs(fmt::format("[chat] model={} num_ctx={} budget_chars={} tools={} source={}\n", model,
                         settings.ContextWindow, result_budget, use_tools ? "true" : "false", settings.Source)
                 .c_str(),
             stderr);

  // The session's subject for its tool calls.
  authz::Subject subject;
  subject.Session = session_id;
  subject.Origin = profile.Surface;
  subject.Allow = profile.Allow;
  subject.ApprovalMode = mode;
  subject.HideAgentTools = profile.ExcludeAgents;
  subject.HideDelegateTools = !profile.Delegate;
  subject.CurrentMessageID = msg_id;
  if (has_session) authz::Sessions().Set(session_id, subject);

  // The tools offered.
  std::vector<provider::ToolDef> tool_defs;
  if (use_tools) {
    tool_defs = ToolDefs(session_id, profile.Surface, profile.Allow, mode, profile.ExcludeAgents, !profile.Delegate);
  }

  // A model configured without thinking runs without it.
  if (settings.SupportsThinking.has_value() && !*settings.SupportsThinking && think) {
    Json d{{"chat_id", chat_id}, {"note", kThinkingOffNote}};
    sid(d);
    publish("chat.note", d);
    AppendRunEvent(stored, chat_id, "chat.note", d);
    think = false;
  }

  // The tool protocol.
  bool native_tools = true;
  auto switch_to_text = [&](const std::string& note) {
    native_tools = false;
    system_prompt += TextToolProtocol(tool_defs);
    Json d{{"chat_id", chat_id}, {"note", note}, {"tool_mode", "text"}};
    sid(d);
    publish("chat.note", d);
    AppendRunEvent(stored, chat_id, "chat.note", d);
  };
  if (use_tools && !tool_defs.empty()) {
    std::string remembered = ToolMode ? ToolMode(model) : "";
    if (remembered == "text") {
      switch_to_text(kTextModeRememberedNote);
    } else if (remembered != "native") {
      probeToolMode(ctx, model, switch_to_text, settings);
    }
  }

  // History, awareness and the message list.
  std::vector<provider::Message> history;
  int history_count = 0;
  session::HistorySummary summary;
  HistoryReplay replay;
  if (handoff) {
    history = handoff->messages;
    history_count = static_cast<int>(handoff->snapshot.ExcludedTailIDs.size());
  } else if (!profile.Lean || (profile.Memory && stored)) {
    replay = SessionContext(Sessions.get(), session_id, msg_id, settings);
    history = std::move(replay.Messages);
    history_count = replay.Count;
    summary = replay.Summary;
    if (profile.Lean && profile.Memory) {
      history = DedupeLeanReplay(std::move(history));
      if (harness) {
        int cap = AgentMemoryMaxChars ? AgentMemoryMaxChars() : 0;
        if (cap <= 0) cap = 12000;
        auto [kept, dropped] = CapLeanReplay(std::move(history), cap);
        history = std::move(kept);
        if (dropped > 0) {
          brainlog::Append("debug", "memory",
                        fmt::format("{}: lean replay capped \u2014 {} oldest message(s) dropped whole (cap {} chars)",
                                    chat_id, dropped, cap));
        }
      }
      history_count = static_cast<int>(history.size());
    }
  }
  const date::time_zone* zone = nullptr;
  {
    std::string tz;
    if (profile.ToolArgs && profile.ToolArgs->is_object()) {
      if (auto it = profile.ToolArgs->find("agent_tz"); it != profile.ToolArgs->end() && it->is_string()) {
        tz = it->get<std::string>();
      }
    }
    zone = StampZone(tz);
  }
  const bool aware = !AwarenessOn || AwarenessOn();
  if (aware) {
    system_prompt = WithAwareness(system_prompt, awarenessBlock(model, settings.ContextWindow));
    history = StampHistory(history, zone);
  }
  std::vector<provider::Message> messages;
  {
    provider::Message sys;
    sys.Role = "system";
    sys.Content = system_prompt;
    sys.Identity = identity;
    messages.push_back(std::move(sys));
    for (auto& h : history) messages.push_back(std::move(h));
    provider::Message user;
    user.Role = "user";
    user.Content = aware && stamp_user ? StampTurn(message, now(), zone) : message;
    if (harness && !skill_section.empty()) {
      user.Content = std::string(base::TrimSpace(skill_section)) + "\n\n" + user.Content;
    }
    user.ID = msg_id;
    messages.push_back(std::move(user));
  }

  // The context manifest.
  Json manifest;
  {
    ManifestInput in;
    in.SessionID = session_id;
    in.MessageID = msg_id;
    in.SystemPrompt = system_prompt;
    in.Owner = harness ? "cli_native" : "tovrani_managed";
    in.DispatchMode = harness ? "pre_transport" : "stateless_full_context";
    if (handoff) {
      in.Owner = "cli_native_export";
      in.DispatchMode = "handoff_snapshot_tail_current";
      in.Coverage = handoff->snapshot.CoversThroughSeq;
    }
    in.Validated = !harness;
    in.Messages = &messages;
    in.Tools = &tool_defs;
    in.KnownSeq = &replay.Seqs;
    Json f = ContextManifestFields(stored ? Sessions.get() : nullptr, in);
    Json names = Json::array();
    for (const auto& d : tool_defs) names.push_back(d.Function.Name);
    manifest = Json{{"chat_id", chat_id},
                    {"model", model},
                    {"tools_enabled", use_tools && !tool_defs.empty()},
                    {"tool_count", tool_defs.size()},
                    {"tools", names},
                    {"system", Preview(system_prompt, 600)},
                    {"system_chars", system_prompt.size()},
                    {"scaffold_chars", scaffold_chars},
                    {"messages", messages.size()},
                    {"history_messages", history_count},
                    {"summarized_pairs", summary.PairCount},
                    {"runtime_ctx_tokens", settings.ContextWindow},
                    {"budget_chars", settings.BudgetChars},
                    {"runtime_source", settings.Source},
                    {"managed_by_harness", harness}};
    sid(manifest);
    for (auto& [k, v] : f.items()) manifest[k] = std::move(v);
    if (!base::TrimSpace(summary.Summary).empty()) {
      manifest["history_summary"] = summary.Summary;
      manifest["history_summary_model"] = summary.Model;
    }
    if (handoff) {
      const auto& sn = handoff->snapshot;
      if (!base::TrimSpace(sn.Summary).empty()) {
        manifest["history_summary"] = sn.Summary;
        manifest["history_summary_model"] = "cli:" + sn.Harness;
      }
      manifest["cli_handoff_snapshot_id"] = sn.ID;
      manifest["cli_handoff_source_model"] = sn.SourceModel;
      manifest["cli_handoff_covers_through_seq"] = sn.CoversThroughSeq;
      manifest["cli_handoff_tail_ids"] = sn.ExcludedTailIDs;
    }
    if (harness) manifest["counts_are_pre_harness_reduction"] = true;
    publish("chat.context", manifest);
    if (stored) {
      Json full = manifest;
      full["system_full"] = system_prompt;
      Json mf = Json::array();
      for (const auto& m : messages) {
        Json o{{"role", m.Role}, {"content", m.Content}};
        if (!m.ID.empty()) {
          o["id"] = m.ID;
          auto it = replay.Seqs.find(m.ID);
          o["seq"] = it != replay.Seqs.end() ? it->second : Sessions->SeqOf(session_id, m.ID);
        }
        if (!m.ToolCalls.empty()) {
          Json calls = Json::array();
          for (const auto& c : m.ToolCalls) calls.push_back(Json{{"name", c.Function.Name}, {"args", c.Function.Arguments}});
          o["tool_calls"] = std::move(calls);
        }
        if (!m.ToolName.empty()) o["tool_name"] = m.ToolName;
        mf.push_back(std::move(o));
      }
      full["messages_full"] = std::move(mf);
      full["tools_full"] = ToolsJson(tool_defs);
      AppendRunEvent(stored, chat_id, "chat.context", full);
    }
  }

  // The tracer and the backend.
  Turn turn;
  turn.Tokens = {};
  trace::Tracer tracer = (Traces ? *Traces : trace::Default()).NewTracer(has_session ? session_id : chat_id);
  tracer.AddWire(manifest);
  std::shared_ptr<provider::Provider> prov;
  std::string model_id;
  std::optional<base::Error> resolve_err;
  {
    auto [end_ok, end_err] = tracer.Span("resolve_runtime[" + model + "]", "runtimes");
    auto r = ProvFor(ctx, model);
    if (!r || !r->first) {
      base::Error e = r ? base::Error("no model backend is configured") : r.error();
      if (end_err) end_err(&e);
      resolve_err = e;
    } else {
      if (end_ok) end_ok();
      prov = r->first;
      model_id = r->second;
      Json d{{"chat_id", chat_id},
             {"session_id", session_id},
             {"model", model},
             {"context_owner", manifest["context_owner"]},
             {"manifest_id", manifest["manifest_id"]},
             {"payload_hash", manifest["payload_hash"]}};
      publish("chat.dispatch_started", d);
      AppendRunEvent(stored, chat_id, "chat.dispatch_started", d);
    }
  }

  // Retry limits.
  const int retry_limit = RetryMaxAttempts < 1 ? 3 : RetryMaxAttempts;
  const Duration retry_base = RetryBase < 1ns ? Duration(2s) : RetryBase;
  defers.Add([this, &session_id] { releaseRedirect(session_id); });

  // ---------------------------------------------------------------- rounds
  int round = 1;
  int refunded = 0;
  int failures = 0;
  bool final_round = false;
  std::string loop_reason, final_reason;
  bool think_fallback_used = false;
  bool constrained = false;
  std::optional<std::size_t> ledger_row;
  double cache_baseline = 0;
  bool cache_noted = false;
  int64_t measured_overhead = 0;
  std::vector<std::string> narration;
  std::string done_reason;
  bool answered = false;
  bool past_budget = false;

  int text_tool_rounds = 0;
  ToolStage stage{*this,
                  ctx,
                  chat_id,
                  session_id,
                  msg_id,
                  mode,
                  stored,
                  live,
                  tracer,
                  profile,
                  subject,
                  settings.ContextWindow,
                  settings.ManagedByHarness || harness,
                  result_budget,
                  [&guard] { guard.Touch(); },
                  envs.StallTimeout,
                  turn_start,
                  RepeatGuard(RepeatWarnAt, RepeatFinalAt, StagnantFinalRounds),
                  narration,
                  turn};
  stage.model = model;
  // Mid-turn folding of this turn's own earlier steps.
  MidTurn mid{*this, ctx, chat_id, session_id, msg_id, stored,
              MidTurnCompactionOn && MidTurnCompactionOn() && use_tools && !harness, settings.ContextWindow};
  stage.midTurnRequest = [&](int r, const provider::ChatResponse& resp, const std::vector<provider::Message>& msgs) {
    return mid.PostResults(r, resp.PromptTokens, resp.CompletionTokens, msgs, ledger_row, final_round);
  };

  auto note = [&](int r, Json extra, const std::string& text, bool record = true) {
    Json d{{"chat_id", chat_id}, {"round", r}, {"note", text}};
    for (const auto& [k, v] : extra.items()) d[k] = v;
    sid(d);
    publish("chat.note", d);
    if (record) AppendRunEvent(stored, chat_id, "chat.note", d);
  };

  // Answer gates, steering and the echo filter.
  auto gate_token = [&](const std::string& text) {
    Json d{{"chat_id", chat_id}, {"text", text}, {"stream_seq", live->AddAnswer(text)}};
    sid(d);
    publish("model.token", std::move(d));
  };
  AnswerGates gates{*this, ctx, profile, chat_id, session_id, model, model_id, harness, stored, use_tools,
                    settings.SupportsSchema, settings.ContextWindow, live,
                    GateLoop{messages, refunded, final_round, final_reason, constrained, ledger_row, narration,
                             stage.changed_paths, stage.verification_seen, turn},
                    [&](const std::string& topic, Json d, bool record) {
                      publish(topic, d);
                      if (record) AppendRunEvent(stored, chat_id, topic, d);
                    },
                    gate_token};
  gates.Init();
  int redirects = 0;
  bool overflow_repaired = false;
  std::size_t replay_rows = messages.size() >= 2 ? messages.size() - 2 : 0;
  const provider::Message user_row = messages.empty() ? provider::Message{} : messages.back();

  while (prov) {
    // Round head.
    if (round - refunded > max_rounds + 1) {
      past_budget = true;
      break;
    }
    turn.Rounds = round;
    const std::size_t thinking_mark = thinking_text.size();  // the reasoning-only gate reads it
    std::vector<provider::ToolDef> round_tools = final_round ? std::vector<provider::ToolDef>{} : tool_defs;
    const std::string nonce = has_session ? SessionNonce(session_id) : "";
    const bool steerable =
        SteerNative && profile.Steer && !profile.Lean && stored && !harness && !nonce.empty();
    if (steerable) ClaimBoundaryFollowups(*this, gates, round, nonce);

    // The todo ledger row, refreshed every round.
    if (Ledger) {
      if (ledger_row && *ledger_row < messages.size()) {
        messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*ledger_row));
        gates.RowsRemoved({*ledger_row});
      }
      ledger_row.reset();
      std::string text = Ledger(session_id);
      if (!text.empty()) {
        provider::Message row;
        row.Role = "user";
        row.Content = text;
        messages.push_back(std::move(row));
        ledger_row = messages.size() - 1;
      }
    }

    if (mid.enabled) {
      auto head = mid.Head(round, messages, ledger_row, base::json::Marshal(ToolsJson(round_tools)), final_round);
      if (head.block >= 0) {
        // The fold replaced the rows the gates pointed at.
        gates.claim_rows = midTurnShiftClaims(gates.claim_rows, head.block - 1, head.block);
        gates.first_ephemeral.reset();
      }
      if (head.forceFinal) {
        final_round = true;
        loop_reason = "window_full";
        final_reason = "the context window was nearly full";
        round_tools.clear();
      }
    }

    auto [span_ok, span_err] = tracer.Span(fmt::format("model.chat[{}] round {}", model, round), "chat");
    guard.Touch();
    const SteadyTime round_start = std::chrono::steady_clock::now();
    auto [round_ctx, round_cancel] = base::WithCancel(ctx);
    std::string round_answer;
    int64_t round_answer_len = 0;
    int64_t round_thinking = 0;
    std::optional<SteadyTime> first_output;
    bool queue_noted = false;
    const bool this_constrained = constrained;
    constrained = false;
    OOBEchoFilter echo(nonce);

    // Prefill note: a long prompt at a measured slow reading speed.
    {
      int64_t est = PromptTokensEst(messages);
      double rate = PrefillRate(model);
      if (est > 0 && rate > 0) {
        Duration budget = PrefillSilenceBudget(envs.StallTimeout, est, rate);
        bool raised = budget > envs.StallTimeout;
        if (raised) guard.Arm(budget);
        double expected = static_cast<double>(est) / rate;
        if (expected >= 20) {
          std::string text = fmt::format(
              "reading the prompt: about {} tokens at this machine's measured {:.0f} tokens/s for {} \u2014 roughly "
              "{} before the first words",
              est, rate, model, base::FormatDuration(std::chrono::seconds(static_cast<int64_t>(expected + 0.5))));
          if (raised) {
            text += fmt::format(" (silence allowed up to {} for this read)",
                                RoundDuration(budget, std::chrono::minutes(1)));
          }
          note(round,
               Json{{"prefill_tokens_est", est},
                    {"prefill_tok_per_s", rate},
                    {"prefill_expected_s", static_cast<int64_t>(expected)}},
               text);
        }
      }
    }
    const int64_t pre_call_est = PromptTokensEst(messages);

    // The streaming callbacks.
    auto progress = [&] {
      if (!first_output) {
        first_output = std::chrono::steady_clock::now();
        guard.Arm(envs.StallTimeout);
      }
      touchState(model);
      guard.Touch();
    };
    provider::ChatOptions opts;
    opts.Think = think;
    opts.Effort = effort;
    opts.NumCtx = static_cast<int>(settings.ContextWindow);
    opts.MaxTokens = static_cast<int>(settings.MaxOutput);
    opts.ResponseSchema = this_constrained ? kConstrainedSchema : "";
    opts.SessionKey = profile.Lean ? "" : session_id;
    opts.ApprovalMode = mode;
    opts.TrustedScopes = profile.TrustedScopes;
    auto show = [&](const std::string& text) {
      if (text.empty()) return;
      round_answer_len += static_cast<int64_t>(text.size());
      round_answer += text;
      int64_t seq = live->AddAnswer(text);
      if (streaming) {
        Json d{{"chat_id", chat_id}, {"text", text}, {"stream_seq", seq}};
        sid(d);
        publish("model.token", std::move(d));
      }
    };
    opts.OnToken = [&](const std::string& raw) {
      progress();
      show(echo.Feed(raw));
    };
    opts.OnThink = [&, thinking_started = std::optional<SteadyTime>()](const std::string& text) mutable {
      progress();
      round_thinking += static_cast<int64_t>(text.size());
      if (round_answer_len == 0) {
        bool over_chars = envs.ThinkBudget > 0 && round_thinking > envs.ThinkBudget;
        bool over_time = envs.ThinkTimeBudget >= 1ns && first_output &&
                         std::chrono::steady_clock::now() - *first_output > envs.ThinkTimeBudget;
        if (over_chars || over_time) round_cancel.WithCause(kRunawayCause);
      }
      thinking_text += text;
      int64_t seq = live->AddThinking(text);
      if (streaming) {
        Json d{{"chat_id", chat_id}, {"text", text}, {"stream_seq", seq}};
        sid(d);
        publish("model.thinking", std::move(d));
      }
    };
    opts.OnToolCall = [&](const std::string& name, const provider::ArgMap& args) {
      guard.Touch();
      gates.tools.Start(name, args);
      Json d{{"chat_id", chat_id}, {"round", round},   {"tool", name},
             {"args", args},       {"origin", "cli"}, {"stream_seq", live->Next()}};
      sid(d);
      publish("chat.tool_call", d);
      AppendRunEvent(stored, chat_id, "chat.tool_call", d);
    };
    opts.OnToolResult = [&](const std::string& name, const std::string& result) {
      guard.Touch();
      gates.tools.Finish(name, result);
      Json d{{"chat_id", chat_id},          {"round", round},   {"tool", name},
             {"preview", Preview(result, 300)}, {"result", Preview(result, 16000)}, {"origin", "cli"},
             {"stream_seq", live->Next()}};
      if (result.size() > 16000) d["elided_chars"] = static_cast<int64_t>(result.size()) - 16000;
      sid(d);
      publish("chat.tool_result", d);
      AppendRunEvent(stored, chat_id, "chat.tool_result", d);
      ArtifactOps::MidTurnImageSweep(*this, stored, chat_id, session_id, turn_start, [&] { return live->Next(); },
                                     base::HasPrefix(base::ToLower(base::TrimSpace(model)), "codex-cli"));
    };
    opts.OnArtifact = [&](const std::string& mime, const std::string& bytes) {
      guard.Touch();
      ArtifactOps::EmitNamed(*this, stored, chat_id, session_id, round, live->Next(), mime, "", bytes);
    };
    opts.OnFileChange = [&](const std::string& tool, const Json& change) {
      guard.Touch();
      ArtifactOps::EmitProviderFileChange(*this, chat_id, session_id, round, tool, change, stored);
      ArtifactOps::MaybeEmitImageFile(*this, stored, chat_id, session_id, round, live->Next(), change);
    };
    opts.OnNativeCompaction = [&](const std::string& state, const Json& data) {
      std::string st = state.empty() ? "completed" : state;
      Json d{{"chat_id", chat_id}, {"session_id", session_id}, {"round", round},
             {"model", model},     {"state", st},             {"context_owner", "cli_native"}};
      if (data.is_object()) {
        for (const auto& [k, v] : data.items()) d[k] = v;
      }
      publish("cli.compaction." + st, d);
      AppendRunEvent(stored, chat_id, "cli.compaction." + st, d);
      if (stored) {
        auto [cls, hname] = ClassifyModel(model);
        (void)cls;
        std::string thread = d.contains("native_thread_id") && d["native_thread_id"].is_string()
                                 ? d["native_thread_id"].get<std::string>()
                                 : "";
        std::string event_id = d.contains("provider_event_id") && d["provider_event_id"].is_string()
                                   ? d["provider_event_id"].get<std::string>()
                                   : "";
        (void)Sessions->SaveCLINativeEvent(fmt::format("native-compact-{}-{}-{}", chat_id, round, base::NowUnixNano()),
                                           session_id, chat_id, hname, model, thread, event_id, st, d);
      }
    };
    opts.OnQueueWait = [&](Duration) {
      guard.Touch();
      if (queue_noted) return;
      queue_noted = true;
      note(round, Json::object(),
           fmt::format("queued: another chat is using {} \u2014 this turn starts when it frees up", model));
    };
    opts.OnRuntimeNote = [&](const std::string& text) {
      guard.Touch();
      note(round, Json::object(), text);
    };

    // After the tenth redirect of a turn, later messages join at the next round head.
    auto disarm = steerable && redirects < 10 ? armRedirect(session_id, round_cancel) : std::function<void()>([] {});
    auto res = prov->Chat(round_ctx, model_id, messages, native_tools ? round_tools : std::vector<provider::ToolDef>{},
                          opts);
    show(echo.Flush());
    if (res) res->Content = SanitizeOOBEcho(res->Content, nonce);

    const auto round_cause = round_ctx.Err();
    const bool runaway = round_cause && base::Is(*round_cause, kRunawayCause) && !ctx.Done();
    const bool redirected = round_cause && base::Is(*round_cause, kRedirectCause) && !ctx.Done();
    disarm();
    round_cancel();

    if (redirected) {
      // The round is redone with the user's new message, which the next round head claims.
      if (span_err) span_err(&kRedirectCause);
      if (std::string partial(base::TrimSpace(round_answer)); !partial.empty()) {
        provider::Message row;
        row.Role = "assistant";
        row.Content = partial + std::string(kInterruptionMarker);
        messages.push_back(std::move(row));
      }
      ++redirects;
      note(round, Json{{"steer", "redirect"}, {"redirects", redirects}},
           "your message joined the running turn \u2014 the model is re-answering with it");
      continue;
    }

    if (!res) {
      const base::Error& err = res.error();
      // A prompt that did not fit is explained; the history is summarised once when it is the cause.
      if (auto ov = provider::OverflowFrom(err); ov.IsOverflow) {
        std::vector<provider::Message> replayed(
            messages.begin() + 1, messages.begin() + 1 + static_cast<std::ptrdiff_t>(std::min(replay_rows, messages.size() - 1)));
        const PromptAccounting acc =
            AccountPrompt(system_prompt, base::json::Marshal(ToolsJson(round_tools)), summary.Summary, message,
                          static_cast<int64_t>(round_tools.size()), replayed);
        const bool repair = acc.HistoryDominates() && !overflow_repaired && round == 1 && stored && !profile.Lean &&
                            !harness && !handoff;
        const std::string words = OverflowWindowSource(settings.Source);
        const std::string why = OverflowExplanation(ov.PromptTokens, ov.ContextLimit, acc, model, words, repair);
        note(round,
             Json{{"context_overflow", true},
                  {"prompt_tokens", ov.PromptTokens},
                  {"window_tokens", ov.ContextLimit},
                  {"remediating", repair}},
             why);
        if (span_err) span_err(&err);
        if (!repair) {
          turn.Error = why;
          break;
        }
        overflow_repaired = true;
        if (auto st = CompactionOps::prepareManagedSummary(*this, ctx, session_id, msg_id, chat_id, true); !st) {
          turn.Error = OverflowExplanation(ov.PromptTokens, ov.ContextLimit, acc, model, words, false);
          break;
        }
        replay_rows = RebuildAfterRepair(messages, SessionContext(Sessions.get(), session_id, msg_id, settings).Messages, user_row);
        ledger_row.reset();
        constrained = false;
        gates.first_ephemeral.reset();
        gates.claim_rows.clear();
        continue;
      }
      // The thinking fallback: once per turn, the round again without thinking.
      if (runaway && !think_fallback_used) {
        if (span_err) span_err(&err);
        think_fallback_used = true;
        think = false;
        note(round, Json{{"think_fallback", true}},
             fmt::format("reasoning ran away ({} chars of thinking, no answer \u2014 budget {} chars / {}) \u2014 "
                         "retrying this turn with thinking off",
                         round_thinking, envs.ThinkBudget, base::FormatDuration(envs.ThinkTimeBudget)));
        continue;
      }
      if (gates.ParseError(err, round, round_answer_len > 0)) {
        if (span_err) span_err(&err);
        continue;
      }
      RetryDecision dec = RetryableProviderError(err);
      if (ctx.Done()) dec.Retry = false;
      if (!dec.Retry || harness || round_answer_len > 0 || failures >= retry_limit) {
        if (span_err) span_err(&err);
        turn.Error = err.Message();
        break;
      }
      ++failures;
      Duration delay = RetryBackoff(failures, retry_base, dec.Floor);
      if (span_err) span_err(&err);
      note(round,
           Json{{"retry_attempt", failures},
                {"retry_max", retry_limit},
                {"retry_delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()}},
           fmt::format("provider error \u2014 retrying this round (attempt {}/{} in {}): {}", failures, retry_limit,
                       RoundDuration(delay, 100ms), Preview(err.Message(), 240)));
      bool slept = Sleep ? Sleep(ctx, delay) : SleepOrDone(ctx, delay);
      if (!slept) {
        turn.Error = err.Message();
        break;
      }
      continue;
    }

    // A successful call.
    provider::ChatResponse& resp = *res;
    if (span_ok) span_ok();
    failures = 0;
    mid.AfterCall(round, resp.PromptTokens, messages);
    gates.PopEphemeral(resp);
    if (resp.PromptTokens > 0 && pre_call_est > 0 && pre_call_est < resp.PromptTokens) {
      measured_overhead = resp.PromptTokens - pre_call_est;
    }
    if (!resp.Transport.empty() && turn.Transport.empty()) {
      turn.Transport = resp.Transport;
      turn.TransportReason = resp.TransportReason;
      turn.SentMsgs = resp.TransportMsgs;
      turn.SentChars = resp.TransportChars;
      turn.SentPrompt = resp.TransportPrompt;
      AppendRunEvent(stored, chat_id, "cli.transport",
                     Json{{"transport", resp.Transport},
                          {"reason", resp.TransportReason},
                          {"sent_msgs", resp.TransportMsgs},
                          {"sent_chars", resp.TransportChars},
                          {"native_session_id", resp.NativeSessionID}});
    }
    if (!resp.NativeSessionID.empty()) turn.NativeSessionID = resp.NativeSessionID;
    if (!resp.TerminalError.empty()) {
      turn.Answer = JoinNarration(narration, resp.Content);
      turn.Error = resp.TerminalError;
      break;
    }
    turn.Tokens["prompt"] += resp.PromptTokens;
    turn.Tokens["completion"] += resp.CompletionTokens;
    turn.Tokens["total"] = turn.Tokens["prompt"] + turn.Tokens["completion"];
    EmitTiming(stored, chat_id, session_id, round, round_start, &resp, first_output);
    RecordPrefillRate(model, resp.PromptTokens, resp.PromptEvalDurationNs);

    // Prompt-cache check.
    if (resp.PromptEvalDurationNs > 0 && resp.PromptTokens > 0) {
      double ms_per_tok = static_cast<double>(resp.PromptEvalDurationNs) / 1e6 / static_cast<double>(resp.PromptTokens);
      if (round == 1) {
        cache_baseline = ms_per_tok;
      } else if (!cache_noted && cache_baseline > 0 && resp.PromptEvalDurationNs > 5'000'000'000 &&
                 ms_per_tok > 0.6 * cache_baseline) {
        cache_noted = true;
        note(round, Json{{"cache_reuse", false}},
             fmt::format("prompt cache not reused: the runtime re-evaluated all {} prompt tokens this round ({:.1f}s). "
                         "This model+runtime combination re-reads the full conversation every round, which is where "
                         "this turn's time is going.",
                         resp.PromptTokens, static_cast<double>(resp.PromptEvalDurationNs) / 1e9));
      }
    }
    done_reason = resp.DoneReason;

    if (final_round && !resp.ToolCalls.empty()) {
      note(round, Json::object(),
           fmt::format("the model tried {} more tool call(s) after its tool budget ended \u2014 not run; answering "
                       "with what it said",
                       resp.ToolCalls.size()));
      resp.ToolCalls.clear();
    }

    // Calls written as text: always under the text protocol, and recovered from a natively
    // offered model's reply (which then switches this turn to the text protocol).
    if (resp.ToolCalls.empty() && use_tools && !round_tools.empty() && done_reason != "length") {
      std::vector<std::string> names;
      for (const auto& d : round_tools) names.push_back(d.Function.Name);
      auto found = ParseTextToolCalls(resp.Content, names);
      if (found.empty()) found = ParseTextToolCalls(thinking_text.substr(thinking_mark), names);
      if (!found.empty()) {
        resp.ToolCalls = std::move(found);
        note(round, Json::object(), "tool call recovered from model text (template lacks native tool support)", false);
        if (native_tools) {
          const std::string before = system_prompt;
          switch_to_text(
              "this model returned its tool call as text rather than a native call \u2014 switching to Tovrani's "
              "text tool protocol for the rest of this turn");
          if (!messages.empty() && messages[0].Role == "system") {
            messages[0].Content += system_prompt.substr(before.size());
          }
          rememberToolMode(model, "text");
        }
        ++text_tool_rounds;
      }
    }

    if (!resp.ToolCalls.empty()) {
      gates.ToolRound();
      RoundVerdict v = stage.Round(resp, messages, round_tools, round, refunded, max_rounds, native_tools);
      if (v.final) {
        final_round = true;
        loop_reason = v.key;
        final_reason = v.text;
      }
      ++round;
      continue;
    }

    // A reply without tool calls passes the answer gates.
    std::string reply = resp.Content;
    if (gates.Chain(resp, reply, round, thinking_text.size() > thinking_mark, prov.get(), system_prompt, message)) {
      ++round;
      continue;
    }
    answered = true;
    break;
  }
  (void)measured_overhead;

  // ---------------------------------------------------------------- finish
  if (resolve_err) {
    turn.Error = resolve_err->Message();
    model_err = turn.Error;
  }
  auto token = [&](const std::string& text) {
    Json d{{"chat_id", chat_id}, {"text", text}, {"stream_seq", live->AddAnswer(text)}};
    sid(d);
    publish("model.token", std::move(d));
  };
  // A blank answer gets its replacement text; also when the loop ran out of rounds, so that a
  // blank answer is never stored as complete.
  if (answered || (past_budget && turn.Error.empty())) {
    if (base::TrimSpace(turn.Answer).empty()) {
      const std::string& text = !thinking_text.empty() ? (use_tools ? kEmptyReplyToolsText : kEmptyReplyThinkingText)
                                                       : kEmptyReplyText;
      turn.Answer = text;
      token(text);
    }
  }
  bool cut_off = false;
  if (answered) {
    gates.Labels(turn.Rounds);
    if (done_reason == "length") {
      turn.Answer += kCutOffLabel;
      Json d{{"chat_id", chat_id},
             {"round", turn.Rounds},
             {"cut_off", true},
             {"note", "the reply was cut off by the output/context limit \u2014 labelled"}};
      sid(d);
      publish("chat.note", d);
      AppendRunEvent(stored, chat_id, "chat.note", d);
      token(kCutOffLabel);
      cut_off = true;
    }
    gates.LinkLabel(turn.Rounds);
  }

  // Images embedded as data in the answer become stored attachments; new workspace images too.
  {
    auto next = [&] { return live->Next(); };
    if (!turn.Answer.empty()) {
      turn.Answer = ArtifactOps::ExtractDataURIImages(*this, stored, chat_id, session_id, next, turn.Answer);
    }
    if (use_tools) {
      ArtifactOps::SweepNewWorkspaceImages(*this, stored, chat_id, session_id, turn_start, next,
                                           base::HasPrefix(base::ToLower(base::TrimSpace(model)), "codex-cli"));
    }
  }

  Json done{{"chat_id", chat_id},
            {"rounds", turn.Rounds},
            {"tool_calls", turn.ToolCalls ? turn.ToolCalls->size() : 0},
            {"answer", turn.Answer},
            {"thinking", thinking_text},
            {"stream_seq", live->Next()}};
  {
    Json tokens = Json::object();
    for (const auto& [k, v] : turn.Tokens) tokens[k] = v;
    done["tokens"] = tokens;
  }
  sid(done);
  if (!turn.Transport.empty()) {
    done["cli_transport"] = turn.Transport;
    done["cli_transport_reason"] = turn.TransportReason;
    if (turn.SentMsgs > 0) {
      done["cli_sent_msgs"] = turn.SentMsgs;
      done["cli_sent_chars"] = turn.SentChars;
      done["cli_sent_prompt"] = turn.SentPrompt;
    }
  }
  if (gates.announced_unfinished) {
    done["announced_unfinished"] = true;
    done["final_reason"] = final_reason;
  }
  if (cut_off) done["cut_off"] = true;
  if (text_tool_rounds > 0) done["text_tool_fallback_rounds"] = text_tool_rounds;
  if (!turn.Error.empty()) done["error"] = turn.Error;

  // The exit reason.
  const bool stopped = ctx.Done();
  if (!turn.Error.empty()) {
    turn.ExitReason = "error";
  } else if (stopped) {
    turn.ExitReason = "stopped";
  } else if (gates.announced_unfinished) {
    turn.ExitReason = "announced_unfinished";
  } else if (cut_off) {
    turn.ExitReason = "cut_off";
  } else if (base::HasPrefix(base::TrimSpace(turn.Answer), "\u26a0 The model")) {
    turn.ExitReason = "empty_reply";
  } else if (turn.ReviewVerdict == "fail_final") {
    turn.ExitReason = "review_fail_final";
  } else if (!loop_reason.empty()) {
    turn.ExitReason = loop_reason;
  } else {
    turn.ExitReason = "answered";
  }
  (void)final_reason;
  done["exit_reason"] = turn.ExitReason;
  if (refunded > 0) {
    turn.RoundsRefunded = refunded;
    done["rounds_refunded"] = refunded;
  }
  if (!turn.ReviewVerdict.empty()) done["review_verdict"] = turn.ReviewVerdict;

  // Storing.
  if (stored) {
    std::string status = stopped ? "aborted" : (!turn.Error.empty() ? "failed" : "complete");
    std::string asst_id;
    // A stopped turn keeps what it had streamed, even though no answer was accepted yet.
    std::string streamed;
    if (base::TrimSpace(turn.Answer).empty() && status == "aborted") {
      streamed = std::string(base::TrimSpace(live->Snapshot().AnswerSoFar));
    }
    if (!turn.Answer.empty() || !thinking_text.empty() || (turn.ToolCalls && !turn.ToolCalls->empty()) ||
        !streamed.empty()) {
      asst_id = NewMessageID();
      std::string content = turn.Answer;
      if (!streamed.empty()) content = streamed + kInterruptedNote;
      if (base::TrimSpace(content).empty() && !turn.Error.empty()) content = "\u26a0 " + turn.Error;
      auto [cls, hname] = ClassifyModel(model);
      session::MessageAttr attr{model, cls, hname, turn.NativeSessionID, chat_id};
      if (!Sessions->AddMessageAttr(session_id, asst_id, "assistant", content, thinking_text, attr)) asst_id.clear();
      if (!asst_id.empty() && turn.Error.empty() && !ctx.Done() && Checkpoint && !hname.empty() &&
          !turn.NativeSessionID.empty()) {
        Checkpoint(session_id, hname, turn.NativeSessionID, asst_id);
      }
    }
    (void)Sessions->FinishRun(chat_id, status, asst_id, turn.Error);
  }
  publish("chat.done", done);
  AppendRunEvent(stored, chat_id, "chat.done", done);

  tracer.AddWire(done);
  auto tok = [&](const char* k) -> int64_t {
    auto it = turn.Tokens.find(k);
    return it == turn.Tokens.end() ? 0 : it->second;
  };
  if (auto rec = tracer.Flush(message, trace::Tokens{tok("prompt"), tok("completion"), tok("prompt") + tok("completion")})) {
    (Traces ? *Traces : trace::Default()).Save(rec);
  }
  return turn;
}

}  // namespace tovrani::chat
