#pragma once
// Local GGUF model files: discovery in configured paths and the usual folders, name
// resolution, and the vision projector ("mmproj" file) that belongs to a model.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"

namespace tovrani::runtime::local {

// The llama-server and model files the user configured: made once per command from the
// settings and shared by what that command runs (serve's engine and web server, whose runtime
// page changes the server's path), read at each spawn and search. Safe from any thread.
class Configured {
 public:
  Configured() = default;
  // Both trimmed; empty model paths are dropped.
  Configured(std::string_view llama_bin, const std::vector<std::string>& model_files);
  // The settings' form: one model file.
  Configured(std::string_view llama_bin, std::string_view model_file)
      : Configured(llama_bin, std::vector<std::string>{std::string(model_file)}) {}

  std::string LlamaBin() const;
  void UseLlamaBin(std::string_view path);
  std::vector<std::string> ModelFiles() const;

 private:
  mutable std::shared_mutex mu_;
  std::string llama_bin_;
  std::vector<std::string> model_files_;
};
using ConfiguredPtr = std::shared_ptr<Configured>;

// Absolute paths of model files: the configured ones first, then every search root (named by
// TOVRANI_MODELS_DIR, HOME, … in vars) walked in name order. No duplicates; never fails.
std::vector<std::string> DiscoverGGUF(const base::env::Vars& vars, const std::vector<std::string>& configured);

// A model name or path to a file path; empty when nothing matches.
std::string ResolveGGUF(std::string_view name, const base::env::Vars& vars, const std::vector<std::string>& configured);

// The projector in the model's own folder that belongs to it; empty when none does.
std::string ProjectorFor(std::string_view model_path);

// True for names containing "mmproj" in any letter case.
bool IsProjectorName(std::string_view name);

// The name without extension, lower-cased, with projector markers and trailing
// quantisation tags removed: the key that pairs models with projectors.
std::string ggufStem(std::string_view name);

}  // namespace tovrani::runtime::local
