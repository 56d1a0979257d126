#pragma once
// The code-graph tools as the in-process service lists them.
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

}  // namespace tovrani::brelm::tools::lumaweb
