#pragma once
// The managed embedder: a llama-server in embedding mode on a loopback port (EmbedPort, or the
// first free one after it when another program holds that), serving a
// GGUF embedding model that is downloaded into the data directory on first need. Missing
// pieces (the runtime, the model) are provisioned by one background pass at a time; a request
// that finds something missing starts that pass and reports it, a later one starts the server.
// The pass and the server are a Servers object's (servers.hpp).
#include <memory>
#include <string>
#include <tuple>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/llamafetch.hpp"

namespace tovrani::runtime::local {

// The managed embedder's surroundings: the data folder that holds its pinned runtime and
// downloaded model, the user's llama-server and model files (looked at before those), and the
// variables it reads (TOVRANI_EMBED_PORT, TOVRANI_LUMAWEB_EMBED_GGUF[_URL],
// TOVRANI_EMBED_PREPROVISION, TOVRANI_GPU_LAYERS, the llama-server and model search variables).
struct EmbedHome {
  std::string data_dir;
  std::shared_ptr<const Configured> configured;  // null: nothing configured
  base::env::Vars env;
  // Where the default model is downloaded from (the model hub's download host; tests give a
  // local server). TOVRANI_LUMAWEB_EMBED_GGUF_URL replaces the whole URL.
  std::string hub = "https://huggingface.co";
};

// TOVRANI_EMBED_PORT when it is a decimal integer from 1 to 65535, else 8781.
int EmbedPort(const base::env::Vars& env);

}  // namespace tovrani::runtime::local
