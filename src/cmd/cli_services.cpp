// The coding-agent CLI services the web server calls, adapted from the packages that provide
// them (the web server links none of those packages).
#include "live/runtime_settings.hpp"
#include "mcp/register.hpp"

namespace tovrani::cmd {
namespace {

live::InstallResult toLive(const mcp::InstallResult& r) {
  return {.provider = r.Provider,
          .status = r.Status,
          .method = r.Method,
          .path = r.Path,
          .docs_url = r.DocsURL,
          .detail = r.Detail,
          .error = r.Error};
}

}  // namespace

void FillCLIServices(live::AgentServices& agents) {
  agents.Register = [](const base::Context& ctx, const std::string& p) { return toLive(mcp::Register(ctx, p)); };
  agents.Unregister = [](const base::Context& ctx, const std::string& p) { return toLive(mcp::Unregister(ctx, p)); };
  agents.Status = [](const base::Context& ctx, const std::string& p) { return toLive(mcp::Status(ctx, p)); };
}

}  // namespace tovrani::cmd
