/*
 * Checks one-time codes against published vectors, at the edges of the accepted window, in the
 * various ways a secret may be typed, and against an independent command-line tool. Fixed times
 * are passed to VerifyAt, so results do not depend on the clock. The raw key and its base32 form
 * are used side by side: hotp takes the first, VerifyAt the second.
 */
#include "security/mfa/mfa.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "procgroup/process.hpp"

namespace tovrani::security::mfa {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The shared secret of the published SHA-1 test vectors, "12345678901234567890".
const std::string kVectorSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

system_clock::time_point At(int64_t unix) { return system_clock::time_point(seconds(unix)); }

TEST(Totp, PublishedSha1Vectors) {
  // The second and third times lie on either side of the step boundary at 1111111110, giving
  // counters 37037036 and 37037037. The codes starting with 0 also check the zero padding.
  struct Case {
    int64_t unix;
    std::string code;  // the last six digits of the eight-digit vectors
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hotp("12345678901234567890", static_cast<uint64_t>(c.unix / 30)), c.code) << c.unix;
    // The clock's nanosecond range ends in 2262; the last vector is checked through hotp alone.
    if (c.unix < 9'000'000'000) {
      EXPECT_TRUE(VerifyAt(kVectorSecret, c.code, At(c.unix))) << c.unix;
    }
  }
}

TEST(Totp, WindowTrimmingAndSecretForms) {
  // This is exactly 41152263 steps of 30 seconds, so t is the first second of its step.
  const int64_t t = 1234567890;
  const std::string key = "12345678901234567890";
  // Takes an offset in steps from t: -1 and 1 are the outermost accepted, -2 and 2 the nearest
  // refused.
  auto code = [&](int64_t step) { return hotp(key, static_cast<uint64_t>(t / 30 + step)); };
  struct Case {
    std::string secret, code;
    bool want;
  } cases[] = {
      {kVectorSecret, code(-1), true},
      {kVectorSecret, code(1), true},
      {kVectorSecret, code(-2), false},
      {kVectorSecret, code(2), false},
      {kVectorSecret, " " + code(0) + " \t", true},
      {"gezd-gnbv gy3t-qojq gezd gnbv gy3t qojq", code(0), true},
      {"", code(0), false},
      {kVectorSecret, "", false},
      {kVectorSecret, "   ", false},
      {kVectorSecret, code(0) + "0", false},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", code(0), false},  // not base32
      {kVectorSecret + "=", code(0), false},                 // padded
  };
  // The secret and code are printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(VerifyAt(c.secret, c.code, At(t)), c.want) << c.secret << " / " << c.code;
  // Step zero has no step before it.
  EXPECT_TRUE(VerifyAt(kVectorSecret, hotp(key, 0), At(5)));
}

TEST(Totp, SecretAndProvisioningURI) {
  auto s = GenerateSecret();
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::regex_match(*s, std::regex("^[A-Z2-7]{32}$"))) << *s;
  // Two secrets in a row must differ, which would catch a constant or reseeded source.
  EXPECT_NE(*GenerateSecret(), *s);
  EXPECT_EQ(ProvisioningURI("ABC", "this device", "Tovrani"),
            "otpauth://totp/Tovrani:this%20device?algorithm=SHA1&digits=6&issuer=Tovrani&period=30&secret=ABC");
  // The same issuer appears twice with different escaping, My%20Org in the label and My+Org in the
  // query.
  EXPECT_EQ(ProvisioningURI("ABC", "a b", "My Org"),
            "otpauth://totp/My%20Org:a%20b?algorithm=SHA1&digits=6&issuer=My+Org&period=30&secret=ABC");
}

// The system's own authenticator tool agrees on fresh secrets at several times.
TEST(Totp, AgreesWithOathtool) {
  auto tool = procgroup::LookPath("oathtool");
  if (!tool) GTEST_SKIP() << "oathtool is not installed";
  auto secret = GenerateSecret();
  ASSERT_TRUE(secret);
  // The last time exceeds a signed 32-bit number, so a narrowed timestamp would show up here.
  for (int64_t unix : {int64_t{59}, int64_t{1700000000}, int64_t{4102444800}}) {
    procgroup::Command cmd;
    cmd.path = *tool;
    cmd.args = {"--totp", "-b", "-N", "@" + std::to_string(unix), *secret};
    auto [out, st] = procgroup::Output(std::move(cmd));
    ASSERT_TRUE(st) << st.error().Message();
    // Drops the newline after the printed code; without one, find returns npos and substr keeps
    // the whole text.
    const std::string want(out.substr(0, out.find('\n')));
    auto key = base::Base32Decode(*secret);
    ASSERT_TRUE(key);
    // Comparing with hotp directly pins the exact step; VerifyAt alone would also pass for a
    // neighbouring one.
    EXPECT_EQ(hotp(*key, static_cast<uint64_t>(unix / 30)), want) << unix;
    EXPECT_TRUE(VerifyAt(*secret, want, At(unix)));
  }
}

}  // namespace
}  // namespace tovrani::security::mfa
