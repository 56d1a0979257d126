// The portable Git install against a local file server: download, checksum, staged
// extraction, lock file, and the status it reports.
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/archive_maker.hpp"
#include "fakes/file_server.hpp"
#include "fakes/test_support.hpp"
#include "shellx/shellx.hpp"

namespace sx = tovrani::shellx;
namespace base = tovrani::base;
namespace fs = std::filesystem;
using tovrani::testing::ArchiveEntry;
using tovrani::testing::FileServer;
using tovrani::testing::MakeArchive;
using tovrani::testing::TempDir;

namespace {

// UseArchive pins this name in the table and serves the bytes at kPath. The install asks for
// base_url plus the name, so the two constants must stay in step or the server has nothing at the
// requested address.
const std::string kZipName = "MinGit-2.55.0.3-64-bit.zip";
const std::string kPath = "/git/" + kZipName;

// The smallest archive that counts as a working install: usr/bin/bash.exe is the shell looked for
// after extraction. The other two entries let the first test check the executable bit and a file's
// content.
std::string GoodZip() {
  return MakeArchive({{"usr/bin/bash.exe", "#!bash"}, {"cmd/git.exe", "git"}, {"etc/gitconfig", "[core]"}}, true);
}

// Each test gets its own data folder, server and Shells, with source_ describing the archive
// currently served. Tests change the scenario by calling UseArchive again, which rewrites both the
// server's answer and source_.
class PortableGit : public ::testing::Test {
 protected:
  void SetUp() override {
    shells_.Configure({.DataDir = data_.path()});
    UseArchive(GoodZip());
  }
  // Lets a background install end while the server and the data folder it uses still exist.
  void TearDown() override { shells_.WaitInstall(); }
  // Serves bytes as the pinned amd64 archive, with their true digest unless one is given.
  void UseArchive(const std::string& bytes, std::string digest = "", FileServer::File file = {}) {
    // Just the body is overwritten, so a before hook or other setting passed in file stays in
    // force.
    file.body = bytes;
    server_.Put(kPath, file);
    sx::PortableGitSource src;
    src.base_url = server_.URL() + "/git/";
    // With a digest given, good bytes are served under a wrong pin. That is how the mismatch tests
    // fail the checksum without damaging the archive.
    src.table = {{"amd64", {kZipName, digest.empty() ? base::Sha256Hex(bytes) : digest}}};
    // A fixed architecture keeps the table lookup independent of the machine that runs the tests.
    src.arch = [] { return std::string("amd64"); };
    source_ = src;
  }
  std::string Dir() const { return sx::PortableGitDir(data_.path()); }
  // Nothing but the install folder (when present) is left beside it.
  void ExpectNoLeftovers() {
    for (const char* suffix : {".lock", ".part.zip", ".extracting"}) {
      EXPECT_FALSE(fs::exists(Dir() + suffix)) << suffix;
    }
  }

  TempDir data_;
  FileServer server_;
  sx::PortableGitSource source_;  // what the installs below fetch from
  // Declared last, so it is destroyed first: its destructor ends a running install before the
  // server and the data folder go away.
  sx::Shells shells_;             // the shell whose portable Git is installed
};

TEST_F(PortableGit, BackgroundInstallAndStatus) {
  // The server's hook waits on this gate, which holds the download open while the status is
  // checked. Without it the install could finish before the second StartInstall. The future is
  // shared because the hook keeps a copy of it, and a plain future cannot be copied.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  UseArchive(GoodZip(), "", {.before = [open] { open.wait(); }});

  EXPECT_EQ(shells_.StartInstall(data_.path(), source_), "started");
  EXPECT_EQ(shells_.StartInstall(data_.path(), source_), "installing");
  EXPECT_TRUE(shells_.Status()["portable"]["installing"].get<bool>());
  // Has to come before WaitInstall, which would otherwise wait for a download that is itself
  // waiting for the gate.
  gate.set_value();
  shells_.WaitInstall();

  // The same call now answers from the installed shell and starts no new task.
  EXPECT_EQ(shells_.StartInstall(data_.path(), source_), "installed");
  EXPECT_EQ(shells_.PortableShell(data_.path()), Dir() + "/usr/bin/bash.exe");
  const auto st = shells_.Status()["portable"];
  EXPECT_TRUE(st["installed"].get<bool>());
  EXPECT_FALSE(st["installing"].get<bool>());
  EXPECT_EQ(st["dir"], Dir());
  EXPECT_EQ(st["pinned_version"], "2.55.0.3");
  EXPECT_EQ(st["error"], "");
  // The progress is still reported after the install has ended, with both numbers equal to the
  // archive's size.
  EXPECT_EQ(st["progress"]["bytes"].get<int64_t>(), static_cast<int64_t>(GoodZip().size()));
  EXPECT_EQ(st["progress"]["total"].get<int64_t>(), static_cast<int64_t>(GoodZip().size()));
  ExpectNoLeftovers();
  EXPECT_EQ(*base::ReadFile(Dir() + "/etc/gitconfig"), "[core]");
  EXPECT_EQ(fs::status(Dir() + "/cmd/git.exe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // Installed: no further download.
  const int hits = server_.Hits(kPath);
  EXPECT_TRUE(shells_.FetchPortableGit(base::Context::Background(), data_.path(), source_));
  EXPECT_EQ(server_.Hits(kPath), hits);
}

// An install belongs to the Shells that started it: another one in the same process (doctor's
// beside an engine's) reports no install, no progress and no error of it, and starts its own.
TEST_F(PortableGit, AnotherShellsKeepsItsOwnInstall) {
  // Holds the first install in mid-download, so that a state shared between the two objects would
  // show up in the other's status.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  UseArchive(GoodZip(), "", {.before = [open] { open.wait(); }});
  TempDir other_data;
  sx::Shells other;
  other.Configure({.DataDir = other_data.path()});

  EXPECT_EQ(shells_.StartInstall(data_.path(), source_), "started");
  EXPECT_TRUE(shells_.Status()["portable"]["installing"].get<bool>());
  const auto st = other.Status()["portable"];
  EXPECT_FALSE(st["installing"].get<bool>());
  EXPECT_FALSE(st["installed"].get<bool>());
  EXPECT_EQ(st["dir"], sx::PortableGitDir(other_data.path()));
  // Zero bytes of a total of -1 is what an object reports before it has downloaded anything
  // itself.
  EXPECT_EQ(st["progress"]["bytes"].get<int64_t>(), 0);
  EXPECT_EQ(st["progress"]["total"].get<int64_t>(), -1);
  gate.set_value();
  shells_.WaitInstall();
  EXPECT_TRUE(shells_.Status()["portable"]["installed"].get<bool>());
  EXPECT_FALSE(other.Status()["portable"]["installed"].get<bool>());

  // The other's own install, of a checksum that does not match, keeps its error to itself.
  UseArchive(GoodZip(), std::string(64, 'a'));
  // The other data folder is still empty, so this starts an install instead of answering
  // "installed".
  EXPECT_EQ(other.StartInstall(other_data.path(), source_), "started");
  other.WaitInstall();
  EXPECT_TRUE(other.Status()["portable"]["error"].get<std::string>().starts_with("portable Git checksum mismatch"));
  EXPECT_EQ(shells_.Status()["portable"]["error"], "");
}

TEST_F(PortableGit, FailedInstallKeepsItsErrorForStatus) {
  // 64 hex digits have the form of a real SHA-256, so the install gets as far as comparing digests
  // and fails there.
  UseArchive(GoodZip(), std::string(64, 'a'));
  EXPECT_EQ(shells_.StartInstall(data_.path(), source_), "started");
  shells_.WaitInstall();
  const auto st = shells_.Status()["portable"];
  EXPECT_FALSE(st["installed"].get<bool>());
  EXPECT_TRUE(st["error"].get<std::string>().starts_with("portable Git checksum mismatch"));
  // A new attempt clears the old error.
  UseArchive(GoodZip());
  // The failed attempt left no shell behind, so the answer is "started" again and not "installed".
  EXPECT_EQ(shells_.StartInstall(data_.path(), source_), "started");
  shells_.WaitInstall();
  EXPECT_EQ(shells_.Status()["portable"]["error"], "");
}

TEST_F(PortableGit, FailuresLeaveNothingInstalled) {
  const std::string good = GoodZip();
  // One way to fail. The message is a function because it is evaluated after arrange, and some
  // texts need the server's address or a computed digest. folder_stays tells whether the install
  // folder exists afterwards, and network whether the archive was requested from the local server.
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::function<std::string()> message;
    bool folder_stays = false;
    bool network = true;
  };
  const std::vector<Case> cases = {
      {"wrong checksum", [&] { UseArchive(good, std::string(64, 'b')); },
       [&] {
         return "portable Git checksum mismatch (got " + base::Sha256Hex(good) + ", pinned " + std::string(64, 'b') +
                ") — download deleted, nothing installed";
       }},
      {"entry climbing out",
       [&] {
         // The first entry is harmless, yet the archive as a whole is refused and no install
         // folder remains.
         UseArchive(MakeArchive({{"usr/bin/bash.exe", "x"}, {"../../evil.exe", "x"}}, true));
       },
       [] { return std::string("extract portable Git: archive entry escapes the install dir: \"../../evil.exe\""); }},
      {"absolute entry",
       [&] {
         UseArchive(MakeArchive({{"/tmp/evil.exe", "x"}}, true));
       },
       [] { return std::string("extract portable Git: archive entry escapes the install dir: \"/tmp/evil.exe\""); }},
      {"no shell inside",
       [&] {
         // The one case with folder_stays set: the missing shell is reported with the install
         // folder already in place.
         UseArchive(MakeArchive({{"cmd/git.exe", "x"}}, true));
       },
       [] { return std::string("portable Git archive contained no usr/bin shell — refusing to use it"); }, true},
      {"server answers 404",
       [&] {
         UseArchive(good);
         // Replaces the answer UseArchive has just set up with an empty body and status 404, while
         // source_ still points at the same path.
         server_.Put(kPath, {"", 404});
       },
       [&] { return "download portable Git: HTTP 404 from " + server_.URL() + kPath; }},
      {"the published archive's digest, served wrong",
       [&] {
         UseArchive(good);
         // Only the table is swapped. The address and architecture stay those of the fixture, so
         // the local bytes are checked against the built-in amd64 digest.
         source_.table = sx::DefaultPortableGitSource().table;
       },
       [&] {
         return "portable Git checksum mismatch (got " + base::Sha256Hex(good) +
                ", pinned f48e2d2dc74a24454adc6d8fd0ac25bf9c2386f19cfb06202b9465aaad4f9f05) — download deleted, "
                "nothing installed";
       }},
      {"architecture not in the table",
       [&] {
         source_ = sx::DefaultPortableGitSource();
         // The table has no such key, so the install stops before any request, hence network is
         // false.
         source_.arch = [] { return std::string("riscv64"); };
       },
       [] {
         return std::string(
             "no pinned portable Git for windows/riscv64 — set windows_bash_path to an installed Git Bash");
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A case may leave its folder behind, and the next one must start without it.
    fs::remove_all(Dir());
    c.arrange();
    // The server is shared by the cases and its count keeps growing, so each case compares with
    // the count from before its own attempt.
    const int hits = server_.Hits(kPath);
    auto res = shells_.FetchPortableGit(base::Context::Background(), data_.path(), source_);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.message());
    EXPECT_EQ(fs::exists(Dir()), c.folder_stays);
    EXPECT_EQ(server_.Hits(kPath) > hits, c.network);
    EXPECT_FALSE(fs::exists(data_.path() + "/evil.exe"));
    EXPECT_FALSE(fs::exists("/tmp/evil.exe"));
    ExpectNoLeftovers();
  }
}

TEST_F(PortableGit, CustomDownloadNeedsItsChecksum) {
  const std::string zip = GoodZip();
  server_.Put("/custom.zip", {zip});
  const std::string sum = base::Sha256Hex(zip);
  // A digest of 63 characters, one of 65 and an empty one. The added "a" is itself a hex digit, so
  // only the length is wrong.
  for (const std::string& bad : {sum.substr(1), sum + "a", std::string()}) {
    shells_.Configure({.DataDir = data_.path(), .FetchURL = server_.URL() + "/custom.zip", .FetchSHA256 = bad});
    auto res = shells_.FetchPortableGit(base::Context::Background(), data_.path(), source_);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "windows_gitfetch_url is set but windows_gitfetch_sha256 is missing/invalid — a custom portable Git "
              "download requires its checksum");
  }
  // The checksum setting is judged before the download, so none of the three attempts reached the
  // server.
  EXPECT_EQ(server_.Hits("/custom.zip"), 0);
  // An upper-case checksum is accepted, and the custom address replaces the pinned one.
  shells_.Configure(
      {.DataDir = data_.path(), .FetchURL = " " + server_.URL() + "/custom.zip ", .FetchSHA256 = base::ToUpper(sum)});
  // The address was configured with a blank on either side, so success here also shows that it is
  // trimmed. source_ is still passed, but the counts below show that its archive is not requested.
  auto res = shells_.FetchPortableGit(base::Context::Background(), data_.path(), source_);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(server_.Hits("/custom.zip"), 1);
  EXPECT_EQ(server_.Hits(kPath), 0);
}

TEST_F(PortableGit, LockFileOfAnotherProcess) {
  // No install has run yet, and opening a file for writing does not create its folders.
  fs::create_directories(fs::path(Dir()).parent_path());
  const std::string lock = Dir() + ".lock";
  // The temporary stream closes at the end of the statement, so the lock is complete on disk
  // before the fetch looks for it.
  std::ofstream(lock) << "12345";
  auto res = shells_.FetchPortableGit(base::Context::Background(), data_.path(), source_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "another tovrani process is downloading the portable Git runtime");
  EXPECT_TRUE(fs::exists(lock));  // someone else's lock is left alone

  // Older than an hour: taken over, and the install goes on.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() - std::chrono::minutes(61)).time_since_epoch())
                        .count();
  // The two entries are the access and the modification time. At 61 minutes the lock is just past
  // the one-hour limit.
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(lock.c_str(), tv), 0);
  auto ok = shells_.FetchPortableGit(base::Context::Background(), data_.path(), source_);
  ASSERT_TRUE(ok) << ok.error().Message();
  ExpectNoLeftovers();

  // An empty data dir is refused even though a finished install exists under the real one.
  EXPECT_EQ(shells_.FetchPortableGit(base::Context::Background(), "", source_).error().Message(),
            "no data dir configured for the portable Git install");
}

// The executable carries the digests the Git for Windows project published for the pinned
// archives, so an install is never refused for want of one.
TEST(PortableGitTable, HoldsThePublishedDigests) {
  using Entry = std::pair<std::string, std::string>;  // archive name, SHA-256
  const auto table = sx::DefaultPortableGitSource().table;
  // An architecture added to the table fails here until this test covers its digest too.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("amd64"),
            Entry("MinGit-2.55.0.3-64-bit.zip", "f48e2d2dc74a24454adc6d8fd0ac25bf9c2386f19cfb06202b9465aaad4f9f05"));
  EXPECT_EQ(table.at("arm64"),
            Entry("MinGit-2.55.0.3-arm64.zip", "f7748965d5068e81ad93ca1923650db6742d6e22332b1ae7567a841c59f6bde5"));
}

// Offline, the pinned install fails on the download itself, naming the archive it asked for.
TEST(PortableGitTable, OfflineInstallFailsOnTheDownload) {
  TempDir data;
  // Gives an address where connections are refused, so the test needs no real network and fails
  // quickly.
  tovrani::testing::RefusedPort offline;
  sx::Shells shells;
  shells.Configure({.DataDir = data.path()});
  for (const std::string arch : {"amd64", "arm64"}) {
    SCOPED_TRACE(arch);
    sx::PortableGitSource src = sx::DefaultPortableGitSource();
    src.base_url = offline.URL() + "/download/";
    src.arch = [arch] { return arch; };
    auto res = shells.FetchPortableGit(base::Context::Background(), data.path(), src);
    ASSERT_FALSE(res);
    const std::string want =
        "download portable Git: Get \"" + offline.URL() + "/download/" + src.table.at(arch).first + "\": ";
    EXPECT_TRUE(res.error().Message().starts_with(want)) << res.error().Message();
    EXPECT_FALSE(fs::exists(sx::PortableGitDir(data.path())));
  }
}

}  // namespace
