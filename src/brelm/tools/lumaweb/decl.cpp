// The code-graph tools as the models see them. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/lumaweb/decl.hpp"

namespace tovrani::brelm::tools::lumaweb {

constexpr brelm::ToolDecl<Store> kLumawebIndex = {
    {"lumaweb_index",
     brelm::Approval::kMayChange,
     R"~(Build (or refresh) the code symbol graph for the project — INCREMENTAL: unchanged files are untouched, an unchanged tree is a fast no-op. Returns {status:"started"} immediately and runs in the background; poll lumaweb_status for progress. A home-directory/huge root (>100k files) refuses unless confirm=true.)~",
     R"~({"confirm":{"type":"boolean","description":"Deliberately index a home-directory/huge root (>100k files)"},"wait":{"type":"boolean","description":"Block until the pass finishes instead of returning started"},"scan":{"type":"string","description":"auto (default: stat-only fast check first) | hash (full content walk; catches mtime-preserving edits)"}})~",
     {},
     {}},
    brelm::Handle};
constexpr brelm::ToolDecl<Store> kLumawebStatus = {
    {"lumaweb_status",
     brelm::Approval::kReadOnly,
     R"~(Symbol-graph stats: files, symbols, call edges, freshness — plus live build progress (phase, files walked) while an index pass runs.)~",
     R"~({})~",
     {},
     {.parallel = true}},
    brelm::Handle};
constexpr brelm::ToolDecl<Store> kLumawebSearch = {
    {"lumaweb_search",
     brelm::Approval::kReadOnly,
     R"~(Find a CODE SYMBOL (function/class/method) by name or keyword — ranked, cheaper than reading files. For literal text use file_search.)~",
     R"~({"query":{"type":"string","description":"Symbol name or keyword"},"kind":{"type":"string","description":"Filter: function|method|class"},"limit":{"type":"integer","description":"Max results (default 20)"}})~",
     {"query"},
     {.parallel = true}},
    brelm::Handle};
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
constexpr brelm::ToolDecl<Store> kLumawebContext = {
    {"lumaweb_context",
     brelm::Approval::kReadOnly,
     R"~(TOKEN-SAVER: retrieve only the code chunks relevant to a task (semantic chunking + retrieval) within a token budget — use this INSTEAD of reading whole files when you need code context.)~",
     R"~({"query":{"type":"string","description":"Task or topic to find capable context for"},"budget_tokens":{"type":"integer","description":"Context budget in tokens (default 2000)"}})~",
     {"query"},
     {.parallel = true}},
    brelm::Handle};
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

}  // namespace tovrani::brelm::tools::lumaweb
