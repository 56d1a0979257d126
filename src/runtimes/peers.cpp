/*
 * Keeps a cache of the model lists of the user's other machines and edits the tokens file that
 * says which machines those are. PeerModels answers from the cache, renews old entries in the
 * background and waits only for hosts it has no entry for. The cache, the marks for running
 * refreshes and a generation counter share one mutex, which is not held during a fetch. A change
 * of tokens empties the cache and raises the counter, so a fetch begun before it cannot store its
 * result. The Resolver methods build the cards for local models, within a time limit and with the
 * remainder settled in the background.
 */
#include "runtimes/peers.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"
#include "base/taskgroup.hpp"
#include "runtimes/runtimes.hpp"

namespace tovrani::runtimes {
namespace {

// Accepts one leading sign and then at least one digit: "8810" and "-1" pass, "" and "+" do not.
// The length is not limited, as the value is never converted.
bool IsDecimalInt(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Expects a host in normal form. The fixed names are compared first because hostOnly would cut
// "::1" at its last colon and the next check would then reject it. Apart from those, a host with a
// port does not count as this machine: with "box" in self, "box" matches and "box:9000" does not.
bool isSelfAddr(const std::string& host, const std::set<std::string>& self) {
  if (host.empty()) return false;
  for (std::string_view loop : {"::1", "[::1]", "0.0.0.0", "127.0.0.1", "localhost"}) {
    if (host == loop) return true;
  }
  if (hostOnly(host) != host) return false;
  return self.contains(host);
}

// Ports are cut off here, so an identity "Box:8810" is kept as "box", the form isSelfAddr looks
// up.
std::set<std::string> SelfSet(const std::vector<std::string>& identities) {
  std::set<std::string> out;
  for (const auto& id : identities) {
    std::string h = hostOnly(id);
    if (!h.empty()) out.insert(std::move(h));
  }
  return out;
}

// Reports a failure inside the catalog: Error is filled and the model lists stay empty. CheckedAt
// is read before the request, so an entry's age counts from the start of the fetch. Takes no lock,
// which lets several threads run it at once.
PeerCatalog fetchPeer(const base::Context& ctx, const std::filesystem::path& data_dir, const std::string& host,
                      const std::string& default_port, const std::filesystem::path& key_file, const PeerClock& now) {
  PeerCatalog c;
  c.Host = host;
  c.CheckedAt = now();
  auto p = newNodeProvider(data_dir, host, default_port, key_file);
  if (!p) {
    c.Error = p.error().Message();
    return c;
  }
  auto [fctx, cancel] = base::WithTimeout(ctx, kPeerFetchLimit);
  auto cat = (*p)->catalogFull(fctx);
  cancel();
  if (!cat) {
    c.Error = cat.error().Message();
    return c;
  }
  c.Reachable = true;
  c.Name = cat->node;
  c.Models = cat->models;
  std::sort(c.Models.begin(), c.Models.end());
  c.Vision = cat->vision;
  c.VisionUnknown = cat->vision_unknown;
  c.VisionCLI = cat->vision_cli;
  c.VisionWire = cat->vision_wire;
  c.Cards = cat->cards;
  return c;
}

}  // namespace

// Keys left out when empty are the name, the vision lists, the cards and the error. A reader can
// rely on "models", "vision_wire", "reachable" and "checked_at" being there even for a peer that
// did not answer.
base::json::Object ToJSON(const PeerCatalog& c) {
  base::json::Object j;
  j.Add("host", c.Host);
  if (!c.Name.empty()) j.Add("name", c.Name);
  j.Add("models", base::json::Json(c.Models));
  if (!c.Vision.empty()) j.Add("vision", base::json::Json(c.Vision));
  if (!c.VisionUnknown.empty()) j.Add("vision_unknown", base::json::Json(c.VisionUnknown));
  if (!c.VisionCLI.empty()) j.Add("vision_cli", base::json::Json(c.VisionCLI));
  j.Add("vision_wire", c.VisionWire);
  if (!c.Cards.empty()) {
    base::json::Object cards;  // a map: model names in sorted order
    for (const auto& [name, card] : c.Cards) cards.Add(name, ToJSON(card));
    j.Add("cards", std::move(cards));
  }
  j.Add("reachable", c.Reachable);
  if (!c.Error.empty()) j.Add("error", c.Error);
  j.Add("checked_at", c.CheckedAt);
  return j;
}

std::string hostOnly(std::string_view host) {
  std::string h = NormalisePeerHost(host);
  if (base::HasPrefix(h, "[")) {
    auto close = h.rfind(']');
    if (close != std::string::npos && close > 0) return h.substr(0, close + 1);
    return h;
  }
  auto colon = h.rfind(':');
  if (colon != std::string::npos && colon >= 1 && IsDecimalInt(std::string_view(h).substr(colon + 1))) {
    return h.substr(0, colon);
  }
  return h;
}

bool IsSelfHost(std::string_view host, const std::vector<std::string>& identities) {
  return isSelfAddr(NormalisePeerHost(host), SelfSet(identities));
}

// Keys are normalised again because the file is read as stored; two spellings of one host then
// merge in the set. Entries with a blank token are skipped, and the result is sorted.
std::vector<std::string> PeerHosts(const std::filesystem::path& data_dir, const std::vector<std::string>& identities) {
  auto self = SelfSet(identities);
  std::set<std::string> hosts;
  for (const auto& [key, value] : readPeerTokens(data_dir)) {
    std::string h = NormalisePeerHost(key);
    if (h.empty() || base::TrimSpace(value).empty() || isSelfAddr(h, self)) continue;
    hosts.insert(std::move(h));
  }
  return {hosts.begin(), hosts.end()};
}

// The tasks use this object's mutex and cache, so they must have ended before its members are
// destroyed.
Peers::~Peers() {
  tasks_.Stop();
  tasks_.Wait();
}

uint64_t Peers::Generation() {
  std::lock_guard lk(mu_);
  return generation_;
}

// The task gets copies of the arguments because it outlives the call. The generation is read
// before it starts, so a token change at any later moment makes its result stale.
void Peers::Refresh(const std::filesystem::path& data_dir, const std::string& host, const std::string& default_port,
                    const std::filesystem::path& key_file, const PeerClock& now) {
  const uint64_t gen = Generation();
  tasks_.Go([this, data_dir, host, default_port, key_file, gen, now](const base::Context& stop) {
    auto [ctx, cancel] = base::WithTimeout(stop, kPeerFetchLimit);
    PeerCatalog fresh = fetchPeer(ctx, data_dir, host, default_port, key_file, now);
    cancel();
    std::lock_guard lk(mu_);
    // Cleared before the generation check; otherwise a dropped result would leave the mark set and
    // the host would not be refreshed again.
    refreshing_.erase(host);
    if (generation_ != gen) return;
    if (!fresh.Reachable) {
      // The last known list stays visible while the peer is away.
      if (auto it = cache_.find(host); it != cache_.end()) {
        // Only the models and the name are carried over. The error, the time of the check and
        // Reachable come from the failed attempt, so the next try waits for the entry to age
        // again.
        fresh.Models = it->second.Models;
        fresh.Name = it->second.Name;
      }
    }
    cache_[host] = std::move(fresh);
  });
}

// Cached entries are returned at once, even old ones, so a caller may see a list that is just
// being renewed. The call takes as long as the slowest peer that has no entry yet.
std::vector<PeerCatalog> Peers::PeerModels(const base::Context& ctx, const std::filesystem::path& data_dir,
                                           const std::string& default_port, const std::vector<std::string>& identities,
                                           const std::filesystem::path& key_file, const PeerClock& clock) {
  auto hosts = PeerHosts(data_dir, identities);
  if (hosts.empty()) return {};
  std::vector<PeerCatalog> out;
  std::vector<std::string> missing, stale;
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    gen = generation_;
    const int64_t now = clock();
    for (const auto& h : hosts) {
      auto it = cache_.find(h);
      if (it == cache_.end()) {
        missing.push_back(h);
        continue;
      }
      out.push_back(it->second);
      // An entry exactly kCatalogFresh old already counts as stale. The mark, set under the same
      // lock, keeps two callers from starting a refresh for the same host.
      if (now - it->second.CheckedAt >= kCatalogFresh.count() && !refreshing_[h]) {
        refreshing_[h] = true;
        stale.push_back(h);
      }
    }
  }
  // Runs after the lock is released, because Refresh takes the same mutex to read the generation.
  for (const auto& h : stale) Refresh(data_dir, h, default_port, key_file, clock);

  std::vector<PeerCatalog> fetched(missing.size());
  {
    // The vector already has its full size and each thread writes its own slot, so no lock is
    // needed. The threads are joined when this block ends, before anything reads the results.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      workers.emplace_back(
          [&, i] { fetched[i] = fetchPeer(ctx, data_dir, missing[i], default_port, key_file, clock); });
    }
  }
  if (!fetched.empty()) {
    std::lock_guard lk(mu_);
    // If the tokens changed during the fetch, the results still go to this caller but are not
    // cached.
    if (generation_ == gen) {
      for (const auto& c : fetched) cache_[c.Host] = c;
    }
  }
  out.insert(out.end(), fetched.begin(), fetched.end());
  std::stable_sort(out.begin(), out.end(), [](const PeerCatalog& a, const PeerCatalog& b) { return a.Host < b.Host; });
  return out;
}

// Works through PeerModels, so it can also fetch other peers that are not cached yet. The port is
// part of the comparison: "box" does not find "box:8810".
std::pair<PeerCatalog, bool> Peers::PeerCatalogFor(const base::Context& ctx, const std::filesystem::path& data_dir,
                                                   const std::string& default_port, const std::string& host,
                                                   const std::filesystem::path& key_file) {
  std::string want = NormalisePeerHost(host);
  for (auto& c : PeerModels(ctx, data_dir, default_port, {}, key_file)) {
    if (base::EqualFold(NormalisePeerHost(c.Host), want)) return {std::move(c), true};
  }
  return {PeerCatalog{}, false};
}

// Asks the peer directly, whatever the cache holds. Unlike a background refresh, a failed probe
// replaces the entry completely, so the models known before are gone from the cache.
PeerCatalog Peers::ProbePeer(const base::Context& ctx, const std::filesystem::path& data_dir, const std::string& host,
                             const std::string& default_port, const std::filesystem::path& key_file,
                             const PeerClock& now) {
  const uint64_t gen = Generation();
  PeerCatalog c = fetchPeer(ctx, data_dir, host, default_port, key_file, now);
  std::lock_guard lk(mu_);
  if (generation_ == gen) cache_[NormalisePeerHost(host)] = c;
  return c;
}

void Peers::ForgetPeerCatalogs() {
  std::lock_guard lk(mu_);
  cache_.clear();
  ++generation_;
}

namespace {

// Reads, changes and writes the tokens file as one step: a mutex for the threads of this
// process (whichever Peers object writes), a lock file beside it for other processes.
base::Status UpdatePeerTokens(const std::filesystem::path& data_dir,
                              const std::function<void(std::map<std::string, std::string>&)>& change) {
  static std::mutex tokens_mu;
  std::lock_guard lk(tokens_mu);
  auto lock = base::FileLock::Acquire(data_dir / (std::string(kPeerTokensFile) + ".lock"));
  if (!lock) return std::unexpected(lock.error());
  // Read only once both locks are held. The whole map is written back, so an older copy would wipe
  // out an entry that another writer had just added.
  auto tokens = readPeerTokens(data_dir);
  change(tokens);
  return writePeerTokens(data_dir, tokens);
}

}  // namespace

// The token is protected before the file is locked, so a failure there leaves the file untouched.
// The catalogs are forgotten only after a successful write.
base::Status Peers::AddPeerToken(const std::filesystem::path& data_dir, const std::string& host,
                                 const std::string& token, const std::filesystem::path& key_file) {
  std::string h = NormalisePeerHost(host);
  std::string t(base::TrimSpace(token));
  if (h.empty() || t.empty()) return base::Fail("a peer needs both an address and a token");
  auto stored = base::secret::Protect(t, key_file);
  if (!stored) return std::unexpected(base::Wrap("protect cluster token", stored.error()));
  auto st = UpdatePeerTokens(data_dir, [&](auto& tokens) { tokens[h] = *stored; });
  if (!st) return st;
  ForgetPeerCatalogs();
  return base::Ok();
}

// Removing a host that has no entry also succeeds; the file is written again and the catalogs are
// forgotten all the same.
base::Status Peers::RemovePeerToken(const std::filesystem::path& data_dir, const std::string& host) {
  auto st = UpdatePeerTokens(data_dir, [&](auto& tokens) { tokens.erase(NormalisePeerHost(host)); });
  if (!st) return st;
  ForgetPeerCatalogs();
  return base::Ok();
}

// The two flags tell apart a peer that sent no cards at all (declared is false) from one whose
// cards do not include this model (declared without found). The model must be the full
// "node:<host>/<model>" name, since the cards are keyed that way.
PeerCard Peers::PeerModelCard(const base::Context& ctx, const std::filesystem::path& data_dir,
                              const std::string& default_port, const std::string& host, const std::string& model,
                              const std::filesystem::path& key_file) {
  PeerCard out;
  auto [cat, found] = PeerCatalogFor(ctx, data_dir, default_port, host, key_file);
  if (!found || cat.Cards.empty()) return out;
  out.declared = true;
  for (const auto& [name, card] : cat.Cards) {
    if (base::EqualFold(name, model)) {
      out.card = card;
      out.found = true;
      break;
    }
  }
  return out;
}

NodeModelCard cardFrom(const ctxwin::Settings& s, const system::storage::PerModelConfig& cfg) {
  NodeModelCard c;
  std::string source = s.Source;
  int64_t window = s.ContextWindow;
  // The user's num_ctx replaces the window but is capped by what the model advertises: 32768
  // against an advertised 8192 gives 8192, and against 0, meaning unknown, it stays 32768. The
  // source then gets "+user_num_ctx" once. Models managed by a harness and those with source
  // "llama_server_props" keep their own window.
  if (cfg.NumCtx >= 1 && !s.ManagedByHarness && s.Source != "llama_server_props") {
    window = (s.Advertised > 0 && s.Advertised < cfg.NumCtx) ? s.Advertised : cfg.NumCtx;
    if (!base::Contains(source, "user_num_ctx")) source += "+user_num_ctx";
  }
  c.context_window = window;
  c.advertised = s.Advertised;
  c.source = source;
  c.num_ctx = cfg.NumCtx;
  c.max_output = (cfg.MaxOutput > 0 && !s.ManagedByHarness) ? cfg.MaxOutput : s.MaxOutput;
  c.thinking = cfg.Thinking;
  c.reasoning_effort = cfg.ReasoningEffort;
  c.managed_by_harness = s.ManagedByHarness;
  c.supports_thinking = s.SupportsThinking;
  return c;
}

// Saved settings are used first and cost no lookup. The others are resolved one after another
// until the limit runs out, so the result may lack cards for some models.
std::map<std::string, NodeModelCard> Resolver::ModelCards(const base::Context& ctx,
                                                          const std::filesystem::path& data_dir,
                                                          const std::vector<std::string>& models,
                                                          std::chrono::milliseconds limit) {
  std::map<std::string, NodeModelCard> cards;
  if (models.empty()) return cards;
  auto saved = ctxwin::LoadAllSettings(data_dir);
  std::vector<std::string> pending;
  for (const auto& name : models) {
    if (base::HasPrefix(name, "node:")) continue;
    if (auto it = saved.find(name);
        it != saved.end() && (it->second.ContextWindow > 0 || it->second.ManagedByHarness)) {
      cards[name] = cardFrom(it->second, system::storage::GetModelConfig(data_dir, name));
    } else {
      pending.push_back(name);
    }
  }

  auto [lctx, cancel] = base::WithTimeout(ctx, limit);
  std::size_t next = 0;
  while (next < pending.size()) {
    if (lctx.Done()) break;
    ctxwin::Settings s = ModelSettings(lctx, pending[next]);
    // Checked again because the time may have run out during the lookup. That result is dropped
    // and next stays where it is, so the same name goes to the background with the rest.
    if (lctx.Done()) break;
    cards[pending[next]] = cardFrom(s, system::storage::GetModelConfig(data_dir, pending[next]));
    ++next;
  }
  cancel();
  if (next < pending.size()) settleInBackground(std::vector<std::string>(pending.begin() + next, pending.end()));
  return cards;
}

// The task refers to this resolver, whose end stops and joins it.
void Resolver::settleInBackground(std::vector<std::string> names) {
  // Only one background run exists at a time. Names passed while it is going are not queued; a
  // later ModelCards call brings them up again if they are still unsaved.
  if (settling_.exchange(true)) return;
  const bool started = settle_.Go([this, names = std::move(names)](const base::Context& stop) {
    auto [ctx, cancel] = base::WithTimeout(stop, kCardResolutionLimit);
    for (const auto& name : names) {
      if (ctx.Done()) break;
      ModelSettings(ctx, name);
    }
    cancel();
    settling_ = false;
  });
  // The task that would clear the flag never ran, so it is cleared here; otherwise every later
  // call would return early.
  if (!started) settling_ = false;
}

void Resolver::WaitSettled() { settle_.Wait(); }

void Peers::WaitBackground() { tasks_.Wait(); }

}  // namespace tovrani::runtimes
