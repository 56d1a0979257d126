#pragma once
// The delegation tools: delegate (one brief), delegate_batch (several briefs, each to a file),
// assemble (fragment files stitched into a template without a model) and delegate_status.
// A delegate call that names tools runs as a scoped, tool-using run that the host supplies.
//
// Every path the tools read or write lies inside the project root with links resolved, and
// every write asks the tool gate as file_write does, before the model runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "brelm/brelm.hpp"
#include "brelm/capability/capability.hpp"
#include "brelm/scopes/scopes.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"
#include "provider/provider.hpp"

namespace tovrani::brelm::tools::delegate {

using Json = base::json::Json;


using ResolveFunc = std::function<base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>>(
    const base::Context& ctx, const std::string& model)>;
using PublishFunc = std::function<void(const std::string& topic, const Json& data)>;
using NumCtxFunc = std::function<int(const base::Context& ctx, const std::string& model)>;

// What a scoped run hands back: the answer (partial when it failed), the token counts, and the
// error text when it failed.
struct ScopedResult {
  std::string Answer;
  std::map<std::string, int64_t> Tokens;
  std::optional<std::string> Error;
};
// (context, run id, system prompt, prompt, model, tool names, maximum rounds).
using ScopedRun = std::function<ScopedResult(
    const base::Context& ctx, const std::string& run_id, const std::string& system, const std::string& prompt,
    const std::string& model, const std::vector<std::string>& tools, int max_rounds)>;

inline constexpr std::string_view kSystemPrompt =
    "You are a delegate worker model operating under an orchestrator. Complete the given task fully and directly. "
    "Output only the requested artifact or answer — no preamble, no meta-commentary. Be correct and thorough.";
inline constexpr std::string_view kScopedSystemPrompt =
    "You are a delegate worker model operating under an orchestrator, with a LIMITED set of tools. Complete the "
    "given task fully and directly using those tools. Look things up rather than guessing — if a tool can tell you "
    "the answer, use it. Never claim you read a file, ran a command, or verified something that you did not "
    "actually do. When done, output only the requested artifact or answer — no preamble, no meta-commentary. If "
    "the task cannot be completed with the tools you have, say exactly what is missing instead of inventing a "
    "result.";

// The largest file the tools read into a prompt or a template: far beyond any tier's budget.
inline constexpr std::size_t kMaxReadBytes = 16u << 20;

class Handler {
 public:
  std::shared_ptr<provider::Provider> Prov;  // used when Resolve is absent
  ResolveFunc Resolve;
  std::string Model;  // the configured delegate model; set before calls start, then via SetModel
  std::string Root;
  PublishFunc Publish;
  NumCtxFunc NumCtx;
  ScopedRun Scoped;
  int MaxRounds = 0;  // 0: 12
  // The gate, default mode and trusted scopes that file_write uses; null gate: every write
  // bubbles up for approval.
  std::shared_ptr<const brelm::Gate> Gate;
  std::string Mode;
  scopes::Lookup Scopes;

  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Never throws; safe from several threads.
  Json Handle(const base::Context& ctx, std::string_view tool, const Json& args);
  void SetRoot(std::string_view dir) { roots_.Set(dir); }
  // The delegate model, read and changed under the handler's lock while calls run.
  std::string CurrentModel() const;
  void SetModel(std::string model);

  // ---- pieces, public for the tests ----
  std::string root() const { return roots_.Resolve(Root); }
  // The path inside the effective root with links resolved, or empty when refused.
  std::string jail(std::string_view path) const;
  // Reads each context file (inside the root) onto out; the refusal when one cannot be used.
  std::optional<Json> appendContextFiles(const std::vector<std::string>& files, std::string& out) const;
  base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> prov(const base::Context& ctx) const;
  capability::Profile profile(const base::Context& ctx, provider::Provider& p) const;

  Json runDelegate(const base::Context& ctx, const std::string& session, const std::string& task,
                   const std::string& context, const std::vector<std::string>& files, const std::string& output,
                   const Json& call_args, std::string_view tool);
  Json runDelegateWithTools(const base::Context& ctx, const std::string& session, const std::string& task,
                            const std::string& context, const std::vector<std::string>& files,
                            const std::string& output, const std::vector<std::string>& tools);
  Json runBatch(const base::Context& ctx, const std::string& session, const Json& args);
  Json runAssemble(const Json& args);
  Json status(const base::Context& ctx);

  // Nothing when the write to resolved (named path by the model) may go ahead, else the answer.
  std::optional<Json> gateWrite(std::string_view tool, const std::string& path, const std::string& resolved,
                                const Json& args) const;

 private:
  void publish(const std::string& topic, const Json& data) const;
  int scopedRounds() const { return MaxRounds > 0 ? MaxRounds : 12; }

  brelm::RootRef roots_;
  std::atomic<int64_t> seq_{0};
  mutable std::shared_mutex model_mu_;
};

// The tool names a delegate may receive: bare names, without delegation, agent and question
// tools, sorted.
std::vector<std::string> stripRecursive(const std::vector<std::string>& tools);
// "text", "text_chars" and "text_truncated" of an answer (none when it is blank).
void delegateTextFields(Json& into, std::string_view answer);
// The text when it has at most n bytes, else its first n bytes and "…".
std::string clip(std::string_view s, std::size_t n);
// ⌈bytes / 4⌉.
int64_t estTokens(std::string_view s);

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kDelegate;
extern const brelm::ToolDecl<Handler> kDelegateBatch;
extern const brelm::ToolDecl<Handler> kAssemble;
extern const brelm::ToolDecl<Handler> kDelegateStatus;
// The host's delegation handler, given the tier's gate when it has none; null when the host gave none.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::delegate
