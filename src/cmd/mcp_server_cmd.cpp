// The bare "mcp" (and "mcp-server") word: the program's own MCP server on standard input and
// output, and its two self-checks, "mcp health" and "mcp smoke".
#include <filesystem>

#include <fmt/format.h>

#include "base/selfexe.hpp"
#include "cmd/cmd.hpp"
#include "mcp/mcp.hpp"

namespace tovrani::cmd {

namespace {

base::Result<std::string> SelfExe() {
  auto p = base::SelfExecutable();
  if (!p) return base::Fail(base::Errorf("cannot find the running executable: {}", p.error().Message()));
  return p;
}

}  // namespace

void RegisterMCPServerCommands() {
  RegisterCommand("mcp serve", [](const Words&) { return mcp::Serve(); });
  RegisterCommand("mcp health", [](const Words&) {
    auto exe = SelfExe();
    if (!exe) return Fail("mcp health: " + exe.error().Message());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    mcp::HealthResult r = mcp::Health(ctx, *exe);
    cancel();
    fmt::print("{}\n", mcp::MarshalHealth(r));
    std::fflush(stdout);
    return r.OK ? 0 : 1;
  });
  RegisterCommand("mcp smoke", [](const Words& args) {
    auto exe = SelfExe();
    if (!exe) return Fail("mcp smoke: " + exe.error().Message());
    const bool delegate = !args.empty() && args[0] == "--delegate";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(45));
    auto st = mcp::Smoke(ctx, *exe, delegate);
    cancel();
    if (!st) return Fail("mcp smoke: " + st.error().Message());
    fmt::print("tovrani MCP smoke passed ({})\n", *exe);
    std::fflush(stdout);
    return 0;
  });
}

}  // namespace tovrani::cmd
