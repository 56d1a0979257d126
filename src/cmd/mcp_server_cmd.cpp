// The bare "mcp" (and "mcp-server") word: the program's own MCP server on standard input and
// output, its two self-checks, "mcp health" and "mcp smoke", and its registration with the
// coding-agent CLIs, "mcp register|unregister|install-status <claude|codex|gemini>".
#include <filesystem>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/selfexe.hpp"
#include "cmd/cmd.hpp"
#include "mcp/mcp.hpp"
#include "mcp/register.hpp"

namespace tovrani::cmd {

namespace {

base::Result<std::string> SelfExe() {
  auto p = base::SelfExecutable();
  if (!p) return base::Fail(base::Errorf("cannot find the running executable: {}", p.error().Message()));
  return p;
}

// One registration operation on the provider word, under 30 s: the result as indented JSON,
// status 1 when it is an error.
int Install(mcp::InstallResult (*op)(const base::Context&, const mcp::Places&, const std::string&), const Words& args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  const mcp::InstallResult r = op(ctx, mcp::Places{}, args.empty() ? std::string() : args[0]);
  cancel();
  fmt::print("{}\n", r.ToJSON().MarshalIndent());
  std::fflush(stdout);
  return r.Status == "error" ? 1 : 0;
}

}  // namespace

void RegisterMCPServerCommands() {
  const Syntax cli{.words = 1};
  RegisterCommand(
      "mcp register", [](const Words& args) { return Install(mcp::Register, args); }, cli);
  RegisterCommand(
      "mcp unregister", [](const Words& args) { return Install(mcp::Unregister, args); }, cli);
  RegisterCommand(
      "mcp install-status", [](const Words& args) { return Install(mcp::Status, args); }, cli);
  RegisterCommand("mcp serve", [](const Words&, const base::env::Vars& vars) { return mcp::Serve(vars); });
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
  RegisterCommand(
      "mcp smoke",
      [](const Words& args) {
        auto exe = SelfExe();
        if (!exe) return Fail("mcp smoke: " + exe.error().Message());
        // Only a "--delegate" right after smoke counts; other words are ignored.
        const bool delegate = !args.empty() && args[0] == "--delegate";
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(45));
        auto st = mcp::Smoke(ctx, *exe, delegate);
        cancel();
        if (!st) return Fail("mcp smoke: " + st.error().Message());
        fmt::print("tovrani MCP smoke passed ({})\n", *exe);
        std::fflush(stdout);
        return 0;
      },
      OwnWords());
}

}  // namespace tovrani::cmd
