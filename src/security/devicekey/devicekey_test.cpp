/*
 * Exercises the device key end to end against a temporary settings store: creation on first use,
 * reuse from the saved settings, signing, and refusal of seeds that cannot be used. The fixture is
 * built anew for each test, so a key saved by one test cannot leak into the next.
 */
#include "security/devicekey/devicekey.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::security::devicekey {
namespace {

class DeviceKeyTest : public ::testing::Test {
 protected:
  // The settings file and the key that seals the device key in it: both the test's own.
  tovrani::testing::TempDir dir_;
  // Declared after dir_ because members are initialised in declaration order and this one uses its
  // path.
  const auth::Store store_{dir_.path(), dir_.Path() / "secret.key"};
};

TEST_F(DeviceKeyTest, MadeOnFirstUseThenStable) {
  auto first = LoadOrCreate(store_.Load(), store_);
  ASSERT_TRUE(first);
  // Reloading proves that the seed reached the settings file, not just the returned Key.
  const auth::Creds saved = store_.Load();
  ASSERT_EQ(base::Base64Decode(saved.device_private_key).value(), first->seed);
  auto again = Sign("msg", saved, store_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, first->public_key);
  // Padded base64 turns each started group of 3 bytes into 4 characters: 32 bytes give 44, a
  // 64-byte signature gives 88.
  EXPECT_EQ(again->public_key.size(), 44u);
  EXPECT_EQ(again->signature.size(), 88u);
  EXPECT_TRUE(base::Ed25519Verify(base::Base64Decode(first->public_key).value(), "msg",
                                  base::Base64Decode(again->signature).value()));
}

// RFC 8032, section 7.1, test 1: the key pair and the signature of the empty message.
TEST_F(DeviceKeyTest, SignsAsTheStandardVector) {
  auth::Creds c;
  c.device_private_key =
      base::Base64Encode(base::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value());
  auto sig = Sign("", c, store_);
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::HexEncode(base::Base64Decode(sig->public_key).value()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(
      base::HexEncode(base::Base64Decode(sig->signature).value()),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST_F(DeviceKeyTest, BadSeedsFail) {
  auth::Creds c;
  // Valid base64 of 31 bytes, so decoding succeeds and the length check is what fails.
  c.device_private_key = base::Base64Encode(std::string(31, 'x'));
  auto short_seed = Sign("m", c, store_);
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().Message(), "device_private_key has invalid seed length");
  EXPECT_NE(base::As<KeyError>(short_seed.error()), nullptr);
  // A setting that is present but undecodable must fail; only an empty one gets a new key.
  c.device_private_key = "!!not base64";
  EXPECT_FALSE(LoadOrCreate(c, store_));
}

}  // namespace
}  // namespace tovrani::security::devicekey
