/*
 * Exercises locking, transfer, digest and extraction on real files in temporary folders, with a
 * local file server and archives built in memory. The checks look at what is left on disk as well
 * as at the returned status, because much of the contract is about what a failure must not leave
 * behind. Lock ages are set by changing file times instead of waiting. Extraction cases run over
 * both archive formats where the entry kinds allow it, as names and modes may be stored
 * differently.
 */
#include "download/download.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "fakes/archive_maker.hpp"
#include "fakes/file_server.hpp"
#include "fakes/test_support.hpp"

namespace dl = tovrani::download;
namespace base = tovrani::base;
namespace fs = std::filesystem;
using tovrani::testing::ArchiveEntry;
using tovrani::testing::FileServer;
using tovrani::testing::MakeArchive;
using tovrani::testing::TempDir;

namespace {

const dl::LockTexts kTexts{"busy text", "failed text"};

// Sets the entry's own times, not those of a link's target, matching the lstat in AcquireLock.
// ASSERT_EQ needs a function returning void, and a failure ends this helper, not the test calling
// it.
void Age(const std::string& path, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0);
}

// Every path below root, relative, sorted.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).string());
  // Directory iteration has no defined order, so sorting makes the list comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Lock, ExclusiveWithPidThenStaleTakeover) {
  TempDir dir;
  const std::string lock = dir.path() + "/x.lock";
  auto release = dl::AcquireLock(lock, kTexts);
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_EQ(*base::ReadFile(lock), std::to_string(::getpid()));

  // A fresh lock (ours or another process's) fails at once; just under an hour is still fresh.
  auto again = dl::AcquireLock(lock, kTexts);
  // The lock refuses its own process too: it looks at the file and its age, not at the id inside.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "busy text");
  // The limit is 3600 seconds, so 59 and 61 minutes lie on either side of it.
  Age(lock, std::chrono::minutes(59));
  EXPECT_FALSE(dl::AcquireLock(lock, kTexts));

  // Past an hour it is taken over, and the release removes it.
  Age(lock, std::chrono::minutes(61));
  auto taken = dl::AcquireLock(lock, kTexts);
  // The first release action has not been called, so this lock was gained by age alone.
  ASSERT_TRUE(taken);
  (*taken)();
  EXPECT_FALSE(base::FileExists(lock));
}

TEST(Fetch, ProgressStatusAndBounds) {
  FileServer srv;
  const std::string body(200000, 'z');
  srv.Put("/plain", {body});
  srv.Put("/stream", {body, 200, true});
  srv.Put("/gone", {"", 404});
  TempDir dir;
  const std::string dest = dir.path() + "/f.part";

  // One Progress serves every call, so each check also shows whether the counters were reset.
  dl::Progress p;
  ASSERT_TRUE(dl::Fetch(base::Context::Background(), srv.URL() + "/plain", dest, {}, &p));
  EXPECT_EQ(*base::ReadFile(dest), body);
  EXPECT_EQ(p.bytes.load(), 200000);
  EXPECT_EQ(p.total.load(), 200000);

  ASSERT_TRUE(dl::Fetch(base::Context::Background(), srv.URL() + "/stream", dest, {}, &p));
  // The total was 200000 after the first transfer; -1 shows that an answer without a length
  // overwrites it.
  EXPECT_EQ(p.total.load(), -1);
  EXPECT_EQ(p.bytes.load(), 200000);

  auto missing = dl::Fetch(base::Context::Background(), srv.URL() + "/gone", dest, {}, &p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "HTTP 404");
  // The status travels as a typed detail, so callers need not parse the message.
  ASSERT_NE(base::As<dl::HTTPStatus>(missing.error()), nullptr);
  EXPECT_EQ(base::As<dl::HTTPStatus>(missing.error())->code, 404);

  // Too large, announced or streamed: failed, and nothing is left behind.
  dl::Limits small;
  // The body is 200 times this limit. "/plain" fails on its announced length before dest is
  // opened, while "/stream" announces none and fails on the running count, after which the partial
  // file is removed.
  small.max_bytes = 1000;
  for (const char* path : {"/plain", "/stream"}) {
    SCOPED_TRACE(path);
    // An early refusal leaves an existing dest alone, so a file from a previous step would make
    // the check below fail.
    fs::remove(dest);
    auto big = dl::Fetch(base::Context::Background(), srv.URL() + path, dest, small, &p);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().Message().find("too large"), std::string::npos);
    EXPECT_FALSE(base::FileExists(dest));
  }

  // A server that goes quiet is given up after the idle limit (short here).
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The handler waits on the gate, which stays shut until after the transfer has been given up.
  srv.Put("/stall", {body, 200, false, [open] { open.wait(); }});
  dl::Limits quiet;
  // Shortened from the default of 60 seconds to keep the test quick.
  quiet.idle_timeout = std::chrono::milliseconds(200);
  fs::remove(dest);
  EXPECT_FALSE(dl::Fetch(base::Context::Background(), srv.URL() + "/stall", dest, quiet, &p));
  EXPECT_FALSE(base::FileExists(dest));
  // Lets the waiting handler finish.
  gate.set_value();

  // The destination is never written through a link.
  const std::string victim = dir.File("victim", "keep");
  // symlink needs a free name; the stalled transfer above left none behind.
  ASSERT_EQ(::symlink(victim.c_str(), dest.c_str()), 0);
  // The open refuses the link, and Fetch returns without touching it or its target.
  EXPECT_FALSE(dl::Fetch(base::Context::Background(), srv.URL() + "/plain", dest, {}, &p));
  EXPECT_EQ(*base::ReadFile(victim), "keep");
}

TEST(Digest, FileSHA256) {
  TempDir dir;
  const std::string f = dir.File("a", "abc");
  // The standard published test value for "abc", so the expected digest does not come from the
  // code under test.
  EXPECT_EQ(*dl::FileSHA256(f), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(dl::IsSHA256Hex(base::ToUpper(*dl::FileSHA256(f))));
  // Every character is valid here; 63 of them fail on length alone.
  EXPECT_FALSE(dl::IsSHA256Hex(std::string(63, 'a')));
}

TEST(Extract, TreeKeepsFoldersAndModes) {
  // The same expectations hold for both formats, so a difference between the two readers shows up
  // here.
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    TempDir dir;
    const std::string arc = dir.File("a.arc", MakeArchive({{"top/", "", ArchiveEntry::kDir, 0755},
                                                           {"top/usr/bin/bash.exe", "#bash", ArchiveEntry::kFile, 0600},
                                                           {"top\\etc\\profile", "p", ArchiveEntry::kFile, 0600},
                                                           {"./top/./x/../readme", "r"},
                                                           {"top/link", "usr/bin/bash.exe", ArchiveEntry::kSymlink}},
                                                          zip));
    const std::string out = dir.path() + "/out";
    // Extract opens its destination and does not create it.
    fs::create_directory(out);
    dl::ExtractOptions opts;
    opts.zip = zip;
    opts.file_mode = [](std::string_view name, mode_t m) -> mode_t {
      // The archive's 0600 becomes 0755 for the .exe and 0644 for the rest.
      return m | (name.ends_with(".exe") ? 0755 : 0644);
    };
    auto st = dl::Extract(arc, out, opts);
    ASSERT_TRUE(st) << st.error().Message();
    // "top/usr" and "top/etc" have no entries of their own and are made as parents. "top/x" is
    // absent because names are cleaned before any folder is created.
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"top", "top/etc", "top/etc/profile", "top/link", "top/readme",
                                                   "top/usr", "top/usr/bin", "top/usr/bin/bash.exe"}));
    struct stat sb {};
    ASSERT_EQ(::stat((out + "/top/usr/bin/bash.exe").c_str(), &sb), 0);
    // The exact mode can be expected whatever the umask, since it is set again after writing.
    EXPECT_EQ(sb.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((out + "/top/etc/profile").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
  }
}

TEST(Extract, FlatKeepsWantedBaseNames) {
  TempDir dir;
  const std::string arc = dir.File("a.tgz", MakeArchive({{"build/bin/llama-server", "v1", ArchiveEntry::kFile, 0644},
                                                         {"build/bin/libllama.so", "so"},
                                                         {"build/bin/llama-cli", "cli"},
                                                         {"build/LICENSE", "l"},
                                                         {"other/llama-server", "v2", ArchiveEntry::kFile, 0644},
                                                         {"build/bin/libggml.so.1", "", ArchiveEntry::kSymlink}},
                                                        false));
  const std::string out = dir.path() + "/out";
  fs::create_directory(out);
  dl::ExtractOptions opts;
  opts.layout = dl::ExtractOptions::Layout::kFlat;
  // "libggml.so.1" passes this filter but is a symbolic link, so the flat layout leaves it out all
  // the same.
  opts.wanted = [](std::string_view n) { return n.starts_with("llama-server") || n.find(".so") != n.npos; };
  auto st = dl::Extract(arc, out, opts);
  ASSERT_TRUE(st) << st.error().Message();
  // The names alone remain, with no "build" or "other" folder.
  EXPECT_EQ(Tree(out), (std::vector<std::string>{"libllama.so", "llama-server"}));
  EXPECT_EQ(*base::ReadFile(out + "/llama-server"), "v2");  // the later entry of a name wins
}

TEST(Extract, RefusesEntriesThatEscape) {
  struct Case {
    std::string label;
    ArchiveEntry bad;
    std::string quoted;  // empty: the reader may have turned "\\" into "/"
  };
  const std::vector<Case> cases = {
      {"dotdot", {"../evil", "x"}, "\"../evil\""},
      {"nested dotdot", {"a/../../evil", "x"}, "\"a/../../evil\""},
      {"backslash dotdot", {"a\\..\\..\\evil", "x"}, ""},
      {"absolute", {"/tmp/evil", "x"}, "\"/tmp/evil\""},
      {"drive letter", {"C:/evil", "x"}, "\"C:/evil\""},
      {"symlink out", {"a/link", "../../outside", ArchiveEntry::kSymlink}, "\"a/link\""},
      {"symlink absolute", {"link", "/etc", ArchiveEntry::kSymlink}, "\"link\""},
      {"hardlink out", {"hl", "../outside", ArchiveEntry::kHardlink}, "\"hl\""},
  };
  // Flat is tried as well because it would keep just "evil" from "../evil", yet the stored name is
  // still judged before the layout matters.
  for (bool flat : {false, true}) {
    for (const auto& c : cases) {
      for (bool zip : {true, false}) {
        if (zip && c.bad.kind == ArchiveEntry::kHardlink) continue;  // ZIP has no hard links
        SCOPED_TRACE(c.label + (zip ? " zip" : " tar") + (flat ? " flat" : " tree"));
        TempDir dir;
        // The bad entry stands between two good ones, so the test can tell stopping from skipping.
        const std::string arc = dir.File("a.arc", MakeArchive({{"ok/first", "1"}, c.bad, {"ok/after", "2"}}, zip));
        // Two levels below the temporary folder, so an entry climbing one or two levels would land
        // where the checks below look.
        const std::string out = dir.path() + "/stage/in";
        fs::create_directories(out);
        dl::ExtractOptions opts;
        opts.zip = zip;
        if (flat) opts.layout = dl::ExtractOptions::Layout::kFlat;
        auto st = dl::Extract(arc, out, opts);
        ASSERT_FALSE(st);
        if (c.quoted.empty()) {
          // Either separator may follow the "a", so the comparison ends there.
          EXPECT_TRUE(st.error().Message().starts_with("archive entry escapes the install dir: \"a"));
        } else {
          EXPECT_EQ(st.error().Message(), "archive entry escapes the install dir: " + c.quoted);
        }
        EXPECT_FALSE(fs::exists(dir.path() + "/stage/evil"));
        EXPECT_FALSE(fs::exists(dir.path() + "/evil"));
        // "ok/after" is where the tree layout would put the last entry, and "after" is its flat
        // place.
        EXPECT_FALSE(fs::exists(out + "/ok/after"));
        EXPECT_FALSE(fs::exists(out + "/after"));
      }
    }
  }
}

TEST(Extract, NeverWritesThroughAnExistingLink) {
  TempDir dir;
  const std::string outside = dir.path() + "/outside";
  fs::create_directory(outside);
  const std::string out = dir.path() + "/out";
  fs::create_directory(out);
  // The archive's folder "d" already exists as a link to a folder outside. mkdirat reports that
  // the name exists, and the open without following links then fails.
  ASSERT_EQ(::symlink(outside.c_str(), (out + "/d").c_str()), 0);
  const std::string arc = dir.File("a.tgz", MakeArchive({{"d/file", "x"}}, false));
  EXPECT_FALSE(dl::Extract(arc, out, {}));
  // The error alone would not prove the point; the outside folder must still be empty.
  EXPECT_TRUE(fs::is_empty(outside));

  // A broken or truncated archive is an error, not a partial success.
  const std::string cut = dir.File("cut.tgz", MakeArchive({{"a", base::RandomHex(50000)}}, false).substr(0, 2000));
  EXPECT_FALSE(dl::Extract(cut, out, {}));
}

// The options a caller gives for its own escape text and for archives whose links it ignores.
TEST(Extract, OwnEscapeTextAndSkippedLinks) {
  dl::ExtractOptions opts;
  opts.escape_error = [](std::string_view name) {
    return base::Error("archive entry " + base::QuoteGo(name) + " escapes the target directory");
  };
  opts.skip_links = true;
  // For the entry stored as 0444 this gives 0644: the mask keeps the permission bits and 0600 adds
  // owner access.
  opts.file_mode = [](std::string_view, mode_t m) -> mode_t { return (m & 0777) | 0600; };
  for (const auto& [bad, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "\"../x\""}, {"/abs/x", "\"/abs/x\""}, {"a/../../x", "\"a/../../x\""}}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    const std::string arc = dir.File("a.tgz", MakeArchive({{"ok", "1"}, {bad, "x"}, {"after", "2"}}, false));
    const std::string out = dir.path() + "/out";
    fs::create_directory(out);
    auto st = dl::Extract(arc, out, opts);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "archive entry " + quoted + " escapes the target directory");
    EXPECT_EQ(Tree(out), std::vector<std::string>{"ok"});  // what came before stays
  }
  TempDir dir;
  const std::string arc = dir.File("a.tgz", MakeArchive({{"bin/", "", ArchiveEntry::kDir, 0700},
                                                         {"bin/ro", "r", ArchiveEntry::kFile, 0444},
                                                         {"bin/out", "../../../etc", ArchiveEntry::kSymlink},
                                                         {"bin/hard", "../../x", ArchiveEntry::kHardlink}},
                                                        false));
  const std::string out = dir.path() + "/out";
  fs::create_directory(out);
  auto st = dl::Extract(arc, out, opts);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Tree(out), (std::vector<std::string>{"bin", "bin/ro"}));
  struct stat sb {};
  ASSERT_EQ(::stat((out + "/bin/ro").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((out + "/bin").c_str(), &sb), 0);
  // This mode belongs to a folder, for which file_mode is not asked: the 0755 comes from OpenDirs
  // and not from the stored 0700.
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
}

}  // namespace
