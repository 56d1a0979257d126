#pragma once
// One budget of local models for the engine's background work (scheduled agent runs and card
// workers): any number of runs of a local model already in flight, and a new local model only
// while fewer distinct local models than the limit are in flight. Other models always pass.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tovrani::modelpool {

// Frees one admission; calling it again does nothing.
using Release = std::function<void()>;

class Pool {
 public:
  // limit is read at each admission that needs it; absent or below 1 counts as 1.
  explicit Pool(std::function<int64_t()> limit = nullptr);

  // (release, admitted). Refused: no release; the caller tries again later. Admitted: the caller
  // calls release once its run ends. The release stays safe to call after the pool is gone.
  std::pair<Release, bool> Admit(const std::string& model, bool local);

  // Distinct local models in flight, and the runs of one of them.
  std::size_t Models() const;
  int64_t Count(const std::string& model) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, int64_t> inFlight;  // an entry only while its count is at least 1
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::function<int64_t()> limit_;
};

}  // namespace tovrani::modelpool
