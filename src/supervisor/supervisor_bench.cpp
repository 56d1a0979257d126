// Round trip of one tools/call through CallToolFor: to a stdio MCP server (the Python stub and,
// when installed, the MCP reference server on Node.js) and to an in-process service.
// Each benchmark reports p50 and p99 in microseconds, and its floor measured in the same run:
// floor_p50_us/floor_p99_us, the same call without the supervisor (the handler called as a plain
// function; the same request line written to the same server started on bare pipes, its reply
// line read).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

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

void Report(benchmark::State& state, std::vector<double>& us, const std::string& prefix = "") {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.counters[prefix + "p50_us"] = at(0.50);
  state.counters[prefix + "p99_us"] = at(0.99);
}

// The floor of a stdio call: the server on bare pipes, one request line written and lines read
// until its reply, as many times as the benchmark ran.
std::vector<double> RawStdioCalls(const std::vector<std::string>& command, const std::string& call, std::size_t n) {
  std::vector<double> us;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return us;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  FILE* reply = ::fdopen(out[0], "r");
  auto send = [&](const std::string& line) { return ::write(in[1], line.data(), line.size()) == ssize_t(line.size()); };
  // Lines until the one answering id (a server may send notifications between).
  auto answer = [&](int id) {
    char* line = nullptr;
    std::size_t cap = 0;
    const std::string key = "\"id\":" + std::to_string(id);
    bool ok = false;
    while (::getline(&line, &cap, reply) > 0) {
      if (std::string_view(line).find(key) != std::string_view::npos) {
        ok = true;
        break;
      }
    }
    std::free(line);
    return ok;
  };
  if (send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
           R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
           "\n") &&
      answer(0) && send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n")) {
    for (std::size_t i = 0; i < n; ++i) {
      const int id = static_cast<int>(i) + 1;
      const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + call + "\n";
      auto t0 = std::chrono::steady_clock::now();
      if (!send(line) || !answer(id)) break;
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  ::close(in[1]);
  ::fclose(reply);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return us;
}

// The echo call of the stdio benchmarks, after its id.
constexpr const char* kEchoCall = R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hello"}}})";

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
  // The floor: the handler as a plain function with the same arguments, its reply as text.
  std::function<Json(const base::Context&, const std::string&, const Json&)> handler =
      [](const base::Context&, const std::string&, const Json& args) {
        return Json{{"ok", true}, {"session", args.value("session_id", "")}};
      };
  std::vector<double> floor;
  const auto ctx = base::Context::Background();
  for (int64_t i = 0; i < state.iterations(); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Json args{{"zone", "UTC"}, {"session_id", "bench-session"}};
    std::string text = handler(ctx, "clock", args).dump();
    benchmark::DoNotOptimize(text);
    floor.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, floor, "floor_");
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
  auto floor = RawStdioCalls({py, (SourceDir() / "tests/fakes/mcp/stub_server.py").string()}, kEchoCall,
                             static_cast<std::size_t>(state.iterations()));
  Report(state, floor, "floor_");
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
  auto floor =
      RawStdioCalls({"node", script.string(), "stdio"}, kEchoCall, static_cast<std::size_t>(state.iterations()));
  Report(state, floor, "floor_");
}
BENCHMARK(BM_CallStdioReferenceServer)->UseRealTime();

}  // namespace
}  // namespace tovrani::supervisor
