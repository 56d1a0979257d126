#include "selfupdate/selfupdate.hpp"

#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/gofmt.hpp"
#include "base/json_record.hpp"
#include "base/platform.hpp"
#include "base/strings.hpp"
#include "selfupdate/internal.hpp"

namespace tovrani::selfupdate {

namespace {

template <class R, class T>
using F = base::json::RecordField<R, T>;
constexpr auto kOmitEmpty = base::json::Omit::kEmpty;

const auto kStatusFields = std::tuple{
    F<Status, std::string>{"current", &Status::current},
    F<Status, std::string>{"latest", &Status::latest},
    F<Status, bool>{"update_available", &Status::update_available},
    F<Status, std::string>{"asset", &Status::asset},
    F<Status, std::string>{"manifest_url", &Status::manifest_url},
    F<Status, std::string>{"built_at", &Status::built_at, kOmitEmpty},
    F<Status, std::string>{"error", &Status::error, kOmitEmpty},
};

const auto kResultFields = std::tuple{
    F<Result, bool>{"ok", &Result::ok},
    F<Result, std::string>{"from", &Result::from},
    F<Result, std::string>{"to", &Result::to},
    F<Result, std::string>{"asset", &Result::asset},
    F<Result, std::string>{"path", &Result::path},
    F<Result, std::string>{"backup", &Result::backup, kOmitEmpty},
    F<Result, std::string>{"sha256", &Result::sha256, kOmitEmpty},
    F<Result, int64_t>{"bytes", &Result::bytes, kOmitEmpty},
    F<Result, bool>{"need_restart", &Result::need_restart},
    F<Result, std::string>{"message", &Result::message, kOmitEmpty},
};

}  // namespace

base::json::Object ToJSON(const Status& s) { return base::json::WriteFields(s, kStatusFields); }

base::json::Object ToJSON(const Result& r) { return base::json::WriteFields(r, kResultFields); }

std::string HostPlatform() { return base::BuildPlatform(); }

std::string AssetFor(std::string_view platform) {
  return platform == "windows/amd64" ? std::string(kWindowsAsset) : std::string();
}

// ---- version order ----

namespace {

struct Version {
  int64_t edition = 0;
  std::vector<int64_t> numbers;
  int rank = 4;
};

int PreRank(std::string_view v) {
  if (v.find("alpha") != std::string_view::npos) return 1;
  if (v.find("beta") != std::string_view::npos) return 2;
  if (v.find("rc") != std::string_view::npos) return 3;
  return 4;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The dotted digit groups that start at i (i must be a digit); empty when none.
std::vector<int64_t> DigitGroups(std::string_view s, std::size_t i) {
  std::vector<int64_t> out;
  while (i < s.size() && IsDigit(s[i])) {
    std::size_t j = i;
    while (j < s.size() && IsDigit(s[j])) ++j;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + j, n);
    if (ec != std::errc()) break;  // too large: the list ends here
    out.push_back(n);
    if (j + 1 < s.size() && s[j] == '.' && IsDigit(s[j + 1])) {
      i = j + 1;
    } else {
      break;
    }
  }
  return out;
}

Version ParseVersion(std::string_view raw) {
  std::string v = base::ToLower(base::TrimSpace(raw));
  Version out;
  out.rank = PreRank(v);
  std::string_view rest = v;
  if (rest.size() >= 2 && rest[0] == 'r' && IsDigit(rest[1])) {
    std::size_t j = 1;
    while (j < rest.size() && IsDigit(rest[j])) ++j;
    if (std::from_chars(rest.data() + 1, rest.data() + j, out.edition).ec != std::errc()) out.edition = 0;
    rest.remove_prefix(j);
  }
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == 'v' && IsDigit(rest[i + 1])) {
      out.numbers = DigitGroups(rest, i + 1);
      return out;
    }
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (IsDigit(rest[i])) {
      out.numbers = DigitGroups(rest, i);
      break;
    }
  }
  return out;
}

int CompareVersions(const Version& a, const Version& b) {
  if (a.edition != b.edition) return a.edition > b.edition ? 1 : -1;
  const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const int64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  if (a.rank != b.rank) return a.rank > b.rank ? 1 : -1;
  return 0;
}

}  // namespace

bool IsNewer(std::string_view candidate, std::string_view current) {
  candidate = base::TrimSpace(candidate);
  current = base::TrimSpace(current);
  if (candidate.empty() || candidate == current) return false;
  return CompareVersions(ParseVersion(candidate), ParseVersion(current)) >= 0;
}

// ---- signature ----

std::string SigningPayload(const Manifest& m) {
  std::string out = "tovrani-release-manifest-v1\n";
  out += "version:" + std::string(base::TrimSpace(m.version)) + "\n";
  for (const auto& [name, a] : m.assets) {
    out += fmt::format("{} {} {}\n", name, base::ToLower(base::TrimSpace(a.sha256)), a.size);
  }
  return out;
}

namespace {

base::Status VerifySignature(const Manifest& m, std::string_view sig_text, std::string_view key_text) {
  auto key = base::Base64Decode(key_text);
  if (!key)
    return base::Fail(base::WrapWith("release public key is not valid base64: " + key.error().Message(), key.error()));
  if (key->size() != 32) return base::Failf("release public key is {} bytes, want {}", key->size(), 32);
  auto sig = base::Base64Decode(sig_text);
  if (!sig) {
    return base::Fail(
        base::WrapWith("release manifest signature is not valid base64: " + sig.error().Message(), sig.error()));
  }
  if (sig->size() != 64) return base::Failf("release manifest signature is {} bytes, want {}", sig->size(), 64);
  if (!base::Ed25519Verify(*key, SigningPayload(m), *sig)) {
    return base::Fail("release manifest signature does not verify — refusing to trust this manifest");
  }
  return {};
}

}  // namespace

base::Status VerifyManifestSignature(const Manifest& m, std::string_view release_key) {
  const std::string_view sig = base::TrimSpace(m.signature);
  const std::string_view key = base::TrimSpace(release_key);
  if (!sig.empty() && !key.empty()) return VerifySignature(m, sig, key);
  if (!sig.empty()) return base::Fail("release manifest is signed but this build embeds no release public key");
  // An unsigned manifest is refused with or without a key: nothing vouches for its digests.
  return base::Fail("release manifest is unsigned — refusing to trust it");
}

// ---- the manifest ----

namespace {

namespace strict = base::json::strict;

base::Result<Asset> DecodeAsset(const base::json::Json& j) {
  Asset a;
  if (!j.is_object() || !strict::GetStr(j, "sha256", a.sha256) || !strict::GetInt(j, "size", a.size) ||
      !strict::GetStr(j, "url", a.url)) {
    return base::Fail("json: an asset entry does not have the expected fields");
  }
  return a;
}

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view body) {
  auto doc = strict::Parse(body);
  if (!doc) return base::Fail("invalid JSON document");
  if (!doc->is_object()) return base::Fail("json: the manifest is not a JSON object");
  Manifest m;
  const base::json::Json* assets = nullptr;
  if (!strict::GetStr(*doc, "product", m.product) || !strict::GetStr(*doc, "version", m.version) ||
      !strict::GetStr(*doc, "commit", m.commit) || !strict::GetStr(*doc, "built_at", m.built_at) ||
      !strict::GetStr(*doc, "signature", m.signature) || !strict::GetObject(*doc, "assets", assets)) {
    return base::Fail("json: a manifest field has the wrong type");
  }
  if (assets != nullptr) {
    for (const auto& [name, entry] : assets->items()) {
      if (entry.is_null()) {
        m.assets[name] = Asset{};
        continue;
      }
      auto a = DecodeAsset(entry);
      if (!a) return base::Fail(a.error());
      m.assets[name] = *a;
    }
  }
  return m;
}

namespace {

std::string Snippet(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  if (t.size() <= 80) return std::string(t);
  return std::string(t.substr(0, 80)) + "…";
}

}  // namespace

base::Result<Manifest> FetchManifest(const base::Context& ctx, const Options& opts) {
  auto resp = HTTPSGet(ctx, opts, opts.manifest_url, {{"Accept", "application/json"}});
  if (!resp)
    return base::Fail(base::WrapWith("could not reach the release manifest: " + resp.error().Message(), resp.error()));
  struct Closer {
    const net::ClientResponse& r;
    ~Closer() { r.Close(); }
  } closer{*resp};
  if (resp->status != 200) return base::Failf("release manifest returned HTTP {}", resp->status);
  auto body = resp->ReadAll(static_cast<std::size_t>(kManifestMaxBytes));
  if (!body)
    return base::Fail(base::WrapWith("could not read the release manifest: " + body.error().Message(), body.error()));
  auto m = DecodeManifest(*body);
  if (!m) {
    return base::Fail(base::WrapWith(fmt::format("release manifest at {} is not JSON (got {}): {}", opts.manifest_url,
                                                 base::QuoteGo(Snippet(*body)), m.error().Message()),
                                     m.error()));
  }
  if (base::TrimSpace(m->version).empty()) {
    return base::Failf("release manifest at {} has no version field", opts.manifest_url);
  }
  if (auto st = VerifyManifestSignature(*m, opts.release_key); !st) return base::Fail(st.error());
  return m;
}

// ---- the check ----

Status Check(const base::Context& ctx, std::string_view current) { return CheckWith(ctx, current, Options{}); }

Status CheckWith(const base::Context& ctx, std::string_view current, const Options& opts) {
  Status s;
  s.current = s.latest = std::string(current);
  s.asset = std::string(kWindowsAsset);
  s.manifest_url = opts.manifest_url;
  const std::string asset = AssetFor(opts.platform);
  if (asset.empty()) {
    s.error = "no published build for " + opts.platform;
    return s;
  }
  s.asset = asset;
  auto m = FetchManifest(ctx, opts);
  if (!m) {
    s.error = m.error().Message();
    return s;
  }
  s.latest = m->version;
  s.built_at = m->built_at;
  if (!m->assets.contains(asset)) {
    s.error = fmt::format("release {} publishes no {} asset", m->version, asset);
    return s;
  }
  s.update_available = IsNewer(m->version, current);
  return s;
}

}  // namespace tovrani::selfupdate
