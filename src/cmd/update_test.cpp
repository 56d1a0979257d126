/*
 * Runs the update command in-process through RunUpdate and compares exit codes and exact output.
 * Update hands it two temporary files as its streams, and Drain turns them back into strings. The
 * first test uses the default options and stops before an install; the second points the options
 * at a local release server and a throwaway binary. The steps of that second test build on each
 * other, since each sees the binary and the published version that the earlier steps left behind.
 */
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "cmd/lifecycle.hpp"
#include "fakes/fake_release_server.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::cmd {
namespace {

namespace fs = std::filesystem;

// The status starts at -1, which RunUpdate does not return, so an unset status cannot pass for a
// real one.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Rewinds first because writing left the position at the end. It also closes the file, which
// deletes a tmpfile, so f must not be used afterwards.
std::string Drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

Outcome Update(const Words& args, const selfupdate::Options& opts = {}) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome o;
  o.status = RunUpdate(args, opts, out, err);
  o.out = Drain(out);
  o.err = Drain(err);
  return o;
}

// The expected errors name linux/amd64, so the table holds on that platform, for which no build is
// published.
TEST(Update, WordsAndThisPlatform) {
  // Written out again because the command's own text sits in an unnamed namespace; a change there
  // must be repeated here.
  const std::string usage =
      "usage: tovrani update [--check] [--force] [--json]\n"
      "  --check   report whether an update is available, install nothing\n"
      "  --force   reinstall the published build even if the version matches\n"
      "  --json    machine-readable output\n";
  struct Case {
    Words args;
    int status;
    std::string out, err;
  };
  const std::string current(kVersion);
  // Two rows pin the left-to-right reading: "bad --help" fails on its first word with 2, while
  // "--json --help bad" stops at the help word with 0 and does not reach "bad".
  for (const Case& c : std::vector<Case>{
           {{"foo"}, 2, "", "tovrani update: unknown flag \"foo\"\n"},
           {{"help"}, 2, "", "tovrani update: unknown flag \"help\"\n"},
           {{"bad", "--help"}, 2, "", "tovrani update: unknown flag \"bad\"\n"},
           {{"--json", "--help", "bad"}, 0, usage, ""},
           {{"--check", "--json"},
            1,
            "{\"current\":\"" + current + "\",\"latest\":\"" + current +
                "\",\"update_available\":false,\"asset\":\"tovrani-windows-x64.exe\",\"manifest_url\":\"" +
                std::string(selfupdate::kManifestURL) + "\",\"error\":\"no published build for linux/amd64\"}\n",
            ""},
           {{"-n", "-f"}, 1, "", "tovrani " + current + " — update check FAILED: no published build for linux/amd64\n"},
           {{"--json"},
            1,
            "{\"asset\":\"tovrani-windows-x64.exe\",\"current\":\"" + current +
                "\",\"error\":\"no published build for linux/amd64\",\"ok\":false}\n",
            ""},
           {{},
            1,
            "Checking " + std::string(selfupdate::kManifestURL) + " …\n",
            "\nUpdate FAILED: no published build for linux/amd64\nYour existing installation was left untouched.\n"},
       }) {
    Outcome o = Update(c.args);
    EXPECT_EQ(o.status, c.status) << c.args.size();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Update, InstallsThroughTheReleaseServer) {
  testing::TempDir dir;
  testing::FakeReleaseServer server;
  // A server that cannot start skips the test instead of failing it.
  if (auto st = server.Start(dir.path()); !st) GTEST_SKIP() << st.error().Message();
  const std::string exe = testing::WriteExecutable(dir.path(), "tovrani", "#!/bin/sh\necho old\n");
  selfupdate::Options opts;
  opts.manifest_url = server.URL("/manifest.json");
  opts.release_key = server.PublicKey();
  opts.ca_file = server.CertFile();
  // Chosen to match the published asset; it gets the run past the platform error that the first
  // test expects.
  opts.platform = "windows/amd64";
  // Makes the install replace the script in the temporary folder and not the running test program.
  opts.running_binary = [exe] { return base::Result<std::string>(exe); };
  const std::string build = "#!/bin/sh\necho new\n";
  // Same version but different content than the installed script: without --force the version
  // decides, and nothing is downloaded.
  server.Publish(std::string(kVersion), "tovrani-windows-x64.exe", build);

  Outcome same = Update({}, opts);
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "Checking " + opts.manifest_url + " …\nAlready on the published version (" +
                          std::string(kVersion) + ").\n");
  Outcome check = Update({"--check"}, opts);
  EXPECT_EQ(check.out, "tovrani " + std::string(kVersion) + " — up to date.\n");

  server.Publish("R9_v9.9.9", "tovrani-windows-x64.exe", build);
  // The update is reported, and the file read below proves that --check kept --force from
  // installing it.
  check = Update({"--check", "--force"}, opts);
  EXPECT_EQ(check.out, "tovrani " + std::string(kVersion) + " — update available: R9_v9.9.9\nrun: tovrani update\n");
  EXPECT_EQ(*base::ReadFile(exe), "#!/bin/sh\necho old\n");

  // The build is 19 bytes long, which is why the download line shows 0.0 MB.
  Outcome o = Update({}, opts);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Checking " + opts.manifest_url +
                       " …\nDownloaded tovrani-windows-x64.exe (0.0 MB), SHA-256 verified.\nUpdated " +
                       std::string(kVersion) + " → R9_v9.9.9. Restart Tovrani to run the new version.\n" +
                       "Previous build kept at " + exe + ".bak\n");
  EXPECT_EQ(*base::ReadFile(exe), build);

  // kVersion is compiled in and does not change with the replaced file. The output must parse as a
  // whole, so a stray "Checking" line would fail here.
  Outcome js = Update({"--json", "--force"}, opts);
  EXPECT_EQ(js.status, 0);
  auto j = nlohmann::json::parse(js.out);
  EXPECT_EQ(j["sha256"], base::Sha256Hex(build));
  EXPECT_EQ(j["backup"], exe + ".bak");
  EXPECT_EQ(js.err, "");
}

}  // namespace
}  // namespace tovrani::cmd
