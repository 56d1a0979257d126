#pragma once
// The glue that runs swarm boards: the card store in the data directory, cards a stopped
// engine left running put back on the queue, and the dispatcher whose worker runs each card as
// its vaulet agent or as an inline worker turn, judged into the card's outcome. Every card event
// is echoed as one short note into the board's chat.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "bus/bus.hpp"
#include "chat/chat.hpp"
#include "durnels/durnels.hpp"
#include "modelpool/modelpool.hpp"
#include "registry/registry.hpp"
#include "session/session.hpp"
#include "swarm/swarm.hpp"

namespace tovrani::engine {

using Json = base::json::Json;

// What the engine host hands the card dispatcher at start.
struct CardWiring {
  base::Context Root = base::Context::Background();  // ends the dispatcher
  std::shared_ptr<chat::Engine> Chat;
  std::shared_ptr<registry::Registry> Reg;
  std::shared_ptr<session::Store> Sessions;  // absent when the session database did not open
  std::shared_ptr<bus::Bus> Bus;
  std::string Data;                   // the engine's data folder: where vaulet agents are found
  std::shared_ptr<swarm::Pool> Pool;  // the local-model budget; absent: every card is admitted
  std::function<std::string()> LiveRoot;
  // Where vaulets.db lives: the user's data folder.
  std::string StoreDir;
  std::chrono::milliseconds Poll{0};
  // Told of changes through any of the engine's card stores; the dispatcher wakes on it. Null:
  // only this store's own changes wake it.
  std::shared_ptr<durnels::ChangeSignal> Changes;
  std::function<auth::Creds()> Settings;     // the settings as they are now; absent: the zero record
  brelm::tools::skills::Places SkillPlaces;  // where the workers' skills are found beyond the project
};

// A running dispatcher and its store; Close stops the dispatcher, joins its workers and
// closes the store.
struct CardDispatch {
  std::shared_ptr<durnels::Store> Store;
  std::shared_ptr<swarm::Dispatcher> Dispatcher;
  std::shared_ptr<durnels::ChangeSignal> Changes;  // the store's, listened to by the dispatcher
  void Close();
};

// The engine's local-model pool as the dispatcher's budget; none without a pool.
std::shared_ptr<swarm::Pool> cardPool(std::shared_ptr<modelpool::Pool> pool);

// Opens the store, requeues stranded cards, starts the dispatcher; none when the store cannot
// be opened (a "vaulet.dispatch_error" says why).
std::shared_ptr<CardDispatch> startCardDispatcher(const CardWiring& w);

// Runs one card and judges its turn.
swarm::Outcome execCard(const base::Context& ctx, const CardWiring& w, const swarm::Job& job);
// The outcome of a finished worker turn for a card with these tools.
swarm::Outcome judgeCardTurn(const chat::Turn& turn, const std::vector<std::string>& tools);

// The agent_cards check of a card naming a vaulet agent: inside an agent run, the run's chain
// must be allowed to reach that agent, as if it invoked it; a user's turn or an inline worker
// (empty chain) may name any agent.
std::function<std::optional<std::string>(const base::Context& ctx, const std::string& agent)> cardAssignCheck(
    std::string data);

// The note a card event leaves in the board's chat; none for other topics or without a title.
std::optional<std::string> rootComment(const std::string& topic, const base::json::Json& data);
// clipWords: newlines as spaces, trimmed, cut past n bytes at a word where it can be.
std::string preview(std::string_view text, std::size_t n);
// (model, local): the trimmed model or the default, local unless a cloud or CLI model.
std::pair<std::string, bool> classifyCardModel(const std::string& model, const std::string& fallback);
// vaulet_card_max_rounds (30 below 1) and vaulet_card_approval_mode ("auto"/"full" or empty).
int cardMaxRounds(int64_t setting);
std::string cardApprovalMode(const std::string& setting);

}  // namespace tovrani::engine
