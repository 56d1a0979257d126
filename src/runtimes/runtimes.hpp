#pragma once
// The model resolver: a model name to the backend that serves it and the model id that backend
// expects, the pool of llama-server processes (one per GGUF model), and the per-model settings.
//
//   "claude-cli…", "codex-cli…"  a command-line coding agent (cli_provider.hpp)
//   "gemini-cli…"                refused
//   "cloud:<id>"                 an OpenAI-compatible cloud endpoint
//   "node:<host>/<model>"        a model of a peer machine (node.hpp)
//   "gguf:<file>"                a local GGUF file served by a llama-server started on demand
//   anything else                the local Ollama
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/taskgroup.hpp"
#include "ctxwin/discover.hpp"
#include "ctxwin/settings.hpp"
#include "provider/ollama.hpp"
#include "provider/openai_compat.hpp"
#include "provider/provider.hpp"
#include "runtime/cli/cli.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/servers.hpp"
#include "runtimes/catalogue.hpp"
#include "runtimes/cli_provider.hpp"
#include "runtimes/node.hpp"
#include "runtimes/peers.hpp"

namespace tovrani::runtimes {

inline constexpr int kFirstLlamaPort = 8090;

struct Resolved {
  std::shared_ptr<provider::Provider> provider;
  std::string model;  // the id the provider expects
};

// One per host (engine, MCP server process, one-shot engine, cluster node). The host fills the
// public fields after New and before the first call; the pool is guarded by mu.
class Resolver {
 public:
  std::shared_ptr<provider::Ollama> ollama;
  std::string cloudURL;
  std::string cloudKey;
  // (base URL, key) of one cloud model id; optional.
  std::function<std::pair<std::string, std::string>(const std::string& cloud_id)> CloudFor;
  // Context-window cache; without it no GGUF sizing, no reading of a spawned server's window and
  // no adoption.
  std::shared_ptr<ctxwin::Cache> Ctx;
  std::filesystem::path DataDir;
  // The variables the resolver reads (the model folders, the llama-server path, the GPU layers)
  // and the key file that opens the peers' tokens; the host's, from New.
  base::env::Vars Env;
  std::filesystem::path KeyFile;
  // The user's llama-server and model files ("gguf:" names are looked up there first).
  std::shared_ptr<const runtime::local::Configured> Local = std::make_shared<runtime::local::Configured>();
  // Where the pool's llama-servers are started and stopped: the host's (serve's engine and web
  // server share one); a resolver left with its own keeps its servers apart.
  std::shared_ptr<runtime::local::Servers> Servers = std::make_shared<runtime::local::Servers>();
  std::string NodePort;  // empty: 8810
  // The peers' catalogs a peer model's card is read from; the host gives its own, shared with its
  // other parts, in place of this one.
  std::shared_ptr<Peers> PeerCatalogs = std::make_shared<Peers>();
  // The user's sizing of a model (0: none), both from one read of its stored configuration.
  struct UserSizing {
    int NumCtx = 0;
    int MaxOutput = 0;
  };
  std::function<UserSizing(const std::string& model)> SizingOverride;
  std::string CLIRoot;
  std::string CLISelfExec;
  bool CLIEnableMCP = false;
  std::map<std::string, std::string> CLIEnv;
  // TOVRANI_DATA_DIR as the caller's variables hold it, handed to the agents' MCP child.
  std::string CLIDataDir;
  // The settings as they are now, read when a turn's configuration is made; absent: the zero record.
  std::function<auth::Creds()> CLISettings;
  std::function<std::string()> CLIDelegateModel;
  std::function<std::string(const std::string& model)> CLIApprovalFor;
  std::function<std::string(const std::string& model)> CLIApprovalPinned;
  std::function<std::string(const std::string& model)> CLIActiveModel;
  std::function<std::string(const std::string& model)> CLIReasoningEffort;
  // What this host's agent turns share (the host's hooks, reports, skills); every turn's Config
  // carries it.
  std::shared_ptr<runtime::cli::Agents> CLIAgents = std::make_shared<runtime::cli::Agents>();

  Resolver() = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  base::Result<Resolved> Resolve(const base::Context& ctx, const std::string& name);
  // Frees a model's memory: stops a GGUF model's server, unloads an Ollama model; nothing for
  // agents, cloud models and peers' models.
  base::Status Offload(const base::Context& ctx, const std::string& name);
  // The window, prompt budget and output limit for a model, saved in model_settings.json.
  ctxwin::Settings ModelSettings(const base::Context& ctx, const std::string& name);
  // Cards for this node's own models: saved settings first, then fresh resolutions within the
  // time limit; the rest is finished by one background resolution at a time, which the
  // resolver's end stops and joins.
  std::map<std::string, NodeModelCard> ModelCards(const base::Context& ctx, const std::filesystem::path& data_dir,
                                                  const std::vector<std::string>& models,
                                                  std::chrono::milliseconds limit);
  // Waits until the background resolutions started so far have ended (tests).
  void WaitSettled();

  // The pool's client for a GGUF model (name without "gguf:"), started when needed.
  base::Result<std::shared_ptr<provider::OpenAICompat>> llamaFor(const base::Context& ctx, const std::string& name);
  // Takes over a server for the model that an earlier run left on 127.0.0.1:8090-8097.
  std::pair<std::shared_ptr<provider::OpenAICompat>, bool> adoptLlama(const base::Context& ctx,
                                                                      const std::string& name);
  std::string pinnedApprovalFor(const std::string& name) const;
  runtime::cli::Config cliConfig(const std::string& name, const std::string& kind) const;

  // The port the next llama-server gets; 8090 from New; 0: each binds a port of the kernel's
  // choosing. Hosts leave it alone.
  void SetNextPort(int port);

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<provider::OpenAICompat>> llama;
  std::map<std::string, int> llamaPort;
  std::map<std::string, std::string> llamaPath;
  std::map<std::string, std::string> llamaProj;
  // One start per model at a time; a turn waiting for another's start waits in slices of
  // spawnWaitSlice and gives up when its own context ends.
  std::map<std::string, std::shared_ptr<std::timed_mutex>> spawning;
  std::chrono::milliseconds spawnWaitSlice{100};
  int nextPort = kFirstLlamaPort;

  // Resolves the names' settings in the background unless a resolution runs already.
  void settleInBackground(std::vector<std::string> names);
  std::atomic<bool> settling_{false};
  base::TaskGroup settle_;  // last, so that its task is joined before the members it uses go
};

// A resolver with an Ollama client for ollama_url (its reclaim timers run on timers), the
// default cloud endpoint and key, and the host's variables and key file.
std::shared_ptr<Resolver> New(const std::string& ollama_url, const std::string& cloud_url, const std::string& cloud_key,
                              std::shared_ptr<base::Timers> timers, base::env::Vars env,
                              std::filesystem::path key_file);

// Resolver::SizingOverride over the models' configurations stored in data_dir.
std::function<Resolver::UserSizing(const std::string& model)> StoredSizing(std::filesystem::path data_dir);

}  // namespace tovrani::runtimes
