// Streams 100,000 small tokens from the fake model server through the event chat client and
// reports the rate and the CPU time per token (the turn's task and the reader together), beside
// the floor of the same run: the same request written on a bare socket and its reply read whole,
// unparsed (floor_tokens/s, floor_cpu_ns/token).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include "fakes/fake_model_server.hpp"
#include "fakes/raw_http.hpp"
#include "runtime/runtime.hpp"

namespace tovrani::runtime {
namespace {

constexpr int kTokens = 100000;

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_EventClientStream(benchmark::State& state) {
  nlohmann::json script = {{"default_reply", {{"events", {{{"tokens", {{"count", kTokens}, {"text", "tok"}}}}}}}}};
  auto server = fakes::FakeModelServer::Start(script);
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  Client c = New((*server)->URL());
  int64_t tokens = 0;
  double cpu = 0;
  for (auto _ : state) {
    base::Chan<Event> ch(64);
    int64_t n = 0;
    double start = ProcessCPUSeconds();
    std::jthread turn([&] { c.Chat(base::Context::Background(), "bench", {{.Role = "user", .Content = "go"}}, ch); });
    while (auto ev = ch.Recv()) {
      if (ev->Kind == "token") ++n;
    }
    turn.join();
    cpu += ProcessCPUSeconds() - start;
    if (n != kTokens) {
      state.SkipWithError("wrong token count");
      return;
    }
    tokens += n;
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["cpu_ns/token"] = benchmark::Counter(cpu * 1e9 / static_cast<double>(tokens));
  // The floor, as many times: the same reply read raw.
  double floor_cpu = 0, floor_secs = 0;
  for (int64_t i = 0; i < state.iterations(); ++i) {
    const double start = ProcessCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply =
        testing::RawPost((*server)->Port(), "/v1/chat/completions",
                         R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"go"}]})");
    floor_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    floor_cpu += ProcessCPUSeconds() - start;
    if (testing::Occurrences(reply, "tok") < static_cast<std::size_t>(kTokens)) {
      state.SkipWithError("the raw reply is short");
      return;
    }
  }
  state.counters["floor_tokens/s"] = benchmark::Counter(static_cast<double>(tokens) / floor_secs);
  state.counters["floor_cpu_ns/token"] = benchmark::Counter(floor_cpu * 1e9 / static_cast<double>(tokens));
}
BENCHMARK(BM_EventClientStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tovrani::runtime
