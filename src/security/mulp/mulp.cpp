/*
 * Takes grant tokens apart and signs requests with the seed they hold. SplitSecret is the one
 * parser, and both GrantIDFromSecret and Sign go through it, so they refuse the same tokens with
 * the same error. Sign then signs the text laid out by Canonical, which a checker has to rebuild
 * byte for byte.
 */
#include "security/mulp/mulp.hpp"

#include "base/crypto.hpp"
#include "base/strings.hpp"

namespace tovrani::security::mulp {

const base::Error kErrMalformed = base::Error::Sentinel("mulp: proof is malformed");

namespace {

// Unpadded URL-safe base64 only: the decoder alone would also take padding.
bool RawURLAlphabet(std::string_view s) {
  // An empty string passes this loop; the length check in SplitSecret refuses it.
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<TokenParts> SplitSecret(std::string_view token) {
  std::string_view t = base::TrimSpace(token);
  if (t.size() < kTokenPrefix.size() || !base::HasPrefix(t, kTokenPrefix)) return base::Fail(kErrMalformed);
  t.remove_prefix(kTokenPrefix.size());
  auto dot = t.find('.');
  // Only the first dot separates. A second one ends up in the secret, where the alphabet check
  // refuses it.
  if (dot == std::string_view::npos || dot == 0) return base::Fail(kErrMalformed);
  std::string_view secret = t.substr(dot + 1);
  if (!RawURLAlphabet(secret)) return base::Fail(kErrMalformed);
  auto seed = base::Base64UrlDecode(secret);
  if (!seed || seed->size() != 32) return base::Fail(kErrMalformed);
  return TokenParts{std::string(t.substr(0, dot)), std::move(*seed)};
}

base::Result<std::string> GrantIDFromSecret(std::string_view token) {
  auto parts = SplitSecret(token);
  if (!parts) return base::Fail(parts.error());
  return std::move(parts->grant_id);
}

std::string Canonical(std::string_view method, std::string_view path, std::string_view body, int64_t ts,
                      std::string_view nonce) {
  std::string out(kCanonicalVersion);
  out += "\n";
  out += base::ToUpper(base::TrimSpace(method));
  out += "\n";
  // Path and nonce go in untouched, unlike the method, so a different spelling of either gives a
  // different signature.
  out += path;
  out += "\n";
  out += base::Sha256Hex(body);
  out += "\n";
  out += std::to_string(ts);
  out += "\n";
  out += nonce;
  return out;
}

base::Result<std::string> Sign(std::string_view token, std::string_view method, std::string_view path,
                               std::string_view body, int64_t ts, std::string_view nonce) {
  // The grant id is not part of the signed text; only the seed ties the proof to its grant.
  auto parts = SplitSecret(token);
  if (!parts) return base::Fail(parts.error());
  auto sig = base::Ed25519Sign(parts->seed, Canonical(method, path, body, ts, nonce));
  // A 32-byte seed always signs; a failure here is the crypto library's, reported as is.
  if (!sig) return base::Fail(base::Wrap("mulp: sign", sig.error()));
  return base::Base64UrlEncode(*sig);
}

}  // namespace tovrani::security::mulp
