#pragma once
// Background tasks of the local-runtime package (server waiters, readiness polls, watchers).
// They run on threads owned here; at shutdown the stop context ends every wait and the
// threads are joined, so a server that outlives Tovrani never holds up its exit.
#include <cstddef>
#include <functional>

#include "base/context.hpp"
#include "base/taskgroup.hpp"

namespace tovrani::runtime::local {

class PackageTasks {
 public:
  PackageTasks() = default;
  PackageTasks(const PackageTasks&) = delete;
  PackageTasks& operator=(const PackageTasks&) = delete;

  // Runs fn on a new thread; fn receives the stop context and must return once it ends.
  void Go(std::function<void(const base::Context&)> fn);
  // Runs fn with a context that ends at shutdown or when ctx ends, whichever is first.
  void Go(const base::Context& ctx, std::function<void(const base::Context&)> fn);
  // Tasks that have not returned yet.
  std::size_t Running() const { return group_.Running(); }

 private:
  base::TaskGroup group_;  // its destructor ends every wait and joins
};

PackageTasks& Tasks();

}  // namespace tovrani::runtime::local
