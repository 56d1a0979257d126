#pragma once
// Self-update of the running program: the release check and the install over the running
// executable. A release manifest, signed with the maker's Ed25519 release key, names the newest
// version and each published build's SHA-256, size and HTTPS address; a build is installed only
// when the manifest verifies, the download matches, and the new build passes a smoke run. The
// previous executable stays beside it as "<path>.bak".
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::selfupdate {

// The maker's release-manifest endpoint.
inline constexpr std::string_view kManifestURL = "https://releases.tovrani.dev/tovrani/manifest.json";
// The release public key: standard base64 of a 32-byte Ed25519 key. This build carries none, so
// it installs nothing (Apply refuses before any download).
inline constexpr std::string_view kReleasePublicKey = "";
// The one published build.
inline constexpr std::string_view kWindowsAsset = "tovrani-windows-x64.exe";
inline constexpr int64_t kManifestMaxBytes = int64_t{1} << 20;
inline constexpr int64_t kDownloadCap = int64_t{512} << 20;

// One downloadable build.
struct Asset {
  std::string sha256;
  int64_t size = 0;  // 0 or less: no size stated
  std::string url;
};

// The release manifest.
struct Manifest {
  std::string product;
  std::string version;
  std::string commit;
  std::string built_at;
  std::map<std::string, Asset> assets;  // byte order of the names
  std::string signature;                // base64 of a 64-byte signature; omitted when empty
};

// The answer of a release check.
struct Status {
  std::string current;
  std::string latest;
  bool update_available = false;
  std::string asset;
  std::string manifest_url;
  std::string built_at;  // omitted when empty
  std::string error;     // omitted when empty
};
// {"current","latest","update_available","asset","manifest_url"[,"built_at"][,"error"]}
base::json::Object ToJSON(const Status& s);

// The outcome of an install.
struct Result {
  bool ok = false;
  std::string from;
  std::string to;
  std::string asset;
  std::string path;
  std::string backup;  // omitted when empty
  std::string sha256;  // omitted when empty
  int64_t bytes = 0;   // omitted when 0
  bool need_restart = false;
  std::string message;  // omitted when empty
};
// {"ok","from","to","asset","path"[,"backup"][,"sha256"][,"bytes"],"need_restart"[,"message"]}
base::json::Object ToJSON(const Result& r);

// "<os>/<arch>" of this build, as the asset names use them ("linux/amd64").
std::string HostPlatform();
// The asset a platform installs, or "" when none is published for it.
std::string AssetFor(std::string_view platform);

// Where the update road reaches out; the defaults are this build's. Tests point these at a
// local release server with their own key and certificate.
struct Options {
  std::string manifest_url = std::string(kManifestURL);
  std::string release_key = std::string(kReleasePublicKey);
  std::string ca_file;  // extra trust anchors (PEM); empty: the system's store
  std::string platform = HostPlatform();
  // The executable to replace; null: the running one, after the writability probe.
  std::function<base::Result<std::string>()> running_binary;
  std::chrono::milliseconds request_timeout = std::chrono::minutes(30);
  std::chrono::milliseconds smoke_limit = std::chrono::seconds(30);
  base::env::Vars env;  // the variables the downloaded build's smoke run gets
};

// Never fails: a failure is the Status's error. Check and Apply use this build's Options.
Status Check(const base::Context& ctx, std::string_view current);
Status CheckWith(const base::Context& ctx, std::string_view current, const Options& opts);
// Installs the published build; on failure out holds what was filled before it.
base::Status Apply(const base::Context& ctx, std::string_view current, bool force, Result& out);
base::Status ApplyWith(const base::Context& ctx, std::string_view current, bool force, const Options& opts,
                       Result& out);

// The manifest, fetched (1 MiB read), decoded and verified against opts.release_key.
base::Result<Manifest> FetchManifest(const base::Context& ctx, const Options& opts = {});
// The manifest's signature against the key; an unsigned manifest is always refused.
base::Status VerifyManifestSignature(const Manifest& m, std::string_view release_key = kReleasePublicKey);
// The bytes the release key signs.
std::string SigningPayload(const Manifest& m);
// Whether candidate is a later release than current (equal order but other text counts as newer).
bool IsNewer(std::string_view candidate, std::string_view current);

// The executable of this process, symbolic links resolved, after proving its folder writable.
base::Result<std::string> RunningBinary();

}  // namespace tovrani::selfupdate
