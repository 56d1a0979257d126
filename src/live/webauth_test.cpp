/*
 * Tests the sign-in, two-factor, first-run setup, install and request-origin rules of the web
 * server by sending real HTTP requests to it on a loopback port. A test writes the settings or
 * stub programs it needs, calls Start, sends requests through Do, then reads the settings file
 * back through a separate store to see what was saved. The temporary folder, the environment and
 * the model address are shared by the fixture's helpers, and Start copies the last two into the
 * server, so a new model address needs another Start. Background jobs are watched by polling,
 * either in the server's own job table or over HTTP. A few tests skip HTTP and call setup helpers
 * directly.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/crypto.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "configmigrate/configmigrate.hpp"
#include "fakes/test_support.hpp"
#include "live/live.hpp"
#include "live/routes.hpp"
#include "live/setup.hpp"
#include "live/test_util.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "security/mfa/mfa.hpp"

namespace tovrani::live {

namespace {

namespace fs = std::filesystem;

using testing::Reply;

// A file that can't be opened gives an empty string, the same as an empty file, so a test that
// must tell them apart has to check that the file exists. Binary mode keeps the bytes as they are
// on disk.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A web server over a real settings file in a temporary data folder and home, with a PATH of
// stub programs only, all named by the server's own variables.
class WebAuthTest : public ::testing::Test {
 protected:
  // Runs before the test body, so a test can save settings and write stub programs before it calls
  // Start.
  void SetUp() override {
    fs::create_directories(data());
    fs::create_directories(home());
    fs::create_directories(bin());
  }
  // The order matters: requests stop first, then the listener goes, then the application state its
  // handler uses. A test that never called Start has no server, hence the null check.
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    web_ = {};  // joins the server's tasks (a project re-index)
  }
  std::string data() const { return dir_.path() + "/data"; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string bin() const { return dir_.path() + "/bin"; }
  // The settings file the server reads and writes.
  auth::Store Settings() const { return auth::Store::FromVars(env_); }

  // Builds the application from the present env_ and model_url_, then puts a listener in front of
  // it. The ASSERT lines return from this helper only; the calling test goes on after a failure
  // here.
  void Start() {
    Deps cfg;
    // This is the address the setup routes report, not the one the socket binds. Connect links
    // therefore carry the fixed port 9000, while requests go to the free port chosen by Listen
    // below.
    cfg.addr = "127.0.0.1:9000";
    cfg.engine_addr = std::string();
    cfg.model_url = model_url_;
    // Replaces the model download: the job finishes at once with an empty detail, which the
    // install test later sees as "done".
    cfg.ollama_pull = [](const base::Context&, ModelJobs& jobs, const std::shared_ptr<ModelJob>& job,
                         const std::string&) { jobs.FinishJob(job, ""); };
    cfg.env = env_;
    cfg.probes = false;
    // The lambda owns its own store and loads at each call, so it does not hand out settings
    // frozen at the time of Start.
    cfg.load_settings = [store = Settings()] { return store.Load(); };
    auto web = Build(std::move(cfg));
    ASSERT_TRUE(web) << web.error().Message();
    // Kept beside the listener so that tests can reach the job table, the project folder and the
    // route table without going through HTTP.
    web_ = *web;
    server_ = std::make_unique<net::Server>(web->handler);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(server_->Start());
  }

  // A copy of a job of the server's table, if it has one of that id.
  std::optional<ModelJob> Job(const std::string& id) {
    auto j = web_.server->model_jobs.FindJob(id);
    if (!j) return std::nullopt;
    return web_.server->model_jobs.Snapshot(j);
  }

  Reply Do(const std::string& method, const std::string& path, std::string body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return testing::Send(server_->Addr(), method, path, std::move(body), headers);
  }

  // Computes the time-based code an authenticator app would show: the count of 30-second steps
  // since the epoch, run through HOTP. At 1000000 seconds the step is 33333, and an offset of -1
  // gives the code of step 33332. The secret must be valid Base32, since the decoded result is
  // used unchecked.
  static std::string CodeFor(const std::string& secret, int64_t step_offset = 0) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return security::mfa::hotp(*base::Base32Decode(secret), static_cast<uint64_t>(now / 30 + step_offset));
  }

  // Must stay above env_, whose initializer calls data(), home() and bin(), all of which read this
  // folder. Members are built in the order they are declared.
  tovrani::testing::TempDir dir_;  // background jobs may still log into it while it goes
  base::env::Vars env_ = base::env::Vars::Fixed({{"TOVRANI_DATA_DIR", data()},
                                                 {"HOME", home()},
                                                 {"PATH", bin()},
                                                 {"TOVRANI_SECRET_KEY_FILE", dir_.path() + "/secret.key"}});
  // Declared before model_url_, which takes its starting value from it.
  tovrani::testing::RefusedPort no_model_;  // the model runtime's address: nothing answers there
  std::unique_ptr<net::Server> server_;
  Web web_;
  // The setup routes find no model server unless a test names one.
  std::string model_url_ = no_model_.URL();
};

TEST_F(WebAuthTest, SignInCookieLogoutAndRateLimit) {
  // The stored code has the "zelvo_" prefix and the sign-in further down leaves it out, so both
  // spellings must count as the same code.
  ASSERT_TRUE(Settings().SaveFields({{"api_token", "zelvo_abc123"}, {"setup_completed_at", 1}}));
  Start();
  EXPECT_EQ(Do("GET", "/api/browser-session").status, 405);
  EXPECT_EQ(Do("POST", "/api/browser-session", "[1]").status, 400);
  auto wrong = Do("POST", "/api/browser-session", R"({"token":"nope","code":"123456"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"unauthorized","message":"Invalid token"})");

  // The spaces around the code must be trimmed, and the missing prefix must not matter.
  auto ok = Do("POST", "/api/browser-session", R"({"token":"  abc123 "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string cookie = ok.header.Get("Set-Cookie");
  std::smatch m;
  // An assertion rather than an expectation, because the captured value is used below. The 43
  // characters are what 32 bytes take in unpadded URL-safe Base64, and 1209600 seconds are 14
  // days. The match points into the cookie string, so that string has to outlive it.
  ASSERT_TRUE(std::regex_match(
      cookie, m,
      std::regex("^tovrani_session=([A-Za-z0-9_-]{43}); Path=/; Max-Age=1209600; HttpOnly; SameSite=Strict$")))
      << cookie;
  struct stat st {};
  ASSERT_EQ(::stat((data() + "/security/browser_sessions.json").c_str(), &st), 0);
  // The mask drops the file-type bits that stat also returns, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A browser sends back just the name and value, without the attributes, so the header is put
  // together from the captured value.
  const std::string jar = "tovrani_session=" + m[1].str();
  EXPECT_EQ(Do("GET", "/api/mfa/local/status", "", {{"Cookie", jar}}).status, 200);
  EXPECT_EQ(Do("GET", "/api/mfa/local/status").status, 401);

  auto out = Do("POST", "/api/browser-session/logout", "", {{"Cookie", jar}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Json(), nlohmann::json({{"ok", true}}));
  EXPECT_NE(out.header.Get("Set-Cookie").find("tovrani_session=; Path=/; Max-Age=0"), std::string::npos);
  // The old cookie is sent again on purpose: logout has to end the session on the server, not
  // merely ask the browser to drop its copy.
  EXPECT_EQ(Do("GET", "/api/mfa/local/status", "", {{"Cookie", jar}}).status, 401);

  // Five sign-in requests were spent above; eight a minute pass, the ninth is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Do("POST", "/api/browser-session", R"({"token":"x"})").status, 401);
  // The five are the GET, the array body, the wrong token, the good sign-in and the logout, so
  // refused requests count as well. With the three in the loop that makes eight, and this one is
  // the ninth. A request to these routes added above would shift the count.
  EXPECT_EQ(Do("POST", "/api/browser-session", R"({"token":"x"})").status, 429);
}

TEST_F(WebAuthTest, TwoFactorEnrollConfirmEnforceDisable) {
  ASSERT_TRUE(Settings().SaveFields({{"api_token", "code-1"}}));
  Start();
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer code-1"}};
  // Sent before any enrollment, so there is no pending secret to check a code against.
  auto none = Do("POST", "/api/mfa/local/confirm", R"({"code":"000000"})", auth);
  EXPECT_EQ(none.Json()["message"], "No pending MFA enrollment — call enroll first.");
  EXPECT_EQ(Do("POST", "/api/mfa/local/confirm", "nope", auth).status, 400);
  EXPECT_EQ(Do("GET", "/api/mfa/local/enroll", "", auth).status, 405);

  auto enroll = Do("POST", "/api/mfa/local/enroll", "", auth).Json();
  const std::string secret = enroll["secret"];
  // 32 Base32 characters carry 160 bits, a 20-byte secret.
  EXPECT_TRUE(std::regex_match(secret, std::regex("^[A-Z2-7]{32}$")));
  EXPECT_EQ(enroll["otpauth_uri"],
            "otpauth://totp/Tovrani:this%20device?algorithm=SHA1&digits=6&issuer=Tovrani&period=30&secret=" + secret);
  EXPECT_EQ(Do("GET", "/api/mfa/local/status", "", auth).Json(),
            nlohmann::json({{"enabled", false}, {"pending", true}}));

  // A code that isn't a number can't match by luck, which a made-up six-digit one could.
  auto bad = Do("POST", "/api/mfa/local/confirm", R"({"code":"not-it"})", auth).Json();
  EXPECT_EQ(bad["message"], "That code didn't match — check your authenticator app and try again.");
  auto good = Do("POST", "/api/mfa/local/confirm", nlohmann::json{{"code", CodeFor(secret)}}.dump(), auth);
  EXPECT_EQ(good.Json(), nlohmann::json({{"ok", true}}));
  // Confirming moves the secret from the pending field to the active one; both are read from the
  // file to show that the move was saved.
  EXPECT_EQ(Settings().Load().mfa_secret, secret);
  EXPECT_EQ(Settings().Load().mfa_secret_pending, "");

  // Not enforced yet: disable has nothing to do, sign-in asks for no code.
  EXPECT_EQ(Do("POST", "/api/mfa/local/disable", R"({"code":""})", auth).Json(),
            nlohmann::json({{"ok", true}, {"already", true}}));
  EXPECT_EQ(Do("POST", "/api/browser-session", R"({"token":"code-1"})").status, 200);

  // Set while the server is running. The server got its copy of env_ in Start, so the next request
  // depends on the copies sharing this change and on the variable being looked up again.
  env_.Set("TOVRANI_MFA_FORCE", "1");
  auto need = Do("POST", "/api/browser-session", R"({"token":"code-1"})");
  EXPECT_EQ(need.status, 401);
  EXPECT_EQ(need.body, R"({"error":"mfa_required","message":"Enter the 6-digit code from your authenticator app."})");
  // A valid code does not make up for a bad token, and the answer is the plain "unauthorized"
  // rather than one about the code.
  auto wrong_token =
      Do("POST", "/api/browser-session", nlohmann::json{{"token", "x"}, {"code", CodeFor(secret)}}.dump());
  EXPECT_EQ(wrong_token.Json()["error"], "unauthorized");
  // The code of the step before the current one is accepted, which allows for a slow typist or a
  // clock slightly behind.
  auto with_code =
      Do("POST", "/api/browser-session", nlohmann::json{{"token", "code-1"}, {"code", CodeFor(secret, -1)}}.dump());
  EXPECT_EQ(with_code.status, 200);

  EXPECT_EQ(Do("POST", "/api/mfa/local/disable", R"({"code":"000000x"})", auth).Json()["message"],
            "That code didn't match.");
  EXPECT_EQ(Do("POST", "/api/mfa/local/disable", nlohmann::json{{"code", CodeFor(secret)}}.dump(), auth).Json(),
            nlohmann::json({{"ok", true}}));
  EXPECT_EQ(Settings().Load().mfa_secret, "");
  // Cancelling when nothing is pending still succeeds, so a page may call it without checking
  // first.
  EXPECT_EQ(Do("POST", "/api/mfa/local/cancel", "", auth).Json(), nlohmann::json({{"ok", true}}));
}

TEST_F(WebAuthTest, FirstRunCompletionCreatesTheCodeOnce) {
  Start();
  // Before the code exists every request is admitted, so the page counts as signed in.
  EXPECT_EQ(Do("GET", "/api/setup/status").body, "{\"needs_setup\":true,\"signed_in\":true}\n");
  EXPECT_EQ(Do("POST", "/api/setup/status").status, 405);
  auto done = Do("POST", "/api/setup/complete", "{}");
  ASSERT_EQ(done.status, 200);
  auto j = done.Json();
  const std::string token = j["token"];
  // 48 hex digits are 24 bytes.
  EXPECT_TRUE(std::regex_match(token, std::regex("^zelvo_[0-9a-f]{48}$"))) << token;
  EXPECT_EQ(j["method"], "localhost");
  EXPECT_EQ(j["primary_host"], "127.0.0.1");
  EXPECT_EQ(j["port"], 9000);
  // The colon between host and port is percent-encoded as %3A because the address is a query
  // value. Port 9000 comes from the configured address, not from the socket under test.
  EXPECT_EQ(j["connect_url"], "zelvo://connect?server=127.0.0.1%3A9000&token=" + token);
  EXPECT_EQ(done.body, R"({"ok":true,"method":"localhost","primary_host":"127.0.0.1","port":9000,)"
                       R"("connect_url":"zelvo://connect?server=127.0.0.1%3A9000\u0026token=)" +
                           token + R"(","token":")" + token + "\"}\n");
  EXPECT_EQ(Settings().Load().api_token, token);
  EXPECT_GT(Settings().Load().setup_completed_at, 0);
  EXPECT_EQ(Settings().LoadRawField("config_schema_version"), std::to_string(configmigrate::kCurrentSchema));
  EXPECT_EQ(Do("GET", "/api/setup/status").Json()["needs_setup"], false);
  // Once it exists, the status tells a page without it to ask for it.
  EXPECT_EQ(Do("GET", "/api/setup/status").Json()["signed_in"], false);
  EXPECT_EQ(Do("GET", "/api/setup/status", "", {{"Authorization", "Bearer " + token}}).Json()["signed_in"], true);

  // The setup routes were open until the code existed; now, without it, they must answer 401 with
  // the fixed locked body.
  for (const char* path : {"/api/setup/network", "/api/setup/detect", "/api/setup/install/status"}) {
    auto locked = Do("GET", path);
    EXPECT_EQ(locked.status, 401) << path;
    EXPECT_EQ(locked.body, std::string(kSetupLockedBody)) << path;
  }
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  // A second completion is sent with other choices in its body. It must not return the code, make
  // a new one or change the saved mode and embedder.
  auto again =
      Do("POST", "/api/setup/complete", R"({"network_mode":"LAN","lumaweb_embed_runtime":"llama.cpp"})", auth).Json();
  EXPECT_FALSE(again.contains("token"));
  EXPECT_EQ(again["connect_url"], "zelvo://connect?server=127.0.0.1%3A9000&token=");
  EXPECT_EQ(Settings().Load().api_token, token);
  EXPECT_EQ(Settings().Load().network_mode, "localhost");
  EXPECT_EQ(Settings().Load().lumaweb_embed_runtime, "managed");
  auto net = Do("GET", "/api/setup/network", "", auth).Json();
  EXPECT_EQ(net["tailscale_installed"], false);
  EXPECT_EQ(net["method"], "lan");
  // The network report also has a connect link, which must not carry the access code.
  EXPECT_EQ(net["connect_url"].get<std::string>().find("zelvo_"), std::string::npos);
}

// The page itself names how it starts, as the status would answer the same request, so a
// signed-in browser opens its engine socket without asking first; no cache keeps it for another.
TEST_F(WebAuthTest, ThePageNamesHowItStarts) {
  Start();
  // Fetches the page and returns the word in its data-start attribute, or an empty string if the
  // attribute isn't found. The header checks run on each call, so they cover the page in all its
  // starting states.
  auto start = [&](const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto page = Do("GET", "/", "", headers);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, std::regex("<html data-start=\"([a-z]+)\"[^>]*>"))) << page.body;
    EXPECT_NE(page.body.find("<div id=\"app\">"), std::string::npos);
    return m.size() > 1 ? m[1].str() : std::string();
  };
  EXPECT_EQ(start(), "setup");
  auto done = Do("POST", "/api/setup/complete", "{}");
  ASSERT_EQ(done.status, 200);
  const std::string token = done.Json()["token"];
  // The three states follow from the code: "setup" while none exists, "pair" when one exists but
  // the request lacks it, "app" when the request proves it.
  EXPECT_EQ(start(), "pair");
  EXPECT_EQ(start({{"Authorization", "Bearer wrong"}}), "pair");
  EXPECT_EQ(start({{"Authorization", "Bearer " + token}}), "app");
  auto session = Do("POST", "/api/browser-session", nlohmann::json{{"token", token}}.dump());
  ASSERT_EQ(session.status, 200);
  const std::string set = session.header.Get("Set-Cookie");
  // Cuts the Set-Cookie value at its first semicolon, leaving the name=value pair a browser would
  // send.
  EXPECT_EQ(start({{"Cookie", set.substr(0, set.find(';'))}}), "app");
  // A HEAD has no body, and every other path is served from the files as before.
  auto head = Do("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto icon = Do("GET", "/brand/app-icon.svg");
  EXPECT_EQ(icon.status, 200);
  // The no-store rule belongs to the page alone; a static file carries no Cache-Control header.
  EXPECT_EQ(icon.header.Get("Cache-Control"), "");
  EXPECT_EQ(Do("GET", "/no-such-file").status, 404);
}

TEST_F(WebAuthTest, TailnetCompletionRecordsTheAddress) {
  // The stub answers two command lines and fails on others. The DNS name ends in a dot, as fully
  // qualified names do, and the report is expected without it.
  tovrani::testing::WriteExecutable(bin(), "tailscale", R"(#!/bin/sh
case "$*" in
  "ip -4") echo 100.64.0.5 ;;
  "status --json") echo '{"Self":{"DNSName":"box.tail.ts.net."}}' ;;
  *) exit 1 ;;
esac
)");
  Start();
  // Mode and switch are given with odd case and spaces to show that they are normalised: "
  // Tailscale " is saved as "tailscale" and "OFF" as "off".
  auto done = Do("POST", "/api/setup/complete", R"({"network_mode":" Tailscale ","lumaweb_embed_auto":"OFF"})");
  auto j = done.Json();
  const std::string token = j["token"];
  // "ok", the tailnet report in its own order (the LAN address is this machine's), the new code.
  EXPECT_TRUE(done.body.starts_with(R"({"ok":true,"method":"tailscale","primary_host":"100.64.0.5",)"
                                    R"("tailscale_ip":"100.64.0.5","tailscale_hostname":"box.tail.ts.net","lan_ip":")"))
      << done.body;
  EXPECT_TRUE(
      done.body.ends_with(R"(","port":9000,"connect_url":"zelvo://connect?server=100.64.0.5%3A9000\u0026token=)" +
                          token + R"(","token":")" + token + "\"}\n"))
      << done.body;
  EXPECT_EQ(j["method"], "tailscale");
  EXPECT_EQ(j["primary_host"], "100.64.0.5");
  EXPECT_EQ(j["tailscale_hostname"], "box.tail.ts.net");
  EXPECT_EQ(j["connect_url"], "zelvo://connect?server=100.64.0.5%3A9000&token=" + token);
  const auth::Creds saved = Settings().Load();
  EXPECT_EQ(saved.network_mode, "tailscale");
  EXPECT_EQ(saved.tailscale_ip, "100.64.0.5");
  EXPECT_EQ(saved.lumaweb_embed_auto, "off");
  // The mode chosen applies at the next start: this server bound loopback, so its owner stays in.
  EXPECT_EQ(Do("GET", "/api/setup/network", "", {{"Authorization", "Bearer " + token}}).status, 200);
}

TEST_F(WebAuthTest, EmbedderReportAndGPURepair) {
  // Stands in for a running Ollama that has no models installed; answering the tag list is enough
  // to be counted as present.
  net::Server ollama([](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/api/tags") (void)w.Write(R"({"models":[]})");
  });
  ASSERT_TRUE(ollama.Listen("127.0.0.1:0"));
  ASSERT_TRUE(ollama.Start());
  ASSERT_TRUE(Settings().SaveFields({{"api_token", "c"}}));
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer c"}};
  Start();
  struct Case {
    std::string url;
    bool present;
    std::string recommended;
  } cases[] = {{model_url_, false, "managed"}, {"http://" + ollama.Addr(), true, "ollama"}};
  for (const auto& c : cases) {
    // Start copies the model address into the server's configuration, so each case stops the
    // running server and builds a new one.
    server_->Stop();
    model_url_ = c.url;
    Start();
    auto j = Do("GET", "/api/setup/embedder", "", bearer).Json();
    EXPECT_EQ(j["ollama_present"], c.present) << c.url;
    EXPECT_EQ(j["ollama_url"], c.url);
    EXPECT_EQ(j["recommended"], c.recommended);
    EXPECT_EQ(j["model"], "all-minilm (22M, ~46MB) — CPU-fast default; swap any stronger embedder later in Settings");
    EXPECT_EQ(j["llamacpp"]["pinned_tag"], "b10106");
    EXPECT_TRUE(j["llamacpp"].contains("model_present"));
  }
  ollama.Stop();
  auto get = Do("GET", "/api/setup/gpu-access/fix", "", bearer);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST only\n");
  auto fix = Do("POST", "/api/setup/gpu-access/fix", "", bearer);
  // Whether the repair works depends on the machine running the test, so the check is that status
  // and body agree: 200 when "ok" is true, 409 otherwise.
  EXPECT_EQ(fix.status, fix.Json()["ok"] == true ? 200 : 409);
  EXPECT_EQ(Do("POST", "/api/setup/gpu-access/fix").status, 401);
}

TEST_F(WebAuthTest, ProjectScaffoldKeepsExistingFiles) {
  Start();
  fs::create_directories(home() + "/.planning");
  // Written before the request so that the scaffold meets a file of the user's own, which must
  // come through unchanged.
  std::ofstream(home() + "/.planning/last_done.md") << "mine";
  // The path is trimmed and "~" is expanded from the HOME variable in env_, which is the test's
  // folder and not the real home.
  auto r = Do("POST", "/api/setup/project", R"({"project_dir":" ~ "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["project_dir"], home());
  EXPECT_EQ(ReadAll(home() + "/.planning/project_context.md"), "# My Project\nDescribe stack here.\n");
  EXPECT_EQ(ReadAll(home() + "/.planning/trello_board.csv"),
            "id,title,status,priority,description\n1,Example task,todo,1,Replace this\n");
  EXPECT_EQ(ReadAll(home() + "/.planning/last_done.md"), "mine");
  EXPECT_TRUE(fs::is_regular_file(home() + "/.planning/session_log.md"));
  EXPECT_EQ(Settings().Load().project_dir, home());
  // The running server takes up the new folder at once, besides saving it.
  EXPECT_EQ(web_.server->ProjectDir(), home());
  // The wizard's first save makes the settings file in the schema this version reads.
  EXPECT_EQ(Settings().LoadRawField("config_schema_version"), std::to_string(configmigrate::kCurrentSchema));

  std::ofstream(home() + "/file.txt") << "x";
  auto file = Do("POST", "/api/setup/project", R"({"project_dir":"~/file.txt"})");
  EXPECT_EQ(file.status, 400);
  EXPECT_NE(file.Json()["message"].get<std::string>().find("is not a directory"), std::string::npos);
  EXPECT_EQ(Do("POST", "/api/setup/project", "{").status, 400);
}

TEST_F(WebAuthTest, InstallChoosesTheDefaultModel) {
  Start();
  // The rows run in order against one server, each overwriting the choice before. Blank model
  // names are dropped, a named local model is chosen first, and Claude comes before Codex when
  // both are enabled.
  struct Case {
    std::string body;
    std::size_t jobs;
    std::string provider, model;
  } cases[] = {
      {R"({"ollama_models":["  ","qwen3:4b"]})", 1, "local", "qwen3:4b"},
      {R"({"ollama_models":[],"enable_claude":true,"enable_codex":true})", 0, "claude_code", "claude-cli"},
      {R"({"ollama_models":[" "],"enable_codex":true})", 0, "openai_codex", "codex-cli"},
  };
  std::string pulled;  // the job the first case starts
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/setup/install", c.body).Json();
    EXPECT_EQ(r["ok"], true);
    if (pulled.empty() && r["jobs"].is_array() && !r["jobs"].empty()) pulled = r["jobs"][0]["job_id"];
    // With nothing to download the list may be null instead of an empty array, and both count as
    // zero jobs.
    EXPECT_EQ(r["jobs"].is_null() ? 0u : r["jobs"].size(), c.jobs) << c.body;
    EXPECT_EQ(Settings().Load().model_name, c.model) << c.body;
    // The raw field is JSON text, so a string value still has its quotes.
    EXPECT_EQ(*Settings().LoadRawField("provider"), "\"" + c.provider + "\"");
    EXPECT_EQ(Settings().LoadRawField("config_schema_version"), std::to_string(configmigrate::kCurrentSchema));
  }
  EXPECT_EQ(Do("POST", "/api/setup/install", R"({"ollama_models":"x"})").status, 400);
  // The table is the models routes' too, so other jobs may be listed: this one is found by its id.
  ASSERT_FALSE(pulled.empty());
  EXPECT_TRUE(tovrani::testing::Eventually([&] {
    auto jobs = Do("GET", "/api/setup/install/status").Json()["jobs"];
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const auto& j) { return j["id"] == pulled && j["status"] == "done"; });
  }));
  const std::string listed = Do("GET", "/api/setup/install/status").body;
  // Matches the raw text to fix the order of the keys as well. The start time is the one part that
  // varies, so it is matched as digits.
  EXPECT_TRUE(std::regex_search(
      listed,
      std::regex(
          R"(\{"id":")" + pulled +
          R"(","kind":"ollama-pull","target":"qwen3:4b","status":"done","detail":"","progress":1,"started":[0-9]+\})")))
      << listed;
}

TEST_F(WebAuthTest, InstallRuntimeTableAndLlamaBuild) {
  Start();
  auto ollama = Do("POST", "/api/setup/install/runtime", R"({"runtime":" ollama "})").Json();
  EXPECT_EQ(ollama["error"], "manual_install_required");
  EXPECT_EQ(Do("POST", "/api/setup/install/runtime", R"({"runtime":"docker"})").Json()["message"],
            "Supported: llamacpp, gitbash.");
  // The portable Git Bash is a Windows install: here each of its names is refused, nothing starts.
  for (const char* name : {"gitbash", "bash", "portable-git"}) {
    auto git = Do("POST", "/api/setup/install/runtime", std::string(R"({"runtime":")") + name + "\"}").Json();
    EXPECT_EQ(git["ok"], false) << name;
    EXPECT_EQ(git["error"], "unknown_runtime") << name;
  }

  // Polls until the job leaves "running" and returns that last snapshot. The id must belong to a
  // job in the table, since the result is used without a check.
  auto wait_job = [&](const std::string& id) {
    std::optional<ModelJob> j;
    EXPECT_TRUE(tovrani::testing::Eventually([&] {
      j = Job(id);
      return j && j->status != "running";
    }));
    return *j;
  };
  // git present, cmake missing.
  tovrani::testing::WriteExecutable(bin(), "git", "#!/bin/sh\necho \"$*\" >> " + dir_.path() + "/git_calls\n");
  // The request is accepted even though cmake is missing; the failure shows up in the job's status
  // and detail. PATH names just the stub folder, so a cmake installed on the machine isn't found.
  auto first = Do("POST", "/api/setup/install/runtime", R"({"runtime":"LLAMA.CPP"})").Json();
  auto failed = wait_job(first["job_id"]);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(
      failed.detail,
      "cmake is required to build llama.cpp and was not found on PATH. Install it and run this step again, or use "
      "Ollama instead");

  // Stub git clones into an empty folder; stub cmake "builds" the program.
  tovrani::testing::WriteExecutable(
      bin(), "git",
      "#!/bin/sh\necho \"$*\" >> " + dir_.path() +
          "/git_calls\n"
          "if [ \"$1\" = clone ]; then for a; do last=$a; done; /bin/mkdir -p \"$last\"; fi\n");
  // The configuring call does nothing and succeeds; the "--build" call writes a file as the
  // program. Its path is relative, so it lands in the checkout only if the build runs there. The
  // stubs name /bin/mkdir in full because PATH holds no system programs.
  tovrani::testing::WriteExecutable(
      bin(), "cmake",
      "#!/bin/sh\nif [ \"$1\" = --build ]; then /bin/mkdir -p build/bin && echo bin > build/bin/llama-server; fi\n");
  auto ok = wait_job(Do("POST", "/api/setup/install/runtime", R"({"runtime":"llamacpp"})").Json()["job_id"]);
  const std::string target = home() + "/.local/bin/llama-server";
  EXPECT_EQ(ok.status, "done") << ok.detail;
  EXPECT_EQ(ok.detail, "Installed llama-server → " + target);
  // The content is what the cmake stub echoed, so the installed file is the one the build step
  // made.
  EXPECT_EQ(ReadAll(target), "bin\n");
  EXPECT_NE(
      ReadAll(dir_.path() + "/git_calls").find("clone --depth 1 --branch b10106 https://github.com/ggml-org/llama.cpp"),
      std::string::npos);

  // A failing step ends the job with its label and the last 25 lines of output.
  tovrani::testing::WriteExecutable(bin(), "cmake",
                                    "#!/bin/sh\ni=0; while [ $i -lt 40 ]; do echo line$i; i=$((i+1)); done; exit 3\n");
  auto broken = wait_job(Do("POST", "/api/setup/install/runtime", R"({"runtime":"llama-server"})").Json()["job_id"]);
  EXPECT_EQ(broken.status, "error");
  EXPECT_TRUE(broken.detail.starts_with("Configuring build (-DCMAKE_BUILD_TYPE=Release")) << broken.detail;
  // The stub prints line0 to line39, 40 lines in all. Keeping the last 25 leaves line15 to line39,
  // so line15 must follow directly after the exit status.
  EXPECT_NE(broken.detail.find("exit status 3\nline15\n"), std::string::npos) << broken.detail;
  EXPECT_TRUE(broken.detail.ends_with("line39"));
  // The existing checkout is moved to the pinned tag, never pulled.
  EXPECT_NE(ReadAll(dir_.path() + "/git_calls").find("fetch --quiet --depth 1 origin tag b10106"), std::string::npos);
}

TEST_F(WebAuthTest, OneLlamaBuildAtATime) {
  Start();
  const std::string go = dir_.path() + "/go";
  // git waits for the test's word, so the first build is still running when the second asks.
  tovrani::testing::WriteExecutable(bin(), "git",
                                    "#!/bin/sh\nwhile [ ! -e " + go + " ]; do /bin/sleep 0.02; done\nexit 1\n");
  // An empty cmake is needed so that the build gets past the check for it and reaches the waiting
  // git.
  tovrani::testing::WriteExecutable(bin(), "cmake", "#!/bin/sh\n");
  const std::string first = Do("POST", "/api/setup/install/runtime", R"({"runtime":"llamacpp"})").Json()["job_id"];
  const std::string second = Do("POST", "/api/setup/install/runtime", R"({"runtime":"llama.cpp"})").Json()["job_id"];
  // The two requests spell the runtime differently but mean the same build, so the second gets the
  // id of the job already running.
  EXPECT_EQ(first, second);
  // Creating the file ends the wait of the git stub, which then exits with 1 and fails the build.
  std::ofstream(go) << "";
  EXPECT_TRUE(tovrani::testing::Eventually([&] { return Job(first)->status == "error"; }));
  EXPECT_TRUE(Job(first)->detail.starts_with("Cloning llama.cpp… failed: exit status 1"));
  // Once the first job has ended, a new request starts a new one. The marker file still exists, so
  // this git fails without waiting.
  const std::string third = Do("POST", "/api/setup/install/runtime", R"({"runtime":"llamacpp"})").Json()["job_id"];
  EXPECT_NE(third, first);
  EXPECT_TRUE(tovrani::testing::Eventually([&] { return Job(third)->status == "error"; }));
}

TEST_F(WebAuthTest, DetectionReadinessAndHelpers) {
  tovrani::testing::RefusedPort refused;
  const std::string nowhere = refused.URL();
  Deps d;
  d.env = env_;
  d.local_models = std::make_shared<runtime::local::Configured>();
  // Called directly, without a server: no model runtime answers, none is configured and no CLI
  // program exists yet.
  auto not_ready = base::json::ToJson(runtimeReadiness(d, nowhere));
  EXPECT_EQ(not_ready["ready"], false);
  EXPECT_EQ(not_ready["reason"],
            "No model runtime is available yet. Install Ollama, build llama.cpp, or sign in to a CLI harness before "
            "finishing setup.");
  tovrani::testing::WriteExecutable(bin(), "codex", "#!/bin/sh\n");
  // The program is on PATH but its credentials file is missing. The claude check below differs in
  // that the program itself is absent.
  EXPECT_EQ(cliAuthStatus(d, "codex", {".codex/auth.json"}), "not_authed");
  EXPECT_EQ(cliAuthStatus(d, "claude", {".claude/.credentials.json"}), "not_installed");
  fs::create_directories(home() + "/.codex");
  std::ofstream(home() + "/.codex/auth.json") << "{}";
  // One signed-in CLI is enough for setup to be ready, though still no model server answers. An
  // empty JSON object in the credentials file suffices.
  EXPECT_EQ(runtimeReadiness(d, nowhere).Marshal(), R"({"ready":true,"reason":""})");
  Start();
  auto detect = Do("GET", "/api/setup/detect").Json();
  EXPECT_EQ(detect["codex"]["auth_status"], "ok");
  EXPECT_EQ(detect["readiness"]["ready"], true);
  // The suggested models are listed even when no Ollama answers, while the list of installed ones
  // is null.
  EXPECT_EQ(detect["ollama"]["available_models"].size(), 4u);
  EXPECT_TRUE(detect["ollama"]["local_models"].is_null());

  struct Flags {
    std::string vendor, name, extra;
  } flags[] = {{"nvidia-jetson", "", "-DGGML_CUDA=ON"},
               {"amd", "NVIDIA thing", "-DGGML_CUDA=ON"},
               {"vulkan", "", "-DGGML_VULKAN=ON"},
               {"amd", "Radeon", ""},
               {"cpu", "", ""}};
  // The device name counts as well as the vendor: "amd" with an NVIDIA name gets the CUDA flag,
  // "amd" with Radeon gets none. There are three common flags, and a GPU flag, when there is one,
  // comes last as the fourth.
  for (const auto& f : flags) {
    auto got = llamacppCMakeFlags({f.vendor, f.name, 0, ""});
    EXPECT_EQ(got.size(), f.extra.empty() ? 3u : 4u) << f.vendor;
    if (!f.extra.empty()) {
      EXPECT_EQ(got.back(), f.extra);
    }
  }
  EXPECT_EQ(tailLines("a\nb\nc", 2), "b\nc");
  // Asking for as many lines as there are returns the text whole.
  EXPECT_EQ(tailLines("a\nb", 2), "a\nb");
  EXPECT_EQ(LlamaLayoutFor("windows").target_name, "llama-server.exe");
  EXPECT_EQ(LlamaLayoutFor("linux").built_rel, "build/bin/llama-server");
}

// Every file under root with its bytes.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders are skipped, so a comparison of two such maps sees files added, removed or changed
    // but not an empty folder.
    if (e.is_regular_file()) out[e.path().string()] = ReadAll(e.path().string());
  }
  return out;
}

TEST_F(WebAuthTest, AnOriginMustBeThisServerAsTheRequestReachedIt) {
  // Adds a host name to those accepted; the cases below spell it in another case, since host names
  // are compared without regard to case.
  ASSERT_TRUE(Settings().SaveFields({{"allowed_hosts", nlohmann::json::array({"tovrani.internal"})}}));
  Start();
  const std::string addr = server_->Addr();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  // Gives a valid port that differs from the server's own: 40000 becomes 40001, and 65535 wraps
  // round to 1 instead of going out of range.
  const std::string other = std::to_string(std::stoi(port) % 65535 + 1);
  // Scheme, host and port must all fit, and the value must be a bare origin: a user name, a
  // trailing slash or a second port is refused. Accepted hosts are the loopback names and the
  // configured one.
  struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {"http://" + addr, 200},
      {"http://localhost:" + port, 200},
      {"http://TOVRANI.internal:" + port, 200},
      {"http://[::1]:" + port, 200},
      // Another port of an accepted host is another origin: a local dev server, say.
      {"http://127.0.0.1:" + other, 403},
      {"http://localhost:" + other, 403},
      {"http://tovrani.internal", 403},
      {"https://" + addr, 403},
      {"ws://" + addr, 403},
      {"http://evil.example:" + port, 403},
      {"http://localhost.evil.example:" + port, 403},
      {"http://user@" + addr, 403},
      {"http://" + addr + "/", 403},
      {"http://" + addr + ":1", 403},
      {"null", 403},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/api/setup/status", "", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, c.status) << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(r.body, std::string(kCrossOriginBody)) << c.origin;
    }
  }
}

TEST_F(WebAuthTest, APageOnAnotherLocalPortCannotActWithTheOwnersCookie) {
  ASSERT_TRUE(Settings().SaveFields({{"api_token", "owner-code"}, {"setup_completed_at", 1}}));
  Start();
  auto signed_in = Do("POST", "/api/browser-session", R"({"token":"owner-code"})");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string set = signed_in.header.Get("Set-Cookie");
  const std::string cookie = set.substr(0, set.find(';'));
  const std::string addr = server_->Addr();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  const std::string foreign = "http://127.0.0.1:" + std::to_string(std::stoi(port) % 65535 + 1);

  // Taken after signing in, because that writes the session file and would otherwise show up as a
  // change.
  const auto before = Files(dir_.path());
  // Goes through the server's own route table, so a route added later is covered without touching
  // this test. Each one gets eight requests: four methods times two content types.
  for (const auto& route : RouteTable(web_.server)) {
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
      for (const char* type : {"application/json", "text/plain"}) {
        auto r = Do(method, route.pattern, R"({"command":"touch pwned","name":"x","force":true})",
                    {{"Cookie", cookie}, {"Origin", foreign}, {"Content-Type", type}});
        // The refusal must be 403 whatever methods or content types the route accepts, so the
        // origin is judged before either of them.
        EXPECT_EQ(r.status, 403) << method << " " << route.pattern << " " << type;
        EXPECT_EQ(r.body, std::string(kCrossOriginBody)) << method << " " << route.pattern;
      }
    }
  }
  // Compares names and contents of the files under the temporary folder, which shows that none of
  // the refused requests left a trace on disk.
  EXPECT_EQ(Files(dir_.path()), before);

  // The same cookie from the server's own page acts.
  auto own = Do("POST", "/api/mfa/local/enroll", "", {{"Cookie", cookie}, {"Origin", "http://" + addr}});
  EXPECT_EQ(own.status, 200) << own.body;
  // The pending secret proves that the request did its work, so the refusals above came from the
  // origin and not from the cookie.
  EXPECT_FALSE(Settings().Load().mfa_secret_pending.empty());
}

TEST_F(WebAuthTest, AJSONRouteTakesOnlyAJSONBody) {
  ASSERT_TRUE(Settings().SaveFields({{"api_token", "owner-code"}}));
  Start();
  // No enrollment is pending here, so a 200 just means that the body reached the handler, not that
  // the code was right.
  const std::string body = R"({"code":"123456"})";
  // Case and parameters of the type are ignored, but the name must match as a whole, so
  // "application/jsonx" is refused. A type is demanded only when there is a body.
  struct Case {
    std::string type;
    std::string body;
    int status;
  } cases[] = {
      {"application/json", body, 200},
      {"Application/JSON; charset=utf-8", body, 200},
      {"", "", 400},  // no body at all: the handler's own refusal
      {"text/plain", body, 415},
      {"text/plain;charset=UTF-8", body, 415},
      {"application/x-www-form-urlencoded", "code=123456", 415},
      {"multipart/form-data; boundary=x", body, 415},
      {"application/jsonx", body, 415},
      {"", body, 415},  // a body that names no type
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/mfa/local/confirm", c.body,
                {{"Authorization", "Bearer owner-code"}, {"Content-Type", c.type}});
    EXPECT_EQ(r.status, c.status) << "'" << c.type << "' " << r.body;
    if (c.status == 415) {
      EXPECT_EQ(r.body, std::string(kNotJSONBody)) << c.type;
    }
  }
}

TEST_F(WebAuthTest, EffectiveConnectPortTable) {
  // A configured port of 0 means any free one and can't go into a link, so 8810 is used instead.
  // The bracketed IPv6 row shows that the colons inside the address aren't taken for the port
  // separator.
  struct Case {
    std::string addr;
    int want;
  } cases[] = {{"127.0.0.1:9000", 9000}, {"127.0.0.1:0", 8810}, {"[::1]:7", 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(effectiveConnectPort(c.addr), c.want) << c.addr;
  }
}

}  // namespace
}  // namespace tovrani::live
