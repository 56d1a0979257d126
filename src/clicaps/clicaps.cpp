// Effort answers, the cache with single flight, the effort gate and the process-wide prober.
#include "clicaps/clicaps.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "procgroup/process.hpp"

namespace tovrani::clicaps {
namespace {

using base::json::Json;

// ShippedFallback hands out these levels for claude and codex when a probe yields nothing usable.
// They carry no descriptions.
const std::vector<std::string> kFallback = {"low", "medium", "high", "xhigh"};

std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// A level's JSON form, read back leniently.
const auto kLevelFields = std::tuple{
    base::json::RecordField{"name", &Level::Name},
    base::json::RecordField{"description", &Level::Description, base::json::Omit::kEmpty},
};

}  // namespace

// ---- Effort ----

std::vector<std::string> Effort::Names() const {
  std::vector<std::string> out;
  for (const auto& l : Levels) out.push_back(l.Name);
  return out;
}

// Both sides are trimmed and lowercased, so " High " matches a level named "high". A blank name is
// refused before the loop, so it cannot match a level whose own name is blank.
bool Effort::Supports(std::string_view name) const {
  std::string want = lowerTrim(name);
  if (want.empty()) return false;
  for (const auto& l : Levels) {
    if (lowerTrim(l.Name) == want) return true;
  }
  return false;
}

// Written by hand: the levels list (null when empty) sits between plain members, and probed_at
// is a time.
base::json::Object Effort::ToJSON() const {
  base::json::Object o;
  o.Add("provider", Provider);
  if (!Model.empty()) o.Add("model", Model);
  o.Add("source", Source);
  if (Levels.empty()) {
    o.Add("levels", Json());
  } else {
    std::vector<base::json::Object> levels;
    for (const auto& l : Levels) levels.push_back(base::json::WriteFields(l, kLevelFields));
    o.Add("levels", std::move(levels));
  }
  if (!Default.empty()) o.Add("default", Default);
  o.Add("binary_id", BinaryID);
  if (!Version.empty()) o.Add("version", Version);
  if (!ProbeError.empty()) o.Add("probe_error", ProbeError);
  o.Add("probed_at", base::FormatRFC3339Nano(ProbedAt));
  return o;
}

// Only a value that is not an object gives nullopt. A missing or non-array levels field leaves
// Levels empty, and a probed_at that does not parse leaves ProbedAt as constructed.
std::optional<Effort> Effort::FromJSON(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Effort e;
  base::json::Get(v, "provider", e.Provider);
  base::json::Get(v, "model", e.Model);
  base::json::Get(v, "source", e.Source);
  if (const Json* levels = base::json::Field(v, "levels"); levels && levels->is_array()) {
    for (const auto& l : *levels) {
      // Stray elements are dropped one at a time: [{"name":"low"}, 3] still yields the level low.
      if (!l.is_object()) continue;
      base::json::ReadFields(l, e.Levels.emplace_back(), kLevelFields);
    }
  }
  base::json::Get(v, "default", e.Default);
  base::json::Get(v, "binary_id", e.BinaryID);
  base::json::Get(v, "version", e.Version);
  base::json::Get(v, "probe_error", e.ProbeError);
  if (auto t = base::ParseRFC3339(base::json::GetString(v, "probed_at"))) e.ProbedAt = *t;
  return e;
}

const base::Error& NoEffortControl() {
  static const base::Error e = base::Error::Sentinel("harness exposes no effort control");
  return e;
}

// The name is matched without regard to case but is not trimmed, and Provider keeps the caller's
// spelling. Probe fills in the binary, version, error and time afterwards.
Effort ShippedFallback(std::string_view name, std::string_view model) {
  Effort e;
  e.Provider = std::string(name);
  e.Model = std::string(model);
  std::string n = base::ToLower(name);
  if (n == "claude" || n == "codex") {
    e.Source = "shipped_default";
    for (const auto& l : kFallback) e.Levels.push_back({l, ""});
  } else {
    e.Source = "unsupported";
  }
  return e;
}

// Size and modification time are part of the id, so replacing the binary in place changes the
// cache key and forces a new probe. A 10-byte /bin/x modified at 2 s and 5 ns gives
// "/bin/x|10|2000000005". If stat fails, the id is still usable but no longer tracks changes.
std::string BinaryID(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + "|stat-failed";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return fmt::format("{}|{}|{}", path, static_cast<int64_t>(st.st_size), ns);
}

std::string cacheKey(std::string_view name, std::string_view model_key, std::string_view binary_id) {
  std::string key = lowerTrim(name);
  // The NUL separators keep neighbouring parts from running together, so "ab" with "c" and "a"
  // with "bc" get different keys.
  key.push_back('\0');
  key.append(model_key);
  key.push_back('\0');
  key.append(binary_id);
  return key;
}

// ---- Prober ----

base::SysTime Prober::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

std::chrono::milliseconds Prober::timeout() const {
  return Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(std::chrono::seconds(20));
}

std::vector<std::string> Prober::candidates() const {
  return ClaudeCandidates ? *ClaudeCandidates : std::vector<std::string>{"ultracode"};
}

// The store is read once, on the first EffortFor call that reaches the cache. One set after that
// receives saves, but its existing entries are not loaded.
void Prober::SetStore(std::shared_ptr<clicaps::Store> store) {
  std::lock_guard lk(mu_);
  Store = std::move(store);
}

// The caller must hold mu_. The flag is set before reading, so a missing store or a failed load is
// not tried again.
void Prober::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (!Store) return;
  auto got = Store->Load();
  if (!got || !*got) return;
  for (auto& [k, e] : **got) {
    if (e.Discovered()) cache_[k] = std::move(e);
  }
}

// The caller must hold mu_. The whole cache is written, and a failed save is ignored because the
// answer is still held in memory.
void Prober::saveLocked() {
  if (Store) (void)Store->Save(cache_);
}

// An answer comes from the cache, from a probe already running for the same key, or from a new
// probe run by this caller. A failed probe still returns Ok with fallback levels; the only error
// is NoEffortControl, for names other than claude and codex.
std::pair<Effort, base::Status> Prober::EffortFor(const base::Context& ctx, const std::string& name_in,
                                                  const std::string& model, const std::string& path) {
  const std::string name = lowerTrim(name_in);
  if (name != "claude" && name != "codex") {
    Effort e;
    e.Provider = name;
    e.Source = "unsupported";
    return {e, base::Fail(NoEffortControl())};
  }
  // Only codex answers vary by model. For claude the model is dropped, so all its models share one
  // entry per binary.
  const std::string model_key = name == "codex" ? model : "";
  const std::string binary_id = BinaryID(path);
  const std::string key = cacheKey(name, model_key, binary_id);

  std::shared_ptr<flight> f;
  {
    std::unique_lock lk(mu_);
    loadLocked();
    if (auto it = cache_.find(key); it != cache_.end()) return {it->second, base::Ok()};
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      auto waiting = it->second;
      // mu_ must be released before waiting, since the probing caller needs it to finish. The
      // copied shared_ptr keeps the flight alive after it is erased from the map.
      lk.unlock();
      std::unique_lock fl(waiting->mu);
      waiting->cv.wait(fl, [&] { return waiting->done; });
      return {waiting->answer, base::Ok()};
    }
    // Registered under the same lock as the lookups above, so two callers cannot both start a
    // probe for one key.
    f = std::make_shared<flight>();
    inflight_[key] = f;
  }
  // The probe runs without the lock: a slow CLI blocks only the askers of this key.
  Effort answer = probe(ctx, name, model_key, path, binary_id);
  {
    std::lock_guard lk(mu_);
    // Fallback answers reach the current waiters but are not cached, so the next asker probes
    // again.
    if (answer.Discovered()) {
      cache_[key] = answer;
      saveLocked();
    }
    // Erased in the same locked section as the cache write, so a newcomer finds either the flight
    // or the cached answer, with no gap between them.
    inflight_.erase(key);
  }
  {
    std::lock_guard fl(f->mu);
    f->answer = answer;
    f->done = true;
  }
  f->cv.notify_all();
  return {answer, base::Ok()};
}

Effort Prober::probe(const base::Context& ctx, const std::string& name, const std::string& model_key,
                     const std::string& path, const std::string& binary_id) {
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, timeout());
  base::Status err = base::Ok();
  Effort e = name == "codex" ? probeCodex(probe_ctx, path, model_key, err) : probeClaude(probe_ctx, path, err);
  const base::SysTime at = now();
  // A Status is true on success. A probe that succeeds with an empty list is treated like a
  // failure, and any version it learned is kept.
  if (!err || e.Levels.empty()) {
    Effort fb = ShippedFallback(name, model_key);
    fb.Version = e.Version;
    fb.ProbeError = err ? "the harness returned no effort levels" : err.error().Message();
    e = std::move(fb);
  }
  e.Provider = name;
  e.Model = model_key;
  e.BinaryID = binary_id;
  e.ProbedAt = at;
  return e;
}

// The bool says whether to go ahead, and the string explains. False with text is a refusal, true
// with text is a warning, and true with an empty string needs no message.
std::pair<bool, std::string> Prober::Validate(const base::Context& ctx, const std::string& name,
                                              const std::string& model, const std::string& path,
                                              const std::string& effort_in) {
  const std::string effort(base::TrimSpace(effort_in));
  auto [answer, err] = EffortFor(ctx, name, model, path);
  if (!err && base::Is(err.error(), NoEffortControl())) {
    if (effort.empty()) return {true, ""};
    return {false, fmt::format("{} exposes no reasoning-effort control, so {} cannot be applied", name,
                               base::QuoteGo(effort))};
  }
  if (effort.empty() || answer.Supports(effort)) return {true, ""};
  std::string known = answer.Levels.empty() ? "(none discovered)" : base::Join(answer.Names(), ", ");
  // Only a discovered list is grounds for refusal. With claude on fallback levels, "high" passes
  // silently while "max" passes with a warning.
  if (answer.Discovered()) {
    std::string cli = model.empty() ? name : name + " model " + model;
    return {false, fmt::format("reasoning effort {} is not offered by your installed {} ({}) — it accepts: {}",
                               base::QuoteGo(effort), cli, answer.Version, known)};
  }
  return {true, fmt::format("could not confirm {} against the installed {} ({}); sending it anyway. Known values: {}",
                            base::QuoteGo(effort), name, answer.ProbeError, known)};
}

// ---- the process-wide prober ----

namespace {
// The executable of a CLI on the search path.
base::Result<std::string> binFor(toolpath::Search& path, const std::string& name) {
  return path.LookPath(lowerTrim(name));
}
}  // namespace

Prober& Std() {
  // Function-local static initialization runs once even when threads race to the first call.
  static Prober* p = [] {
    auto* pr = new Prober();  // lives for the process, like the answers it caches
    pr->Runner = std::make_shared<ExecRunner>();
    return pr;
  }();
  return *p;
}

// With an empty directory no store is set, so answers last only as long as the process.
void Configure(const std::string& data_dir) {
  if (data_dir.empty()) return;
  Std().SetStore(NewFileStore((std::filesystem::path(data_dir) / "cli_caps.json").string()));
}

std::pair<Effort, base::Status> Lookup(const base::Context& ctx, toolpath::Search& path, const std::string& name,
                                       const std::string& model) {
  auto bin = binFor(path, name);
  // A binary that cannot be found is reported the same way as a harness without effort control.
  if (!bin) {
    Effort e;
    e.Provider = name;
    e.Source = "unsupported";
    return {e, base::Fail(NoEffortControl())};
  }
  return Std().EffortFor(ctx, name, model, *bin);
}

base::Result<std::vector<ListedModel>> CodexModelList(const base::Context& ctx, toolpath::Search& path) {
  auto bin = binFor(path, "codex");
  if (!bin) return base::Fail(bin.error());
  return Std().CodexModels(ctx, *bin);
}

std::pair<bool, std::string> Check(const base::Context& ctx, toolpath::Search& path, const std::string& name,
                                   const std::string& model, const std::string& effort, Prober& prober) {
  auto bin = binFor(path, name);
  // With no binary to ask, the effort is let through without a message.
  if (!bin) return {true, ""};
  return prober.Validate(ctx, name, model, *bin, effort);
}

}  // namespace tovrani::clicaps
