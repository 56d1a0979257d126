#pragma once
// The models a user can pick for each coding-agent CLI, with their thinking levels.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"

namespace tovrani::climodels {

struct CLIModel {
  std::string ID;                           // "id": passed to the CLI
  std::string Label;                        // "label"
  std::vector<std::string> ThinkingLevels;  // "thinking_levels", omitted when empty

  base::json::Object ToJSON() const;
  bool operator==(const CLIModel&) const = default;
};

// The models the installed Codex lists when asked (model/list); empty when it cannot say.
using CodexLister = std::function<std::vector<CLIModel>()>;
// "codex": the models of Codex's own model cache, else those its model/list gives (a Codex that
// has never been online writes no cache), else the built-in list; "claude": the built-in list;
// any other CLI: none. Never fails. Codex's folder is CODEX_HOME, else .codex in the home folder,
// both of vars.
std::vector<CLIModel> Available(const base::env::Vars& vars, std::string_view name,
                                const CodexLister& listed = nullptr);
// "claude", "codex" or "gemini" for model ids beginning "claude-cli", "codex-cli", "gemini-cli";
// else "".
std::string ProviderOf(std::string_view model_id);

}  // namespace tovrani::climodels
