/*
 * Keeps access grants in memory, mirrors them to a sealed JSON file, and decides whether a signed
 * request may use one. Opening rebuilds the sealed message from the parsed records and lets the
 * verifier judge it; issuing, revoking and each accepted proof then change the table and rewrite
 * the whole file. A request can be screened before its body is read, and is later checked in full:
 * signature, nonce, then the grant's terms. Both checks share the same helpers, so they apply the
 * same rules.
 */
#include "security/mulp/grants.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "security/mulp/mulp.hpp"

namespace tovrani::security::mulp {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::Object;

const base::Error kErrNoStore = base::Error::Sentinel("mulp: no store open");
const base::Error kErrUnknownTier = base::Error::Sentinel("mulp: unknown tier");
const base::Error kErrNoGrant = base::Error::Sentinel("mulp: no such grant");

namespace {

// A grants file larger than this is not one this system wrote.
constexpr std::size_t kMaxGrantsFile = 16u << 20;

int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<std::string> TrimAll(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t(base::TrimSpace(s));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool ContainsFold(const std::vector<std::string>& list, std::string_view want) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return base::EqualFold(base::TrimSpace(s), want); });
}

// The map runs in id order and the sort is stable, so grants created in the same second stay
// ordered by id and the saved file is repeatable.
std::vector<Grant> SortedByCreated(const std::map<std::string, Grant>& table) {
  std::vector<Grant> out;
  for (const auto& [id, g] : table) out.push_back(g);
  std::stable_sort(out.begin(), out.end(), [](const Grant& a, const Grant& b) { return a.created_at < b.created_at; });
  return out;
}

}  // namespace

// The match is exact, so "Infer" ranks 0 here; ParseTier trims and lower-cases before asking.
int TierRank(std::string_view tier) {
  if (tier == kTierObserve) return 1;
  if (tier == kTierInfer) return 2;
  if (tier == kTierAdmin) return 3;
  return 0;
}

bool Reaches(std::string_view have, std::string_view need) {
  const int rank = TierRank(have);
  // Without rank > 0, an unknown tier would reach another unknown one, since both rank 0.
  return rank > 0 && rank >= TierRank(need);
}

base::Result<Tier> ParseTier(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (TierRank(t) == 0) return base::Fail(kErrUnknownTier);
  return t;
}

// These records are also the sealed bytes. Changing the key order, or when a key is left out,
// makes the seals of existing files fail.
Object ToRecord(const Grant& g) {
  Object o;
  o.Add("id", g.id).Add("label", g.label).Add("hash", g.hash);
  if (!g.public_key.empty()) o.Add("public_key", g.public_key);
  o.Add("tier", g.tier);
  if (!g.subject.empty()) o.Add("subject", g.subject);
  if (!g.devices.empty()) o.Add("devices", g.devices);
  if (!g.models.empty()) o.Add("models", g.models);
  if (g.expires_at != 0) o.Add("expires_at", g.expires_at);
  o.Add("created_at", g.created_at);
  if (g.last_used_at != 0) o.Add("last_used_at", g.last_used_at);
  if (g.use_count != 0) o.Add("use_count", g.use_count);
  if (g.revoked_at != 0) o.Add("revoked_at", g.revoked_at);
  return o;
}

// Nothing is validated here: Open drops records without an id, KeyOf rejects unusable keys, and
// CheckGrant rejects unknown tiers.
Grant GrantFromJSON(const Json& j) {
  Grant g;
  namespace bj = base::json;
  bj::Get(j, "id", g.id);
  bj::Get(j, "label", g.label);
  bj::Get(j, "hash", g.hash);
  bj::Get(j, "public_key", g.public_key);
  bj::Get(j, "tier", g.tier);
  bj::Get(j, "subject", g.subject);
  bj::Get(j, "devices", g.devices);
  bj::Get(j, "models", g.models);
  bj::Get(j, "expires_at", g.expires_at);
  bj::Get(j, "created_at", g.created_at);
  bj::Get(j, "last_used_at", g.last_used_at);
  bj::Get(j, "use_count", g.use_count);
  bj::Get(j, "revoked_at", g.revoked_at);
  return g;
}

// Takes a copy because it sorts. The file lists grants by creation time, so signing and checking
// both need an order that depends on the ids alone. The message is rebuilt from parsed values, so
// the file's indentation does not affect the seal.
std::string SealMessage(int64_t version, std::vector<Grant> grants) {
  std::sort(grants.begin(), grants.end(), [](const Grant& a, const Grant& b) { return a.id < b.id; });
  std::vector<Object> records;
  for (const auto& g : grants) records.push_back(ToRecord(g));
  Object body;
  body.Add("version", version).Add("grants", std::move(records));
  return std::string(kSealHeader) + body.Marshal();
}

base::Error TamperedError(const std::string& path, std::string_view reason) {
  return base::Error("mulp: " + path + " failed its integrity seal (" + std::string(reason) +
                     ") — refusing every cluster grant until it is re-issued")
      .WithDetail(Tampered{path, std::string(reason)});
}

bool NonceCache::Use(const std::string& key, std::chrono::system_clock::time_point now) {
  // The lookup and the insert share one lock, so of two simultaneous requests with the same nonce
  // only one gets true.
  std::lock_guard lk(mu_);
  // Old entries are swept only once the table has outgrown its limit. If the sweep frees too
  // little, the new key is refused rather than accepted unrecorded.
  if (seen_.size() > kMaxKeys) {
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second > kWindow; });
    if (seen_.size() > kMaxKeys) return false;
  }
  return seen_.emplace(key, now).second;
}

base::Result<std::shared_ptr<Store>> Store::Open(const fs::path& data_dir, SealVerifier verify) {
  std::shared_ptr<Store> s(new Store());
  s->path_ = data_dir / kGrantsFile;
  s->verify_ = std::move(verify);
  auto raw = base::ReadRegularFile(s->path_, kMaxGrantsFile);
  if (!raw) {
    // A missing file is a new, empty store. Any other read error must fail: taken as empty, the
    // store would overwrite the existing grants at its next save.
    if (base::IsNotExist(raw.error())) return s;
    return base::Fail(raw.error());
  }
  auto doc = base::json::Parse(*raw);
  if (!doc || !doc->is_object()) {
    const std::string why = doc ? "not a JSON object" : doc.error().Message();
    return base::Failf("mulp: {} is corrupt: {}", s->path_.string(), why);
  }
  int64_t version = 0;
  base::json::Get(*doc, "version", version);
  std::vector<Grant> grants;
  if (const Json* list = base::json::Field(*doc, "grants"); list && list->is_array()) {
    for (const auto& item : *list) grants.push_back(GrantFromJSON(item));
  }
  if (s->verify_ && !grants.empty()) {
    const std::string seal = base::json::GetString(*doc, "seal");
    const std::string seal_key = base::json::GetString(*doc, "seal_key");
    if (seal.empty() || seal_key.empty()) return base::Fail(TamperedError(s->path_.string(), kNoSeal));
    // Uses the version read from the file, not a constant, so altering that number breaks the seal
    // as well.
    if (!s->verify_(seal_key, SealMessage(version, grants), seal)) {
      return base::Fail(TamperedError(s->path_.string(), kBadSeal));
    }
  }
  // Runs after the seal check because the seal covers records without an id too. If two records
  // share an id, the later one wins.
  for (auto& g : grants) {
    if (!g.id.empty()) s->grants_[g.id] = std::move(g);
  }
  return s;
}

// Call this before the first change: a save without a signer writes no seal, and Open with a
// verifier then refuses the file if it holds grants.
void Store::SetSigner(SealSigner signer) {
  std::unique_lock lk(mu_);
  sign_ = std::move(signer);
}

// The caller holds mu_ exclusively, which keeps the table and signer steady and stops two saves
// from writing out of order.
base::Status Store::SaveLocked() {
  const std::vector<Grant> grants = SortedByCreated(grants_);
  std::vector<Object> records;
  for (const auto& g : grants) records.push_back(ToRecord(g));
  Object file;
  file.Add("version", 1).Add("grants", std::move(records));
  if (sign_ && !grants.empty()) {
    auto seal = sign_(SealMessage(1, grants));
    // Returns before anything is written, so the previous file stays in place.
    if (!seal) return base::Fail(base::Wrap("mulp: cannot seal grants", seal.error()));
    file.Add("seal", seal->signature).Add("seal_key", seal->public_key);
  }
  // The file is replaced as a whole, readable and writable by its owner only.
  return base::WriteFileAtomic(path_, file.MarshalIndent(), static_cast<fs::perms>(0600));
}

base::Result<Store::Issued> Store::Issue(TimePoint now, std::string_view label, const Tier& tier,
                                         std::string_view subject, const std::vector<std::string>& devices,
                                         const std::vector<std::string>& models, double ttl_seconds) {
  if (TierRank(tier) < 1) return base::Fail(kErrUnknownTier);
  // All random bytes and the key pair are made before the lock is taken, so requests are not held
  // up by them.
  auto seed = base::TryRandomBytes(32);
  if (!seed) return base::Fail(seed.error());
  auto id_bytes = base::TryRandomBytes(8);
  if (!id_bytes) return base::Fail(id_bytes.error());
  auto pub = base::Ed25519PublicKey(*seed);
  if (!pub) return base::Fail(pub.error());
  Issued out;
  Grant& g = out.grant;
  g.id = base::HexEncode(*id_bytes);
  // The token carries the private seed and is not stored. The grant keeps its hash and the public
  // key, enough to check a proof but not to make one.
  out.token = std::string(kTokenPrefix) + g.id + "." + base::Base64UrlEncode(*seed);
  g.label = std::string(base::TrimSpace(label));
  g.hash = base::Sha256Hex(out.token);
  g.public_key = base::Base64UrlEncode(*pub);
  g.tier = tier;
  g.subject = std::string(base::TrimSpace(subject));
  g.devices = TrimAll(devices);
  g.models = TrimAll(models);
  g.created_at = Unix(now);
  // Fractions are cut off: created at 1000 with a ttl of 90.9, the grant expires at 1090 and is
  // refused from that second on.
  if (ttl_seconds > 0) g.expires_at = g.created_at + static_cast<int64_t>(ttl_seconds);
  std::unique_lock lk(mu_);
  grants_[g.id] = g;
  if (auto st = SaveLocked(); !st) return base::Fail(st.error());
  return out;
}

base::Status Store::Revoke(std::string_view id, TimePoint now) {
  std::unique_lock lk(mu_);
  auto it = grants_.find(std::string(id));
  if (it == grants_.end()) return base::Fail(kErrNoGrant);
  // The revocation holds in memory even if the save fails; calling again retries the write and
  // keeps the first time.
  if (it->second.revoked_at == 0) it->second.revoked_at = Unix(now);
  return SaveLocked();
}

std::vector<Grant> Store::List() const {
  std::shared_lock lk(mu_);
  std::vector<Grant> out = SortedByCreated(grants_);
  // Reversing also flips ties, so grants of the same second come out in descending id order.
  std::reverse(out.begin(), out.end());
  for (auto& g : out) g.hash.clear();
  return out;
}

namespace {

// The header form and the time window.
base::Status CheckForm(int64_t now_s, const SignedRequest& req) {
  if (base::TrimSpace(req.grant_id).empty() || base::TrimSpace(req.nonce).empty() ||
      base::TrimSpace(req.proof).empty()) {
    return base::Fail(kErrMalformed);
  }
  // Wide arithmetic: a timestamp near the ends of the range must not wrap into the window.
  const __int128 diff = static_cast<__int128>(now_s) - req.ts;
  // Both ends are included: at 1000, timestamps from 910 to 1090 pass.
  if (diff > 90 || diff < -90) return base::Fail("mulp: proof timestamp is outside the accepted window");
  return {};
}

// The grant's 32-byte public key; an error for a grant issued before keys were.
base::Result<std::string> KeyOf(const Grant& g) {
  auto key = base::Base64UrlDecode(g.public_key);
  // Only the unpadded form counts, so the '=' test stands even where the decoder would take
  // padding.
  if (g.public_key.empty() || !key || key->size() != 32 || g.public_key.find('=') != std::string::npos) {
    return base::Fail("mulp: grant predates request-bound proofs and must be re-issued");
  }
  return *key;
}

// Checks the encoding only; whether the signature is right is settled in VerifyProof.
base::Result<std::string> SignatureOf(const SignedRequest& req) {
  auto sig = base::Base64UrlDecode(req.proof);
  if (!sig || req.proof.find('=') != std::string::npos) return base::Fail(kErrMalformed);
  return *sig;
}

// What the grant allows, but the model: live, of a tier that reaches the one required, of the
// request's subject and device.
base::Status CheckGrant(const Grant& g, int64_t now_s, const SignedRequest& req) {
  if (g.revoked_at > 0) return base::Fail("mulp: grant revoked");
  if (g.expires_at > 0 && now_s >= g.expires_at) return base::Fail("mulp: grant expired");
  // Needed although Issue rejects unknown tiers, because a loaded file may hold one, and a request
  // without a required tier skips the next test.
  if (TierRank(g.tier) == 0) return base::Fail(kErrUnknownTier);
  if (!req.tier.empty() && !Reaches(g.tier, req.tier)) {
    return base::Fail("mulp: grant does not reach the required tier");
  }
  // A caller without a subject fails here too, since an empty text never equals a pinned one.
  if (!g.subject.empty() && !base::EqualFold(g.subject, base::TrimSpace(req.subject))) {
    return base::Fail("mulp: grant is pinned to a different principal");
  }
  const std::string device(base::TrimSpace(req.device));
  // The empty test matters for a blank entry in a loaded list, which would otherwise match a
  // caller without a device id.
  if (!g.devices.empty() && (device.empty() || !ContainsFold(g.devices, device))) {
    return base::Fail("mulp: grant is not valid from this device");
  }
  return {};
}

}  // namespace

base::Status Store::CheckBeforeBody(TimePoint now, const SignedRequest& req) const {
  const int64_t now_s = Unix(now);
  if (auto st = CheckForm(now_s, req); !st) return st;
  // A shared lock is enough, as nothing changes. The answer may be outdated once the body has
  // arrived, so VerifyProof repeats these checks.
  std::shared_lock lk(mu_);
  auto it = grants_.find(std::string(base::TrimSpace(req.grant_id)));
  if (it == grants_.end()) return base::Fail(kErrNoGrant);
  if (auto key = KeyOf(it->second); !key) return base::Fail(key.error());
  if (auto sig = SignatureOf(req); !sig) return base::Fail(sig.error());
  return CheckGrant(it->second, now_s, req);
}

base::Result<Grant> Store::VerifyProof(TimePoint now, const SignedRequest& req, const ModelOf& model_of) {
  const std::string id(base::TrimSpace(req.grant_id));
  const int64_t now_s = Unix(now);
  if (auto st = CheckForm(now_s, req); !st) return base::Fail(st.error());
  base::Result<std::string> key;
  {
    // Copies the key out under a shared lock, so the costly signature check runs with no lock
    // held.
    std::shared_lock lk(mu_);
    auto it = grants_.find(id);
    if (it == grants_.end()) return base::Fail(kErrNoGrant);
    key = KeyOf(it->second);
  }
  if (!key) return base::Fail(key.error());
  auto sig = SignatureOf(req);
  if (!sig) return base::Fail(sig.error());
  // The grant id is not among the signed parts, but it selects the key, so a proof made for one
  // grant fails under another.
  if (!base::Ed25519Verify(*key, Canonical(req.method, req.path, req.body, req.ts, req.nonce), *sig)) {
    return base::Fail("mulp: proof signature does not verify");
  }
  const std::string model(base::TrimSpace(model_of ? model_of(req.body) : req.model));
  // Only a request that proves a grant spends its nonce, so junk cannot fill the record.
  if (!nonces_.Use(id + std::string(1, '\0') + req.nonce, now)) {
    return base::Fail("mulp: proof nonce has already been used");
  }
  std::unique_lock lk(mu_);
  // Looked up and checked afresh, because the grant may have been revoked while no lock was held.
  auto it = grants_.find(id);
  if (it == grants_.end()) return base::Fail(kErrNoGrant);
  Grant& g = it->second;
  if (auto st = CheckGrant(g, now_s, req); !st) return base::Fail(st.error());
  // Unlike a missing device, a missing model passes: the list limits only requests that name one.
  if (!g.models.empty() && !model.empty() && !ContainsFold(g.models, model)) {
    return base::Fail("mulp: grant does not cover that model");
  }
  g.last_used_at = now_s;
  g.use_count++;
  (void)SaveLocked();  // a failed save leaves the counters in memory only
  // Copied while the lock is still held, with the hash removed before it leaves the store.
  Grant copy = g;
  copy.hash.clear();
  return copy;
}

}  // namespace tovrani::security::mulp
