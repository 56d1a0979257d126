/*
 * Covers code matching, the places a request may carry a code, redaction for logs, and the Guard
 * that joins them. The tables at the top call the free functions directly. The GuardEnv tests keep
 * a settings file and a session store in a temporary folder and send requests through Middleware,
 * over loopback or straight into the handler. Those on caching replace the guard's clock, loader
 * or version callback, so that age and file change can be tested apart.
 */
#include "auth/guard.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/browser_session.hpp"
#include "base/gofmt.hpp"
#include "fakes/test_support.hpp"
#include "net/http_client.hpp"
#include "net/recorder.hpp"
#include "net/server.hpp"

namespace tovrani::auth {
namespace {

namespace fs = std::filesystem;
using tovrani::testing::TempDir;
using namespace std::chrono_literals;

// Each test gets its own data directory and key file, and the browser sessions kept there.
class GuardEnv : public ::testing::Test {
 protected:
  Store store() const { return Store((root_ / "data").string(), root_ / "config" / "tovrani" / "secret.key"); }
  Creds Load() const { return store().Load(); }
  base::Result<Creds> LoadChecked() const { return store().LoadChecked(); }
  // A failed ASSERT returns from this helper alone; the test that called it carries on, marked as
  // failed.
  void SetCode(const std::string& code) { ASSERT_TRUE(store().SaveFields({{"api_token", code}})); }
  // The guard as the web server builds it, over this test's settings file and sessions.
  std::shared_ptr<Guard> NewGuard(std::function<Guard::Clock::time_point()> now = nullptr,
                                  std::function<base::Result<Creds>()> load = nullptr) {
    // LoadChecked keeps a broken settings file visible as an error, which the guard needs in order
    // to answer 503.
    if (!load) load = [this] { return LoadChecked(); };
    return std::make_shared<Guard>(
        load, sessions_, [this] { return FileVersion(store().ConfigPath()); }, now);
  }

  TempDir tmp_;
  const fs::path root_ = tmp_.Path();
  // Declared after root_, which its path callback reads. Tests create sessions in the same store
  // that NewGuard hands to the guard.
  std::shared_ptr<BrowserSessionStore> sessions_ = std::make_shared<BrowserSessionStore>(
      [this] { return BrowserSessionsPath((root_ / "data").string()); }, base::NowUnixSec);
};

TEST(MatchesTest, Table) {
  struct Case {
    std::string presented, configured;
    bool want;
  };
  // An empty configured code admits everything, while one made of blanks or the bare prefix
  // refuses even its own text. "  zelvo_ abc123 " is trimmed, loses the prefix, and is trimmed
  // again to "abc123". The prefix is case-sensitive and comes off once, so "zelvo_zelvo_abc123" is
  // left as "zelvo_abc123" and does not match "abc123".
  std::vector<Case> cases = {
      {"", "", true},
      {"anything", "", true},
      {"", "   ", false},
      {"   ", "   ", false},
      {"zelvo_", "zelvo_", false},
      {"", "zelvo_ ", false},
      {"abc123", "abc123", true},
      {"abc123", "zelvo_abc123", true},
      {"zelvo_abc123", "abc123", true},
      {"  zelvo_ abc123 ", "\tabc123\n", true},
      {"abc124", "abc123", false},
      {"abc12", "abc123", false},
      {"", "abc123", false},
      {"ZELVO_abc123", "abc123", false},
      {"zelvo_zelvo_abc123", "zelvo_abc123", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.presented, c.configured), c.want) << "'" << c.presented << "' vs '" << c.configured << "'";
  }
}

TEST(BearerFromTest, SourcesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string want;
  };
  // The order is Authorization, X-Tovrani-Token, then the query. "Bearer" without a blank has no
  // value to take, so the query answers with "q". The header's " h " comes back untrimmed, since
  // trimming is left to Matches. In "a%2Bb+c" the escape becomes a plus and the plus a blank,
  // giving "a+b c".
  std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer abc"}}, "token=q", "abc"},
      {"bearer lower case", {{"authorization", "bearer abc"}}, "", "abc"},
      {"bearer blanks", {{"Authorization", "BEARER   abc  "}}, "", "abc"},
      {"empty bearer stops the search", {{"Authorization", "Bearer  "}, {"X-Tovrani-Token", "h"}}, "token=q", ""},
      {"basic falls through", {{"Authorization", "Basic dXNlcg=="}, {"X-Tovrani-Token", "h"}}, "token=q", "h"},
      {"scheme alone falls through", {{"Authorization", "Bearer"}}, "token=q", "q"},
      {"header", {{"x-tovrani-token", " h "}}, "token=q", " h "},
      {"query first value", {}, "a=1&token=first&token=second", "first"},
      {"query escaped", {}, "token=a%2Bb+c", "a+b c"},
      {"nothing", {}, "", ""},
  };
  for (const auto& c : cases) {
    net::Request r;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    r.raw_query = c.query;
    EXPECT_EQ(BearerFrom(r), c.want) << c.name;
  }
}

TEST(RedactTest, TokenValuesNeverSurvive) {
  struct Case {
    std::string in, want;
  };
  // The whole decoded name has to be "token", so "tokens" and "mytoken" keep their values. A bare
  // "token" has no value to hide and stays as it is. Separators are copied as found, ";" included.
  std::vector<Case> cases = {
      {"token=zelvo_secret", "token=[redacted]"},
      {"a=1&token=s1&b=2&token=s2", "a=1&token=[redacted]&b=2&token=[redacted]"},
      {"%74oken=s1", "%74oken=[redacted]"},
      {"x=1;token=s1", "x=1;token=[redacted]"},
      {"tokens=keep&mytoken=keep&token", "tokens=keep&mytoken=keep&token"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactQuery(c.in), c.want) << c.in;
  EXPECT_EQ(RedactURL("/events?token=s3cret&since=5"), "/events?token=[redacted]&since=5");
  // The fragment is not part of the query and is copied as it stands, even where it looks like a
  // token pair.
  EXPECT_EQ(RedactURL("http://127.0.0.1:8810/x?token=s#token=frag"),
            "http://127.0.0.1:8810/x?token=[redacted]#token=frag");
  EXPECT_EQ(RedactURL("/plain/path"), "/plain/path");
}

TEST_F(GuardEnv, AttachEngineToken) {
  net::ClientRequest req;
  req.header.Set("Authorization", "Basic old");
  // No code has been saved yet, so the token is empty and the header set above stays.
  AttachEngineToken(req, Load().api_token);
  EXPECT_EQ(req.header.Get("Authorization"), "Basic old") << "no code configured: left alone";
  SetCode("  zelvo_abc  ");
  AttachEngineToken(req, Load().api_token);
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer zelvo_abc") << "trimmed, the prefix kept";
}

// The guard in front of a real server on loopback, each source of the code in turn.
TEST_F(GuardEnv, MiddlewareAdmitsEachSourceAndRefusesTheRest) {
  SetCode("zelvo_s3cretcode");
  auto guard = NewGuard();
  // The handler sets no status of its own; the body "inside" proves that the guard passed the
  // request on.
  net::Server server(guard->Middleware([](net::ResponseWriter& w, net::Request&) { (void)w.Write("inside"); }));
  // Port 0 has the system choose a free port, and Addr then tells which one.
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.Start());
  std::string base = "http://" + server.Addr();
  // Created under the code the guard checks; a session made for another code would be refused.
  std::string session = sessions_->Create("zelvo_s3cretcode");

  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool admitted;
  };
  // The wrong header value differs from the code in its last character alone. The unknown session
  // is 43 characters long, like a real token, so it is refused for want of a record and not for
  // its length.
  std::vector<Case> cases = {
      {"nothing", "/api/x", {}, false},
      {"wrong bearer", "/api/x", {{"Authorization", "Bearer wrong"}}, false},
      {"bearer", "/api/x", {{"Authorization", "Bearer zelvo_s3cretcode"}}, true},
      {"bearer without prefix", "/api/x", {{"Authorization", "bearer s3cretcode"}}, true},
      {"header", "/api/x", {{"X-Tovrani-Token", "s3cretcode"}}, true},
      {"basic then header", "/api/x", {{"Authorization", "Basic Zm9v"}, {"X-Tovrani-Token", "s3cretcode"}}, true},
      {"wrong header", "/api/x", {{"X-Tovrani-Token", "s3cretcodf"}}, false},
      {"query", "/events?token=zelvo_s3cretcode", {}, true},
      {"wrong query", "/events?token=nope", {}, false},
      {"session cookie", "/events", {{"Cookie", "other=1; tovrani_session=" + session}}, true},
      {"unknown session", "/events", {{"Cookie", "tovrani_session=" + std::string(43, 'A')}}, false},
      {"empty session", "/events", {{"Cookie", "tovrani_session="}}, false},
  };
  net::Client client;
  for (const auto& c : cases) {
    net::ClientRequest req;
    req.url = base + c.target;
    for (const auto& [k, v] : c.headers) req.header.Add(k, v);
    auto res = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    auto body = res->ReadAll();
    ASSERT_TRUE(body) << c.name;
    if (c.admitted) {
      EXPECT_EQ(res->status, 200) << c.name;
      EXPECT_EQ(*body, "inside") << c.name;
    } else {
      EXPECT_EQ(res->status, 401) << c.name;
      EXPECT_EQ(res->header.Get("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(*body, R"({"error":"unauthorized","action":"pair","hint":"enter this device's Tovrani access code"})")
          << c.name;
    }
  }
  server.Stop();
}

TEST_F(GuardEnv, EmptyCodeLetsEverythingThrough) {
  // SetCode is not called, so the configured code is empty and a request without credentials
  // passes.
  auto guard = NewGuard();
  net::Server server(guard->Middleware([](net::ResponseWriter& w, net::Request&) { (void)w.Write("inside"); }));
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.Start());
  auto res = net::Client{}.Get(base::Context::Background(), "http://" + server.Addr() + "/api/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  server.Stop();
}

// A change the file's version does not show (the secret key file, say) is picked up by age.
TEST_F(GuardEnv, CopyIsKeptThirtySecondsOrUntilInvalidated) {
  SetCode("first-code");
  std::atomic<int> loads{0};
  std::atomic<int64_t> now_ms{1'000'000};
  // Built by hand instead of through NewGuard: the version is a constant, so apart from Invalidate
  // just the age of the copy can cause a reload, and the loader counts its calls.
  auto guard = std::make_shared<Guard>(
      [&] {
        ++loads;
        return Load();
      },
      sessions_, [] { return std::string("unchanged"); },
      [&] { return Guard::Clock::time_point(std::chrono::milliseconds(now_ms.load())); });
  // This is the load made by the constructor; the requests that follow are served from that copy.
  EXPECT_EQ(loads.load(), 1);

  // A browser signed in under the old code.
  std::string session = sessions_->Create("first-code");
  auto handler = guard->Middleware([](net::ResponseWriter& w, net::Request&) { w.WriteHeader(200); });
  // Feeds the handler directly, without a server, with a request whose sole credential is the
  // session cookie.
  auto status = [&](const std::string& cookie_token) {
    net::Request r;
    r.header.Add("Cookie", "tovrani_session=" + cookie_token);
    net::ResponseRecorder rec;
    handler(rec, r);
    return rec.Status();
  };
  EXPECT_EQ(status(session), 200);

  SetCode("second-code");
  // The copy was loaded at 1,000,000 ms. At an age of 29,999 ms it is still below the limit; one
  // more makes 30,000, which is no longer less than it, so the next request reloads.
  now_ms += 29'999;
  EXPECT_EQ(status(session), 200) << "the copy is younger than 30 seconds";
  EXPECT_EQ(loads.load(), 1);
  now_ms += 1;
  EXPECT_EQ(status(session), 401) << "reloaded at 30 seconds: the old session no longer matches";
  EXPECT_EQ(loads.load(), 2);

  SetCode("first-code");
  guard->Invalidate();
  // The session was refused under "second-code" but its record was not removed, so it is good
  // again once its own code is back.
  EXPECT_EQ(status(session), 200) << "Invalidate reloads at once";
  EXPECT_EQ(loads.load(), 3);

  // Many requests finding the copy stale together reload it once.
  now_ms += 60'000;
  std::vector<std::thread> threads;
  // Several threads may find the copy stale under the shared lock. The first to get the exclusive
  // lock reloads, and the others then see a fresh copy, so the count goes from 3 to 4 and not to
  // 19.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { EXPECT_EQ(guard->Creds().api_token, "first-code"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 4);
}

// A hand edit that breaks the settings file while the guard runs closes every door: the owner's
// cookie, the code itself and a request without any credentials all get 503, never 200, until
// the file decodes again.
TEST_F(GuardEnv, BrokenSettingsFailClosed) {
  SetCode("owner-code");
  std::atomic<int64_t> now_ms{1'000'000};
  auto guard = NewGuard([&] { return Guard::Clock::time_point(std::chrono::milliseconds(now_ms.load())); });
  std::string session = sessions_->Create("owner-code");
  auto handler = guard->Middleware([](net::ResponseWriter& w, net::Request&) { w.WriteHeader(200); });
  auto status = [&](const std::string& header, const std::string& value) {
    net::Request r;
    if (!header.empty()) r.header.Add(header, value);
    net::ResponseRecorder rec;
    handler(rec, r);
    return rec.Status();
  };
  EXPECT_EQ(status("Cookie", "tovrani_session=" + session), 200);

  // The guard's clock stands still throughout: each edit is seen because the file changed.
  const std::string config = (root_ / "data" / "tovrani.json").string();
  // A trailing comma, text that is not JSON, and an empty file. The empty file counts as broken,
  // unlike a removed one, which the last test shows to read as settings without a code.
  for (std::string broken : {std::string("{\"api_token\": \"owner-code\",}"), std::string("garbage"), std::string()}) {
    SCOPED_TRACE(broken);
    { std::ofstream(config, std::ios::trunc) << broken; }
    EXPECT_FALSE(guard->Checked());
    // Without credentials the answer is 503 and not 401, because the settings are checked before
    // the request is looked at.
    EXPECT_EQ(status("", ""), 503);
    EXPECT_EQ(status("Authorization", "Bearer owner-code"), 503);
    EXPECT_EQ(status("Cookie", "tovrani_session=" + session), 503);
  }
  // Mended: the owner is admitted at once, not after the copy's age runs out.
  SetCode("owner-code");
  // 401 again instead of 503: the code can be read, so a request without one is refused for that
  // reason.
  EXPECT_EQ(status("", ""), 401);
  EXPECT_EQ(status("Authorization", "Bearer owner-code"), 200);
  // Sessions live in a file of their own, so the broken settings did not end this one.
  EXPECT_EQ(status("Cookie", "tovrani_session=" + session), 200);
}

// A settings file edited in place to the same size is told apart by its modification time, and
// an unchanged file is read once however often it is asked.
TEST_F(GuardEnv, AnyChangeToTheFileIsReadAtOnce) {
  const std::string config = (root_ / "data" / "tovrani.json").string();
  // Truncating rewrites the file in place and keeps its inode. Both codes are nine characters
  // long, so the size stays the same as well.
  auto write = [&](const std::string& code) {
    std::ofstream(config, std::ios::trunc) << R"({"api_token":")" + code + R"("})";
  };
  fs::create_directories(root_ / "data");
  write("aaaa-code");
  std::atomic<int> loads{0};
  // With the clock frozen the copy's age stays 0, so any reload must come from the file's version.
  const auto frozen = Guard::Clock::time_point(std::chrono::seconds(1000));
  auto guard = NewGuard([&] { return frozen; },
                        [&] {
                          ++loads;
                          return LoadChecked();
                        });
  // Five calls share the copy that the constructor loaded, hence a count of 1.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(guard->Creds().api_token, "aaaa-code");
  EXPECT_EQ(loads.load(), 1);

  // Read before the rewrite, so the time set below is one second past the old one whatever the
  // file system recorded.
  const auto before = fs::last_write_time(config);
  write("bbbb-code");                        // same inode, same size
  fs::last_write_time(config, before + 1s);  // a coarse file system clock could repeat the time
  EXPECT_EQ(guard->Creds().api_token, "bbbb-code");
  EXPECT_EQ(loads.load(), 2);

  fs::remove(config);
  EXPECT_EQ(guard->Creds().api_token, "") << "a removed file is a change too";
  // The version went to "" with the removal, which caused one reload. This second call finds ""
  // stored already and uses the copy, so the count stops at 3.
  EXPECT_EQ(guard->Creds().api_token, "");
  EXPECT_EQ(loads.load(), 3);
}

}  // namespace
}  // namespace tovrani::auth
