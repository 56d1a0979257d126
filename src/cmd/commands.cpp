#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "cmd/cmd.hpp"
#include "engine/host.hpp"
#include "live/live.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/spawn.hpp"

namespace tovrani::cmd {

void RegisterMCPServersCommand();  // mcp_servers_cmd.cpp
void RegisterSkillCommand();       // skill_cmd.cpp
void RegisterChatCommand();        // chat_cmd.cpp

// Every feature command of this build registers here with one line; a command registered
// here replaces its "not available" placeholder. Hidden start-up hooks are wired here too.
void RegisterFeatureCommands() {
  RegisterVersionCommand();
  RegisterSkillCommand();
  RegisterCommand("engine", CmdEngine);
  RegisterChatCommand();

  // mcp add|add-json|list|remove|enable|disable: the user's own MCP servers.
  RegisterMCPServersCommand();

  // serve: the engine (unless TOVRANI_NO_ENGINE is set), then the web server in the foreground
  // on TOVRANI_ADDR or loopback port TOVRANI_PORT (8810). An engine that fails to start leaves the
  // web server running with tools disabled.
  RegisterCommand("serve", [](const Words&) {
    // The engine lives as long as the web server: its stop function holds it.
    engine::StopFunc stop_engine;
    if (base::env::GetOr("TOVRANI_NO_ENGINE").empty()) {
      engine::Options o;
      o.Bind = base::env::GetOr("TOVRANI_ENGINE_ADDR");
      if (o.Bind.empty()) o.Bind = "127.0.0.1:0";
      o.Data = auth::DataDir();
      o.Root = auth::ProjectRoot();
      o.Model = auth::Load().PreferredModel();
      auto started = engine::Start(o);
      if (!started) {
        fmt::print(stderr, "tovrani: engine failed to start: {}\n", started.error().Message());
      } else {
        // The web server's proxy and the agents' environment find the engine here.
        std::string url = started->first;
        if (const auto scheme = url.find("://"); scheme != std::string::npos) url = url.substr(scheme + 3);
        while (!url.empty() && url.back() == '/') url.pop_back();
        base::env::Set("TOVRANI_ENGINE_ADDR", url);
        stop_engine = std::move(started->second);
      }
    }
    const std::string addr = base::env::GetOr("TOVRANI_ADDR");
    const std::string port = base::env::GetOr("TOVRANI_PORT");
    const std::string bind = !addr.empty() ? addr : "127.0.0.1:" + (port.empty() ? std::string("8810") : port);
    auto served = live::Serve(bind);
    if (stop_engine) stop_engine();
    if (!served) return Fail("serve: " + served.error().Message());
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
