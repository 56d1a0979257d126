// VerifyProof as the gate runs it: signature check, state checks and the resealed, synced
// rewrite of the grants file on every accepted request. Reports p50 and p99 per call, and
// beside them the floor of the same run (floor_p50_ms, floor_p99_ms): the same work done raw,
// the request's proof computed once more, the file's bytes signed and written through the
// atomic helper.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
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
  auto put = [&](std::vector<double>& v, const std::string& prefix) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    state.counters[prefix + "p50_ms"] = v[v.size() / 2];
    state.counters[prefix + "p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  put(ms, "");
  const std::string grants = base::ReadRegularFile(dir.Path() / "cluster-grants.json", 1 << 24).value_or("");
  std::vector<double> floor;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto proof = Sign(issued.token, "POST", "/api/node/infer", body, 1, "n");
    auto seal = base::Ed25519Sign(seed, grants);
    (void)base::WriteFileAtomic(dir.Path() / "floor.json", grants, static_cast<std::filesystem::perms>(0600));
    benchmark::DoNotOptimize(proof);
    benchmark::DoNotOptimize(seal);
    floor.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  put(floor, "floor_");
}
BENCHMARK(BM_VerifyProofWithReseal)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrani::security::mulp
