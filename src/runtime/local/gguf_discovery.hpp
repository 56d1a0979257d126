#pragma once
// Local GGUF model files: discovery in configured paths and the usual folders, name
// resolution, and the vision projector ("mmproj" file) that belongs to a model.
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"

namespace tovrani::runtime::local {

// Replaces the configured model paths (trimmed; empty ones dropped).
void SetConfiguredGGUFPaths(const std::vector<std::string>& paths);

// Absolute paths of model files: the configured paths first, then every search root
// walked in name order. No duplicates; never fails.
std::vector<std::string> DiscoverGGUF();
// The same with the search roots' variables (TOVRANI_MODELS_DIR, HOME, …) read from vars.
std::vector<std::string> DiscoverGGUF(const base::env::Vars& vars);

// A model name or path to a file path; empty when nothing matches.
std::string ResolveGGUF(std::string_view name);
std::string ResolveGGUF(std::string_view name, const base::env::Vars& vars);

// The projector in the model's own folder that belongs to it; empty when none does.
std::string ProjectorFor(std::string_view model_path);

// True for names containing "mmproj" in any letter case.
bool IsProjectorName(std::string_view name);

// The name without extension, lower-cased, with projector markers and trailing
// quantisation tags removed: the key that pairs models with projectors.
std::string ggufStem(std::string_view name);

}  // namespace tovrani::runtime::local
