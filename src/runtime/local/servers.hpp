#pragma once
// The local model servers one command started and owns: the llama-servers (port → process, and
// the pid file that records them for the next engine start), the `ollama serve` it started, and
// the managed embedder's provisioning pass and the port its server moved to.
//
// One Servers is made per command in src/cmd and handed down; serve's engine and web server share
// one, so a server either started is seen and stopped by the other. Two Servers in one process
// keep separate tables. Its end leaves every server running (they outlive Tovrani: spawn.hpp); it
// only ends the waits of its background tasks and joins them. All operations are safe from any
// thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/local/detect.hpp"
#include "runtime/local/embedserver.hpp"
#include "runtime/local/llamafetch.hpp"
#include "runtime/local/spawn.hpp"

namespace tovrani::runtime::local {

// The states below, defined in spawn_internal.hpp.
struct LlamaTable;
struct OwnedOllama;
struct EmbedderPass;
class PackageTasks;

class Servers {
 public:
  Servers();
  ~Servers();  // leaves the servers running
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // ---- llama-server ----

  // Starts (or adopts, when the server already on the port is ours for this model) a
  // llama-server and waits until /health answers; returns its base URL. ctx bounds the wait.
  base::Result<std::string> SpawnLlama(const base::Context& ctx, const Spec& spec);
  // SpawnLlama on the ports next_port hands out, in order: a taken port is passed over (at most
  // kMaxPortSkips of them), and a server that exits because its port was taken meanwhile is
  // started once more on the next port. spec.Port is left at the last port tried (after a start
  // on port 0, the port the server bound).
  base::Result<std::string> SpawnLlamaOnFreePort(const base::Context& ctx, Spec& spec,
                                                 const std::function<int()>& next_port);
  // Forgets the port's server and kills its process; true when one was tracked.
  bool Stop(int port);
  // Stop for every server this object started; returns how many there were.
  int StopAll();
  // Names the pid file (llama_servers.json in dir), kills the llama-servers recorded there by an
  // earlier process, and resets the file. Call once at engine start, before any spawn.
  void SetupReaper(const std::string& dir);

  // ---- Ollama ----

  // Makes sure an Ollama server answers at base_url ("" → http://127.0.0.1:11434); starts a
  // hidden `ollama serve` when none does and the URL is a loopback address, within limits (its
  // ollama_stop_grace is kept for StopOwnedOllama), with OLLAMA_VULKAN=1 when probes find a
  // Vulkan GPU. The server runs with the variables of env (its search path finds `ollama`).
  base::Status EnsureOllama(std::string base_url, const Limits& limits = {},
                            const DetectProbes& probes = RealDetectProbes(), const base::env::Vars& env = {});
  // Whether this object started the running ollama serve and it has not ended.
  bool OllamaOwned();
  // Terminates the owned server's tree (a kill after the grace of its start, 5 s by default);
  // false when nothing is owned.
  bool StopOwnedOllama();

  // ---- the managed embedder (embedserver.hpp) ----

  // {url, model id, running}: whether the embedding server answers on its port (the one this
  // object's server moved to, when it had to).
  std::tuple<std::string, std::string, bool> EmbedServerRunning(const EmbedHome& home);
  // {url, model id}: the running server, or a freshly started one; or an error that says what is
  // still being provisioned. Only a process that provisions (serve, engine start) fetches missing
  // pieces; another one uses what is there.
  // source: where a missing llama.cpp runtime is fetched from.
  base::Result<std::pair<std::string, std::string>> EnsureEmbedServer(
      const EmbedHome& home, bool provision, const LlamaFetchSource& source = DefaultLlamaFetchSource());
  // The start-up provisioning of the processes that provision (serve, engine start); skip when
  // another embedder is already available.
  void PreprovisionEmbedder(const EmbedHome& home, bool skip,
                            const LlamaFetchSource& source = DefaultLlamaFetchSource());
  // {pinned_tag, runtime_source, runtime_present[, runtime_bin][, runtime_build], model_present,
  // model | model_pending[, serving {url, model}]}
  base::json::Json EmbedRuntimeStatus(const EmbedHome& home);
  // Whether a provisioning pass of this object is running (tests wait for it to end).
  bool EmbedProvisioning();

  // Background tasks (server waiters, readiness polls, the provisioning pass) that have not
  // returned yet (tests wait for a start's tasks to end).
  std::size_t BackgroundTasks() const;

 private:
  // SpawnLlama; *bound learns the port a server started on port 0 bound, as soon as it names it.
  base::Result<std::string> Spawn(const base::Context& ctx, const Spec& in, int* bound);
  // Starts the embedder's provisioning pass unless one runs.
  void KickProvisioning(const EmbedHome& home_now, const LlamaFetchSource& source);

  std::unique_ptr<LlamaTable> llama_;
  std::unique_ptr<OwnedOllama> ollama_;
  std::unique_ptr<EmbedderPass> embed_;
  std::unique_ptr<PackageTasks> tasks_;  // last: stopped and joined before the rest goes
};

}  // namespace tovrani::runtime::local
