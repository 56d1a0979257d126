#pragma once
// The code-graph tools as the in-process service lists them.
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"

namespace tovrani::brelm::tools::lumaweb {

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Store> kLumawebIndex;
extern const brelm::ToolDecl<Store> kLumawebStatus;
extern const brelm::ToolDecl<Store> kLumawebSearch;
extern const brelm::ToolDecl<Store> kLumawebNode;
extern const brelm::ToolDecl<Store> kLumawebCallers;
extern const brelm::ToolDecl<Store> kLumawebFiles;
extern const brelm::ToolDecl<Store> kLumawebContext;
extern const brelm::ToolDecl<Store> kLumawebExplore;
extern const brelm::ToolDecl<Store> kLumawebCallees;
extern const brelm::ToolDecl<Store> kLumawebImpact;

// The code graph of the project root, its settings read once from the variables and the settings
// file, with the managed embedder that the model servers run (provisioned now where the record
// says this process fetches it and no embedder is there).
std::shared_ptr<Store> Make(const brelm::Deps& d);
// Whole seconds; anything else, or below 1, is 0.
int EmbedTimeoutSeconds(std::string_view text);

}  // namespace tovrani::brelm::tools::lumaweb
