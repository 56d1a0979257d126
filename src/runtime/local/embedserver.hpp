#pragma once
// The managed embedder: a llama-server in embedding mode on a loopback port (EmbedPort, or the
// first free one after it when another program holds that), serving a
// GGUF embedding model that is downloaded into the data directory on first need. Missing
// pieces (the runtime, the model) are provisioned by one background pass at a time; a request
// that finds something missing starts that pass and reports it, a later one starts the server.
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
};

// TOVRANI_EMBED_PORT when it is a decimal integer from 1 to 65535, else 8781.
int EmbedPort(const base::env::Vars& env);
// {url, model id, running}: whether the embedding server answers on its port (the one this
// process's server moved to, when it had to).
std::tuple<std::string, std::string, bool> EmbedServerRunning(const EmbedHome& home);
// {url, model id}: the running server, or a freshly started one; or an error that says what is
// still being provisioned. Only a process that provisions (serve, engine start) fetches missing
// pieces; another one uses what is there.
// source: where a missing llama.cpp runtime is fetched from.
base::Result<std::pair<std::string, std::string>> EnsureEmbedServer(
    const EmbedHome& home, bool provision, const LlamaFetchSource& source = DefaultLlamaFetchSource());
// The start-up provisioning of the processes that provision (serve, engine start); skip when
// another embedder is already available.
void PreprovisionEmbedder(const EmbedHome& home, bool skip, const LlamaFetchSource& source = DefaultLlamaFetchSource());
// {pinned_tag, runtime_source, runtime_present[, runtime_bin][, runtime_build], model_present,
// model | model_pending[, serving {url, model}]}
base::json::Json EmbedRuntimeStatus(const EmbedHome& home);

// Whether a provisioning pass of this process is running (tests wait for it to end).
bool EmbedProvisioning();

}  // namespace tovrani::runtime::local
