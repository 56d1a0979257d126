#pragma once
// Cluster access grants: the grant token and the signed proof that every cluster request
// carries. A token is "mulp_" + grant id + "." + the 32-byte Ed25519 seed in unpadded URL-safe
// base64; the token never travels, only signatures made with its seed.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "security/mulp/grants.hpp"

namespace tovrani::security::mulp {

inline constexpr std::string_view kTokenPrefix = "mulp_";
// The first line of every canonical request.
inline constexpr std::string_view kCanonicalVersion = "tovrani-mulp-request-v1";

// The headers of a signed request.
inline constexpr std::string_view kHeaderGrant = "X-Tovrani-Grant";
inline constexpr std::string_view kHeaderNonce = "X-Tovrani-Nonce";
inline constexpr std::string_view kHeaderTs = "X-Tovrani-Ts";
inline constexpr std::string_view kHeaderProof = "X-Tovrani-Proof";

// The one error of a token that cannot be used: "mulp: proof is malformed".
extern const base::Error kErrMalformed;

struct TokenParts {
  std::string grant_id;
  std::string seed;  // 32 bytes
};

// Splits a token (trimmed first) into its grant id and seed; kErrMalformed when the prefix is
// missing, the id before the first "." is empty, or the rest is not unpadded URL-safe base64
// of exactly 32 bytes. Also checks tokens that a user pastes.
base::Result<TokenParts> SplitSecret(std::string_view token);

// The grant id of a token, or kErrMalformed.
base::Result<std::string> GrantIDFromSecret(std::string_view token);

// The six lines a proof signs, joined by "\n" with none at the end: the version line, the
// method trimmed and upper-cased, the path as sent (no query), the lower-case hex SHA-256 of
// the body, the time stamp in decimal, the nonce as sent.
std::string Canonical(std::string_view method, std::string_view path, std::string_view body, int64_t ts,
                      std::string_view nonce);

// The proof for one request: the Ed25519 signature of Canonical(...) under the token's seed,
// in unpadded URL-safe base64 (86 characters). Its only error is that of SplitSecret.
base::Result<std::string> Sign(std::string_view token, std::string_view method, std::string_view path,
                               std::string_view body, int64_t ts, std::string_view nonce);

}  // namespace tovrani::security::mulp
