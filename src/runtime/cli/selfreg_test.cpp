// The program's own registrations under other names, read from files in a temporary home.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/cli/fake_cli.hpp"
#include "runtime/cli/cli.hpp"

namespace tovrani::runtime::cli {
namespace {

namespace fs = std::filesystem;

// Each section tests one rule: a quoted name, a match by name alone, an unrelated command, a
// module argument, a nested table and indented lines.
TEST(SelfRegisteredTest, CodexSections) {
  testing::FakeCLI cli;
  cli.Set("CODEX_HOME", cli.Dir() + "/ignored");  // the user's own file is read, whatever this says
  // An ofstream creates the file but not its directory.
  fs::create_directories(fs::path(cli.Home()) / ".codex");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it.
  std::ofstream(fs::path(cli.Home()) / ".codex" / "config.toml")
      << "model = \"gpt-5\"\n"
         "[mcp_servers.\"win-copy\"]\n"
         "command = \"C:\\\\Users\\\\me\\\\Tovrani\\\\tovrani.exe\"\n"
         "args = [\"mcp\"]\n"
         "[mcp_servers.tovrani-engine]\n"
         "command = \"/usr/bin/tovrani\"\n"
         "args = [\"mcp\"]\n"
         "[mcp_servers.Tovrani-x]\n"
         "command = \"/bin/anything\"\n"
         "[mcp_servers.other]\n"
         "command = \"/usr/bin/node\"\n"
         "args = [\"server.js\", \"mcp\"]\n"
         "[mcp_servers.dotted]\n"
         "command = \"/usr/bin/python3\"\n"
         "args = [\"-m\", \"tovrani.mcp\"]\n"
         "[mcp_servers.sub.env]\n"
         "args = [\"mcp\"]\n"
         "  [mcp_servers.late]  \n"
         "  command = \"/opt/tovrani-dev\"\n"
         "  args = [\"mcp-server\"]\n";
  // The harness name is trimmed and lowercased first. The result is in byte order, which puts the
  // capital T first. "tovrani-engine" is left out as the program's regular name, "other" because
  // node with "mcp" proves nothing, and the nested table because its header names no server.
  EXPECT_EQ(SelfRegisteredMCP(" Codex ", cli.Vars()),
            (std::vector<std::string>{"Tovrani-x", "dotted", "late", "win-copy"}));
  // Other harnesses get an empty list before any file is opened, although the Codex file here has
  // matches.
  EXPECT_TRUE(SelfRegisteredMCP("gemini", cli.Vars()).empty());
  EXPECT_TRUE(SelfRegisteredMCP("anything", cli.Vars()).empty());
}

// A missing file gives an empty list, not an error, and an entry that is not an object is skipped
// without losing the others.
TEST(SelfRegisteredTest, ClaudeUserScope) {
  testing::FakeCLI cli;
  EXPECT_TRUE(SelfRegisteredMCP("claude", cli.Vars()).empty());  // no file
  std::ofstream(fs::path(cli.Home()) / ".claude.json")
      << R"({"mcpServers":{"tovrani-engine":{"command":"/x/tovrani","args":["mcp"]},)"
         R"("copy":{"command":"/x/Tovrani.EXE","args":["mcp"]},"node":{"command":"node","args":["mcp"]},)"
         R"("bad":"not an object"},)"
         R"("projects":{"/p":{"mcpServers":{"tovrani-local":{"command":"tovrani","args":["mcp"]}}}}})";
  // "copy" matches once its path, case and .exe are stripped. "tovrani-local" would match by name,
  // but it sits under a project, outside the user's own scope.
  EXPECT_EQ(SelfRegisteredMCP("claude", cli.Vars()), (std::vector<std::string>{"copy"}));
}

// Checks the rule without files. The rows come in near pairs: "mcp" against "MCP", and node with
// "mcp" against node with "tovrani.js", where the argument alone decides.
TEST(SelfRegisteredTest, Recognition) {
  struct Case {
    std::string name, command;
    std::vector<std::string> args;
    bool want;
  };
  const std::vector<Case> cases = {
      {"TOVRANI", "", {}, true},
      {"x", "/usr/local/bin/tovrani", {"mcp"}, true},
      {"x", "/usr/local/bin/tovrani", {"MCP"}, false},
      {"x", R"(C:\bin\TOVRANI.exe)", {"mcp-server"}, true},
      {"x", "/usr/bin/node", {"mcp"}, false},
      {"x", "/usr/bin/node", {"tovrani.js"}, true},
      {"x", "/usr/local/bin/tovrani", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTovraniServer(c.name, c.command, c.args), c.want) << c.command;
}

}  // namespace
}  // namespace tovrani::runtime::cli
