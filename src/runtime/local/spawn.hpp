#pragma once
// Local model server processes: llama-server (one per port) and ollama serve. The starts, and
// what they started, belong to a Servers object (servers.hpp); here are their launch records,
// limits and the stateless checks.
//
// Servers start in their own process group with no watchdog, so they outlive Tovrani; the pid
// file llama_servers.json (named by Servers::SetupReaper) records port → process id, and the next
// engine start's SetupReaper ends the llama-servers a previous process left behind.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "runtime/local/detect.hpp"

namespace tovrani::runtime::local {

// Time limits of the starts below (tests use short ones).
struct Limits {
  std::chrono::milliseconds llama_ready = std::chrono::seconds(180);  // a llama-server's /health
  // A llama-server started on port 0 naming the port it bound; the /health wait starts after it.
  std::chrono::milliseconds llama_port = std::chrono::seconds(180);
  std::chrono::milliseconds ollama_ready = std::chrono::seconds(30);      // a started ollama serve
  std::chrono::milliseconds ollama_stop_grace = std::chrono::seconds(5);  // terminate, then kill
  std::chrono::milliseconds poll_interval = std::chrono::seconds(1);      // between readiness tries
};

// The launch record of one llama-server; Servers::SpawnLlama works on its own copy.
struct Spec {
  std::string ModelPath;  // required
  std::string Host;       // "" → "127.0.0.1"
  int Port = 0;           // 0: the server binds a port of the kernel's choosing and names it
  int CtxSize = 0;        // ≤ 0: the server's default
  int GPULayers = 0;      // 0: RecommendedGPULayers() over Env; < 0: no -ngl at all
  bool FlashAttn = false;
  int CacheReuse = 0;           // 0 → 256
  std::string ReasoningFormat;  // "" → "auto"
  std::string ChatTemplate;
  std::string MMProj;
  std::vector<std::string> ExtraArgs;
  bool Embedding = false;
  std::string Bin;      // the executable (LlamaBinPath); "": none was found, and the start says so
  Limits limits;        // of this start
  base::env::Vars Env;  // the variables the start reads (TOVRANI_GPU_LAYERS) and the server gets

  // "http://<host>:<port>".
  std::string base() const;
  // The fixed argument list for chat or embedding mode.
  std::vector<std::string> args() const;
};

// A start that found its port held by another program or by a server that is not ours for
// the model; nothing was started.
extern const base::Error kPortTaken;
// A started server exited before it was ready because its port was taken in the meantime.
extern const base::Error kAddressInUse;
// The port a llama-server names on standard error once it listens, from its line
// "main: HTTP server is listening, hostname: 127.0.0.1, port: 8080, http threads: 7"; none until
// that whole line has come.
std::optional<int> BoundPort(std::string_view log);
// The taken ports Servers::SpawnLlamaOnFreePort passes over before it gives up.
inline constexpr int kMaxPortSkips = 64;
// Whether base + "/health" answers below 500 within 2 seconds.
bool Healthy(std::string_view base_url);

// The llama-server executable for the variables and the configured path (environment, configured
// path, search path, usual folders), or empty.
std::string LlamaBinPath(const base::env::Vars& vars, const std::string& configured);

// Shared with the pinned-build and embedding-server code of this package.
// GET url; true on any answer below 500 within the timeout (and before ctx ends).
bool reachable(const std::string& url, std::chrono::milliseconds timeout);
bool reachable(const base::Context& ctx, const std::string& url, std::chrono::milliseconds timeout);
// Polls reachable (2 s per try, interval apart) until the limit or the end of ctx;
// "timeout waiting for <url>".
base::Status waitReady(const base::Context& ctx, const std::string& url, std::chrono::milliseconds limit,
                       std::chrono::milliseconds interval);
// The file must begin with "GGUF".
base::Status checkGGUFMagic(const std::string& path);
// "a | b | c": the last n non-empty trimmed lines.
std::string lastLines(std::string_view text, int n);

}  // namespace tovrani::runtime::local
