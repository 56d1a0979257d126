// VerifyProof as the gate runs it: signature check, state checks and the resealed, synced
// rewrite of the grants file on every accepted request. Reports p50 and p99 per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/crypto.hpp"
#include "fakes/test_support.hpp"
#include "security/mulp/mulp.hpp"

namespace tovrani::security::mulp {
namespace {

void BM_VerifyProofWithReseal(benchmark::State& state) {
  tovrani::testing::TempDir dir;
  auto store = Store::Open(dir.Path(), nullptr).value();
  const std::string seed(32, '\x11');
  store->SetSigner([&](const std::string& msg) -> base::Result<SealParts> {
    return SealParts{base::Base64Encode(base::Ed25519PublicKey(seed).value()),
                     base::Base64Encode(base::Ed25519Sign(seed, msg).value())};
  });
  // A node with a handful of grants, as an owner keeps them.
  for (int i = 0; i < 8; ++i) (void)store->Issue(std::chrono::system_clock::now(), "g", "observe", "", {}, {}, 0);
  auto issued = store->Issue(std::chrono::system_clock::now(), "bench", "infer", "", {}, {}, 0).value();
  const std::string body = R"({"model":"tiny:latest","messages":[{"role":"user","content":"hi"}]})";
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::string nonce = "n" + std::to_string(++n);
    SignedRequest req{issued.grant.id,
                      "POST",
                      "/api/node/infer",
                      body,
                      ts,
                      nonce,
                      Sign(issued.token, "POST", "/api/node/infer", body, ts, nonce).value(),
                      "infer",
                      "",
                      "",
                      ""};
    const auto t0 = std::chrono::steady_clock::now();
    auto g = store->VerifyProof(now, req);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!g) state.SkipWithError(g.error().Message().c_str());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_VerifyProofWithReseal)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrani::security::mulp
