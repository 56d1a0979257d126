#pragma once
// The file tools a model uses on the user's project: file_read, file_search, file_write,
// file_edit, patch_apply, test_run and git_op, served by one Handler.
//
// Mutations ask the tool gate unless a trusted scope clears them; reads outside the project
// root have their own approval step; an edit is refused when the file changed on disk since
// this Handler last read or wrote it (its own stamp table).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/limit.hpp"
#include "brelm/brelm.hpp"
#include "brelm/scopes/scopes.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"
#include "brelm/tools/fileops/match.hpp"
#include "procgroup/process.hpp"
#include "shellx/shellx.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::brelm::tools::fileops {

using Json = base::json::Json;
using Duration = std::chrono::steady_clock::duration;

// The package's tool-name set.
const std::set<std::string, std::less<>>& ToolNames();

inline constexpr std::size_t kReadCap = 200000;   // bytes of text a file_read shows
inline constexpr std::size_t kSearchCap = 200;    // entries a file_search returns
inline constexpr std::size_t kOutputCap = 20000;  // bytes of each output a program's result keeps
inline constexpr int kPatchSeconds = 60;
inline constexpr int kGitSeconds = 120;
inline constexpr int kTestSecondsDefault = 300;
inline constexpr int kTestSecondsMax = 1800;

class Handler {
 public:
  std::string Root;                           // the project root given at build time
  std::shared_ptr<const brelm::Gate> Gate;    // null: every gated call bubbles up for approval
  std::string Mode;                           // approval mode when a call names none
  std::vector<std::string> TrustedReadRoots;  // folders outside the root readable without asking
  scopes::Lookup Scopes;                      // the session's trusted scopes; null: none
  // How long one second of a program's time limit lasts; tests shorten it.
  Duration Second = std::chrono::seconds(1);
  // Starts each program's time limit; null: a timer. Tests end the limit on an event of their own.
  base::LimitFunc StartLimit;
  // Where rg, git and patch are found and the environment they get; null: the program's own.
  std::shared_ptr<toolpath::Search> Path;
  // The shell test_run runs its command in: the builder's (the engine's), else one of its own.
  std::shared_ptr<shellx::Shells> Shells = std::make_shared<shellx::Shells>();

  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The only entry point; never throws, safe from several threads. The programs a call starts
  // (tests, git, patch) end with ctx.
  Json Handle(const base::Context& ctx, std::string_view name, const Json& args);
  Json Handle(std::string_view name, const Json& args) { return Handle(base::Context::Background(), name, args); }
  void SetRoot(std::string_view dir) { roots_.Set(dir); }

  // At most one preview {"path", "kind", "diff"} of the change a write, edit or patch would make.
  std::vector<Json> previewFileChanges(std::string_view tool, const Json& args) const;

  // ---- pieces, public for the tests ----
  // The effective project root before it is made absolute.
  std::string root() const { return roots_.Resolve(Root); }
  // The effective root made absolute and cleaned (links not resolved).
  std::string absRoot() const;
  // The resolved path when it lies inside the project root, else empty.
  std::string resolveInRoot(std::string_view path) const;
  // The resolved path when it lies outside the project root, else empty.
  std::string outsideRootPath(std::string_view path) const;
  bool trustedOutsideRead(std::string_view resolved) const;

  struct Writable {
    std::string target;
    std::string label;          // the clearing scope's text, outside the root only
    std::optional<Json> error;  // the answer when the path may not be written
  };
  Writable resolveWritable(std::string_view path, const Json& args) const;

  // The refusal text when the file changed since these tools last read or wrote it, else empty.
  std::string staleness(const std::string& resolved, std::string_view path_arg);
  // Notes the modification time and size of a resolved path the tools just read or wrote.
  void note(const std::string& path);

  Json doRead(const Json& args);
  Json doSearch(const Json& args);
  Json doWrite(const Json& args);
  Json doEdit(const Json& args);
  Json doPatch(const base::Context& ctx, const Json& args);
  Json doTest(const base::Context& ctx, const Json& args);
  Json doGit(const base::Context& ctx, const std::string& op, const std::string& args);

 private:
  scopes::Set scopesFor(const Json& args) const;
  std::string modeFor(const Json& args) const;
  std::optional<scopes::Scope> clearedForWrite(const std::string& path, const Json& args) const;
  std::optional<scopes::Scope> clearedForRead(const std::string& path, const Json& args) const;
  std::string mutationTarget(std::string_view tool, const Json& args) const;
  std::optional<scopes::Scope> scopeClearsMutation(std::string_view tool, const Json& args) const;
  // Allowed, or the tool's answer.
  std::optional<Json> allowOutsideRead(std::string_view tool, const std::string& path, const Json& args) const;
  Json runAfterGate(const base::Context& ctx, std::string_view name, const Json& args);
  const brelm::Gate* gate() const;

  brelm::RootRef roots_;

  struct FileStamp {
    std::chrono::system_clock::time_point mod;
    int64_t size = 0;
  };
  static std::optional<FileStamp> stampOf(const std::string& path);
  // The last modification time and size the tools saw, by resolved path.
  std::mutex stamps_mu_;
  std::map<std::string, FileStamp> stamps_;
};

// A regular file read whole without following a link; nullopt (and the reason) when it cannot be.
std::optional<std::string> readRegular(const std::string& path, std::string* err = nullptr);

// previewFileChanges on a handler that has only this root.
std::vector<Json> PreviewFileChanges(std::string_view root, std::string_view tool, const Json& args);

// ---- the edit list of file_edit ----

struct oneEdit {
  std::string old;
  std::string replacement;
  bool replaceAll = false;
};
// The edits of a call, or the error text.
std::pair<std::vector<oneEdit>, std::string> parseEdits(const Json& args);
struct EditOutcome {
  std::string text;           // the text after every edit
  std::vector<Json> records;  // one per edit: {"replaced"[, "matched_by", "note"]}
  int replaced = 0;
  std::string error;  // non-empty: the call failed and nothing may be written
};
EditOutcome applyEdits(std::string_view text, const std::vector<oneEdit>& edits, std::string_view path);

// ---- running programs ----

// What one output stream keeps: its first or its last `cap` bytes; the rest is drained.
struct Captured {
  std::string out, err;
  int code = 0;
  std::size_t out_total = 0, err_total = 0;  // bytes the program wrote
};
enum class Keep { kHead, kTail };
// Starts the prepared command (its context is replaced by ctx bounded by the time limit, which
// start_limit starts when given), waits for the end, the limit or the end of ctx; then the whole
// process tree is killed. At the limit
// the code is 124 and "\n[timeout]" ends the error output; when ctx ended, 130 and
// "\n[cancelled]". The tree also dies with this process. A start failure gives code 1 and the
// error as error output.
Captured runCapture(const base::Context& ctx, procgroup::Command cmd, Duration limit, Keep keep,
                    std::size_t cap = kOutputCap, const base::LimitFunc& start_limit = nullptr);

// git argument text split at blanks, with '…' and "…" stretches taken literally.
std::pair<std::vector<std::string>, std::string> splitArgs(std::string_view text);
bool dirExists(const std::string& path);
// The test time limit in seconds from the call's "timeout".
int testSeconds(const Json& args);
// Whether git_op with this op and args is a read.
bool gitOpIsRead(std::string_view op, std::string_view args);

// The first n bytes (a character cut in the middle becomes U+FFFD).
std::string clip(std::string_view s, std::size_t n);
// The last n bytes (a character cut in the middle becomes U+FFFD).
std::string tail(std::string_view s, std::size_t n);

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kFileRead;
extern const brelm::ToolDecl<Handler> kFileSearch;
extern const brelm::ToolDecl<Handler> kFileWrite;
extern const brelm::ToolDecl<Handler> kFileEdit;
extern const brelm::ToolDecl<Handler> kPatchApply;
extern const brelm::ToolDecl<Handler> kTestRun;
extern const brelm::ToolDecl<Handler> kGitOp;
// The package's handler, made from the tool tier's record.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::fileops
