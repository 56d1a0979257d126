/*
 * Tests the vaulet loader on folder trees written to a temporary directory, then path expansion
 * and the agent chain on their own. The loader test writes manifests and persona files, calls Load
 * once, and compares the agents, errors, service specs and skill roots in folder order. The chain
 * test branches two contexts from one parent.
 */
#include "vaulet/vaulet.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::vaulet {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Joins name, service id and system text with "|", so one comparison checks the agents' order and
// where each field came from; an unset field shows as nothing between the bars.
std::vector<std::string> Names(const Loaded& l) {
  std::vector<std::string> out;
  for (const auto& a : l.Agents) out.push_back(a.Name + "|" + a.VauletService + "|" + a.System);
  return out;
}

// One tree covers the loader's rules: folder order, defaults, persona files, disabled folders,
// bad and empty manifests, expansion of the program only, and unsafe agent names.
TEST(Load, FixtureTree) {
  testing::TempDir tmp;
  const fs::path v = fs::path(tmp.path()) / "vaulets";
  Write(v / "a" / "vaulet.json",
        R"({"agents":[{"name":"scout","model":"m2","tools":["file_read","remember","nosuch"]}]})");
  // A manifest that does not parse costs one error line; the folders after it still load.
  Write(v / "b" / "vaulet.json", "{bad");
  Write(v / "c" / "vaulet.json", R"({"name":"c"})");
  // Nameless agents take the manifest's name; the persona file fills an empty system.
  Write(v / "d" / "vaulet.json",
        R"({"name":"dee","mcp":{"command":["bin/srv","~/arg"],"dir":"rel"},"skills":{"paths":["sk","/abs/x/../y"]},)"
        R"("agents":[{"system":"own"},{}],"agent":{"name":"solo"}})");
  // Goes to the nameless agent without a system text, with its final newline kept; the agent whose
  // system is "own" ignores it.
  Write(v / "d" / "dee.md", "persona text\n");
  Write(v / "d" / "solo.md", "solo persona");
  Write(v / "e" / "vaulet.json", R"({"enabled":false,"agent":{"name":"hidden"}})");
  // An empty agent object still counts as a declaration, unlike c's bare name, and with no
  // manifest name the agent is called after its folder.
  Write(v / "f" / "vaulet.json", R"({"agent":{}})");
  Write(v / "g" / "vaulet.json", R"({"agents":[{"name":"../../x"},{"name":"ok"}]})");
  // An empty command gives neither a spec nor an error, which the counts of one spec and three
  // errors below rely on.
  Write(v / "h" / "vaulet.json", R"({"mcp":{"command":[]}})");
  fs::create_directories(v / "i");  // no manifest: skipped silently

  Loaded l = Load(tmp.path());
  EXPECT_EQ(Names(l), (std::vector<std::string>{"scout||", "dee|vaulet-dee|own", "dee|vaulet-dee|persona text\n",
                                                "solo|vaulet-dee|solo persona", "f||", "ok||"}));
  EXPECT_EQ(l.Agents[0].Tools, (std::vector<std::string>{"file_read", "remember", "nosuch"}));
  EXPECT_EQ(l.Agents[0].Model, "m2");
  ASSERT_EQ(l.Errors.size(), 3u);
  EXPECT_EQ(l.Errors[0].rfind("b: bad vaulet.json: ", 0), 0u) << l.Errors[0];
  EXPECT_EQ(l.Errors[1], "c: vaulet declares nothing (need mcp, skills, and/or agents)");
  EXPECT_EQ(l.Errors[2], "g: agent name \"../../x\" is not a plain folder name");
  ASSERT_EQ(l.MCPSpecs.size(), 1u);
  const auto& s = l.MCPSpecs[0];
  EXPECT_EQ(s.ID, "vaulet-dee");
  EXPECT_EQ(s.Kind, "mcp_stdio");
  EXPECT_EQ(s.Command, (std::vector<std::string>{(v / "d" / "bin" / "srv").string(), "~/arg"}));
  EXPECT_EQ(s.Dir, "rel");
  EXPECT_EQ(s.Surface, "vaulet");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(l.SkillRoots, (std::vector<std::string>{(v / "d" / "sk").string(), "/abs/y"}));
}

TEST(Load, MissingFolderGivesNothing) {
  testing::TempDir tmp;
  Loaded l = Load(tmp.path());
  EXPECT_TRUE(l.Agents.empty());
  EXPECT_TRUE(l.Errors.empty());
}

TEST(ExpandPath, Table) {
  // "~x" means the same as "~/x" here, not another user's home.
  const std::string home = base::HomeDir().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~/x", home + "/x"}, {"~x", home + "/x"}, {"~", home}, {"rel//a/./b", "/base/rel/a/b"},
      {"/abs/../c/", "/c"}, {"../up", "/up"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandPath(c.in, "/base"), c.want) << c.in;
}

// If WithAgent appended to a shared list instead of a copy, the second branch would read a, b, c.
TEST(Chain, EachRunGetsItsOwnList) {
  auto root = base::Context::Background();
  auto a = WithAgent(root, "a");
  auto ab = WithAgent(a, "b");
  auto ac = WithAgent(a, "c");
  EXPECT_TRUE(Chain(root).empty());
  EXPECT_EQ(Chain(a), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Chain(ab), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Chain(ac), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace tovrani::vaulet
