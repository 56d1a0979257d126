// The delegation tools as the models see them. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/delegate/delegate.hpp"

namespace tovrani::brelm::tools::delegate {

// The text is a raw string, so the backslashes before the inner quotes reach the JSON parser,
// which needs them to keep the quotes inside the description. Of the schema's properties only task
// appears in the list below it.
constexpr brelm::ToolDecl<Handler> kDelegate = {
    {"delegate",
     brelm::Approval::kMayChange,
     R"~(Offload ONE small self-contained task to the free local delegate model. Use context_files (paths) instead of pasting content; set output_file for artifacts (content goes to disk, you get stats+quality+excerpt). Quality-gated; oversized tasks refused.)~",
     R"~({"task":{"type":"string","description":"Complete standalone brief (numbered STEPS work best)"},"context":{"type":"string","description":"Small inline context (optional)"},"context_files":{"type":"array","items":{"type":"string"},"description":"Project-relative files read directly into the delegate's prompt"},"output_file":{"type":"string","description":"Project-relative path to write the output (on quality PASS)"},"tools":{"type":"array","items":{"type":"string"},"description":"Give the delegate its OWN scoped toolbelt (e.g. [\"file_read\",\"file_search\",\"file_write\"]) so it can look things up and write results itself instead of you pre-reading everything for it. It runs a real tool loop, bounded and least-privilege; it can never delegate again or ask the user."}})~",
     {"task"},
     {.hands_off = true}},
    brelm::Handle};
// The schema describes each item just as an object; the keys a brief needs, output_file among
// them, are spelled out in the description text alone, so the schema by itself cannot reject an
// incomplete brief.
constexpr brelm::ToolDecl<Handler> kDelegateBatch = {
    {"delegate_batch",
     brelm::Approval::kMayChange,
     R"~(Run MULTIPLE delegate briefs in ONE call (each item MUST have output_file). Batch everything independent — never one delegate call per turn.)~",
     R"~({"items":{"type":"array","items":{"type":"object"},"description":"Briefs: {task, output_file, context?, context_files?}"}})~",
     {"items"},
     {.hands_off = true}},
    brelm::Handle};
// All three properties are listed after the schema, and each replacement value must be a string:
// the path of a fragment file, not the fragment's text. Unlike the two delegate tools, this one
// does not set hands_off.
constexpr brelm::ToolDecl<Handler> kAssemble = {
    {"assemble",
     brelm::Approval::kMayChange,
     R"~(Deterministically stitch fragment files into a template ({{KEY}} placeholders) and write output_file — zero tokens, one call. Use instead of manual assembly.)~",
     R"~({"template_file":{"type":"string","description":"Template with {{KEY}} placeholders"},"output_file":{"type":"string","description":"Where to write"},"replacements":{"type":"object","additionalProperties":{"type":"string"},"description":"KEY -> fragment file path"}})~",
     {"template_file", "output_file", "replacements"},
     {}},
    brelm::Handle};
// Takes no arguments, hence the empty property object and the empty list. It is the one tool here
// that sets parallel.
constexpr brelm::ToolDecl<Handler> kDelegateStatus = {{"delegate_status",
                                                       brelm::Approval::kMayChange,
                                                       R"~(Delegate model, tier and per-call limits.)~",
                                                       R"~({})~",
                                                       {},
                                                       {.parallel = true}},
                                                      brelm::Handle};

// Returns the handler already held in the record instead of building one, so the gate set here is
// seen by everyone sharing that object. A gate that is already present is kept, even if a later
// record carries another.
std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  // Delegated writes ask the same gate as file_write.
  if (d.delegate && !d.delegate->Gate) d.delegate->Gate = d.gate;
  // Null when the record has no delegate, so the caller must be ready for a missing handler.
  return d.delegate;
}

}  // namespace tovrani::brelm::tools::delegate
