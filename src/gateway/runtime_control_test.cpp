// The runtime decision table, and the runtime route with stub programs on its search path.
#include <gtest/gtest.h>

#include "gateway/manage_test_util.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::TempDir;

using namespace manage_test;
using Names = std::vector<std::string>;

// The member names of the object at path inside the object text, in document order.
Names Keys(std::string text, std::initializer_list<const char*> path = {}) {
  // Each step replaces text with the raw text of the named member, so the order is that of the
  // reply and not of a parsed map. For the path ollama, service it parses the whole card, then the
  // ollama object, then lists the keys of service. A missing step gives an empty list, which fails
  // the caller's comparison.
  for (const char* step : path) {
    auto o = base::json::Object::Parse(text);
    const auto* m = o ? o->Find(step) : nullptr;
    if (m == nullptr) return {};
    text = m->raw;
  }
  Names out;
  if (auto o = base::json::Object::Parse(text)) {
    for (const auto& m : o->members()) out.push_back(m.key);
  }
  return out;
}

// Runs the decisions on hand-made facts, with no process or server. Changing one field at a time
// shows which test in a decision comes first.
TEST(RuntimeControl, DecisionTable) {
  RuntimeFacts none{.owner = "none", .vendor = "cpu", .active = "idle", .install_kind = "none"};
  EXPECT_EQ(DecideStart(none).reason, "Ollama is not installed");
  EXPECT_EQ(DecideStop(none).reason, "Already stopped");
  EXPECT_EQ(DecideGPU(none).reason, "No supported GPU was detected");
  EXPECT_FALSE(DecideUpdate(none).enabled);

  // Reachable is left at its default, so this is a stopped service: start must go through
  // systemctl, and the vulkan vendor must give the longer GPU plan.
  RuntimeFacts unit{.installed = true,
                    .unit = "ollama.service",
                    .owner = "none",
                    .gpu_available = true,
                    .vendor = "vulkan",
                    .active = "idle",
                    .install_kind = "native"};
  auto start = DecideStart(unit);
  EXPECT_TRUE(start.enabled && start.requires_sudo);
  EXPECT_EQ(start.steps, (std::vector<std::vector<std::string>>{{"systemctl", "start", "ollama.service"}}));
  auto gpu = DecideGPU(unit);
  // An assertion that ends the test, since the next line indexes into the steps.
  ASSERT_EQ(gpu.steps.size(), 4u);
  EXPECT_EQ(gpu.steps[1], (std::vector<std::string>{"sh", "-c",
                                                    "printf '[Service]\\nEnvironment=OLLAMA_VULKAN=1\\n' > "
                                                    "/etc/systemd/system/ollama.service.d/tovrani-gpu.conf"}));
  // Any vendor but vulkan needs just a restart, and its name goes into the description.
  unit.vendor = "nvidia";
  EXPECT_EQ(DecideGPU(unit).desc, "Restart with Ollama's automatic nvidia acceleration");
  // A model already on the GPU must win over the unit, which would otherwise offer the restart
  // again.
  unit.active = "gpu";
  EXPECT_EQ(DecideGPU(unit).reason, "GPU verified in use");

  // A running child with no unit: stop and gpu are offered without the administrator, which sends
  // them to the in-process path.
  RuntimeFacts owned{.installed = true,
                     .reachable = true,
                     .owner = "tovrani",
                     .gpu_available = true,
                     .vendor = "amd",
                     .active = "cpu",
                     .install_kind = "snap"};
  EXPECT_EQ(DecideStart(owned).reason, "Already running");
  EXPECT_EQ(DecideStop(owned).desc, "Stop the Ollama child owned by Tovrani");
  EXPECT_FALSE(DecideStop(owned).requires_sudo);
  EXPECT_EQ(DecideGPU(owned).desc, "Restart the Tovrani-owned daemon with detected acceleration");
  EXPECT_EQ(DecideUpdate(owned).steps, (std::vector<std::vector<std::string>>{{"snap", "refresh", "ollama"}}));
  // With the same server owned by nobody known, both stop and gpu turn into refusals.
  owned.owner = "external";
  EXPECT_EQ(DecideStop(owned).reason,
            "Running outside Tovrani with no recognized service; refusing to kill an unknown process");
  EXPECT_EQ(DecideGPU(owned).reason, "Start Ollama before applying acceleration");
}

// A folder of stub programs first on the search path the gateway is given for one test; each
// records its argument vector (one argument a line) and its standard input.
struct StubPath {
  // Must stay declared before search, whose initialiser reads the folder's path; members are built
  // in declaration order.
  TempDir bin;
  // Only the stubs and the basic tools: no pkexec, ollama or snap unless a test adds one.
  std::shared_ptr<toolpath::Search> search =
      toolpath::Over(base::env::Vars::Fixed({{"PATH", bin.path() + ":/usr/bin:/bin"}}));
  // With false the folder stays empty, for tests where no stub service manager or sudo should be
  // found there.
  explicit StubPath(bool with_system = true) {
    // The log is named after the program, so one script text serves several stubs. The closing ---
    // marks the end of one call, which keeps two calls in a log apart.
    const std::string rec = "#!/bin/sh\nf=" + bin.path() +
                            "/$(basename \"$0\").log\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> $f; done\n"
                            "echo --- >> $f\n";
    if (with_system) {
      // Knows one unit, as loaded but inactive. The snap unit gets no output to either question,
      // so FoundUnits leaves it out.
      testing::WriteExecutable(bin.path(), "systemctl",
                               rec +
                                   "case \"$1 $2\" in\n  'show ollama.service') echo loaded;;\n"
                                   "  'is-active ollama.service') echo inactive;;\nesac\n");
      // Saves its input and prints a word, but does not run the command it was given, so the test
      // changes nothing on the machine.
      testing::WriteExecutable(bin.path(), "sudo", rec + "cat > " + bin.path() + "/sudo.stdin\necho started\n");
    }
  }
  // A missing file reads as empty, so an empty log also means the stub was never started.
  std::string Read(const std::string& name) { return base::ReadFile(bin.Path() / name).value_or(""); }
};

TEST(RuntimeControl, NothingInstalledOffersNothing) {
  StubPath stubs(false);
  Managed m;
  m.g->Shared.ToolPath = stubs.search;
  TempDir closed;
  m.g->Runtimes.Probes.OllamaURL = "http://127.0.0.1:9";
  m.Serve();
  // The search path still includes the system folders, where a real ollama would change the facts
  // this test expects.
  if (stubs.search->LookPath("ollama")) GTEST_SKIP() << "an ollama program is installed here";
  Json o = m.Do("GET", "/api/system/elevated").json()["ollama"];
  EXPECT_EQ(o["installed"], false);
  EXPECT_EQ(o["install"], "none");
  EXPECT_EQ(o["reachable"], false);
  // Compares the whole object, so a unit key present by mistake would fail too.
  EXPECT_EQ(o["service"], Json({{"status", "not installed"}, {"owner", "none"}}));
  EXPECT_EQ(o["actions"]["start"]["reason"], "Ollama is not installed");
  // The card's fields in their order.
  const std::string view = m.Do("GET", "/api/system/elevated").body;
  EXPECT_EQ(Keys(view), (Names{"ollama", "llama_cpp"}));
  EXPECT_EQ(Keys(view, {"ollama"}), (Names{"installed", "install", "reachable", "service", "acceleration", "actions"}));
  EXPECT_EQ(Keys(view, {"ollama", "service"}), (Names{"status", "owner"}));
  EXPECT_EQ(Keys(view, {"ollama", "acceleration"}), (Names{"available", "vendor", "name", "policy", "active"}));
  EXPECT_EQ(Keys(view, {"ollama", "actions"}), (Names{"start", "stop", "gpu", "update"}));
  // The reason is among them because both actions compared here are disabled; ToJson leaves it out
  // otherwise.
  const Names action{"label", "desc", "enabled", "reason", "requires_sudo"};
  EXPECT_EQ(Keys(view, {"ollama", "actions", "start"}), action);
  EXPECT_EQ(Keys(view, {"llama_cpp", "update"}), action);
  Names llama = Keys(view, {"llama_cpp"});
  std::erase(llama, "binary");  // when a llama-server is found here
  EXPECT_EQ(llama, (Names{"installed", "acceleration", "update"}));
  // A name the decision map lacks, so the conflict reply has nothing after its colon.
  auto r = m.Post("/api/system/elevated", Json{{"action", "restart"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "action unavailable: \n");
  EXPECT_EQ(m.Post("/api/system/elevated", Json{{"action", "start"}}).body,
            "action unavailable: Ollama is not installed\n");
  // With no action the body is refused as malformed before any action is looked up.
  EXPECT_EQ(m.Post("/api/system/elevated", Json::object()).body, "body must be {action, password}\n");
}

TEST(RuntimeControl, ServiceActionsRunThroughSudoWithThePasswordOnStandardInput) {
  StubPath stubs;
  Managed m;
  m.g->Shared.ToolPath = stubs.search;
  m.g->Runtimes.Probes.OllamaURL = "http://127.0.0.1:9";
  m.Serve();
  Json o = m.Do("GET", "/api/system/elevated").json()["ollama"];
  EXPECT_EQ(o["service"]["unit"], "ollama.service");
  EXPECT_EQ(o["service"]["status"], "inactive");
  EXPECT_EQ(o["actions"]["start"]["requires_sudo"], true);
  // Passes through the whole privileged path: the facts offer start, RunPrivileged puts sudo in
  // front of the step, and the stub records what arrived.
  auto r = m.Post("/api/system/elevated", Json{{"action", "start"}, {"password", "pw"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, which fixes the field order as well as the values. There is no error field
  // on success.
  EXPECT_EQ(r.body, "{\"ok\":true,\"action\":\"start\",\"label\":\"Start\",\"output\":\"started\"}\n");
  // One argument a line: sudo's own options with a blank line for the empty argument, then the
  // step after the double dash. The password is in none of them.
  EXPECT_EQ(stubs.Read("sudo.log"), "-S\n-p\n\n--\nsystemctl\nstart\nollama.service\n---\n");
  // The newline is added by RunPrivileged to end the password line that sudo reads.
  EXPECT_EQ(stubs.Read("sudo.stdin"), "pw\n");
  // Looks through each file under the data folder for the password line, so a handler that stored
  // its input there would fail here.
  for (const auto& e : fs::recursive_directory_iterator(m.data.Path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(base::ReadFile(e.path()).value_or("").find("pw\n"), std::string::npos) << e.path();
  }
  // A failing step answers ok false with the service manager's own words.
  testing::WriteExecutable(stubs.bin.path(), "sudo", "#!/bin/sh\ncat >/dev/null\necho 'Sorry, try again.'\nexit 1\n");
  Json failed = m.Post("/api/system/elevated", Json{{"action", "start"}, {"password", "bad"}}).json();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["output"], "Sorry, try again.");
  EXPECT_TRUE(base::HasPrefix(failed["error"].get<std::string>(), "systemctl failed: ")) << failed;
  // With no password and no pkexec found, RunPrivileged gives up before the first step: the output
  // is empty, and the reply is still an ok false body.
  r = m.Post("/api/system/elevated", Json{{"action", "start"}});
  EXPECT_EQ(
      r.body,
      "{\"ok\":false,\"action\":\"start\",\"label\":\"Start\",\"output\":\"\",\"error\":\"pkexec is unavailable — "
      "enter the sudo password in Tovrani\"}\n");
}

TEST(RuntimeControl, AnActiveUnitIsChosenOverAnEarlierLoadedOne) {
  StubPath stubs;
  // Calls both units loaded but just the snap one active, so the first unit in lookup order is not
  // the one to choose.
  testing::WriteExecutable(stubs.bin.path(), "systemctl",
                           "#!/bin/sh\ncase \"$1 $2\" in\n  show*) echo loaded;;\n"
                           "  'is-active snap.ollama.listener.service') echo active;;\n  *) echo inactive;;\nesac\n");
  Managed m;
  m.g->Shared.ToolPath = stubs.search;
  m.g->Runtimes.Probes.OllamaURL = "http://127.0.0.1:9";
  m.Serve();
  Json o = m.Do("GET", "/api/system/elevated").json()["ollama"];
  EXPECT_EQ(o["service"], Json({{"unit", "snap.ollama.listener.service"},
                                {"status", "active"},
                                {"owner", "system"},
                                {"other_units", {"ollama.service (inactive)"}}}));
  // No program is needed for this: the unit's snap. prefix alone decides the install kind.
  EXPECT_EQ(o["install"], "snap");
  EXPECT_EQ(o["actions"]["update"]["enabled"], true);
  EXPECT_EQ(o["actions"]["update"]["requires_sudo"], true);
  // The unit is active but the server does not answer at the given URL, and DecideStop tests
  // reachability before ownership.
  EXPECT_EQ(o["actions"]["stop"]["reason"], "Already stopped");
}

// RuntimeBusy is the answer under test, true for the name the handler asks about; the other
// overrides just complete the interface.
class BusyRunner : public ChatRunner {
 public:
  bool ModelLoaded(const std::string&) override { return false; }
  Json ModelStates() override { return Json::object(); }
  void Ready(const base::Context&, const std::string&) override {}
  base::Result<chat::Turn> Run(const base::Context&, TurnRequest) override { return base::Fail("no"); }
  bool RuntimeBusy(const std::string& runtime) override { return runtime == "ollama"; }
  base::Status StopModel(const base::Context&, const std::string&) override { return base::Ok(); }
};

TEST(RuntimeControl, ABusyOllamaTurnBlocksEveryAction) {
  StubPath stubs;
  Managed m;
  m.g->Shared.ToolPath = stubs.search;
  m.g->Runtimes.Probes.OllamaURL = "http://127.0.0.1:9";
  m.g->Shared.Chat = std::make_shared<BusyRunner>();
  m.Serve();
  // The same request succeeds in the sudo test above, so the conflict can come from the busy check
  // alone.
  auto r = m.Post("/api/system/elevated", Json{{"action", "start"}, {"password", "pw"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "an Ollama model is loading or generating — stop the active turn first\n");
  // The refusal must come before any command, so sudo was never started.
  EXPECT_EQ(stubs.Read("sudo.log"), "");
}


}  // namespace
}  // namespace tovrani::gateway
