// The built-in tools as the models see them. The texts are addressed to models and are part of
// the behaviour: change them only on purpose, and update the golden file with them.
#include "inproc/inproc.hpp"

namespace tovrani::inproc {

namespace {

enum Annot { kNone, kReadOnly, kNotDestructive };

struct Def {
  const char* name;
  Annot annot;
  const char* description;
  const char* properties;  // JSON object of the parameters
  std::vector<std::string> required;
};

// cli_exec's wording when the only shell found is cmd.exe.
constexpr const char* kCliExecDegraded =
    R"~(Run a Windows cmd.exe command in the project root (no POSIX shell is installed yet — Settings → Shell can install one, which upgrades this tool to a POSIX shell). Safe commands auto-run; risky/destructive ones require user approval.)~";

const std::vector<Def>& defs() {
  static const std::vector<Def> d = {
    {"lumaweb_index", kNone,
     R"~(Build (or refresh) the code symbol graph for the project — INCREMENTAL: unchanged files are untouched, an unchanged tree is a fast no-op. Returns {status:"started"} immediately and runs in the background; poll lumaweb_status for progress. A home-directory/huge root (>100k files) refuses unless confirm=true.)~",
     R"~({"confirm":{"type":"boolean","description":"Deliberately index a home-directory/huge root (>100k files)"},"wait":{"type":"boolean","description":"Block until the pass finishes instead of returning started"},"scan":{"type":"string","description":"auto (default: stat-only fast check first) | hash (full content walk; catches mtime-preserving edits)"}})~",
     {}},
    {"lumaweb_status", kReadOnly,
     R"~(Symbol-graph stats: files, symbols, call edges, freshness — plus live build progress (phase, files walked) while an index pass runs.)~",
     R"~({})~",
     {}},
    {"lumaweb_search", kReadOnly,
     R"~(Find a CODE SYMBOL (function/class/method) by name or keyword — ranked, cheaper than reading files. For literal text use file_search.)~",
     R"~({"query":{"type":"string","description":"Symbol name or keyword"},"kind":{"type":"string","description":"Filter: function|method|class"},"limit":{"type":"integer","description":"Max results (default 20)"}})~",
     {"query"}},
    {"lumaweb_node", kReadOnly,
     R"~(Details for one symbol: file, line, signature; set code=true to include the source body.)~",
     R"~({"symbol":{"type":"string","description":"Symbol name"},"code":{"type":"boolean","description":"Include source body"}})~",
     {"symbol"}},
    {"lumaweb_callers", kReadOnly,
     R"~(Find symbols that call the given symbol (heuristic edges).)~",
     R"~({"symbol":{"type":"string","description":"Symbol name"},"limit":{"type":"integer","description":"Max results"}})~",
     {"symbol"}},
    {"lumaweb_files", kReadOnly,
     R"~(List indexed files with language and size.)~",
     R"~({"limit":{"type":"integer","description":"Max files (default 50)"}})~",
     {}},
    {"lumaweb_context", kReadOnly,
     R"~(TOKEN-SAVER: retrieve only the code chunks relevant to a task (semantic chunking + retrieval) within a token budget — use this INSTEAD of reading whole files when you need code context.)~",
     R"~({"query":{"type":"string","description":"Task or topic to find capable context for"},"budget_tokens":{"type":"integer","description":"Context budget in tokens (default 2000)"}})~",
     {"query"}},
    {"lumaweb_explore", kReadOnly,
     R"~(PRIMARY code-exploration tool: returns the VERBATIM SOURCE of the symbols matching a question plus their callers/callees, grouped by file. Use to understand or edit code — it returns full sections, not a map.)~",
     R"~({"query":{"type":"string","description":"What to explore / how does X work"},"limit":{"type":"integer","description":"Max seed symbols (default 6)"}})~",
     {"query"}},
    {"web_search", kReadOnly,
     R"~(Search the web and return ranked results with titles, URLs and snippets. Use for questions about current events, versions, prices, or anything outside your training data.)~",
     R"~({"query":{"type":"string","description":"Search query"},"max_results":{"type":"integer","description":"Max results (default 5)"}})~",
     {"query"}},
    {"web_fetch", kReadOnly,
     R"~(Fetch a URL and return its readable text content (scripts/markup stripped).)~",
     R"~({"url":{"type":"string","description":"http(s) URL to fetch"}})~",
     {"url"}},
    {"web_fetch_raw", kReadOnly,
     R"~(Fetch a URL and return the raw body (HTML/JSON as-is, capped).)~",
     R"~({"url":{"type":"string","description":"http(s) URL to fetch"}})~",
     {"url"}},
    {"web_extract", kReadOnly,
     R"~(Fetch a URL and extract structured data: title, description, OpenGraph, links, clean text.)~",
     R"~({"url":{"type":"string","description":"http(s) URL"},"max_chars":{"type":"integer","description":"Max chars of text (default 12000)"}})~",
     {"url"}},
    {"cli_exec", kNone,
     R"~(Run a shell command in the project root. Safe commands auto-run; risky/destructive ones require user approval.)~",
     R"~({"command":{"type":"string","description":"Shell command"},"timeout":{"type":"integer","description":"Seconds (default 30, max 300)"},"working_dir":{"type":"string","description":"Subdir of project root (optional)"}})~",
     {"command"}},
    {"file_read", kReadOnly,
     R"~(Read a text file inside the project (optionally a line range). Returns numbered lines.)~",
     R"~({"path":{"type":"string","description":"Path relative to project root"},"start_line":{"type":"integer","description":"1-based first line"},"end_line":{"type":"integer","description":"1-based last line"}})~",
     {"path"}},
    {"file_search", kReadOnly,
     R"~(Find WHERE literal text or a regex appears (ripgrep). Returns path:line matches — this is the tool for locating an exact edit site. Set context_lines to see the surrounding code in the same call. (To understand HOW code works or what calls what, use the lumaweb_* tools instead.))~",
     R"~({"query":{"type":"string","description":"Text or regex"},"path":{"type":"string","description":"Subdir to search"},"glob":{"type":"string","description":"Filename glob"},"is_regex":{"type":"boolean","description":"Treat query as regex"},"context_lines":{"type":"integer","description":"Lines of context around each match (max 20)"}})~",
     {"query"}},
    {"file_write", kNone,
     R"~(Create, overwrite, or append a text file inside the project (returns a diff; mutation-gated).)~",
     R"~({"path":{"type":"string","description":"Path relative to project root"},"content":{"type":"string","description":"Full content or text to append"},"mode":{"type":"string","description":"overwrite|append|create (default overwrite)"}})~",
     {"path", "content"}},
    {"file_edit", kNone,
     R"~(Replace text in a file. Quote old_string verbatim from a file_read — it must match uniquely unless replace_all. Pass `edits` to make SEVERAL replacements in one call (applied in order, all-or-nothing, one approval). Returns a diff; mutation-gated.)~",
     R"~({"path":{"type":"string","description":"Path relative to project root"},"old_string":{"type":"string","description":"Exact text to replace (single-edit form)"},"new_string":{"type":"string","description":"Replacement (single-edit form)"},"replace_all":{"type":"boolean","description":"Replace every occurrence"},"edits":{"type":"array","items":{"type":"object"},"description":"Several edits at once: [{old_string, new_string, replace_all?}] — preferred over repeated file_edit calls"}})~",
     {"path"}},
    {"patch_apply", kNone,
     R"~(Apply a unified diff to the project (git apply / patch). Mutation-gated.)~",
     R"~({"patch":{"type":"string","description":"Unified diff text"}})~",
     {"patch"}},
    {"test_run", kNone,
     R"~(Run a test command in the project (e.g. 'go test ./...'). Mutation-gated. Returns pass/fail + output tail.)~",
     R"~({"command":{"type":"string","description":"Test command"},"timeout":{"type":"integer","description":"Seconds (default 300)"}})~",
     {"command"}},
    {"git_op", kNone,
     R"~(Run a git operation. Read ops (status/diff/log/show) auto-run; mutations are gated.)~",
     R"~({"op":{"type":"string","description":"git subcommand"},"args":{"type":"string","description":"Extra arguments"}})~",
     {"op"}},
    {"lumaweb_callees", kReadOnly,
     R"~(Symbols the given symbol calls.)~",
     R"~({"symbol":{"type":"string","description":"Symbol name"},"limit":{"type":"integer","description":"Max results"}})~",
     {"symbol"}},
    {"lumaweb_impact", kReadOnly,
     R"~(Transitive callers by level — who is affected if this symbol changes.)~",
     R"~({"symbol":{"type":"string","description":"Symbol name"},"depth":{"type":"integer","description":"Levels (default 3)"}})~",
     {"symbol"}},
    {"skill_list", kReadOnly,
     R"~(List available skill documents (instruction guides) you can load.)~",
     R"~({"filter":{"type":"string","description":"Keyword filter (optional)"}})~",
     {}},
    {"skill_load", kReadOnly,
     R"~(Load a skill document into your context to guide the current task.)~",
     R"~({"name":{"type":"string","description":"Skill name"}})~",
     {"name"}},
    {"remember", kNotDestructive,
     R"~(Record ONE short, durable rule you learned doing this task — not the answer, the rule. kind="guideline" for something that worked, "guardrail" for something to avoid. It is kept only if this run finishes cleanly, and the user can edit or delete it. Use it sparingly: a handful of good rules beats a list nobody reads.)~",
     R"~({"text":{"type":"string","description":"The rule, in one sentence (max 240 chars)"},"kind":{"type":"string","description":"guideline (it worked) or guardrail (avoid it)"}})~",
     {"text"}},
    {"time_now", kReadOnly,
     R"~(The CURRENT date and time on the machine running Tovrani. Call this before any task where 'today', 'now', 'recent' or 'latest' matters — your training data is older than today, and a confident wrong date silently poisons everything built on it. Returns the zone used and where that zone came from.)~",
     R"~({"timezone":{"type":"string","description":"IANA zone (optional, e.g. America/Vancouver). Omitted = this vaulet's own schedule zone, else the host's."}})~",
     {}},
    {"todo", kNone,
     R"~(Your progress ledger for a multi-step task. Call with no arguments to READ what is left; pass todos to write it. Mark each item completed as soon as it is done — completed items are dropped from your prompt so you never redo finished work.)~",
     R"~({"todos":{"type":"array","items":{"type":"object"},"description":"Steps: [{id, title, status: pending|in_progress|completed|cancelled}]"},"merge":{"type":"boolean","description":"true = update the listed ids only; false/omitted = replace the whole list"}})~",
     {}},
    {"agent_cards", kNone,
     R"~(Hand MULTI-STEP work to a SWARM of agents. To add ONE card use action="add_card" with flat fields (title, body, role, persona, tools) — call it again for the next card; that is the easiest and most reliable way. Break the task into CARDS — each with a role, a self-contained body, and only the tools that card needs — and each card is RUN FOR YOU by its own agent: you do not do the work yourself and you do not report it. Cards with no parents run in parallel; a card starts when its parents are done, and it is given their results, so later cards build on earlier ones. Give a card agent_cards in its tools if it may need to hand work onward (it can never grant a tool it does not hold itself), or tovrani_agent to route it to a standing agent the user already configured. Cards are matched against the LIBRARY of agents that verifiably succeeded before and reused automatically (proven persona, frozen tools). Use action=ready to see what is still outstanding. Actions: propose | ready | complete (only for a card nothing is running) | library | library_delete.)~",
     R"~({"action":{"type":"string","description":"add_card (SIMPLEST — one card, flat fields) | propose (several cards at once) | ready | complete | library | library_delete"},"cards":{"type":"array","items":{"type":"object"},"description":"propose: [{title, body (self-contained brief), role, tools:[...], persona? (new agents), parents?:[indices], tovrani_agent? (use a standing agent), model?}]"},"title":{"type":"string","description":"add_card: what the card is called"},"body":{"type":"string","description":"add_card: the self-contained brief for the agent that will run it"},"role":{"type":"string","description":"add_card: the worker's role, e.g. \"Researcher\""},"persona":{"type":"string","description":"add_card: how that worker should behave"},"tools":{"type":"string","description":"add_card: the tools this card needs — a comma list like \"file_read, file_write\", or \"none\""},"namespace":{"type":"string","description":"Library namespace (vaulet name; default 'session') — supplied for you inside a swarm"},"card_id":{"type":"string","description":"complete: the card being reported"},"success":{"type":"boolean","description":"complete: did it verifiably succeed"},"result":{"type":"string","description":"complete: the outcome summary"},"evidence":{"type":"string","description":"complete: WHAT verified it (test run, review verdict) — required on success"},"id":{"type":"string","description":"library_delete: the library agent id"},"limit":{"type":"integer","description":"library: max rows (default 50)"}})~",
     {"action"}},
    {"vision_analyze", kReadOnly,
     R"~(Analyze an image with a vision model. Accepts http(s) URL, project-relative file path, or data URL.)~",
     R"~({"url":{"type":"string","description":"Image source"},"prompt":{"type":"string","description":"What to analyze (optional)"},"max_tokens":{"type":"integer","description":"Response budget (default 500)"}})~",
     {"url"}},
    {"delegate", kNone,
     R"~(Offload ONE small self-contained task to the free local delegate model. Use context_files (paths) instead of pasting content; set output_file for artifacts (content goes to disk, you get stats+quality+excerpt). Quality-gated; oversized tasks refused.)~",
     R"~({"task":{"type":"string","description":"Complete standalone brief (numbered STEPS work best)"},"context":{"type":"string","description":"Small inline context (optional)"},"context_files":{"type":"array","items":{"type":"string"},"description":"Project-relative files read directly into the delegate's prompt"},"output_file":{"type":"string","description":"Project-relative path to write the output (on quality PASS)"},"tools":{"type":"array","items":{"type":"string"},"description":"Give the delegate its OWN scoped toolbelt (e.g. [\"file_read\",\"file_search\",\"file_write\"]) so it can look things up and write results itself instead of you pre-reading everything for it. It runs a real tool loop, bounded and least-privilege; it can never delegate again or ask the user."}})~",
     {"task"}},
    {"delegate_batch", kNone,
     R"~(Run MULTIPLE delegate briefs in ONE call (each item MUST have output_file). Batch everything independent — never one delegate call per turn.)~",
     R"~({"items":{"type":"array","items":{"type":"object"},"description":"Briefs: {task, output_file, context?, context_files?}"}})~",
     {"items"}},
    {"assemble", kNone,
     R"~(Deterministically stitch fragment files into a template ({{KEY}} placeholders) and write output_file — zero tokens, one call. Use instead of manual assembly.)~",
     R"~({"template_file":{"type":"string","description":"Template with {{KEY}} placeholders"},"output_file":{"type":"string","description":"Where to write"},"replacements":{"type":"object","additionalProperties":{"type":"string"},"description":"KEY -> fragment file path"}})~",
     {"template_file", "output_file", "replacements"}},
    {"delegate_status", kNone,
     R"~(Delegate model, tier and per-call limits.)~",
     R"~({})~",
     {}},
    {"session_recall", kReadOnly,
     R"~(Search THIS conversation's earlier turns and pull back only the ones you need. Use it when you need a detail from earlier that is no longer in your context — a decision, a name, a number, a constraint the user gave. Cheaper than re-reading the transcript, and it is the ONLY way to reach turns that the rolling summary has already compressed. (For CODE, use the lumaweb_* tools — this searches the conversation.))~",
     R"~({"query":{"type":"string","description":"Topic or terms to find in this conversation"},"limit":{"type":"integer","description":"Max messages to return (default 6)"}})~",
     {"query"}},
    {"ask_user", kReadOnly,
     R"~(Ask the USER a multiple-choice question and BLOCK until they answer. Use when the task has a real fork you cannot settle from the code or the request — a missing requirement, an ambiguous target, a destructive-vs-safe choice. Prefer this over guessing, and over asking in prose (which ends your turn). Do not use it for things you can just look up.)~",
     R"~({"questions":{"type":"array","description":"1–4 questions, answered together","items":{"type":"object","required":["question"],"properties":{"header":{"type":"string","description":"Short chip label, ≤24 chars (e.g. 'Round cap')"},"question":{"type":"string","description":"The full question"},"multi_select":{"type":"boolean","description":"Allow selecting several options"},"options":{"type":"array","description":"2–4 choices","items":{"type":"object","properties":{"label":{"type":"string","description":"Short choice text"},"description":{"type":"string","description":"What picking this means / the trade-off"}}}}}}}})~",
     {"questions"}},
  };
  return d;
}

}  // namespace

mcpclient::ToolSchema schema(std::string name, std::string description, const Json& properties,
                             const std::vector<std::string>& required) {
  Json s = {{"type", "object"}, {"properties", properties.is_object() ? properties : Json::object()}};
  if (!required.empty()) s["required"] = required;
  return mcpclient::ToolSchema{std::move(name), std::move(description), base::json::Marshal(s), std::nullopt};
}

std::vector<mcpclient::ToolSchema> Schemas(bool degraded) {
  std::vector<mcpclient::ToolSchema> out;
  out.reserve(defs().size());
  for (const auto& d : defs()) {
    std::string description = d.description;
    if (degraded && std::string_view(d.name) == "cli_exec") description = kCliExecDegraded;
    auto t = schema(d.name, std::move(description), Json::parse(d.properties), d.required);
    if (d.annot == kReadOnly) {
      t.Annotations = mcpclient::ToolAnnotations{.ReadOnlyHint = true, .DestructiveHint = false};
    } else if (d.annot == kNotDestructive) {
      t.Annotations = mcpclient::ToolAnnotations{.ReadOnlyHint = false, .DestructiveHint = false};
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tovrani::inproc
