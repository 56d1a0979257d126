/*
 * Finds or downloads a GGUF embedding model and a llama-server binary, then starts or adopts the
 * server on a loopback port. EnsureEmbedServer looks for a healthy server first, then for both
 * pieces on disk, and either starts the server or leaves what is missing to the background pass of
 * KickProvisioning. Requests and that pass share the embed_ record under its mu: running admits
 * one pass at a time, while moved_from and moved_to remember a server that had to take a later
 * port.
 */
#include "runtime/local/embedserver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/env.hpp"
#include "base/stdlog.hpp"
#include "base/strings.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/llamafetch.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/local/spawn.hpp"
#include "runtime/local/spawn_internal.hpp"

namespace tovrani::runtime::local {

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultEmbedPort = 8781;
constexpr const char* kDefaultModelName = "nomic-embed-text-v1.5.Q8_0.gguf";
constexpr const char* kDefaultModelPath =
    "/nomic-ai/nomic-embed-text-v1.5-GGUF/resolve/main/nomic-embed-text-v1.5.Q8_0.gguf";

std::string Env(const base::env::Vars& env, const char* name) { return std::string(base::TrimSpace(env.GetOr(name))); }

std::string ModelURL(const EmbedHome& home) {
  std::string url = Env(home.env, "TOVRANI_LUMAWEB_EMBED_GGUF_URL");
  return url.empty() ? home.hub + kDefaultModelPath : url;
}

// The last segment of the model URL (query and fragment left out). A segment that would name
// a folder instead of a file in the model folder falls back on the default name.
std::string ModelFileName(const EmbedHome& home) {
  std::string url = ModelURL(home);
  // The cut comes before the search for the last slash, because a query may hold slashes too:
  // /x/m.gguf?from=a/b gives m.gguf, not b. Without any slash, npos + 1 wraps to 0 and the whole
  // string is the name.
  if (auto cut = url.find_first_of("?#"); cut != std::string::npos) url.resize(cut);
  std::string name = url.substr(url.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return kDefaultModelName;
  }
  return name;
}

std::string ModelDir(const std::string& data_dir) { return (fs::path(data_dir) / "models" / "embed").string(); }
std::string ModelPath(const EmbedHome& home) { return ModelDir(home.data_dir) + "/" + ModelFileName(home); }

bool IsFileNotDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ConfiguredBin(const EmbedHome& home) { return home.configured ? home.configured->LlamaBin() : ""; }

std::pair<std::string, std::string> ResolveRuntime(const EmbedHome& home) {
  return ResolveLlamaServerForEmbedding(home.data_dir, home.env, ConfiguredBin(home));
}

// Tries the path from the environment, then the downloaded model, then discovered files, where the
// first whose lower-cased base name contains embed or minilm wins. Each call looks again, so a
// finished download shows at the next one. Empty means no model was found.
std::string resolveEmbedGGUF(const EmbedHome& home) {
  if (std::string env = Env(home.env, "TOVRANI_LUMAWEB_EMBED_GGUF"); !env.empty()) {
    struct stat st {};
    if (::stat(env.c_str(), &st) == 0) return env;
  }
  if (std::string p = ModelPath(home); IsFileNotDir(p)) return p;
  const std::vector<std::string> configured =
      home.configured ? home.configured->ModelFiles() : std::vector<std::string>{};
  for (const auto& p : DiscoverGGUF(home.env, configured)) {
    std::string name = base::ToLower(fs::path(p).filename().string());
    if (base::Contains(name, "embed") || base::Contains(name, "minilm")) return p;
  }
  return "";
}

std::string ModelID(const std::string& model_path) {
  if (model_path.empty()) return "gguf:embed";
  std::string name = fs::path(model_path).filename().string();
  if (base::HasSuffix(name, ".gguf")) name.resize(name.size() - 5);
  return "gguf:" + name;
}

// The configured port, or the one the server of pass's owner moved to because it was taken.
int ServingPort(EmbedderPass& pass, const base::env::Vars& env) {
  const int configured = EmbedPort(env);
  std::lock_guard lk(pass.mu);
  // The move counts only for the port it started from: after 8781 moved to 8783, a configured 8781
  // gives 8783, but a changed setting of 9000 gives 9000.
  return pass.moved_from == configured ? pass.moved_to : configured;
}

void RecordServingPort(EmbedderPass& pass, int configured, int used) {
  std::lock_guard lk(pass.mu);
  // 0 marks no move; EmbedPort returns 1 to 65535, so it can never match a configured port.
  pass.moved_from = used == configured ? 0 : configured;
  pass.moved_to = used;
}

std::string EmbedURL(int port) { return fmt::format("http://127.0.0.1:{}", port); }

void Note(const std::string& line) { base::Stderr().Line(line); }

// Downloads to a .part file beside the target and renames it only after the magic check, because
// resolveEmbedGGUF takes a file at the final path as a finished model.
base::Result<std::string> fetchEmbedGGUF(const base::Context& ctx, const EmbedHome& home) {
  const std::string dir = ModelDir(home.data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::SysError("mkdir " + dir, ec.value()));
  const std::string path = ModelPath(home);
  if (IsFileNotDir(path)) return path;
  auto release = acquireFetchLock(path + ".lock");
  if (!release) return base::Fail(release.error());
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } unlock{*release};
  // Another holder of the lock may have finished the download in the meantime, so look again
  // before fetching.
  if (IsFileNotDir(path)) return path;
  const std::string part = path + ".part";
  if (auto st = downloadTo(ctx, ModelURL(home), part); !st) {
    ::unlink(part.c_str());
    return base::Fail(base::Wrap("download embed model", st.error()));
  }
  if (auto st = checkGGUFMagic(part); !st) {
    ::unlink(part.c_str());
    return base::Fail(base::Wrap("embed model download corrupt", st.error()));
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, so it is saved first.
    const int e = errno;
    ::unlink(part.c_str());
    return base::Fail(base::SysError("rename " + part, e));
  }
  return path;
}

}  // namespace

void Servers::KickProvisioning(const EmbedHome& home_now, const LlamaFetchSource& source) {
  {
    // Test and set share one lock, so of two simultaneous calls just one starts a pass.
    std::lock_guard lk(embed_->mu);
    if (embed_->running) return;
    embed_->running = true;
  }
  // The pass runs after the caller's call returns: it works on the configuration of this moment.
  EmbedHome home = home_now;
  // Configured is shared and UseLlamaBin can change it later, so the pass gets an instance of its
  // own instead of the shared pointer.
  if (home.configured) {
    home.configured =
        std::make_shared<const Configured>(home_now.configured->LlamaBin(), home_now.configured->ModelFiles());
  }
  // pass is a raw pointer, so the record behind embed_ must outlive the task. The 30 minutes cover
  // the runtime and model downloads together.
  tasks_->Go([home, source, pass = embed_.get()](const base::Context& stop) {
    auto [ctx, cancel] = base::WithTimeout(stop, std::chrono::minutes(30));
    if (ResolveRuntime(home).first.empty()) {
      if (auto r = FetchPinnedLlama(ctx, home.data_dir, source); !r)
        Note("[embed] runtime provisioning failed: " + r.error().Message());
    }
    if (resolveEmbedGGUF(home).empty()) {
      if (auto r = fetchEmbedGGUF(ctx, home); !r) Note("[embed] model provisioning failed: " + r.error().Message());
    }
    cancel();
    // Cleared after a failed download as well as a successful one, so a later request can start
    // another pass.
    std::lock_guard lk(pass->mu);
    pass->running = false;
  });
}

int EmbedPort(const base::env::Vars& env) {
  const std::string v = Env(env, "TOVRANI_EMBED_PORT");
  int port = 0;
  // from_chars must consume the whole value: 9000 is taken, while 9000x, 0 and 70000 give the
  // default.
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (!v.empty() && ec == std::errc() && ptr == v.data() + v.size() && port >= 1 && port <= 65535) return port;
  return kDefaultEmbedPort;
}

bool Servers::EmbedProvisioning() {
  std::lock_guard lk(embed_->mu);
  return embed_->running;
}

std::tuple<std::string, std::string, bool> Servers::EmbedServerRunning(const EmbedHome& home) {
  const std::string url = EmbedURL(ServingPort(*embed_, home.env));
  if (!Healthy(url)) return {"", "", false};
  return {url, ModelID(resolveEmbedGGUF(home)), true};
}

base::Result<std::pair<std::string, std::string>> Servers::EnsureEmbedServer(const EmbedHome& home, bool provision,
                                                                             const LlamaFetchSource& fetch_from) {
  // A healthy server is used as it is, even when its model or binary can no longer be found on
  // disk.
  if (auto [url, id, running] = EmbedServerRunning(home); running) return std::pair{url, id};
  const std::string model = resolveEmbedGGUF(home);
  auto [bin, source] = ResolveRuntime(home);
  if ((model.empty() || bin.empty()) && !provision) {
    return base::Fail("the embedder is not provisioned here — `tovrani serve` provisions it");
  }
  // Repeating this is harmless, as KickProvisioning returns while a pass is running. The call does
  // not wait for the pass: it fails below and names the model first when both pieces are missing.
  if (model.empty() || bin.empty()) KickProvisioning(home, fetch_from);
  if (model.empty()) {
    return base::Failf("embed model not yet provisioned (downloading {} in background)", ModelFileName(home));
  }
  if (bin.empty()) {
    return base::Failf("llama.cpp runtime not yet provisioned (fetching pinned {} in background)", kPinnedLlamaTag);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  Spec spec;
  spec.ModelPath = model;
  spec.CtxSize = 4096;
  spec.Embedding = true;
  spec.Bin = bin;
  spec.Env = home.env;
  // From the configured port upward; an earlier server of ours on a later port is adopted there.
  const int configured = EmbedPort(home.env);
  // The mutable lambda hands out 8781, 8782, 8783 and so on, one at each call. The port in use is
  // read from spec.Port afterwards and may differ from configured.
  auto url = SpawnLlamaOnFreePort(ctx, spec, [port = configured]() mutable { return port++; });
  cancel();
  if (!url) return base::Fail(url.error());
  // Without this record, EmbedServerRunning would probe the configured port and miss a server that
  // moved.
  RecordServingPort(*embed_, configured, spec.Port);
  return std::pair{EmbedURL(spec.Port), ModelID(model)};
}

// Starts a pass only when a piece is missing and neither skip nor the variable forbids it.
// EnsureEmbedServer does not read that variable and can still provision on request.
void Servers::PreprovisionEmbedder(const EmbedHome& home, bool skip, const LlamaFetchSource& source) {
  if (skip) return;
  if (Env(home.env, "TOVRANI_EMBED_PREPROVISION") == "0") {
    std::call_once(embed_->off_notice, [] {
      Note(
          "[embed] first-run provisioning disabled (TOVRANI_EMBED_PREPROVISION=0) — the embedder is installed only "
          "when you ask");
    });
    return;
  }
  if (ResolveRuntime(home).first.empty() || resolveEmbedGGUF(home).empty()) KickProvisioning(home, source);
}

// Reports without calling KickProvisioning or EnsureEmbedServer, so asking starts no pass. Keys
// follow the state: runtime_bin needs a found binary, runtime_build also a known build number,
// model and model_pending exclude each other, and serving appears only with a healthy server.
base::json::Json Servers::EmbedRuntimeStatus(const EmbedHome& home) {
  base::json::Json j = base::json::Json::object();
  j["pinned_tag"] = std::string(kPinnedLlamaTag);
  auto [bin, source] = ResolveRuntime(home);
  j["runtime_source"] = source;
  j["runtime_present"] = !bin.empty();
  if (!bin.empty()) {
    j["runtime_bin"] = bin;
    if (auto build = LlamaBuildNumber(bin, home.env)) j["runtime_build"] = *build;
  }
  const std::string model = resolveEmbedGGUF(home);
  j["model_present"] = !model.empty();
  if (!model.empty()) {
    j["model"] = ModelID(model);
  } else {
    j["model_pending"] = ModelFileName(home);
  }
  if (auto [url, id, running] = EmbedServerRunning(home); running) {
    j["serving"] = base::json::Json{{"url", url}, {"model", id}};
  }
  return j;
}

}  // namespace tovrani::runtime::local
