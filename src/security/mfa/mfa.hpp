#pragma once
// Time-based one-time codes: HMAC-SHA1, 6 digits, 30-second steps, the neighbouring steps
// accepted. Secrets and codes never reach a log line or an error text.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrani::security::mfa {

inline constexpr int kDigits = 6;
inline constexpr int64_t kPeriodSeconds = 30;

// 20 random bytes in unpadded standard base32 (32 characters).
base::Result<std::string> GenerateSecret();
// The code of one counter for a raw key (dynamic truncation).
std::string hotp(std::string_view key, uint64_t counter);
// Whether code is right for secret at time t (the step before, at and after t).
bool VerifyAt(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point t);
bool Verify(std::string_view secret, std::string_view code);
// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=…&period=30&secret=…".
std::string ProvisioningURI(std::string_view secret, std::string_view account, std::string_view issuer);

}  // namespace tovrani::security::mfa
