/*
 * Picks a context window in tokens from the size a caller asks for or a share of the trained
 * length, cuts it to what free memory can hold, rounds it down to a multiple of 256, then clamps
 * it, with MaxCtx applied last so that it wins over MinCtx.
 */
#include <algorithm>

#include "ctxwin/gguf.hpp"

namespace tovrani::ctxwin {

int64_t RoundDown256(int64_t n) {
  int64_t r = (n / 256) * 256;
  return r < 256 ? 256 : r;
}

int64_t RecommendCtxSize(int64_t model_bytes, int64_t avail_ram, int64_t requested, const SizingDefaults& d,
                         const GGUFMeta& m) {
  int64_t trained = m.ContextLength > 0 ? m.ContextLength : d.MaxCtx;
  int64_t target;
  if (requested > 0) {
    target = requested;
  } else {
    double f = d.WindowFraction;
    if (f <= 0 || f > 1) f = 1;
    target = static_cast<int64_t>(static_cast<double>(trained) * f);
  }
  target = std::min(target, trained);

  int64_t result = target;
  int64_t per_token = m.KVBytesPerToken();
  if (per_token > 0 && model_bytes > 0 && avail_ram > 0) {
    int64_t free = avail_ram - model_bytes - d.HeadroomBytes;
    if (free > 0) {
      // With 1,000,000 bytes free, a fraction of 0.5 and 100 bytes per token, 5000 tokens fit,
      // which later rounds to 19 * 256 = 4864.
      int64_t fit = static_cast<int64_t>(static_cast<double>(free) * d.RAMFraction) / per_token;
      result = (fit > 0 && fit < target) ? fit : target;
    } else {
      result = d.FallbackCtx;
    }
  }
  if (result <= 0) result = d.FallbackCtx;
  result = RoundDown256(result);
  result = std::max(result, d.MinCtx);
  result = std::min(result, d.MaxCtx);
  return result;
}

}  // namespace tovrani::ctxwin
