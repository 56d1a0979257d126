/*
 * Checks the registry's rules for shared names, the exact bytes of the switch file, the loading of
 * specs and plugins, the JSON form of a state, and the launcher checks. File-based tests work in a
 * temporary directory and compare whole file contents, so a change in indentation or sort order
 * breaks them. Tools are given to a service through Update, after it has been registered.
 */
#include "registry/registry.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::registry {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;


// An empty command is enough here, because these tests never start a service.
ServiceSpec Spec(std::string id, bool enabled = true) {
  ServiceSpec s;
  s.ID = std::move(id);
  s.Kind = "mcp_stdio";
  s.Enabled = enabled;
  return s;
}

// Replaces the whole list. The id must be registered first, because Update ignores unknown ids and
// the tools would silently be lost.
void SetTools(Registry& r, const std::string& id, std::vector<std::string> names) {
  std::vector<ToolSchema> tools;
  for (auto& n : names) tools.push_back(ToolSchema{n, "", "{}", std::nullopt});
  r.Update(id, [&](ServiceState& st) { st.Tools = MakeToolList(tools); });
}

// Both services offer "x" and A was registered first, so A must answer even though it has crashed.
TEST(Registry, FirstRegisteredServiceAnswersForASharedName) {
  Registry r;
  r.Register(Spec("A"));
  r.Register(Spec("B", false));
  SetTools(r, "A", {"x", "y"});
  SetTools(r, "B", {"x"});
  r.Update("A", [](ServiceState& st) {
    st.Status = "crashed";
    st.Restarts = 3;
  });

  EXPECT_EQ(r.FindTool("x"), "A");  // whatever A's status
  EXPECT_EQ(r.FindTool("X"), "");   // case-sensitive
  EXPECT_EQ(r.ToolIndex().at("x"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r.Get("B")->Status, "disabled");

  // Registering A again keeps its place and resets the rest of its state.
  r.Register(Spec("A"));
  auto list = r.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Spec.ID, "A");
  EXPECT_EQ(list[0].Status, "stopped");
  EXPECT_EQ(list[0].Restarts, 0);
  EXPECT_TRUE(list[0].ToolsView().empty());
  // Registering A again dropped its tool list, which leaves B as the only service that offers "x",
  // although B is disabled.
  EXPECT_EQ(r.FindTool("x"), "B");

  // The flag shows that the callback is not run at all for an unknown id.
  bool called = false;
  r.Update("nobody", [&](ServiceState&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_FALSE(r.Get("nobody").has_value());
}

TEST(Registry, ToolSwitchesPersistExactly) {
  TempDir dir;
  fs::path file = dir.Path() / "disabled_tools.json";
  // "ghost" is offered by no service in r, so it shows whether such names survive loading and
  // saving.
  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"disabled":["ghost"]})"));

  Registry r;
  r.Register(Spec("svc"));
  SetTools(r, "svc", {"a", "b", "c"});
  r.PersistToolsAt(file);
  EXPECT_FALSE(r.ToolEnabled("ghost"));
  EXPECT_TRUE(r.ToolEnabled("a"));

  // A name nobody offers changes nothing and writes nothing.
  EXPECT_FALSE(r.SetToolEnabled("nope", false));
  // The compact text is still there; any save would have rewritten it with indentation.
  EXPECT_EQ(*base::ReadFile(file), R"({"disabled":["ghost"]})");

  EXPECT_TRUE(r.SetToolEnabled("b", false));
  EXPECT_TRUE(r.SetToolEnabled("a", false));
  // "b" was switched off before "a", yet the file is sorted, and "ghost" is still in it.
  EXPECT_EQ(*base::ReadFile(file), "{\n  \"disabled\": [\n    \"a\",\n    \"b\",\n    \"ghost\"\n  ]\n}");
  // The mode is part of the contract: only the owner may read or write the file.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, static_cast<fs::perms>(0600));

  EXPECT_TRUE(r.SetToolEnabled("a", true));
  EXPECT_TRUE(r.SetToolEnabled("b", true));
  // Tools switched on again leave the file entirely; they are not listed as true.
  EXPECT_EQ(*base::ReadFile(file), "{\n  \"disabled\": [\n    \"ghost\"\n  ]\n}");

  auto [n, found] = r.SetServiceToolsEnabled("svc", false);
  // Counts a, b and c; "ghost" is not the service's tool and is not counted.
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(found);
  EXPECT_FALSE(r.ToolEnabled("c"));
  EXPECT_EQ(r.SetServiceToolsEnabled("missing", false), std::make_pair(0, false));

  // A fresh registry reads the file back.
  Registry again;
  // No service is registered here: switches load and answer without any.
  again.PersistToolsAt(file);
  EXPECT_FALSE(again.ToolEnabled("a"));
  EXPECT_FALSE(again.ToolEnabled("ghost"));

  // Every switch back on: an empty list.
  r.SetServiceToolsEnabled("svc", true);
  Registry other;
  other.Register(Spec("g"));
  SetTools(other, "g", {"ghost"});
  // At this point the file lists only "ghost". Since "g" offers that name, SetToolEnabled accepts
  // it, and the last entry can go.
  other.PersistToolsAt(file);
  EXPECT_TRUE(other.SetToolEnabled("ghost", true));
  EXPECT_EQ(*base::ReadFile(file), "{\n  \"disabled\": []\n}");
}

TEST(Registry, LoadSpecsReadsDeclaredServicesAndPlugins) {
  TempDir dir;
  fs::path services = dir.Path() / "services.json";
  fs::path plugins = dir.Path() / "plugins";
  // A directory normally has execute bits too, so this entry shows that the type is checked and
  // not only the mode.
  fs::create_directories(plugins / "subdir");
  // The mode is set by chmod after the write, so the umask does not affect it. A failed ASSERT
  // leaves only this lambda, not the test.
  auto touch = [&](const std::string& name, int mode) {
    ASSERT_TRUE(base::WriteFileAtomic(plugins / name, "#!/bin/sh\n"));
    ::chmod((plugins / name).c_str(), mode);
  };
  touch("zeta", 0755);
  touch("alpha.sh", 0701);
  touch("noexec", 0644);
  touch("declared", 0755);

  // The unknown top-level member "other" must not disturb the load.
  ASSERT_TRUE(base::WriteFileAtomic(
      services, R"({"services":[{"id":"declared","kind":"mcp_stdio","command":["x"],"env":{"K":"V"}},
                   {"id":"web","kind":"mcp_http","url":"https://h/mcp","enabled":true,"oauth":true}],"other":1})"));
  auto specs = LoadSpecs(services, plugins);
  ASSERT_TRUE(specs) << specs.error().Message();
  // Two declared services plus alpha.sh and zeta. The subdirectory, the file without execute bits
  // and the plugin named like a declared id are left out.
  ASSERT_EQ(specs->size(), 4u);
  EXPECT_EQ((*specs)[0].ID, "declared");
  EXPECT_FALSE((*specs)[0].Enabled);  // no "enabled" key
  EXPECT_EQ((*specs)[0].Env.at("K"), "V");
  EXPECT_TRUE((*specs)[1].OAuth);
  // Plugins follow the declared services in name order, although zeta was created first.
  EXPECT_EQ((*specs)[2].ID, "alpha.sh");
  EXPECT_EQ((*specs)[2].Command, (std::vector<std::string>{(plugins / "alpha.sh").string(), "mcp"}));
  EXPECT_TRUE((*specs)[2].Enabled);
  EXPECT_EQ((*specs)[2].Kind, "mcp_stdio");
  EXPECT_EQ((*specs)[3].ID, "zeta");

  // Valid JSON of the wrong shape must be an error that names the file, not an empty result.
  ASSERT_TRUE(base::WriteFileAtomic(services, R"({"services": 5})"));
  auto bad = LoadSpecs(services, plugins);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "parse " + services.string() + ": "));

  auto only_plugins = LoadSpecs(dir.Path() / "missing.json", plugins);
  ASSERT_TRUE(only_plugins);
  // Without the services file nothing claims the id "declared", so that plugin now counts beside
  // alpha.sh and zeta.
  EXPECT_EQ(only_plugins->size(), 3u);
  EXPECT_EQ(LoadSpecs(dir.Path() / "missing.json", "")->size(), 0u);
}

// Records are written in field order, maps sorted, and a tool's input schema is the server's
// own bytes: key order, number text and escapes kept, white space dropped.
TEST(Registry, StateJsonKeepsFieldOrderAndSchemaBytes) {
  ServiceState st;
  st.Spec = ServiceSpec{.ID = "mcp-x",
                        .Kind = "mcp_http",
                        .Command = {},
                        .Env = {{"Z", "1"}, {"A", "2"}},
                        .Enabled = true,
                        .URL = "https://h/mcp",
                        .OAuth = true};
  st.Status = "running";
  st.PID = 42;
  st.Restarts = 1;
  mcpclient::ToolAnnotations ann{.ReadOnlyHint = true, .OpenWorldHint = false};
  const std::size_t million = 1000000;
  // Three schema cases: one with odd spacing, key order and number text, one absent, and one
  // nested a million levels deep, which is past the depth limit. The last two must come out as
  // null without failing the record.
  st.Tools = MakeToolList({
      {.Name = "b",
       .Description = "d<",
       .InputSchema = "{ \"type\": \"object\", \"z\": 1.50, \"a\": \"\\u00e9\" }",
       .Annotations = ann},
      {.Name = "a", .Description = ""},
      {.Name = "deep", .Description = "", .InputSchema = std::string(million, '[') + std::string(million, ']')},
  });
  EXPECT_EQ(ToJson(st).Marshal(),
            R"({"spec":{"id":"mcp-x","kind":"mcp_http","command":[],"env":{"A":"2","Z":"1"},"enabled":true,)"
            R"("url":"https://h/mcp","oauth":true},"status":"running","pid":42,"restarts":1,"tools":[)"
            R"({"name":"b","description":"d\u003c","inputSchema":{"type":"object","z":1.50,"a":"\u00e9"},)"
            R"("annotations":{"readOnlyHint":true,"openWorldHint":false}},)"
            R"({"name":"a","description":"","inputSchema":null},)"
            R"({"name":"deep","description":"","inputSchema":null}]})");
  // The smallest state: pid, error and tools disappear, but restarts is written even at 0.
  ServiceState bare;
  bare.Spec.ID = "p";
  bare.Status = "stopped";
  EXPECT_EQ(ToJson(bare).Marshal(),
            R"({"spec":{"id":"p","kind":"","command":[],"enabled":false},"status":"stopped","restarts":0})");
}

TEST(Registry, CommandRuntimeChecks) {
  TempDir dir;
  const std::string empty_path = dir.path();  // a search path with no programs at all
  EXPECT_EQ(CheckCommandRuntime("   ", empty_path).Warning, "");
  EXPECT_FALSE(CheckCommandRuntime("   ", empty_path).Err);

  // The surrounding blanks are trimmed before the path is checked and quoted in the warning.
  auto missing_file = CheckCommandRuntime(" ./bin/server ", empty_path);
  EXPECT_EQ(missing_file.Warning,
            "./bin/server does not exist yet — the server is saved, but it cannot start until that file exists.");
  EXPECT_FALSE(missing_file.Err);

  // The upper-case name still finds the npx row, while the message keeps "NPX" as typed.
  auto npx = CheckCommandRuntime("NPX", empty_path);
  auto other = CheckCommandRuntime("frobnicate", empty_path);
  ASSERT_TRUE(npx.Err);
  EXPECT_EQ(npx.Err->Message(),
            "\"NPX\" is not installed on this machine (not found on PATH). npx comes with Node.js — install Node.js "
            "(https://nodejs.org), or give a full path to the binary.");
  ASSERT_TRUE(other.Err);
  EXPECT_TRUE(base::HasSuffix(other.Err->Message(), "Install it, or give a full path to the binary."));
  EXPECT_FALSE(CheckCommandRuntime("sh", "/usr/bin:/bin").Err);
  EXPECT_TRUE(CheckCommandRuntime("sh", empty_path).Err);  // only the given path is searched

  EXPECT_EQ(ExecNotFoundMessage("python3", base::Error("exec: \"python3\": executable file not found in $PATH")),
            "\"python3\" is not installed on this machine (not found on PATH). install Python 3, or give a full "
            "path to the interpreter.");
  // An error of another kind passes through unchanged, with no install hint.
  EXPECT_EQ(ExecNotFoundMessage("x", base::Error("fork/exec x: permission denied")), "fork/exec x: permission denied");
}

}  // namespace
}  // namespace tovrani::registry
