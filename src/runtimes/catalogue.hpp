#pragma once
// The model names a user can pick on this machine, in the form the resolver accepts.
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"

namespace tovrani::runtimes {

// In order: the installed command-line agents, the registered cloud models, the legacy cloud
// list, TOVRANI_CLOUD_MODELS, one "gguf:" name per GGUF file found, and the local model
// server's models. Never fails; a source that cannot be reached adds nothing. ctx bounds only
// the query of the model server (the local Ollama address when base_url is empty).
std::vector<std::string> Catalogue(const base::Context& ctx, const std::filesystem::path& data_dir,
                                   const std::string& base_url);

}  // namespace tovrani::runtimes
