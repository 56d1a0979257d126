/*
 * Hands out random 32-byte nonces as text and lets each be spent once before it expires. Issue
 * stores the encoded text with its expiry; UnmarshalNonce turns a returned text into bytes, which
 * consume encodes again to find the entry. A mutex guards the table of pending nonces.
 */
#include "security/peer/peer.hpp"

#include "base/crypto.hpp"
#include "base/strings.hpp"

namespace tovrani::security::peer {

const base::Error kErrNoMatch = base::Error::Sentinel("peer: no match");

base::Result<std::string> NewNonce() { return base::TryRandomBytes(32); }

base::Result<std::string> UnmarshalNonce(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  for (char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return base::Fail(kErrNoMatch);
  }
  auto bytes = base::Base64UrlDecode(t);
  if (!bytes || bytes->size() != 32) return base::Fail(kErrNoMatch);
  return std::move(*bytes);
}

Challenger::Challenger(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }) {}

base::Result<std::string> Challenger::Issue() {
  auto bytes = NewNonce();
  if (!bytes) return base::Fail(bytes.error());
  const std::string nonce = base::Base64UrlEncode(*bytes);
  const auto now = now_();
  std::lock_guard lk(mu_);
  // Expired entries go before the count is checked, so abandoned nonces do not block new ones for
  // good.
  std::erase_if(pending_, [&](const auto& kv) { return kv.second < now; });
  if (pending_.size() >= kMaxPending) return base::Fail(kErrNoMatch);
  pending_[nonce] = now + kChallengeLife;
  return nonce;
}

bool Challenger::consume(std::string_view nonce_bytes) {
  const std::string key = base::Base64UrlEncode(nonce_bytes);
  const auto now = now_();
  std::lock_guard lk(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return false;
  const bool live = !(it->second < now);
  // Erased under the same lock as the look-up, so two concurrent calls cannot both spend one
  // nonce.
  pending_.erase(it);
  return live;
}

}  // namespace tovrani::security::peer
