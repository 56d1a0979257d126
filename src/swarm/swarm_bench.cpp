// Draining one board of 1,000 ready cards with 8 dispatchers, each with its own store on one
// vaulets.db, and an executor that answers at once: cards per second (claim plus complete) and
// the drain time. Every card must be claimed and completed exactly once. The floor, in the same
// run: the same claims and completions on the same cards by 8 threads, each on its own raw
// SQLite connection with the store's pragmas (WAL, 5 s busy time-out, synchronous as SQLite
// leaves it: FULL). Counters: cards_per_s and floor_cards_per_s.
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "swarm/swarm.hpp"

namespace tovrani::swarm {
namespace {

namespace fs = std::filesystem;

constexpr int kCards = 1000;
constexpr int kDispatchers = 8;

std::string NewDir() {
  std::string tmpl = (fs::temp_directory_path() / "tovrani-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// One raw connection's share of the floor: the ready cards, oldest first, each claimed and (when
// won) completed as the store does it, until none is left.
void RawDrain(const std::string& file, std::atomic<int>& done) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_busy_timeout(db, 5000);
  // The store left the file in WAL mode, which the file keeps; synchronous stays SQLite's FULL.
  auto prepare = [db](const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    return st;
  };
  sqlite3_stmt* ready =
      prepare("SELECT id FROM cards WHERE session_id = 'board' AND status = 'todo' ORDER BY created_at, id");
  sqlite3_stmt* claim = prepare("UPDATE cards SET status = 'running', updated_at = ? WHERE id = ? AND status = 'todo'");
  sqlite3_stmt* who = prepare("SELECT assignee_kind, assignee FROM cards WHERE id = ?");
  sqlite3_stmt* finish =
      prepare("UPDATE cards SET status = 'done', result = 'ok', evidence = '', updated_at = ? WHERE id = ?");
  auto now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  // A write whose snapshot another connection's commit made stale fails at once with
  // SQLITE_BUSY (the busy time-out does not apply): it is run again, as the store's writes are.
  auto run = [](sqlite3_stmt* st) {
    for (;;) {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      sqlite3_reset(st);
      if (rc == SQLITE_DONE) return;
      if ((rc & 0xff) != SQLITE_BUSY) std::abort();
    }
  };
  for (;;) {
    std::vector<std::string> ids;
    int rc;
    while ((rc = sqlite3_step(ready)) == SQLITE_ROW)
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(ready, 0)));
    sqlite3_reset(ready);
    if ((rc & 0xff) == SQLITE_BUSY) continue;
    if (rc != SQLITE_DONE) std::abort();
    if (ids.empty()) break;
    for (const auto& id : ids) {
      sqlite3_bind_double(claim, 1, now());
      sqlite3_bind_text(claim, 2, id.c_str(), -1, SQLITE_STATIC);
      run(claim);
      if (sqlite3_changes(db) != 1) continue;
      sqlite3_bind_text(who, 1, id.c_str(), -1, SQLITE_STATIC);
      run(who);
      sqlite3_bind_double(finish, 1, now());
      sqlite3_bind_text(finish, 2, id.c_str(), -1, SQLITE_STATIC);
      run(finish);
      ++done;
    }
  }
  for (auto* st : {ready, claim, who, finish}) sqlite3_finalize(st);
  sqlite3_close(db);
}

// Seconds the raw floor takes to drain a board of kCards made by the store.
double RawFloor() {
  const std::string dir = NewDir();
  {
    auto store = *durnels::Store::Open(dir);
    std::vector<durnels::CardSpec> specs(kCards, durnels::CardSpec{.title = "t", .body = "b"});
    (void)store->Propose("board", "session", {}, specs);
    (void)store->Close();
  }
  std::atomic<int> done{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kDispatchers; ++i)
      ts.emplace_back([&] { RawDrain((fs::path(dir) / "vaulets.db").string(), done); });
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove_all(dir);
  if (done.load() != kCards) std::abort();
  return secs;
}

void BM_DrainBoard(benchmark::State& state) {
  double total_seconds = 0, floor_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string tmpl = NewDir();
    std::vector<std::shared_ptr<durnels::Store>> stores;
    auto changes = std::make_shared<durnels::ChangeSignal>();  // one for the stores of the board
    for (int i = 0; i < kDispatchers; ++i) {
      stores.push_back(*durnels::Store::Open(tmpl));
      stores.back()->Changes = changes;
    }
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
    changes->Listen([&ds] {
      for (auto& d : ds) d->Wake();
    });
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (auto& d : ds) d->Start(base::Context::Background());
    while (finished.load() < kCards) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    changes->Listen(nullptr);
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
    floor_seconds += RawFloor();
    state.ResumeTiming();
  }
  state.counters["cards_per_s"] = benchmark::Counter(kCards * static_cast<double>(state.iterations()) / total_seconds);
  state.counters["floor_cards_per_s"] =
      benchmark::Counter(kCards * static_cast<double>(state.iterations()) / floor_seconds);
  state.counters["drain_ms"] = benchmark::Counter(1000.0 * total_seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DrainBoard)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tovrani::swarm
