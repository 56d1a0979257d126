// Streams 100,000 small tokens from the fake model server through each provider client and
// reports the rate and the client's CPU time per token, beside the floor of the same run: the
// same request written on a bare socket and its reply read whole, unparsed (floor_tokens/s,
// floor_cpu_ns/token).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "fakes/fake_model_server.hpp"
#include "fakes/raw_http.hpp"
#include "provider/ollama.hpp"
#include "provider/openai_compat.hpp"

namespace tovrani::provider {
namespace {

// Tokens in one reply: the script's count, the number RunTurns insists on and the divisor for the
// floor figures.
constexpr int kTokens = 100000;

// Starts the server on first use and shares it between the benchmarks. A failed start ends the
// process, as there is no server to return a reference to.
fakes::FakeModelServer& Server() {
  static fakes::FakeModelServer* server = [] {
    nlohmann::json script = {{"models", {{{"name", "bench"}, {"capabilities", {"completion"}}}}},
                             {"default_reply", {{"events", {{{"tokens", {{"count", kTokens}, {"text", "tok"}}}}}}}}};
    auto s = fakes::FakeModelServer::Start(script);
    if (!s) {
      std::fprintf(stderr, "fake model server: %s\n", s.error().Message().c_str());
      std::exit(1);
    }
    // Ownership is given up on purpose: the server lives until the process ends and no static
    // destructor stops it.
    return s->release();
  }();
  return *server;
}

// CPU time used by all threads of the process, in seconds; time spent blocked does not count.
double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The floor: the same streamed reply read raw, as many times as the client read it.
void RawTurns(benchmark::State& state, std::string_view path, std::string_view body, int64_t runs) {
  double cpu = 0, secs = 0;
  for (int64_t i = 0; i < runs; ++i) {
    const double start = ProcessCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply = testing::RawPost(Server().Port(), path, body);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCPUSeconds() - start;
    // A lower bound, not an exact match, because the raw reply is searched unparsed and "tok" may
    // also turn up outside the token texts.
    if (testing::Occurrences(reply, "tok") < static_cast<std::size_t>(kTokens)) {
      state.SkipWithError("the raw reply is short");
      return;
    }
  }
  // Five runs make 500,000 tokens, so 0.05 s of CPU in total would report 100 ns per token.
  const double tokens = static_cast<double>(kTokens) * static_cast<double>(runs);
  // Already divided by the seconds measured here, so it is a plain counter; kIsRate would divide
  // by the time of the benchmark loop instead.
  state.counters["floor_tokens/s"] = benchmark::Counter(tokens / secs);
  state.counters["floor_cpu_ns/token"] = benchmark::Counter(cpu * 1e9 / tokens);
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
    // Every token must arrive as its own OnToken call; a client that merged or dropped some would
    // make the per-token figures meaningless.
    if (!r || n != kTokens) {
      state.SkipWithError(r ? "wrong token count" : r.error().Message().c_str());
      return;
    }
    tokens += n;
  }
  // The library divides this total by the loop's elapsed time, which UseRealTime makes wall time,
  // comparable with the floor's steady clock.
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["cpu_ns/token"] = benchmark::Counter(cpu * 1e9 / static_cast<double>(tokens));
}

void BM_OllamaStream(benchmark::State& state) {
  auto client = NewOllama(Server().URL(), std::make_shared<base::Timers>());
  RunTurns(state, *client);
  // Runs after the timed loop, so the floor stays out of the client's time and iterations() gives
  // the finished count.
  RawTurns(state, "/api/chat", R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"go"}]})",
           state.iterations());
}
BENCHMARK(BM_OllamaStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OpenAICompatStream(benchmark::State& state) {
  auto client = NewOpenAICompat(Server().URL(), "");
  RunTurns(state, *client);
  RawTurns(state, "/v1/chat/completions",
           R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"go"}]})", state.iterations());
}
// The fixed iteration count also sets how many raw replies the floor reads.
BENCHMARK(BM_OpenAICompatStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tovrani::provider
