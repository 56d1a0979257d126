/*
 * Wraps OpenSSL for random bytes, digests, MACs and Ed25519, and implements the hex, Base64 and
 * Base32 conversions by hand. Binary data travels as byte strings, so the result of a digest or
 * signature can go straight into an encoder. The two Base64 variants share one encoder and one
 * decoder that differ only by alphabet and padding rule. Decoders and signing report bad input
 * through Result, while signature verification answers plain false.
 */
#include "base/crypto.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tovrani::base {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::abort();  // no secure randomness: nothing safe can continue
  }
  return out;
}

Result<std::string> TryRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes its count as an int, so n has to fit in one. Zero skips the call and gives an
  // empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("the secure random source failed");
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Bytes are read as unsigned because a negative char would index before the table. For example,
  // 0xAF splits into 10 and 15 and gives "af".
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::string RandomHex(std::size_t n_bytes) { return HexEncode(RandomBytes(n_bytes)); }

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return Fail("hex: odd length");
  // Returns the digit's value, or -1 for anything else, so one sign test catches bad input. "4F"
  // becomes 4 * 16 + 15 = 79.
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return Fail("hex: invalid byte");
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

namespace {

using OneShot = unsigned char* (*)(const unsigned char*, std::size_t, unsigned char*);

// The algorithm fetched once: OpenSSL's one-shot SHA1()/SHA256() look it up in the provider
// tables on every call, which costs more than hashing a small file. The one-shot call stays the
// fallback should the fetch fail.
std::string Digest(const EVP_MD* md, OneShot oneShot, std::size_t size, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) {
    oneShot(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    // The one-shot call does not report a length, so the caller's known digest size fills in.
    n = static_cast<unsigned int>(size);
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string Sha256(std::string_view data) {
  // A function-local static is initialized once even with several threads calling. The fetched
  // algorithm is kept for the life of the process; if it is null, Digest uses the one-shot call
  // each time.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return Digest(md, SHA256, SHA256_DIGEST_LENGTH, data);
}
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256Stream::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}
std::string Sha1(std::string_view data) {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return Digest(md, SHA1, SHA_DIGEST_LENGTH, data);
}

namespace {
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // HMAC sets this to the digest's size, 32 for SHA-256 and 20 for SHA-1, which fixes the length
  // of the result.
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes. A short tail is filled with
// zero bits: "Ma" (0x4D 0x61) gives indexes 19, 22 and 4, so "TWE", plus "=" when pad is set.
std::string B64Enc(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  while (i + 3 <= data.size()) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
    i += 3;
  }
  std::size_t rem = data.size() - i;
  if (rem == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rem == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Strips the padding, checks the lengths, then shifts 6 bits in per character and takes 8 out
// whenever they are there. "TWE=" yields "Ma" with two zero bits left over; "TWF=" would leave 01
// and is refused, so no two spellings decode to the same bytes under the padded rule.
Result<std::string> B64Dec(std::string_view text, const char* alpha, bool pad_required) {
  int rev[256];
  for (int& r : rev) r = -1;
  // Characters outside the alphabet keep -1, so an "=" before the end, a space or a line break is
  // an illegal character.
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alpha[k])] = k;
  std::size_t n = text.size();
  std::size_t pads = 0;
  while (n > 0 && text[n - 1] == '=') {
    --n;
    ++pads;
  }
  if (pads > 2) return Fail("base64: illegal padding");
  if (pad_required && (n + pads) % 4 != 0) return Fail("base64: illegal length");
  // Padding may be left out in the optional case, but if present it must complete a group of four.
  if (pads > 0 && (n + pads) % 4 != 0) return Fail("base64: illegal padding");
  // A single character left after full groups carries 6 bits, too few for a byte.
  if (n % 4 == 1) return Fail("base64: illegal length");
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail("base64: illegal character");
    // Bits already written out stay in acc and eventually shift off the top; the 0xFF mask below
    // keeps them out of the output.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero for a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("base64: illegal trailing bits");
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view data) { return B64Enc(data, kB64, true); }
Result<std::string> Base64Decode(std::string_view text) { return B64Dec(text, kB64, true); }
std::string Base64UrlEncode(std::string_view data) { return B64Enc(data, kB64Url, false); }
Result<std::string> Base64UrlDecode(std::string_view text) { return B64Dec(text, kB64Url, false); }

// Moves 8 bits in and 5 out at a time. "f" (0x66) gives 01100, index 12, and leaves 110.
std::string Base32Encode(std::string_view data) {
  static constexpr const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alpha[(acc >> bits) & 31]);
    }
  }
  // Leftover bits are moved to the top of the last group of five: 110 becomes 11000, index 24, so
  // "f" encodes as "MY".
  if (bits > 0) out.push_back(alpha[(acc << (5 - bits)) & 31]);
  return out;
}

// Accepts both letter cases and stops at the first "=". "MY" supplies 10 bits: the first 8 give
// back "f" and the last 2 are dropped.
Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a';
    else if (ch >= '2' && ch <= '7')
      v = ch - '2' + 26;
    else
      return Fail("base32: illegal character");
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
}  // namespace

Result<std::string> Ed25519Sign(std::string_view seed32, std::string_view message) {
  if (seed32.size() != 32) return Fail("ed25519: seed must be 32 bytes");
  // The smart pointers release the key and context on every return path, including the failures
  // below.
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed32.data()), 32),
           EVP_PKEY_free);
  if (!key) return Fail("ed25519: bad key");
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // whole message goes through one EVP_DigestSign call rather than pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return Fail("ed25519: sign failed");
  return std::string(reinterpret_cast<char*>(sig), len);
}

Result<std::string> Ed25519PublicKey(std::string_view seed32) {
  if (seed32.size() != 32) return Fail("ed25519: seed must be 32 bytes");
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed32.data()), 32),
           EVP_PKEY_free);
  if (!key) return Fail("ed25519: bad key");
  unsigned char pub[32];
  // Passed in as the buffer's capacity and set by OpenSSL to the number of bytes written.
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1) return Fail("ed25519: no public key");
  return std::string(reinterpret_cast<char*>(pub), len);
}

// Wrong sizes, an unusable key and a mismatched signature all return false, so callers cannot tell
// them apart.
bool Ed25519Verify(std::string_view public_key32, std::string_view message, std::string_view signature) {
  if (public_key32.size() != 32 || signature.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(public_key32.data()), 32),
           EVP_PKEY_free);
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL can return a negative value on error, which would otherwise
  // convert to true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace tovrani::base
