#pragma once
// The session_recall tool: searches the earlier messages of the current conversation, so a
// model can reach turns that no longer fit its context or that a summary compressed.
#include <memory>
#include <set>
#include <string>

#include "base/json.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"
#include "recall/searcher.hpp"

namespace tovrani::brelm::tools::recall {

using Json = base::json::Json;


// The longest message content handed back, in bytes.
inline constexpr std::size_t kClip = 2000;

struct Handler {
  std::shared_ptr<tovrani::recall::Searcher> S;  // may be absent
  Json Handle(const std::string& tool, const Json& args) const;
};

// Content of at most kClip bytes unchanged; else its first kClip bytes less any character the
// cut broke, and a note saying how to get the rest.
std::string Clip(std::string_view content);

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<brelm::ToolFn> kSessionRecall;
// The host's recall, or one that says there is no session store.
std::shared_ptr<brelm::ToolFn> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::recall
