// The skill tools as the models see them. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/skills/skills.hpp"

namespace tovrani::brelm::tools::skills {

constexpr brelm::ToolDecl<Handler> kSkillList = {
    {"skill_list",
     brelm::Approval::kReadOnly,
     R"~(List available skill documents (instruction guides) you can load.)~",
     R"~({"filter":{"type":"string","description":"Keyword filter (optional)"}})~",
     {},
     {.parallel = true}},
    brelm::Handle};
constexpr brelm::ToolDecl<Handler> kSkillLoad = {
    {"skill_load",
     brelm::Approval::kReadOnly,
     R"~(Load a skill document into your context to guide the current task.)~",
     R"~({"name":{"type":"string","description":"Skill name"}})~",
     {"name"},
     {.parallel = true}},
    brelm::Handle};

}  // namespace tovrani::brelm::tools::skills
