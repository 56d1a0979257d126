/*
 * Serves the model routes of the live server: what can be run, cloud models and their keys,
 * per-model settings, and downloads of model files. ModelRoutes binds each path to a handler that
 * checks the request, calls storage or a runtime and answers with no-store JSON. Downloads run in
 * the background: the handler registers a job in ModelJobs, hands the transfer to the server's
 * tasks and replies with the job id without waiting for the transfer. The jobs route then reports
 * progress from copies taken under the ModelJobs mutex. A download routine has to leave through
 * FinishJob, since a job it forgot would read as running for good.
 */
#include "live/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "ctxwin/settings.hpp"
#include "live/cluster.hpp"
#include "live/live.hpp"
#include "live/routes.hpp"
#include "live/runtime_settings.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "net/url_redact.hpp"
#include "procgroup/process.hpp"
#include "provider/endpoints.hpp"
#include "provider/ollama.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtimes/peers.hpp"
#include "runtimes/vision.hpp"
#include "system/storage/models.hpp"

namespace tovrani::live {

using base::json::Json;
using base::json::Object;

namespace {

struct Preset {
  const char* id;
  const char* label;
  const char* url;
};
// HandleCustomAdd matches a request's provider against the id and takes the url when the request
// names none. The empty url of "custom" is what forces such a request to bring its own base_url.
constexpr Preset kPresets[] = {
    {"openai", "OpenAI", "https://api.openai.com"},
    {"gemini", "Google Gemini", "https://generativelanguage.googleapis.com/v1beta/openai"},
    {"deepseek", "DeepSeek", "https://api.deepseek.com"},
    {"groq", "Groq", "https://api.groq.com/openai"},
    {"mistral", "Mistral", "https://api.mistral.ai"},
    {"together", "Together AI", "https://api.together.xyz"},
    {"openrouter", "OpenRouter", "https://openrouter.ai/api"},
    {"custom", "Custom (OpenAI-compatible)", ""},
};

// Both sizes are 1 MiB (1,048,576 bytes): the first caps a request body, the second is the read
// buffer of a file download.
constexpr std::size_t kBodyLimit = 1u << 20;
constexpr std::size_t kChunk = 1u << 20;

// Takes "/org/repo/resolve/main/sub/model.gguf" apart into "org", "repo", "main" and
// "sub/model.gguf". The first three groups stop at a slash, while the last one takes the rest, so
// files in subfolders match too. The static is compiled once, on the first call.
const RE2& ResolvePattern() {
  static const RE2 re("^/([^/]+)/([^/]+)/resolve/([^/]+)/(.+)$");
  return re;
}
// Finds the quantization tag in a file name, in either letter case: "model-Q4_K_M.gguf" gives
// "Q4_K_M". Underscores continue the tag, while a dash or dot ends it.
const RE2& QuantPattern() {
  static const RE2 re("(?i)(iq[0-9]+(?:_[a-z0-9]+)*|q[0-9]+(?:_[a-z0-9]+)*|bf16|f16|f32|fp16|fp32)");
  return re;
}

// Cuts at the last slash of either kind, so "../x/model.gguf" becomes "model.gguf". The download
// handler relies on this to keep files inside the models folder. A path that ends in a slash gives
// an empty name.
std::string BaseName(std::string_view p) {
  const auto cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Gives nullopt both for a body that cannot be read within the limit and for one that does not
// parse as an object, so handlers answer a single "bad request" for either.
std::optional<Json> DecodeBody(net::Request& r) {
  auto body = r.ReadAll(kBodyLimit);
  if (!body) return std::nullopt;
  return base::json::ParseObject(*body);
}

// A string member, or nullopt when present with another type (a decode failure).
bool StringField(const Json& obj, const char* key, std::string& out) {
  // A missing or null member counts as success and leaves out as it was. Callers therefore start
  // with an empty string and test for emptiness themselves when the member is required.
  const Json* v = base::json::Field(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

struct URLParts {
  std::string scheme, host, path;  // host with port
};
std::optional<URLParts> ParseURL(std::string_view u) {
  const auto colon = u.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URLParts p;
  p.scheme = base::ToLower(u.substr(0, colon));
  std::string_view rest = u.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  p.host = std::string(rest.substr(0, end));
  // Refusing '@' rejects URLs that carry user info, so the host part holds nothing but a host and
  // an optional port when ParseHFResolve compares it.
  if (p.host.empty() || p.host.find_first_of(" \t\r\n@") != std::string::npos) return std::nullopt;
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
    p.path = std::string(path);
  }
  return p;
}

// Cloud names from the registry, the cloud configuration and TOVRANI_CLOUD_MODELS, once each.
std::vector<std::string> CloudModels(const std::string& data_dir, const base::env::Vars& env,
                                     const std::filesystem::path& key_file) {
  std::vector<std::string> ids;
  // A source that cannot be read is skipped, so the others still supply their names.
  if (auto saved = system::storage::ListCloudModels(data_dir)) {
    for (const auto& m : *saved) ids.push_back(m.ID);
  }
  if (auto cfg = system::storage::ReadCloudConfig(data_dir, key_file))
    ids.insert(ids.end(), cfg->Models.begin(), cfg->Models.end());
  if (const auto listed = env.Get("TOVRANI_CLOUD_MODELS")) {
    for (auto part : base::Split(*listed, ",")) ids.emplace_back(part);
  }
  std::set<std::string> seen;
  std::vector<std::string> out;
  // Names are trimmed and stripped of "cloud:" before they are compared, so "cloud:m1" and " m1"
  // count as one and come out as "cloud:m1". The first one seen keeps its place, which puts
  // registry entries ahead of the configuration and the environment.
  for (std::string id : ids) {
    id = Trim(id);
    if (id.rfind("cloud:", 0) == 0) id = Trim(id.substr(6));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back("cloud:" + id);
  }
  return out;
}

// Levels saved with the model win; without them, a model marked as thinking gets the four general
// levels. An empty result means there is nothing to choose, and HandleModelConfig then leaves the
// key out of its reply.
std::vector<std::string> CloudThinkingLevels(const std::string& data_dir, const std::string& name) {
  if (name.rfind("cloud:", 0) != 0) return {};
  auto saved = system::storage::ListCloudModels(data_dir);
  if (!saved) return {};
  for (const auto& m : *saved) {
    // The saved ID may be stored with or without the "cloud:" prefix, so both spellings are
    // compared with the prefixed name.
    if ("cloud:" + m.ID != name && m.ID != name) continue;
    if (!m.ThinkingLevels.empty()) return m.ThinkingLevels;
    if (m.SupportsThinking) return {"minimal", "low", "medium", "high"};
    return {};
  }
  return {};
}

// Builds one list of names from the command-line agents, cloud models, local GGUF files, Ollama
// and peers, in that order, then moves the preferred model to the front. The vision check runs
// last because it needs the finished list.
void HandleModels(const Server& s, net::ResponseWriter& w, net::Request& r) {
  const std::string& data_dir = s.deps.data_dir;
  const std::string& model_url = s.model_url;
  const auth::Creds creds = s.settings();
  std::vector<std::string> names;
  if (s.LookPath("claude")) names.push_back("claude-cli");
  if (s.LookPath("codex")) names.push_back("codex-cli");
  const auto cloud = CloudModels(data_dir, s.deps.env, s.store.KeyFile());
  names.insert(names.end(), cloud.begin(), cloud.end());
  for (const auto& p : runtime::local::DiscoverGGUF(s.deps.env, s.deps.local_models->ModelFiles())) {
    // A projector accompanies a vision model and is not run by itself, so it is not offered as a
    // choice.
    if (runtime::local::IsProjectorName(BaseName(p))) continue;
    names.push_back("gguf:" + BaseName(p));
  }
  {
    provider::Ollama client{nullptr};  // lists models only: it never chats, so it needs no timers
    client.BaseURL = model_url;
    // When Ollama does not answer, its models are simply absent; the rest of the list is still
    // served.
    if (auto models = client.ListModels(r.ctx)) {
      for (const auto& m : *models) names.push_back(m.Name);
    }
  }
  auto peers = s.deps.peers->PeerModels(r.ctx, data_dir, TovraniPortString(s.deps.env),
                                        SelfIdentifiers(creds, s.Daemon()), s.store.KeyFile());
  for (const auto& p : peers) names.insert(names.end(), p.Models.begin(), p.Models.end());

  const std::string selected = creds.PreferredModel();
  if (!selected.empty()) {
    auto it = std::find(names.begin(), names.end(), selected);
    // Moves one name and keeps the order of the others: with "c" selected, [a, b, c, d] becomes
    // [c, a, b, d]. A selected model that is not in the list is not added, though selected_model
    // still reports it.
    if (it != names.end() && it != names.begin()) std::rotate(names.begin(), it, it + 1);
  }

  // Vision flags over the final list: which models accept images, which cannot be told, which
  // see through their command-line agent, and peer models whose node does not say.
  // The vision check asks the Ollama the settings name, as the rest of the app does.
  std::string ollama = Trim(creds.ollama_url);
  while (!ollama.empty() && ollama.back() == '/') ollama.pop_back();
  // The address from the settings goes in without trailing slashes; a blank one falls back to the
  // server's own model URL.
  const runtimes::VisionLists vl = runtimes::VisionCapable(r.ctx, s.vision, ollama.empty() ? model_url : ollama, names,
                                                           peers, s.deps.env, s.deps.local_models->ModelFiles());
  Object out{{"models", names},      {"selected_model", selected},
             {"vision", vl.vision},  {"vision_unknown", vl.unknown},
             {"vision_cli", vl.cli}, {"vision_node_stale", vl.stale}};
  // The nodes key is left out when there are no peers, so clients have to treat it as optional. A
  // peer that could not be reached is still listed, with its error.
  if (!peers.empty()) {
    std::vector<Object> nodes;
    for (const auto& p : peers) {
      nodes.push_back(Object{{"host", p.Host},
                             {"name", p.Name},
                             {"models", p.Models},
                             {"reachable", p.Reachable},
                             {"error", p.Error},
                             {"checked_at", p.CheckedAt}});
    }
    out.Add("nodes", std::move(nodes));
  }
  net::WriteJSON(w, net::kStatusOK, out, net::Cache::kNoStore);
}

// Every reply that shows a cloud model goes through here, because the stored record has an api_key
// member that must not leave the server.
Object CloudModelReply(const system::storage::CloudModel& m) {
  Object j = system::storage::ToRecord(m);
  j.Erase("api_key");
  return j;
}

// Fills in and checks the request before saving, so a refused model leaves storage untouched.
// After the save it reads the registry back to answer with what is stored.
void HandleCustomAdd(const Server& s, net::ResponseWriter& w, net::Request& r) {
  const std::string& data_dir = s.deps.data_dir;
  auto body = DecodeBody(r);
  if (!body) return net::Error(w, "bad request", net::kStatusBadRequest);
  system::storage::CloudModel m;
  system::storage::DecodeCloudModel(*body, m);
  if (base::TrimSpace(m.BaseURL).empty()) {
    for (const auto& p : kPresets) {
      if (m.Provider == p.id) m.BaseURL = p.url;
    }
  }
  if (base::TrimSpace(m.BaseURL).empty()) {
    return net::Error(w, "base_url is required for custom providers", net::kStatusBadRequest);
  }
  // The empty tier is a valid member of the set: it stands for automatic choice and is logged as
  // "auto".
  static const std::set<std::string> tiers = {"", "tiny", "small", "medium", "large"};
  if (!tiers.count(m.Tier)) {
    return net::Error(w, "tier must be tiny/small/medium/large or empty (auto-infer)", net::kStatusBadRequest);
  }
  if (auto st = system::storage::SaveCloudModel(data_dir, m, s.store.KeyFile()); !st) {
    return net::Error(w, st.error().Message(), net::kStatusBadRequest);
  }
  Logf(*s.activity, "models", "info",
       fmt::format("added cloud model {} ({}, tier={})", m.ID, m.Provider, m.Tier.empty() ? "auto" : m.Tier));
  // The reply tells whether a key is stored now, not whether this request carried one, and
  // shows the base URL as stored (its secrets masked).
  std::string bare = Trim(m.ID);
  // The registry lookup below compares IDs without the prefix, so "cloud:my-model" is looked up as
  // "my-model".
  if (bare.rfind("cloud:", 0) == 0) bare = Trim(bare.substr(6));
  // These two values are the fallback for a registry that cannot be read back or does not hold the
  // ID; a match in the loop below replaces both.
  m.HasKey = !m.APIKey.empty();
  m.BaseURL = net::RedactURLSecrets(m.BaseURL);
  if (auto saved = system::storage::ListCloudModels(data_dir)) {
    for (const auto& one : *saved) {
      if (one.ID != bare) continue;
      m.HasKey = one.HasKey;
      m.BaseURL = one.BaseURL;
    }
  }
  // The key may be cleared only after HasKey is settled, because the fallback above derives HasKey
  // from it.
  m.APIKey.clear();
  net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}, {"model", CloudModelReply(m)}}, net::Cache::kNoStore);
}

// Expects {"keys": {id: new key}}. Missing or null keys give an empty map, which is passed on as
// it is; any other type that is not an object is refused.
void HandleCustomKeys(const Server& s, net::ResponseWriter& w, net::Request& r) {
  const std::string& data_dir = s.deps.data_dir;
  auto body = DecodeBody(r);
  std::map<std::string, std::string> keys;
  const Json* k = body ? base::json::Field(*body, "keys") : nullptr;
  if (!body || (k && !k->is_null() && !k->is_object())) return net::Error(w, "bad request", net::kStatusBadRequest);
  if (k && k->is_object()) {
    for (const auto& [id, v] : k->items()) {
      // The whole map is checked before storage is called, so one value of the wrong type stops
      // the request with no key changed.
      if (!v.is_string()) return net::Error(w, "bad request", net::kStatusBadRequest);
      keys[id] = v.get<std::string>();
    }
  }
  auto updated = system::storage::RotateCloudKeys(data_dir, keys, s.store.KeyFile());
  if (!updated) return net::Error(w, updated.error().Message(), net::kStatusBadRequest);
  // Only the model ids go into the log and the reply. Keep the new key values out of both.
  Logf(*s.activity, "models", "info",
       fmt::format("rotated cloud API keys for {} model(s): {}", updated->size(), fmt::join(*updated, ", ")));
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"updated", *updated}}, net::Cache::kNoStore);
}

void HandleCustomRemove(const Server& s, net::ResponseWriter& w, net::Request& r) {
  auto body = DecodeBody(r);
  std::string id;
  // A missing id passes this check and reaches DeleteCloudModel as an empty string; an error from
  // there is answered with status 400.
  if (!body || !StringField(*body, "id", id)) return net::Error(w, "bad request", net::kStatusBadRequest);
  if (auto st = system::storage::DeleteCloudModel(s.deps.data_dir, id); !st) {
    return net::Error(w, st.error().Message(), net::kStatusBadRequest);
  }
  Logf(*s.activity, "models", "info", "removed cloud model " + id);
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}}, net::Cache::kNoStore);
}

// Asks the engine to stop a local server whose context window changed; the restart keys are
// added to out.
void ApplyRuntimeConfigChange(const Server& s, const std::string& name, const system::storage::PerModelConfig& cfg,
                              Object& out) {
  const std::string& data_dir = s.deps.data_dir;
  const auto& load = s.settings;
  // Only local models named "gguf:" with a positive window are handled; otherwise out gets no
  // restart keys.
  if (name.rfind("gguf:", 0) != 0 || cfg.NumCtx <= 0) return;
  const auto all = ctxwin::LoadAllSettings(data_dir);
  auto it = all.find(name);
  // The window recorded for the model is compared with the new one. With no record, or with equal
  // values such as 8192 and 8192, a running server is left alone.
  if (it == all.end() || it->second.ContextWindow == cfg.NumCtx) return;
  const int64_t old_window = it->second.ContextWindow;
  const std::string addr = s.Engine().addr;
  if (addr.empty()) {
    out.Add("restart", "engine not reachable — the new context window applies on the model's next load");
    return;
  }
  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + addr + "/api/model/stop";
  req.body = base::json::Marshal(Json{{"model", name}});
  req.header.Set("Content-Type", "application/json");
  // The settings are loaded at this moment, so a token changed since the server started is the one
  // sent.
  if (const auto token = load().api_token; !token.empty()) req.header.Set("Authorization", "Bearer " + token);
  net::Client client;
  client.timeout = std::chrono::seconds(20);
  // The background context keeps the stop request going even if the browser leaves; the client's
  // own timeout of 20 seconds bounds the wait instead.
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) {
    out.Add("restart", "could not reach the engine: " + resp.error().Message());
    return;
  }
  // The new window is already saved when this function runs, so a refusal by the engine is
  // reported as pending and not as a failed save. At most 400 bytes of its answer are passed on.
  if (resp->status >= 400) {
    out.Add("restart_pending", Trim(resp->ReadUpTo(400)));
    out.Add("restart", fmt::format("context window saved ({}) but the server is still running the old one — it "
                                   "applies once the current turn finishes",
                                   cfg.NumCtx));
    return;
  }
  // Stays false when the reply does not parse or has no such member, and the message then says
  // that no server was running.
  bool was_running = false;
  if (auto obj = base::json::ParseObject(resp->ReadUpTo(4096))) base::json::Get(*obj, "was_running", was_running);
  if (was_running) {
    Logf(*s.activity, "runtime", "info",
         fmt::format("{} stopped to apply the new context window ({} → {}); it relaunches on the next turn", name,
                     old_window, cfg.NumCtx));
    out.Add("restarted", true);
    out.Add("restart",
            fmt::format("llama-server stopped so your context window ({}) applies — it relaunches on the next message",
                        cfg.NumCtx));
  } else {
    Logf(*s.activity, "runtime", "info",
         fmt::format("{} context window saved ({}); no server was running, so it starts with the new window", name,
                     cfg.NumCtx));
    out.Add("restarted", false);
    out.Add(
        "restart",
        fmt::format("context window saved ({}) — no server was running, so it starts with the new window", cfg.NumCtx));
  }
}

// The model's context defaults; null when none are known.
Object DefaultsFor(const base::Context& ctx, const Server& srv, const std::string& data_dir, const std::string& name) {
  ctxwin::Settings s;
  if (name.rfind("node:", 0) == 0) {
    // A peer's model: asked afresh, the stored entry may predate the peer's own change.
    s = srv.cluster.backends.Resolver(srv.store, srv.deps.env, ConfiguredModelURL(srv.settings(), srv.deps.env))
            ->ModelSettings(ctx, name);
  } else {
    // For all other names the settings file in the data folder is the source, and no request is
    // made.
    const auto all = ctxwin::LoadAllSettings(data_dir);
    auto it = all.find(name);
    if (it == all.end()) return Object::Value(nullptr);
    s = it->second;
  }
  return Object{{"advertised_num_ctx", s.Advertised},
                {"default_num_ctx", s.ContextWindow},
                {"runtime", s.Runtime},
                {"source", s.Source},
                {"managed_by_harness", s.ManagedByHarness},
                {"max_output", s.MaxOutput}};
}

// GET answers with the saved config, the defaults and the choices that fit this kind of model.
// POST saves the named fields and then, if the context window was among them, deals with a running
// server.
void HandleModelConfig(const Server& s, net::ResponseWriter& w, net::Request& r) {
  const std::string& data_dir = s.deps.data_dir;
  if (r.method == "GET") {
    // Both branches trim the id, so a value saved by POST is found again by GET under the same
    // name.
    const std::string id = Trim(r.QueryValue("id"));
    if (id.empty()) return net::Error(w, "id query param required", net::kStatusBadRequest);
    const auto cfg = system::storage::GetModelConfig(data_dir, id);
    Object out{
        {"id", id}, {"config", system::storage::ToRecord(cfg)}, {"defaults", DefaultsFor(r.ctx, s, data_dir, id)}};
    // A name that belongs to an agent gets that agent's models and effort; only other names are
    // looked up for cloud thinking levels. A reply therefore holds available_models or
    // thinking_levels, or neither, but not both.
    if (const std::string agent = AgentOf(id); !agent.empty()) {
      auto [models, effort] = AgentModels(s.Agents(), agent);
      std::vector<Object> list;
      for (const auto& m : models) list.push_back(ToJSON(m));
      out.Add("available_models", std::move(list));
      if (effort) out.Add("effort", std::move(*effort));
    } else if (auto levels = CloudThinkingLevels(data_dir, id); !levels.empty()) {
      out.Add("thinking_levels", levels);
    }
    return net::WriteJSON(w, net::kStatusOK, out, net::Cache::kNoStore);
  }
  constexpr std::string_view kShape = "body must be {id, ...config}";
  auto body = DecodeBody(r);
  const Json* idv = body ? base::json::Field(*body, "id") : nullptr;
  if (!idv || !idv->is_string() || base::TrimSpace(idv->get<std::string>()).empty()) {
    return net::Error(w, kShape, net::kStatusBadRequest);
  }
  const std::string id = Trim(idv->get<std::string>());
  std::map<std::string, Json> patch;
  // Everything except the id is handed on as the change: {"id": "gguf:a.gguf", "num_ctx": 8192}
  // gives a patch with num_ctx alone. Fields the body does not name are absent from the patch.
  for (const auto& [k, v] : body->items()) {
    if (k != "id") patch[k] = v;
  }
  const bool has_num_ctx = patch.count("num_ctx") > 0;
  auto [cfg, st] = system::storage::PatchModelConfig(data_dir, id, patch);
  if (!st) return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
  Object out{{"ok", true}, {"id", id}, {"config", system::storage::ToRecord(cfg)}};
  // Tests the request and not the resulting config, which may hold a window from an earlier save.
  // Changing some other field must not stop a running server.
  if (has_num_ctx) ApplyRuntimeConfigChange(s, id, cfg, out);
  net::WriteJSON(w, net::kStatusOK, out, net::Cache::kNoStore);
}

// ---- Jobs ----


void RunGGUFDownload(const base::Context& ctx, ModelJobs& jobs, const std::shared_ptr<ModelJob>& job,
                     const std::string& url, const std::string& dest) {
  // Writes the stream to a part file and gives it its final name only after the transfer has ended
  // and the magic was checked. A failure on the way leaves an older file at dest as it was. Each
  // exit ends the job through FinishJob, directly or through fail.
  net::Client client;
  client.timeout = std::chrono::hours(6);
  auto resp = client.Get(ctx, url);
  if (!resp) return jobs.FinishJob(job, resp.error().Message());
  if (resp->status > 399) {
    resp->Close();
    return jobs.FinishJob(job, fmt::format("download: HTTP {}", resp->status));
  }
  // Catches links to a web page before a file is created. A page sent under another content type
  // is still caught by the magic check in the loop.
  const std::string ctype = base::ToLower(base::TrimSpace(resp->header.Get("Content-Type")));
  if (ctype.find("text/html") != std::string::npos || ctype.find("application/xhtml") != std::string::npos) {
    resp->Close();
    return jobs.FinishJob(
        job, "URL returned an HTML page (Content-Type " + base::QuoteGo(ctype) +
                 "), not a .gguf — use a DIRECT download link (e.g. Hugging Face …/resolve/main/model.gguf), "
                 "not a page URL");
  }
  // The part file lies beside dest, so the final rename stays within one folder. Opening it
  // truncates what an earlier attempt left, so a download starts again from the first byte.
  const std::string part = dest + ".part";
  // O_NOFOLLOW: a link planted at the part file's name must not redirect the write.
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    resp->Close();
    return jobs.FinishJob(job, "open " + part + ": " + std::strerror(errno));
  }
  // Usable only while fd is open. The exits after the loop remove the part file themselves, since
  // calling this there would close the descriptor a second time.
  auto fail = [&](const std::string& err) {
    ::close(fd);
    ::unlink(part.c_str());
    resp->Close();
    jobs.FinishJob(job, err);
  };
  // Gives -1 when the header is missing or is not a number, since stoll throws on text it cannot
  // convert. The download goes on and its progress is then reported as -1, meaning unknown.
  const int64_t total = [&] {
    const std::string cl = resp->header.Get("Content-Length");
    try {
      return cl.empty() ? int64_t(-1) : int64_t(std::stoll(cl));
    } catch (...) {
      return int64_t(-1);
    }
  }();
  std::vector<char> buf(kChunk);
  std::string magic;
  int64_t done = 0;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    auto n = resp->body->Read(buf.data(), buf.size());
    if (!n) return fail(n.error().Message());
    if (*n == 0) break;
    // A read may return fewer than four bytes, so the magic is gathered across reads: after reads
    // of 3 and 10 bytes, three come from the first and one from the second. The check runs before
    // the current chunk is written.
    if (magic.size() < 4) {
      magic.append(buf.data(), std::min<std::size_t>(*n, 4 - magic.size()));
      if (magic.size() == 4 && magic != "GGUF") {
        return fail(
            "not a GGUF file: download began with " + MagicText(magic) +
            ", expected magic \"GGUF\" — the URL likely returned an HTML/login/404 page, not the model. Nothing "
            "was saved");
      }
    }
    // write may accept only part of the buffer, so the loop continues from the first byte not yet
    // taken. A call interrupted by a signal is repeated and is not a failure.
    for (std::size_t off = 0; off < *n;) {
      const ssize_t wrote = ::write(fd, buf.data() + off, *n - off);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return fail("write " + part + ": " + std::strerror(errno));
      }
      off += std::size_t(wrote);
    }
    done += int64_t(*n);
    const auto now = std::chrono::steady_clock::now();
    // Reports at most about twice a second, which keeps the job lock free of an update for each
    // chunk. With 52,428,800 of 209,715,200 bytes done, the text is "50 MB downloaded" and the
    // fraction 0.25.
    if (now - last > std::chrono::milliseconds(500)) {
      last = now;
      jobs.UpdateJob(job, fmt::format("{} MB downloaded", done / 1048576),
                     total > 0 ? double(done) / double(total) : -1);
    }
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // may be kept.
  if (::close(fd) != 0) {
    ::unlink(part.c_str());
    return jobs.FinishJob(job, "close " + part + ": " + std::strerror(errno));
  }
  // A stream that ended before the fourth byte never reached the magic check in the loop. An empty
  // answer ends here as well.
  if (magic.size() < 4) {
    ::unlink(part.c_str());
    return jobs.FinishJob(
        job, fmt::format("download too small to be a GGUF ({} bytes) — the URL did not return a model file", done));
  }
  std::error_code ec;
  // rename replaces an existing file at dest in one step, so a reader finds either the old file or
  // the new one.
  std::filesystem::rename(part, dest, ec);
  if (ec) {
    ::unlink(part.c_str());
    return jobs.FinishJob(job, "rename " + part + ": " + ec.message());
  }
  jobs.FinishJob(job, "");
}

struct HubRef {
  std::string owner, repo, rev, file;
};
// Recognizes a direct file link on one of the configured hub hosts; any other URL gives nullopt,
// and the caller then skips the search for a projector.
std::optional<HubRef> ParseHFResolve(const ModelHub& hub, const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return std::nullopt;
  std::string host = base::ToLower(u->host);
  // Drops the port before the comparison, so "Hub.example:443", lowercased above, is compared as
  // "hub.example". An IPv6 address in brackets has colons of its own and is left whole.
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);
  if (std::find(hub.hosts.begin(), hub.hosts.end(), host) == hub.hosts.end()) return std::nullopt;
  HubRef ref;
  if (!RE2::FullMatch(u->path, ResolvePattern(), &ref.owner, &ref.repo, &ref.rev, &ref.file)) return std::nullopt;
  return ref;
}

// Escapes each segment separately so the slashes keep dividing folders. Meant for a file's path
// inside a repo, where SegmentEscape would merge the folders into one segment.
std::string PathSegments(const std::string& p) {
  std::string out;
  for (auto seg : base::Split(p, "/")) {
    if (!out.empty()) out += "/";
    out += net::PathEscape(std::string(seg));
  }
  return out;
}

// For values that must stay a single path segment, such as an owner or a revision: a slash that
// PathEscape lets through becomes "%2F", so "a/b" ends as "a%2Fb".
std::string SegmentEscape(const std::string& s) {
  std::string out = net::PathEscape(s);
  std::string esc;
  for (char c : out) esc += c == '/' ? std::string("%2F") : std::string(1, c);
  return esc;
}

// Lists the GGUF files the hub reports for the revision in the link. A repo without any gives an
// empty list, which is a success; an error means that the list could not be fetched or understood.
base::Result<std::vector<std::string>> HFRepoFiles(const base::Context& ctx, const ModelHub& hub, const HubRef& ref) {
  net::ClientRequest req;
  req.url = fmt::format("{}/api/models/{}/{}/tree/{}", hub.base, SegmentEscape(ref.owner), SegmentEscape(ref.repo),
                        SegmentEscape(ref.rev));
  req.header.Set("User-Agent", provider::UserAgent());
  net::Client client;
  client.timeout = std::chrono::seconds(15);
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    resp->Close();
    return base::Fail(fmt::format("HTTP {} from the repo file list", resp->status));
  }
  auto text = resp->ReadAll(8u << 20);
  if (!text) return base::Fail("repo file list unreadable: " + text.error().Message());
  auto list = base::json::Parse(*text);
  if (!list || !list->is_array()) {
    return base::Fail("repo file list unreadable: " + (list ? std::string("not a list") : list.error().Message()));
  }
  std::vector<std::string> out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const std::string type = base::json::GetString(e, "type"), path = base::json::GetString(e, "path");
    // Folders appear in the same list, so the type is checked as well as the ending. The ending is
    // compared in lower case, while the path is kept as the hub spells it because it goes back
    // into a URL.
    if (type == "file" && base::ToLower(path).ends_with(".gguf")) out.push_back(path);
  }
  return out;
}

// Chooses the projector to fetch along with a model, or "" when the repo has none. One with the
// model's own quantization comes first, then one with a common float tag, then the first listed.
// For "x-Q4_K_M.gguf" and the projectors "mmproj-Q8_0.gguf" and "mmproj-F16.gguf", the first
// search finds nothing and the F16 file is taken.
std::string PickProjector(const std::vector<std::string>& files, const std::string& model_file) {
  std::vector<std::string> cands;
  for (const auto& f : files) {
    if (runtime::local::IsProjectorName(BaseName(f))) cands.push_back(f);
  }
  if (cands.empty()) return "";
  auto find = [&](const std::string& tag) -> std::string {
    for (const auto& c : cands) {
      if (base::ToLower(BaseName(c)).find(tag) != std::string::npos) return c;
    }
    return "";
  };
  std::string quant;
  // The tag is read from the base name alone, so a folder named after another quantization does
  // not mislead the choice. Both sides are lowercased before they are compared.
  if (RE2::PartialMatch(BaseName(model_file), QuantPattern(), &quant)) {
    if (auto c = find(base::ToLower(quant)); !c.empty()) return c;
  }
  for (const char* tag : {"f16", "bf16", "f32"}) {
    if (auto c = find(tag); !c.empty()) return c;
  }
  return cands.front();
}

// Starts a download on the server's tasks; closing the browser does not stop it.
void StartDownload(Server& s, const std::shared_ptr<ModelJob>& job, const std::string& url, const std::string& dest) {
  // The job, url and dest are captured by value because the task outlives the request. The job
  // table is held by plain pointer, so the server has to outlive its tasks.
  s.tasks.Go([jobs = &s.model_jobs, job, url, dest](const base::Context& ctx) {
    RunGGUFDownload(ctx, *jobs, job, url, dest);
  });
}

// Starts the model download first and looks for a matching projector afterwards. Trouble with the
// projector therefore ends up as a note in a successful reply and does not cost the user the
// model.
void HandleGGUFDownload(Server& s, net::ResponseWriter& w, net::Request& r) {
  auto body = DecodeBody(r);
  std::string url, filename;
  if (!body || !StringField(*body, "url", url) || !StringField(*body, "filename", filename)) {
    return net::Error(w, "bad request", net::kStatusBadRequest);
  }
  url = Trim(url);
  auto parts = ParseURL(url);
  // The explicit length of 4 makes the NUL character part of the set; as a plain C string the set
  // would end before it. Line breaks, spaces and NUL have no place in a raw URL.
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") ||
      url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) {
    return net::Error(w, "url must be a direct http(s) link to a .gguf file", net::kStatusBadRequest);
  }
  // A given filename wins over the last part of the URL's path. BaseName drops folders from
  // either, so "../../x.gguf" is saved as "x.gguf" in the models folder.
  std::string name = BaseName(Trim(filename).empty() ? parts->path : Trim(filename));
  // ".gguf" alone has the right ending but no name. A NUL inside the name would cut the path short
  // once it is passed to the system as a C string.
  if (!base::ToLower(name).ends_with(".gguf") || name == ".gguf" || name.find('\0') != std::string::npos) {
    return net::Error(w, "filename must end in .gguf (pass filename= when the URL hides it)", net::kStatusBadRequest);
  }
  auto dir = DownloadDir(s.deps.env);
  if (!dir) return net::Error(w, "models dir: " + dir.error().Message(), net::kStatusInternalServerError);
  const std::string dest = *dir + "/" + name;
  // Two writers must never share one part file.
  if (s.model_jobs.RunningDownload(dest)) return net::Error(w, "already downloading " + name, net::kStatusConflict);
  // The job is registered before its task starts, so a later request for the same dest finds it
  // and gets the conflict answer.
  auto job = s.model_jobs.NewJob("gguf-download", name, dest);
  StartDownload(s, job, url, dest);
  Object out{{"ok", true}, {"job", job->id}, {"dest", dest}};
  // Only links to a hub can be searched, and a request for a projector itself needs no second one.
  if (auto ref = ParseHFResolve(s.deps.model_hub, url); ref && !runtime::local::IsProjectorName(BaseName(name))) {
    // The lookup runs inside the request and can hold the reply back for up to 15 seconds, while
    // the model is already being fetched. It also ends if the request's own context does.
    auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(15));
    auto files = HFRepoFiles(ctx, s.deps.model_hub, *ref);
    cancel();
    if (!files) {
      out.Add("projector_note", "could not read the repo's file list (" + files.error().Message() +
                                    ") — if this is a vision model, download its mmproj-*.gguf into the same folder");
    } else if (auto proj = PickProjector(*files, ref->file); !proj.empty()) {
      const std::string pname = BaseName(proj);
      const std::string pdest = *dir + "/" + pname;
      // Two models from one repo can share a projector. If its download is already running, that
      // job is reported again and no second writer is started.
      std::shared_ptr<ModelJob> pjob = s.model_jobs.RunningDownload(pdest);
      if (!pjob) {
        pjob = s.model_jobs.NewJob("gguf-download", pname, pdest);
        // Uses the configured hub base, not the host of the submitted link, and the same revision
        // as the model so that the two files belong together.
        const std::string purl = fmt::format("{}/{}/{}/resolve/{}/{}", s.deps.model_hub.base, SegmentEscape(ref->owner),
                                             SegmentEscape(ref->repo), SegmentEscape(ref->rev), PathSegments(proj));
        StartDownload(s, pjob, purl, pdest);
      }
      out.Add("projector", Object{{"job", pjob->id}, {"file", pname}, {"dest", pdest}});
    }
  }
  net::WriteJSON(w, net::kStatusOK, out, net::Cache::kNoStore);
}

}  // namespace

// Reads the job without a lock, so pass a copy from Snapshot or ListJobs and not a job that a task
// is still updating.
Object ToJSON(const ModelJob& j) {
  // Whole fractions (-1, 0, 1) are written as integers, as the shortest number form has them.
  Json progress = j.progress;
  // The cast drops the fraction, so only whole values survive the round trip: 1.0 becomes the
  // integer 1, while 0.25 turns into 0, differs and stays a decimal.
  if (j.progress == static_cast<double>(static_cast<int64_t>(j.progress))) progress = static_cast<int64_t>(j.progress);
  return Object{{"id", j.id},         {"kind", j.kind},       {"target", j.target},  {"status", j.status},
                {"detail", j.detail}, {"progress", progress}, {"started", j.started}};
}

// Returns nullptr for an unknown id. The result is the live job, which a task may still be
// changing, so read its fields through Snapshot.
std::shared_ptr<ModelJob> ModelJobs::FindJob(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// Copies under the same lock that UpdateJob and FinishJob write under, so status, detail and
// progress in the copy belong together.
ModelJob ModelJobs::Snapshot(const std::shared_ptr<ModelJob>& job) const {
  std::lock_guard lk(mu_);
  return *job;
}

std::shared_ptr<ModelJob> ModelJobs::NewJob(const std::string& kind, const std::string& target,
                                            const std::string& dest) {
  auto job = std::make_shared<ModelJob>();
  job->kind = kind;
  job->target = target;
  job->dest = dest;
  job->status = "running";
  const auto now = std::chrono::system_clock::now();
  job->started = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The job is invisible to other threads until it enters the map, so the fields above are filled
  // without the lock. From here on the lock covers both the search for a free id and the insert.
  // If the id ending in 100 is taken, the new job gets 101, and created_ns takes the same number
  // so that ids and sorting agree.
  std::lock_guard lk(mu_);
  while (jobs_.count(kind + "-" + std::to_string(ns))) ++ns;
  job->id = kind + "-" + std::to_string(ns);
  job->created_ns = ns;
  jobs_[job->id] = job;
  return job;
}

// Progress that arrives after the end is dropped, so it cannot replace the error text that
// FinishJob stored.
void ModelJobs::UpdateJob(const std::shared_ptr<ModelJob>& job, const std::string& detail, double progress) {
  std::lock_guard lk(mu_);
  if (job->status != "running") return;
  job->detail = detail;
  job->progress = progress;
}

// An empty error means success. The end is claimed under the lock, logged without it and then
// published under it again; in the gap the status still reads "running", and the ending flag is
// what keeps a second caller out.
void ModelJobs::FinishJob(const std::shared_ptr<ModelJob>& job, const std::string& error) {
  std::string kind, target;
  {
    std::lock_guard lk(mu_);
    // A job ends once; a late second end (a cancelled build's own failure) changes nothing.
    if (job->status != "running" || job->ending) return;
    job->ending = true;
    kind = job->kind;
    target = job->target;
  }
  // The line is written before the job reads as ended, so a reader that saw the end finds it.
  if (error.empty()) {
    if (log) Logf(*log, "models", "info", kind + " " + target + " complete");
  } else {
    if (log) Logf(*log, "models", "error", kind + " " + target + ": " + error);
  }
  std::lock_guard lk(mu_);
  // Success sets progress to 1 and keeps the last detail text. An error replaces the detail but
  // leaves progress where the transfer stopped.
  if (error.empty()) {
    job->status = "done";
    job->progress = 1;
  } else {
    job->status = "error";
    job->detail = error;
  }
}

// Returns copies, newest first, so callers can read and sort them without holding the lock.
std::vector<ModelJob> ModelJobs::ListJobs() const {
  std::vector<ModelJob> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, j] : jobs_) out.push_back(*j);
  }
  // started counts whole seconds, so jobs begun within the same second are ordered by their
  // nanosecond number.
  std::stable_sort(out.begin(), out.end(), [](const ModelJob& a, const ModelJob& b) {
    return a.started != b.started ? a.started > b.started : a.created_ns > b.created_ns;
  });
  return out;
}

// A configured ollama_pull replaces the built-in pull completely, so it also takes over the duty
// to end the job through the table it is given.
void Server::PullModel(const base::Context& ctx, const std::shared_ptr<ModelJob>& job, const std::string& model) {
  if (deps.ollama_pull) return deps.ollama_pull(ctx, model_jobs, job, model);
  RunOllamaPull(ctx, model_jobs, model_url, job, model);
}

// Compares dest as an exact string. Jobs that ended, well or not, do not match, so a failed
// download can be started again.
std::shared_ptr<ModelJob> ModelJobs::RunningDownload(const std::string& dest) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, j] : jobs_) {
    if (j->kind == "gguf-download" && j->dest == dest && j->status == "running") return j;
  }
  return nullptr;
}

// Asks Ollama for a streamed pull and turns its progress lines into job updates. The stream
// arrives in pieces of any size, so pending collects text until a line is complete.
void RunOllamaPull(const base::Context& ctx, ModelJobs& jobs, const std::string& base,
                   const std::shared_ptr<ModelJob>& job, const std::string& model) {
  net::Client client;
  client.timeout = std::chrono::hours(2);
  auto resp = client.Post(ctx, base + "/api/pull", "application/json",
                          base::json::Marshal(Json{{"name", model}, {"stream", true}}));
  if (!resp) return jobs.FinishJob(job, "cannot reach ollama at " + base + ": " + resp.error().Message());
  if (resp->status >= 400) {
    const std::string text = Trim(resp->ReadUpTo(4096));
    resp->Close();
    return jobs.FinishJob(job, fmt::format("ollama pull: HTTP {} {}", resp->status, text));
  }
  std::string pending, error;
  bool finished = false;
  // One JSON object per line; a line longer than this is not a progress record.
  constexpr std::size_t kLineLimit = 1u << 20;
  // Returns false to stop the stream, both on success and on failure; finished and error tell the
  // two apart afterwards.
  auto handle_line = [&](std::string_view line) -> bool {
    line = base::TrimSpace(line);
    if (line.empty()) return true;
    auto obj = base::json::Parse(line);
    if (!obj || !obj->is_object()) {
      error = obj ? "invalid progress record" : obj.error().Message();
      return false;
    }
    if (auto e = base::json::GetString(*obj, "error"); !e.empty()) {
      error = e;
      return false;
    }
    const std::string status = base::json::GetString(*obj, "status");
    const double total = base::json::GetFloat(*obj, "total"), completed = base::json::GetFloat(*obj, "completed");
    // With completed 100 of total 400 the fraction is 0.25. Steps that report no total give -1,
    // which also avoids a division by zero.
    jobs.UpdateJob(job, status, total > 0 ? completed / total : -1);
    if (status == "success") {
      finished = true;
      return false;
    }
    return true;
  };
  auto st = resp->Stream([&](std::string_view piece) {
    pending.append(piece);
    // One piece may hold several lines or only part of one, so complete lines are handled in turn
    // and the remainder waits for the next piece.
    for (;;) {
      const auto nl = pending.find('\n');
      if (nl == std::string::npos) break;
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!handle_line(line)) return false;
    }
    // Runs after the complete lines are removed, so it limits only the unfinished one. Without it,
    // a stream with no line break would grow the buffer without end.
    if (pending.size() > kLineLimit) {
      error = "progress record too long";
      return false;
    }
    return true;
  });
  // The last record may come without a line break. It is handled only if the stream ended well,
  // since a broken stream may leave half a record behind.
  if (error.empty() && !finished && st && !pending.empty()) handle_line(pending);
  resp->Close();
  // An error found in the records comes before a stream error because it says more about the
  // cause. After a "success" record, the stream's own result no longer matters.
  if (!error.empty()) return jobs.FinishJob(job, error);
  if (!finished && !st) return jobs.FinishJob(job, st.error().Message());
  jobs.FinishJob(job, "");
}

// Returns a folder that exists, creating it and its parents when needed, so callers can join a
// file name to it at once.
base::Result<std::string> DownloadDir(const base::env::Vars& env) {
  std::string dir;
  // A value of only blanks counts as unset and leads to the default under HOME. HOME is needed
  // only in that case.
  if (const std::string set = env.GetOr("TOVRANI_MODELS_DIR"); !base::TrimSpace(set).empty()) {
    dir = Trim(set);
  } else {
    const std::string home = env.GetOr("HOME");
    if (home.empty()) return base::Fail("home folder unknown");
    dir = home + "/.local/share/tovrani/models";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("mkdir " + dir + ": " + ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return base::Fail(dir + " is not a folder");
  ::chmod(dir.c_str(), 0755);
  return dir;
}

// The list is built on the first call and lives until the program exits, so the returned reference
// stays valid.
const std::vector<StarterModel>& StarterModels() {
  static const std::vector<StarterModel> models = {
      {"qwen3:4b", "Qwen3 4B", 2.6, "Fastest start. Tool-capable."},
      {"qwen3:8b", "Qwen3 8B", 5.2, "Better reasoning, still laptop-friendly."},
      {"gemma3:12b", "Gemma 3 12B", 8.1, "Strongest of the small tier. Needs ~12GB RAM."},
      {"nomic-embed-text", "Nomic Embed", 0.3, "Embeddings for LumaWeb search."},
  };
  return models;
}

// Shows the first bytes of a wrong file both as text and as numbers: <!DO comes out as "<!DO"
// (bytes [60 33 68 79]), which points to a web page.
std::string MagicText(std::string_view four) {
  std::string shown = "\"";
  std::string values = "[";
  for (std::size_t i = 0; i < four.size(); ++i) {
    // char may be signed; without the cast, a byte above 127 would be printed as a negative
    // number.
    const auto b = static_cast<unsigned char>(four[i]);
    if (b == '"' || b == '\\') shown += '\\';
    // Unprintable bytes become dots, so control characters from a download cannot reach the job's
    // detail or the log.
    shown += (b >= 32 && b <= 126) ? char(b) : '.';
    values += (i ? " " : "") + std::to_string(b);
  }
  return shown + "\" (bytes " + values + "])";
}

// Handlers that need the server capture the shared pointer, which keeps it alive as long as the
// route table. All routes here use the same limiter and gate, so a new one should have a reason to
// differ.
std::vector<Route> ModelRoutes(const ServerPtr& s) {
  using L = LimiterKind;
  using G = Gate;
  const std::string data_dir = s->deps.data_dir;
  return {
      {"/api/models", L::kGeneral, G::kGuard, Only({"GET"}),
       [s](net::ResponseWriter& w, net::Request& r) { HandleModels(*s, w, r); }},
      {"/api/models/provider-presets", L::kGeneral, G::kGuard, Only({"GET"}),
       [](net::ResponseWriter& w, net::Request&) {
         std::vector<Object> presets;
         for (const auto& p : kPresets) presets.push_back(Object{{"id", p.id}, {"label", p.label}, {"url", p.url}});
         net::WriteJSON(w, net::kStatusOK, Object{{"presets", std::move(presets)}}, net::Cache::kNoStore);
       }},
      {"/api/models/custom", L::kGeneral, G::kGuard, Only({"GET"}, "GET only (add via /api/models/custom/add)"),
       [data_dir](net::ResponseWriter& w, net::Request& r) {
         std::vector<Object> models;
         // A registry that cannot be read is answered as an empty list with status 200.
         if (auto saved = system::storage::ListCloudModels(data_dir)) {
           for (const auto& m : *saved) models.push_back(CloudModelReply(m));
         }
         net::WriteJSON(w, net::kStatusOK, Object{{"models", std::move(models)}}, net::Cache::kNoStore);
       }},
      {"/api/models/custom/add", L::kGeneral, G::kGuard, Only({"POST"}),
       [s](net::ResponseWriter& w, net::Request& r) { HandleCustomAdd(*s, w, r); }},
      {"/api/models/custom/keys", L::kGeneral, G::kGuard, Only({"POST"}),
       [s](net::ResponseWriter& w, net::Request& r) { HandleCustomKeys(*s, w, r); }},
      {"/api/models/custom/remove", L::kGeneral, G::kGuard, Only({"POST"}),
       [s](net::ResponseWriter& w, net::Request& r) { HandleCustomRemove(*s, w, r); }},
      {"/api/models/pull", L::kGeneral, G::kGuard, Only({"POST"}),
       [s](net::ResponseWriter& w, net::Request& r) {
         auto body = DecodeBody(r);
         std::string model;
         if (!body || !StringField(*body, "model", model) || base::TrimSpace(model).empty()) {
           return net::Error(w, "model name is required", net::kStatusBadRequest);
         }
         model = Trim(model);
         auto job = s->model_jobs.NewJob("ollama-pull", model);
         // The task takes a plain pointer because the server owns its tasks; a shared one would
         // let a running task keep its own server alive.
         s->tasks.Go([srv = s.get(), job, model](const base::Context& ctx) { srv->PullModel(ctx, job, model); });
         net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}, {"job", job->id}}, net::Cache::kNoStore);
       }},
      {"/api/models/gguf/download", L::kGeneral, G::kGuard, Only({"POST"}),
       [s](net::ResponseWriter& w, net::Request& r) { HandleGGUFDownload(*s, w, r); }},
      {"/api/models/scan", L::kGeneral, G::kGuard, Only({"POST"}),
       [s](net::ResponseWriter& w, net::Request& r) {
         // Lists every file discovered, projectors included, whereas HandleModels filters those
         // out.
         const auto found = runtime::local::DiscoverGGUF(s->deps.env, s->deps.local_models->ModelFiles());
         net::WriteJSON(w, net::kStatusOK, Object{{"found", found}, {"count", found.size()}}, net::Cache::kNoStore);
       }},
      {"/api/models/jobs", L::kGeneral, G::kGuard, Only({"GET"}),
       [s](net::ResponseWriter& w, net::Request&) {
         std::vector<Object> jobs;
         // ListJobs hands out copies, so ToJSON can read them without the lock.
         for (const auto& j : s->model_jobs.ListJobs()) jobs.push_back(ToJSON(j));
         net::WriteJSON(w, net::kStatusOK, Object{{"jobs", std::move(jobs)}}, net::Cache::kNoStore);
       }},
      {"/api/model/config", L::kGeneral, G::kGuard, Only({"GET", "POST"}, "GET or POST only"),
       [s](net::ResponseWriter& w, net::Request& r) { HandleModelConfig(*s, w, r); }},
  };
}

}  // namespace tovrani::live
