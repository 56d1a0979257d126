#include "live/cluster.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/strings.hpp"
#include "live/live.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "security/devicekey/devicekey.hpp"
#include "system/storage/models.hpp"

namespace tovrani::live {

void VerifiedPeers::Record(const std::string& addr, verifiedPeer p) {
  const auto now = p.verified_at;
  std::lock_guard lk(mu_);
  peers_[addr] = std::move(p);
  std::erase_if(peers_, [&](const auto& kv) { return now - kv.second.verified_at > kKeep; });
}

std::map<std::string, verifiedPeer> VerifiedPeers::Recent(std::chrono::system_clock::time_point now) const {
  std::lock_guard lk(mu_);
  std::map<std::string, verifiedPeer> out;
  for (const auto& [addr, p] : peers_) {
    if (now - p.verified_at <= kKeep) out.emplace(addr, p);
  }
  return out;
}

namespace {

const RE2& TokenShapes() {
  static const RE2 re(
      "(?i)\\b(?:sk-ant-[a-z0-9_-]+|sk-or-[a-z0-9_-]+|sk-proj-[a-z0-9_-]+|sk-[a-z0-9_-]{16,}|gh[po]_[a-z0-9]{16,}|"
      "xox[abprs]-[a-z0-9-]{10,}|aiza[a-z0-9_-]{20,}|zelvo_[a-z0-9_-]{12,}|mulp_[a-z0-9_.-]{16,})");
  return re;
}

const RE2& CredentialWords() {
  static const RE2 re(
      "(?i)\\b(bearer|api[_\\- ]?key|authorization|access[_\\- ]?token|secret|password|passwd|token)\\b"
      "\\s*[:=]?\\s*[\"']?[a-z0-9_.+/-]{8,}[\"']?");
  return re;
}

const RE2& LongRuns() {
  static const RE2 re("(?i)\\b[a-z0-9_-]{40,}\\b");
  return re;
}

const RE2& Links() {
  static const RE2 re("(?i)(https?://[^\\s\"'<>)\\]},]+)");
  return re;
}

const RE2& IPv4WithPort() {
  static const RE2 re("\\b((\\d{1,3}(?:\\.\\d{1,3}){3})(?::\\d+)?)\\b");
  return re;
}

// Replaces every match of re (its first group) with what fn makes of it.
template <typename Fn>
std::string ReplaceEach(const std::string& text, const RE2& re, int groups, Fn fn) {
  std::string out;
  re2::StringPiece input(text);
  std::vector<re2::StringPiece> sub(groups + 1);
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size()))) {
    const size_t start = sub[0].data() - text.data();
    const size_t end = start + sub[0].size();
    out.append(text, pos, start - pos);
    out += fn(sub);
    if (end == start) {
      if (start < text.size()) out += text[start];
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

std::string LinkHost(std::string_view link) {
  auto scheme = link.find("://");
  std::string_view rest = scheme == std::string_view::npos ? link : link.substr(scheme + 3);
  rest = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  return std::string(rest);
}

}  // namespace

bool IsPrivateHost(std::string_view raw) {
  std::string host(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string lower = base::ToLower(host);
  if (lower.empty() || lower == "::1" || lower == "0.0.0.0" || lower == "127.0.0.1" || lower == "localhost")
    return true;
  unsigned char v4[4];
  unsigned char v6[16];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) {
    return v4[0] == 127 || v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168) ||
           (v4[0] == 169 && v4[1] == 254) || (v4[0] == 100 && (v4[1] & 0xc0) == 64);
  }
  if (::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, mapped, 12) == 0) {
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, v6 + 12, buf, sizeof buf);
      return IsPrivateHost(buf);
    }
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6, loop, 16) == 0 || (v6[0] & 0xfe) == 0xfc || (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80);
  }
  return lower.find('.') == std::string::npos;
}

std::string RedactRemoteError(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, TokenShapes(), "[redacted]");
  RE2::GlobalReplace(&s, CredentialWords(), "\\1 [redacted]");
  RE2::GlobalReplace(&s, LongRuns(), "[redacted]");
  s = ReplaceEach(s, Links(), 1, [](const std::vector<re2::StringPiece>& m) {
    const std::string host = LinkHost(std::string_view(m[1].data(), m[1].size()));
    return IsPrivateHost(host) ? std::string("[internal endpoint]") : host;
  });
  s = ReplaceEach(s, IPv4WithPort(), 2, [](const std::vector<re2::StringPiece>& m) {
    const std::string addr(m[2].data(), m[2].size());
    return IsPrivateHost(addr) ? std::string("[internal endpoint]") : std::string(m[1].data(), m[1].size());
  });
  return s;
}

std::string TovraniPortString(const base::env::Vars& env) {
  std::string p(base::TrimSpace(env.GetOr("TOVRANI_PORT")));
  return p.empty() ? "8810" : p;
}

std::vector<std::string> SelfIdentifiers(const auth::Creds& creds, const security::netacl::Options& daemon) {
  std::vector<std::string> ids;
  if (std::string ip(base::TrimSpace(creds.tailscale_ip)); !ip.empty()) ids.push_back(ip);
  auto [peers, ok] = security::netacl::Peers(daemon);
  if (!ok) return ids;
  for (const auto& p : peers) {
    if (!p.self) continue;
    for (const auto* v : {&p.identity, &p.hostname, &p.dns_name}) {
      if (!v->empty()) ids.push_back(*v);
    }
    ids.insert(ids.end(), p.ips.begin(), p.ips.end());
    break;
  }
  return ids;
}

std::shared_ptr<runtimes::Resolver> NodeBackends::Resolver(const auth::Store& settings, const base::env::Vars& env,
                                                           const std::string& model_url) const {
  std::call_once(resolver_once_, [&] {
    const std::string data_dir = settings.DataDir();
    // Made once per web server, the resolver keeps the timer thread of its Ollama client.
    auto r = runtimes::New(model_url, env.GetOr("TOVRANI_CLOUD_URL"), env.GetOr("TOVRANI_CLOUD_KEY"),
                           std::make_shared<base::Timers>(), env, settings.KeyFile());
    // A lent turn may run long on a slow machine; the caller's context ends it sooner.
    r->ollama->HTTP.timeout = std::chrono::minutes(30);
    r->CloudFor = [data_dir, key = settings.KeyFile()](const std::string& id) {
      return system::storage::CloudCreds(data_dir, id, key);
    };
    r->DataDir = data_dir;
    r->Local = local;
    if (peers) r->PeerCatalogs = peers;
    if (servers) r->Servers = servers;
    r->CLIDataDir = env.GetOr("TOVRANI_DATA_DIR");
    r->CLISettings = [settings] { return settings.Load(); };
    r->Ctx = ctxwin::Cache::Open(data_dir);
    r->NodePort = TovraniPortString(env);
    r->SizingOverride = runtimes::StoredSizing(data_dir);
    resolver_ = std::move(r);
  });
  return resolver_;
}

std::shared_ptr<brelm::tools::vision::Handler> NodeBackends::Vision(const auth::Store& settings,
                                                                    const base::env::Vars& env,
                                                                    const std::string& model_url) const {
  namespace vision = brelm::tools::vision;
  std::call_once(vision_once_, [&] {
    auto h = std::make_shared<vision::Handler>();
    h->OllamaURL = model_url;
    h->Config = vision::EndpointFromEnv(env);
    h->Resolve = [resolver = Resolver(settings, env, model_url)](const base::Context& ctx, const std::string& model)
        -> base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> {
      auto r = resolver->Resolve(ctx, model);
      if (!r) return base::Fail(r.error());
      return std::pair{r->provider, r->model};
    };
    h->ModelFn = [settings] { return std::string(base::TrimSpace(settings.Load().vision_model)); };
    h->ThinkingFn = [settings] { return settings.Load().vision_thinking; };
    h->BudgetFn = [settings] {
      auto c = settings.Load();
      auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
      return std::pair{clamp(c.vision_max_tokens), clamp(c.vision_thinking_max_tokens)};
    };
    h->GGUFVisionFn = [env, local = local](const std::string& name) -> std::pair<std::string, bool> {
      std::string file = name;
      if (file.starts_with("gguf:")) file = file.substr(5);
      const std::string path = runtime::local::ResolveGGUF(file, env, local->ModelFiles());
      if (path.empty()) return {"", false};
      return {runtime::local::ProjectorFor(path), true};
    };
    // No NodeVisionFn: a node never forwards an image to another node.
    vision_ = std::move(h);
  });
  return vision_;
}

std::string SafeRemoteReason(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "the model failed on this node, with no reason given";
  std::string out = RedactRemoteError(t);
  if (out.size() > 400) {
    out.resize(400);
    out += "…";
  }
  return out;
}

std::optional<BodyBudget::Share> BodyBudget::Take(std::size_t n, const base::Context& ctx,
                                                  std::chrono::milliseconds wait) {
  n = std::min(n, total_);
  // The context's end wakes the wait; registered before the lock, as it may run at once.
  const auto woken = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::optional<Share> out;
  {
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, wait, [&] { return ctx.Done() || used_ + n <= total_; }) && !ctx.Done()) {
      used_ += n;
      out.emplace(this, n);
    }
  }
  ctx.RemoveOnDone(woken);
  return out;
}

std::size_t BodyBudget::InUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

void BodyBudget::Give(std::size_t n) {
  std::lock_guard lk(mu_);
  used_ -= n;
  cv_.notify_all();
}

void NodeOff(net::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(net::kStatusNotFound);
  (void)w.Write(kNodeOffBody);
}

void NodeRefused(net::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(net::kStatusForbidden);
  (void)w.Write(std::string(kNodeRefusedBody) + "\n");
}

std::string ClusterMode(const auth::Creds& creds) {
  const std::string m = base::ToLower(base::TrimSpace(creds.cluster_mode));
  return m == "tailnet" ? m : "custom";
}

bool DeviceAllowedForCluster(const security::netacl::Caller& caller, const auth::Creds& creds,
                             const security::netacl::Options& daemon) {
  if (auto [self, ok] = security::netacl::SelfID(daemon);
      ok && !self.empty() && base::EqualFold(self, caller.StableID)) {
    return true;
  }
  return std::any_of(creds.allowed_devices.begin(), creds.allowed_devices.end(),
                     [&](const std::string& e) { return caller.Matches(e); });
}

std::string HostLabel(const security::netacl::Options& daemon) {
  // One read of the device list gives both this device's identity and its host name.
  auto [peers, ok] = security::netacl::Peers(daemon);
  if (ok) {
    for (const auto& p : peers) {
      if (p.self && !p.identity.empty()) return p.hostname.empty() ? p.identity : p.hostname;
    }
  }
  return "this node";
}

bool IsCLIHarness(std::string_view model) {
  const std::string m = base::ToLower(base::TrimSpace(model));
  return m.starts_with("claude-cli") || m.starts_with("codex-cli") || m.starts_with("gemini-cli");
}

std::vector<std::string> FilterToGrant(const std::vector<std::string>& models, const security::mulp::Grant* grant) {
  if (grant == nullptr || grant->models.empty()) return models;
  std::vector<std::string> out;
  for (const auto& name : models) {
    const bool granted = std::any_of(grant->models.begin(), grant->models.end(),
                                     [&](const std::string& g) { return base::EqualFold(base::TrimSpace(g), name); });
    if (granted) out.push_back(name);
  }
  return out;
}

std::string ConfiguredModelURL(const auth::Creds& creds, const base::env::Vars& env) {
  auto trimmed = [](std::string_view v) {
    std::string s(base::TrimSpace(v));
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (std::string u = trimmed(env.GetOr("TOVRANI_MODEL_URL")); !u.empty()) return u;
  if (std::string u = trimmed(creds.ollama_url); !u.empty()) return u;
  return "http://127.0.0.1:11434";
}

namespace {

// A seal is good only when made by this node's own device key.
bool VerifySeal(const auth::Store& settings, const std::string& seal_key, const std::string& message,
                const std::string& seal) {
  auto key = base::Base64Decode(seal_key);
  auto sig = base::Base64Decode(seal);
  if (!key || !sig || key->size() != 32) return false;
  // Unreadable settings must not read as "no key yet": a new key would be saved over them.
  auto creds = settings.LoadChecked();
  if (!creds) return false;
  auto own = security::devicekey::LoadOrCreate(*creds, settings);
  if (!own || !base::ConstantTimeEqual(own->public_key, base::Base64Encode(*key))) return false;
  return base::Ed25519Verify(*key, message, *sig);
}

base::Result<security::mulp::SealParts> SignSeal(const auth::Store& settings, const std::string& message) {
  auto creds = settings.LoadChecked();
  if (!creds) return base::Fail(creds.error());
  auto sig = security::devicekey::Sign(message, *creds, settings);
  if (!sig) return base::Fail(sig.error());
  return security::mulp::SealParts{sig->public_key, sig->signature};
}

}  // namespace

base::Result<std::shared_ptr<security::mulp::Store>> GrantsHolder::Get(const auth::Store& settings,
                                                                       const brainlog::Log& log) {
  std::call_once(once_, [&] {
    auto verify = [settings](const std::string& key, const std::string& message, const std::string& seal) {
      return VerifySeal(settings, key, message, seal);
    };
    auto opened = security::mulp::Store::Open(settings.DataDir(), verify);
    if (!opened) {
      err_ = opened.error();
      Logf(log, "node", "error", "cluster grants unusable: " + err_.Message());
      return;
    }
    store_ = *opened;
    store_->SetSigner([settings](const std::string& message) { return SignSeal(settings, message); });
  });
  if (!store_) return base::Fail(err_);
  return store_;
}

}  // namespace tovrani::live
