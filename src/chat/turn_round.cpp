// One turn's round loop: each round calls the model once and hands its reply to the tool stage
// or to the answer gates.
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "chat/turn_run.hpp"

namespace tovrani::chat {

using namespace std::chrono_literals;

namespace {

// Rounds half up to a whole number of units by integer division: 2340ms with a 100ms unit gives
// (2340 + 50) / 100 = 23 units, so 2.3s. The division truncates toward zero, so this holds for
// durations that are not negative.
std::string RoundDuration(Duration d, Duration unit) {
  int64_t u = unit.count();
  int64_t n = d.count();
  int64_t r = (n + u / 2) / u * u;
  return base::FormatDuration(Duration(r));
}

}  // namespace

// Built anew for each round on oneRound's stack. The streaming callbacks capture it by reference,
// so it has to outlive the Chat call. Its context is a child of the turn's: cancelling it ends one
// model call and leaves the turn running, which is how a redirect or runaway reasoning is told
// apart from a stop.
struct TurnRun::RoundCall {
  explicit RoundCall(const base::Context& turn_ctx) : ctx(base::Context::Background()) {
    std::tie(ctx, cancel) = base::WithCancel(turn_ctx);
  }
  std::size_t thinking_mark = 0;  // the reasoning-only gate reads it
  std::vector<provider::ToolDef> tools;
  std::string nonce;
  bool steerable = false;
  std::function<void()> span_ok;
  std::function<void(const base::Error*)> span_err;
  SteadyTime start;
  base::Context ctx;
  base::CancelFunc cancel;
  std::string answer;
  // Bytes of answer shown so far, counted after the echo filter. Once it is above zero, onError no
  // longer retries a provider error and OnThink no longer checks for runaway reasoning.
  int64_t answer_len = 0;
  int64_t thinking = 0;
  // Set by the first token or thinking piece, whichever comes first; the thinking time budget runs
  // from here, so the time spent reading the prompt is not charged to it.
  std::optional<SteadyTime> first_output;
  bool queue_noted = false;
  bool constrained = false;
  bool runaway = false;
  std::optional<OOBEchoFilter> echo;
  std::function<void(const std::string&)> show;
};

// Has to run before rounds(): stage, mid and gates are optionals that the round steps dereference
// without a check.
void TurnRun::setupRounds() {
  retry_limit = eng.RetryMaxAttempts < 1 ? 3 : eng.RetryMaxAttempts;
  retry_base = eng.RetryBase < 1ns ? Duration(2s) : eng.RetryBase;
  defers.Add([this] { eng.releaseRedirect(session_id); });
  stage.emplace(*this);
  mid.emplace(*this);
  gates.emplace(*this);
  // The rows between the first message and the user's own: 12 messages give 10 replayed rows.
  // onOverflow uses this count to measure the history, and user_row to rebuild the conversation
  // after a repair.
  replay_rows = loop.messages.size() >= 2 ? loop.messages.size() - 2 : 0;
  user_row = loop.messages.empty() ? provider::Message{} : loop.messages.back();
}

// Without a provider no round runs at all. Stop and Answered both leave the loop, but only
// Answered marks the turn as answered.
void TurnRun::rounds() {
  while (prov) {
    Step s = oneRound();
    if (s == Step::Next) {
      writeEvents();  // the next round's head may fold the conversation with a model call
      continue;
    }
    if (s == Step::Answered) answered = true;
    break;
  }
}

// The round head: the budget, boundary follow-ups, the todo ledger row and the mid-turn fold;
// false when the rounds are used up.
bool TurnRun::roundHead(RoundCall& rc) {
  // Rounds count from 1 and one is allowed beyond max_rounds: with a maximum of 8 and nothing
  // refunded, round 9 still runs and round 10 is refused. Each refund moves that limit by one. A
  // round redone after an error or redirect keeps its number, so it costs nothing here.
  if (round - loop.refunded > max_rounds + 1) {
    past_budget = true;
    return false;
  }
  loop.turn.Rounds = round;
  // Where this round's reasoning starts in thinking_text, which grows over the whole turn.
  rc.thinking_mark = thinking_text.size();
  // The last round is offered no tools, which leaves the model nothing to do but answer.
  rc.tools = loop.final_round ? std::vector<provider::ToolDef>{} : tool_defs;
  rc.nonce = has_session ? eng.SessionNonce(session_id) : "";
  rc.steerable = eng.SteerNative && profile.Steer && !profile.Lean && stored && !harness && !rc.nonce.empty();
  if (rc.steerable) ClaimBoundaryFollowups(*this, loop, round, rc.nonce);
  if (eng.Ledger) {
    // The ledger row is replaced, not added to: last round's row goes first, so the conversation
    // holds one at a time, placed at the end. The gates are told the removed index because the
    // rows after it move down by one.
    if (loop.ledger_row && *loop.ledger_row < loop.messages.size()) {
      loop.messages.erase(loop.messages.begin() + static_cast<std::ptrdiff_t>(*loop.ledger_row));
      gates->RowsRemoved(loop, {*loop.ledger_row});
    }
    // Cleared even when no new row follows; an old index would make a later head erase an
    // unrelated message.
    loop.ledger_row.reset();
    std::string text = eng.Ledger(session_id);
    if (!text.empty()) {
      provider::Message row;
      row.Role = "user";
      row.Content = text;
      loop.messages.push_back(std::move(row));
      loop.ledger_row = loop.messages.size() - 1;
    }
  }
  // The fold comes after the ledger row is added, so that it works on the messages as they will be
  // sent, and it is given that row's index.
  if (mid->enabled) {
    auto head =
        mid->Head(round, loop.messages, loop.ledger_row, base::json::Marshal(ToolsJson(rc.tools)), loop.final_round);
    if (head.block >= 0) {
      gates->RowsFolded(head.block);
    }
    // rc.tools was filled before the fold could decide this, so setting final_round alone would
    // still offer tools in this round; the list has to be emptied as well.
    if (head.forceFinal) {
      loop.final_round = true;
      loop.loop_reason = "window_full";
      loop.final_reason = "the context window was nearly full";
      rc.tools.clear();
    }
  }
  return true;
}

// A long prompt at a measured slow reading speed: the silence allowed grows and the user is told.
void TurnRun::prefillNote() {
  int64_t est = PromptTokensEst(loop.messages);
  double rate = eng.PrefillRate(model);
  if (est <= 0 || rate <= 0) return;
  Duration budget = PrefillSilenceBudget(envs.StallTimeout, est, rate);
  bool raised = budget > envs.StallTimeout;
  // The allowance is only ever raised here. The first output puts it back to StallTimeout, so the
  // longer silence covers the prompt reading alone.
  if (raised) guard.Arm(budget);
  double expected = static_cast<double>(est) / rate;
  // Short reads stay quiet: 6000 tokens at 500 tokens/s is 12s and gives no note, while 30000
  // tokens is 60s and does. The guard may already have been raised above either way.
  if (expected < 20) return;
  std::string text = fmt::format(
      "reading the prompt: about {} tokens at this machine's measured {:.0f} tokens/s for {} \u2014 roughly "
      "{} before the first words",
      est, rate, model, base::FormatDuration(std::chrono::seconds(static_cast<int64_t>(expected + 0.5))));
  if (raised) {
    text += fmt::format(" (silence allowed up to {} for this read)", RoundDuration(budget, std::chrono::minutes(1)));
  }
  note(round,
       Json{{"prefill_tokens_est", est},
            {"prefill_tok_per_s", rate},
            {"prefill_expected_s", static_cast<int64_t>(expected)}},
       text);
}

// The call's options with its streaming callbacks.
provider::ChatOptions TurnRun::callOptions(RoundCall& rc) {
  provider::ChatOptions opts;
  opts.Think = think;
  opts.Effort = effort;
  opts.NumCtx = static_cast<int>(settings.ContextWindow);
  opts.MaxTokens = static_cast<int>(settings.MaxOutput);
  // Read from rc, since oneRound has already cleared the loop's flag by now.
  opts.ResponseSchema = rc.constrained ? kConstrainedSchema : "";
  opts.SessionKey = profile.Lean ? "" : session_id;
  opts.PolicySession = policy_key;
  opts.ApprovalMode = mode;
  opts.TrustedScopes = profile.TrustedScopes;
  streamHooks(rc, opts);
  agentHooks(opts);
  // Waiting in the queue counts as activity, so the stall guard does not end a turn that is only
  // waiting its place. The position may be reported many times, but the user gets one note per
  // call.
  opts.OnQueueWait = [this, &rc](Duration, int position) {
    guard.Touch();
    if (rc.queue_noted) return;
    rc.queue_noted = true;
    note(
        round, Json::object(),
        fmt::format("queued: another chat is using {} \u2014 this turn starts when it frees up (place {} in the queue)",
                    model, position));
  };
  opts.OnRuntimeNote = [this](const std::string& text) {
    guard.Touch();
    note(round, Json::object(), text);
  };
  return opts;
}

// The streamed answer and thinking: shown, counted, and watched for runaway reasoning.
void TurnRun::streamHooks(RoundCall& rc, provider::ChatOptions& opts) {
  // Shared by tokens and thinking: the first piece of either ends the prompt-reading phase and
  // brings back the normal stall limit, and each piece counts as a sign of life.
  auto progress = [this, &rc] {
    if (!rc.first_output) {
      rc.first_output = std::chrono::steady_clock::now();
      guard.Arm(envs.StallTimeout);
    }
    eng.touchState(model);
    guard.Touch();
  };
  // The one path by which answer text is recorded, used for each token and again by oneRound for
  // the filter's remainder. The text is kept in the live run even when streaming is off, because
  // the sequence number comes from there.
  rc.show = [this, &rc](const std::string& text) {
    if (text.empty()) return;
    rc.answer_len += static_cast<int64_t>(text.size());
    rc.answer += text;
    int64_t seq = live->AddAnswer(text);
    if (streaming) {
      Json d{{"chat_id", chat_id}, {"text", text}, {"stream_seq", seq}};
      sid(d);
      eng.publish("model.token", std::move(d));
    }
  };
  // Progress is reported for the raw token, before filtering: the echo filter may hold text back,
  // and the model is still alive while it does.
  opts.OnToken = [progress, &rc](const std::string& raw) {
    progress();
    rc.show(rc.echo->Feed(raw));
  };
  opts.OnThink = [this, progress, &rc](const std::string& text) {
    progress();
    rc.thinking += static_cast<int64_t>(text.size());
    // Thinking is judged only while no answer text has been shown; after that the reasoning can no
    // longer be called answerless.
    if (rc.answer_len == 0) {
      // With a budget of 20000, the piece that takes the count to 20001 trips it. A budget of zero
      // switches this check off, and a time budget under 1ns switches off the next one.
      bool over_chars = envs.ThinkBudget > 0 && rc.thinking > envs.ThinkBudget;
      bool over_time = envs.ThinkTimeBudget >= 1ns && rc.first_output &&
                       std::chrono::steady_clock::now() - *rc.first_output > envs.ThinkTimeBudget;
      // The cause is what lets oneRound tell this from other cancellations; onError then redoes
      // the round with thinking off. The current piece is still recorded below.
      if (over_chars || over_time) rc.cancel.WithCause(kRunawayCause);
    }
    thinking_text += text;
    int64_t seq = live->AddThinking(text);
    if (streaming) {
      Json d{{"chat_id", chat_id}, {"text", text}, {"stream_seq", seq}};
      sid(d);
      eng.publish("model.thinking", std::move(d));
    }
  };
}

// What a command-line agent does inside the call: its tool calls and results, artifacts, file
// changes and native compactions, as events of this turn.
void TurnRun::agentHooks(provider::ChatOptions& opts) {
  // The agent runs these tools itself inside the model call, so they never reach the tool stage.
  // They are recorded with origin "cli", and the gates' tool record is told of each start and
  // finish.
  opts.OnToolCall = [this](const std::string& name, const provider::ArgMap& args) {
    guard.Touch();
    gates->tools.Start(name, args);
    // Counted as the engine counts its own calls; the result fills in the preview.
    if (!loop.turn.ToolCalls) loop.turn.ToolCalls = std::vector<Json>{};
    loop.turn.ToolCalls->push_back(Json{{"round", round}, {"tool", name}, {"args", args}, {"origin", "cli"}});
    Json d{{"chat_id", chat_id}, {"round", round},  {"tool", name},
           {"args", args},       {"origin", "cli"}, {"stream_seq", live->Next()}};
    sid(d);
    emit("chat.tool_call", d);
  };
  opts.OnToolResult = [this](const std::string& name, const std::string& result) {
    guard.Touch();
    gates->tools.Finish(name, result);
    if (loop.turn.ToolCalls) {
      // The latest call of that name still without its result.
      for (auto it = loop.turn.ToolCalls->rbegin(); it != loop.turn.ToolCalls->rend(); ++it) {
        // A call that already has a preview is done, so the preview doubles as the mark that a
        // result has been matched.
        if ((*it)["tool"] != name || it->contains("result_preview")) continue;
        (*it)["result_preview"] = PreviewResult(result, 300);
        break;
      }
    }
    Json d{{"chat_id", chat_id},
           {"round", round},
           {"tool", name},
           {"preview", Preview(result, 300)},
           {"result", Preview(result, 16000)},
           {"origin", "cli"},
           {"stream_seq", live->Next()}};
    // Says how much the event leaves out: a result of 20000 bytes gives 4000.
    if (result.size() > 16000) d["elided_chars"] = static_cast<int64_t>(result.size()) - 16000;
    sid(d);
    emit("chat.tool_result", d);
    // Looks for images after each tool result instead of waiting for the end of the call. It
    // receives a function, not a number, so that it can draw stream sequence numbers itself.
    ArtifactOps::MidTurnImageSweep(
        eng, stored, chat_id, session_id, turn_start, [this] { return live->Next(); },
        base::HasPrefix(base::ToLower(base::TrimSpace(model)), "codex-cli"));
  };
  opts.OnArtifact = [this](const std::string& mime, const std::string& bytes) {
    guard.Touch();
    ArtifactOps::EmitNamed(eng, stored, chat_id, session_id, round, live->Next(), mime, "", bytes);
  };
  opts.OnFileChange = [this](const std::string& tool, const Json& change) {
    guard.Touch();
    ArtifactOps::EmitProviderFileChange(eng, chat_id, session_id, round, tool, change, stored);
    ArtifactOps::MaybeEmitImageFile(eng, stored, chat_id, session_id, round, live->Next(), change);
  };
  opts.OnNativeCompaction = [this](const std::string& state, const Json& data) {
    std::string st = state.empty() ? "completed" : state;
    Json d{{"chat_id", chat_id}, {"session_id", session_id},     {"round", round}, {"model", model},
           {"state", st},        {"context_owner", "cli_native"}};
    if (data.is_object()) {
      // The agent's own fields win over the ones set above when names collide. The event topic and
      // the saved state still come from st.
      for (const auto& [k, v] : data.items()) d[k] = v;
    }
    emit("cli.compaction." + st, d);
    // The event is emitted for any turn, but the session record is written only for a stored one.
    if (!stored) return;
    auto hname = ClassifyModel(model).second;
    std::string thread = base::json::GetString(d, "native_thread_id");
    std::string event_id = base::json::GetString(d, "provider_event_id");
    (void)eng.Sessions->SaveCLINativeEvent(fmt::format("native-compact-{}-{}-{}", chat_id, round, base::NowUnixNano()),
                                           session_id, chat_id, hname, model, thread, event_id, st, d);
  };
}

// One call from head to outcome. The head settles the tools and nonce that the echo filter, the
// options and the redirect depend on, so it comes first; after the call, a redirect is handled
// before an error, and an error before a reply.
TurnRun::Step TurnRun::oneRound() {
  // Stopped (say while a tool ran): no model call under the ended context, so the answer is
  // labelled stopped instead of carrying the cancelled call's error. A stall stays an error.
  if (auto cause = ctx.Err()) {
    if (IsStall(*cause)) loop.turn.Error = cause->Message();
    return Step::Stop;
  }
  RoundCall rc(ctx);
  // The child context is cancelled on this path too, so that it is let go without a call having
  // used it.
  if (!roundHead(rc)) {
    rc.cancel();
    return Step::Stop;
  }
  std::tie(rc.span_ok, rc.span_err) = tracer.Span(fmt::format("model.chat[{}] round {}", model, round), "chat");
  guard.Touch();
  rc.start = std::chrono::steady_clock::now();
  // The flag is good for one call: it is taken over and cleared here, so the next round is
  // unconstrained unless something sets it again.
  rc.constrained = loop.constrained;
  loop.constrained = false;
  // The token callback and the flush below dereference the filter, so it must exist before Chat
  // starts.
  rc.echo.emplace(rc.nonce);
  prefillNote();
  provider::ChatOptions opts = callOptions(rc);

  // After the tenth redirect of a turn, later messages join at the next round head.
  auto disarm =
      rc.steerable && redirects < 10 ? eng.armRedirect(session_id, model, rc.cancel) : std::function<void()>([] {});
  // Chat may wait for a long time, so the events held since the last reply are stored before it.
  writeEvents();
  // Under the text protocol the provider is given no native tools. rc.tools keeps the list, which
  // recoverTextCalls needs to recognise calls in the reply.
  auto res =
      prov->Chat(rc.ctx, model_id, loop.messages, native_tools ? rc.tools : std::vector<provider::ToolDef>{}, opts);
  // Shows what the filter was still holding back. It runs before the outcome is examined, so a
  // failed or redirected call keeps its last piece of text and the length tests see the full
  // count.
  rc.show(rc.echo->Flush());
  // The response carries its own copy of the text, which did not pass through the streaming
  // filter.
  if (res) res->Content = SanitizeOOBEcho(res->Content, rc.nonce);
  // Read before rc.cancel() below, which ends this context itself and would blur why the call
  // ended.
  const auto cause = rc.ctx.Err();
  // If the whole turn has ended as well, that wins: neither a redirect nor the thinking fallback
  // may start another round then.
  const bool redirected = cause && base::Is(*cause, kRedirectCause) && !ctx.Done();
  rc.runaway = cause && base::Is(*cause, kRunawayCause) && !ctx.Done();
  // Disarmed before the round's cancel function goes away, so that a later message cannot cancel a
  // call that is over.
  disarm();
  rc.cancel();
  // A redirect discards the result even if the call had just succeeded. Runaway, by contrast,
  // matters only when the call failed.
  if (redirected) return onRedirect(rc);
  if (!res) return onError(rc, res.error());
  return onReply(rc, *res);
}

// The round is redone with the user's new message, which the next round head claims.
TurnRun::Step TurnRun::onRedirect(RoundCall& rc) {
  if (rc.span_err) rc.span_err(&kRedirectCause);
  // The model sees what it had already said, marked as interrupted. A partial answer of nothing
  // but whitespace adds no row.
  if (std::string partial(base::TrimSpace(rc.answer)); !partial.empty()) {
    provider::Message row;
    row.Role = "assistant";
    row.Content = partial + std::string(kInterruptionMarker);
    loop.messages.push_back(std::move(row));
  }
  // Counts toward the limit of ten in oneRound. The round number is left alone, so the redone
  // round is not charged to the budget.
  ++redirects;
  note(round, Json{{"steer", "redirect"}, {"redirects", redirects}},
       "your message joined the running turn \u2014 the model is re-answering with it");
  return Step::Next;
}

// The order of the tests matters: the special causes are tried first, and only what none of them
// claims reaches the general retry. Next means the same round is run again, since round is not
// advanced here.
TurnRun::Step TurnRun::onError(RoundCall& rc, const base::Error& err) {
  // The user's stop ends the call with the cancellation's error: the turn ends stopped, keeping
  // what it streamed, with no error text. A stall or a deadline stays an error.
  if (stoppedByUser()) {
    if (rc.span_err) rc.span_err(&err);
    return Step::Stop;
  }
  if (auto ov = provider::OverflowFrom(err); ov.IsOverflow) return onOverflow(rc, err, ov);
  // The thinking fallback: once per turn, the round again without thinking.
  if (rc.runaway && !think_fallback_used) {
    if (rc.span_err) rc.span_err(&err);
    think_fallback_used = true;
    think = false;
    note(round, Json{{"think_fallback", true}},
         fmt::format("reasoning ran away ({} chars of thinking, no answer \u2014 budget {} chars / {}) \u2014 "
                     "retrying this turn with thinking off",
                     rc.thinking, envs.ThinkBudget, base::FormatDuration(envs.ThinkTimeBudget)));
    return Step::Next;
  }
  if (gates->ParseError(loop, err, round, rc.answer_len > 0)) {
    if (rc.span_err) rc.span_err(&err);
    return Step::Next;
  }
  RetryDecision dec = RetryableProviderError(err);
  // An ended turn is not retried, whatever the error says.
  if (ctx.Done()) dec.Retry = false;
  if (rc.span_err) rc.span_err(&err);
  // Once answer text has been shown, a retry would stream a second beginning after the first. With
  // a limit of 3 there are up to four calls: the first and three retries; the fourth failure in a
  // row ends the turn.
  if (!dec.Retry || harness || rc.answer_len > 0 || failures >= retry_limit) {
    loop.turn.Error = err.Message();
    // The model's own failure is its state until the next turn or warm-up: a picker that still
    // read "ready" would hide a server that no longer answers.
    model_err = loop.turn.Error;
    stream_broke = rc.answer_len > 0;
    return Step::Stop;
  }
  ++failures;
  // Counted up first, so the first retry computes its delay with 1. The decision's floor is passed
  // along to the backoff.
  Duration delay = RetryBackoff(failures, retry_base, dec.Floor);
  note(round,
       Json{{"retry_attempt", failures},
            {"retry_max", retry_limit},
            {"retry_delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()}},
       fmt::format("provider error \u2014 retrying this round (attempt {}/{} in {}): {}", failures, retry_limit,
                   RoundDuration(delay, 100ms), Preview(err.Message(), 240)));
  // The wait ends early when the turn's context does; the turn then stops with the provider's
  // error.
  bool slept = eng.Sleep ? eng.Sleep(ctx, delay) : SleepOrDone(ctx, delay);
  if (!slept) {
    loop.turn.Error = err.Message();
    return Step::Stop;
  }
  return Step::Next;
}

// A prompt that did not fit is explained; the history is summarised once when it is the cause.
TurnRun::Step TurnRun::onOverflow(RoundCall& rc, const base::Error& err, const provider::Overflow& ov) {
  // Copies the replayed rows, skipping the first message: 12 messages and 10 replayed rows give
  // rows 1 to 10. The minimum keeps the range inside the list if it has become shorter. At least
  // one message must be present.
  std::vector<provider::Message> replayed(
      loop.messages.begin() + 1,
      loop.messages.begin() + 1 + static_cast<std::ptrdiff_t>(std::min(replay_rows, loop.messages.size() - 1)));
  const PromptAccounting acc = AccountPrompt(system_prompt, base::json::Marshal(ToolsJson(rc.tools)), summary.Summary,
                                             message, static_cast<int64_t>(rc.tools.size()), replayed);
  // The repair is for a first round whose history is the main cost, in a stored session it can
  // summarise, and is tried once. In other cases a shorter history would not help or is not this
  // turn's to change.
  const bool repair =
      acc.HistoryDominates() && !overflow_repaired && round == 1 && stored && !profile.Lean && !harness && !handoff;
  const std::string words = OverflowWindowSource(settings.Source);
  const std::string why = OverflowExplanation(ov.PromptTokens, ov.ContextLimit, acc, model, words, repair);
  // Told before the summary is made, so the user knows the cause while that work goes on.
  note(round,
       Json{{"context_overflow", true},
            {"prompt_tokens", ov.PromptTokens},
            {"window_tokens", ov.ContextLimit},
            {"remediating", repair}},
       why);
  if (rc.span_err) rc.span_err(&err);
  if (!repair) {
    loop.turn.Error = why;
    return Step::Stop;
  }
  overflow_repaired = true;
  // When the summary fails, the explanation is built again with repair off, so that the final
  // error does not announce a repair that did not happen.
  if (auto st = CompactionOps::prepareManagedSummary(eng, ctx, session_id, msg_id, chat_id, true); !st) {
    loop.turn.Error = OverflowExplanation(ov.PromptTokens, ov.ContextLimit, acc, model, words, false);
    return Step::Stop;
  }
  // The list is rebuilt from the session's context, now with the summary, and the saved user row;
  // the replay count is taken from the rebuilt list.
  replay_rows = RebuildAfterRepair(loop.messages,
                                   SessionContext(eng.Sessions.get(), session_id, msg_id, settings).Messages, user_row);
  if (!harness) {
    const std::size_t before = loop.messages.size();
    fitWindow(0, 0);
    // Follows the rows that fitting dropped: 12 messages cut to 9 lower a count of 10 to 7. The
    // minimum stops the unsigned count from wrapping below zero.
    replay_rows -= std::min(replay_rows, before - loop.messages.size());
  }
  // The old index refers to the list before the rebuild. The gates are told below for the same
  // reason.
  loop.ledger_row.reset();
  loop.constrained = false;
  gates->RowsReplaced();
  return Step::Next;
}

// The measured values of a successful call: transport, tokens, timing and the prompt-cache check.
void TurnRun::recordReply(RoundCall& rc, provider::ChatResponse& resp) {
  // Sums over the turn's rounds: 1000 prompt and 50 completion tokens, then 1200 and 30, give a
  // total of 2280.
  loop.turn.Tokens["prompt"] += resp.PromptTokens;
  loop.turn.Tokens["completion"] += resp.CompletionTokens;
  loop.turn.Tokens["total"] = loop.turn.Tokens["prompt"] + loop.turn.Tokens["completion"];
  eng.EmitTiming(stored, chat_id, session_id, round, rc.start, &resp, rc.first_output);
  eng.RecordPrefillRate(model, resp.PromptTokens, resp.PromptEvalDurationNs);
  // Without both a time and a token count there is no speed to compare, so the cache check is
  // skipped.
  if (resp.PromptEvalDurationNs <= 0 || resp.PromptTokens <= 0) return;
  double ms_per_tok = static_cast<double>(resp.PromptEvalDurationNs) / 1e6 / static_cast<double>(resp.PromptTokens);
  // Round 1 sets the cost per token of a full read. Later rounds are noted when they take over 5s
  // and more than 60% of that cost: with 20s for 10000 tokens the baseline is 2 ms, so 12000
  // tokens in 18s (1.5 ms) is noted and in 6s (0.5 ms) is not. Without a round 1 measurement the
  // baseline stays 0 and nothing is noted.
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

// Calls written as text: always under the text protocol, and recovered from a natively offered
// model's reply (which then switches this turn to the text protocol).
void TurnRun::recoverTextCalls(RoundCall& rc, provider::ChatResponse& resp) {
  // A reply cut off at its length limit is left alone, since a call in it may be incomplete. This
  // relies on onReply having set done_reason first. In the final round rc.tools is empty, so
  // nothing is recovered there.
  if (!resp.ToolCalls.empty() || !use_tools || rc.tools.empty() || done_reason == "length") return;
  std::vector<std::string> names;
  for (const auto& d : rc.tools) names.push_back(d.Function.Name);
  auto found = ParseTextToolCalls(resp.Content, names);
  // The thinking is searched only when the answer holds no call, and only from this round's mark
  // on; otherwise a call from an earlier round could be found again.
  if (found.empty()) found = ParseTextToolCalls(thinking_text.substr(rc.thinking_mark), names);
  if (found.empty()) return;
  resp.ToolCalls = std::move(found);
  note(round, Json::object(), "tool call recovered from model text (template lacks native tool support)", false);
  if (native_tools) {
    // Only what switchToText added to the prompt is appended to the system message already in the
    // conversation. This depends on it extending system_prompt at the end.
    const std::string before = system_prompt;
    switchToText(
        "this model returned its tool call as text rather than a native call \u2014 switching to Tovrani's "
        "text tool protocol for the rest of this turn");
    if (!loop.messages.empty() && loop.messages[0].Role == "system")
      loop.messages[0].Content += system_prompt.substr(before.size());
    eng.rememberToolMode(model, "text");
  }
  ++text_tool_rounds;
}

// A reply that began repeating itself: with tool calls the round becomes the last one (its calls
// still run); without, the reply is ended with a label, once per turn.
void TurnRun::checkChanting(provider::ChatResponse& resp) {
  if (harness || !DetectChanting(resp.Content)) return;
  // onReply has already dropped calls made in a final round, so setting final_round here still
  // lets this reply's calls run; the next head then offers no tools.
  if (!resp.ToolCalls.empty()) {
    if (loop.final_round) return;
    note(round, Json::object(), "the reply began repeating itself \u2014 answering with what has been done");
    loop.final_round = true;
    loop.loop_reason = "chanting";
    loop.final_reason = "the reply began repeating itself";
    return;
  }
  if (chant_labelled) return;
  chant_labelled = true;
  static const std::string kLabel = "\n\n\u26a0 This reply began repeating itself and was ended.";
  // The label goes to both the reply and the live stream, so that what the user saw matches the
  // answer.
  resp.Content += kLabel;
  token(kLabel);
}

// The order of the steps matters: calls past the budget are dropped first, then calls written as
// text are recovered, then repetition is checked, and only then is it decided whether tools run or
// the gates judge the answer.
TurnRun::Step TurnRun::onReply(RoundCall& rc, provider::ChatResponse& resp) {
  // Until the tools run, the reviewer is asked or the turn ends, nothing waits.
  holdEvents();
  if (rc.span_ok) rc.span_ok();
  // The retry limit counts failures in a row; a reply starts the count again.
  failures = 0;
  mid->AfterCall(round, resp.PromptTokens, loop.messages);
  gates->PopEphemeral(loop, resp);
  // The first transport reported stands for the whole turn, so its event is written once.
  if (!resp.Transport.empty() && loop.turn.Transport.empty()) {
    loop.turn.Transport = resp.Transport;
    loop.turn.TransportReason = resp.TransportReason;
    loop.turn.SentMsgs = resp.TransportMsgs;
    loop.turn.SentChars = resp.TransportChars;
    loop.turn.SentPrompt = resp.TransportPrompt;
    eng.AppendRunEvent(stored, chat_id, "cli.transport",
                       Json{{"transport", resp.Transport},
                            {"reason", resp.TransportReason},
                            {"sent_msgs", resp.TransportMsgs},
                            {"sent_chars", resp.TransportChars},
                            {"native_session_id", resp.NativeSessionID}});
  }
  if (!resp.NativeSessionID.empty()) loop.turn.NativeSessionID = resp.NativeSessionID;
  // The agent ended with an error of its own: the turn keeps the text it gave and stops, without
  // tools, gates or a retry.
  if (!resp.TerminalError.empty()) {
    loop.turn.Answer = JoinNarration(loop.narration, resp.Content);
    loop.turn.Error = resp.TerminalError;
    return Step::Stop;
  }
  recordReply(rc, resp);
  done_reason = resp.DoneReason;
  if (loop.final_round && !resp.ToolCalls.empty()) {
    note(round, Json::object(),
         fmt::format("the model tried {} more tool call(s) after its tool budget ended \u2014 not run; answering "
                     "with what it said",
                     resp.ToolCalls.size()));
    resp.ToolCalls.clear();
  }
  recoverTextCalls(rc, resp);
  checkChanting(resp);
  if (!resp.ToolCalls.empty()) {
    writeEvents();
    gates->ToolRound(loop);
    RoundVerdict v = stage->Round(loop, *mid, resp, rc.tools, round, native_tools);
    // A chanting reply has already made the next round the last and given its reason, which the
    // tool stage's verdict must not overwrite.
    if (v.final && loop.loop_reason != "chanting") {
      loop.final_round = true;
      loop.loop_reason = v.key;
      loop.final_reason = v.text;
    }
    // The round number advances only after a reply that leads to another round; retries and
    // redirects reuse it.
    ++round;
    return Step::Next;
  }
  // A reply without tool calls passes the answer gates.
  std::string reply = resp.Content;
  // The reviewer is a wait of its own, so the held events are stored before it.
  if (profile.Review && ReviewEnabled(eng)) writeEvents();
  // Held before the gates read them, so the gates and the finish see one version. If the gates ask
  // for another round it is let go, and the next reply takes a fresh one.
  reply_settings = eng.HoldSettings ? eng.HoldSettings() : nullptr;
  if (gates->Chain(loop, stage->Found(), resp, reply, round, thinking_text.size() > rc.thinking_mark, prov.get(),
                   system_prompt)) {
    reply_settings.reset();
    ++round;
    return Step::Next;
  }
  return Step::Answered;
}

}  // namespace tovrani::chat
