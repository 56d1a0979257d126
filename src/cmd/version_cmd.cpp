/*
 * Prints the program's version as a plain line or, with --json, as an object that also describes
 * the release key. KeyReport reduces that key to a short fingerprint, and CmdVersion serves the
 * three words registered at the end.
 */
#include <cstdio>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/cmd.hpp"
#include "selfupdate/selfupdate.hpp"

namespace tovrani::cmd {

namespace {

// The fingerprint is the first 16 hex digits, or 64 bits, of the SHA-256 of the trimmed key, so
// surrounding white space does not change it. An empty key yields no fingerprint field.
base::json::Json KeyReport(std::string_view key) {
  std::string_view k = base::TrimSpace(key);
  if (k.empty()) return {{"present", false}};
  return {{"fingerprint", base::Sha256Hex(k).substr(0, 16)}, {"present", true}};
}

}  // namespace

// The key the update road verifies release manifests with.
std::string_view ReleasePublicKey() { return selfupdate::kReleasePublicKey; }

// The flag counts at any position: "version foo --json" prints JSON.
int CmdVersion(const Words& args) {
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json") json = true;
  }
  std::string out;
  if (json) {
    base::json::Json v = {{"release_key", KeyReport(ReleasePublicKey())}, {"version", std::string(kVersion)}};
    out = base::json::Marshal(v) + "\n";
  } else {
    out = "tovrani " + std::string(kVersion) + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

void RegisterVersionCommand() {
  for (const char* word : {"version", "--version", "-v"}) {
    RegisterCommand(word, CmdVersion, OwnWords());  // every word but --json is ignored
  }
}

}  // namespace tovrani::cmd
