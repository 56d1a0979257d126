/*
 * Signs messages with an Ed25519 key whose seed is kept in the settings. Sign gets the key from
 * LoadOrCreate, which decodes the stored seed or, when none is set, draws and saves a new one;
 * FromSeed then derives the public half. Public key and signature are returned as Base64.
 */
#include "security/devicekey/devicekey.hpp"

#include "base/crypto.hpp"

namespace tovrani::security::devicekey {

namespace {

base::Result<Key> FromSeed(std::string seed) {
  auto pub = base::Ed25519PublicKey(seed);
  if (!pub) return base::Fail(pub.error());
  return Key{std::move(seed), base::Base64Encode(*pub)};
}

}  // namespace

base::Result<Key> LoadOrCreate(const auth::Creds& creds, const auth::Store& settings) {
  if (!creds.device_private_key.empty()) {
    auto seed = base::Base64Decode(creds.device_private_key);
    if (!seed) return base::Fail(seed.error());
    // An Ed25519 seed is exactly 32 bytes; any other length is refused and not replaced by a new
    // key.
    if (seed->size() != 32) {
      const std::string msg = "device_private_key has invalid seed length";
      return base::Fail(base::Error(msg).WithDetail(KeyError{msg}));
    }
    return FromSeed(std::move(*seed));
  }
  auto seed = base::TryRandomBytes(32);
  if (!seed) return base::Fail(seed.error());
  // Saved before it is used, so a failed save returns no key.
  if (auto st = settings.SaveFields({{"device_private_key", base::Base64Encode(*seed)}}); !st)
    return base::Fail(st.error());
  return FromSeed(std::move(*seed));
}

base::Result<Signature> Sign(std::string_view message, const auth::Creds& creds, const auth::Store& settings) {
  auto key = LoadOrCreate(creds, settings);
  if (!key) return base::Fail(key.error());
  auto sig = base::Ed25519Sign(key->seed, message);
  if (!sig) return base::Fail(sig.error());
  return Signature{key->public_key, base::Base64Encode(*sig)};
}

}  // namespace tovrani::security::devicekey
