#pragma once
// Runs a function when the scope ends, on every path out of it.

namespace tovrani::base {

template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

}  // namespace tovrani::base
