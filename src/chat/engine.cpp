// The engine's entry points, their profiles, and the shared tables beside the turn: live runs,
// model states, background work, tool declarations and run events.
#include <algorithm>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "chat/chat.hpp"

namespace tovrani::chat {

// ---------------------------------------------------------------- profiles and entry points

std::string Engine::ChatSystemPrompt(bool tools, bool delegate) {
  // Without tools the delegate flag has no effect on the prompt.
  if (!tools) return kChatPrompt;
  if (delegate) return kToolsPrompt + kDelegationPrompt;
  return kToolsPrompt;
}

TurnProfile Engine::ProfileChat(bool tools, bool think, bool delegate) const {
  TurnProfile p;
  p.SystemIdentity = std::string(kMainChatIdentity);
  p.Surface = "chat";
  p.UseTools = tools;
  p.Think = think;
  p.Delegate = delegate;
  p.RespectThinkPref = true;
  p.Brief = true;
  p.Steer = true;
  p.ClaimCheck = true;
  p.Verify = true;
  p.MaxRounds = MaxRounds;
  return p;
}

// Starts from the chat profile, so a setting added there reaches channels too unless it is
// overridden here.
TurnProfile Engine::ProfileChannel(bool tools, bool think, bool delegate) const {
  TurnProfile p = ProfileChat(tools, think, delegate);
  p.Surface = "channel";
  p.Steer = false;
  p.Verify = false;
  return p;
}

namespace {
// Keeps "no list given" apart from "an empty list": the first stays nullopt, the second becomes a
// map that is present but empty. Repeated names collapse into one entry.
std::optional<std::map<std::string, bool>> AllowSet(const std::optional<std::vector<std::string>>& tools) {
  if (!tools) return std::nullopt;
  std::map<std::string, bool> allow;
  for (const auto& t : *tools) allow[t] = true;
  return allow;
}
}  // namespace

// Fields not set here, such as Steer, Brief and ClaimCheck, keep the defaults of TurnProfile
// rather than the chat values.
TurnProfile Engine::ProfileScoped(bool think, const std::optional<std::vector<std::string>>& tools,
                                  int max_rounds) const {
  TurnProfile p;
  p.Surface = "scoped";
  p.UseTools = true;
  p.Think = think;
  p.Delegate = true;
  p.Allow = AllowSet(tools);
  p.ExcludeAgents = true;
  p.Verify = true;
  p.MaxRounds = max_rounds;
  return p;
}

TurnProfile Engine::ProfileAgentRun(const AgentRunOptions& o) const {
  TurnProfile p;
  p.Surface = "agent-run";
  p.UseTools = true;
  p.Think = o.Think;
  p.Delegate = true;
  p.Allow = AllowSet(o.Tools);
  p.ExcludeAgents = !o.AllowAgents;
  p.Lean = o.Lean;
  // The hooks are optional. When one is unset, memory and review are off and the brief is on.
  p.Memory = AgentMemoryOn ? AgentMemoryOn() : false;
  p.Brief = AgentScaffold ? AgentScaffold() : true;
  p.Review = ReviewOn ? ReviewOn() : false;
  p.ClaimCheck = true;
  p.Verify = true;
  p.MaxRounds = o.MaxRounds;
  p.ApprovalMode = o.ApprovalMode;
  p.Steer = !o.Lean;
  // Must come after Review is set above. A run that is not lean keeps Review only if
  // AttendedReviewOn is set and returns true; a lean run keeps what ReviewOn gave. With ReviewOn
  // true and no attended hook, a lean run is reviewed and a full one is not.
  if (!o.Lean && !(AttendedReviewOn && AttendedReviewOn())) p.Review = false;
  return p;
}

Turn Engine::Run(const base::Context& ctx, TurnRequest req) {
  // Queued before the turn starts, and moved out, so req.Attachments must not be read after this.
  QueueUserArtifacts(req.ChatID, std::move(req.Attachments));
  std::string m = req.Model.empty() ? Model : req.Model;
  TurnProfile p = ProfileChat(req.Tools, req.Think, req.Delegate);
  // Applied after the profile is built, so an option can override any field of it; empty ones are
  // skipped. The system prompt below is still chosen from the request's own flags, not from the
  // changed profile.
  for (auto& o : req.Options) {
    if (o) o(p);
  }
  return runTurn(ctx, req.ChatID, req.SessionID, ChatSystemPrompt(req.Tools, req.Delegate), req.Message, m,
                 std::move(p));
}

// Unlike Run, it takes the request as const and uses neither its attachments nor its options.
Turn Engine::RunChannel(const base::Context& ctx, const TurnRequest& req) {
  std::string m = req.Model.empty() ? Model : req.Model;
  return runTurn(ctx, req.ChatID, req.SessionID, ChatSystemPrompt(req.Tools, req.Delegate), req.Message, m,
                 ProfileChannel(req.Tools, req.Think, req.Delegate));
}

Turn Engine::RunScopedSession(const base::Context& ctx, const std::string& chat_id, const std::string& session_id,
                              const std::string& system_prompt, const std::string& message, const std::string& model,
                              bool think, std::optional<std::vector<std::string>> tools, int max_rounds) {
  std::string m = model.empty() ? Model : model;
  // An empty prompt falls back to the tools prompt, as an empty model does to the engine's Model.
  std::string sys = system_prompt.empty() ? kToolsPrompt : system_prompt;
  return runTurn(ctx, chat_id, session_id, sys, message, m, ProfileScoped(think, tools, max_rounds));
}

Turn Engine::RunAgentSession(const base::Context& ctx, const std::string& chat_id, const std::string& session_id,
                             const std::string& system_prompt, const AgentRunOptions& opts) {
  std::string m = opts.Model.empty() ? Model : opts.Model;
  TurnProfile p = ProfileAgentRun(opts);
  // Runs after ProfileAgentRun, so these options have the last word over the hooks' answers as
  // well.
  for (const auto& o : opts.Options) {
    if (o) o(p);
  }
  std::string sys = system_prompt.empty() ? kToolsPrompt : system_prompt;
  return runTurn(ctx, chat_id, session_id, sys, opts.Message, m, std::move(p));
}

// ---------------------------------------------------------------- background work

void Engine::goBackground(std::function<void(const base::Context&)> fn) { bg_.Go(std::move(fn)); }
// Waits on the same group that goBackground hands its work to.
void Engine::DrainBackground() { bg_.Wait(); }

void Engine::QueueUserArtifacts(const std::string& chat_id, std::vector<Json> records) {
  // Returning here keeps the lookup below from creating an empty queue for the chat.
  if (records.empty()) return;
  std::lock_guard lk(pendingArtMu_);
  auto& q = pendingUserArts_[chat_id];
  // Appends, so records from several calls for one chat add up in the order they came.
  for (auto& r : records) q.push_back(std::move(r));
}

// ---------------------------------------------------------------- events

void Engine::publish(const std::string& topic, Json data) const {
  // The bus is optional; without one the event is dropped silently.
  if (Bus) Bus->Publish(topic, "", std::move(data));
}

void Engine::AppendRunEvent(bool stored, const std::string& chat_id, const std::string& topic, const Json& data) const {
  if (!stored || !Sessions) return;
  // The stored payload is never empty: null data becomes "{}" rather than "null", and so does an
  // empty result from Marshal.
  std::string payload = data.is_null() ? "{}" : base::json::Marshal(data);
  if (payload.empty()) payload = "{}";
  Sessions->AppendRunEvent(chat_id, topic, payload);
}

std::vector<provider::ToolDef> Engine::ToolDefs(const std::string& session_id, const std::string& origin,
                                                const std::optional<std::map<std::string, bool>>& allow,
                                                const std::string& mode, bool hide_agents, bool hide_delegate) const {
  std::shared_ptr<const authz::Policy> policy = Authz;
  // Without a configured policy one is built from the registry for this call; with neither there
  // are no tools to offer.
  if (!policy) {
    if (!Reg) return {};
    policy = std::make_shared<authz::Policy>(std::make_shared<authz::RegistryState>(Reg.get()));
  }
  authz::Subject subj;
  subj.Session = session_id;
  subj.Origin = origin;
  subj.Allow = allow;
  subj.ApprovalMode = mode;
  subj.HideAgentTools = hide_agents;
  subj.HideDelegateTools = hide_delegate;
  std::vector<provider::ToolDef> defs;
  // The policy decides which tools are offered, from the session, origin, allow list, mode and
  // hide flags in subj; nothing is filtered here afterwards.
  for (const auto& t : policy->Offer(subj)) {
    provider::ToolDef d;
    d.Function.Name = t.Name;
    d.Function.Description = t.Description;
    d.Function.Parameters = t.InputSchema;
    defs.push_back(std::move(d));
  }
  // Sorting by name makes the list independent of the order in which the policy returns the tools.
  std::sort(defs.begin(), defs.end(),
            [](const provider::ToolDef& a, const provider::ToolDef& b) { return a.Function.Name < b.Function.Name; });
  return defs;
}

// ---------------------------------------------------------------- live runs

std::shared_ptr<LiveRun> Engine::liveRunStart(const std::string& chat_id, const std::string& session_id,
                                              const std::string& model) {
  auto lr = std::make_shared<LiveRun>(chat_id, session_id, model);
  std::lock_guard lk(liveMu_);
  // There is one entry per chat, so a new run replaces an earlier one. Holders of the old pointer
  // keep that run alive.
  liveRuns_[chat_id] = lr;
  return lr;
}

void Engine::liveRunEnd(const std::string& chat_id) {
  std::lock_guard lk(liveMu_);
  // Erases by chat id, whichever run is stored there; an id without a live run is no error.
  liveRuns_.erase(chat_id);
}

std::pair<LiveRunSnapshot, bool> Engine::LiveRunSnapshotOf(const std::string& chat_id) const {
  std::shared_ptr<LiveRun> lr;
  {
    std::lock_guard lk(liveMu_);
    auto it = liveRuns_.find(chat_id);
    if (it == liveRuns_.end()) return {LiveRunSnapshot{}, false};
    // The pointer is copied under the lock and the snapshot taken after it is released. liveMu_ is
    // thus not held during Snapshot, and the run stays alive even if liveRunEnd erases it
    // meanwhile.
    lr = it->second;
  }
  return {lr->Snapshot(), true};
}

// ---------------------------------------------------------------- timing

void Engine::EmitTiming(bool stored, const std::string& chat_id, const std::string& session_id, int round,
                        std::chrono::steady_clock::time_point start, const provider::ChatResponse* resp,
                        std::optional<std::chrono::steady_clock::time_point> first_output) {
  if (resp == nullptr) return;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  Json d{{"chat_id", chat_id}, {"round", round}};
  if (first_output) d["ttft_ms"] = duration_cast<milliseconds>(*first_output - start).count();
  // Measured up to this call, so work done between the response and here counts as well.
  d["total_wall_ms"] = duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The check is on nanoseconds, so a duration below one millisecond is still reported, as 0; a
  // missing one leaves the key out.
  if (resp->LoadDurationNs > 0) d["load_ms"] = resp->LoadDurationNs / 1'000'000;
  if (resp->PromptEvalDurationNs > 0) d["prompt_eval_ms"] = resp->PromptEvalDurationNs / 1'000'000;
  if (resp->EvalDurationNs > 0) {
    d["generation_ms"] = resp->EvalDurationNs / 1'000'000;
    if (resp->CompletionTokens > 0) {
      // The enclosing check on EvalDurationNs rules out a division by zero. 50 tokens in
      // 2,000,000,000 ns give 25 per second.
      d["gen_tok_per_sec"] =
          static_cast<double>(resp->CompletionTokens) / (static_cast<double>(resp->EvalDurationNs) / 1e9);
    }
  }
  d["prompt_tokens"] = resp->PromptTokens;
  d["completion_tokens"] = resp->CompletionTokens;
  if (!session_id.empty()) d["session_id"] = session_id;
  // Published whether or not the chat is stored; the saved copy depends on stored and on Sessions.
  // The session id has to be added before this so that both carry it.
  publish("model.timing", d);
  AppendRunEvent(stored, chat_id, "model.timing", d);
}

}  // namespace tovrani::chat
