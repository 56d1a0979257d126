// Streams 100,000 small tokens from the fake model server through each provider client and
// reports the rate and the client's CPU time per token.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "fakes/fake_model_server.hpp"
#include "provider/ollama.hpp"
#include "provider/openai_compat.hpp"

namespace tovrani::provider {
namespace {

constexpr int kTokens = 100000;

fakes::FakeModelServer& Server() {
  static fakes::FakeModelServer* server = [] {
    nlohmann::json script = {{"models", {{{"name", "bench"}, {"capabilities", {"completion"}}}}},
                             {"default_reply", {{"events", {{{"tokens", {{"count", kTokens}, {"text", "tok"}}}}}}}}};
    auto s = fakes::FakeModelServer::Start(script);
    if (!s) {
      std::fprintf(stderr, "fake model server: %s\n", s.error().Message().c_str());
      std::exit(1);
    }
    return s->release();
  }();
  return *server;
}

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void RunTurns(benchmark::State& state, Provider& p) {
  int64_t tokens = 0;
  double cpu = 0;
  for (auto _ : state) {
    int64_t n = 0;
    ChatOptions opts;
    opts.OnToken = [&](const std::string&) { ++n; };
    double start = ProcessCPUSeconds();
    auto r = p.Chat(base::Context::Background(), "bench", {{.Role = "user", .Content = "go"}}, {}, opts);
    cpu += ProcessCPUSeconds() - start;
    if (!r || n != kTokens) {
      state.SkipWithError(r ? "wrong token count" : r.error().Message().c_str());
      return;
    }
    tokens += n;
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["cpu_ns/token"] = benchmark::Counter(cpu * 1e9 / static_cast<double>(tokens));
}

void BM_OllamaStream(benchmark::State& state) {
  auto client = NewOllama(Server().URL(), std::make_shared<base::Timers>());
  RunTurns(state, *client);
}
BENCHMARK(BM_OllamaStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OpenAICompatStream(benchmark::State& state) {
  auto client = NewOpenAICompat(Server().URL(), "");
  RunTurns(state, *client);
}
BENCHMARK(BM_OpenAICompatStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tovrani::provider
