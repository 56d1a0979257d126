// The question tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/ask/ask.hpp"

namespace tovrani::brelm::tools::ask {

constexpr brelm::ToolDecl<Handler> kAskUser = {
    {kToolName,
     brelm::Approval::kReadOnly,
     R"~(Ask the USER a multiple-choice question and BLOCK until they answer. Use when the task has a real fork you cannot settle from the code or the request — a missing requirement, an ambiguous target, a destructive-vs-safe choice. Prefer this over guessing, and over asking in prose (which ends your turn). Do not use it for things you can just look up.)~",
     R"~({"questions":{"type":"array","description":"1–4 questions, answered together","items":{"type":"object","required":["question"],"properties":{"header":{"type":"string","description":"Short chip label, ≤24 chars (e.g. 'Round cap')"},"question":{"type":"string","description":"The full question"},"multi_select":{"type":"boolean","description":"Allow selecting several options"},"options":{"type":"array","description":"2–4 choices","items":{"type":"object","properties":{"label":{"type":"string","description":"Short choice text"},"description":{"type":"string","description":"What picking this means / the trade-off"}}}}}}}})~",
     {"questions"},
     {.hands_off = true}},
    brelm::Handle};

std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  auto h = std::make_shared<Handler>();
  h->asker = d.asker;
  return h;
}

}  // namespace tovrani::brelm::tools::ask
