// The skill tools as the models see them. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "auth/auth.hpp"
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

std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  auto h = std::make_shared<Handler>();
  h->Root = d.root;
  h->ExtraRoots = d.skill_roots;
  h->Where = Places{.data_dir = d.settings ? d.settings->DataDir() : std::string(),
                    .env = d.env,
                    .harness_dirs = d.skill_harness_dirs};
  return h;
}

}  // namespace tovrani::brelm::tools::skills
