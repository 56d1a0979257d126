/*
 * Opens the card store, runs a dispatcher over it and turns each card's model turn into a result
 * or an error. startCardDispatcher wires the dispatcher's callbacks to functions here:
 * classifyCardModel picks the model, and execCard runs the card either as a named agent or in a
 * plain chat session, then hands the turn to judgeCardTurn. Progress goes out through
 * PublishCardEvent, which adds a chat line when the event names a session and rootComment has
 * wording for it. The returned CardDispatch holds the store, dispatcher and change signal, and its
 * Close shuts them down in a fixed order.
 */
#include "engine/cards.hpp"

#include <fmt/format.h>

#include "agents/agents.hpp"
#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "engine/agents.hpp"
#include "engine/bridges.hpp"

namespace tovrani::engine {

namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A missing key and a non-string value both read as empty, so callers need only one check.
std::string TextOf(const Json& data, std::string_view key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

// Publishes on the bus as the service "vaulet" and echoes a card event into the board's chat.
void PublishCardEvent(bus::Bus* bus, const std::string& topic, const Json& data) {
  if (!bus) return;
  bus->Publish(topic, "vaulet", data);
  const std::string session = TextOf(data, "session");
  if (session.empty()) return;
  // Topics without wording, or events without a title, yield no note; the raw event above has
  // still been published.
  if (auto note = rootComment(topic, data))
    bus->Publish("chat.note", "vaulet", Json{{"chat_id", session}, {"note", *note}});
}

std::vector<chat::TurnOption> CardToolArgs(const durnels::Card& c) {
  return {chat::WithToolArgs(Json{{"session_id", c.session_id}, {"namespace", c.namespace_}})};
}

// Sets err only when the agent lookup fails. A run that fails later reports it inside the returned
// turn instead.
chat::Turn RunAsAgent(const base::Context& ctx, const CardWiring& w, const swarm::Job& job, std::string& err) {
  const durnels::Card& card = job.Card;
  const std::string name = Trim(card.assignee);
  auto found = findAgentByName(w.Data, name);
  if (!found) {
    err = found.error().Message();
    return {};
  }
  const auto& [def, loaded] = *found;
  std::string model = Trim(card.model);
  // The card's own model wins; the agent's definition is consulted only when the card's is blank.
  if (model.empty()) model = agents::ResolveModel(w.Data, def.Name, def.Model);
  std::string session;
  // Failing to get a session does not stop the card: the error is published, session stays empty
  // and the run goes ahead without one.
  if (w.Sessions) {
    if (auto sid = w.Sessions->EnsureAgentRunSession(def.Name); sid) {
      session = *sid;
    } else {
      PublishCardEvent(w.Bus.get(), "vaulet.dispatch_error",
                       Json{{"card", card.id},
                            {"agent", def.Name},
                            {"error", "run session unavailable, running stateless: " + sid.error().Message()}});
    }
  }
  auto skills = std::make_shared<brelm::tools::skills::Handler>();
  skills->Root = w.LiveRoot ? w.LiveRoot() : "";
  skills->ExtraRoots = loaded.SkillRoots;
  skills->Where = w.SkillPlaces;
  AgentParts parts{w.Chat, w.Reg, w.Chat ? w.Chat->Sup : nullptr, w.Bus, w.Data, w.Sessions, nullptr, nullptr};
  // Captures the settings function rather than its value, so the timeout follows the settings at
  // the time it is asked for.
  if (w.Settings) parts.TurnTimeout = [settings = w.Settings] { return agentTurnTimeoutFor(settings()); };
  agentRunRequest req{def,
                      card.id,
                      session,
                      swarm::WorkerSystem(job) + "\n\n## Your card\n" + swarm::WorkerTask(card),
                      model,
                      true,
                      CardToolArgs(card),
                      {}};
  runAgent(ctx, parts, skills, false, req);
  return req.Result;
}

chat::Turn RunInline(const base::Context& ctx, const CardWiring& w, const swarm::Job& job) {
  // Reported as a turn error so that judgeCardTurn turns it into an ordinary card failure.
  if (!w.Chat) return chat::Turn{.Error = "no chat engine"};
  const auto settings = w.Settings ? w.Settings() : auth::Creds{};
  chat::AgentRunOptions o;
  o.Message = swarm::WorkerTask(job.Card);
  o.Model = Trim(job.Card.model);
  o.Think = false;
  o.Tools = job.Card.tools;
  o.MaxRounds = cardMaxRounds(settings.vaulet_card_max_rounds);
  o.Lean = true;
  o.AllowAgents = false;
  o.ApprovalMode = cardApprovalMode(settings.vaulet_card_approval_mode);
  o.Options = CardToolArgs(job.Card);
  return w.Chat->RunAgentSession(ctx, job.Card.id, "", swarm::WorkerSystem(job), o);
}

}  // namespace

// Agent definitions are loaded again on each check with a non-empty chain, so edits under data
// take effect without rebuilding the callback. An empty chain returns before any loading.
std::function<std::optional<std::string>(const base::Context& ctx, const std::string& agent)> cardAssignCheck(
    std::string data) {
  return [data = std::move(data)](const base::Context& ctx, const std::string& agent) -> std::optional<std::string> {
    const std::vector<std::string> chain = vaulet::Chain(ctx);
    if (chain.empty()) return std::nullopt;
    std::map<std::string, vaulet::AgentDef> by_name;
    // If two definitions share a name, the later one replaces the earlier.
    for (auto& def : vaulet::Load(data).Agents) by_name[def.Name] = std::move(def);
    return checkDelegation(by_name, chain, agent);
  };
}

std::string preview(std::string_view text, std::size_t n) { return durnels::clipWords(text, n); }

std::optional<std::string> rootComment(const std::string& topic, const Json& data) {
  const std::string title = TextOf(data, "title");
  if (title.empty()) return std::nullopt;
  if (topic == "vaulet.card_claimed") {
    const std::string role = TextOf(data, "role");
    return role.empty() ? "swarm: started “" + title + "”" : "swarm: " + role + " started “" + title + "”";
  }
  if (topic == "vaulet.card_done") {
    auto v = data.find("verified");
    // Only a JSON true counts; a string "true" or a missing key leaves the suffix off.
    const bool verified = v != data.end() && v->is_boolean() && v->get<bool>();
    return "swarm: finished “" + title + "”" + (verified ? " (verified)" : "");
  }
  if (topic == "vaulet.card_failed") return "swarm: “" + title + "” failed — " + preview(TextOf(data, "error"), 160);
  if (topic == "vaulet.card_queued") return "swarm: “" + title + "” is waiting for a model slot";
  if (topic == "vaulet.card_requeued") return "swarm: “" + title + "” was interrupted and is back on the queue";
  return std::nullopt;
}

// Returns the model to use and whether it runs locally. A model of only spaces counts as blank and
// gives the fallback, which is used untrimmed.
std::pair<std::string, bool> classifyCardModel(const std::string& model, const std::string& fallback) {
  std::string m = Trim(model);
  if (m.empty()) m = fallback;
  return {m, RunsLocally(m)};
}

// Clamps before narrowing so the cast cannot overflow: 0 or -5 gives 30, 50 stays 50, and 5000000
// becomes 1048576.
int cardMaxRounds(int64_t setting) { return setting < 1 ? 30 : static_cast<int>(std::min<int64_t>(setting, 1 << 20)); }

// Matching is case-sensitive after trimming: " full " gives "full", while "Auto" gives an empty
// string.
std::string cardApprovalMode(const std::string& setting) {
  const std::string m = Trim(setting);
  return m == "auto" || m == "full" ? m : "";
}

// Checks run from most to least direct cause, so a turn's own error is reported before the empty
// answer that may come with it.
swarm::Outcome judgeCardTurn(const chat::Turn& turn, const std::vector<std::string>& tools) {
  auto fail = [](std::string text) { return swarm::Outcome{.Err = base::Error(std::move(text))}; };
  if (!turn.Error.empty()) return fail(turn.Error);
  const std::string answer = Trim(turn.Answer);
  if (answer.empty()) return fail("the worker returned no answer");
  // Decides which check applies: rejected calls fail the card only if all were rejected, and text
  // resembling a call is looked for only when no real call was made.
  const bool called = turn.ToolCalls && !turn.ToolCalls->empty();
  if (called) {
    if (auto [n, all] = swarm::AllToolCallsFailed(turn.ToolCalls); all) {
      return fail(
          fmt::format("every one of this worker's {} tool call(s) was rejected, so nothing was done — last error: {}",
                      n, swarm::LastToolError(turn.ToolCalls)));
    }
  } else if (auto name = swarm::TextToolCall(turn.Answer, tools)) {
    return fail("the model WROTE a " + *name +
                " call as text instead of calling the tool, so nothing ran — this runtime's chat template "
                "could not express a native tool call for this model. Try a model with native tool support "
                "for this card, or give the card no tools and a self-contained brief.");
  }
  return swarm::Outcome{.Result = answer, .Evidence = swarm::Evidence(turn.ReviewVerdict, turn.Verified, turn.Mutated)};
}

swarm::Outcome execCard(const base::Context& ctx, const CardWiring& w, const swarm::Job& job) {
  const durnels::Card& card = job.Card;
  chat::Turn turn;
  // A card of this kind with a blank assignee falls through to the inline run.
  if (card.assignee_kind == "tovrani" && !Trim(card.assignee).empty()) {
    std::string err;
    turn = RunAsAgent(ctx, w, job, err);
    // Must return before judging, because the empty turn would otherwise be reported as a missing
    // answer and hide the lookup error.
    if (!err.empty()) return swarm::Outcome{.Err = base::Error(err)};
  } else {
    turn = RunInline(ctx, w, job);
  }
  return judgeCardTurn(turn, card.tools);
}

namespace {
struct PoolAdapter final : swarm::Pool {
  explicit PoolAdapter(std::shared_ptr<modelpool::Pool> p) : pool(std::move(p)) {}
  std::pair<std::function<void()>, bool> Admit(const std::string& model, bool local) override {
    return pool->Admit(model, local);
  }
  std::shared_ptr<modelpool::Pool> pool;
};
}  // namespace

// Null stays null, since an adapter around a null pool would dereference it in Admit.
std::shared_ptr<swarm::Pool> cardPool(std::shared_ptr<modelpool::Pool> pool) {
  if (!pool) return nullptr;
  return std::make_shared<PoolAdapter>(std::move(pool));
}

// Order matters: the listener goes first so store changes stop waking the dispatcher, and the
// dispatcher stops before the store it works on is closed.
void CardDispatch::Close() {
  if (Changes) Changes->Listen(nullptr);
  if (Dispatcher) Dispatcher->Stop();
  if (Store) (void)Store->Close();
}

// Returns null when the store cannot be opened, after publishing the reason, so callers must check
// the result.
std::shared_ptr<CardDispatch> startCardDispatcher(const CardWiring& w) {
  bus::Bus* bus = w.Bus.get();
  auto store = durnels::Store::Open(w.StoreDir);
  if (!store) {
    PublishCardEvent(bus, "vaulet.dispatch_error",
                     Json{{"error", "vaulets kernel unavailable, cards cannot run: " + store.error().Message()}});
    return nullptr;
  }
  // Done before Start, so this dispatcher has no running cards of its own to requeue. A failure is
  // published but startup continues.
  if (auto n = (*store)->RequeueStranded(); !n) {
    PublishCardEvent(bus, "vaulet.dispatch_error",
                     Json{{"error", "could not reclaim stranded cards: " + n.error().Message()}});
  } else if (*n > 0) {
    PublishCardEvent(bus, "vaulet.cards_reclaimed",
                     Json{{"count", *n},
                          {"note",
                           "cards were left running by a previous shutdown that did not finish — they are back on the "
                           "queue"}});
  }
  auto out = std::make_shared<CardDispatch>();
  out->Store = *store;
  // The store and the listener below must share one signal, or changes to cards would not wake the
  // dispatcher.
  out->Changes = w.Changes ? w.Changes : std::make_shared<durnels::ChangeSignal>();
  out->Store->Changes = out->Changes;
  auto d = std::make_shared<swarm::Dispatcher>();
  d->Store = std::make_shared<swarm::DurnelsStore>(*store);
  d->Pool = w.Pool;
  // Reads chat->Model on each call, so a changed default applies to the next card classified.
  d->Classify = [chat = w.Chat](const std::string& model) { return classifyCardModel(model, chat ? chat->Model : ""); };
  d->Publish = [b = w.Bus](const std::string& topic, const Json& data) { PublishCardEvent(b.get(), topic, data); };
  // Copies the wiring, so the callback does not depend on the caller's w staying alive.
  d->Exec = [w](const base::Context& ctx, const swarm::Job& job) { return execCard(ctx, w, job); };
  d->Poll = w.Poll;
  out->Dispatcher = d;
  // The weak pointer keeps the signal from prolonging the dispatcher's life; a change arriving
  // after it is gone does nothing.
  out->Changes->Listen([weak = std::weak_ptr<swarm::Dispatcher>(d)] {
    if (auto p = weak.lock()) p->Wake();
  });
  // Comes last, once every callback and the listener are in place.
  d->Start(w.Root);
  return out;
}

}  // namespace tovrani::engine
