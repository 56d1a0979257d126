/*
 * Creates, computes and checks time-based one-time codes. A typed secret is normalised and decoded
 * to raw key bytes, the time is divided into steps, and the code of each step in the window is
 * compared with the typed one. Nothing is kept between calls, so the caller has to store the
 * secret.
 */
#include "security/mfa/mfa.hpp"

#include <cstdio>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "net/url.hpp"

namespace tovrani::security::mfa {

namespace {

// The key of a secret as users type it: case, blanks and dashes do not matter.
base::Result<std::string> DecodeSecret(std::string_view secret) {
  std::string s = base::ToUpper(base::TrimSpace(secret));
  std::string clean;
  for (char c : s) {
    if (c != ' ' && c != '-') clean += c;
  }
  // Unpadded: padding, and lengths no whole number of bytes can have, are malformed.
  const std::size_t tail = clean.size() % 8;
  // Eight characters carry 5 bytes; a tail of 2, 4, 5 or 7 characters carries 1, 2, 3 or 4. Tails
  // of 1, 3 and 6 match no byte count.
  if (clean.find('=') != std::string::npos || tail == 1 || tail == 3 || tail == 6) {
    return base::Fail("mfa: malformed secret");
  }
  return base::Base32Decode(clean);
}

}  // namespace

base::Result<std::string> GenerateSecret() {
  std::string bytes = base::RandomBytes(20);
  // 20 bytes are 160 bits, which base32 splits into exactly 32 characters with no padding.
  if (bytes.size() != 20) return base::Fail("mfa: random source failed");
  return base::Base32Encode(bytes);
}

std::string hotp(std::string_view key, uint64_t counter) {
  std::string msg(8, '\0');
  // Fills from the last byte backwards, giving the counter in big-endian order whatever the host's
  // byte order.
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  const std::string mac = base::HmacSha1(key, msg);
  // The offset is at most 15, so the four bytes read end at index 18 of the 20-byte MAC. The 0x7f
  // mask keeps the number within 31 bits.
  const std::size_t off = static_cast<unsigned char>(mac.back()) & 0x0f;
  const uint32_t bin = (static_cast<uint32_t>(static_cast<unsigned char>(mac[off]) & 0x7f) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(mac[off + 1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(mac[off + 2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(mac[off + 3]));
  char buf[16];
  // Leading zeros are part of the code: a remainder of 5924 becomes "005924".
  std::snprintf(buf, sizeof buf, "%06u", bin % 1000000u);
  return buf;
}

bool VerifyAt(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point t) {
  const std::string_view c = base::TrimSpace(code);
  if (secret.empty() || c.empty()) return false;
  auto key = DecodeSecret(secret);
  if (!key) return false;
  const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const int64_t counter = unix / kPeriodSeconds;
  // At second 59 the counter is 1, so the codes of steps 0, 1 and 2 are accepted.
  for (int64_t d : {-1, 0, 1}) {
    const int64_t n = counter + d;
    // Before the first step has passed, n would be -1 and turn into a huge unsigned counter.
    if (n < 0) continue;
    if (base::ConstantTimeEqual(hotp(*key, static_cast<uint64_t>(n)), c)) return true;
  }
  return false;
}

bool Verify(std::string_view secret, std::string_view code) {
  return VerifyAt(secret, code, std::chrono::system_clock::now());
}

std::string ProvisioningURI(std::string_view secret, std::string_view account, std::string_view issuer) {
  net::Values q;
  q.Set("algorithm", "SHA1");
  q.Set("digits", std::to_string(kDigits));
  q.Set("issuer", std::string(issuer));
  q.Set("period", std::to_string(kPeriodSeconds));
  q.Set("secret", std::string(secret));
  // The label and the query are escaped differently: a space becomes %20 in the label and + in the
  // query.
  return "otpauth://totp/" + net::PathEscape(issuer) + ":" + net::PathEscape(account) + "?" + q.Encode();
}

}  // namespace tovrani::security::mfa
