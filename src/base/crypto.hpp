#pragma once
// Hashes, MACs, encodings and secure randomness (OpenSSL behind this header).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrani::base {

std::string RandomBytes(std::size_t n);
// n bytes from the secure random source, or its failure (for callers that can do without).
Result<std::string> TryRandomBytes(std::size_t n);
// n random bytes as 2n lower-case hex digits.
std::string RandomHex(std::size_t n_bytes);
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

std::string Sha256(std::string_view data);  // raw 32 bytes
std::string Sha256Hex(std::string_view data);
// SHA-256 over data that arrives in pieces (a streamed download), without holding it whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // The digest as 64 lower-case hex digits; the stream is used up afterwards.
  std::string FinishHex();

 private:
  void* ctx_;
};
std::string Sha1(std::string_view data);  // raw 20 bytes
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
std::string Base64UrlEncode(std::string_view data);          // no padding
Result<std::string> Base64UrlDecode(std::string_view text);  // padding optional
std::string Base32Encode(std::string_view data);             // RFC 4648, no padding
Result<std::string> Base32Decode(std::string_view text);

// Constant-time equality of two byte strings (length leaks, contents do not).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Ed25519 with a 32-byte seed.
Result<std::string> Ed25519Sign(std::string_view seed32, std::string_view message);
Result<std::string> Ed25519PublicKey(std::string_view seed32);
bool Ed25519Verify(std::string_view public_key32, std::string_view message, std::string_view signature);

}  // namespace tovrani::base
