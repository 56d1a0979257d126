// Round trip of one tools/call through CallToolFor: to a stdio MCP server (the Python stub and,
// when installed, the MCP reference server on Node.js) and to an in-process service.
// Each benchmark reports p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>

#include "base/env.hpp"
#include "bus/bus.hpp"
#include "procgroup/procgroup.hpp"
#include "supervisor/supervisor.hpp"

namespace tovrani::supervisor {
namespace {

namespace fs = std::filesystem;

fs::path SourceDir() {
  if (auto d = base::env::Get("TOVRANI_SOURCE_DIR"); d && !d->empty()) return *d;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

struct Harness {
  std::shared_ptr<registry::Registry> reg = std::make_shared<registry::Registry>();
  std::shared_ptr<bus::Bus> b = bus::Bus::New("");
  Supervisor sup;

  Harness() {
    sup.Reg = reg;
    sup.Bus = b;
  }

  bool StartStdio(const std::vector<std::string>& command) {
    registry::ServiceSpec s;
    s.ID = "bench";
    s.Kind = "mcp_stdio";
    s.Command = command;
    s.Enabled = true;
    reg->Register(s);
    sup.Start("bench");
    for (int i = 0; i < 600; ++i) {
      auto st = reg->Get("bench");
      if (st && st->Status == "running") return true;
      if (st && st->Status == "crashed") return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void RunCalls(benchmark::State& state, Supervisor& sup, const std::string& tool, const Json& args) {
  std::vector<double> us;
  us.reserve(100000);
  authz::Subject who;
  who.Session = "bench-session";
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = sup.CallToolFor(ctx, tool, args, who);
    auto t1 = std::chrono::steady_clock::now();
    if (r.Err) {
      state.SkipWithError(r.Err->Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.Text);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Report(state, us);
}

void BM_CallInproc(benchmark::State& state) {
  Harness h;
  h.sup.MountInproc("brelm", "brelm", {mcpclient::ToolSchema{"clock", "", R"({"type":"object"})", std::nullopt}},
                    [](const base::Context&, const std::string&, const Json& args) {
                      return Json{{"ok", true}, {"session", args.value("session_id", "")}};
                    });
  RunCalls(state, h.sup, "clock", Json{{"zone", "UTC"}});
}
BENCHMARK(BM_CallInproc)->UseRealTime();

void BM_CallStdioPythonStub(benchmark::State& state) {
  Harness h;
  std::string py = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (!h.StartStdio({py, (SourceDir() / "tests/fakes/mcp/stub_server.py").string()})) {
    state.SkipWithError("stub server did not start");
    return;
  }
  RunCalls(state, h.sup, "echo", Json{{"message", "hello"}});
}
BENCHMARK(BM_CallStdioPythonStub)->UseRealTime();

void BM_CallStdioReferenceServer(benchmark::State& state) {
  fs::path script = SourceDir() / "tests/fakes/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(script) || !procgroup::LookPath("node")) {
    state.SkipWithError("npm test peers not installed");
    return;
  }
  Harness h;
  if (!h.StartStdio({"node", script.string(), "stdio"})) {
    state.SkipWithError("reference server did not start");
    return;
  }
  RunCalls(state, h.sup, "echo", Json{{"message", "hello"}});
}
BENCHMARK(BM_CallStdioReferenceServer)->UseRealTime();

}  // namespace
}  // namespace tovrani::supervisor
