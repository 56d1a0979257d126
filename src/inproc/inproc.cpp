/*
 * Fills the gaps in the host's record, sets up the tool search path and the shell from the
 * settings, then gathers the schemas and one bound call per registered tool behind a dispatcher
 * that looks a call up by name. The steps depend on this order: configuring dereferences the
 * shells that completing supplies, and the schemas ask the shell whether it is degraded, which
 * needs the configured one. Separately, it adapts the file previews, the change extraction and the
 * scope parser to the plain callbacks a coding-agent runtime takes.
 */
#include "inproc/inproc.hpp"

#include <set>

#include <fmt/format.h>

#include "approvals/approvals.hpp"
#include "auth/auth.hpp"
#include "base/gofmt.hpp"
#include "brelm/scopes/scopes.hpp"
#include "brelm/tools/fileops/fileops.hpp"
#include "brelm/tools/todo/todo.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/servers.hpp"
#include "runtimes/peers.hpp"
#include "shellx/shellx.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::inproc {

namespace {

Json notAvailable(std::string_view tool) { return brelm::Err(fmt::format("{} is not available in this build", tool)); }

// The host's record with the service's own parts where it gave none; those parts are shared by
// every package (the file and shell tools run in one shell).
Deps completed(const Deps& host) {
  // The parts made below go into this copy, so the host's own record keeps its empty fields and a
  // second build from it makes new parts.
  Deps d = host;
  if (!d.local_models) {
    const auth::Creds creds = d.settings->Load();
    d.local_models = std::make_shared<const runtime::local::Configured>(creds.llama_server_bin, creds.llama_model);
  }
  if (!d.shells) d.shells = std::make_shared<shellx::Shells>();
  if (!d.peers) d.peers = std::make_shared<runtimes::Peers>();
  if (!d.servers) d.servers = std::make_shared<runtime::local::Servers>();
  if (!d.todos) d.todos = brelm::tools::todo::NewStore();
  // Set unconditionally, so a list the host gave is replaced. The names are taken once here and
  // each call returns a copy of them.
  d.parent_tools = [parents = ParentToolNames()] { return parents; };
  return d;
}

// The tool search path and the shell, as the settings say now.
void configure(const Deps& d) {
  const auth::Creds settings = d.settings->Load();
  toolpath::Search& tool_path = toolpath::OrProcess(d.tool_path);
  // An unset login-shell choice counts as yes; an explicit false is kept.
  tool_path.Configure(settings.toolchain_paths, settings.tool_path_inherit_login_shell.value_or(true));
  tool_path.Startup();
  d.shells->Configure(shellx::Options{.DataDir = d.settings->DataDir(),
                                      .BashPath = settings.windows_bash_path,
                                      .FetchURL = settings.windows_gitfetch_url,
                                      .FetchSHA256 = settings.windows_gitfetch_sha256,
                                      .Env = d.env,
                                      .ToolPath = d.tool_path});
}

}  // namespace

runtime::cli::FileViews CLIFileViews() {
  runtime::cli::FileViews v;
  v.Preview = [](std::string_view root, std::string_view tool, const Json& args) {
    return brelm::tools::fileops::PreviewFileChanges(root, tool, args);
  };
  v.Changes = [](std::string_view tool, const Json& args) {
    std::vector<runtime::cli::FileChange> out;
    for (auto& c : approvals::ExtractFileChanges(tool, args)) {
      out.push_back({std::move(c.Path), std::move(c.Kind), std::move(c.Diff)});
    }
    return out;
  };
  v.WritableRoots = [](const std::vector<std::string>& scopes) {
    namespace sc = brelm::scopes;
    // The set drops repeated folders and gives the result in sorted order, whatever the order of
    // the scopes.
    std::set<std::string> roots;
    for (const auto& text : scopes) {
      auto s = sc::Parse(text, "session");
      // Text that does not parse is skipped without an error, as are other kinds of scope and
      // read-only paths.
      if (s && s->Kind == sc::kPath && s->Access == sc::kRW) roots.insert(s->Value);
    }
    return std::vector<std::string>(roots.begin(), roots.end());
  };
  return v;
}

std::string ToolspillRoot(const std::string& data_dir) { return data_dir + "/toolspill"; }

std::vector<std::string> ParentToolNames() {
  std::vector<std::string> out;
  for (const auto& r : Registered()) {
    if (!r.info->hints.hands_off) out.emplace_back(r.info->name);
  }
  return out;
}

std::shared_ptr<Service> Brelm(const Deps& deps) {
  const Deps d = completed(deps);
  configure(d);
  auto svc = std::make_shared<Service>();
  // Has to follow configure, since the shell's state selects the wording of the shell tool.
  svc->Tools = Schemas(d.shells->Degraded());
  // Each package's handler is made once, at its first tool; the dispatcher holds the bound calls,
  // not the service, so the service may go first.
  auto by_name = std::make_shared<std::map<std::string, Handler, std::less<>>>();
  for (const auto& r : Registered()) {
    brelm::Tool t = r.bind(d, svc->Made);
    by_name->emplace(t.info->name, std::move(t.call));
  }
  svc->Handler = [by_name](const base::Context& ctx, const std::string& tool, const Json& args) -> Json {
    auto it = by_name->find(tool);
    // A name nobody registered and a registered tool whose package gave no call are different
    // errors; the name is quoted here because it comes from the caller.
    if (it == by_name->end()) return brelm::Err("unknown ring-0 tool " + base::QuoteGo(tool));
    return it->second ? it->second(ctx, tool, args) : notAvailable(tool);
  };
  return svc;
}

}  // namespace tovrani::inproc
