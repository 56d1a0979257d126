#pragma once
// A time limit for the tests of a tool that runs programs, in place of the timer.
#include <utility>

#include "base/context.hpp"
#include "base/limit.hpp"

namespace tovrani::testing {

// A start-limit hook whose limit has already run out when the program would start (ended), or
// one that never runs out on its own.
inline base::LimitFunc LimitEndedAtStart(bool ended) {
  return [ended](const base::Context& call, base::Clock::duration) {
    auto [ctx, cancel] = base::WithCancel(call);
    if (ended) cancel.WithCause(base::kDeadlineExceeded);
    return std::pair{ctx, cancel};
  };
}

}  // namespace tovrani::testing
