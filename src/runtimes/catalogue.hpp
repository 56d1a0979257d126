#pragma once
// The model names a user can pick on this machine, in the form the resolver accepts.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"

namespace tovrani::runtimes {

// In order: the installed command-line agents, the registered cloud models, the legacy cloud
// list, TOVRANI_CLOUD_MODELS, one "gguf:" name per GGUF file found, and the local model
// server's models. Never fails; a source that cannot be reached adds nothing. ctx bounds only
// the query of the model server (the local Ollama address when base_url is empty).
// TOVRANI_CLOUD_MODELS and the GGUF search roots are read from vars, the configured model files
// looked at first, sealed keys opened with key_file (empty: the process's). The agents are listed when installed ("claude", "codex"), as
// installed tells (null: found on the executable search path).
std::vector<std::string> Catalogue(const base::Context& ctx, const std::filesystem::path& data_dir,
                                   const std::string& base_url, const base::env::Vars& vars,
                                   const std::vector<std::string>& model_files,
                                   const std::filesystem::path& key_file = {},
                                   const std::function<bool(std::string_view program)>& installed = nullptr);

}  // namespace tovrani::runtimes
