// Registration in real configuration files under a temporary home, Claude through the fake CLI.
#include "mcp/register.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/selfexe.hpp"
#include "base/strings.hpp"
#include "fakes/cli/fake_cli.hpp"

namespace tovrani::mcp {

// These tests run Register, Status and Unregister against real files in a fake CLI's temporary
// home and check both the returned InstallResult and the bytes left on disk. Within a test the
// steps build on each other: a registration leaves the file that the following status, removal and
// re-registration work on, so their order matters. Claude goes through a scripted command whose
// log shows the arguments it received. When a comparison fails, GoogleTest prints the result as
// JSON through this overload, which it finds because it shares InstallResult's namespace.
void PrintTo(const InstallResult& r, std::ostream* os) { *os << r.ToJSON().Marshal(); }

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An unreadable file yields a marker text, so a comparison fails with a readable difference
// instead of throwing on an empty value.
std::string slurp(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }
// Permission bits only. lstat reports on a link itself, not its target, and a failed call gives 0,
// which cannot match the expected 0600.
unsigned mode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}
base::Context bg() { return base::Context::Background(); }
// The fakes' world: their search path and their home folder and configuration variables.
Places placesOf(const testing::FakeCLI& cli) { return Places{toolpath::Over(cli.Vars()), cli.Vars()}; }

TEST(Registration, CodexBlockAppendedOnceAndRemoved) {
  testing::FakeCLI cli;
  const Places at = placesOf(cli);
  fs::path home = cli.Dir() + "/codex-home";
  // Set after the Places were built and padded with spaces: the expected Path below holds only if
  // later changes are seen and the value is trimmed.
  cli.Set("CODEX_HOME", " " + home.string() + " ");
  fs::create_directories(home);
  const fs::path file = home / "config.toml";
  const std::string before = "model = \"gpt-5\"\n\n[profiles.fast]\nmodel = \"o4-mini\"";  // no final newline
  { std::ofstream(file) << before; }
  ::chmod(file.c_str(), 0600);
  const std::string exe = base::SelfExecutable().value();

  auto r = Register(bg(), at, "codex");
  EXPECT_EQ(r.Status, "added");
  EXPECT_EQ(r.Method, "file");
  EXPECT_EQ(r.Path, file.string());
  EXPECT_EQ(r.Detail, "appended [mcp_servers.tovrani-engine] to config.toml");
  const std::string block = "\n[mcp_servers.tovrani-engine]\ncommand = \"" + exe + "\"\nargs = [\"mcp\"]\n";
  // Two newlines stand between the old text and the header: the first ends the unterminated last
  // line, the second, the block's own, leaves a blank line.
  EXPECT_EQ(slurp(file), before + "\n" + block);
  EXPECT_EQ(mode(file), 0600u);  // a private file stays private, and so does its backup
  EXPECT_EQ(slurp(file.string() + ".tovrani.bak"), before);
  EXPECT_EQ(mode(file.string() + ".tovrani.bak"), 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".tovrani.tmp"));

  EXPECT_EQ(Register(bg(), at, "codex").Status, "already");
  EXPECT_EQ(Status(bg(), at, "codex").Status, "added");
  { std::ofstream(file, std::ios::app) << "\n[other]\nkey = 1\n\n\n"; }

  auto u = Unregister(bg(), at, "codex");
  EXPECT_EQ(u.Status, "removed");
  EXPECT_EQ(u.Detail, "removed our config.toml block");
  // Stripping runs from our header to [other] and takes the blank line between them. The blank
  // line before our header stays, and the three newlines at the end shrink to one.
  EXPECT_EQ(slurp(file), before + "\n\n[other]\nkey = 1\n");
  EXPECT_TRUE(fs::exists(file.string() + ".tovrani.bak"));
  auto s = Status(bg(), at, "codex");
  EXPECT_EQ(s.Status, "not_registered");
  EXPECT_EQ(s.Detail, "not present");
  EXPECT_EQ(Unregister(bg(), at, "codex").Detail, "not present");

  fs::remove(file);
  EXPECT_EQ(Status(bg(), at, "codex").Detail, "no config file");
  EXPECT_EQ(Unregister(bg(), at, "codex").Detail, "no config.toml");
  // A missing file and folder are created by the first registration (default CODEX_HOME).
  cli.Unset("CODEX_HOME");
  EXPECT_EQ(Register(bg(), at, "codex").Status, "added");
  // The block's leading newline is written even to a new file, so the file starts with a blank
  // line.
  EXPECT_EQ(slurp(fs::path(cli.Home()) / ".codex" / "config.toml"), block);
}

TEST(Registration, StripCodexBlockAndQuoting) {
  struct Case {
    std::string name, in, out;
    bool found;
  };
  // In the first case neither the blank line nor "args = []" ends the block; only a line whose
  // first non-blank character opens a table header does. In the last case nothing remains but the
  // single final newline.
  const std::vector<Case> cases = {
      {"middle block up to the next table",
       "a = 1\n[mcp_servers.tovrani-engine]\ncommand = \"x\"\n\nargs = []\n  [next]\nb = 2\n\n\n",
       "a = 1\n  [next]\nb = 2\n", true},
      {"two blocks", "[mcp_servers.tovrani-engine]\nx=1\n[k]\n[mcp_servers.tovrani-engine]\ny=2\n", "[k]\n", true},
      {"commented header stays", "# [mcp_servers.tovrani-engine]\ncommand = \"x\"\n",
       "# [mcp_servers.tovrani-engine]\ncommand = \"x\"\n", false},
      {"indented header", "  [mcp_servers.tovrani-engine]\nc = 1", "\n", true},
  };
  for (const auto& c : cases) {
    auto [out, found] = stripCodexBlock(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
  // Each of the three backslashes becomes two, as a TOML basic string would otherwise read them as
  // escapes.
  EXPECT_EQ(tomlQuote(R"(C:\Program Files\Tovrani\tovrani.exe)"), R"("C:\\Program Files\\Tovrani\\tovrani.exe")");
  EXPECT_EQ(tomlQuote(R"(a"b)"), R"("a\"b")");
}

// The presence check is looser than the removal: a commented header is enough for Register to add
// nothing and for Status to report it, while Unregister finds no block to strip.
TEST(Registration, CommentedCodexHeaderCountsAsRegistered) {
  testing::FakeCLI cli;
  const Places at = placesOf(cli);
  fs::path file = fs::path(cli.Home()) / ".codex" / "config.toml";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "# [mcp_servers.tovrani-engine]\n"; }
  EXPECT_EQ(Register(bg(), at, "codex").Status, "already");
  EXPECT_EQ(Status(bg(), at, "codex").Status, "added");
  EXPECT_EQ(Unregister(bg(), at, "codex").Detail, "not present");
}

TEST(Registration, GeminiJSONFile) {
  testing::FakeCLI cli;
  const Places at = placesOf(cli);
  const fs::path file = fs::path(cli.Home()) / ".gemini" / "settings.json";
  const std::string exe = base::SelfExecutable().value();

  auto r = Register(bg(), at, "gemini");  // absent file and folder: created with only our entry
  EXPECT_EQ(r.Status, "added");
  EXPECT_EQ(r.Detail, "added mcpServers.tovrani-engine to settings.json");
  // The exact text pins the layout: two-space indent, keys in sorted order (args before command)
  // and a final newline.
  EXPECT_EQ(slurp(file),
            "{\n  \"mcpServers\": {\n    \"tovrani-engine\": {\n      \"args\": [\n        \"mcp\"\n"
            "      ],\n      \"command\": " +
                base::json::Quote(exe) + "\n    }\n  }\n}\n");
  EXPECT_EQ(Register(bg(), at, "gemini").Detail, "already in settings.json");

  { std::ofstream(file) << R"({"theme":"dark","mcpServers":{"other":{"command":"x"},"tovrani-engine":{}}})"; }
  auto u = Unregister(bg(), at, "gemini");
  EXPECT_EQ(u.Status, "removed");
  // Compared as parsed JSON, so layout and key order do not matter; what counts is that the theme
  // and the other server survive.
  EXPECT_EQ(json::parse(slurp(file)), json::parse(R"({"theme":"dark","mcpServers":{"other":{"command":"x"}}})"));
  EXPECT_EQ(Status(bg(), at, "gemini").Status, "not_registered");
  EXPECT_EQ(Unregister(bg(), at, "gemini").Detail, "not present");

  // Settings that do not parse are never rewritten.
  const std::string broken = "{\"theme\": \"dark\",, }\n";
  { std::ofstream(file) << broken; }
  // The earlier rewrites may have left a backup; with it gone, the check below shows that a
  // refused operation makes none.
  fs::remove(file.string() + ".tovrani.bak");
  // Both calls run while the list is built, before the first check of the loop.
  for (auto res : {Register(bg(), at, "gemini"), Unregister(bg(), at, "gemini")}) {
    EXPECT_EQ(res.Status, "manual");
    EXPECT_EQ(res.Method, "manual");
    EXPECT_EQ(res.DocsURL, ManualGuideURL());
    EXPECT_TRUE(base::HasSuffix(res.Detail, "guide for gemini")) << res.Detail;
    EXPECT_EQ(res.Error, "");
  }
  EXPECT_EQ(slurp(file), broken);
  EXPECT_FALSE(fs::exists(file.string() + ".tovrani.bak"));
  EXPECT_EQ(Status(bg(), at, "gemini").Status, "not_registered");

  // A link is not followed: the file it points to stays as it was.
  fs::path target = cli.Dir() + "/elsewhere.json";
  { std::ofstream(target) << "{}"; }
  // The path must be free first, since create_symlink throws when it exists. The target holds
  // valid JSON, so the refusal comes from the link and not from a parse error.
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_EQ(Register(bg(), at, "gemini").Status, "manual");
  EXPECT_EQ(slurp(target), "{}");
}

TEST(Registration, UnknownProvider) {
  const Places at;
  // Provider names are case-sensitive: "Codex" is as unknown as "foo".
  for (auto res : {Register(bg(), at, "foo"), Unregister(bg(), at, "foo"), Status(bg(), at, "Codex")}) {
    EXPECT_EQ(res.Status, "error");
    EXPECT_TRUE(base::HasPrefix(res.Detail, "unknown provider: ")) << res.Detail;
  }
  EXPECT_EQ(Register(bg(), at, "foo").ToJSON().Marshal(),
            R"({"provider":"foo","status":"error","detail":"unknown provider: foo"})");
}

TEST(Registration, ClaudeThroughItsCLI) {
  testing::FakeCLI cli;
  const Places at = placesOf(cli);
  const std::string exe = base::SelfExecutable().value();
  const fs::path file = fs::path(cli.Home()) / ".claude.json";

  cli.HidePrograms();
  auto missing = Register(bg(), at, "claude");
  // Comparing the whole struct also proves that Method, Path, DocsURL and Error are empty. Without
  // the CLI there is no fallback to the JSON file, unlike when an add fails.
  EXPECT_EQ(missing, (InstallResult{.Provider = "claude", .Status = "missing", .Detail = "claude CLI not on PATH"}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Status(bg(), at, "claude").Detail, "no config file");
}

TEST(Registration, ClaudeAddGetRemove) {
  testing::FakeCLI cli;
  const Places at = placesOf(cli);
  const std::string exe = base::SelfExecutable().value();
  const fs::path file = fs::path(cli.Home()) / ".claude.json";

  // get fails (not registered), add succeeds.
  cli.Script({{"mcp", {{"get", {{"exit", 1}, {"stderr", "No MCP server found"}}}, {"add", {{"exit", 0}}}}}});
  auto r = Register(bg(), at, "claude");
  EXPECT_EQ(
      r, (InstallResult{
             .Provider = "claude", .Status = "added", .Method = "cli", .Detail = "registered via `claude mcp add`"}));
  auto log = cli.Log();
  // Fatal on mismatch, because the next lines index both entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["argv"], json({"mcp", "get", "tovrani-engine"}));
  EXPECT_EQ(log[1]["argv"], json({"mcp", "add", "-s", "user", "tovrani-engine", "--", exe, "mcp"}));

  // get succeeds: already registered, nothing added.
  cli.Script({{"mcp", {{"get", {{"exit", 0}, {"stdout", "tovrani-engine:\n"}}}}}});
  EXPECT_EQ(Register(bg(), at, "claude").Detail, "tovrani-engine already registered in claude");
  EXPECT_EQ(Status(bg(), at, "claude"),
            (InstallResult{.Provider = "claude", .Status = "added", .Method = "cli", .Detail = "registered"}));

  // add fails saying so: already.
  cli.Script({{"mcp", {{"add", {{"exit", 1}, {"stderr", "MCP server tovrani-engine Already exists"}}}}}});
  // This text differs from the one given after a successful get, so it proves that add was reached
  // and its error output recognised, capital letter included.
  EXPECT_EQ(Register(bg(), at, "claude").Detail, "already registered");

  // add fails otherwise: the JSON file instead (CLAUDE_CONFIG_DIR wins over the home folder).
  cli.Script({{"mcp", {{"add", {{"exit", 1}, {"stderr", "boom"}}}}}});
  fs::path dir = cli.Dir() + "/claude-config";
  cli.Set("CLAUDE_CONFIG_DIR", dir.string());
  auto f = Register(bg(), at, "claude");
  EXPECT_EQ(f.Status, "added");
  EXPECT_EQ(f.Method, "file");
  EXPECT_EQ(f.Path, (dir / ".claude.json").string());
  // With no get scripted, the entry is found in the file just written, which the method reveals.
  EXPECT_EQ(Status(bg(), at, "claude").Method, "file");

  // remove through the CLI, else from the file.
  cli.Script({{"mcp", {{"remove", {{"exit", 0}}}}}});
  // A successful CLI removal leaves the file alone: the entry written above is still there for the
  // next call, whose CLI fails, to remove.
  EXPECT_EQ(Unregister(bg(), at, "claude").Detail, "removed via `claude mcp remove`");
  cli.Script({{"mcp", {{"remove", {{"exit", 1}}}}}});
  EXPECT_EQ(Unregister(bg(), at, "claude").Detail, "removed mcpServers.tovrani-engine");
  // The home folder's file was never created, as the fallback wrote under CLAUDE_CONFIG_DIR.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tovrani::mcp
