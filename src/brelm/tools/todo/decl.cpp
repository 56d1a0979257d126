// The todo ledger tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/todo/todo.hpp"

namespace tovrani::brelm::tools::todo {

constexpr brelm::ToolDecl<Handler> kTodo = {
    {"todo",
     brelm::Approval::kMayChange,
     R"~(Your progress ledger for a multi-step task. Call with no arguments to READ what is left; pass todos to write it. Mark each item completed as soon as it is done — completed items are dropped from your prompt so you never redo finished work.)~",
     R"~({"todos":{"type":"array","items":{"type":"object"},"description":"Steps: [{id, title, status: pending|in_progress|completed|cancelled}]"},"merge":{"type":"boolean","description":"true = update the listed ids only; false/omitted = replace the whole list"}})~",
     {},
     {}},
    brelm::Handle};

std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  return std::make_shared<Handler>(Handler{d.todos ? d.todos : NewStore()});
}

}  // namespace tovrani::brelm::tools::todo
