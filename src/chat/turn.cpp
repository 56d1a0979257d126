// One turn: the object, its preparation and its finish (the round loop is in turn_round.cpp).
#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "base/gofmt.hpp"
#include "base/ids.hpp"
#include "base/stdlog.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "chat/turn_run.hpp"

namespace tovrani::chat {

namespace {

int64_t ToolResultBudget(int64_t window) {
  if (window <= 0) window = 8192;
  return std::clamp<int64_t>(window, 8000, 200000);
}

}  // namespace

CancelWatcher::CancelWatcher(const base::Context& ctx, std::function<void()> on_cancel, base::Timers& timers)
    : ctx_(ctx), on_cancel_(std::move(on_cancel)), timers_(timers) {
  cb_ = ctx_.OnDone([this] {
    std::lock_guard lk(mu_);
    ctx_done_ = true;
    timer_ = timers_.After(Duration(0), [this] { fire(); });
  });
}

void CancelWatcher::fire() {
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
  }
  on_cancel_();
}

void CancelWatcher::End() {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
  }
  ctx_.RemoveOnDone(cb_);  // waits for the callback when it is running
  base::Timers::Handle pending;
  bool done;
  {
    std::lock_guard lk(mu_);
    pending = timer_;
    done = ctx_done_;
  }
  // A context that ended before the turn did fires, even when the end is seen first.
  if (!done) return;
  timers_.CancelAndWait(pending);
  fire();
}

// ---------------------------------------------------------------- the turn object

TurnFacts::TurnFacts(Engine& e, const base::Context& parent, std::string chat_id_in, std::string session_id_in,
                     std::string message_in, std::string model_in, TurnProfile profile_in)
    : eng(e),
      chat_id(std::move(chat_id_in)),
      session_id(std::move(session_id_in)),
      message(std::move(message_in)),
      model(std::move(model_in)),
      profile(std::move(profile_in)),
      envs(e.Env),
      max_rounds(profile.MaxRounds < 1 ? 50 : profile.MaxRounds),
      use_tools(profile.UseTools),
      has_session(!session_id.empty()),
      stored(has_session && e.Sessions != nullptr),
      policy_key(has_session || chat_id.empty() ? session_id : "run:" + chat_id),
      prefs(e.prefsOf(model)),
      guard(parent, envs.StallTimeout, envs.StallDebug, e.timers()),
      ctx(guard.Ctx()) {}

TurnRun::TurnRun(Engine& e, const base::Context& parent, std::string chat_id_in, std::string session_id_in,
                 std::string system_prompt_in, std::string message_in, std::string model_in, TurnProfile profile_in)
    : TurnFacts(e, parent, std::move(chat_id_in), std::move(session_id_in), std::move(message_in), std::move(model_in),
                std::move(profile_in)),
      system_prompt(std::move(system_prompt_in)),
      think(profile.Think) {
  defers.Add([this] { guard.Stop(); });
}

Turn TurnRun::Run() {
  // The preparation sees one version of the settings, read once; the rounds read them afresh.
  auto settings_held = eng.HoldSettings ? eng.HoldSettings() : nullptr;
  registerSession();
  if (auto refused = storeRows()) return *refused;
  announce();
  identityAndSkill();
  if (auto early = prepareContext()) return *early;
  if (auto early = awaitWarmup()) return *early;
  startPostTurn();
  holdEvents();  // a wait in the preparation stored and released them
  offerTools();
  // The replay and the manifest read the store in one snapshot. Only with the rows already read:
  // a read of them waits on other readers, which must not happen inside a shared read.
  auto context = [this] {
    loadHistory();
    buildMessages();
    buildManifest();
  };
  if (stored && rows) {
    eng.Sessions->ReadTogether(context);
  } else {
    context();
  }
  announceManifest();  // after the shared read, which holds the store's writer when it can
  rows.reset();  // read by the preparation (and the stored manifest) only; the store keeps the list for the next turn
  resolveBackend();
  setupRounds();
  settings_held.reset();
  rounds();
  return finish();
}

void TurnFacts::sid(Json& d) const {
  if (has_session) d["session_id"] = session_id;
}

void TurnFacts::emit(const std::string& topic, const Json& d, bool record) const {
  eng.publish(topic, d);
  if (record) eng.AppendRunEvent(stored, chat_id, topic, d);
}

void TurnFacts::note(int r, const Json& extra, const std::string& text, bool record) const {
  Json d{{"chat_id", chat_id}, {"round", r}, {"note", text}};
  for (const auto& [k, v] : extra.items()) d[k] = v;
  sid(d);
  emit("chat.note", d, record);
}

void TurnFacts::holdEvents() const {
  if (stored) eng.Sessions->HoldRunEvents(chat_id);
}

void TurnFacts::writeEvents() const {
  if (stored) eng.Sessions->FlushRunEvents(chat_id);
}

void TurnFacts::token(const std::string& text) const {
  Json d{{"chat_id", chat_id}, {"text", text}, {"stream_seq", live->AddAnswer(text)}};
  sid(d);
  eng.publish("model.token", std::move(d));
}

void TurnRun::switchToText(const std::string& note_text) {
  native_tools = false;
  system_prompt += TextToolProtocol(tool_defs);
  Json d{{"chat_id", chat_id}, {"note", note_text}, {"tool_mode", "text"}};
  sid(d);
  emit("chat.note", d);
}

// ---------------------------------------------------------------- prepare

// The effective approval mode, the registrations with the approval machinery and the cancel watcher.
void TurnRun::registerSession() {
  mode = std::string(base::TrimSpace(profile.ApprovalMode));
  if (mode.empty()) mode = prefs.ApprovalMode;
  if (mode.empty()) mode = "ask";
  if (has_session && eng.RegisterScopes) {
    eng.RegisterScopes(session_id, profile.TrustedScopes);
    defers.Add([this] { eng.RegisterScopes(session_id, {}); });
  }
  if (has_session && eng.RegisterApprovalMode) {
    eng.RegisterApprovalMode(session_id, mode);
    defers.Add([this] { eng.RegisterApprovalMode(session_id, ""); });
  }
  if (has_session && eng.CancelPending) {
    watcher.emplace(
        ctx, [e = &eng, s = session_id] { e->CancelPending(s); }, eng.timers());
    defers.Add([this] { watcher->End(); });
  }
}

// The user message and the run (one transaction), unless the caller stored them before the
// turn. A turn that cannot be stored is not run: nothing of it could be kept.
std::optional<Turn> TurnRun::storeRows() {
  if (!stored) return std::nullopt;
  msg_id = profile.StoredMessageID;
  if (!msg_id.empty()) {
    if (profile.StoredModelRef != model) eng.Sessions->TouchModel(session_id, model);
    return std::nullopt;
  }
  msg_id = base::NanoID("m-");
  auto st = eng.Sessions->BeginTurn(
      {.RunID = chat_id, .SessionID = session_id, .MessageID = msg_id, .Content = message, .ModelRef = model});
  if (st) return std::nullopt;
  Turn t;
  t.Error = base::Is(st.error(), session::ErrRunExists())
                ? "chat_id " + chat_id + " names an earlier run"
                : "the session store is unavailable, so nothing could be saved: " + st.error().Message();
  t.ExitReason = "error";
  eng.Note("error", "chat", chat_id + ": turn not started: " + t.Error);
  // Published only: the run of that id, if any, is not this turn's.
  Json d{{"chat_id", chat_id}, {"answer", ""}, {"error", t.Error}, {"exit_reason", t.ExitReason}};
  sid(d);
  eng.publish("chat.done", d);
  return t;
}

// The model's turn, the thinking/streaming/effort preferences, the live run, "chat.start" and
// the artifacts uploaded for this chat.
void TurnRun::announce() {
  eng.modelTurnStart(model, prefs.Role);
  defers.Add([this] { eng.modelTurnEnd(model, model_err, prefs.Role); });
  if (profile.RespectThinkPref) {
    if (prefs.Thinking == "on") think = true;
    if (prefs.Thinking == "off") think = false;
  }
  streaming = prefs.Streaming != "off";
  effort = prefs.Effort;
  live = eng.liveRunStart(chat_id, session_id, model);
  defers.Add([this] { eng.liveRunEnd(chat_id); });
  turn_start = std::chrono::system_clock::now();
  defers.Add([this] { ArtifactOps::TurnEnded(eng, chat_id); });
  // From the start the turn's events are held: a wait on the way to the model call (a warm-up, a
  // summary, a handoff) stores them before it waits, and the exits store them with the run's end.
  defers.Add([this] { writeEvents(); });
  holdEvents();
  emit("chat.start", Json{{"chat_id", chat_id}, {"session_id", session_id}, {"message", message}, {"model", model}});
  std::vector<Json> arts;
  {
    std::lock_guard lk(eng.pendingArtMu_);
    if (auto it = eng.pendingUserArts_.find(chat_id); it != eng.pendingUserArts_.end()) {
      arts = std::move(it->second);
      eng.pendingUserArts_.erase(it);
    }
  }
  for (auto& a : arts) {
    if (!a.is_object()) continue;
    if (has_session) a["session_id"] = session_id;
    a["chat_id"] = chat_id;
    emit("chat.artifact", a);
  }
}

// The window settings, the identity, the brief and the turn skill (in the system prompt, or for
// a harness in front of the user's message).
void TurnRun::identityAndSkill() {
  settings = eng.ResolveSettings(ctx, model);
  harness = settings.ManagedByHarness;
  identity = profile.SystemIdentity.empty() ? system_prompt : profile.SystemIdentity;
  if (eng.ProjectRoot) identity = SystemIdentityWithRoot(identity, eng.ProjectRoot());
  if (profile.Brief && !harness) {
    std::string block = eng.scaffoldBlock(session_id, use_tools, settings.ContextWindow, profile.Steer, profile.Lean);
    if (!block.empty()) {
      system_prompt += block;
      scaffold_chars = block.size();
    }
  }
  if (profile.Skill.empty()) return;
  std::function<std::string(const std::string&)> source = eng.SkillContent;
  if (eng.SkillContentFor) {
    source = [e = &eng, harness_name = HarnessOfModel(model)](const std::string& skill) {
      return e->SkillContentFor(skill, harness_name);
    };
  }
  std::string body = TurnSkillBody(profile.Skill, source);
  if (!body.empty() || !harness) {
    skill_section =
        TurnSkillSectionFromBody(profile.Skill, body, ScaffoldFileCapFor(eng.ScaffoldFileCap, settings.ContextWindow));
    if (!harness) system_prompt += skill_section;
  } else {
    // The harness gets the message exactly as the user wrote it.
    stamp_user = false;
  }
}

// The early exits before the model wait: the run is finished first, then announced.
Turn TurnRun::earlyExit(const std::string& text, const std::string& status, const std::string& owner) {
  Turn t;
  t.Error = text;
  finishRun(status, text);
  Json d{{"chat_id", chat_id}, {"answer", ""}, {"error", text}, {"context_owner", owner}};
  sid(d);
  emit("chat.done", d);
  return t;
}

// The user's stop while the turn waits on its way to the model (a summary, a warm-up) is no
// failure: the user's message stays stored, the run ends as a stopped turn's does and
// "chat.done" says "stopped" without error text.
Turn TurnRun::stoppedEarly(const std::string& owner) {
  Turn t;
  t.ExitReason = "stopped";
  finishRun("aborted", "");
  Json d{{"chat_id", chat_id}, {"answer", ""}, {"exit_reason", t.ExitReason}};
  if (!owner.empty()) d["context_owner"] = owner;
  sid(d);
  emit("chat.done", d);
  return t;
}

// The handoff from a command-line agent, or the managed summary when the history needs one.
std::optional<Turn> TurnRun::prepareContext() {
  // The history is read once here; the handoff, the fill check, the summary plan and the replay share it.
  // The summary in effect is looked up with the replay's start, for the fill check and the summary
  // plan (each reads it itself when it could not be read then); a handoff that comes of this turn
  // leaves the summary to it.
  std::optional<coverage> cov;
  if (stored) {
    rows = (harness ? ReadRows(eng.Sessions.get(), session_id, nullptr, true)
                    : ReadRowsCovered(eng.Sessions.get(), session_id, cov))
               .value_or(nullptr);
  }
  if (stored && !profile.Lean) {
    auto h = CompactionOps::prepareCLIHandoff(eng, ctx, session_id, msg_id, model, chat_id, rows);
    if (!h) {
      bool stopped = base::Is(h.error(), kHandoffStopped) || base::Is(h.error(), base::kCanceled) ||
                     base::Is(h.error(), base::kDeadlineExceeded);
      return earlyExit(stopped ? "Handoff " + kHandoffStopped.Message() : "CLI handoff failed: " + h.error().Message(),
                       stopped ? "aborted" : "failed", "cli_native_export");
    }
    handoff = std::move(*h);
  }
  if (!harness && stored && !handoff && (!profile.Lean || profile.Memory)) {
    const coverage* known = cov ? &*cov : nullptr;
    const bool overflow =
        ContextFillExceeded(eng.Sessions.get(), eng.fillThreshold(), session_id, msg_id, settings, rows, known);
    if (auto st = CompactionOps::prepareManagedSummary(eng, ctx, session_id, msg_id, chat_id, overflow, rows, known);
        !st) {
      if (stoppedByUser()) return stoppedEarly("tovrani_managed");
      return earlyExit("context preparation failed: " + st.error().Message(), "failed", "tovrani_managed");
    }
  }
  return std::nullopt;
}

// A warm-up in flight.
std::optional<Turn> TurnRun::awaitWarmup() {
  const auto waited_started = std::chrono::steady_clock::now();
  auto [waited, err] = eng.waitReady(ctx, model, [this] { writeEvents(); });
  if (!waited) return std::nullopt;
  Json d{{"chat_id", chat_id},
         {"session_id", session_id},
         {"model", model},
         {"wait_ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - waited_started)
              .count()}};
  if (!err) {
    emit("chat.model_ready", d);
    return std::nullopt;
  }
  if (stoppedByUser()) return stoppedEarly("");
  d["error"] = err->Message();
  emit("chat.model_wait_failed", d);
  Turn t;
  t.Error = "model preparation failed: " + err->Message();
  finishRun("failed", t.Error);
  Json done{{"chat_id", chat_id}, {"error", t.Error}};
  sid(done);
  eng.publish("chat.done", done);
  return t;
}

// From here every exit runs the post-turn step.
void TurnRun::startPostTurn() {
  eng.compaction_.turnStarted(session_id);
  defers.Add([e = &eng, harness = harness, lean = profile.Lean, memory = profile.Memory, s = session_id] {
    e->compaction_.turnFinished(s);
    if (harness || (lean && !memory)) return;
    e->goBackground([e, s](const base::Context&) { CompactionOps::MaybeCompact(*e, s); });
  });
}

// The tool-result budget, the operator's line, the session's subject, the tools offered and
// their protocol.
void TurnRun::offerTools() {
  result_budget = ToolResultBudget(settings.ContextWindow);
  base::Stderr().Line(fmt::format("[chat] model={} num_ctx={} budget_chars={} tools={} source={}", model,
                                  settings.ContextWindow, result_budget, use_tools ? "true" : "false",
                                  settings.Source));
  subject.Session = session_id;
  subject.Origin = profile.Surface;
  subject.Allow = profile.Allow;
  subject.ApprovalMode = mode;
  subject.HideAgentTools = profile.ExcludeAgents;
  subject.HideDelegateTools = !profile.Delegate;
  subject.CurrentMessageID = msg_id;
  // A turn offered no tools runs none, whichever way a call arrives (this turn's tool stage, the
  // gateway's call endpoint, a coding agent's MCP child): its allow-set is present and empty.
  if (!use_tools) subject = authz::ToolsOffSubject(std::move(subject));
  if (!policy_key.empty()) eng.Subjects->Set(policy_key, subject);
  // A key of the turn's own ends with it; a session's subject stays for the session's later calls.
  if (!has_session && !policy_key.empty()) {
    defers.Add([subjects = eng.Subjects, key = policy_key] { subjects->Clear(key); });
  }
  if (use_tools) {
    tool_defs =
        eng.ToolDefs(session_id, profile.Surface, profile.Allow, mode, profile.ExcludeAgents, !profile.Delegate);
  }
  // A model configured without thinking runs without it.
  if (settings.SupportsThinking.has_value() && !*settings.SupportsThinking && think) {
    Json d{{"chat_id", chat_id}, {"note", kThinkingOffNote}};
    sid(d);
    emit("chat.note", d);
    think = false;
  }
  if (use_tools && !tool_defs.empty()) {
    const std::string& remembered = prefs.ToolMode;
    if (remembered == "text") {
      switchToText(kTextModeRememberedNote);
    } else if (remembered != "native") {
      writeEvents();  // the probe asks the model
      eng.probeToolMode(
          ctx, model, [this](const std::string& n) { switchToText(n); }, settings);
      holdEvents();
    }
  }
}

// The replayed history (or the handoff's), its time stamps and the awareness block.
void TurnRun::loadHistory() {
  if (handoff) {
    history = handoff->messages;
    history_count = static_cast<int>(handoff->snapshot.ExcludedTailIDs.size());
  } else if (!profile.Lean || (profile.Memory && stored)) {
    // Bounded by the largest window the turn may use, so that a long session's older rows are
    // never converted.
    const int64_t budget =
        mayGrowWindow() ? ctxwin::EffectiveBudgetChars(settings.Advertised, settings.MaxOutput) : settings.BudgetChars;
    const int64_t room =
        budget - PackageChars({}, tool_defs) - static_cast<int64_t>(system_prompt.size() + message.size());
    replay = SessionContext(eng.Sessions.get(), session_id, msg_id, settings, rows,
                            budget > 0 ? std::max<int64_t>(room, 1) : 0);
    history = std::move(replay.Messages);
    history_count = replay.Count;
    summary = replay.Summary;
    if (profile.Lean && profile.Memory) {
      history = DedupeLeanReplay(std::move(history));
      if (harness) {
        int cap = eng.AgentMemoryMaxChars ? eng.AgentMemoryMaxChars() : 0;
        if (cap <= 0) cap = 12000;
        auto [kept, dropped] = CapLeanReplay(std::move(history), cap);
        history = std::move(kept);
        if (dropped > 0) {
          eng.Note("debug", "memory",
                   fmt::format("{}: lean replay capped \u2014 {} oldest message(s) dropped whole (cap {} chars)",
                               chat_id, dropped, cap));
        }
      }
      history_count = static_cast<int>(history.size());
    }
  }
  std::string tz;
  if (profile.ToolArgs && profile.ToolArgs->is_object()) {
    if (auto it = profile.ToolArgs->find("agent_tz"); it != profile.ToolArgs->end() && it->is_string()) {
      tz = it->get<std::string>();
    }
  }
  zone = StampZone(tz);
  aware = !eng.AwarenessOn || eng.AwarenessOn();
  if (aware) {
    system_prompt = WithAwareness(system_prompt, eng.awarenessBlock(model, settings.ContextWindow));
    history = StampHistory(history, zone);
  }
}

// System row, history, the user's message.
void TurnRun::buildMessages() {
  provider::Message sys;
  sys.Role = "system";
  sys.Content = system_prompt;
  sys.Identity = identity;
  loop.messages.push_back(std::move(sys));
  for (auto& h : history) loop.messages.push_back(std::move(h));
  provider::Message user;
  user.Role = "user";
  user.Content = aware && stamp_user ? StampTurn(message, eng.now(), zone) : message;
  if (harness && !skill_section.empty()) {
    user.Content = std::string(base::TrimSpace(skill_section)) + "\n\n" + user.Content;
  }
  user.ID = msg_id;
  loop.messages.push_back(std::move(user));
  // Every request stays within the model's window (a harness reduces its own).
  if (!harness) fitWindow(replay.Omitted, replay.OmittedChars);
}

// A tools-on turn on a model that declares more than the window in use (Ollama's own figure, no
// user setting) may grow its window to hold the tool offer and the conversation.
bool TurnRun::mayGrowWindow() const {
  return use_tools && !tool_defs.empty() && !harness && settings.Source == "ollama_show" &&
         settings.Advertised > settings.ContextWindow && settings.ContextWindow > 0;
}

// The request fits the window: grown first where it may, then the oldest exchanges left out,
// never silently. omitted: stored messages the replay already left out (with their characters).
void TurnRun::fitWindow(int omitted, int64_t omitted_chars) {
  const int64_t need = PackageChars(loop.messages, tool_defs);
  if (need > settings.BudgetChars && mayGrowWindow()) {
    settings.ContextWindow = GrownWindow(settings, need);
    settings.BudgetChars = ctxwin::EffectiveBudgetChars(settings.ContextWindow, settings.MaxOutput);
  }
  std::vector<provider::Message> rows;
  for (std::size_t i = 1; i + 1 < loop.messages.size(); ++i) {
    if (loop.messages[i].Role != "system") rows.push_back(loop.messages[i]);
  }
  PromptAccounting acc = AccountPrompt(system_prompt, base::json::Marshal(ToolsJson(tool_defs)), summary.Summary,
                                       message, static_cast<int64_t>(tool_defs.size()), rows);
  acc.conversation += (omitted_chars + 3) / 4;
  const std::size_t removed = FitToWindow(loop.messages, tool_defs, settings.BudgetChars);
  history_count = std::max(0, history_count - static_cast<int>(removed));
  const int left_out = omitted + static_cast<int>(removed);
  if (left_out == 0) return;
  Json d{{"chat_id", chat_id},
         {"note", LeftOutNote(left_out, settings.ContextWindow, OverflowWindowSource(settings.Source), acc)},
         {"history_left_out", left_out},
         {"window_tokens", settings.ContextWindow}};
  sid(d);
  emit("chat.note", d);
}

// The context manifest, from what the turn's shared read gave.
void TurnRun::buildManifest() {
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
  in.Messages = &loop.messages;
  in.Tools = &tool_defs;
  in.KnownSeq = &replay.Seqs;
  Json f = ContextManifestFields(stored ? eng.Sessions.get() : nullptr, in);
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
                  {"messages", loop.messages.size()},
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
}

// The manifest announced, and stored in full with the run.
void TurnRun::announceManifest() {
  eng.publish("chat.context", manifest);
  if (stored) storeManifest();
}

// The stored copy of the manifest: the full system prompt, messages and tools.
void TurnRun::storeManifest() {
  Json full = manifest;
  full["system_full"] = system_prompt;
  // A replayed row is named, not copied: its text is in the session's rows already (a time
  // stamp added for the model is kept as the tail).
  // Only the rows this request replays are looked up: a long session holds thousands more.
  std::unordered_map<std::string_view, std::optional<std::string_view>> kept;
  for (const auto& m : loop.messages) {
    if (!m.ID.empty()) kept.emplace(m.ID, std::nullopt);
  }
  if (rows && !kept.empty()) {
    for (const auto& r : *rows) {
      if (auto it = kept.find(r.ID); it != kept.end()) it->second = r.Content;
    }
  }
  Json mf = Json::array();
  for (const auto& m : loop.messages) {
    Json o{{"role", m.Role}};
    auto same = m.ID.empty() ? kept.end() : kept.find(m.ID);
    if (same != kept.end() && same->second && base::HasPrefix(m.Content, *same->second) &&
        m.Content.size() - same->second->size() <= 64) {
      o["content_stored"] = true;
      if (m.Content.size() > same->second->size()) o["content_tail"] = m.Content.substr(same->second->size());
    } else {
      o["content"] = m.Content;
    }
    if (!m.ID.empty()) {
      o["id"] = m.ID;
      auto it = replay.Seqs.find(m.ID);
      if (it != replay.Seqs.end()) {
        o["seq"] = it->second;
      } else if (auto cur = manifest.find("current_seq"); m.ID == msg_id && cur != manifest.end()) {
        o["seq"] = *cur;  // the turn's own message, looked up for the manifest already
      } else {
        o["seq"] = eng.Sessions->SeqOf(session_id, m.ID);
      }
    }
    if (!m.ToolCalls.empty()) {
      Json calls = Json::array();
      for (const auto& c : m.ToolCalls)
        calls.push_back(Json{{"name", c.Function.Name}, {"args", c.Function.Arguments}});
      o["tool_calls"] = std::move(calls);
    }
    if (!m.ToolName.empty()) o["tool_name"] = m.ToolName;
    mf.push_back(std::move(o));
  }
  full["messages_full"] = std::move(mf);
  full["tools_full"] = ToolsJson(tool_defs);
  eng.AppendRunEvent(stored, chat_id, "chat.context", full);
}

// The tracer and the backend.
void TurnRun::resolveBackend() {
  loop.turn.Tokens = {};
  tracer = eng.Traces ? eng.Traces->NewTracer(has_session ? session_id : chat_id) : trace::Tracer{};
  tracer.AddWire(manifest);
  auto [end_ok, end_err] = tracer.Span("resolve_runtime[" + model + "]", "runtimes");
  auto r = eng.ProvFor(ctx, model);
  if (!r || !r->first) {
    base::Error e = r ? base::Error("no model backend is configured") : r.error();
    if (end_err) end_err(&e);
    resolve_err = e;
    return;
  }
  if (end_ok) end_ok();
  prov = r->first;
  model_id = r->second;
  emit("chat.dispatch_started", Json{{"chat_id", chat_id},
                                     {"session_id", session_id},
                                     {"model", model},
                                     {"context_owner", manifest["context_owner"]},
                                     {"manifest_id", manifest["manifest_id"]},
                                     {"payload_hash", manifest["payload_hash"]}});
}

// ---------------------------------------------------------------- finish

Turn TurnRun::finish() {
  if (resolve_err) {
    loop.turn.Error = resolve_err->Message();
    model_err = loop.turn.Error;
  }
  blankAndLabels();
  keepStreamed();
  extractImages();
  Json done = doneEvent();
  if (storeAnswer(done)) {
    eng.publish("chat.done", done);
  } else {
    writeEvents();
    emit("chat.done", done);
  }
  flushTrace(done);
  reply_settings.reset();
  return loop.turn;
}

// A blank answer gets its replacement text (also when the loop ran out of rounds, so that a
// blank answer is never stored as complete); an answer gets its labels.
void TurnRun::blankAndLabels() {
  if (answered || (past_budget && loop.turn.Error.empty())) {
    if (base::TrimSpace(loop.turn.Answer).empty()) {
      const std::string& text =
          !thinking_text.empty() ? (use_tools ? kEmptyReplyToolsText : kEmptyReplyThinkingText) : kEmptyReplyText;
      loop.turn.Answer = text;
      token(text);
    }
  }
  if (!answered) return;
  gates->Labels(loop, stage->Found(), loop.turn.Rounds);
  if (done_reason == "length") {
    loop.turn.Answer += kCutOffLabel;
    Json d{{"chat_id", chat_id},
           {"round", loop.turn.Rounds},
           {"cut_off", true},
           {"note", "the reply was cut off by the output/context limit \u2014 labelled"}};
    sid(d);
    emit("chat.note", d);
    token(kCutOffLabel);
    cut_off = true;
  }
  gates->LinkLabel(loop, loop.turn.Rounds);
}

// A reply with no accepted answer keeps what the user saw stream, with a line saying why it ends
// there: a stop marks it interrupted (that is the answer "chat.done" carries, the channel delivers
// and the store keeps); a broken stream adds its error, and the run still ends as failed.
void TurnRun::keepStreamed() {
  const bool stopped = ctx.Done();
  if ((!stopped && !stream_broke) || !base::TrimSpace(loop.turn.Answer).empty()) return;
  std::string streamed(base::TrimSpace(live->Snapshot().AnswerSoFar));
  if (streamed.empty()) return;
  loop.turn.Answer = streamed + (stopped ? kInterruptedNote : kStreamBrokeNote + loop.turn.Error);
}

bool TurnRun::stoppedByUser() const {
  auto cause = ctx.Err();
  return cause && base::Is(*cause, base::kCanceled);
}

// Images embedded as data in the answer become stored attachments; new workspace images too.
void TurnRun::extractImages() {
  auto next = [this] { return live->Next(); };
  if (!loop.turn.Answer.empty()) {
    loop.turn.Answer = ArtifactOps::ExtractDataURIImages(eng, stored, chat_id, session_id, next, loop.turn.Answer);
  }
  if (use_tools) {
    ArtifactOps::SweepNewWorkspaceImages(eng, stored, chat_id, session_id, turn_start, next,
                                         base::HasPrefix(base::ToLower(base::TrimSpace(model)), "codex-cli"));
  }
}

// "chat.done" with the exit reason.
Json TurnRun::doneEvent() {
  Json done{{"chat_id", chat_id},
            {"rounds", loop.turn.Rounds},
            {"tool_calls", loop.turn.ToolCalls ? loop.turn.ToolCalls->size() : 0},
            {"answer", loop.turn.Answer},
            {"thinking", thinking_text},
            {"stream_seq", live->Next()}};
  Json tokens = Json::object();
  for (const auto& [k, v] : loop.turn.Tokens) tokens[k] = v;
  done["tokens"] = tokens;
  sid(done);
  if (!loop.turn.Transport.empty()) {
    done["cli_transport"] = loop.turn.Transport;
    done["cli_transport_reason"] = loop.turn.TransportReason;
    if (loop.turn.SentMsgs > 0) {
      done["cli_sent_msgs"] = loop.turn.SentMsgs;
      done["cli_sent_chars"] = loop.turn.SentChars;
      done["cli_sent_prompt"] = loop.turn.SentPrompt;
    }
  }
  const bool unfinished = gates && gates->AnnouncedUnfinished();
  if (unfinished) {
    done["announced_unfinished"] = true;
    done["final_reason"] = loop.final_reason;
  }
  if (cut_off) done["cut_off"] = true;
  if (text_tool_rounds > 0) done["text_tool_fallback_rounds"] = text_tool_rounds;
  if (!loop.turn.Error.empty()) done["error"] = loop.turn.Error;
  loop.turn.ExitReason =
      ResolveExit(loop.loop_reason, loop.turn.Error, ctx.Done(), unfinished, cut_off,
                  base::HasPrefix(base::TrimSpace(loop.turn.Answer), "\u26a0 The model"), loop.turn.ReviewVerdict);
  done["exit_reason"] = loop.turn.ExitReason;
  if (loop.refunded > 0) {
    loop.turn.RoundsRefunded = loop.refunded;
    done["rounds_refunded"] = loop.refunded;
  }
  if (!loop.turn.ReviewVerdict.empty()) done["review_verdict"] = loop.turn.ReviewVerdict;
  return done;
}

// The answer row (a stopped turn keeps what it had streamed), the run's end and "chat.done", in
// one transaction. When that cannot be written (a full disk), each is tried as its own write:
// "chat.done" says what could not be saved, and a run whose end cannot be written is finished
// as failed at the store's next write that succeeds.
bool TurnRun::storeAnswer(Json& done) {
  if (!stored) return false;
  const bool stopped = ctx.Done();
  session::TurnEnd end{.RunID = chat_id,
                       .SessionID = session_id,
                       .Status = stopped ? "aborted" : (!loop.turn.Error.empty() ? "failed" : "complete"),
                       .ErrorText = loop.turn.Error};
  std::string hname;
  if (!loop.turn.Answer.empty() || !thinking_text.empty() || (loop.turn.ToolCalls && !loop.turn.ToolCalls->empty())) {
    end.AnswerID = base::NanoID("m-");
    end.Answer = loop.turn.Answer;
    if (base::TrimSpace(end.Answer).empty() && !loop.turn.Error.empty()) end.Answer = "\u26a0 " + loop.turn.Error;
    end.Thinking = thinking_text;
    auto [cls, harness_name] = ClassifyModel(model);
    hname = harness_name;
    end.Attr = session::MessageAttr{model, cls, hname, loop.turn.NativeSessionID, chat_id};
  }
  end.EventType = "chat.done";
  end.EventPayload = base::json::Marshal(done);
  const bool together = static_cast<bool>(eng.Sessions->FinishTurn(end));
  if (!together && !end.AnswerID.empty()) {
    if (auto st =
            eng.Sessions->AddMessageAttr(session_id, end.AnswerID, "assistant", end.Answer, end.Thinking, end.Attr);
        !st) {
      answerNotSaved(done, st.error());
      return false;
    }
  }
  if (!end.AnswerID.empty() && loop.turn.Error.empty() && !ctx.Done() && eng.Checkpoint && !hname.empty() &&
      !loop.turn.NativeSessionID.empty()) {
    eng.Checkpoint(session_id, hname, loop.turn.NativeSessionID, end.AnswerID);
  }
  if (together) return true;
  if (auto st = eng.Sessions->FinishRun(chat_id, end.Status, end.AnswerID, loop.turn.Error); !st)
    answerNotSaved(done, st.error());
  return false;
}

void TurnRun::answerNotSaved(Json& done, const base::Error& err) {
  const std::string text = "the answer could not be saved: " + err.Message();
  eng.Note("error", "chat", chat_id + ": " + text);
  loop.turn.Error = loop.turn.Error.empty() ? text : loop.turn.Error + "; " + text;
  done["error"] = loop.turn.Error;
  finishRun("failed", text);
}

// A run whose end cannot be written now is ended with the store's next successful write.
void TurnRun::finishRun(const std::string& status, const std::string& error_text) {
  if (!stored || eng.Sessions->FinishRun(chat_id, status, "", error_text)) return;
  eng.Sessions->FinishRunLater(chat_id, status, error_text);
}

void TurnRun::flushTrace(const Json& done) {
  tracer.AddWire(done);
  auto tok = [this](const char* k) -> int64_t {
    auto it = loop.turn.Tokens.find(k);
    return it == loop.turn.Tokens.end() ? 0 : it->second;
  };
  const std::string& title = profile.ShownText.empty() ? message : profile.ShownText;
  if (auto rec =
          tracer.Flush(title, trace::Tokens{tok("prompt"), tok("completion"), tok("prompt") + tok("completion")})) {
    if (eng.Traces) eng.Traces->Save(rec);
  }
}

// ---------------------------------------------------------------- the engine's entry

Turn Engine::runTurn(const base::Context& parent, const std::string& chat_id, const std::string& session_id,
                     std::string system_prompt, const std::string& message, const std::string& model,
                     TurnProfile profile) {
  TurnRun t(*this, parent, chat_id, session_id, std::move(system_prompt), message, model, std::move(profile));
  return t.Run();
}

}  // namespace tovrani::chat
