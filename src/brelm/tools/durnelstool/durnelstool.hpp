#pragma once
// The agent_cards tool: a model adds durnel cards to its chat's board, lists what is still
// outstanding, reports the outcome of a card nothing runs, and reads or prunes the persona
// library. The card store sits behind an interface that the store's package implements.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"

namespace tovrani::brelm::tools::durnelstool {

using Json = base::json::Json;

const std::set<std::string, std::less<>>& ToolNames();  // {"agent_cards"}

// One card to propose; parents and verifies index into the same call's cards.
struct CardSpecJSON {
  std::string title, body, role, persona;
  std::vector<std::string> tools;
  std::string tovrani_agent, model;
  std::vector<int> parents;
  std::optional<int> verifies;
};

// The card store as this tool sees it: results as maps.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status Complete(const std::string& card_id, bool success, const std::string& result,
                                const std::string& evidence) = 0;
  virtual base::Status DeleteLibraryAgent(const std::string& id) = 0;
  virtual base::Result<std::vector<Json>> LibraryList(const std::string& ns, int limit) = 0;
  virtual base::Result<std::vector<Json>> Propose(const std::string& session, const std::string& ns,
                                                  const std::vector<std::string>& caller_tools,
                                                  const std::vector<CardSpecJSON>& specs) = 0;
  virtual base::Result<std::vector<Json>> Ready(const std::string& session) = 0;
};

struct Handler {
  std::shared_ptr<durnelstool::Store> Store;  // absent when the card database failed to open
  // The tool names a proposed card may hold; absent: none.
  std::function<std::vector<std::string>()> ParentTools;
  // Whether the calling run may hand a card to that vaulet agent: the refusal text, or nothing.
  // Absent: every agent may be named.
  std::function<std::optional<std::string>(const base::Context& ctx, const std::string& agent)> MayAssign;

  Json Handle(const base::Context& ctx, const std::string& tool, const Json& args) const;
};

// The tools argument of add_card in any of its forms.
std::vector<std::string> ToolList(const Json* v);
// The propose cards value as specs; nothing when it does not decode.
std::optional<std::vector<CardSpecJSON>> DecodeSpecs(const Json* v);

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kAgentCards;
// The package's handler, made from the tool tier's record.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::durnelstool
