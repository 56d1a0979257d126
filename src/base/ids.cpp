#include "base/ids.hpp"

#include <atomic>

#include "base/crypto.hpp"
#include "base/gofmt.hpp"

namespace tovrani::base {

std::string NanoID(std::string_view prefix) {
  // Two ids taken in the same nanosecond must still differ.
  static std::atomic<int64_t> last{0};
  int64_t now = NowUnixNano();
  int64_t prev = last.load();
  int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return std::string(prefix) + std::to_string(next);
}

std::string HexID(std::string_view prefix, std::size_t n_bytes) { return std::string(prefix) + RandomHex(n_bytes); }

}  // namespace tovrani::base
