// The card tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/durnelstool/durnelstool.hpp"

namespace tovrani::brelm::tools::durnelstool {

// This constexpr definition can be linked from other files only because the header, included
// above, first declares kAgentCards extern; without that it would be internal to this file. The ~
// in the raw string delimiter is needed because the schema contains a parenthesis followed by a
// quote, as in "(default 50)", which would end a plain raw string. The defaults quoted in the
// schema, 'session' and 50, are applied by Handle and Limit, so change both sides together. The
// name given here is also the single source for ToolNames.
constexpr brelm::ToolDecl<Handler> kAgentCards = {
    {"agent_cards",
     brelm::Approval::kMayChange,
     R"~(Hand MULTI-STEP work to a SWARM of agents. To add ONE card use action="add_card" with flat fields (title, body, role, persona, tools) — call it again for the next card; that is the easiest and most reliable way. Break the task into CARDS — each with a role, a self-contained body, and only the tools that card needs — and each card is RUN FOR YOU by its own agent: you do not do the work yourself and you do not report it. Cards with no parents run in parallel; a card starts when its parents are done, and it is given their results, so later cards build on earlier ones. Give a card agent_cards in its tools if it may need to hand work onward (it can never grant a tool it does not hold itself), or tovrani_agent to route it to a standing agent the user already configured. Cards are matched against the LIBRARY of agents that verifiably succeeded before and reused automatically (proven persona, frozen tools). Use action=ready to see what is still outstanding. Actions: propose | ready | complete (only for a card nothing is running) | library | library_delete.)~",
     R"~({"action":{"type":"string","description":"add_card (SIMPLEST — one card, flat fields) | propose (several cards at once) | ready | complete | library | library_delete"},"cards":{"type":"array","items":{"type":"object"},"description":"propose: [{title, body (self-contained brief), role, tools:[...], persona? (new agents), parents?:[indices], tovrani_agent? (use a standing agent), model?}]"},"title":{"type":"string","description":"add_card: what the card is called"},"body":{"type":"string","description":"add_card: the self-contained brief for the agent that will run it"},"role":{"type":"string","description":"add_card: the worker's role, e.g. \"Researcher\""},"persona":{"type":"string","description":"add_card: how that worker should behave"},"tools":{"type":"string","description":"add_card: the tools this card needs — a comma list like \"file_read, file_write\", or \"none\""},"namespace":{"type":"string","description":"Library namespace (vaulet name; default 'session') — supplied for you inside a swarm"},"card_id":{"type":"string","description":"complete: the card being reported"},"success":{"type":"boolean","description":"complete: did it verifiably succeed"},"result":{"type":"string","description":"complete: the outcome summary"},"evidence":{"type":"string","description":"complete: WHAT verified it (test run, review verdict) — required on success"},"id":{"type":"string","description":"library_delete: the library agent id"},"limit":{"type":"integer","description":"library: max rows (default 50)"}})~",
     {"action"},
     {.hands_off = true}},
    brelm::Handle};

// Each field may arrive unset, and Handle copes with it: without a store it answers that the tool
// is unavailable, without ParentTools a proposal passes an empty tool list, and without MayAssign
// no agent name is refused. The record is const, so its members are copied and it stays usable for
// the caller.
std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  auto h = std::make_shared<Handler>();
  h->Store = d.cards;
  h->ParentTools = d.parent_tools;
  h->MayAssign = d.may_assign;
  return h;
}

}  // namespace tovrani::brelm::tools::durnelstool
