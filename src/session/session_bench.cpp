// Costs of the store's hot paths on a real file: appending messages and run events, and
// loading a long conversation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "session/session.hpp"

namespace tovrani::session {
namespace {

struct BenchDir {
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovrani-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

std::shared_ptr<Store> OpenOrDie(const std::filesystem::path& dir) {
  auto s = Store::Open(dir);
  if (!s) std::abort();
  return *s;
}

const std::string kText(400, 'x');  // a typical chat message

void BM_AddMessage(benchmark::State& state) {
  BenchDir dir;
  auto store = OpenOrDie(dir.path);
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    auto st = store->AddMessageAttr("s-bench", "m-" + std::to_string(i), i % 2 ? "user" : "assistant",
                                    kText, "", {"model", "provider", "", "", "chat-1"});
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddMessage)->Unit(benchmark::kMicrosecond);

void BM_AppendRunEvent(benchmark::State& state) {
  BenchDir dir;
  auto store = OpenOrDie(dir.path);
  (void)store->Create("s-bench", "", "");
  (void)store->StartRun("chat-1", "s-bench", "m-1", "web");
  const std::string payload = R"({"tool":"read_file","args":{"path":"src/main.cpp"},"ok":true})";
  for (auto _ : state) store->AppendRunEvent("chat-1", "tool.result", payload);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRunEvent)->Unit(benchmark::kMicrosecond);

// One fixture file of 10,000 messages shared by the load benchmarks.
std::shared_ptr<Store> LongSession(BenchDir& dir) {
  auto store = OpenOrDie(dir.path);
  (void)store->Create("s-long", "", "");
  // Written in one transaction: the fixture, not the append path, is what this sets up.
  (void)store->DB()->WithTx([&](base::sqlite::Tx& tx) -> base::Status {
    for (int i = 0; i < 10000; ++i) {
      (void)tx.Exec(
          "INSERT INTO session_messages (id, session_id, role, content, created_at, seq) "
          "VALUES (?, 's-long', ?, ?, ?, ?)",
          "m-" + std::to_string(i), i % 2 ? "assistant" : "user", kText, Now(), i + 1);
    }
    return {};
  });
  return store;
}

void BM_LoadHistory10k(benchmark::State& state) {
  BenchDir dir;
  auto store = LongSession(dir);
  for (auto _ : state) {
    auto msgs = store->Messages("s-long");
    if (!msgs || msgs->size() != 10000) state.SkipWithError("wrong history");
    benchmark::DoNotOptimize(msgs);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_LoadHistory10k)->Unit(benchmark::kMillisecond);

void BM_TailPage10k(benchmark::State& state) {
  BenchDir dir;
  auto store = LongSession(dir);
  for (auto _ : state) {
    auto page = store->MessagesTail("s-long", 50, 0);
    if (!page || page->Older != 9950) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_TailPage10k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovrani::session
