/*
 * Takes ready cards from the store to a recorded outcome, or back to the queue. One loop thread
 * runs a wave, then sleeps until a wake, the poll interval or cancellation, which reach it through
 * two flags under one mutex. A wave passes each card through admission, claim and a worker task,
 * and the store's claim decides which dispatcher owns a card. The free functions in the second
 * half build a worker's prompt and brief and judge its answer and tool calls.
 */
#include "swarm/swarm.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.hpp"

namespace tovrani::swarm {

namespace {

// Claimed cards run on at most this many threads at once; more wait in the group's queue
// (their cards are already claimed, so no other dispatcher takes them meanwhile).
constexpr std::size_t kMaxWorkers = 32;

bool Has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// ---------------------------------------------------------------- dispatcher

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Start(const base::Context& ctx) {
  auto [c, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  // The group must exist before the loop thread starts: the first wave runs at once, and without a
  // group offer() would run its cards inline on the loop thread.
  workers_ = std::make_unique<base::TaskGroup>(kMaxWorkers, c);
  // ended_ changes under mu_ so that it cannot slip between the loop's predicate check and its
  // sleep; a notification lost there would leave Stop waiting for the poll interval.
  c.OnDone([this] {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  });
  loop_ = std::jthread([this, c] { loop(c); });
}

// A wake during a wave finds nobody waiting, but pending_ stays set, so the loop's next wait
// returns at once.
void Dispatcher::Wake() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_all();
}

// The order matters: cancelling wakes the loop, and joining it first means no wave is still
// handing cards to the group when the group is stopped and waited for.
void Dispatcher::Stop() {
  cancel_();
  if (loop_.joinable()) loop_.join();
  if (workers_) {
    workers_->Stop();
    workers_->Wait();
  }
}

void Dispatcher::loop(const base::Context& ctx) {
  // A zero or negative Poll selects the default, 15 s converted to 15,000 ms.
  const auto poll = Poll.count() > 0 ? Poll : std::chrono::milliseconds(kDefaultPoll);
  for (;;) {
    Wave(ctx);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, poll, [&] { return pending_ || ended_; });
    if (ended_) return;
    // Cleared before the next wave, not after it, so a wake that arrives during that wave asks for
    // one more.
    pending_ = false;
  }
}

// Called from the loop thread and from worker threads, so the Publish callback must cope with
// concurrent calls.
void Dispatcher::publish(const std::string& topic, const Json& data) const {
  if (Publish) Publish(topic, data);
}

// Failing to list the boards ends the wave, while failing to read one board skips only that board.
// Neither stops the loop, so a later wave tries again.
void Dispatcher::Wave(const base::Context& ctx) {
  if (ctx.Done() || !Store || !Exec) return;
  auto boards = Store->RunnableBoards();
  if (!boards) {
    publish("vaulet.dispatch_error", Json{{"error", "could not list runnable boards: " + boards.error().Message()}});
    return;
  }
  for (const auto& session : *boards) {
    if (ctx.Done()) return;
    auto cards = Store->Ready(session);
    if (!cards) {
      publish("vaulet.dispatch_error",
              Json{{"session", session}, {"error", "could not read runnable cards: " + cards.error().Message()}});
      continue;
    }
    for (const auto& card : *cards) {
      if (ctx.Done()) return;
      offer(ctx, session, card);
    }
  }
}

// Admission comes before the claim, so a card the pool refuses is left unclaimed in the store.
// Once admitted, each path out must call release exactly once, or the slot stays taken.
void Dispatcher::offer(const base::Context& ctx, const std::string& session, const durnels::Card& card) {
  // Without a classifier the card's own model name is used and counted as not local.
  auto [model, local] = Classify ? Classify(card.model) : std::pair<std::string, bool>{card.model, false};
  std::function<void()> release = [] {};
  if (Pool) {
    auto [rel, admitted] = Pool->Admit(model, local);
    if (!admitted) {
      publish("vaulet.card_queued",
              Json{{"session", session},
                   {"card", card.id},
                   {"title", card.title},
                   {"model", model},
                   {"note",
                    "queued: the local-model budget is full — this card starts when a slot frees (cloud cards are "
                    "never queued this way)"}});
      return;
    }
    if (rel) release = rel;
  }
  auto won = Store->Claim(card.id);
  if (!won) {
    release();
    publish("vaulet.dispatch_error", Json{{"card", card.id}, {"error", "claim failed: " + won.error().Message()}});
    return;
  }
  if (!*won) {
    // Another dispatcher has the card, which is normal and not reported; only the slot has to be
    // given back.
    release();
    return;
  }
  // Announced before the task is handed over, so that card_claimed precedes the card's done,
  // failed or requeued event.
  publish("vaulet.card_claimed", Json{{"session", session},
                                      {"card", card.id},
                                      {"title", card.title},
                                      {"role", card.role},
                                      {"assignee_kind", card.assignee_kind},
                                      {"tools", card.tools},
                                      {"model", model}});
  // Session, card, model and release are captured by value because the task can outlive the wave
  // whose vectors hold the originals.
  auto task = [this, session, card, model, release](const base::Context& wctx) {
    run(wctx, session, card, model);
    release();
  };
  if (!workers_ || !workers_->Go(task, base::TaskGroup::WhenFull::kQueue)) {
    // A wave run outside Start (or after Stop) has no group: the card runs here.
    task(ctx);
  }
}

// Runs one claimed card and settles it: finish() records an outcome, Requeue gives the card back
// after a cancellation. Missing context does not stop it; without parent results or a digest the
// job runs with those parts empty, and WorkerSystem leaves out their sections.
void Dispatcher::run(const base::Context& ctx, const std::string& session, const durnels::Card& card,
                     const std::string&) {
  Job job{card, {}, {}};
  if (auto p = Store->ParentResults(card.id); p) {
    job.Parents = std::move(*p);
  } else {
    publish("vaulet.dispatch_error",
            Json{{"card", card.id}, {"error", "parent results unavailable: " + p.error().Message()}});
  }
  if (auto d = Store->BoardDigest(session, 12); d) job.Board = std::move(*d);
  Outcome out;
  bool ran = false;
  if (!ctx.Done()) {
    try {
      out = Exec(ctx, job);
      ran = true;
    } catch (const std::exception& e) {
      // An exception becomes an ordinary failed outcome, so it is recorded on the card and does
      // not escape the worker task before release.
      out = Outcome{.Err = base::Error(fmt::format("the worker panicked: {}", e.what()))};
      return finish(session, out, card);
    } catch (...) {
      out = Outcome{.Err = base::Error("the worker panicked: unknown exception")};
      return finish(session, out, card);
    }
  }
  // The token is checked again after Exec because a cancelled turn may still return something;
  // that outcome is dropped and the card goes back to be run again.
  if (!ran || ctx.Done()) {
    if (auto st = Store->Requeue(card.id); !st) {
      publish("vaulet.dispatch_error",
              Json{{"card", card.id}, {"error", "requeue after cancellation failed: " + st.error().Message()}});
    }
    publish("vaulet.card_requeued", Json{{"session", session},
                                         {"card", card.id},
                                         {"title", card.title},
                                         {"note", "shutdown interrupted this card — it returns to the queue"}});
    return;
  }
  finish(session, out, card);
}

// A failure is announced even when the store could not record it, but card_done is sent only after
// the result has been stored.
void Dispatcher::finish(const std::string& session, const Outcome& out, const durnels::Card& card) {
  if (out.Err) {
    const std::string text = out.Err->Message();
    if (auto st = Store->Complete(card.id, false, text, ""); !st) {
      publish("vaulet.dispatch_error",
              Json{{"card", card.id}, {"error", "recording the failure failed: " + st.error().Message()}});
    }
    publish("vaulet.card_failed",
            Json{{"session", session}, {"card", card.id}, {"title", card.title}, {"error", text}});
    return;
  }
  if (auto st = Store->Complete(card.id, true, out.Result, out.Evidence); !st) {
    publish("vaulet.dispatch_error",
            Json{{"card", card.id}, {"error", "recording the result failed: " + st.error().Message()}});
    return;
  }
  // The cuts shorten only the event; the store has already received the full result and evidence.
  // Empty evidence is what makes a card show as not verified.
  publish("vaulet.card_done", Json{{"session", session},
                                   {"card", card.id},
                                   {"title", card.title},
                                   {"role", card.role},
                                   {"result", Cut(out.Result, kResultCut)},
                                   {"verified", !out.Evidence.empty()},
                                   {"evidence", Cut(out.Evidence, kEvidenceCut)}});
}

// ---------------------------------------------------------------- worker prompt and checks

std::string Cut(std::string_view text, std::size_t n) {
  // The limit counts bytes and excludes the ellipsis: 300 bytes cut at 240 give 240 plus the 3
  // bytes of "…", while exactly 240 come back unchanged.
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "…";
}

// Sections for role, parents and board appear only when there is something to put in them, so a
// bare card gets the persona, the swarm rules and the finishing advice.
std::string WorkerSystem(const Job& job) {
  const durnels::Card& c = job.Card;
  std::string persona = Trim(c.persona);
  std::string s = persona.empty() ? "You are a focused worker agent." : persona;
  s += "\n\nYou are ONE worker in a swarm of agents working a shared board. ";
  s += "Do exactly your own card and nothing else — another agent owns each of the others.\n";
  if (const std::string role = Trim(c.role); !role.empty()) s += fmt::format("\nYour role on this board: {}\n", role);
  if (!job.Parents.empty()) {
    s += "\n## Work handed to you by the agents before you\n";
    s += "This is their ACTUAL output. Build on it; do not redo it.\n";
    for (const auto& p : job.Parents) {
      s += fmt::format("\n### {} — {}\n{}\n", p.title, p.role.empty() ? "an earlier agent" : p.role, Trim(p.result));
    }
  }
  if (!job.Board.lines.empty()) {
    s += "\n## The rest of the board\n";
    for (const auto& line : job.Board.lines) s += "- " + line + "\n";
    if (job.Board.omitted > 0) {
      s += fmt::format("- …and {} more card(s) not listed ({} on the board in total)\n", job.Board.omitted,
                       job.Board.total);
    }
    s += "Do not take on a card that is already done or owned by someone else.\n";
  }
  // Tool advice depends on the card's own list, so the prompt does not tell a worker to use a tool
  // it was not given.
  if (Has(c.tools, "agent_cards")) {
    s += "\n## If your card needs work you cannot do\n";
    s += "Use `agent_cards` with action \"propose\" to add a card for it, naming the role, ";
    s += "the persona, and ONLY the tools that card truly needs. It will be picked up and run ";
    s += "by another agent. You cannot grant a tool you do not hold yourself.\n";
  }
  if (Has(c.tools, "invoke_agent")) {
    s += "\nYou may also call an existing Tovrani agent with `invoke_agent` when one already ";
    s += "does what this card needs.\n";
  }
  s += "\n## Finishing\n";
  s += "Report what you actually did and what you verified. If you could not finish, ";
  s += "say so plainly and say why — a confident answer over work you did not verify is worse ";
  s += "than an honest gap, because the next agent builds on what you say.\n";
  return s;
}

std::string WorkerTask(const durnels::Card& card) {
  const std::string title = Trim(card.title);
  std::string text = Trim(card.body);
  if (text.empty()) text = title;
  // Both sides are trimmed before the comparison, so title "Write" with body " Write " gives one
  // "Write", not a heading over its own copy.
  if (!title.empty() && title != text) return title + "\n\n" + text;
  return text;
}

// Only the exact verdict "pass" counts. With neither check passed the string is empty, which
// finish() publishes as verified false.
std::string Evidence(const std::string& review_verdict, bool verified, bool) {
  std::vector<std::string> parts;
  if (review_verdict == "pass") parts.push_back("review:pass");
  if (verified) parts.push_back("verify:ok");
  return base::Join(parts, " ");
}

// The call form is tried over the whole answer before the JSON form, so "first" means first within
// a form. A name outside tools is skipped and the search goes on: in
// {"name":"other","action":"web_search"} it passes "other" and returns "web_search".
std::optional<std::string> TextToolCall(const std::string& answer, const std::vector<std::string>& tools) {
  if (base::TrimSpace(answer).empty() || tools.empty()) return std::nullopt;
  // The name must open its line, so prose such as "say web_search(x) inline" does not match.
  static const RE2 kCall(R"((?m)^\s*([a-z_][a-z0-9_]*)\s*\()");
  static const RE2 kKey(R"re("(?:tool|action|name|tool_name)"\s*:\s*"([a-z_][a-z0-9_]*)")re");
  for (const RE2* re : {&kCall, &kKey}) {
    re2::StringPiece in(answer);
    std::string name;
    while (RE2::FindAndConsume(&in, *re, &name)) {
      if (Has(tools, name)) return name;
    }
  }
  return std::nullopt;
}

bool isErrorEnvelope(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.front() != '{') return false;
  auto obj = base::json::ParseObject(t);
  // A preview cut short no longer parses, so an opening brace plus a quoted "error" is accepted as
  // enough.
  if (!obj) return t.find("\"error\"") != std::string_view::npos;
  auto it = obj->find("error");
  if (it == obj->end()) return false;
  // A blank string means no error; a value of another type, such as {"code":1}, counts as one.
  return !it->is_string() || !base::TrimSpace(it->get_ref<const std::string&>()).empty();
}

namespace {
// A malformed call gives an empty preview, which isErrorEnvelope rejects, so it counts as not
// failed.
std::string Preview(const Json& call) {
  if (!call.is_object()) return "";
  auto it = call.find("result_preview");
  return it != call.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

// The number is of all calls, not of failures: one denied call and one with a blank error give {2,
// false}. No calls at all give {0, false}, so an idle turn is not taken for a failed one.
std::pair<int, bool> AllToolCallsFailed(const std::optional<std::vector<Json>>& calls) {
  if (!calls || calls->empty()) return {0, false};
  bool all = true;
  for (const auto& c : *calls) all = all && isErrorEnvelope(Preview(c));
  return {static_cast<int>(calls->size()), all};
}

// Walks backwards past calls that did not fail, and returns the bare preview when the call names
// no tool.
std::string LastToolError(const std::optional<std::vector<Json>>& calls) {
  if (!calls) return "";
  for (auto it = calls->rbegin(); it != calls->rend(); ++it) {
    const std::string preview = Trim(Preview(*it));
    if (!isErrorEnvelope(preview)) continue;
    const std::string tool = it->is_object() ? base::json::GetString(*it, "tool") : "";
    return tool.empty() ? preview : tool + ": " + preview;
  }
  return "";
}

}  // namespace tovrani::swarm
