/*
 * Turns a model name into a client that can serve it, working from the name's prefix, and keeps a
 * pool of llama-server processes behind the "gguf:" names. Resolve reaches the pool through
 * llamaFor, which reuses, replaces or starts a server; Offload takes a model out again, and
 * ModelSettings reads the pool's windows and may add a server that is already running. The pool's
 * maps and the port counter are shared between threads under mu, which is held for map access and
 * not across health probes, spawns or stops. A second, per-model lock keeps two callers from
 * starting the same model twice.
 */
#include "runtimes/runtimes.hpp"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/stdlog.hpp"
#include "base/strings.hpp"
#include "ctxwin/gguf.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/local/spawn.hpp"
#include "system/storage/models.hpp"

namespace tovrani::runtimes {
namespace {

using base::HasPrefix;

void Note(const std::string& line) { base::Stderr().Line(line); }

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Spawned and adopted servers both get their client here, with an empty key and the local mark, so
// the rest of the pool code need not tell them apart.
std::shared_ptr<provider::OpenAICompat> LocalClient(const std::string& base_url) {
  auto c = provider::NewOpenAICompat(base_url, "");
  c->MarkLocalServer();
  return c;
}

}  // namespace

// The returned function owns its copy of the directory and looks the configuration up at each
// call, so it can outlive the caller. One lookup fills both numbers, which therefore belong to the
// same configuration.
std::function<Resolver::UserSizing(const std::string& model)> StoredSizing(std::filesystem::path data_dir) {
  return [dir = std::move(data_dir)](const std::string& model) {
    const auto c = system::storage::GetModelConfig(dir, model);
    return Resolver::UserSizing{static_cast<int>(c.NumCtx), static_cast<int>(c.MaxOutput)};
  };
}

// Sets only what the arguments cover. The optional callbacks, DataDir and Ctx stay empty until the
// host fills them, and the methods test for that before using them.
std::shared_ptr<Resolver> New(const std::string& ollama_url, const std::string& cloud_url, const std::string& cloud_key,
                              std::shared_ptr<base::Timers> timers, base::env::Vars env,
                              std::filesystem::path key_file) {
  auto r = std::make_shared<Resolver>();
  r->Env = std::move(env);
  r->KeyFile = std::move(key_file);
  r->ollama = provider::NewOllama(ollama_url, std::move(timers));
  r->cloudURL = cloud_url;
  r->cloudKey = cloud_key;
  return r;
}

void Resolver::SetNextPort(int port) {
  // The spawn callback in llamaFor reads and advances the counter under the same lock.
  std::lock_guard lk(mu);
  nextPort = port;
}

std::string Resolver::pinnedApprovalFor(const std::string& name) const {
  return CLIApprovalPinned ? CLIApprovalPinned(name) : std::string();
}

// Builds the configuration afresh for each resolved agent, so the callbacks' current answers apply
// to it. Calling an empty std::function throws, hence the test before each one; without a callback
// the field keeps its default.
runtime::cli::Config Resolver::cliConfig(const std::string& name, const std::string& kind) const {
  runtime::cli::Config c;
  c.Root = CLIRoot;
  c.SelfExec = CLISelfExec;
  c.EnableMCP = CLIEnableMCP;
  c.MCPEnv = CLIEnv;
  c.DataDir = CLIDataDir;
  if (CLISettings) {
    const auth::Creds s = CLISettings();
    // A setting the user never stored counts as switched on.
    c.HarnessSettings = s.cli_harness_settings.value_or(true);
    c.ExportTimeoutSec = s.handoff_export_timeout_sec;
    c.ExportAttempts = s.handoff_export_attempts;
  }
  // Written after MCPEnv was copied from CLIEnv, so these values replace entries of the same name
  // that the host put there. CLIEnv itself is not changed.
  if (CLIDelegateModel) c.MCPEnv["TOVRANI_DELEGATE_MODEL"] = CLIDelegateModel();
  c.MCPEnv["TOVRANI_ACTIVE_MODEL"] = name;
  c.Provider = kind;
  if (CLIApprovalFor) c.ApprovalMode = CLIApprovalFor(name);
  if (CLIActiveModel) c.Model = CLIActiveModel(name);
  if (CLIReasoningEffort) c.ReasoningEffort = CLIReasoningEffort(name);
  c.Agents = CLIAgents;
  return c;
}

base::Result<Resolved> Resolver::Resolve(const base::Context& ctx, const std::string& name) {
  if (HasPrefix(name, "claude-cli")) {
    return Resolved{std::make_shared<cliProvider>("claude", cliConfig(name, "claude"), pinnedApprovalFor(name)), name};
  }
  if (HasPrefix(name, "codex-cli")) {
    return Resolved{std::make_shared<cliProvider>("codex", cliConfig(name, "codex"), pinnedApprovalFor(name)), name};
  }
  if (HasPrefix(name, "gemini-cli")) {
    return base::Fail("gemini-cli support is disabled in this build — pick another model");
  }
  if (HasPrefix(name, "cloud:")) {
    std::string id = name.substr(6);
    std::string url(base::TrimSpace(cloudURL));
    std::string key(base::TrimSpace(cloudKey));
    // A URL given for this one model replaces the default URL and key as a pair: even a blank key
    // is taken over, so the default key is not sent to a different endpoint. A blank URL leaves
    // both defaults in place, whatever key came with it.
    if (CloudFor) {
      auto [u, k] = CloudFor(id);
      if (!base::TrimSpace(u).empty()) {
        url = std::string(base::TrimSpace(u));
        key = std::string(base::TrimSpace(k));
      }
    }
    // Both sources were trimmed, so a URL of nothing but spaces ends here as well. An empty key is
    // let through.
    if (url.empty()) {
      return base::Failf("cloud model {} selected but no cloud base URL is configured", base::QuoteGo(id));
    }
    return Resolved{provider::NewOpenAICompat(url, key), id};
  }
  if (HasPrefix(name, "node:")) {
    NodeRef ref = ParseNodeRef(name);
    if (!ref.valid) {
      return base::Failf("a remote model looks like node:<host>/<model> — got {}", base::QuoteGo(name));
    }
    auto p = newNodeProvider(DataDir, ref.host, NodePort, KeyFile);
    if (!p) return std::unexpected(p.error());
    return Resolved{*p, ref.model};
  }
  if (HasPrefix(name, "gguf:")) {
    // The pool is keyed by the name without its prefix: "gguf:a.gguf" is looked up as "a.gguf".
    // The server is started for one model, so the id handed on is a fixed word and not the file
    // name.
    auto c = llamaFor(ctx, name.substr(5));
    if (!c) return std::unexpected(c.error());
    return Resolved{*c, "local"};
  }
  // Names without a known prefix are passed on unchanged. Whether Ollama has such a model shows
  // only when it is asked.
  return Resolved{ollama, name};
}

base::Status Resolver::Offload(const base::Context& ctx, const std::string& name) {
  if (HasPrefix(name, "gguf:")) {
    std::string model = name.substr(5);
    int port = 0;
    {
      // The entry goes first and the server is stopped after the lock is released, so other
      // callers no longer get this client from the pool and are not held up by the stop. The port
      // stays 0 for a model that has no entry, and then nothing is stopped.
      std::lock_guard lk(mu);
      if (auto it = llamaPort.find(model); it != llamaPort.end()) port = it->second;
      llama.erase(model);
      llamaPort.erase(model);
    }
    if (port > 0) Servers->Stop(port);
    return base::Ok();
  }
  if (HasPrefix(name, "cloud:") || base::HasSuffix(name, "-cli")) return base::Ok();
  // A peer's model lives in the peer's memory; there is nothing here to unload.
  if (HasPrefix(name, "node:")) return base::Ok();
  return ollama->Unload(ctx, name);
}

// Works in stages: check the cached client, wait for the model's start lock, look in the pool
// again, spawn, then publish the new entry. A failure in between returns before anything is
// published, so the next call starts over.
base::Result<std::shared_ptr<provider::OpenAICompat>> Resolver::llamaFor(const base::Context& ctx,
                                                                         const std::string& name) {
  std::shared_ptr<provider::OpenAICompat> cached;
  int cached_port = 0;
  std::optional<std::string> cached_path;
  std::string cached_proj;
  {
    std::lock_guard lk(mu);
    if (auto it = llama.find(name); it != llama.end()) {
      cached = it->second;
      cached_port = llamaPort[name];
      if (auto p = llamaPath.find(name); p != llamaPath.end()) cached_path = p->second;
      if (auto p = llamaProj.find(name); p != llamaProj.end()) cached_proj = p->second;
    }
  }
  if (cached) {
    bool healthy = runtime::local::Healthy(cached->BaseURL);
    std::string now_proj;
    // The projector is looked up again on each reuse, so one added or removed since the spawn is
    // noticed. Without a recorded path there is nothing to compare, and a healthy server is
    // enough.
    if (healthy && cached_path) now_proj = runtime::local::ProjectorFor(*cached_path);
    if (healthy && (!cached_path || now_proj == cached_proj)) return cached;
    if (healthy) {
      Note(fmt::format("[llama] {}: vision projector changed since spawn (was {}) — re-spawning with {}", name,
                       base::QuoteGo(cached_proj), base::QuoteGo(now_proj)));
    } else {
      Note(fmt::format("[llama] cached server for {} at {} is dead — re-spawning", name, cached->BaseURL));
    }
    {
      std::lock_guard lk(mu);
      // Only the entry examined above is dropped; a newer one put there meanwhile stays.
      if (auto it = llama.find(name); it != llama.end() && it->second == cached) {
        llama.erase(it);
        llamaPort.erase(name);
      }
    }
    // Needed even for a healthy server: after a projector change the old process still runs and
    // holds its memory and port.
    Servers->Stop(cached_port);
  }

  std::shared_ptr<std::timed_mutex> start_lock;
  std::chrono::milliseconds slice;
  {
    std::lock_guard lk(mu);
    // The map keeps the lock after the start is over, and the shared pointer keeps it alive for
    // the waiters. Different models have different locks and can start at the same time.
    auto& slot = spawning[name];
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    start_lock = slot;
    slice = spawnWaitSlice;
  }
  // Released on every return below, also after a failed spawn; the next waiter then finds no entry
  // and tries the start itself.
  std::unique_lock started(*start_lock, std::defer_lock);
  while (!started.try_lock_for(slice)) {
    if (ctx.Done()) {
      return base::Fail(
          base::Wrap(fmt::format("waiting for the llama-server of {}", name), ctx.Err().value_or(base::kCanceled)));
    }
  }
  {
    // Whoever held the start lock before may have published a server meanwhile. Without this
    // second look each waiter would spawn one more.
    std::lock_guard lk(mu);
    if (auto it = llama.find(name); it != llama.end()) return it->second;
  }

  std::string path = runtime::local::ResolveGGUF(name, Env, Local->ModelFiles());
  if (path.empty()) return base::Failf("GGUF not found: {}", name);
  // Stays 0 when there is no Ctx, the metadata cannot be read and the user set no size.
  int64_t ctx_size = 0;
  std::string tmpl;
  if (Ctx) {
    if (auto meta = ctxwin::ReadGGUFMeta(path)) {
      ctx_size = ctxwin::RecommendCtxSize(ctxwin::FileSize(path), ctxwin::AvailableRAMBytes(), 0,
                                          ctxwin::DefaultSizing(), *meta);
      if (!meta->HasChatTemplate) {
        tmpl = meta->BuiltinTemplate;
        Note(fmt::format(
            "[llama] {} (arch={}) has NO embedded chat_template; using built-in --chat-template {} (data-driven from "
            "the model's special tokens). If output is still off, the GGUF needs re-converting with its template.",
            name, meta->Architecture, base::QuoteGo(tmpl)));
      }
    }
  }
  if (SizingOverride) {
    // The user's size beats the estimate, and applies without Ctx too. For example, an estimate of
    // 8192 with a user value of 16384 gives 16384, while a user value of 0 keeps 8192.
    if (int n = SizingOverride("gguf:" + name).NumCtx; n >= 1) ctx_size = n;
  }
  std::string proj = runtime::local::ProjectorFor(path);
  if (!proj.empty()) Note(fmt::format("[llama] {}: loading vision projector {}", name, FileName(proj)));

  runtime::local::Spec spec;
  spec.ModelPath = path;
  spec.Host = "127.0.0.1";
  spec.CtxSize = static_cast<int>(ctx_size);
  spec.FlashAttn = true;
  spec.ChatTemplate = tmpl;
  spec.MMProj = proj;
  spec.Bin = runtime::local::LlamaBinPath(Env, Local->LlamaBin());
  spec.Env = Env;
  // Every port tried stays used, so the counter never hands one out twice; 0 stays 0, each
  // server binding a port of the kernel's choosing.
  auto url = Servers->SpawnLlamaOnFreePort(ctx, spec, [this] {
    // Called from within the spawn, so mu must not be held around that call: std::mutex is not
    // recursive. Starting from 8090, successive calls give 8090, 8091, 8092.
    std::lock_guard lk(mu);
    return nextPort == 0 ? 0 : nextPort++;
  });
  const int port = spec.Port;
  if (!url) {
    return base::Fail(
        base::WrapWith(fmt::format("spawn llama-server for {}: {}", name, url.error().Message()), url.error()));
  }
  auto client = LocalClient(*url);
  // The window the server reports is used, not the one requested. If it cannot be read the client
  // keeps its own default, and the server is still used.
  if (Ctx) {
    if (auto n = Ctx->LlamaServerContextLength(ctx, *url, name); n && *n > 0) client->NumCtx = static_cast<int>(*n);
  }
  {
    // All four records change under one lock, so a reader that finds the client also finds the
    // port, path and projector that belong to it.
    std::lock_guard lk(mu);
    llama[name] = client;
    llamaPath[name] = path;
    llamaProj[name] = proj;
    llamaPort[name] = port;
  }
  return client;
}

// Starts nothing, so asking for a model's settings does not load it. An adopted client enters the
// pool, where llamaFor later reuses it while it is healthy.
std::pair<std::shared_ptr<provider::OpenAICompat>, bool> Resolver::adoptLlama(const base::Context& ctx,
                                                                              const std::string& name) {
  if (!Ctx) return {nullptr, false};
  int recorded = 0;
  {
    std::lock_guard lk(mu);
    if (auto it = llamaPort.find(name); it != llamaPort.end()) recorded = it->second;
  }
  std::vector<int> ports;
  // The recorded port is tried first and not repeated: with 8092 recorded the order is 8092, 8090,
  // 8091, 8093 and on to 8097.
  if (recorded >= 1) ports.push_back(recorded);
  for (int p = kFirstLlamaPort; p <= kFirstLlamaPort + 7; ++p) {
    if (p != recorded) ports.push_back(p);
  }
  for (int port : ports) {
    std::string base_url = fmt::format("http://127.0.0.1:{}", port);
    if (!runtime::local::Healthy(base_url)) continue;
    auto window = Ctx->LlamaServerContextLengthFresh(ctx, base_url, name);
    if (!window || *window <= 0) continue;
    // A healthy server with a window may still be serving another model, so the port counts only
    // once this model is confirmed.
    if (!Ctx->LlamaServerServesModel(ctx, base_url, name)) continue;
    auto client = LocalClient(base_url);
    client->NumCtx = static_cast<int>(*window);
    {
      std::lock_guard lk(mu);
      llama[name] = client;
      llamaPort[name] = port;
    }
    Note(fmt::format("[llama] adopted running server for {} at {} (window {} from /props)", name, base_url, *window));
    return {client, true};
  }
  return {nullptr, false};
}

// The prefix branch fills in what its source knows, the user's sizing is laid over that, and the
// result is saved. Source records where the numbers came from; a window left at 0 means it is not
// known.
ctxwin::Settings Resolver::ModelSettings(const base::Context& ctx, const std::string& name) {
  ctxwin::Settings s;
  s.Model = name;
  if (HasPrefix(name, "claude-cli") || HasPrefix(name, "codex-cli") || HasPrefix(name, "gemini-cli")) {
    s.Runtime = "cli";
    s.Source = "cli_managed";
    s.ManagedByHarness = true;
  } else if (HasPrefix(name, "cloud:")) {
    s.Runtime = "cloud";
    s.Source = "unknown";
    std::optional<system::storage::CloudModel> caps;
    if (!DataDir.empty()) caps = system::storage::CloudModelCaps(DataDir, name);
    if (caps) {
      s.MaxOutput = caps->MaxOutput;
      s.SupportsSchema = caps->SupportsStructuredOutput;
      s.SupportsThinking = caps->SupportsThinking;
      // Without a declared window Source stays "unknown", but the output limit and the capability
      // flags are kept.
      if (caps->ContextWindow > 0) {
        s.Source = "cloud_declared";
        s.Advertised = s.ContextWindow = caps->ContextWindow;
        s.BudgetChars = ctxwin::EffectiveBudgetChars(s.ContextWindow, s.MaxOutput);
      }
    }
  } else if (HasPrefix(name, "node:")) {
    s.Runtime = "node";
    NodeRef ref = ParseNodeRef(name);
    if (!ref.valid) {
      s.Source = "node_ref_invalid";
    } else {
      PeerCard pc = PeerCatalogs->PeerModelCard(ctx, DataDir, NodePort, ref.host, name, KeyFile);
      if (!pc.declared) {
        s.Source = "node_undeclared";
      } else if (!pc.found) {
        s.Source = "node_unknown_model";
      } else if (pc.card.managed_by_harness) {
        s.Source = "node_declared";
        s.ManagedByHarness = true;
      } else if (pc.card.context_window > 0) {
        s.Source = "node_declared";
        // A peer that gives a window but no advertised size has the window stand for both.
        s.Advertised = pc.card.advertised > 0 ? pc.card.advertised : pc.card.context_window;
        s.ContextWindow = pc.card.context_window;
        s.MaxOutput = pc.card.max_output;
        s.SupportsThinking = pc.card.supports_thinking;
        s.BudgetChars = ctxwin::EffectiveBudgetChars(s.ContextWindow, s.MaxOutput);
      } else {
        s.Source = "node_undetermined";
      }
    }
  } else if (HasPrefix(name, "gguf:")) {
    s.Runtime = "gguf";
    if (Ctx) {
      std::string file = name.substr(5);
      std::string path = runtime::local::ResolveGGUF(file, Env, Local->ModelFiles());
      std::optional<ctxwin::GGUFMeta> meta;
      if (!path.empty()) {
        if (auto m = ctxwin::ReadGGUFMeta(path)) meta = std::move(*m);
      }
      if (meta) s.ToolTemplate = meta->TemplateHasTools;
      int64_t window = 0;
      bool known = false;
      {
        std::lock_guard lk(mu);
        if (auto it = llama.find(file); it != llama.end()) {
          window = it->second->NumCtx;
          // A pooled client counts as known even if its window is 0; adoption is then skipped and
          // the metadata estimate is used.
          known = true;
        }
      }
      if (!known) {
        if (auto [client, adopted] = adoptLlama(ctx, file); adopted) window = client->NumCtx;
      }
      if (window > 0) {
        s.Source = "llama_server_props";
        s.Advertised = s.ContextWindow = window;
        s.BudgetChars = ctxwin::EffectiveBudgetChars(window, 0);
      } else if (meta) {
        s.Source = "gguf_metadata_estimate";
        s.Advertised = meta->ContextLength;
        // Same calculation as in llamaFor, so the estimate matches what a spawn would request
        // under the same free memory and without a user size.
        s.ContextWindow = ctxwin::RecommendCtxSize(ctxwin::FileSize(path), ctxwin::AvailableRAMBytes(), 0,
                                                   ctxwin::DefaultSizing(), *meta);
        s.BudgetChars = ctxwin::EffectiveBudgetChars(s.ContextWindow, 0);
      }
    }
  } else {
    s.Runtime = "ollama";
    if (Ctx) {
      if (auto n = Ctx->OllamaContextLength(ctx, ollama->BaseURL, name)) {
        const auto& d = ctxwin::DefaultSizing();
        s.Source = "ollama_show";
        s.Advertised = *n;
        int64_t cap = d.OllamaCap;
        int64_t half = static_cast<int64_t>(static_cast<double>(*n) * d.WindowFraction);
        // The cap can lower the window but not lift it above the fraction. With a fraction of 0.5
        // and a cap of 32768, a model of 131072 gets 32768, since half is 65536; a model of 40000
        // gets 20000.
        if (cap <= 0 || cap >= half) cap = half;
        s.ContextWindow = (cap > 0 && *n >= cap) ? cap : *n;
        s.BudgetChars = ctxwin::EffectiveBudgetChars(s.ContextWindow, 0);
      }
    }
  }

  const UserSizing user =
      SizingOverride && !s.ManagedByHarness && s.Runtime != "node" ? SizingOverride(name) : UserSizing{};
  // A running server's window was fixed at its start, so the user's number cannot change it here.
  // Otherwise the number is limited to the advertised size when that is known: 65536 asked of a
  // 32768 model gives 32768.
  if (user.NumCtx > 0 && s.Source != "llama_server_props") {
    int64_t n = user.NumCtx;
    if (s.Advertised > 0 && n > s.Advertised) n = s.Advertised;
    s.ContextWindow = n;
    s.Source += "+user_num_ctx";
    s.BudgetChars = ctxwin::EffectiveBudgetChars(n, 0);
  }
  if (user.MaxOutput > 0) {
    // Comes after the window is settled, so the budget is worked out from the final window and
    // this limit together.
    s.MaxOutput = user.MaxOutput;
    if (s.ContextWindow > 0) s.BudgetChars = ctxwin::EffectiveBudgetChars(s.ContextWindow, s.MaxOutput);
  }
  ctxwin::SaveSettings(DataDir, s);
  return s;
}

}  // namespace tovrani::runtimes
