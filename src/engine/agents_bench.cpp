// The engine's own cost of handing a task to an agent, with the model taken out: from the tool
// call to the agent turn's "chat.start", over 20 vaulet folders, an 8 KiB guidelines.md, a real
// models.db and sessions.db. Argument 0: the mounted agent tool through the supervisor;
// argument 1: the agent-invoke hook, which loads the vaulets afresh. Beside the figure
// (floor_p50_us, floor_p99_us): a bare "chat.start" published on the same bus and taken.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "agents/agents.hpp"
#include "base/files.hpp"
#include "engine/agents.hpp"
#include "inproc/inproc.hpp"
#include "trace/trace.hpp"

namespace tovrani::engine {
namespace {

namespace fs = std::filesystem;

struct BenchDir {
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tovrani-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A backend that answers at once.
class InstantProvider final : public provider::Provider {
 public:
  base::Result<provider::ChatResponse> Chat(const base::Context&, const std::string&,
                                            const std::vector<provider::Message>&,
                                            const std::vector<provider::ToolDef>&, provider::ChatOptions) override {
    provider::ChatResponse r;
    r.Content = "done";
    return r;
  }
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context&) override { return {}; }
};

void writeVaulets(const fs::path& data) {
  for (int i = 0; i < 20; ++i) {
    const fs::path v = data / "vaulets" / ("v" + std::to_string(i));
    fs::create_directories(v);
    std::ofstream(v / "vaulet.json") << R"({"agents":[{"name":"agent)" << i
                                     << R"(","model":"m","tools":["file_read","remember"]}]})";
    std::ofstream(v / ("agent" + std::to_string(i) + ".md")) << "You look things up.\n";
  }
  std::string notes;
  while (notes.size() < 8192) notes += "- Prefer primary sources; say where each fact came from.\n";
  (void)base::WriteFileAtomic(data / "vaulets" / "agent7" / "agent7_workspace" / "guidelines.md", notes);
  (void)agents::Set(data.string(), "agent7", "m", true);
}

void BM_InvokeToChatStart(benchmark::State& state) {
  BenchDir dir;
  writeVaulets(dir.path);
  auto store = session::Store::Open(dir.path);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  auto e = std::make_shared<chat::Engine>(inproc::Hints(), std::make_shared<base::Timers>());
  e->Prov = std::make_shared<InstantProvider>();
  e->Model = "m";
  e->Bus = bus::Bus::New("");
  e->Reg = std::make_shared<registry::Registry>();
  e->Sessions = *store;
  e->Traces = trace::Store::Open(dir.path, std::make_shared<trace::Bus>());
  e->ModelSettings = [](const base::Context&, const std::string& m) {
    ctxwin::Settings s;
    s.Model = m;
    s.ContextWindow = 8192;
    s.BudgetChars = 18576;
    return s;
  };
  auto sup = std::make_shared<supervisor::Supervisor>();
  sup->Reg = e->Reg;
  sup->Bus = e->Bus;
  e->Sup = sup;
  Bridges br;
  br.Data = dir.path.string();
  br.Chat = e;
  br.Reg = e->Reg;
  br.Sup = sup;
  br.Bus = e->Bus;
  br.Sessions = [s = *store] { return s; };
  InstallAgentHooks(br.Agents);
  br.RemountAgents();

  std::vector<double> us;
  for (auto _ : state) {
    auto sub = e->Bus->Subscribe("chat.start");
    const auto t0 = std::chrono::system_clock::now();
    if (state.range(0) == 0) {
      authz::Subject subject;
      subject.Session = "s-caller";
      (void)sup->CallToolFor(base::Context::Background(), "agent_agent7", Json{{"task", "look it up"}}, subject);
    } else {
      (void)br.AgentInvoke(base::Context::Background(), "agent7", "look it up", "s-caller", "");
    }
    auto ev = sub.Ch->TryRecv();
    sub.Cancel();
    if (!ev) {
      state.SkipWithError("no chat.start");
      return;
    }
    const double d = std::chrono::duration<double, std::micro>(ev->TS - t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  // The floor: a bare "chat.start" published on the same bus and taken by a subscriber, as often.
  std::vector<double> floor_us;
  for (std::size_t i = 0; i < us.size(); ++i) {
    auto sub = e->Bus->Subscribe("chat.start");
    const auto t0 = std::chrono::system_clock::now();
    e->Bus->Publish("chat.start", "chat", Json{{"chat_id", "bench"}, {"session_id", "s-caller"}});
    auto ev = sub.Ch->TryRecv();
    sub.Cancel();
    if (ev) floor_us.push_back(std::chrono::duration<double, std::micro>(ev->TS - t0).count());
  }
  std::sort(floor_us.begin(), floor_us.end());
  if (!floor_us.empty()) {
    state.counters["floor_p50_us"] = floor_us[floor_us.size() / 2];
    state.counters["floor_p99_us"] = floor_us[floor_us.size() * 99 / 100];
  }
}
BENCHMARK(BM_InvokeToChatStart)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace tovrani::engine
