// The coding-agent CLI services the web server calls, adapted from the packages that provide
// them (the web server links none of those packages).
#include "base/gofmt.hpp"
#include "clicaps/clicaps.hpp"
#include "climodels/climodels.hpp"
#include "live/runtime_settings.hpp"
#include "mcp/register.hpp"
#include "runtime/cli/codex.hpp"

namespace tovrani::cmd {
namespace {

// The toLive overloads are picked by argument type and copy field by field, so a field added to a
// live type stays at its default until it is also named here. The designated initializers must
// keep the order in which the live type declares its fields.
live::InstallResult toLive(const mcp::InstallResult& r) {
  return {.provider = r.Provider,
          .status = r.Status,
          .method = r.Method,
          .path = r.Path,
          .docs_url = r.DocsURL,
          .detail = r.Detail,
          .error = r.Error};
}

live::Effort toLive(const clicaps::Effort& e) {
  // levels starts empty and is filled by the loop below. A probe time equal to the default
  // SysTime{} becomes an empty string instead of a formatted date.
  live::Effort out{.provider = e.Provider,
                   .model = e.Model,
                   .source = e.Source,
                   .levels = {},
                   .default_level = e.Default,
                   .binary_id = e.BinaryID,
                   .version = e.Version,
                   .probe_error = e.ProbeError,
                   .probed_at = e.ProbedAt == base::SysTime{} ? "" : base::FormatRFC3339Nano(e.ProbedAt)};
  for (const auto& l : e.Levels) out.levels.push_back({l.Name, l.Description});
  return out;
}

live::ProbeResult toLive(const runtime::cli::ProbeResult& p) {
  return {.kind = p.Kind,
          .available = p.Available,
          .called = p.Called,
          .succeeded = p.Succeeded,
          .tools_seen = p.ToolsSeen,
          .detail = p.Detail,
          .error = p.Error,
          .server_status = p.ServerStatus,
          .unknown = p.Unknown,
          .tools_listed = p.ToolsListed};
}

}  // namespace

void FillCLIServices(live::AgentServices& agents) {
  // The user's own CLIs, found on the program's search path, and their configuration in the
  // process's home folder.
  const mcp::Places at;
  // The Places value is captured by copy because these callbacks outlive this function's local
  // variable.
  agents.Register = [at](const base::Context& ctx, const std::string& p) { return toLive(mcp::Register(ctx, at, p)); };
  agents.Unregister = [at](const base::Context& ctx, const std::string& p) {
    return toLive(mcp::Unregister(ctx, at, p));
  };
  agents.Status = [at](const base::Context& ctx, const std::string& p) { return toLive(mcp::Status(ctx, at, p)); };
  agents.Probe = [](const base::Context& ctx, const std::string& agent, const runtime::cli::Config& cfg,
                    std::chrono::milliseconds limit) { return toLive(runtime::cli::Probe(ctx, agent, cfg, limit)); };
  agents.EffortLookup = [](const base::Context& ctx, const std::string& agent, const std::string& model) {
    // The effort is converted and returned even when err is set, so the caller has to look at the
    // status as well.
    auto [e, err] = clicaps::Lookup(ctx, toolpath::Process(), agent, model);
    return std::pair<live::Effort, base::Status>{toLive(e), err};
  };
  agents.Available = [](const std::string& agent) {
    std::vector<live::CLIModel> out;
    // Handed over as a callable, so building it asks Codex nothing. Available's signature carries
    // no context, hence the background one: a caller cannot cancel this query. A failed listing
    // gives an empty list, not an error.
    auto codex_list = [] {
      std::vector<climodels::CLIModel> rows;
      auto listed = clicaps::CodexModelList(base::Context::Background(), toolpath::Process());
      if (!listed) return rows;
      // Filled by position: ID, label, then levels, so the order must match the fields of
      // climodels::CLIModel.
      for (auto& m : *listed) rows.push_back({m.ID, m.Label, m.Levels});
      return rows;
    };
    for (const auto& m : climodels::Available(base::env::Vars{}, agent, codex_list))
      out.push_back({m.ID, m.Label, m.ThinkingLevels});
    return out;
  };
}

}  // namespace tovrani::cmd
