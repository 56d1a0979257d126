#pragma once
// Secrets at rest: a per-user 32-byte key in an owner-only file and AES-256-GCM.
// Protected values carry the prefix "tvsec1:"; other values are plain text from an
// earlier version and read as they stand.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tovrani::base::secret {

inline constexpr std::string_view kPrefix = "tvsec1:";

// "$TOVRANI_SECRET_KEY_FILE", else $XDG_CONFIG_HOME/tovrani/secret.key (~/.config when unset).
std::filesystem::path KeyPath();
// The same over the given variables.
std::filesystem::path KeyPath(const env::Vars& vars);

bool IsProtected(std::string_view value);
// Empty stays empty; already protected values stay as they are.
Result<std::string> Protect(std::string_view plain);
// Plain values pass through; protected ones are decrypted.
Result<std::string> Unprotect(std::string_view stored);
// The same with the key file given (KeyPath() above).
Result<std::string> Protect(std::string_view plain, const std::filesystem::path& key_path);
Result<std::string> Unprotect(std::string_view stored, const std::filesystem::path& key_path);

}  // namespace tovrani::base::secret
