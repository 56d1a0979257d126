// The remember tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "lessons/lessons.hpp"

namespace tovrani::lessons {

constexpr brelm::ToolDecl<Handler> kRemember = {
    {"remember",
     brelm::Approval::kAdditive,
     R"~(Record ONE short, durable rule you learned doing this task — not the answer, the rule. kind="guideline" for something that worked, "guardrail" for something to avoid. It is kept only if this run finishes cleanly, and the user can edit or delete it. Use it sparingly: a handful of good rules beats a list nobody reads.)~",
     R"~({"text":{"type":"string","description":"The rule, in one sentence (max 240 chars)"},"kind":{"type":"string","description":"guideline (it worked) or guardrail (avoid it)"}})~",
     {"text"},
     {}},
    brelm::Handle};

std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  auto h = std::make_shared<Handler>();
  h->Open = d.lessons;
  h->RunID = d.lesson_run;
  return h;
}

}  // namespace tovrani::lessons
