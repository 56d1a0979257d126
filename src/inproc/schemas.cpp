// The built-in tools in the order the models see them: the one list a tool is registered in.
// Each tool is declared once, in its package (name, approval class, schema, hints, handler),
// beside the maker of the package's handler.
#include "brelm/tools/ask/ask.hpp"
#include "brelm/tools/cliexec/cliexec.hpp"
#include "brelm/tools/clock/clock.hpp"
#include "brelm/tools/delegate/delegate.hpp"
#include "brelm/tools/durnelstool/durnelstool.hpp"
#include "brelm/tools/fileops/fileops.hpp"
#include "brelm/tools/lumaweb/decl.hpp"
#include "brelm/tools/recall/recall.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "brelm/tools/todo/todo.hpp"
#include "brelm/tools/vision/vision.hpp"
#include "brelm/tools/webtools/webtools.hpp"
#include "inproc/inproc.hpp"
#include "lessons/lessons.hpp"

namespace tovrani::inproc {

// Builds a fresh list on each call. Schemas and Hints both walk it, so a tool added here reaches
// the models and the hint table together. Tools of one package share that package's Make and
// differ only in their declaration.
std::vector<brelm::Registration> Registered() {
  using brelm::Register;
  namespace lw = brelm::tools::lumaweb;
  namespace web = brelm::tools::webtools;
  namespace files = brelm::tools::fileops;
  namespace cli = brelm::tools::cliexec;
  namespace skills = brelm::tools::skills;
  namespace clock = brelm::tools::clock;
  namespace todo = brelm::tools::todo;
  namespace cards = brelm::tools::durnelstool;
  namespace vision = brelm::tools::vision;
  namespace del = brelm::tools::delegate;
  namespace recall = brelm::tools::recall;
  namespace ask = brelm::tools::ask;
  // The order is not by package: callees and impact sit after the file tools, away from the other
  // lumaweb entries. Sorting the list would change the order the models see.
  return {
      Register(lw::kLumawebIndex, lw::Make),
      Register(lw::kLumawebStatus, lw::Make),
      Register(lw::kLumawebSearch, lw::Make),
      Register(lw::kLumawebNode, lw::Make),
      Register(lw::kLumawebCallers, lw::Make),
      Register(lw::kLumawebFiles, lw::Make),
      Register(lw::kLumawebContext, lw::Make),
      Register(lw::kLumawebExplore, lw::Make),
      Register(web::kWebSearch, web::Make),
      Register(web::kWebFetch, web::Make),
      Register(web::kWebFetchRaw, web::Make),
      Register(web::kWebExtract, web::Make),
      Register(cli::kCliExec, cli::Make),
      Register(files::kFileRead, files::Make),
      Register(files::kFileSearch, files::Make),
      Register(files::kFileWrite, files::Make),
      Register(files::kFileEdit, files::Make),
      Register(files::kPatchApply, files::Make),
      Register(files::kTestRun, files::Make),
      Register(files::kGitOp, files::Make),
      Register(lw::kLumawebCallees, lw::Make),
      Register(lw::kLumawebImpact, lw::Make),
      Register(skills::kSkillList, skills::Make),
      Register(skills::kSkillLoad, skills::Make),
      Register(lessons::kRemember, lessons::Make),
      Register(clock::kTimeNow, clock::Make),
      Register(todo::kTodo, todo::Make),
      Register(cards::kAgentCards, cards::Make),
      Register(vision::kVisionAnalyze, vision::Make),
      Register(del::kDelegate, del::Make),
      Register(del::kDelegateBatch, del::Make),
      Register(del::kAssemble, del::Make),
      Register(del::kDelegateStatus, del::Make),
      Register(recall::kSessionRecall, recall::Make),
      Register(ask::kAskUser, ask::Make),
  };
}

// Wraps a property map in a JSON Schema object and stores it as serialised text. The annotations
// start unset; Schema fills them in afterwards.
mcpclient::ToolSchema schema(std::string name, std::string description, const Json& properties,
                             const std::vector<std::string>& required) {
  // Anything but an object, such as null, becomes {}, so "properties" keeps the type that JSON
  // Schema demands.
  Json s = {{"type", "object"}, {"properties", properties.is_object() ? properties : Json::object()}};
  // With no required names the key is left out instead of being sent as an empty array.
  if (!required.empty()) s["required"] = required;
  return mcpclient::ToolSchema{std::move(name), std::move(description), base::json::Marshal(s), std::nullopt};
}

mcpclient::ToolSchema Schema(const brelm::ToolInfo& t, bool degraded) {
  // The shorter route needs both conditions: a tool without a cmd_description keeps its normal
  // text even in degraded mode.
  std::string_view description = degraded && !t.cmd_description.empty() ? t.cmd_description : t.description;
  std::vector<std::string> required;
  // Empty names are skipped, so a declaration holding only empty ones yields no "required" key at
  // all.
  for (auto r : t.required) {
    if (!r.empty()) required.emplace_back(r);
  }
  // The properties text must be valid JSON, because value() is taken here without an error path.
  auto s = schema(std::string(t.name), std::string(description), base::json::Parse(t.properties).value(), required);
  // Only these two approval classes make a claim. Any other class leaves the annotations unset, so
  // a client is never told that such a tool is harmless. The remember tool is kAdditive and gets
  // false for both hints.
  if (t.approval == brelm::Approval::kReadOnly) {
    s.Annotations = mcpclient::ToolAnnotations{.ReadOnlyHint = true, .DestructiveHint = false};
  } else if (t.approval == brelm::Approval::kAdditive) {
    s.Annotations = mcpclient::ToolAnnotations{.ReadOnlyHint = false, .DestructiveHint = false};
  }
  return s;
}

std::vector<mcpclient::ToolSchema> Schemas(bool degraded) {
  std::vector<mcpclient::ToolSchema> out;
  for (const auto& r : Registered()) out.push_back(Schema(*r.info, degraded));
  return out;
}

// Keyed by tool name; if two registrations shared a name, emplace would keep the first. The
// transparent std::less<> permits lookups by string_view without building a string.
std::map<std::string, brelm::ToolHints, std::less<>> Hints() {
  std::map<std::string, brelm::ToolHints, std::less<>> out;
  for (const auto& r : Registered()) out.emplace(r.info->name, r.info->hints);
  return out;
}

}  // namespace tovrani::inproc
