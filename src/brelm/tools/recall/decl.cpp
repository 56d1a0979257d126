// The conversation recall tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/recall/recall.hpp"

namespace tovrani::brelm::tools::recall {

constexpr brelm::ToolDecl<brelm::ToolFn> kSessionRecall = {
    {"session_recall",
     brelm::Approval::kReadOnly,
     R"~(Search THIS conversation's earlier turns and pull back only the ones you need. Use it when you need a detail from earlier that is no longer in your context — a decision, a name, a number, a constraint the user gave. Cheaper than re-reading the transcript, and it is the ONLY way to reach turns that the rolling summary has already compressed. (For CODE, use the lumaweb_* tools — this searches the conversation.))~",
     R"~({"query":{"type":"string","description":"Topic or terms to find in this conversation"},"limit":{"type":"integer","description":"Max messages to return (default 6)"}})~",
     {"query"},
     {.parallel = true}},
    brelm::Handle};

std::shared_ptr<brelm::ToolFn> Make(const brelm::Deps& d) {
  if (d.recall) return std::make_shared<brelm::ToolFn>(d.recall);
  // Without the host's searcher the tool says there is no session store.
  return std::make_shared<brelm::ToolFn>(
      [](const base::Context&, const std::string& tool, const Json& args) { return Handler{}.Handle(tool, args); });
}

}  // namespace tovrani::brelm::tools::recall
