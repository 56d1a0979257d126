#include <string>

#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "cmd/serve.hpp"
#include "live/runtime_settings.hpp"
#include "mcp/mcp.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/spawn.hpp"

namespace tovrani::cmd {

void RegisterMCPServersCommand();  // mcp_servers_cmd.cpp
void RegisterSkillCommand();       // skill_cmd.cpp
void RegisterMCPServerCommands();  // mcp_server_cmd.cpp
void RegisterChatCommand();        // chat_cmd.cpp
void RegisterChannelsCommand();    // channels_cmd.cpp

// Every feature command of this build registers here with one line; a command registered
// here replaces its "not available" placeholder. Hidden start-up hooks are wired here too.
void RegisterFeatureCommands() {
  RegisterVersionCommand();
  RegisterSkillCommand();
  RegisterCommand("engine", CmdEngine);
  RegisterChatCommand();
  // channels list|setup|pending|approved|approve|revoke|groups|allow-group|deny-group.
  RegisterChannelsCommand();

  // mcp add|add-json|list|remove|enable|disable: the user's own MCP servers.
  RegisterMCPServersCommand();
  // mcp alone, mcp health, mcp smoke: the program's own MCP server and its self-checks.
  RegisterMCPServerCommands();

  // serve (with its options, applied before the settings migration), start, stop, status, doctor.
  // The web server's MCP self-test runs this program's own MCP server check.
  ServeDeps serve;
  live::AgentServices& agents = serve.agents;
  agents.Health = [](const base::Context& ctx, const std::string& exe) {
    const mcp::HealthResult r = mcp::Health(ctx, exe);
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
  RegisterServeCommands(std::move(serve));

  // The hidden "__reap" command (process-tree reaper).
  Hooks().reap = [](const Words& args) { return procgroup::RunReaper(args); };

  // Every command hands the configured llama-server and GGUF model file to the local runtimes.
  Hooks().set_llama_bin_path = [](const std::string& p) { runtime::local::SetLlamaBinPath(p); };
  Hooks().set_configured_gguf_paths = [](const std::vector<std::string>& p) {
    runtime::local::SetConfiguredGGUFPaths(p);
  };
}

}  // namespace tovrani::cmd
