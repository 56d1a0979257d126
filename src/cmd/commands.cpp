#include <cstdlib>
#include <string>

#include "base/env.hpp"
#include "cmd/cmd.hpp"
#include "live/live.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/spawn.hpp"

namespace tovrani::cmd {

void RegisterMCPServersCommand();  // mcp_servers_cmd.cpp
void RegisterSkillCommand();       // skill_cmd.cpp

// Every feature command of this build registers here with one line; a command registered
// here replaces its "not available" placeholder. Hidden start-up hooks are wired here too.
void RegisterFeatureCommands() {
  RegisterVersionCommand();
  RegisterSkillCommand();
  RegisterCommand("engine", CmdEngine);

  // mcp add|add-json|list|remove|enable|disable: the user's own MCP servers.
  RegisterMCPServersCommand();

  // serve: the web server in the foreground, on TOVRANI_ADDR or loopback port TOVRANI_PORT (8810).
  // The engine joins it when its host lands; until then /engine/ answers that it is not running.
  RegisterCommand("serve", [](const Words&) {
    const std::string addr = base::env::GetOr("TOVRANI_ADDR");
    const std::string port = base::env::GetOr("TOVRANI_PORT");
    const std::string bind = !addr.empty() ? addr : "127.0.0.1:" + (port.empty() ? std::string("8810") : port);
    if (auto st = live::Serve(bind); !st) return Fail("serve: " + st.error().Message());
    return 0;
  });

  // The hidden "__reap" command (process-tree reaper).
  Hooks().reap = [](const Words& args) { return procgroup::RunReaper(args); };

  // Every command hands the configured llama-server and GGUF model file to the local runtimes.
  Hooks().set_llama_bin_path = [](const std::string& p) { runtime::local::SetLlamaBinPath(p); };
  Hooks().set_configured_gguf_paths = [](const std::vector<std::string>& p) {
    runtime::local::SetConfiguredGGUFPaths(p);
  };
}

}  // namespace tovrani::cmd
