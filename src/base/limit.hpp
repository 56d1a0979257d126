#pragma once
// The time limit of a program a tool runs, startable by a test: a test ends the limit on an event
// of its own instead of racing a timer on a busy machine.
#include <functional>
#include <utility>

#include "base/context.hpp"

namespace tovrani::base {

// Starts a time limit under call: a context that ends with kDeadlineExceeded once the limit passes.
using LimitFunc = std::function<std::pair<Context, CancelFunc>(const Context& call, Clock::duration limit)>;

// The limit `start` gives; a timer (WithTimeout) when it is empty.
inline std::pair<Context, CancelFunc> StartLimit(const LimitFunc& start, const Context& call, Clock::duration limit) {
  return start ? start(call, limit) : WithTimeout(call, limit);
}

}  // namespace tovrani::base
