/*
 * Checks the sign-in package at three levels: pure functions through tables, the token store
 * against files in a temporary folder, and whole sign-ins against child-process servers that
 * listen on 127.0.0.1. FakeOAuth and SDKPeer start such a server, learn its port from its first
 * output line and offer side channels to steer it or read its counters. SignIn and SignInSDK walk
 * through challenge, metadata, registration, authorization and code exchange, each step feeding
 * the next. The last tests put the resulting token in a Store and let a Supervisor fetch it
 * through TokenFunc, so that refreshes are seen from the engine's side.
 */
#include "mcpauth/mcpauth.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "bus/bus.hpp"
#include "fakes/test_support.hpp"
#include "mcpclient/mcpclient.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "net/url_parts.hpp"
#include "procgroup/procgroup.hpp"
#include "registry/registry.hpp"
#include "supervisor/supervisor.hpp"

namespace tovrani::mcpauth {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;
using Json = base::json::Json;
using namespace std::chrono_literals;

// A non-empty TOVRANI_SOURCE_DIR wins. Otherwise three parent steps lead from
// src/mcpauth/mcpauth_test.cpp to the root; when the compiler was given a relative path, that
// result is relative too and depends on the working directory.
fs::path SourceDir() {
  if (const char* d = std::getenv("TOVRANI_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}


// The file must exist and be readable: the result is dereferenced without a check.
std::string ReadAll(const fs::path& p) { return *base::ReadFile(p); }

// tests/fakes/fake_oauth_server.py as a child; it ends when its standard input closes.
class FakeOAuth {
 public:
  // Returns only once the child has printed its port, so a test can send requests straight after
  // construction. A failed start or a child that prints nothing throws, which fails the test
  // before it uses an empty base URL.
  FakeOAuth() {
    procgroup::Command cmd;
    cmd.path = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    cmd.args = {(SourceDir() / "tests/fakes/fake_oauth_server.py").string()};
    cmd.in = procgroup::Stdio::Pipe();
    cmd.out = procgroup::Stdio::Pipe();
    auto p = procgroup::Start(std::move(cmd));
    if (!p) throw std::runtime_error(p.error().Message());
    proc_ = *p;
    std::string line;
    // One 30 s deadline covers the whole loop, not each read.
    auto ctx = base::WithTimeout(base::Context::Background(), 30s).first;
    // A pipe read may deliver only part of the line, so chunks are gathered until the newline has
    // arrived.
    while (line.find('\n') == std::string::npos) {
      auto chunk = procgroup::ReadSome(ctx, proc_.Stdout());
      if (!chunk || chunk->empty()) throw std::runtime_error("fake OAuth server printed no port");
      line += *chunk;
    }
    base_ = "http://127.0.0.1:" + line.substr(0, line.find('\n'));
  }
  // Closing standard input asks the child to end. It gets 10 s before it is killed, and the last
  // Wait collects it in either case.
  ~FakeOAuth() {
    proc_.CloseStdin();
    if (!proc_.Wait(base::WithTimeout(base::Context::Background(), 10s).first)) (void)proc_.Kill();
    (void)proc_.Wait();
  }
  const std::string& Base() const { return base_; }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only Control: the
  // calling test is marked failed but runs on.
  void Control(const Json& opts) {
    auto r = net::Client{}.Post(base::Context::Background(), base_ + "/_control", "application/json",
                                base::json::Marshal(opts));
    ASSERT_TRUE(r);
    r->Close();
  }
  Json Log() {
    auto r = net::Client{}.Get(base::Context::Background(), base_ + "/_log");
    return Json::parse(*r->ReadAll());
  }
  // The paths come in the order the server logged them. Other methods are left out, so a
  // registration or token POST doesn't disturb a comparison of discovery steps.
  std::vector<std::string> GetPaths() {
    std::vector<std::string> out;
    // Held in a local because, before C++23, a range-for over Log()["log"] would iterate inside a
    // temporary that is already destroyed.
    Json log = Log();
    for (const auto& e : log["log"]) {
      if (e["method"] == "GET") out.push_back(e["path"]);
    }
    return out;
  }

 private:
  procgroup::Process proc_;
  std::string base_;
};

// Nothing has to listen here, since the redirect to it is read but not followed. Registration,
// authorization request and code exchange must all name the same URI, hence the one constant.
const std::string kRedirect = "http://127.0.0.1:8810/mcp/oauth/callback";

// The whole sign-in as the management API drives it, the browser step included: the fake
// approves at once and redirects with the code and state.
Token SignIn(FakeOAuth& fake, const std::string& verifier_override = "", base::Error* err = nullptr) {
  auto ctx = base::Context::Background();
  std::string server = fake.Base() + "/mcp";
  auto client = mcpclient::AttachHTTP(server, {}, nullptr);
  EXPECT_TRUE(client);
  auto init = (*client)->Initialize(10s);
  // Without a token the handshake has to fail; its error carries the WWW-Authenticate value from
  // which discovery starts.
  EXPECT_FALSE(init);
  const auto* challenge = mcpclient::AsAuthChallenge(init.error());
  EXPECT_NE(challenge, nullptr);
  (*client)->Close();
  // With no challenge the empty string is passed, and discovery falls back to the well-known
  // location derived from the server URL.
  auto prm = FetchProtectedResourceMetadata(ctx, server, challenge ? challenge->WWWAuthenticate : "");
  EXPECT_TRUE(prm) << prm.error().Message();
  auto md = FetchAuthServerMetadata(ctx, prm->authorization_servers.at(0));
  EXPECT_TRUE(md) << md.error().Message();
  auto reg = RegisterClient(ctx, *md, kRedirect, "Tovrani");
  EXPECT_TRUE(reg && !reg->client_id.empty());
  auto pkce = NewPKCE();
  std::string url = AuthorizeURL(*md, reg->client_id, kRedirect, prm->resource, prm->scopes_supported, *pkce);

  net::Client browser;
  // Following the redirect would lose what is needed here: the code and state are in the query of
  // the 302's Location header.
  browser.transport = net::NewCurlTransport({.follow_redirects = false});
  auto resp = browser.Get(ctx, url);
  EXPECT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  auto loc = net::ParseURL(resp->header.Get("Location"));
  resp->Close();
  auto q = net::ParseQuery(loc->raw_query).values;
  // The state must come back unchanged; this ties the redirect to the request that was sent.
  EXPECT_EQ(q.Get("state"), pkce->State);
  // An override replaces only the verifier, while the challenge sent earlier still belongs to the
  // real one, so the token endpoint has to refuse the exchange.
  auto tok = ExchangeCode(ctx, md->token_endpoint, *reg, kRedirect, prm->resource, q.Get("code"),
                          verifier_override.empty() ? pkce->Verifier : verifier_override);
  // A refused exchange records no test failure here. The caller gets an empty Token, and the
  // reason only if it passed err, so it must check one of the two.
  if (!tok) {
    if (err) *err = tok.error();
    return {};
  }
  return *tok;
}

// The limit is inclusive: a token with exactly 60 s left counts as expired, one with 61 s left
// does not. An expires_at of 0 must not be read as a moment long past.
TEST(Token, ExpiredTable) {
  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t expires_at;
    bool want;
  } cases[] = {{now + 59, true}, {now + 61, false}, {0, false}, {now + 60, true}, {now - 5, true}};
  for (const auto& c : cases) {
    Token t;
    t.expires_at = c.expires_at;
    EXPECT_EQ(t.Expired(now), c.want) << c.expires_at - now;
  }
}

// Only "bearer" and the empty type are normalised. Other types keep their spelling, so "mac" stays
// in lower case.
TEST(Token, HeaderTable) {
  struct Case {
    std::string type, want;
  } cases[] = {
      {"bearer", "Bearer at"}, {"BEARER", "Bearer at"}, {"", "Bearer at"}, {"DPoP", "DPoP at"}, {"mac", "mac at"}};
  for (const auto& c : cases) {
    Token t;
    t.access_token = "at";
    t.token_type = c.type;
    EXPECT_EQ(t.Header(), c.want) << c.type;
  }
}

// The parameter name matches in any case, spaces around "=" are allowed and the value may be
// quoted or bare. A name without a value gives "", the same as no parameter at all.
TEST(Discovery, ChallengeAndURLTable) {
  struct Case {
    std::string header, want;
  } cases[] = {
      {R"(Bearer error="invalid_token", resource_metadata="https://h/.well-known/x")", "https://h/.well-known/x"},
      {R"(Bearer Resource_Metadata = https://h/m)", "https://h/m"},
      {R"(Bearer realm="x")", ""},
      {"resource_metadata", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResourceMetadataURL(c.header), c.want) << c.header;

  // The well-known segment goes between host and path, so /mcp/ ends up behind it as /mcp. The
  // port is kept; query, fragment and trailing slash are dropped, and an unparsable URL gives "".
  EXPECT_EQ(wellKnownPRM("https://h:8443/mcp/?q=1#f"), "https://h:8443/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(wellKnownPRM("https://h/"), "https://h/.well-known/oauth-protected-resource");
  EXPECT_EQ(wellKnownPRM("::nope"), "");
  // Unlike the metadata location, the resource keeps its query. The fragment and a trailing slash
  // go, except for the slash that is the whole path.
  EXPECT_EQ(canonicalResource("https://h/mcp/#frag"), "https://h/mcp");
  EXPECT_EQ(canonicalResource("https://h/"), "https://h/");
  EXPECT_EQ(canonicalResource("https://h/mcp?x=1"), "https://h/mcp?x=1");
}

TEST(PKCEValues, LengthsAndChallenge) {
  auto a = NewPKCE();
  auto b = NewPKCE();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Verifier.size(), 86u);
  EXPECT_EQ(a->Challenge.size(), 43u);
  EXPECT_EQ(a->State.size(), 32u);
  // A SHA-256 digest has 32 bytes, which base64url without padding writes as 43 characters. The
  // digest is taken over the verifier's text.
  EXPECT_EQ(a->Challenge, base::Base64UrlEncode(base::Sha256(a->Verifier)));
  EXPECT_NE(a->Verifier, b->Verifier);
  EXPECT_NE(a->State, b->State);

  AuthServerMetadata md;
  // An endpoint that already has a query keeps it in front and the new parameters are joined with
  // "&". They follow in order of name, a space is written "+", and an empty resource is still sent
  // while an empty scope list adds no scope.
  md.authorization_endpoint = "https://as/authorize?tenant=1";
  PKCE p{"v", "ch", "st"};
  EXPECT_EQ(AuthorizeURL(md, "id 1", "http://r/cb", "", {}, p),
            "https://as/authorize?tenant=1&client_id=id+1&code_challenge=ch&code_challenge_method=S256&"
            "redirect_uri=http%3A%2F%2Fr%2Fcb&resource=&response_type=code&state=st");
  // Without a query of its own the endpoint gets a "?". The scopes a and b are joined by a space,
  // which is encoded as "a+b".
  md.authorization_endpoint = "https://as/authorize";
  EXPECT_EQ(AuthorizeURL(md, "c", "r", "https://h/mcp", {"a", "b"}, p),
            "https://as/authorize?client_id=c&code_challenge=ch&code_challenge_method=S256&redirect_uri=r&"
            "resource=https%3A%2F%2Fh%2Fmcp&response_type=code&scope=a+b&state=st");
}

TEST(TokenStore, SealedOwnerOnlyAndReadBack) {
  TempDir d;
  // The sealing key lives in the test's folder, never the user's own.
  Store s(d.Path() / "mcp_oauth.json", d.Path() / "secret.key");
  // The values are matched to Token's members by position, the last member staying empty.
  // Inserting or moving a member in the struct shifts them.
  Token t{"access-plain", "refresh-plain",    "bearer",       42, "s", "cid",
          "secret-plain", "https://as/token", "https://h/mcp"};
  ASSERT_TRUE(s.Put("gh", t));
  Token other;
  other.access_token = "only";
  ASSERT_TRUE(s.Put("a", other));
  std::string file = ReadAll(s.Path());
  // The quotes around "only" make the search look for a complete JSON string and not for the bare
  // letters.
  for (const char* plain : {"access-plain", "refresh-plain", "secret-plain", "\"only\""}) {
    EXPECT_EQ(file.find(plain), std::string::npos) << plain;
  }
  // What isn't secret stays legible. Entries are sorted by name, "a" before "gh" although it was
  // saved second, but the members inside an entry are not: token_type stands before expires_at.
  EXPECT_NE(file.find("\"expires_at\": 42"), std::string::npos);
  EXPECT_LT(file.find("\"a\""), file.find("\"gh\""));
  EXPECT_LT(file.find("\"token_type\""), file.find("\"expires_at\""));
  EXPECT_LT(file.find("\"client_id\""), file.find("\"client_secret\""));
  EXPECT_NE(file.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(s.Path().c_str(), &st), 0);
  // The file is for its owner alone: no bits for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [got, found] = s.Get("gh");
  ASSERT_TRUE(found);
  EXPECT_EQ(got.access_token, "access-plain");
  EXPECT_EQ(got.refresh_token, "refresh-plain");
  EXPECT_EQ(got.client_secret, "secret-plain");
  EXPECT_EQ(got.expires_at, 42);
  EXPECT_EQ(got.resource, "https://h/mcp");
  EXPECT_FALSE(s.Get("none").second);
}

TEST(TokenStore, PlainFileUpgradedDamagedLeftAloneDeleteMissingWritesNothing) {
  TempDir d;
  // The sealing key lives in the test's folder, never the user's own.
  Store s(d.Path() / "mcp_oauth.json", d.Path() / "secret.key");
  // Deleting from a store that has no file succeeds and must not create one.
  ASSERT_TRUE(s.Delete("ghost"));
  EXPECT_FALSE(fs::exists(s.Path()));

  // A file with unsealed secrets is still readable; the values are taken as they stand.
  std::ofstream(s.Path()) << R"({"old": {"access_token": "plain-at", "refresh_token": "plain-rt"}})";
  auto [old, found] = s.Get("old");
  ASSERT_TRUE(found);
  EXPECT_EQ(old.access_token, "plain-at");
  // Deleting an unknown name leaves the bytes alone, so the plain secrets stay in the file until
  // the next real write.
  std::string before = ReadAll(s.Path());
  ASSERT_TRUE(s.Delete("ghost"));
  EXPECT_EQ(ReadAll(s.Path()), before);
  // Saving one entry rewrites the file and seals the secrets of the others too, so the plain
  // values of "old" disappear though only "new" was put.
  ASSERT_TRUE(s.Put("new", Token{.access_token = "x"}));
  std::string after = ReadAll(s.Path());
  EXPECT_EQ(after.find("plain-at"), std::string::npos);
  EXPECT_EQ(after.find("plain-rt"), std::string::npos);
  EXPECT_NE(after.find(std::string(base::secret::kPrefix)), std::string::npos);
  EXPECT_EQ(s.Get("old").first.refresh_token, "plain-rt");

  // No key can be made: the save fails rather than writing the secret in the clear.
  Store keyless(d.Path() / "keyless.json", "/proc/tovrani-no-such-dir/secret.key");
  // No folder can be created under /proc, so no key file can be made there. The save must fail
  // before anything reaches the disk.
  auto unsealed = keyless.Put("clear", Token{.access_token = "must-not-appear"});
  EXPECT_FALSE(unsealed);
  EXPECT_FALSE(fs::exists(keyless.Path()));
  EXPECT_EQ(ReadAll(s.Path()), after);

  // Reading a damaged file gives no token, but Put and Delete fail and leave it untouched: writing
  // a fresh file over it would lose whatever entries could still be recovered.
  std::ofstream(s.Path()) << "{damaged";
  EXPECT_FALSE(s.Get("old").second);
  auto put = s.Put("x", Token{.access_token = "y"});
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Message().starts_with("parse " + s.Path().string() + ": ")) << put.error().Message();
  EXPECT_FALSE(s.Delete("old"));
  EXPECT_EQ(ReadAll(s.Path()), "{damaged");
}

TEST(OAuthAgainstFake, DiscoveryOrderAndRegistration) {
  FakeOAuth fake;
  auto ctx = base::Context::Background();
  // No challenge: the well-known location of the server's path, and the resource from its URL.
  auto prm = FetchProtectedResourceMetadata(ctx, fake.Base() + "/mcp/", "");
  ASSERT_TRUE(prm) << prm.error().Message();
  // The trailing slash of the given URL is gone from the resource.
  EXPECT_EQ(prm->resource, fake.Base() + "/mcp");
  EXPECT_EQ(prm->authorization_servers, std::vector<std::string>{fake.Base() + "/tenant"});
  // The extra slash shows that the issuer comparison tolerates one at the end of the URL asked
  // for.
  auto md = FetchAuthServerMetadata(ctx, prm->authorization_servers[0] + "/");
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->token_endpoint, fake.Base() + "/token");
  // One request finds the resource metadata. For the path /tenant the search then goes through the
  // inserted and the appended form of oauth-authorization-server and stops at the appended
  // openid-configuration, where the first acceptable document is.
  EXPECT_EQ(fake.GetPaths(),
            (std::vector<std::string>{
                "/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server/tenant",
                "/tenant/.well-known/oauth-authorization-server", "/tenant/.well-known/openid-configuration"}));

  // Here no location answers, so the search goes on to a further one, openid-configuration with
  // the path behind it, and the error reports that attempt.
  auto bad = FetchAuthServerMetadata(ctx, fake.Base() + "/elsewhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), fake.Base() + "/.well-known/openid-configuration/elsewhere: HTTP 404");
  auto no_prm = FetchProtectedResourceMetadata(ctx, "::nope", "");
  ASSERT_FALSE(no_prm);
  EXPECT_EQ(no_prm.error().Message(), "no protected-resource metadata location could be derived");

  auto reg = RegisterClient(ctx, *md, kRedirect, "Tovrani");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_FALSE(reg->client_id.empty());
  EXPECT_FALSE(reg->client_secret.empty());
  EXPECT_EQ(reg->token_endpoint_auth_method, "client_secret_basic");

  // A document counts only when it names the server asked for as its issuer and offers S256.
  struct Case {
    Json control;
    std::string want_end;
  } refused[] = {
      {{{"issuer", fake.Base() + "/other"}},
       "metadata names the issuer \"" + fake.Base() + "/other\", not \"" + fake.Base() + "/tenant\""},
      {{{"challenge_methods", {"plain"}}}, "the authorization server does not offer PKCE with S256"},
      {{{"challenge_methods", Json::array()}}, "the authorization server does not offer PKCE with S256"},
  };
  for (const auto& c : refused) {
    fake.Control(c.control);
    auto got = FetchAuthServerMetadata(ctx, fake.Base() + "/tenant");
    // Reset before the assertion so that each case differs from the normal setup in one setting
    // only. The fetch after the loop proves that the reset works and the refusals came from the
    // changed settings.
    fake.Control({{"issuer", ""}, {"challenge_methods", {"S256"}}});
    ASSERT_FALSE(got) << c.want_end;
    EXPECT_TRUE(got.error().Message().ends_with(c.want_end)) << got.error().Message();
  }
  ASSERT_TRUE(FetchAuthServerMetadata(ctx, fake.Base() + "/tenant"));
  // No registration endpoint is not an error: the result is a success with an empty client_id,
  // which callers must check. An endpoint that exists but refuses is an error carrying the status
  // and body.
  AuthServerMetadata none = *md;
  none.registration_endpoint.clear();
  auto skipped = RegisterClient(ctx, none, kRedirect, "Tovrani");
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->client_id.empty() && skipped->client_secret.empty());
  none.registration_endpoint = fake.Base() + "/nowhere";
  auto failed = RegisterClient(ctx, none, kRedirect, "Tovrani");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "client registration failed: HTTP 404: {\"error\": \"not found\"}");
}

TEST(OAuthAgainstFake, SignInExchangeAndRefresh) {
  FakeOAuth fake;
  base::Error err;
  // The wrong verifier has the usual 86 characters, so it is turned down for its value and not for
  // its length.
  Token bad = SignIn(fake, std::string(86, 'x'), &err);
  EXPECT_EQ(err.Message(), "invalid_grant: code_verifier does not match");

  Token t = SignIn(fake);
  ASSERT_FALSE(t.access_token.empty());
  EXPECT_FALSE(t.refresh_token.empty());
  EXPECT_FALSE(t.client_secret.empty());  // so the exchange went with HTTP Basic
  EXPECT_EQ(t.token_url, fake.Base() + "/token");
  EXPECT_EQ(t.resource, fake.Base() + "/mcp");
  EXPECT_EQ(t.Header(), "Bearer " + t.access_token);
  // The lifetime of 3600 s is turned into an absolute time; 30 s of slack absorbs a slow run.
  EXPECT_NEAR(static_cast<double>(t.expires_at), static_cast<double>(NowUnix() + 3600), 30);

  // A lifetime of 0 is stored as "no known expiry", so this token doesn't count as expired and
  // isn't refreshed on account of its age.
  fake.Control({{"expires_in", 0}});
  auto r = Refresh(base::Context::Background(), t);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->access_token, t.access_token);
  EXPECT_EQ(r->refresh_token, t.refresh_token);
  EXPECT_EQ(r->expires_at, 0);
  // The client's credentials must be carried over into the refreshed token, or the next refresh
  // couldn't authenticate.
  EXPECT_EQ(r->client_secret, t.client_secret);

  Token none = t;
  none.refresh_token.clear();
  EXPECT_EQ(Refresh(base::Context::Background(), none).error().Message(), "no refresh token stored");
  none.token_url.clear();
  none.refresh_token = "x";
  EXPECT_EQ(Refresh(base::Context::Background(), none).error().Message(), "no token endpoint known");
}

// A token error is shown as its code, with the description behind it if there is one, even under
// status 200. Without a code the status is reported. An access token under status 500 is not
// accepted, and the text doesn't repeat it.
TEST(OAuthAgainstFake, TokenErrorTexts) {
  FakeOAuth fake;
  struct Case {
    Json reply;
    std::string want;
  } cases[] = {
      {{{"status", 400}, {"body", {{"error", "invalid_grant"}, {"error_description", "expired code"}}}},
       "invalid_grant: expired code"},
      {{{"status", 400}, {"body", {{"error", "invalid_grant"}}}}, "invalid_grant"},
      {{{"status", 200}, {"body", {{"error", "slow_down"}}}}, "slow_down"},
      {{{"status", 200}, {"body", {{"token_type", "bearer"}}}}, "token request failed: HTTP 200"},
      {{{"status", 500}, {"body", {{"access_token", "leaked"}}}}, "token request failed: HTTP 500"},
      {{{"status", 502}, {"body", "<html>"}}, "token endpoint returned unreadable body (HTTP 502)"},
  };
  for (const auto& c : cases) {
    fake.Control({{"token_error", c.reply}});
    auto t = ExchangeCode(base::Context::Background(), fake.Base() + "/token", Registration{"id"}, "r", "", "c", "v");
    ASSERT_FALSE(t) << c.want;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// tests/fakes/npm/oauth_sdk_peer.mjs: the official SDK's authorization server routes and a
// protected MCP server built on the SDK, with rotating refresh tokens and reuse detection.
class SDKPeer {
 public:
  // Both the installed SDK package and a node executable are needed; tests that use the peer skip
  // themselves when either is absent.
  static bool Available() {
    return fs::exists(SourceDir() / "tests/fakes/npm/node_modules/@modelcontextprotocol/sdk") &&
           procgroup::LookPath("node").has_value();
  }
  explicit SDKPeer(std::vector<std::string> args = {}) {
    fs::path script = SourceDir() / "tests/fakes/npm/oauth_sdk_peer.mjs";
    procgroup::Command cmd;
    cmd.path = "node";
    cmd.args = {script.string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.dir = script.parent_path().string();
    cmd.in = procgroup::Stdio::Pipe();
    cmd.out = procgroup::Stdio::Pipe();
    auto p = procgroup::Start(std::move(cmd));
    if (!p) throw std::runtime_error(p.error().Message());
    proc_ = *p;
    std::string line;
    auto ctx = base::WithTimeout(base::Context::Background(), 30s).first;
    while (line.find('\n') == std::string::npos) {
      auto chunk = procgroup::ReadSome(ctx, proc_.Stdout());
      if (!chunk || chunk->empty()) throw std::runtime_error("SDK peer printed no port: " + line);
      line += *chunk;
    }
    // The port follows ten leading characters. If the newline is at index 15, the substring takes
    // 15 - 10 = 5 characters, a five-digit port.
    base_ = "http://127.0.0.1:" + line.substr(10, line.find('\n') - 10);
  }
  ~SDKPeer() {
    proc_.CloseStdin();
    if (!proc_.Wait(base::WithTimeout(base::Context::Background(), 10s).first)) (void)proc_.Kill();
    (void)proc_.Wait();
  }
  const std::string& Base() const { return base_; }
  std::string MCP() const { return base_ + "/mcp"; }
  Json Stats() {
    auto r = net::Client{}.Get(base::Context::Background(), base_ + "/_stats");
    return Json::parse(*r->ReadAll());
  }
  // Makes the peer stop accepting the access tokens it issued, while refresh tokens go on working.
  void DropAccess() {
    auto r = net::Client{}.Post(base::Context::Background(), base_ + "/_drop-access", "application/json", "{}");
    ASSERT_TRUE(r);
    r->Close();
  }

 private:
  procgroup::Process proc_;
  std::string base_;
};

// The sign-in as the management API drives it, against the SDK peer: the challenge of the
// protected server, its resource metadata, the authorization server's metadata, registration,
// the browser step (the peer approves at once) and the code exchange.
base::Result<Token> SignInSDK(const std::string& server, const std::string& verifier_override = "") {
  // Failures are returned as errors and not recorded as test failures, so that a test can expect a
  // sign-in to be refused and check the reason.
  auto ctx = base::Context::Background();
  auto client = mcpclient::AttachHTTP(server, {}, nullptr);
  if (!client) return base::Fail(client.error());
  auto init = (*client)->Initialize(10s);
  (*client)->Close();
  // A handshake that succeeds is the failure here, since it leaves no challenge to start from.
  if (init) return base::Fail("the server did not ask for a sign-in");
  const auto* challenge = mcpclient::AsAuthChallenge(init.error());
  auto prm = FetchProtectedResourceMetadata(ctx, server, challenge ? challenge->WWWAuthenticate : "");
  if (!prm) return base::Fail(prm.error());
  auto md = FetchAuthServerMetadata(ctx, prm->authorization_servers.at(0));
  if (!md) return base::Fail(md.error());
  auto reg = RegisterClient(ctx, *md, kRedirect, "Tovrani");
  if (!reg) return base::Fail(reg.error());
  auto pkce = NewPKCE();
  net::Client browser;
  browser.transport = net::NewCurlTransport({.follow_redirects = false});
  auto resp =
      browser.Get(ctx, AuthorizeURL(*md, reg->client_id, kRedirect, prm->resource, prm->scopes_supported, *pkce));
  if (!resp) return base::Fail(resp.error());
  auto loc = net::ParseURL(resp->header.Get("Location"));
  resp->Close();
  if (resp->status != 302 || !loc) return base::Failf("authorize answered {}", resp->status);
  auto q = net::ParseQuery(loc->raw_query).values;
  EXPECT_EQ(q.Get("state"), pkce->State);
  return ExchangeCode(ctx, md->token_endpoint, *reg, kRedirect, prm->resource, q.Get("code"),
                      verifier_override.empty() ? pkce->Verifier : verifier_override);
}

TEST(OAuthAgainstSDK, SignInWithPKCEAndAPublicClient) {
  if (!SDKPeer::Available()) GTEST_SKIP() << "npm test peers not installed";
  SDKPeer peer;
  auto wrong = SignInSDK(peer.MCP(), std::string(86, 'x'));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("invalid_grant")) << wrong.error().Message();
  auto t = SignInSDK(peer.MCP());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(t->access_token.empty());
  EXPECT_FALSE(t->refresh_token.empty());
  // This peer registers a public client by default, so no secret is issued and PKCE alone protects
  // the exchange.
  EXPECT_TRUE(t->client_secret.empty());
  EXPECT_EQ(t->Header(), "Bearer " + t->access_token);
  EXPECT_EQ(t->scope, "mcp:tools");
  EXPECT_EQ(t->resource, peer.MCP());
  EXPECT_GT(t->expires_at, NowUnix());
}

// A server whose metadata names another server's resource would get a token for that other
// server sent to it; the sign-in stops at the metadata.
TEST(OAuthAgainstSDK, MetadataNamingAnotherResourceIsRefused) {
  if (!SDKPeer::Available()) GTEST_SKIP() << "npm test peers not installed";
  SDKPeer victim;
  // The second peer serves the first one's URL as the resource in its own metadata.
  SDKPeer hostile({"--resource-of", victim.MCP()});
  auto t = SignInSDK(hostile.MCP());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "the server's resource metadata names the resource \"" + victim.MCP() +
                                     "\", not this server's \"" + hostile.MCP() + "\"");
  EXPECT_TRUE(SignInSDK(victim.MCP() + "/")) << "a trailing slash names the same resource";
}

// The SDK's token endpoint reads a confidential client's secret from the form only.
TEST(OAuthAgainstSDK, ClientSecretPostIsKeptForExchangeAndRefresh) {
  if (!SDKPeer::Available()) GTEST_SKIP() << "npm test peers not installed";
  SDKPeer peer({"--register-post"});
  auto t = SignInSDK(peer.MCP());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(t->client_secret.empty());
  EXPECT_EQ(t->token_endpoint_auth_method, "client_secret_post");
  auto r = Refresh(base::Context::Background(), *t);
  ASSERT_TRUE(r) << r.error().Message();
  // With rotation the old refresh token is spent, so the returned Token has to replace the stored
  // one.
  EXPECT_NE(r->refresh_token, t->refresh_token);  // the peer rotates them
  EXPECT_EQ(r->token_endpoint_auth_method, "client_secret_post");
  EXPECT_EQ(peer.Stats()["refresh_grants"], 1);
}

// The token goes only to the resource it was issued for; expired, it is refreshed once however
// many requests find it so; refused by the server, it is refreshed once and the request repeated.
TEST(OAuthAgainstSDK, TokenBoundToItsResourceAndRefreshedOneAtATime) {
  if (!SDKPeer::Available()) GTEST_SKIP() << "npm test peers not installed";
  SDKPeer peer;
  TempDir d;
  auto store = std::make_shared<Store>(d.Path() / "mcp_oauth.json", d.Path() / "secret.key");
  auto signed_in = SignInSDK(peer.MCP());
  ASSERT_TRUE(signed_in) << signed_in.error().Message();
  Token t = *signed_in;
  ASSERT_TRUE(store->Put("remote", t));
  auto token = TokenFunc(store);
  // The service id "mcp-remote" maps to the store entry "remote", and a trailing slash on the URL
  // doesn't break the match with the token's resource.
  EXPECT_EQ(token("mcp-remote", peer.MCP() + "/", ""), t.Header());
  EXPECT_EQ(token("mcp-remote", "http://127.0.0.1:1/mcp", ""), "") << "another host under the same name";

  t.expires_at = NowUnix() - 10;
  ASSERT_TRUE(store->Put("remote", t));
  std::vector<std::string> got(8);
  {
    // The threads join at the end of this block, so the counters and results are read after every
    // request is done. The vector has its full size beforehand, and each thread writes only its
    // own element.
    std::vector<std::jthread> requests;
    for (auto& g : got) requests.emplace_back([&] { g = token("mcp-remote", peer.MCP(), ""); });
  }
  Json stats = peer.Stats();
  // Eight callers find the same expired token, yet one refresh is granted and all return the
  // stored result. A second refresh with the old token would show up in reuse_detected.
  EXPECT_EQ(stats["refresh_grants"], 1);
  EXPECT_EQ(stats["reuse_detected"], 0);
  auto [stored, found] = store->Get("remote");
  ASSERT_TRUE(found);
  EXPECT_FALSE(stored.Expired());
  for (const auto& g : got) EXPECT_EQ(g, stored.Header());

  // The engine's path: a remote service whose stored token the server stops accepting.
  auto reg = std::make_shared<registry::Registry>();
  supervisor::Supervisor sup;
  sup.Reg = reg;
  sup.Bus = bus::Bus::New("");
  sup.Token = token;
  // Returns at once, so the supervisor's pauses cost the test no time.
  sup.Sleep = [](std::stop_token, supervisor::Duration) { return false; };
  registry::ServiceSpec spec;
  spec.ID = "mcp-remote";
  spec.Kind = "mcp_http";
  spec.URL = peer.MCP();
  spec.Enabled = true;
  spec.OAuth = true;
  reg->Register(spec);
  sup.Start("mcp-remote");
  // Polls for at most 1500 × 20 ms = 30 s.
  for (int i = 0; i < 1500 && reg->Get("mcp-remote")->Status != "running"; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(reg->Get("mcp-remote")->Status, "running") << reg->Get("mcp-remote")->Error;
  // The stored token still looks valid by its expiry, so only the server's refusal can set off the
  // refresh.
  peer.DropAccess();
  authz::Subject anyone;
  auto out = sup.CallToolFor(base::Context::Background(), "whoami", Json::object(), anyone);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_TRUE(out.Text.starts_with("signed in as ")) << out.Text;
  // One grant from the eight threads and one from this call.
  EXPECT_EQ(peer.Stats()["refresh_grants"], 2);
  EXPECT_NE(store->Get("remote").first.access_token, stored.access_token);
  sup.StopAll();
}

// The engine's path: the supervisor asks the token function before every remote request.
TEST(OAuthAgainstFake, SupervisorNeedsAuthThenRunsWithBearerAndRefreshesOnce) {
  FakeOAuth fake;
  TempDir d;
  auto store = std::make_shared<Store>(d.Path() / "mcp_oauth.json", d.Path() / "secret.key");
  auto reg = std::make_shared<registry::Registry>();
  supervisor::Supervisor sup;
  sup.Reg = reg;
  sup.Bus = bus::Bus::New("");
  sup.Token = TokenFunc(store);
  sup.Sleep = [](std::stop_token, supervisor::Duration) { return false; };
  registry::ServiceSpec spec;
  spec.ID = "mcp-remote";
  spec.Kind = "mcp_http";
  spec.URL = fake.Base() + "/mcp";
  spec.Enabled = true;
  spec.OAuth = true;
  reg->Register(spec);

  auto status_is = [&](const std::string& want) {
    for (int i = 0; i < 1500; ++i) {
      if (reg->Get("mcp-remote")->Status == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // The store is still empty, so the request goes out without a token and the server's refusal has
  // to surface as needs_auth, not as an ordinary error.
  sup.Start("mcp-remote");
  ASSERT_TRUE(status_is("needs_auth")) << reg->Get("mcp-remote")->Status;

  // Signed in with a token inside its last minute: the first request refreshes it, once.
  Token t = SignIn(fake);
  // 30 s left lies within the 60 s margin, so the token counts as expired here although its
  // lifetime isn't over.
  t.expires_at = NowUnix() + 30;
  ASSERT_TRUE(store->Put("remote", t));
  // The refreshed token must last well beyond the margin; otherwise the next request would refresh
  // again and the count of one would not hold.
  fake.Control({{"expires_in", 3600}});
  // The log so far holds the refused requests from before the sign-in. Its length marks where the
  // checks below begin.
  Json before = fake.Log();
  sup.Stop("mcp-remote");
  sup.Start("mcp-remote");
  ASSERT_TRUE(status_is("running")) << reg->Get("mcp-remote")->Status << " " << reg->Get("mcp-remote")->Error;
  EXPECT_EQ(reg->Get("mcp-remote")->ToolsView().at(0).Name, "whoami");
  authz::Subject anyone;
  auto out = sup.CallToolFor(base::Context::Background(), "whoami", Json::object(), anyone);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Text, "signed in");

  Json log = fake.Log();
  EXPECT_EQ(log["refresh_grants"], 1);
  auto [stored, found] = store->Get("remote");
  ASSERT_TRUE(found);
  EXPECT_NE(stored.access_token, t.access_token);
  // This fake keeps the refresh token the same, unlike the SDK peer.
  EXPECT_EQ(stored.refresh_token, t.refresh_token);
  EXPECT_FALSE(stored.Expired());
  std::size_t mcp_requests = 0;
  for (std::size_t i = before["log"].size(); i < log["log"].size(); ++i) {
    const Json& e = log["log"][i];
    if (e["path"] != "/mcp") continue;
    ++mcp_requests;
    // Every request to /mcp since the restart must carry the new token, which shows that the
    // refresh came before the first of them.
    EXPECT_EQ(e["authorization"], "Bearer " + stored.access_token);
  }
  // Guards against the loop passing because it found nothing to check.
  EXPECT_GE(mcp_requests, 3u);
  sup.StopAll();
}

}  // namespace
}  // namespace tovrani::mcpauth
