#include <string>

#include <fmt/format.h>

#include "base/env.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"
#include "cmd/card_store.hpp"
#include "cmd/cmd.hpp"
#include "cmd/lifecycle.hpp"
#include "cmd/serve.hpp"
#include "live/runtime_settings.hpp"
#include "mcp/mcp.hpp"
#include "mcp/register.hpp"
#include "procgroup/procgroup.hpp"
#include "security/netacl/netacl.hpp"

namespace tovrani::cmd {

void RegisterMCPServersCommand();                   // mcp_servers_cmd.cpp
void RegisterSkillCommand();                        // skill_cmd.cpp
void RegisterMCPServerCommands();                   // mcp_server_cmd.cpp
void RegisterChatCommand();                         // chat_cmd.cpp
void RegisterAgentCommand();                        // agent_cmd.cpp
void RegisterChannelsCommand();                     // channels_cmd.cpp
void RegisterUsageCommand();                        // usage_cmd.cpp
void RegisterTerminalCommands();                    // terminal_cmds.cpp: models, delegate, spawn
void FillCLIServices(live::AgentServices& agents);  // cli_services.cpp
int CmdNodes(const Words& args);                    // nodes_cmd.cpp
Syntax NodesSyntax();                               // nodes_cmd.cpp
int CmdRemote(const Words& args);                   // remote_cmd.cpp
Syntax RemoteSyntax();                              // remote_cmd.cpp

// Every feature command of this build registers here with one line; a command registered
// here replaces its "not available" placeholder. Hidden start-up hooks are wired here too.
void RegisterFeatureCommands() {
  RegisterVersionCommand();
  RegisterSkillCommand();
  RegisterCommand("engine", CmdEngine, EngineSyntax());
  // update: the release check and the install of the published build; it answers an unknown
  // word itself (status 2).
  RegisterCommand("update", CmdUpdate, OwnWords());
  // uninstall: removes what the program put on this machine, its MCP registrations included; it
  // fails on an unknown word itself.
  auto unregister = [](const base::Context& ctx, const std::string& cli) {
    return mcp::Unregister(ctx, mcp::Places{}, cli).Status;
  };
  RegisterCommand(
      "uninstall", [deps = UninstallDeps(unregister)](const Words& args) { return RunUninstall(args, deps); },
      OwnWords());
  RegisterChatCommand();
  RegisterAgentCommand();
  RegisterUsageCommand();
  RegisterTerminalCommands();
  // channels list|setup|pending|approved|approve|revoke|groups|allow-group|deny-group.
  RegisterChannelsCommand();
  // nodes status|verify|token|models|ask and remote [on|off]: cluster access from the terminal.
  RegisterCommand("nodes", CmdNodes, NodesSyntax());
  RegisterCommand("remote", CmdRemote, RemoteSyntax());

  // mcp add|add-json|list|remove|enable|disable: the user's own MCP servers.
  RegisterMCPServersCommand();
  // mcp alone, mcp health, mcp smoke: the program's own MCP server and its self-checks.
  RegisterMCPServerCommands();

  // serve (with its options, applied before the settings migration), start, stop, status, doctor.
  // lumaweb / lw: the code graph of one folder, without the engine.
  // Its words are read by the code graph's own parser.
  for (const char* word : {"lumaweb", "lw"}) RegisterCommand(word, brelm::tools::lumaweb::RunCLI, OwnWords());

  // The web server's MCP self-test runs this program's own MCP server check.
  ServeDeps serve;
  // serve makes sure an embedding model exists.
  serve.embed_warm_up = [](const base::Context& ctx, const std::string& model_url) {
    (void)brelm::tools::lumaweb::EnsureEmbedModel(model_url, ctx);
  };
  live::AgentServices& agents = serve.agents;
  serve.mcp_health = [](const base::Context& ctx, const std::string& exe, const std::vector<std::string>& extra_env) {
    const mcp::HealthResult r = mcp::Health(ctx, exe, extra_env);
    live::HealthResult out;
    out.ok = r.OK;
    out.server = r.Server;
    out.version = r.Version;
    out.tool_count = r.ToolCount;
    out.sample_tool = r.SampleTool;
    out.sample_ok = r.SampleOK;
    out.tools = r.Tools;
    out.detail = r.Detail;
    out.error = r.Error;
    return out;
  };
  // Registration with the coding-agent CLIs.
  FillCLIServices(agents);
  // The web server's card API reaches the card store through this adapter.
  serve.open_cards = [](const std::string& dir) { return OpenCardStore(dir); };
  // setup: the first-run wizard, on a web server built as serve builds it.
  // It fails on an unknown option itself.
  RegisterCommand(
      "setup", [serve](const Words& args, const base::env::Vars& vars) { return RunSetup(serve, args, vars); },
      OwnWords());
  RegisterServeCommands(std::move(serve));

  // The hidden "__reap" command (process-tree reaper).
  Hooks().reap = [](const Words& args) { return procgroup::RunReaper(args); };
}

}  // namespace tovrani::cmd
