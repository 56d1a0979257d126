#pragma once
// The node's device key: an Ed25519 key whose seed is the device_private_key setting (kept
// protected at rest by the settings file), made the first time it is needed. It seals the
// grants file.
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "base/error.hpp"

namespace tovrani::security::devicekey {

// The error of a stored key that cannot be used (base::As<KeyError>).
struct KeyError {
  std::string message;
};

struct Key {
  std::string seed;        // 32 bytes
  std::string public_key;  // standard base64 with padding
};

// The key of the settings; an empty device_private_key gets a new key, saved into the given
// settings file.
base::Result<Key> LoadOrCreate(const auth::Creds& creds, const auth::Store& settings);

struct Signature {
  std::string public_key;  // standard base64
  std::string signature;   // standard base64, 88 characters
};
base::Result<Signature> Sign(std::string_view message, const auth::Creds& creds, const auth::Store& settings);

}  // namespace tovrani::security::devicekey
