// The built-in tools in the order the models see them: the one list a tool is registered in.
// Each tool is declared once, in its package (name, approval class, schema, hints, handler).
#include "brelm/tools/lumaweb/decl.hpp"
#include "inproc/inproc.hpp"

namespace tovrani::inproc {

std::vector<brelm::Tool> Registered(const Handlers& h) {
  using brelm::Bind;
  namespace lw = brelm::tools::lumaweb;
  namespace web = brelm::tools::webtools;
  namespace files = brelm::tools::fileops;
  namespace del = brelm::tools::delegate;
  return {
      Bind(lw::kLumawebIndex, h.graph),
      Bind(lw::kLumawebStatus, h.graph),
      Bind(lw::kLumawebSearch, h.graph),
      Bind(lw::kLumawebNode, h.graph),
      Bind(lw::kLumawebCallers, h.graph),
      Bind(lw::kLumawebFiles, h.graph),
      Bind(lw::kLumawebContext, h.graph),
      Bind(lw::kLumawebExplore, h.graph),
      Bind(web::kWebSearch, h.web),
      Bind(web::kWebFetch, h.web),
      Bind(web::kWebFetchRaw, h.web),
      Bind(web::kWebExtract, h.web),
      Bind(brelm::tools::cliexec::kCliExec, h.cli),
      Bind(files::kFileRead, h.files),
      Bind(files::kFileSearch, h.files),
      Bind(files::kFileWrite, h.files),
      Bind(files::kFileEdit, h.files),
      Bind(files::kPatchApply, h.files),
      Bind(files::kTestRun, h.files),
      Bind(files::kGitOp, h.files),
      Bind(lw::kLumawebCallees, h.graph),
      Bind(lw::kLumawebImpact, h.graph),
      Bind(brelm::tools::skills::kSkillList, h.skills),
      Bind(brelm::tools::skills::kSkillLoad, h.skills),
      Bind(lessons::kRemember, h.memory),
      Bind(brelm::tools::clock::kTimeNow, h.clock),
      Bind(brelm::tools::todo::kTodo, h.todo),
      Bind(brelm::tools::durnelstool::kAgentCards, h.cards),
      Bind(brelm::tools::vision::kVisionAnalyze, h.vision),
      Bind(del::kDelegate, h.delegate),
      Bind(del::kDelegateBatch, h.delegate),
      Bind(del::kAssemble, h.delegate),
      Bind(del::kDelegateStatus, h.delegate),
      Bind(brelm::tools::recall::kSessionRecall, h.recall),
      Bind(brelm::tools::ask::kAskUser, h.ask),
  };
}

mcpclient::ToolSchema schema(std::string name, std::string description, const Json& properties,
                             const std::vector<std::string>& required) {
  Json s = {{"type", "object"}, {"properties", properties.is_object() ? properties : Json::object()}};
  if (!required.empty()) s["required"] = required;
  return mcpclient::ToolSchema{std::move(name), std::move(description), base::json::Marshal(s), std::nullopt};
}

mcpclient::ToolSchema Schema(const brelm::ToolInfo& t, bool degraded) {
  std::string_view description = degraded && !t.cmd_description.empty() ? t.cmd_description : t.description;
  std::vector<std::string> required;
  for (auto r : t.required) {
    if (!r.empty()) required.emplace_back(r);
  }
  auto s = schema(std::string(t.name), std::string(description), base::json::Parse(t.properties).value(), required);
  if (t.approval == brelm::Approval::kReadOnly) {
    s.Annotations = mcpclient::ToolAnnotations{.ReadOnlyHint = true, .DestructiveHint = false};
  } else if (t.approval == brelm::Approval::kAdditive) {
    s.Annotations = mcpclient::ToolAnnotations{.ReadOnlyHint = false, .DestructiveHint = false};
  }
  return s;
}

std::vector<mcpclient::ToolSchema> Schemas(bool degraded) {
  std::vector<mcpclient::ToolSchema> out;
  for (const auto& t : Registered({})) out.push_back(Schema(*t.info, degraded));
  return out;
}

std::map<std::string, brelm::ToolHints, std::less<>> Hints() {
  std::map<std::string, brelm::ToolHints, std::less<>> out;
  for (const auto& t : Registered({})) out.emplace(t.info->name, t.info->hints);
  return out;
}

}  // namespace tovrani::inproc
