// The file tools as the models see them. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/fileops/fileops.hpp"

namespace tovrani::brelm::tools::fileops {

// A namespace-scope constexpr has internal linkage by default; the extern declarations in
// fileops.hpp are what make these tables visible to other sources, so that include must stay. The
// schema text holds the properties map alone, with no enclosing object type.
constexpr brelm::ToolDecl<Handler> kFileRead = {
    {"file_read",
     brelm::Approval::kReadOnly,
     R"~(Read a text file inside the project (optionally a line range). Returns numbered lines.)~",
     R"~({"path":{"type":"string","description":"Path relative to project root"},"start_line":{"type":"integer","description":"1-based first line"},"end_line":{"type":"integer","description":"1-based last line"}})~",
     {"path"},
     {.parallel = true}},
    brelm::Handle};
// The ~ in the raw string delimiter is needed: the schema contains (max 20) followed by a quote,
// which would end a plain raw string there. Only this tool and file_read are marked parallel, and
// both are read-only.
constexpr brelm::ToolDecl<Handler> kFileSearch = {
    {"file_search",
     brelm::Approval::kReadOnly,
     R"~(Find WHERE literal text or a regex appears (ripgrep). Returns path:line matches — this is the tool for locating an exact edit site. Set context_lines to see the surrounding code in the same call. (To understand HOW code works or what calls what, use the lumaweb_* tools instead.))~",
     R"~({"query":{"type":"string","description":"Text or regex"},"path":{"type":"string","description":"Subdir to search"},"glob":{"type":"string","description":"Filename glob"},"is_regex":{"type":"boolean","description":"Treat query as regex"},"context_lines":{"type":"integer","description":"Lines of context around each match (max 20)"}})~",
     {"query"},
     {.parallel = true}},
    brelm::Handle};
// The file_diff flag is set on the write, edit and patch tools, the same three for which
// previewFileChanges builds a preview. Keep the two in step.
constexpr brelm::ToolDecl<Handler> kFileWrite = {
    {"file_write",
     brelm::Approval::kMayChange,
     R"~(Create, overwrite, or append a text file inside the project (returns a diff; mutation-gated).)~",
     R"~({"path":{"type":"string","description":"Path relative to project root"},"content":{"type":"string","description":"Full content or text to append"},"mode":{"type":"string","description":"overwrite|append|create (default overwrite)"}})~",
     {"path", "content"},
     {.file_diff = true}},
    brelm::Handle};
// Only path is listed after the schema because a call has two forms: old_string with new_string,
// or the edits array. Listing either form's keys would shut out the other.
constexpr brelm::ToolDecl<Handler> kFileEdit = {
    {"file_edit",
     brelm::Approval::kMayChange,
     R"~(Replace text in a file. Quote old_string verbatim from a file_read — it must match uniquely unless replace_all. Pass `edits` to make SEVERAL replacements in one call (applied in order, all-or-nothing, one approval). Returns a diff; mutation-gated.)~",
     R"~({"path":{"type":"string","description":"Path relative to project root"},"old_string":{"type":"string","description":"Exact text to replace (single-edit form)"},"new_string":{"type":"string","description":"Replacement (single-edit form)"},"replace_all":{"type":"boolean","description":"Replace every occurrence"},"edits":{"type":"array","items":{"type":"object"},"description":"Several edits at once: [{old_string, new_string, replace_all?}] — preferred over repeated file_edit calls"}})~",
     {"path"},
     {.file_diff = true}},
    brelm::Handle};
// There is no path argument here: the files to change are named inside the patch text itself.
constexpr brelm::ToolDecl<Handler> kPatchApply = {
    {"patch_apply",
     brelm::Approval::kMayChange,
     R"~(Apply a unified diff to the project (git apply / patch). Mutation-gated.)~",
     R"~({"patch":{"type":"string","description":"Unified diff text"}})~",
     {"patch"},
     {.file_diff = true}},
    brelm::Handle};
// The default of 300 seconds in the text repeats kTestSecondsDefault by hand, so a change to the
// constant must be made here too.
constexpr brelm::ToolDecl<Handler> kTestRun = {
    {"test_run",
     brelm::Approval::kMayChange,
     R"~(Run a test command in the project (e.g. 'go test ./...'). Mutation-gated. Returns pass/fail + output tail.)~",
     R"~({"command":{"type":"string","description":"Test command"},"timeout":{"type":"integer","description":"Seconds (default 300)"}})~",
     {"command"},
     {}},
    brelm::Handle};
// One name covers both reads and mutations, so the declaration carries the stricter kMayChange;
// gitOpIsRead tells them apart for each call from op and args.
constexpr brelm::ToolDecl<Handler> kGitOp = {
    {"git_op",
     brelm::Approval::kMayChange,
     R"~(Run a git operation. Read ops (status/diff/log/show) auto-run; mutations are gated.)~",
     R"~({"op":{"type":"string","description":"git subcommand"},"args":{"type":"string","description":"Extra arguments"}})~",
     {"op"},
     {}},
    brelm::Handle};

// Handler cannot be copied, so it is built in place and its public fields are filled before anyone
// shares it. Mode, Second and StartLimit keep their defaults. A null gate is passed on as it is,
// since Handler gives null a meaning of its own.
std::shared_ptr<Handler> Make(const brelm::Deps& d) {
  auto h = std::make_shared<Handler>();
  h->Root = d.root;
  h->Gate = d.gate;
  h->Path = d.tool_path;
  // Handler already made a Shells of its own; assigning a null one would discard it and leave
  // test_run without a shell.
  if (d.shells) h->Shells = d.shells;
  h->TrustedReadRoots = d.trusted_read_roots;
  h->Scopes = d.scopes;
  return h;
}

}  // namespace tovrani::brelm::tools::fileops
