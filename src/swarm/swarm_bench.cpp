// Draining one board of 1,000 ready cards with 8 dispatchers, each with its own store on one
// vaulets.db, and an executor that answers at once: cards per second (claim plus complete) and
// the drain time. Every card must be claimed and completed exactly once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "swarm/swarm.hpp"

namespace tovrani::swarm {
namespace {

namespace fs = std::filesystem;

constexpr int kCards = 1000;
constexpr int kDispatchers = 8;

void BM_DrainBoard(benchmark::State& state) {
  double total_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string tmpl = (fs::temp_directory_path() / "tovrani-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::vector<std::shared_ptr<durnels::Store>> stores;
    for (int i = 0; i < kDispatchers; ++i) stores.push_back(*durnels::Store::Open(tmpl));
    std::vector<durnels::CardSpec> specs(kCards, durnels::CardSpec{.title = "t", .body = "b"});
    (void)stores[0]->Propose("board", "session", {}, specs);
    std::mutex mu;
    std::map<std::string, int> runs;
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<Dispatcher>> ds;
    for (int i = 0; i < kDispatchers; ++i) {
      auto d = std::make_unique<Dispatcher>();
      d->Store = std::make_shared<DurnelsStore>(stores[i]);
      d->Exec = [&](const base::Context&, const Job& job) {
        std::lock_guard lk(mu);
        ++runs[job.Card.id];
        return Outcome{.Result = "ok"};
      };
      d->Publish = [&](const std::string& topic, const base::json::Json&) {
        if (topic == "vaulet.card_done") ++finished;
      };
      d->Poll = std::chrono::milliseconds(50);
      ds.push_back(std::move(d));
    }
    durnels::SetChangeHook([&ds] {
      for (auto& d : ds) d->Wake();
    });
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (auto& d : ds) d->Start(base::Context::Background());
    while (finished.load() < kCards) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    durnels::SetChangeHook(nullptr);
    for (auto& d : ds) d->Stop();
    total_seconds += secs;
    int once = 0;
    for (const auto& [id, n] : runs) once += n == 1;
    auto board = stores[0]->BoardCards("board");
    int done = 0;
    for (const auto& c : *board) done += c.status == "done";
    if (once != kCards || static_cast<int>(runs.size()) != kCards || done != kCards) {
      state.SkipWithError("a card was lost or run twice");
    }
    for (auto& s : stores) (void)s->Close();
    fs::remove_all(tmpl);
    state.ResumeTiming();
  }
  state.counters["cards_per_s"] = benchmark::Counter(kCards * static_cast<double>(state.iterations()) / total_seconds);
  state.counters["drain_ms"] = benchmark::Counter(1000.0 * total_seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DrainBoard)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tovrani::swarm
