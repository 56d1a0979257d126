#include "modelpool/modelpool.hpp"

#include <atomic>

namespace tovrani::modelpool {

Pool::Pool(std::function<int64_t()> limit) : limit_(std::move(limit)) {}

std::pair<Release, bool> Pool::Admit(const std::string& model, bool local) {
  if (!local) return {[] {}, true};
  {
    std::lock_guard lk(st_->mu);
    if (!st_->inFlight.contains(model)) {
      // The limit is read under the lock so two admissions cannot both take the last slot.
      int64_t limit = limit_ ? limit_() : 1;
      if (limit < 1) limit = 1;
      if (static_cast<int64_t>(st_->inFlight.size()) >= limit) return {nullptr, false};
    }
    ++st_->inFlight[model];
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return {[st = st_, model, once] {
            if (once->exchange(true)) return;
            std::lock_guard lk(st->mu);
            auto it = st->inFlight.find(model);
            if (it == st->inFlight.end()) return;
            if (--it->second < 1) st->inFlight.erase(it);
          },
          true};
}

std::size_t Pool::Models() const {
  std::lock_guard lk(st_->mu);
  return st_->inFlight.size();
}

int64_t Pool::Count(const std::string& model) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->inFlight.find(model);
  return it == st_->inFlight.end() ? 0 : it->second;
}

}  // namespace tovrani::modelpool
