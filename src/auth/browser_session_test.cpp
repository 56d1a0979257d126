/*
 * Runs BrowserSessionStore against a real file in a temporary folder, with a clock that most tests
 * move by hand. Tokens returned by Create go back through WithCookie into Valid and Delete, while
 * Doc, ModeOf and ReadFile inspect what each call left on disk. Some tests overwrite the file
 * between calls, so the store has to act on the file's present content. The last test needs no
 * store and compares the Set-Cookie header for plain and TLS requests.
 */
#include "auth/browser_session.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "fakes/test_support.hpp"
#include "net/recorder.hpp"

namespace tovrani::auth {
namespace {

namespace fs = std::filesystem;
using tovrani::testing::TempDir;

// Masks off the file type bits so that the result compares directly with an octal mode. For a path
// that cannot be examined, st stays zeroed and the result is 0, which fails the comparisons here.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Another cookie comes first in the header, so the store has to pick the session cookie by its
// name.
net::Request WithCookie(const std::string& token) {
  net::Request r;
  r.header.Add("Cookie", "theme=dark; tovrani_session=" + token);
  return r;
}

class BrowserSessionTest : public ::testing::Test {
 protected:
  fs::path File() const { return root_ / "data" / "security" / "browser_sessions.json"; }
  // An absent file is parsed as empty text, and text that does not parse becomes a null document.
  base::json::Json Doc() const { return base::json::Parse(base::ReadFile(File()).value_or("")).value_or(nullptr); }

  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path root_ = tmp_.Path();
  std::atomic<int64_t> now_{1'700'000'000};
  // Path and time are asked for through callbacks that read root_ and now_, so both are declared
  // before the store. now_ is atomic because the concurrent test calls Create from many threads.
  BrowserSessionStore store_{[this] { return File().string(); }, [this] { return now_.load(); }};
};

TEST_F(BrowserSessionTest, CreatedFoundAndExpiredAfterFourteenDays) {
  std::string token = store_.Create("zelvo_code123");
  // 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(base::Base64UrlDecode(token).has_value());
  EXPECT_EQ(token.find_first_of("+/="), std::string::npos);

  // The file holds a hash of the cookie, never the cookie, and is owner-only.
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(ModeOf(File().parent_path()), 0700u);
  std::string text = base::ReadFile(File()).value();
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto doc = Doc();
  ASSERT_TRUE(doc["sessions"].is_object());
  ASSERT_EQ(doc["sessions"].size(), 1u);
  const auto& [key, rec] = *doc["sessions"].items().begin();
  EXPECT_EQ(key.size(), 64u);
  // The expiry is an absolute Unix time: 14 days of 86,400 seconds are 1,209,600.
  EXPECT_EQ(rec["exp"], 1'700'000'000 + 1'209'600);
  // Create was given the code with its prefix, yet the stored id equals that of the bare code;
  // this is what lets both spellings match the session below.
  EXPECT_EQ(rec["token_id"], AccessCodeTokenID("code123"));

  EXPECT_TRUE(store_.Valid(WithCookie(token), "zelvo_code123"));
  EXPECT_TRUE(store_.Valid(WithCookie(token), " code123 ")) << "the same code without its prefix";
  EXPECT_FALSE(store_.Valid(WithCookie(token), "other-code")) << "a changed code ends the session";
  EXPECT_FALSE(store_.Valid(WithCookie(token), "")) << "no code: sessions are never valid";
  EXPECT_FALSE(store_.Valid(WithCookie(token + "x"), "zelvo_code123"));
  EXPECT_FALSE(store_.Valid(net::Request{}, "zelvo_code123"));

  // A record is good while the time is below exp. This step leaves one second, and the next lands
  // on exp itself, which already counts as expired.
  now_ += 1'209'599;
  EXPECT_TRUE(store_.Valid(WithCookie(token), "code123")) << "one second before fourteen days";
  now_ += 1;
  EXPECT_FALSE(store_.Valid(WithCookie(token), "code123")) << "at fourteen days";
  // No Create or Delete has run since, so it was the refused lookup that rewrote the file.
  EXPECT_EQ(Doc()["sessions"].size(), 0u) << "the expired record is removed";
  EXPECT_EQ(ModeOf(File()), 0600u);
}

TEST_F(BrowserSessionTest, CreateDropsExpiredRecordsAndDeleteRemovesOne) {
  std::string old_token = store_.Create("c0de");
  now_ += 7 * 24 * 3600;
  std::string keep = store_.Create("c0de");
  // Same code and same second as the session before it, so deleting one shows that records are
  // told apart by token.
  std::string gone = store_.Create("c0de");
  EXPECT_EQ(Doc()["sessions"].size(), 3u);

  store_.Delete(WithCookie(gone));
  EXPECT_FALSE(store_.Valid(WithCookie(gone), "c0de"));
  EXPECT_TRUE(store_.Valid(WithCookie(keep), "c0de"));
  store_.Delete(net::Request{});  // no cookie: nothing happens

  now_ += 7 * 24 * 3600;  // the first session is now fourteen days old
  std::string fresh = store_.Create("c0de");
  auto sessions = Doc()["sessions"];
  // Of three records one was deleted and the oldest was dropped by this Create, which added its
  // own: 3 - 1 - 1 + 1 = 2.
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_FALSE(store_.Valid(WithCookie(old_token), "c0de"));
  EXPECT_TRUE(store_.Valid(WithCookie(fresh), "c0de"));
}

TEST_F(BrowserSessionTest, MalformedFileReadsAsEmpty) {
  fs::create_directories(File().parent_path());
  // In turn: text that does not parse, a wrong top-level type, a null table, and a record whose
  // expiry is a string.
  for (std::string bad : {"{not json", "[]", R"({"sessions":null})", R"({"sessions":{"k":{"exp":"soon"}}})"}) {
    std::ofstream(File()) << bad;
    EXPECT_FALSE(store_.Valid(WithCookie("k"), "c0de")) << bad;
    std::string token = store_.Create("c0de");
    EXPECT_EQ(Doc()["sessions"].size(), 1u) << bad << ": only the new session is left";
    EXPECT_TRUE(store_.Valid(WithCookie(token), "c0de"));
  }
}

// The file's bytes: entries in key order, each {"exp","token_id"}, and an empty table; a member
// of the wrong type reads as its default and unknown members are dropped.
TEST_F(BrowserSessionTest, FileBytesAfterARewrite) {
  std::string token = store_.Create("c0de");
  // Records are keyed by a hash of the token, so the key is taken from the file to plant a record
  // that Delete will find.
  const std::string key = Doc()["sessions"].items().begin().key();
  std::ofstream(File()) << R"({"sessions":{"zz":{"token_id":"t<2>","exp":1800000000,"extra":1},)"
                           R"("aa":{"token_id":"t1","exp":"soon"},")"
                        << key << R"(":{"exp":1800000000,"token_id":"x"}}})";
  store_.Delete(WithCookie(token));
  EXPECT_EQ(base::ReadFile(File()).value(),
            R"({"sessions":{"aa":{"exp":0,"token_id":"t1"},"zz":{"exp":1800000000,"token_id":"t\u003c2\u003e"}}})");

  std::ofstream(File()) << R"({"sessions":{")" << key << R"(":{}}})";
  store_.Delete(WithCookie(token));
  EXPECT_EQ(base::ReadFile(File()).value(), R"({"sessions":{}})");
}

TEST_F(BrowserSessionTest, ConcurrentSignInsAreAllKept) {
  // Sized beforehand, so each thread writes its own element and the vector does not move.
  std::vector<std::string> tokens(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i) threads.emplace_back([&, i] { tokens[i] = store_.Create("c0de"); });
  for (auto& t : threads) t.join();
  // Each Create adds to the same file; a lost update would show as fewer than 16 records.
  EXPECT_EQ(Doc()["sessions"].size(), tokens.size());
  for (const auto& t : tokens) EXPECT_TRUE(store_.Valid(WithCookie(t), "c0de"));
}

TEST_F(BrowserSessionTest, StoreOfADataFolderLivesInIt) {
  EXPECT_EQ(BrowserSessionsPath((root_ / "data").string()),
            (root_ / "data" / "security" / "browser_sessions.json").string());
  BrowserSessionStore store([this] { return BrowserSessionsPath((root_ / "data").string()); }, base::NowUnixSec);
  std::string token = store.Create("c0de");
  EXPECT_TRUE(fs::exists(File()));
  EXPECT_TRUE(store.Valid(WithCookie(token), "c0de"));
  store.Delete(WithCookie(token));
  EXPECT_FALSE(store.Valid(WithCookie(token), "c0de"));
}

// Max-Age is the same 1,209,600 seconds as the stored record's lifetime, so cookie and record run
// out together.
TEST(SessionCookieTest, SecureOnlyOverTLS) {
  net::Request plain;
  net::ResponseRecorder rec;
  SetSessionCookie(rec, plain, "tok");
  EXPECT_EQ(rec.Headers().Get("Set-Cookie"), "tovrani_session=tok; Path=/; Max-Age=1209600; HttpOnly; SameSite=Strict");

  net::Request tls;
  tls.tls = true;
  net::ResponseRecorder rec2;
  SetSessionCookie(rec2, tls, "tok");
  EXPECT_EQ(rec2.Headers().Get("Set-Cookie"),
            "tovrani_session=tok; Path=/; Max-Age=1209600; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
}  // namespace tovrani::auth
