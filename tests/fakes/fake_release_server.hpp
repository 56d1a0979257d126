#pragma once
// The maker's side of a release, for tests: a certificate made with the openssl command, an
// Ed25519 release key, and tests/fakes/fake_release_server.py serving a signed manifest and the
// build over HTTPS on loopback. The signer writes the signed bytes itself, as the release tool
// does, so a test does not check the program against its own payload code.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "fakes/fake_process.hpp"
#include "procgroup/process.hpp"

namespace tovrani::testing {

class FakeReleaseServer {
 public:
  // Starts the server with its certificate and an empty route table in dir; an error when the
  // openssl command cannot make a certificate (the caller skips) or the server does not start.
  base::Status Start(const std::string& dir) {
    cert_ = dir + "/release-cert.pem";
    const std::string key = dir + "/release-key.pem";
    procgroup::Command cmd;
    cmd.path = "openssl";
    cmd.args = {"req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                key,
                "-out",
                cert_,
                "-days",
                "2",
                "-subj",
                "/CN=127.0.0.1",
                "-addext",
                "subjectAltName=IP:127.0.0.1"};
    cmd.out = cmd.err = procgroup::Stdio::Null();
    if (auto st = procgroup::Run(std::move(cmd)); !st) return base::Fail("openssl could not make a test certificate");
    dir_ = dir;
    routes_ = dir + "/release-routes.json";
    SetRoutes(nlohmann::json::object());
    auto proc =
        fakes::FakeProcess::Start(fakes::FakeScriptPath("fake_release_server.py"),
                                  {"--routes", routes_, "--tls-cert", cert_, "--tls-key", key}, "fake release server");
    if (!proc) return base::Fail(proc.error());
    proc_ = *proc;
    return {};
  }
  ~FakeReleaseServer() { proc_.Stop(); }

  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(proc_.port) + path; }
  const std::string& CertFile() const { return cert_; }
  std::string PublicKey() const { return base::Base64Encode(*base::Ed25519PublicKey(seed_)); }

  void SetRoutes(const nlohmann::json& routes) { (void)base::WriteFileAtomic(routes_, routes.dump()); }

  // The signed bytes of a manifest document.
  static std::string Payload(const nlohmann::json& doc) {
    std::string out = "tovrani-release-manifest-v1\nversion:" + Trim(doc.value("version", "")) + "\n";
    if (doc.contains("assets")) {
      for (const auto& [name, a] : doc["assets"].items()) {  // nlohmann keeps object keys sorted
        std::string sha = Trim(a.value("sha256", ""));
        for (char& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += name + " " + sha + " " + std::to_string(a.value("size", int64_t{0})) + "\n";
      }
    }
    return out;
  }
  std::string Sign(const nlohmann::json& doc) const {
    return base::Base64Encode(*base::Ed25519Sign(seed_, Payload(doc)));
  }

  // Publishes build (served at /asset) as asset of version in a manifest at /manifest.json,
  // signed unless told otherwise; the route table is returned for further changes.
  nlohmann::json Publish(const std::string& version, const std::string& asset, const std::string& build,
                         bool sign = true) {
    const std::string file = dir_ + "/release-asset";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << build;
    nlohmann::json doc = {{"product", "tovrani"},
                          {"version", version},
                          {"built_at", "2026-12-01T00:00:00Z"},
                          {"assets",
                           {{asset,
                             {{"sha256", base::Sha256Hex(build)},
                              {"size", static_cast<int64_t>(build.size())},
                              {"url", URL("/asset")}}}}}};
    if (sign) doc["signature"] = Sign(doc);
    nlohmann::json routes = {{"/manifest.json", {{"body", doc.dump()}}}, {"/asset", {{"file", file}}}};
    SetRoutes(routes);
    return routes;
  }
  // Replaces the published build's bytes without touching the manifest.
  void ReplaceBuild(const std::string& build) {
    std::ofstream(dir_ + "/release-asset", std::ios::binary | std::ios::trunc) << build;
  }

  // The requests so far, oldest first: {"path", "headers"}.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(routes_ + ".log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  void ClearRequests() const { std::filesystem::remove(routes_ + ".log"); }

 private:
  static std::string Trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  }

  std::string seed_ = base::RandomBytes(32);
  std::string dir_, cert_, routes_;
  fakes::FakeProcess proc_;
};

}  // namespace tovrani::testing
