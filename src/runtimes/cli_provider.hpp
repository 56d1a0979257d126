#pragma once
// A command-line coding agent (Claude Code, Codex) standing in for a model: its turns run on the
// agent runtimes, whose events become the provider callbacks and the final response.
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.hpp"
#include "runtime/cli/cli.hpp"

namespace tovrani::runtimes {

// "sandbox" 0, "auto" 2, "full" 3, anything else ("ask", "") 1; trimmed and lower-cased first.
int approvalRank(std::string_view mode);

// The approval mode of one turn: the requested one (the configured one when blank), never above
// the pinned mode. The chosen text is returned unchanged.
std::string resolveTurnApproval(const std::string& pinned, const std::string& requested, const std::string& configured);

class cliProvider final : public provider::Provider, public provider::NativeHandoffExporter {
 public:
  std::string kind;  // "claude" or "codex"
  runtime::cli::Config cfg;
  std::string pinnedApproval;

  cliProvider() = default;
  cliProvider(std::string kind_, runtime::cli::Config cfg_, std::string pinned)
      : kind(std::move(kind_)), cfg(std::move(cfg_)), pinnedApproval(std::move(pinned)) {}

  base::Result<provider::ChatResponse> Chat(const base::Context& ctx, const std::string& model,
                                            const std::vector<provider::Message>& messages,
                                            const std::vector<provider::ToolDef>& tools,
                                            provider::ChatOptions opts) override;
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context& ctx) override;
  base::Result<std::string> ExportNativeHandoff(const base::Context& ctx, const std::string& native_session_id,
                                                const std::vector<provider::Message>& messages) override;
};

}  // namespace tovrani::runtimes
