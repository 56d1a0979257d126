#include "selfupdate/selfupdate.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "fakes/fake_release_server.hpp"
#include "fakes/test_support.hpp"
#include "selfupdate/internal.hpp"

namespace su = tovrani::selfupdate;
namespace base = tovrani::base;
namespace fs = std::filesystem;
using tovrani::testing::TempDir;

namespace {

const std::string kAsset = "tovrani-windows-x64.exe";
const std::string kDigest = std::string(64, 'a');

TEST(Version, OrderOfReleases) {
  const std::vector<std::string> order = {"R4_alpha_v0.0.9", "R4_beta_v0.0.9",  "R4_rc_v0.0.9",
                                          "R4_v0.0.9",       "R4_beta_v0.0.10", "R5_alpha_v0.0.1"};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_TRUE(su::IsNewer(order[i + 1], order[i])) << order[i + 1] << " after " << order[i];
    EXPECT_FALSE(su::IsNewer(order[i], order[i + 1])) << order[i] << " before " << order[i + 1];
  }
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  for (const Case& c : std::vector<Case>{{"R4_beta_v0.0.8 ", "R4_beta_v0.0.8", false},  // same after trimming
                                         {"V1.2", "v1.2", true},                        // other text, equal order
                                         {"v1.2.0", "v1.2", true},
                                         {"1.10", "1.9", true},
                                         {"", "v1", false},
                                         {"R4_beta_v0.0.7", "R4_beta_v0.0.8", false},
                                         {"R4_beta_v0.0.9", "R4_beta_v0.0.8", true},
                                         {"v99999999999999999999", "v1", false}}) {
    EXPECT_EQ(su::IsNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

su::Manifest OneAsset(int64_t size = 42) {
  su::Manifest m;
  m.version = " R4_beta_v0.0.9 ";
  m.assets[kAsset] = {" " + std::string(64, 'A') + "\n", size, "https://x/a"};
  return m;
}

TEST(Signature, PayloadCoversVersionAndAssetsOnly) {
  su::Manifest m = OneAsset();
  m.assets["a-first"] = {"01", -3, "https://x/b"};
  EXPECT_EQ(su::SigningPayload(m),
            "tovrani-release-manifest-v1\nversion:R4_beta_v0.0.9\na-first 01 -3\n" + kAsset + " " + kDigest + " 42\n");
  su::Manifest none;
  none.version = "v1";
  EXPECT_EQ(su::SigningPayload(none), "tovrani-release-manifest-v1\nversion:v1\n");
}

struct KeyPair {
  std::string seed = base::RandomBytes(32);
  std::string Public() const { return base::Base64Encode(*base::Ed25519PublicKey(seed)); }
  std::string Sign(const su::Manifest& m) const {
    return base::Base64Encode(*base::Ed25519Sign(seed, su::SigningPayload(m)));
  }
};

TEST(Signature, WhatBreaksItAndWhatDoesNot) {
  KeyPair k;
  su::Manifest signed_m = OneAsset();
  signed_m.signature = "\n " + k.Sign(signed_m) + " \n";
  ASSERT_TRUE(su::VerifyManifestSignature(signed_m, " " + k.Public() + "\n"));

  using Change = std::function<void(su::Manifest&)>;
  const std::vector<std::pair<Change, bool>> changes = {
      {[](su::Manifest& m) { m.version = "R4_beta_v0.0.10"; }, false},
      {[](su::Manifest& m) { m.assets[kAsset].sha256 = std::string(64, 'b'); }, false},
      {[](su::Manifest& m) { m.assets[kAsset].size = 43; }, false},
      {[](su::Manifest& m) { m.assets["other"] = {}; }, false},
      {[](su::Manifest& m) { m.assets.erase(kAsset); }, false},
      {[](su::Manifest& m) { m.assets[kAsset].sha256 = kDigest; }, true},
      {[](su::Manifest& m) { m.version = "R4_beta_v0.0.9"; }, true},
      {[](su::Manifest& m) { m.assets[kAsset].url = "https://elsewhere/"; }, true},
      {[](su::Manifest& m) { m.product = m.commit = m.built_at = "x"; }, true},
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    su::Manifest m = signed_m;
    changes[i].first(m);
    EXPECT_EQ(su::VerifyManifestSignature(m, k.Public()).has_value(), changes[i].second) << "change " << i;
  }
  su::Manifest resized = signed_m;
  resized.assets[kAsset].size = 43;
  auto broken = su::VerifyManifestSignature(resized, k.Public());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "release manifest signature does not verify — refusing to trust this manifest");

  struct Case {
    std::string signature, key, error;
  };
  su::Manifest plain = OneAsset();
  for (const Case& c : std::vector<Case>{
           {"", k.Public(), "release manifest is unsigned — refusing to trust it"},
           {"", "", "release manifest is unsigned — refusing to trust it"},
           {k.Sign(plain), "", "release manifest is signed but this build embeds no release public key"},
           {base::Base64Encode(std::string(63, 'x')), k.Public(), "release manifest signature is 63 bytes, want 64"},
           {k.Sign(plain), base::Base64Encode("short"), "release public key is 5 bytes, want 32"},
       }) {
    plain.signature = c.signature;
    auto st = su::VerifyManifestSignature(plain, c.key);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

// The release server with the test's key and an "installed" executable: a script in a folder
// of its own.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = server_.Start(dir_.path()); !st) GTEST_SKIP() << st.error().Message();
    fs::create_directories(dir_.Path() / "install");
    exe_ = (dir_.Path() / "install" / "tovrani").string();
    tovrani::testing::WriteExecutable(dir_.path() + "/install", "tovrani", kOld);
    opts_.manifest_url = server_.URL("/manifest.json");
    opts_.release_key = server_.PublicKey();
    opts_.ca_file = server_.CertFile();
    opts_.platform = "windows/amd64";
    opts_.running_binary = [this] { return base::Result<std::string>(exe_); };
  }

  std::string URL(const std::string& path) const { return server_.URL(path); }
  void SetRoutes(const nlohmann::json& routes) { server_.SetRoutes(routes); }
  nlohmann::json Publish(const std::string& version, const std::string& build, bool sign = true) {
    return server_.Publish(version, kAsset, build, sign);
  }
  // The paths the server was asked for, in order.
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r["path"]);
    return out;
  }
  std::string Installed() const { return *base::ReadFile(exe_); }
  // Nothing but the executable (and its backup, once made) in its folder.
  std::vector<std::string> InstallFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(exe_).parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  base::Status Apply(su::Result& r, bool force = false) {
    return su::ApplyWith(base::Context::Background(), "R4_beta_v0.0.8", force, opts_, r);
  }

  static constexpr const char* kOld = "#!/bin/sh\necho old build\n";
  static constexpr const char* kNew = "#!/bin/sh\n[ \"$1\" = version ] && echo R4_beta_v0.0.9\n";
  TempDir dir_;
  tovrani::testing::FakeReleaseServer server_;
  std::string exe_;
  su::Options opts_;
};

TEST_F(Release, SignedNewerBuildInstallsWithBackup) {
  Publish("R4_beta_v0.0.9", kNew);
  su::Status s = su::CheckWith(base::Context::Background(), "R4_beta_v0.0.8", opts_);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.latest, "R4_beta_v0.0.9");
  EXPECT_TRUE(s.update_available);
  EXPECT_EQ(s.built_at, "2026-12-01T00:00:00Z");

  su::Result r;
  auto st = Apply(r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.need_restart);
  EXPECT_EQ(r.to, "R4_beta_v0.0.9");
  EXPECT_EQ(r.backup, exe_ + ".bak");
  EXPECT_EQ(r.sha256, base::Sha256Hex(kNew));
  EXPECT_EQ(r.bytes, static_cast<int64_t>(std::string(kNew).size()));
  EXPECT_EQ(r.message, "Updated R4_beta_v0.0.8 → R4_beta_v0.0.9. Restart Tovrani to run the new version.");
  EXPECT_EQ(Installed(), kNew);
  EXPECT_EQ(*base::ReadFile(exe_ + ".bak"), kOld);
  EXPECT_EQ(InstallFolder(), (std::vector<std::string>{"tovrani", "tovrani.bak"}));
  struct stat info {};
  ASSERT_EQ(::stat(exe_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // The manifest request names the update road and asks for JSON.
  auto headers = server_.Requests().at(0)["headers"];
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["User-Agent"].get<std::string>().rfind("tovrani-update/1 (", 0), 0u);
}

TEST_F(Release, VerificationFailuresLeaveTheInstallUntouched) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json& routes)> change;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"changed byte",
       [this](nlohmann::json&) {
         std::string changed = kNew;
         changed[changed.size() - 2] ^= 1;  // same size, one byte differs
         server_.ReplaceBuild(changed);
       },
       "SHA-256 mismatch for tovrani-windows-x64.exe — refusing to install (expected "},
      {"unsigned",
       [](nlohmann::json& r) {
         auto doc = nlohmann::json::parse(r["/manifest.json"]["body"].get<std::string>());
         doc.erase("signature");
         r["/manifest.json"]["body"] = doc.dump();
       },
       "release manifest is unsigned — refusing to trust it"},
      {"wrong status", [](nlohmann::json& r) { r["/asset"]["status"] = 403; }, "download returned HTTP 403"},
      {"not json", [](nlohmann::json& r) { r["/manifest.json"]["body"] = "<html>" + std::string(200, 'x'); },
       "release manifest at " + URL("/manifest.json") + " is not JSON (got \"<html>" + std::string(74, 'x') + "…\")"},
      {"manifest gone", [](nlohmann::json& r) { r["/manifest.json"]["status"] = 500; },
       "release manifest returned HTTP 500"},
      {"manifest over 1 MiB",
       [](nlohmann::json& r) { r["/manifest.json"]["body"] = "{\"version\":\"" + std::string(1 << 20, 'v') + "\"}"; },
       "release manifest at " + URL("/manifest.json") + " is not JSON (got \"{\\\"version\\\":\\\"" +
           std::string(68, 'v') + "…\")"},
  };
  for (const Case& c : cases) {
    auto routes = Publish("R4_beta_v0.0.9", kNew);
    c.change(routes);
    SetRoutes(routes);
    su::Result r;
    auto st = Apply(r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << st.error().Message();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Installed(), kOld) << c.name;
    EXPECT_EQ(InstallFolder(), std::vector<std::string>{"tovrani"}) << c.name;
  }
  // The check reports the refusal with the running version as the latest.
  auto routes = Publish("R4_beta_v0.0.9", kNew, false);
  su::Status s = su::CheckWith(base::Context::Background(), "R4_beta_v0.0.8", opts_);
  EXPECT_EQ(s.latest, "R4_beta_v0.0.8");
  EXPECT_FALSE(s.update_available);
  EXPECT_EQ(s.built_at, "");
  EXPECT_EQ(s.error, "release manifest is unsigned — refusing to trust it");
}

TEST_F(Release, RedirectsStayOnHTTPSAndStopAtNine) {
  auto chain = [&](int hops, const std::string& last) {
    auto routes = Publish("R4_beta_v0.0.9", kNew);
    routes["/r" + std::to_string(hops)] = routes["/manifest.json"];
    for (int i = 0; i < hops; ++i) {
      routes["/r" + std::to_string(i)] = {{"status", 302},
                                          {"location", i + 1 == hops ? last : "/r" + std::to_string(i + 1)}};
    }
    SetRoutes(routes);
    opts_.manifest_url = URL("/r0");
  };
  chain(9, "/r9");
  EXPECT_EQ(su::CheckWith(base::Context::Background(), "R4_beta_v0.0.8", opts_).error, "");
  chain(10, "/r10");
  EXPECT_EQ(su::CheckWith(base::Context::Background(), "R4_beta_v0.0.8", opts_).error,
            "could not reach the release manifest: too many redirects");
  chain(1, "http://user:secret@127.0.0.1:1/manifest.json");
  EXPECT_EQ(su::CheckWith(base::Context::Background(), "R4_beta_v0.0.8", opts_).error,
            "could not reach the release manifest: refusing redirect to non-HTTPS URL "
            "\"http://user:xxxxx@127.0.0.1:1/manifest.json\"");
}

TEST_F(Release, NotNewerInstallsOnlyWhenForced) {
  Publish("R4_beta_v0.0.8", kNew);
  su::Result r;
  ASSERT_TRUE(Apply(r));
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.need_restart);
  EXPECT_EQ(r.message, "Already on the published version (R4_beta_v0.0.8).");
  EXPECT_EQ(Asked(), std::vector<std::string>{"/manifest.json"});
  su::Result forced;
  ASSERT_TRUE(Apply(forced, true));
  EXPECT_TRUE(forced.need_restart);
  EXPECT_EQ(Installed(), kNew);
}

TEST_F(Release, SmokeTestAndSwapFailuresKeepTheOldBuild) {
  // Exits 1 for "version" but answers "--version": passes.
  Publish("R4_beta_v0.0.9", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 1\n");
  su::Result passes;
  ASSERT_TRUE(Apply(passes));
  ASSERT_TRUE(base::WriteFileAtomic(exe_, kOld, static_cast<fs::perms>(0755)));
  fs::remove(exe_ + ".bak");

  Publish("R4_beta_v0.0.9", "#!/bin/sh\necho broken build >&2\nexit 3\n");
  su::Result r;
  auto st = Apply(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the downloaded binary failed its smoke test, keeping the current install: broken build");
  EXPECT_EQ(Installed(), kOld);
  EXPECT_EQ(InstallFolder(), std::vector<std::string>{"tovrani"});

  // The backup name is taken by a folder that cannot be removed: the current build stays.
  Publish("R4_beta_v0.0.9", kNew);
  fs::create_directories(exe_ + ".bak/keep");
  su::Result swap;
  st = Apply(swap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("could not move the current binary aside: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(Installed(), kOld);
  EXPECT_EQ(InstallFolder(), (std::vector<std::string>{"tovrani", "tovrani.bak"}));
}

TEST_F(Release, RefusalsBeforeAnyDownload) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"this platform", [this] { opts_.platform = "linux/amd64"; }, "no published build for linux/amd64"},
      {"no key", [this] { opts_.release_key = ""; },
       "this build embeds no release public key — refusing to install an unverified update"},
      {"plain http asset",
       [this] {
         su::Manifest m;
         m.version = "R4_beta_v0.0.9";
         m.assets[kAsset] = {base::Sha256Hex(kNew), 0, "http://127.0.0.1:1/asset"};
         nlohmann::json doc = {
             {"version", m.version},
             {"assets", {{kAsset, {{"sha256", m.assets[kAsset].sha256}, {"url", m.assets[kAsset].url}}}}}};
         doc["signature"] = server_.Sign(doc);
         SetRoutes({{"/manifest.json", {{"body", doc.dump()}}}});
       },
       "refusing to download tovrani-windows-x64.exe over a non-HTTPS URL"},
  };
  const su::Options saved = opts_;
  for (const Case& c : cases) {
    opts_ = saved;
    server_.ClearRequests();
    Publish("R4_beta_v0.0.9", kNew);
    c.setup();
    su::Result r;
    auto st = Apply(r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    for (const auto& p : Asked()) EXPECT_NE(p, "/asset") << c.name;
    EXPECT_EQ(Installed(), kOld);
  }
  su::Options linux_opts = opts_;
  linux_opts.platform = "linux/amd64";
  su::Status s = su::CheckWith(base::Context::Background(), "R4_beta_v0.0.8", linux_opts);
  EXPECT_EQ(s.error, "no published build for linux/amd64");
  EXPECT_EQ(s.latest, "R4_beta_v0.0.8");
  EXPECT_EQ(s.asset, kAsset);
}

TEST_F(Release, ABodyOfExactly512MiBIsRefusedWhileStreaming) {
  auto routes = Publish("R4_beta_v0.0.9", kNew);
  routes["/asset"] = {{"zeros", int64_t{512} << 20}};
  SetRoutes(routes);
  su::Result r;
  auto st = Apply(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "download exceeded the 536870912 byte cap");
  EXPECT_EQ(Installed(), kOld);
  EXPECT_EQ(InstallFolder(), std::vector<std::string>{"tovrani"});
}

TEST(Swap, AFailedInstallPutsTheBuildBack) {
  TempDir dir;
  const std::string exe = dir.File("tovrani", "old");
  auto st = su::Swap(dir.path() + "/missing-staged", exe, exe + ".bak");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("could not install the update, previous binary restored: ", 0), 0u)
      << st.error().Message();
  EXPECT_EQ(*base::ReadFile(exe), "old");
  EXPECT_FALSE(fs::exists(exe + ".bak"));
}

}  // namespace
