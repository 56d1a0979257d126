// The node routes over real HTTP: the gate's answers in order, and the infer stream's frames,
// with a fake tailnet daemon and the fake model server behind the node.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/fake_tailscaled.hpp"
#include "live/cluster.hpp"
#include "live/routes.hpp"
#include "live/test_util.hpp"
#include "security/mulp/mulp.hpp"
#include "security/netacl/netacl.hpp"

namespace tovrani::live {
namespace {

namespace netacl = security::netacl;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves both as the bearer token that signs the owner in and as the access code repeated in
// request bodies.
constexpr const char* kCode = "zelvo_node-test-code";

// The address is loopback because the test client connects from there.
nlohmann::json Whois(const std::string& id, const std::string& name, const std::string& login) {
  return {{"Node", {{"StableID", id}, {"ComputedName", name}, {"Addresses", {"127.0.0.1/32"}}}},
          {"UserProfile", {{"LoginName", login}}}};
}

// Starts a real server for each test, with fakes for the tailnet daemon and the model backend.
// Tests change settings_ and the devices file between requests, and the running server picks both
// up without a restart.
class NodeRoutes : public live::testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    devices_ = dir_.path() + "/devices.json";
    WriteDevices(Whois("dev-a", "box-a", "ann@example.com"));
    // The fake daemon gets the path of the devices file, not its content, so a later WriteDevices
    // call changes its answers. The file is written first so that it exists when the daemon
    // starts.
    daemon_ = std::make_unique<fakes::FakeLocalAPI>(dir_.path() + "/ts.sock", devices_);
    netacl::Options o;
    o.socket_path = dir_.path() + "/ts.sock";
    deps_.tailnet_daemon = o;
    // Unless a test queues another reply, each turn streams these two pieces, which is why
    // finished turns are expected to read "hi there".
    auto fake =
        fakes::FakeModelServer::Start({{"models", {{{"name", "tiny:latest"}, {"capabilities", {"completion"}}}}},
                                       {"default_reply", {{"events", {{{"text", "hi "}}, {{"text", "there"}}}}}}});
    ASSERT_TRUE(fake) << fake.error().Message();
    model_ = std::move(*fake);
    settings_->api_token = kCode;
    settings_->cluster_enabled = true;
    settings_->cluster_mode = "tailnet";
    settings_->ollama_url = model_->URL();
    // Raised far above what a test sends, so that the rate limiter does not answer in place of the
    // gate.
    settings_->rate_limit_general_per_min = 6000;
    // The vision route stages its images below this directory, so they stay in the test's own
    // folder, where the vision test looks for them.
    deps_.launch_cwd = dir_.path();
    // Comes last, because the daemon options, settings and working directory have to be in place
    // before the server starts.
    Start();
  }
  void TearDown() override {
    // The server goes down before the daemon it asks, so no request is left talking to a socket
    // that has gone.
    WebFixture::TearDown();
    daemon_.reset();
  }
  // This node is always box-b, the name that replies carry in their node field. Only the caller
  // varies, and a null caller leaves the whois table empty, so the daemon knows nobody.
  void WriteDevices(const nlohmann::json& caller) {
    nlohmann::json doc = {
        {"status",
         {{"Self", {{"ID", "dev-b"}, {"HostName", "box-b"}, {"UserID", 1}, {"TailscaleIPs", {"100.64.9.2"}}}},
          {"Peer", nlohmann::json::object()},
          {"User", {{"1", {{"LoginName", "ann@example.com"}}}}}}},
        {"whois", caller.is_null() ? nlohmann::json::object() : nlohmann::json{{"127.0.0.1", caller}}}};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the rename puts it in place. The daemon sees either the old content or the new, not half of
    // it.
    std::ofstream(devices_ + ".tmp") << doc.dump();
    std::filesystem::rename(devices_ + ".tmp", devices_);
  }
  // Goes through the real issuing route and returns the token from its reply. An empty model list
  // is sent as it is. A failed issue is recorded, but the helper still returns, since a fatal
  // assertion cannot be used in a function with a result.
  std::string Grant(const std::string& tier, const std::vector<std::string>& models = {}) {
    nlohmann::json body = {{"tier", tier}, {"models", models}, {"access_code", kCode}};
    auto r = Do("POST", "/api/node/grants", body.dump(), {{"Authorization", std::string("Bearer ") + kCode}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("secret", "");
  }
  live::testing::Reply Signed(const std::string& token, const std::string& method, const std::string& path,
                              const std::string& body) {
    const int64_t ts =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A fresh nonce for each call makes two otherwise equal requests differ in their proof.
    const std::string nonce = base::RandomHex(8);
    // The proof covers the method, path, body, time and nonce, and the last two are also sent in
    // the clear so that the server can check it. A malformed token makes value() throw, which
    // fails the test.
    Headers h = {{"X-Tovrani-Grant", security::mulp::GrantIDFromSecret(token).value()},
                 {"X-Tovrani-Nonce", nonce},
                 {"X-Tovrani-Ts", std::to_string(ts)},
                 {"X-Tovrani-Proof", security::mulp::Sign(token, method, path, body, ts, nonce).value()}};
    return Do(method, path, body, h);
  }
  // Splits a stream reply into one JSON value per line and skips blank lines. A line that is not
  // JSON throws and so fails the test.
  static std::vector<nlohmann::json> Frames(const std::string& body) {
    std::vector<nlohmann::json> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  std::string devices_;
  std::unique_ptr<fakes::FakeLocalAPI> daemon_;
  std::unique_ptr<fakes::FakeModelServer> model_;
};

TEST_F(NodeRoutes, GateAnswersInOrder) {
  const std::string token = Grant("infer");
  // The gate's refusal ends in a newline, while the not_found body has none, so the comparisons
  // below also tell the two replies apart.
  const std::string refused = std::string(kNodeRefusedBody) + "\n";

  // A wrong method is answered before the gate.
  auto r = Do("GET", "/api/node/infer");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");

  settings_->cluster_enabled = false;
  // The token is valid, so only the switch can be the cause of this 404.
  r = Signed(token, "GET", "/api/node/models", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not_found"})");
  settings_->cluster_enabled = true;

  WriteDevices(nullptr);  // the tailnet does not know the caller
  // A caller without a tailnet identity gets the same status as a switched-off node, not a 403.
  EXPECT_EQ(Signed(token, "GET", "/api/node/models", "").status, 404);
  WriteDevices(Whois("dev-a", "box-a", "ann@example.com"));

  settings_->cluster_mode = "";  // unset means the closed custom mode
  // The allowlist is still empty here, so in custom mode even a caller with a valid grant is
  // refused.
  r = Signed(token, "GET", "/api/node/models", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, refused);
  // This is the device name the daemon gives for the caller, and adding it is enough to turn the
  // refusal into a 200.
  settings_->allowed_devices = {"box-a"};
  EXPECT_EQ(Signed(token, "GET", "/api/node/models", "").status, 200);
  settings_->allowed_devices = {"device:box-a"};  // the gate takes entries as they stand
  EXPECT_EQ(Signed(token, "GET", "/api/node/models", "").status, 403);
  settings_->cluster_mode = "tailnet";

  // The body cap: 32 MiB reaches the route, one byte more is refused by the gate.
  std::string big(kClusterBodyCap, 'x');
  r = Signed(token, "POST", "/api/node/infer", big);
  // The reply is the route's own complaint about the content, which proves that a body of exactly
  // the cap got past the gate.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "model and messages are required\n");
  big.push_back('x');
  r = Signed(token, "POST", "/api/node/infer", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Json()["error"], "too_large");
  // Unlike the plain refusal, this answer names the node.
  EXPECT_EQ(r.Json()["node"], "box-b");

  // No proof at all.
  r = Do("GET", "/api/node/models");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, refused);
}

TEST_F(NodeRoutes, NoBodyIsReadWithoutALiveGrantForTheCaller) {
  const std::string infer = Grant("infer");
  const std::string observe = Grant("observe");
  const std::string revoked = Grant("infer");
  const Headers auth = {{"Authorization", std::string("Bearer ") + kCode}};
  // The grant is revoked but its token is still well formed, so the proof made from it below fails
  // only on the grant's state.
  ASSERT_EQ(Do("DELETE", "/api/node/grants?id=" + security::mulp::GrantIDFromSecret(revoked).value(), "", auth).status,
            200);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The proof headers of a turn whose body is never sent.
  auto proof = [](const std::string& token, int64_t ts) {
    // The proof is made over an empty body although the head announces a large one. That does not
    // matter to these cases, which must be refused on the headers alone.
    const std::string nonce = base::RandomHex(8);
    // Each header ends with its own line break, so the block can be placed straight before the
    // blank line that closes the head.
    return "X-Tovrani-Grant: " + security::mulp::GrantIDFromSecret(token).value() + "\r\nX-Tovrani-Nonce: " + nonce +
           "\r\nX-Tovrani-Ts: " + std::to_string(ts) +
           "\r\nX-Tovrani-Proof: " + security::mulp::Sign(token, "POST", "/api/node/infer", "", ts, nonce).value() +
           "\r\n";
  };
  // Each case fails for one reason: no headers, an unknown ID, a time 91 seconds old, a revoked
  // grant, or an observe grant used for infer.
  const std::pair<std::string, std::string> cases[] = {
      {"no proof", ""},
      {"no such grant", "X-Tovrani-Grant: 0123456789abcdef\r\nX-Tovrani-Nonce: n\r\nX-Tovrani-Ts: " +
                            std::to_string(now) + "\r\nX-Tovrani-Proof: " + std::string(86, 'A') + "\r\n"},
      {"outside the window", proof(infer, now - 91)},
      {"revoked", proof(revoked, now)},
      {"below the tier", proof(observe, now)},
  };
  // Sixteen callers at once each declare the largest body and send none of it: a gate that
  // read before it looked at the proof would wait for every one of them.
  for (const auto& [name, headers] : cases) {
    std::vector<std::future<std::optional<std::string>>> replies;
    // One list of descriptors per caller, so the threads share none of them and need no lock. The
    // sockets stay open until all replies are in.
    std::vector<int> held[16];
    for (auto& fds : held) {
      const std::string head =
          "POST /api/node/infer HTTP/1.1\r\nHost: " + server_->Addr() +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kClusterBodyCap) + "\r\n" +
          headers + "\r\n";
      // The head is copied because it ends with this loop pass, while the descriptor list outlives
      // the thread and is taken by reference. The async policy gives each caller its own thread,
      // so all sixteen wait at the same time.
      replies.push_back(std::async(std::launch::async, [this, head, &fds] {
        return testing::SendUntilClosed(server_->Addr(), "127.0.0.1", head, fds);
      }));
    }
    for (auto& r : replies) {
      auto reply = r.get();
      // The name tells which case failed, since all cases share these lines.
      ASSERT_TRUE(reply) << name;
      EXPECT_TRUE(reply->starts_with("HTTP/1.1 403")) << name << ": " << *reply;
      EXPECT_TRUE(reply->ends_with(std::string(kNodeRefusedBody) + "\n")) << name;
    }
    // Closed only now: a socket closed earlier would end the announced body and could set free a
    // gate that was waiting for it.
    for (auto& fds : held) {
      for (int fd : fds) ::close(fd);
    }
  }
  // A live grant's turn is still read and served, and gives its share of the budget back.
  auto r = Signed(infer, "POST", "/api/node/infer", R"({"model":"tiny:latest","prompt":"hi"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // Zero shows that neither the refused callers nor the served turn still hold a share of the body
  // budget.
  EXPECT_EQ(web_.server->cluster.bodies.InUse(), 0u);
}

TEST_F(NodeRoutes, ATurnWaitsForRoomToReadItsBody) {
  const std::string token = Grant("infer");
  const std::string body = R"({"model":"tiny:latest","prompt":"hi"})";
  // With no waiting time a full budget is answered at once, so the test does not depend on timing.
  web_.server->cluster.body_wait = std::chrono::milliseconds(0);
  {
    // Takes the whole budget and holds it until the end of the block, which stands in for many
    // large turns under way. Leaving the block gives it back, so the same request succeeds
    // afterwards.
    auto all = web_.server->cluster.bodies.Take(kClusterBodiesInFlight, base::Context::Background(),
                                                std::chrono::milliseconds(0));
    ASSERT_TRUE(all);
    auto r = Signed(token, "POST", "/api/node/infer", body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Json()["error"], "busy");
    EXPECT_EQ(r.Json()["node"], "box-b");
  }
  EXPECT_EQ(Signed(token, "POST", "/api/node/infer", body).status, 200);
}

TEST(BodyBudget, AShareWaitsForRoomOrItsContext) {
  using std::chrono::milliseconds;
  const auto background = base::Context::Background();
  BodyBudget budget(10);
  // A wait of zero means now or not at all. This leaves 2 of the 10 free.
  auto first = budget.Take(8, background, milliseconds(0));
  ASSERT_TRUE(first);
  // 8 + 3 is 11, over the limit of 10.
  EXPECT_FALSE(budget.Take(3, background, milliseconds(0)));
  // This share fills the budget exactly. It is a temporary and goes back at the end of the
  // statement, so 8 are in use again.
  EXPECT_TRUE(budget.Take(2, background, milliseconds(0)));
  // A waiting share is taken once the first goes.
  auto waiter = std::async(std::launch::async, [&] { return budget.Take(5, background, std::chrono::hours(1)); });
  // Frees the 8 whether or not the other thread has begun to wait; the outcome is the same in
  // either order. The long limit means that only this release can let the waiter finish in good
  // time.
  first.reset();
  auto second = waiter.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(budget.InUse(), 5u);
  // The end of the request's context ends its wait.
  auto [ctx, cancel] = base::WithCancel(background);
  // With 5 in use, 6 more cannot fit, so only the cancel can end this wait early. The context
  // comes from a structured binding and is copied into the lambda under its own name.
  auto gone = std::async(std::launch::async, [&, ctx = ctx] { return budget.Take(6, ctx, std::chrono::hours(1)); });
  cancel();
  EXPECT_FALSE(gone.get());
  // The 5 must go back first, or the full share below could not be had without waiting.
  second.reset();
  // A share larger than the whole takes the whole.
  auto whole = budget.Take(100, background, milliseconds(0));
  ASSERT_TRUE(whole);
  // The request for 100 was cut to 10. Uncut, it could never fit and would be refused forever.
  EXPECT_EQ(budget.InUse(), 10u);
}

TEST_F(NodeRoutes, ModelsReplyForAGrant) {
  // The grant's model name differs from the backend's in case and has a trailing blank, yet still
  // matches. The reply uses the backend's spelling.
  auto r = Signed(Grant("observe", {"TINY:latest "}), "GET", "/api/node/models", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  auto j = r.Json();
  EXPECT_EQ(j["node"], "box-b");
  EXPECT_EQ(j["models"], nlohmann::json::array({"tiny:latest"}));
  EXPECT_TRUE(j["vision_wire"].get<bool>());
  EXPECT_FALSE(j.contains("withheld"));
  // A grant for a model this node does not have gets an empty array, not null.
  r = Signed(Grant("observe", {"other"}), "GET", "/api/node/models", "");
  EXPECT_EQ(r.Json()["models"], nlohmann::json::array());
}

TEST_F(NodeRoutes, InferFramesAndRefusals) {
  const std::string token = Grant("infer");
  struct Case {
    std::string name;
    nlohmann::json body;
    nlohmann::json reply;  // queued on the fake model server first, when not null
    int status;
    std::string last;  // the last frame's kind, or the refusal's error
  } cases[] = {
      {"a turn",
       {{"model", "tiny:latest"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       nullptr,
       200,
       "done"},
      {"prompt only", {{"model", "tiny:latest"}, {"prompt", "hi"}}, nullptr, 200, "done"},
      {"backend fails",
       {{"model", "tiny:latest"}, {"prompt", "hi"}},
       {{"status", 500}, {"body", "dial http://10.0.0.5:11434/api/chat: token=abcdefgh99"}},
       200,
       "err"},
      {"one hop only", {{"model", "node:box/tiny:latest"}, {"prompt", "hi"}}, nullptr, 400, "one_hop_only"},
      {"harness not shared", {{"model", "claude-cli"}, {"prompt", "hi"}}, nullptr, 403, "harness_not_shared"},
      {"another harness", {{"model", "gemini-cli"}, {"prompt", "hi"}}, nullptr, 403, "harness_not_shared"},
  };
  for (const auto& c : cases) {
    // Queued just before the request, so that this turn takes it in place of the default reply.
    if (!c.reply.is_null()) {
      ASSERT_TRUE(model_->AddReplies(c.reply));
    }
    auto r = Signed(token, "POST", "/api/node/infer", c.body.dump());
    // Once a stream has begun its status is fixed, so the failing backend also shows as 200 and
    // its error comes in the last frame.
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Json()["error"], c.last) << c.name;
      EXPECT_EQ(r.Json()["node"], "box-b") << c.name;
      continue;
    }
    EXPECT_EQ(r.header.Get("Content-Type"), "application/x-ndjson") << c.name;
    auto frames = Frames(r.body);
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames.back()["k"], c.last) << c.name;
    int finals = 0;
    // Each comparison adds 0 or 1. Together with the check of the last frame this proves that
    // exactly one closing frame is sent and nothing follows it.
    for (const auto& f : frames) finals += f["k"] == "done" || f["k"] == "err";
    EXPECT_EQ(finals, 1) << c.name;
    if (c.last == "done") {
      EXPECT_EQ(frames.back()["content"], "hi there") << c.name;
      EXPECT_EQ(frames.back()["node"], "box-b") << c.name;
      // The first piece arrives as a frame of its own, which shows that the text is streamed and
      // not only sent whole at the end.
      EXPECT_EQ(frames.front(), (nlohmann::json{{"k", "tok"}, {"t", "hi "}})) << c.name;
    } else {
      // The backend's error text held an internal address and a token. The address must be
      // replaced by the placeholder and the token must be gone before the detail leaves the node.
      const std::string detail = frames.back()["detail"];
      EXPECT_NE(detail.find("[internal endpoint]"), std::string::npos) << detail;
      EXPECT_EQ(detail.find("abcdefgh99"), std::string::npos) << detail;
    }
  }
  auto r = Signed(token, "POST", "/api/node/infer", R"({"model":"tiny:latest"})");
  // A model alone is not enough: the turn needs a prompt or messages.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "model and messages are required\n");
}

TEST_F(NodeRoutes, VisionStagesAndRemovesTheImage) {
  const std::string token = Grant("infer");
  // A GIF header is enough for the sniffer; the model server cannot describe it, so the tool's
  // own failure comes back with 200, and the staged copy is gone afterwards.
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  // The declared type is JPEG while the data begins as a GIF, and the request is still accepted,
  // so the declared type does not have to match the content.
  nlohmann::json body = {
      {"model", "tiny:latest"}, {"prompt", "what"}, {"image_b64", base::Base64Encode(gif)}, {"mime", "image/jpeg"}};
  auto r = Signed(token, "POST", "/api/node/vision", body.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["node"], "box-b");
  const auto staging = std::filesystem::path(dir_.path()) / ".tovrani-vision";
  // The staging folder may be missing or left behind empty; either is fine as long as no image
  // remains in it.
  if (std::filesystem::exists(staging)) {
    EXPECT_TRUE(std::filesystem::is_empty(staging));
  }

  body["image_b64"] = base::Base64Encode("plain text, not a picture");
  r = Signed(token, "POST", "/api/node/vision", body.dump());
  EXPECT_EQ(r.status, 400);
  // The declared type is still image/jpeg, so this refusal comes from looking at the bytes.
  EXPECT_EQ(r.Json()["error"], "not_an_image");
  body["model"] = "node:box/llava";
  // The body still holds the text that is not a picture, but the error is about the model, so the
  // model name is checked before the image.
  EXPECT_EQ(Signed(token, "POST", "/api/node/vision", body.dump()).Json()["error"], "one_hop_only");
  body.erase("model");
  body["image_b64"] = "!!";
  // "!!" is not valid Base64, which has its own error, apart from data that decodes but is no
  // image. The model was removed to show that its absence is not what gets reported.
  EXPECT_EQ(Signed(token, "POST", "/api/node/vision", body.dump()).Json()["error"], "image_undecodable");
}

TEST_F(NodeRoutes, ConfigChecksEveryFieldBeforeSaving) {
  const Headers auth = {{"Authorization", std::string("Bearer ") + kCode}};
  // Several refused bodies also carry a valid change, such as enabled false beside the bad mode or
  // a device list beside the wrong code. The check after the loop would reveal it if one had been
  // saved.
  struct Case {
    std::string name, body;
    int status;
    std::string reply_part;
  } cases[] = {
      {"not JSON", "{", 400, "bad request"},
      {"nothing", "{}", 400, "nothing to change"},
      {"bad mode", R"({"mode":"lan","enabled":false})", 400, "mode must be tailnet or custom"},
      {"enable with a wrong code", R"({"enabled":true,"access_code":"nope","allowed_devices":["x"]})", 403,
       "access code did not match"},
      {"share without a code", R"({"share_harnesses":true})", 403, "step_up_required"},
      {"switching off needs no code", R"({"enabled":false,"mode":" CUSTOM "})", 200, "\"enabled\""},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/node/config", c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.reply_part), std::string::npos) << c.name << ": " << r.body;
    if (c.status == 403) {
      // The page relies on this flag to ask for the access code, so both step-up refusals must
      // carry it.
      EXPECT_TRUE(r.Json()["needs_password"].get<bool>()) << c.name;
    }
  }
  // Only the last body was saved, and nothing of the refused ones.
  const auth::Creds saved = Settings().Load();
  // Sent as " CUSTOM " and stored trimmed and in lower case.
  EXPECT_EQ(saved.cluster_mode, "custom");
  EXPECT_FALSE(saved.cluster_enabled);
  // The refused enable request carried the device "x", which must not have reached the store.
  EXPECT_TRUE(saved.allowed_devices.empty());
}

TEST_F(NodeRoutes, HandshakeAnswersOnlyItsOwnChallenges) {
  auto ch = Do("GET", "/api/node/challenge");
  // No Authorization header is sent: the handshake is open to callers who are not signed in.
  ASSERT_EQ(ch.status, 200);
  const std::string nonce = ch.Json()["nonce"];
  EXPECT_EQ(ch.Json()["mode"], "tailnet");
  // Blanks and a padding sign are added around the nonce to show that it is compared in decoded
  // form.
  auto r = Do("POST", "/api/node/respond", nlohmann::json{{"nonce", " " + nonce + "= "}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The fake daemon would name this caller box-a, but the loopback test comes first and gives
  // "local".
  EXPECT_EQ(r.Json()["identity"], "local");
  // Answered once; a nonce never issued, or of the wrong size, looks like a switched-off node.
  for (const std::string& n : {nonce, base::Base64UrlEncode(std::string(32, 'q')), base::Base64UrlEncode("short")}) {
    r = Do("POST", "/api/node/respond", nlohmann::json{{"nonce", n}}.dump());
    // The spent nonce, the well-formed but never issued one and the short one all get the same
    // answer, so a caller cannot tell them apart.
    EXPECT_EQ(r.status, 404) << n;
    EXPECT_EQ(r.body, R"({"error":"not_found"})");
  }
  auto status = Do("GET", "/api/node/status", "", {{"Authorization", std::string("Bearer ") + kCode}});
  ASSERT_EQ(status.status, 200);
  // The failed tries added no entries; only the one successful answer is listed.
  EXPECT_EQ(status.Json()["verified_peers"].size(), 1u);
  EXPECT_EQ(status.Json()["verified_peers"][0]["identity"], "local");
}

}  // namespace
}  // namespace tovrani::live
