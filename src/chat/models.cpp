// The engine's record of every model it touched (busy, loading, ready, error), warm-up, stopping
// and the idle reaper, and the resolvers every model call goes through.
#include <algorithm>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "chat/chat.hpp"

namespace tovrani::chat {

namespace {

// Keeps one record per model in states_ under stateMu_ and announces a status change as a
// model.state event once the lock is released. Chat turns move a model to busy and back through a
// per-model turn count; a warm-up moves it through loading to ready or error. Concurrent warm-ups
// of one model share a flight, found in ready_ under readyMu_. Reaper threads unload models whose
// ready record has gone stale, and since they use the engine itself, stopReapers has to join them
// before its members go away.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The seconds value of the zero time (0001-01-01), which a removed record reports.
constexpr int64_t kZeroTimeSeconds = -62135596800;

}  // namespace

std::chrono::system_clock::time_point Engine::now() const { return Clock ? Clock() : std::chrono::system_clock::now(); }

void Engine::publishState(const ModelState& s) {
  publish("model.state", Json{{"model", s.Model},
                              {"status", s.Status},
                              {"role", s.Role},
                              {"error", s.Error},
                              {"last_active", UnixSeconds(s.LastActive)}});
}

// Creates the record on first use and overwrites every field, so an earlier error vanishes when
// the new err is empty. Each call also restarts the idle span, because LastActive is set to now.
void Engine::setState(const std::string& model, const std::string& status, const std::string& err, std::string role) {
  if (model.empty()) return;
  if (role.empty()) role = "chat";
  const auto t = now();
  ModelState copy;
  {
    std::lock_guard lk(stateMu_);
    auto& st = states_[model];
    st.Model = model;
    st.Status = status;
    st.Role = role;
    st.Error = err;
    st.LastActive = t;
    // The event is built from a copy, so publish runs without stateMu_ held and still reports
    // exactly what was stored here.
    copy = st;
  }
  publishState(copy);
}

void Engine::dropState(const std::string& model) {
  {
    std::lock_guard lk(stateMu_);
    states_.erase(model);
  }
  publish("model.state",
          Json{{"model", model}, {"status", "idle"}, {"role", ""}, {"error", ""}, {"last_active", kZeroTimeSeconds}});
}

// Moves only the start of the idle span. It creates no record for an unknown model and publishes
// nothing.
void Engine::touchState(const std::string& model) {
  if (model.empty()) return;
  const auto t = now();
  std::lock_guard lk(stateMu_);
  auto it = states_.find(model);
  if (it != states_.end()) it->second.LastActive = t;
}

void Engine::modelTurnStart(const std::string& model, const std::string& role) {
  if (model.empty()) return;
  {
    std::lock_guard lk(stateMu_);
    ++turnCount_[model];
  }
  setState(model, "busy", "", role);
}

// With two turns running, the first to end leaves a count of 1 and returns, so its error is not
// recorded and the model stays busy. The second brings the count to 0 and sets the status from its
// own err.
void Engine::modelTurnEnd(const std::string& model, const std::string& err, const std::string& role) {
  if (model.empty()) return;
  int left;
  {
    std::lock_guard lk(stateMu_);
    int& n = turnCount_[model];
    // An end without a start leaves the count at 0 instead of going negative, which would make a
    // later turn's end look like the last one too early.
    if (n > 0) --n;
    left = n;
  }
  // With overlapping turns on one model, the one that ends last decides.
  if (left > 0) return;
  if (!err.empty()) {
    setState(model, "error", err, role);
  } else {
    setState(model, "ready", "", role);
  }
}

std::vector<ModelState> Engine::ModelStates() const {
  std::vector<ModelState> out;
  {
    std::lock_guard lk(stateMu_);
    out.reserve(states_.size());
    for (const auto& [k, v] : states_) out.push_back(v);
  }
  std::sort(out.begin(), out.end(), [](const ModelState& a, const ModelState& b) { return a.Model < b.Model; });
  return out;
}

// True for any record, including one that is loading or in error; dropState is what makes it false
// again.
bool Engine::ModelLoaded(const std::string& model) const {
  std::lock_guard lk(stateMu_);
  return states_.contains(model);
}

// Sorts models by name alone: "gguf:x" counts for llama_cpp, "qwen3:4b" for ollama, and "cloud:"
// names and "-cli" names for neither. An unknown kind is never busy.
bool Engine::RuntimeBusy(const std::string& kind) const {
  std::function<bool(const std::string&)> of;
  if (kind == "llama_cpp") {
    of = [](const std::string& m) { return base::HasPrefix(m, "gguf:"); };
  } else if (kind == "ollama") {
    of = [](const std::string& m) {
      return !base::HasPrefix(m, "gguf:") && !base::HasPrefix(m, "cloud:") && !base::HasSuffix(m, "-cli");
    };
  } else {
    return false;
  }
  std::lock_guard lk(stateMu_);
  for (const auto& [name, st] : states_) {
    if ((st.Status == "busy" || st.Status == "loading") && of(name)) return true;
  }
  return false;
}

base::Status Engine::StopModel(const base::Context& ctx, const std::string& model) {
  if (!base::HasPrefix(model, "gguf:")) {
    return base::Fail("only gguf: models are managed by the llama-server control");
  }
  {
    std::lock_guard lk(stateMu_);
    auto it = states_.find(model);
    if (it != states_.end() && (it->second.Status == "busy" || it->second.Status == "loading")) {
      return base::Fail(
          fmt::format("{} is {} \u2014 stop the active turn before stopping its server", model, it->second.Status));
    }
  }
  if (!Offload) return base::Fail("runtime offload is unavailable");
  // A failed offload returns before dropState, so the record stays and the stop can be tried
  // again.
  if (auto st = Offload(ctx, model); !st) return st;
  dropState(model);
  publish("model.offloaded", Json{{"model", model}, {"reason", "manual"}});
  return base::Ok();
}

void Engine::StartIdleReaper(const base::Context& ctx, Duration idle, Duration period) {
  // reapIdle calls Offload without checking it, so no reaper starts without one. A period of zero
  // would make the loop run without a pause.
  if (!Offload || period <= Duration::zero()) return;
  // The engine ends the task when it goes away, whatever the caller's context does.
  auto [rctx, cancel] = base::WithCancel(ctx);
  std::lock_guard lk(reaperMu_);
  reapers_.push_back(Reaper{cancel, std::thread([this, rctx, idle, period] {
                              while (!rctx.WaitFor(period)) reapIdle(rctx, idle);
                            })});
}

void Engine::reapIdle(const base::Context& ctx, Duration idle) {
  const auto t = now();
  std::vector<std::string> names;
  {
    std::lock_guard lk(stateMu_);
    for (const auto& [name, st] : states_) {
      // Busy, loading and error records are passed over whatever their age. The bound is
      // inclusive: with a 30 minute span, a model idle for exactly 30 minutes is taken.
      if (st.Status == "ready" && t - st.LastActive >= idle) names.push_back(name);
    }
  }
  const int64_t idle_min = std::chrono::duration_cast<std::chrono::minutes>(idle).count();
  // Works from the copied names because dropState takes stateMu_ itself and erases from the map
  // that was being walked.
  for (const auto& name : names) {
    auto st = Offload(ctx, name);
    Json d{{"model", name}, {"idle_min", idle_min}};
    if (!st) d["error"] = st.error().Message();
    publish("model.offloaded", d);
    // The record goes even when the offload failed; the failure is reported in the event, and the
    // next pass does not try the same model again.
    dropState(name);
  }
}

void Engine::stopReapers() {
  std::vector<Reaper> rs;
  {
    std::lock_guard lk(reaperMu_);
    // The list is emptied under the lock and joined outside it, so a second call finds nothing
    // left to join.
    rs.swap(reapers_);
  }
  for (auto& r : rs) {
    // Cancelling comes first, since the thread leaves its loop only when its context is done and
    // the join would otherwise not return.
    r.cancel();
    if (r.thread.joinable()) r.thread.join();
  }
}

// ---------------------------------------------------------------- warm-up

void Engine::waitFlight(const base::Context& ctx, const std::shared_ptr<ReadyFlight>& f) {
  // The callback takes and drops f->mu before notifying. A waiter holds that mutex from testing
  // its condition until it sleeps, so the wake-up cannot fall between the two and be lost.
  auto cb = ctx.OnDone([f] {
    { std::lock_guard lk(f->mu); }
    f->cv.notify_all();
  });
  {
    std::unique_lock lk(f->mu);
    ++f->waiters;
    f->cv.wait(lk, [&] { return f->done || ctx.Done(); });
    --f->waiters;
  }
  ctx.RemoveOnDone(cb);
}

int Engine::ReadyWaiters(const std::string& model) const {
  std::shared_ptr<ReadyFlight> f;
  {
    std::lock_guard lk(readyMu_);
    auto it = ready_.find(model);
    if (it == ready_.end()) return 0;
    f = it->second;
  }
  std::lock_guard lk(f->mu);
  return f->waiters;
}

// The flag says whether a warm-up was in flight. False means there was nothing to wait for, and
// before_wait was not called; true comes with the flight's error, or the context's error if the
// caller gave up first.
std::pair<bool, std::optional<base::Error>> Engine::waitReady(const base::Context& ctx, const std::string& model,
                                                              const std::function<void()>& before_wait) {
  std::shared_ptr<ReadyFlight> f;
  {
    std::lock_guard lk(readyMu_);
    auto it = ready_.find(model);
    if (it == ready_.end()) return {false, std::nullopt};
    f = it->second;
  }
  if (before_wait) before_wait();
  waitFlight(ctx, f);
  std::lock_guard lk(f->mu);
  if (f->done) return {true, f->err};
  return {true, ctx.Err()};
}

void Engine::Ready(const base::Context& ctx, const std::string& name) {
  const std::string model = name.empty() ? Model : name;
  std::shared_ptr<ReadyFlight> f;
  bool owner = false;
  {
    std::lock_guard lk(readyMu_);
    // Indexing creates an empty slot for a model with no flight, so the first caller finds it null
    // and becomes the owner, while later callers get the existing flight and wait.
    auto& slot = ready_[model];
    if (!slot) {
      slot = std::make_shared<ReadyFlight>();
      owner = true;
    }
    f = slot;
  }
  if (!owner) {
    waitFlight(ctx, f);
    return;
  }
  // The limit is derived from the owner's context, so cancelling the owner also reaches the
  // backend calls of the shared flight, while a waiter's context ends only its own wait.
  auto [wctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(240));
  std::optional<base::Error> err;
  publish("model.loading", Json{{"model", model}});
  const std::string role = prefsOf(model).Role;
  setState(model, "loading", "", role);
  auto r = ProvFor(wctx, model);
  // Two failures meet here: the resolver returned an error, or it succeeded with a null provider.
  // A provider without runtime control has nothing to load and counts as ready.
  if (!r || !r->first) {
    err = r ? base::Error("no model backend is configured") : r.error();
  } else if (auto* rt = provider::RuntimeControlOf(r->first.get())) {
    auto s = ResolveSettings(wctx, model);
    if (auto st = rt->Load(wctx, r->second, static_cast<int>(s.ContextWindow)); !st) err = st.error();
  }
  if (err) {
    setState(model, "error", err->Message(), role);
    publish("model.ready", Json{{"model", model}, {"error", err->Message()}});
  } else {
    setState(model, "ready", "", role);
    publish("model.ready", Json{{"model", model}});
  }
  cancel();
  {
    std::lock_guard lk(readyMu_);
    // The flight leaves the map before it is marked done, so a caller woken by it that asks again
    // starts a new warm-up and does not join the finished one.
    ready_.erase(model);
  }
  {
    std::lock_guard lk(f->mu);
    f->err = err;
    f->done = true;
  }
  f->cv.notify_all();
}

// ---------------------------------------------------------------- resolvers

base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> Engine::ProvFor(
    const base::Context& ctx, const std::string& model) const {
  if (!Resolve) return std::pair{Prov, model};
  return Resolve(ctx, model);
}

// Settings from the hook are used as they are if the harness manages the model or the window is
// known. Otherwise a window of 8192 is assumed, keeping the hook's runtime and noting the fallback
// in Source.
ctxwin::Settings Engine::ResolveSettings(const base::Context& ctx, const std::string& model) const {
  ctxwin::Settings got;
  if (ModelSettings) {
    got = ModelSettings(ctx, model);
    if (got.ManagedByHarness || got.ContextWindow > 0) return got;
  }
  ctxwin::Settings s;
  s.Model = model;
  s.Runtime = got.Runtime.empty() ? "unknown" : got.Runtime;
  s.Source = got.Source.empty() ? "fallback" : got.Source + "\u2192fallback";
  s.ContextWindow = 8192;
  int64_t w = s.ContextWindow;
  // For 8192 the choice is between 8192 - 2048 - 1500 = 4644 and half the window, 4096; the
  // larger, times 4, gives 18576. The half keeps small windows from ending with a tiny or negative
  // budget.
  s.BudgetChars = 4 * std::max(w - w / 4 - 1500, w / 2);
  return s;
}

void Engine::probeToolMode(const base::Context& ctx, const std::string& model,
                           const std::function<void(const std::string&)>& fallback, const ctxwin::Settings& settings) {
  if (settings.Runtime == "gguf") {
    // Only a template known to lack tools triggers the fallback; an unset value leaves the tool
    // mode alone.
    if (settings.ToolTemplate.has_value() && !*settings.ToolTemplate) fallback(kNoTemplateToolsNote);
    return;
  }
  if (settings.Runtime != "ollama") return;
  auto r = ProvFor(ctx, model);
  if (!r || !r->first) return;
  // A backend that cannot tell is taken as supporting tools.
  auto* rt = provider::RuntimeControlOf(r->first.get());
  if (rt != nullptr && !rt->SupportsTools(ctx, r->second)) fallback(kNoRuntimeToolsNote);
}

}  // namespace tovrani::chat
