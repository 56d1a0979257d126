// The code-graph tools as the models see them. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/lumaweb/decl.hpp"

#include <string>

#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "runtime/local/embedserver.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/servers.hpp"

namespace tovrani::brelm::tools::lumaweb {

// Declares the code-graph tools as constant records that share one handler, and builds the Store
// they run on. A record holds the tool's name, its approval level, the text and parameter schema
// shown to the model, the required parameters and the run flags. Make fills a Store from
// environment variables, saved settings and the given dependencies, then hooks up the managed
// embedder. Indexing is the one tool marked as able to change things, and the one without the
// parallel flag.
constexpr brelm::ToolDecl<Store> kLumawebIndex = {
    {"lumaweb_index",
     brelm::Approval::kMayChange,
     R"~(Build (or refresh) the code symbol graph for the project — INCREMENTAL: unchanged files are untouched, an unchanged tree is a fast no-op. Returns {status:"started"} immediately and runs in the background; poll lumaweb_status for progress. A home-directory/huge root (>100k files) refuses unless confirm=true.)~",
     R"~({"confirm":{"type":"boolean","description":"Deliberately index a home-directory/huge root (>100k files)"},"wait":{"type":"boolean","description":"Block until the pass finishes instead of returning started"},"scan":{"type":"string","description":"auto (default: stat-only fast check first) | hash (full content walk; catches mtime-preserving edits)"}})~",
     {},
     {}},
    brelm::Handle};
// Marked parallel so that it can be polled while an index pass started by the tool above is still
// running.
constexpr brelm::ToolDecl<Store> kLumawebStatus = {
    {"lumaweb_status",
     brelm::Approval::kReadOnly,
     R"~(Symbol-graph stats: files, symbols, call edges, freshness — plus live build progress (phase, files walked) while an index pass runs.)~",
     R"~({})~",
     {},
     {.parallel = true}},
    brelm::Handle};
// The names in the required list must match keys of the schema string; the two are separate texts
// that the compiler does not compare.
constexpr brelm::ToolDecl<Store> kLumawebSearch = {
    {"lumaweb_search",
     brelm::Approval::kReadOnly,
     R"~(Find a CODE SYMBOL (function/class/method) by name or keyword — ranked, cheaper than reading files. For literal text use file_search.)~",
     R"~({"query":{"type":"string","description":"Symbol name or keyword"},"kind":{"type":"string","description":"Filter: function|method|class"},"limit":{"type":"integer","description":"Max results (default 20)"}})~",
     {"query"},
     {.parallel = true}},
    brelm::Handle};
// The source body has to be asked for here, whereas the command line's node command sets code
// itself.
constexpr brelm::ToolDecl<Store> kLumawebNode = {
    {"lumaweb_node",
     brelm::Approval::kReadOnly,
     R"~(Details for one symbol: file, line, signature; set code=true to include the source body.)~",
     R"~({"symbol":{"type":"string","description":"Symbol name"},"code":{"type":"boolean","description":"Include source body"}})~",
     {"symbol"},
     {.parallel = true}},
    brelm::Handle};
constexpr brelm::ToolDecl<Store> kLumawebCallers = {
    {"lumaweb_callers",
     brelm::Approval::kReadOnly,
     R"~(Find symbols that call the given symbol (heuristic edges).)~",
     R"~({"symbol":{"type":"string","description":"Symbol name"},"limit":{"type":"integer","description":"Max results"}})~",
     {"symbol"},
     {.parallel = true}},
    brelm::Handle};
constexpr brelm::ToolDecl<Store> kLumawebFiles = {
    {"lumaweb_files",
     brelm::Approval::kReadOnly,
     R"~(List indexed files with language and size.)~",
     R"~({"limit":{"type":"integer","description":"Max files (default 50)"}})~",
     {},
     {.parallel = true}},
    brelm::Handle};
// The default named in the text is the one contextTool falls back to for a budget below 1 or above
// 8000; change both together.
constexpr brelm::ToolDecl<Store> kLumawebContext = {
    {"lumaweb_context",
     brelm::Approval::kReadOnly,
     R"~(TOKEN-SAVER: retrieve only the code chunks relevant to a task (semantic chunking + retrieval) within a token budget — use this INSTEAD of reading whole files when you need code context.)~",
     R"~({"query":{"type":"string","description":"Task or topic to find capable context for"},"budget_tokens":{"type":"integer","description":"Context budget in tokens (default 2000)"}})~",
     {"query"},
     {.parallel = true}},
    brelm::Handle};
// The default of 6 is likewise what exploreTool uses when limit lies outside 1 to 12.
constexpr brelm::ToolDecl<Store> kLumawebExplore = {
    {"lumaweb_explore",
     brelm::Approval::kReadOnly,
     R"~(PRIMARY code-exploration tool: returns the VERBATIM SOURCE of the symbols matching a question plus their callers/callees, grouped by file. Use to understand or edit code — it returns full sections, not a map.)~",
     R"~({"query":{"type":"string","description":"What to explore / how does X work"},"limit":{"type":"integer","description":"Max seed symbols (default 6)"}})~",
     {"query"},
     {.parallel = true}},
    brelm::Handle};
constexpr brelm::ToolDecl<Store> kLumawebCallees = {
    {"lumaweb_callees",
     brelm::Approval::kReadOnly,
     R"~(Symbols the given symbol calls.)~",
     R"~({"symbol":{"type":"string","description":"Symbol name"},"limit":{"type":"integer","description":"Max results"}})~",
     {"symbol"},
     {.parallel = true}},
    brelm::Handle};
constexpr brelm::ToolDecl<Store> kLumawebImpact = {
    {"lumaweb_impact",
     brelm::Approval::kReadOnly,
     R"~(Transitive callers by level — who is affected if this symbol changes.)~",
     R"~({"symbol":{"type":"string","description":"Symbol name"},"depth":{"type":"integer","description":"Levels (default 3)"}})~",
     {"symbol"},
     {.parallel = true}},
    brelm::Handle};

// Reads the timeout strictly, with 0 for text it does not accept. neuralEmbed takes a timeout of 0
// as "not set" and waits 60 seconds per request.
int EmbedTimeoutSeconds(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return 0;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // Refuses a lone sign, a minus and more than nine digits. Nine digits reach at most 999999999,
  // which fits an int, so the sum below cannot overflow. Leading zeros count as digits too.
  if (i == text.size() || text[0] == '-' || text.size() - i > 9) return 0;
  int v = 0;
  for (std::size_t k = i; k < text.size(); ++k) {
    // One stray character voids the whole value: "+15" gives 15, but "30s" gives 0, not 30.
    if (text[k] < '0' || text[k] > '9') return 0;
    v = v * 10 + (text[k] - '0');
  }
  return v < 1 ? 0 : v;
}

// Reads its settings once, so later changes to the variables do not reach this Store. A variable
// wins over the saved setting, and URL and model are settled separately. The env helper refers to
// d and is used only during this call.
std::shared_ptr<Store> Make(const brelm::Deps& d) {
  auto env = [&d](const char* name) { return std::string(base::TrimSpace(d.env.GetOr(name))); };
  const auth::Creds settings = d.settings->Load();
  auto s = std::make_shared<Store>();
  s->Root = d.root;
  s->OllamaURL = d.model_url;
  s->EmbedModel = env("TOVRANI_LUMAWEB_EMBED_MODEL");
  if (s->EmbedModel.empty()) s->EmbedModel = "nomic-embed-text";
  s->EmbedTimeout = std::chrono::seconds(EmbedTimeoutSeconds(env("TOVRANI_LUMAWEB_EMBED_TIMEOUT")));
  s->EndpointURL = env("TOVRANI_LUMAWEB_EMBED_ENDPOINT");
  if (s->EndpointURL.empty()) s->EndpointURL = std::string(base::TrimSpace(settings.lumaweb_embed_url));
  s->EndpointModel = env("TOVRANI_LUMAWEB_EMBED_ENDPOINT_MODEL");
  if (s->EndpointModel.empty()) s->EndpointModel = std::string(base::TrimSpace(settings.lumaweb_embed_model));
  s->RuntimePref = std::string(base::TrimSpace(settings.lumaweb_embed_runtime));
  s->DataDir = d.settings->DataDir();
  // Without model servers both callbacks stay unset, and resolveEndpoint then passes over the
  // managed embedder.
  if (!d.servers) return s;
  const runtime::local::EmbedHome home{s->DataDir, d.local_models, d.env};
  // The callbacks live in the Store and run after Make has returned, so they capture copies and
  // not d.
  s->Managed = [servers = d.servers, home, fetch = d.provision_embedder] {
    return servers->EnsureEmbedServer(home, fetch);
  };
  s->Running = [servers = d.servers, home] { return servers->EmbedServerRunning(home); };
  // Whether an embedder is already there decides whether the managed one is provisioned.
  if (d.provision_embedder) {
    // A configured endpoint settles the question without a request. Otherwise Ollama is asked for
    // its model list, which can hold up this call until that request's 5-second timeout.
    bool have = !s->EndpointURL.empty() || !installedEmbedder(s->OllamaURL, s->EmbedModel).empty();
    d.servers->PreprovisionEmbedder(home, have);
  }
  return s;
}

}  // namespace tovrani::brelm::tools::lumaweb
