/*
 * Exercises network admission at three levels: the pure checks on host names, addresses and
 * decoded daemon replies, the look-ups through a fake daemon socket or a stub command, and the
 * middleware in front of a listening server. The look-up tests share one set of options whose
 * socket and command both belong in a temporary folder, so a test chooses who answers by creating
 * or omitting either. The middleware tests send requests over loopback and check the reply, in one
 * case also counting the calls that got through.
 */
#include "security/netacl/netacl.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_tailscaled.hpp"
#include "fakes/test_support.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "security/tailscale/tailscale.hpp"

namespace tovrani::security::netacl {
namespace {

using tovrani::fakes::FakeLocalAPI;
using tovrani::testing::TempDir;

// Points the daemon socket and the command at a temporary folder for one test.
class DaemonTest : public ::testing::Test {
 protected:
  // The search path is handed over in the options with the temporary folder first, so the stub is
  // found there and the environment of the test process stays untouched.
  void SetUp() override {
    o_.socket_path = dir_.path() + "/tailscaled.sock";
    // The process id keeps the name from matching an installed program, so a test that writes no
    // stub sees a missing command.
    o_.cli.cli_name = "tovrani-test-tailscale-" + std::to_string(::getpid());
    const char* path = std::getenv("PATH");
    o_.cli.vars = base::env::Vars::Over({{"PATH", dir_.path() + ":" + (path ? path : "")}});
  }
  // A stub command that prints out for its arguments (matched as one text) and fails otherwise.
  void StubCLI(const std::map<std::string, std::string>& outputs) {
    // The arguments are logged before a reply is chosen, so failing calls are recorded too.
    // Arguments and replies go between single quotes in the script and must not contain one
    // themselves.
    std::string body = "echo \"$*\" >> " + dir_.path() + "/cli_calls\ncase \"$*\" in\n";
    for (const auto& [args, out] : outputs) body += "  '" + args + "') printf '%s' '" + out + "' ;;\n";
    body += "  *) exit 1 ;;\nesac\n";
    dir_.Script(o_.cli.cli_name, body);
  }
  // The stub's first call creates the log. Without a call the stream does not open and the result
  // is empty, which tests use as proof that the command was not asked.
  std::string CLICalls() {
    std::ifstream in(dir_.path() + "/cli_calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  Options o_;  // the daemon's socket and the stub command in dir_
};

// Each device covers a case: this one has a padded id and claims to be offline, k1 has no DNS
// name, addresses or usable login, k2 belongs to user 0, and k3 has a blank id. Beta stands before
// alpha so that sorting shows.
constexpr const char* kStatus = R"({
  "Self": {"ID": " self-id ", "HostName": "me", "DNSName": "zulu.tail.ts.net.", "OS": "linux", "Online": false,
           "UserID": 1, "TailscaleIPs": ["100.64.0.1"]},
  "Peer": {
    "k1": {"ID": "n-beta", "HostName": "beta", "DNSName": "", "OS": "windows", "Online": true, "UserID": 2},
    "k2": {"ID": "n-alpha", "HostName": "a", "DNSName": "alpha.tail.ts.net.", "OS": "macOS", "Online": false,
           "UserID": 0, "TailscaleIPs": ["100.64.0.2", "fd7a::2"]},
    "k3": {"ID": "  ", "HostName": "aaa"}
  },
  "User": {"1": {"LoginName": "me@example.com"}, "0": {"LoginName": "zero@example.com"}, "2": {"LoginName": "  "}}
})";

TEST(NetaclHosts, HostHeaderAndAllowedTable) {
  auth::Creds creds;
  // Padding and capitals check that settings are normalised before the comparison: "
  // Tovrani.Example " has to admit the header tovrani.example.
  creds.tailscale_ip = " 100.64.0.7 ";
  creds.allowed_hosts = {" Tovrani.Example ", "  "};
  struct Case {
    std::string header, bind;
    bool want;
  } cases[] = {
      {"localhost:8810", "127.0.0.1", true},
      {"LOCALHOST:8810", "", true},
      {"127.0.0.1", "", true},
      {"[::1]:8810", "", true},
      {"127.0.0.5", "", true},
      {"127.255.0.1:9", "", true},
      {"192.168.1.20:8810", "", false},
      {"192.168.1.20:8810", "192.168.1.20", true},
      {"evil.example", "", false},
      {"0.0.0.0:8810", "0.0.0.0", false},
      {"[::]:1", "::", false},
      {"100.64.0.7:8810", "", true},
      {"tovrani.example", "", true},
      {"[fe80::1]:80", "", false},
      {"evil.localhost", "", false},
  };
  for (const auto& c : cases) {
    const std::string name = HostHeaderName(c.header);
    EXPECT_EQ(hostAllowed(name, c.bind, creds), c.want) << c.header << " bind " << c.bind;
  }
  EXPECT_EQ(HostHeaderName(""), "");
  EXPECT_EQ(HostHeaderName(":8810"), "");
  EXPECT_EQ(HostHeaderName(" [::1]:8810 "), "::1");
  EXPECT_FALSE(AllowedHostValues("0.0.0.0", auth::Creds{}).contains("0.0.0.0"));
  EXPECT_EQ(AllowedHostValues("", auth::Creds{}).size(), 3u);
}

TEST(NetaclClients, ClientIPAllowedTable) {
  const std::vector<std::string> none;
  // The unreadable entry must be skipped without spoiling those after it, and the padded one must
  // still parse.
  const std::vector<std::string> extra = {" 10.1.0.0/16 ", "junk", "127.0.0.1/32", "fd00::/8"};
  struct Case {
    std::string addr, mode;
    const std::vector<std::string>* cidrs;
    bool want;
  } cases[] = {
      {"127.0.0.1", "localhost", &none, true},        {"::1", "", &none, true},
      {"127.3.2.1", "anything", &none, true},         {"100.100.1.1", "localhost", &none, false},
      {"100.100.1.1", "tailscale", &none, true},      {"100.100.1.1", " TailNet ", &none, true},
      {"::ffff:100.100.1.1", "tailnet", &none, true}, {"100.128.0.1", "tailnet", &none, false},
      {"127.0.0.1", "tailscale", &none, false},       {"127.0.0.1", "tailscale", &extra, true},
      {"10.1.200.3", "localhost", &extra, true},      {"10.2.0.1", "localhost", &extra, false},
      {"fd00::5", "tailnet", &extra, true},           {"fd7a:115c::1", "tailnet", &none, false},
      {"not-an-ip", "localhost", &extra, false},      {" 127.0.0.1 ", "localhost", &none, true},
      {"192.168.0.2", "localhost", &none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientIPAllowed(c.addr, c.mode, *c.cidrs), c.want) << c.addr << " " << c.mode;
}

TEST(NetaclCaller, MatchesTable) {
  auto [caller, ok] = CallerFromWhoIs(nlohmann::json::parse(R"({
    "UserProfile": {"LoginName": " Ärger@Example.com "},
    "Node": {"ComputedName": "laptop", "StableID": "nStable1", "Addresses": ["100.64.0.9/32", "/bad", " ", "fd7a::9/128"]}})"));
  ASSERT_TRUE(ok);
  // The prefix length is cut off, a blank address is dropped, and "/bad" stays whole because
  // nothing stands before its slash.
  EXPECT_EQ(caller.Addresses, (std::vector<std::string>{"100.64.0.9", "/bad", "fd7a::9"}));
  // The login starts with a non-ASCII letter, so folding ASCII alone would fail the first row. The
  // last row fails because addresses are held without their prefix length, and entries are
  // compared as whole texts.
  struct Case {
    std::string entry;
    bool want;
  } cases[] = {{"  äRGER@EXAMPLE.COM ", true},
               {"NSTABLE1", true},
               {"100.64.0.9", true},
               {"FD7A::9", true},
               {"Laptop", true},
               {"", false},
               {"   ", false},
               {"laptop2", false},
               {"100.64.0.9/32", false}};
  for (const auto& c : cases) EXPECT_EQ(caller.Matches(c.entry), c.want) << c.entry;
  Caller kelvin;
  kelvin.ComputedName = "k8s";
  EXPECT_TRUE(kelvin.Matches("\u212A8s"));  // the Kelvin sign folds to k

  // Addresses alone do not make an identity, and a blank stable id counts as none.
  EXPECT_FALSE(CallerFromWhoIs(nlohmann::json::parse(R"({"Node": {"Addresses": ["100.64.0.1"]}})")).second);
  EXPECT_FALSE(CallerFromWhoIs(nlohmann::json::parse(R"({"Node": {"StableID": "  "}})")).second);
}

TEST(NetaclPeers, StatusOrderAndFields) {
  auto peers = PeersFromStatus(nlohmann::json::parse(kStatus));
  // Four devices are in the reply; the one with the blank id is left out.
  ASSERT_EQ(peers.size(), 3u);
  // This device reads as online although the reply says false. Its id is trimmed and the final dot
  // of its DNS name removed.
  EXPECT_EQ(
      ToJSON(peers[0]).Marshal(),
      R"({"identity":"self-id","ips":["100.64.0.1"],"login":"me@example.com","hostname":"me","dns_name":"zulu.tail.ts.net","os":"linux","online":true,"self":true})");
  EXPECT_EQ(peers[1].identity, "n-alpha");
  // User id 0 is looked up like any other and does not mean a missing user.
  EXPECT_EQ(peers[1].login, "zero@example.com");
  EXPECT_EQ(peers[1].ips, (std::vector<std::string>{"100.64.0.2", "fd7a::2"}));
  EXPECT_FALSE(peers[1].online);
  EXPECT_EQ(peers[2].identity, "n-beta");
  EXPECT_EQ(peers[2].login, "");  // a blank login is left out
  EXPECT_TRUE(peers[2].online);
}

TEST_F(DaemonTest, LocalAPIAnswersWhoisAndStatus) {
  FakeLocalAPI api(dir_.path() + "/tailscaled.sock");
  api.Answer(
      "/localapi/v0/whois?addr=100.64.0.2:4242", 200,
      R"({"UserProfile":{"LoginName":"friend@example.com"},"Node":{"ComputedName":"alpha","StableID":"nAlpha","Addresses":["100.64.0.2/32"]}})");
  api.Answer("/localapi/v0/whois?addr=[fd7a::2]:4242", 200, R"({"Node":{"ComputedName":"alpha6"}})");
  api.Answer("/localapi/v0/status", 200, kStatus);
  // With no outputs the stub still exists and logs but always fails, so the empty log checked
  // below means it was never run.
  StubCLI({});

  // This reply has no login, so the node name stands in for it.
  EXPECT_EQ(WhoIs("[fd7a::2]:4242", o_), std::make_pair(std::string("alpha6"), true));
  auto [caller, ok] = WhoIsFull("100.64.0.2:4242", o_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(caller.StableID, "nAlpha");
  EXPECT_EQ(WhoIs("100.64.0.2:4242", o_), std::make_pair(std::string("friend@example.com"), true));
  EXPECT_EQ(SelfID(o_), std::make_pair(std::string("self-id"), true));
  auto [peers, peers_ok] = Peers(o_);
  EXPECT_TRUE(peers_ok);
  EXPECT_EQ(peers.size(), 3u);
  EXPECT_EQ(CLICalls(), "");  // the command is not asked while the daemon answers

  auth::Creds creds;
  creds.tailscale_device_lock = true;
  // Being known to the daemon is not enough: nAlpha is neither this device nor listed.
  EXPECT_FALSE(DeviceAllowed("100.64.0.2", "100.64.0.2:4242", creds, o_));  // empty allowlist
  // The blank entry must not match anything, and the padded, capitalised login still has to.
  creds.allowed_devices = {"", " FRIEND@example.com "};
  EXPECT_TRUE(DeviceAllowed("100.64.0.2", "100.64.0.2:4242", creds, o_));
  creds.allowed_devices = {"100.64.0.2"};
  EXPECT_TRUE(DeviceAllowed("100.64.0.2", "100.64.0.2:4242", creds, o_));
  // An address the daemon does not know is refused.
  EXPECT_FALSE(DeviceAllowed("100.64.0.3", "100.64.0.3:1", creds, o_));
  // Loopback passes without asking anyone.
  const auto asked = api.Seen().size();
  EXPECT_TRUE(DeviceAllowed("127.0.0.1", "127.0.0.1:5", creds, o_));
  EXPECT_EQ(api.Seen().size(), asked);
}

TEST_F(DaemonTest, ThisDevicePassesTheLock) {
  FakeLocalAPI api(dir_.path() + "/tailscaled.sock");
  // The status reply gives this device's id as " self-id ", so the two agree only after trimming
  // and case folding. The allowlist stays empty, which leaves that match as the sole ground for
  // admission.
  api.Answer("/localapi/v0/whois?addr=100.64.0.1:7", 200, R"({"Node":{"StableID":"SELF-ID"}})");
  api.Answer("/localapi/v0/status", 200, kStatus);
  StubCLI({});
  auth::Creds creds;
  creds.tailscale_device_lock = true;
  EXPECT_TRUE(DeviceAllowed("100.64.0.1", "100.64.0.1:7", creds, o_));
}

TEST_F(DaemonTest, CommandFallbackWhenTheSocketIsMissing) {
  // No fake daemon is started here, so the socket cannot answer. The stub knows only the address
  // without its port, which forces the second attempt.
  StubCLI({{"whois --json 100.64.0.2", R"({"Node":{"StableID":"nAlpha","ComputedName":"alpha"}})"},
           {"status --json", kStatus}});
  auto [caller, ok] = WhoIsFull("100.64.0.2:4242", o_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(caller.ComputedName, "alpha");
  // Full address first, then the host alone.
  EXPECT_EQ(CLICalls(), "whois --json 100.64.0.2:4242\nwhois --json 100.64.0.2\n");
  EXPECT_TRUE(Peers(o_).second);
  // The short form asks the local API alone.
  EXPECT_FALSE(WhoIs("100.64.0.2:4242", o_).second);
}

TEST_F(DaemonTest, BadRepliesAndMissingCommandReadAsUnknown) {
  FakeLocalAPI api(dir_.path() + "/tailscaled.sock");
  // The body would decode to a valid identity; the status code alone has to rule it out.
  api.Answer("/localapi/v0/whois?addr=100.64.0.2:1", 500, R"({"Node":{"StableID":"x"}})");
  api.Answer("/localapi/v0/whois?addr=100.64.0.3:1", 200, "not json");
  // Both bad replies lead on to the command, which is not installed at this point, and that sets
  // the missing mark held in the options.
  for (const char* a : {"100.64.0.2:1", "100.64.0.3:1"}) EXPECT_FALSE(WhoIsFull(a, o_).second) << a;
  EXPECT_FALSE(Peers(o_).second);
  EXPECT_FALSE(SelfID(o_).second);
  // Once missing, the command is not searched again with these options (a server's): installing it now changes
  // nothing for identity look-ups.
  StubCLI({{"status --json", kStatus}});
  // The daemon has no answer for the status request, so the result rests on the command. The stub
  // could now supply it, but the mark is already set, and the empty log shows it was not started.
  EXPECT_FALSE(Peers(o_).second);
  EXPECT_EQ(CLICalls(), "");
  auth::Creds creds;
  creds.tailscale_device_lock = true;
  // The lock refuses a device whose identity cannot be established.
  EXPECT_FALSE(DeviceAllowed("100.64.0.2", "100.64.0.2:1", creds, o_));
}

// The middleware in front of a real server.
class MiddlewareTest : public ::testing::Test {
 protected:
  void Start(const auth::Creds& creds, const std::string& bind_host = "127.0.0.1") {
    *live_ = creds;
    auto next = [this](net::ResponseWriter& w, net::Request&) {
      ++reached_;
      (void)w.Write("ok");
    };
    server_ = std::make_unique<net::Server>(Middleware([live = live_] { return *live; }, bind_host, next, daemon_));
    // Port 0 lets the system pick a free port, which Get reads back from Addr.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  std::pair<int, std::string> Get(const std::vector<std::pair<std::string, std::string>>& headers) {
    net::ClientRequest req;
    req.url = "http://" + server_->Addr() + "/api/x";
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = net::Client{}.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp);
    // A failed exchange gives status 0, which no test expects.
    if (!resp) return {0, ""};
    EXPECT_TRUE(resp->status == 200 || resp->header.Get("Content-Type") == "application/json");
    return {resp->status, resp->ReadAll().value_or("")};
  }
  std::unique_ptr<net::Server> server_;
  std::atomic<int> reached_{0};
  std::shared_ptr<auth::Creds> live_ = std::make_shared<auth::Creds>();  // the settings as read now
  Options daemon_;                                                       // the tailnet daemon the device lock asks
};

TEST_F(MiddlewareTest, RefusalsInOrderWithExactBodies) {
  auth::Creds creds;
  creds.trust_forwarded_for = true;
  Start(creds);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string_view body;
  } cases[] = {
      {{{"Host", "evil.example"}}, 421, kMisdirectedBody},
      {{{"Host", "LOCALHOST:1"}}, 200, ""},
      {{{"Host", "[::1]:1"}}, 200, ""},
      {{{"Host", "127.0.0.5"}}, 200, ""},
      {{{"Host", "evil.example"}, {"X-Forwarded-For", "203.0.113.9"}}, 421, kMisdirectedBody},
      {{{"X-Forwarded-For", "127.0.0.1, 203.0.113.9"}}, 403, kClientForbiddenBody},
      {{{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = Get(c.headers);
    EXPECT_EQ(status, c.status) << c.headers.front().second;
    if (status != 200) {
      EXPECT_EQ(body, std::string(c.body) + "\n");
    }
  }
  // Four of the seven rows expect 200; the refused three must not reach the inner handler.
  EXPECT_EQ(reached_.load(), 4);
}

TEST_F(MiddlewareTest, TailnetModeRefusesLoopbackUnlessCovered) {
  auth::Creds creds;
  creds.network_mode = "tailscale";
  Start(creds, "100.64.0.1");
  // The Host is a loopback name and passes, so the refusal comes from the client address, which
  // lies outside the tailnet range.
  auto [status, body] = Get({});
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, std::string(kClientForbiddenBody) + "\n");
  server_->Stop();
  creds.allowed_client_cidrs = {"127.0.0.0/8"};
  Start(creds, "100.64.0.1");
  EXPECT_EQ(Get({}).first, 200);
  server_->Stop();
  creds.allowed_client_cidrs.clear();
  // With the network list empty again, only the switched-off enforcement can let loopback in.
  creds.security_enforce_tailnet = false;
  Start(creds, "100.64.0.1");
  EXPECT_EQ(Get({}).first, 200);
}

// Admission follows the mode the listener was bound by: a change of the setting applies at the
// next start, and a tailnet mode that fell back to loopback admits loopback.
TEST_F(MiddlewareTest, AdmissionByTheModeBoundAtStart) {
  auth::Creds creds;
  Start(creds);
  // Changed while the server runs. Loopback would be refused if the new mode were applied to this
  // request.
  live_->network_mode = "tailscale";
  EXPECT_EQ(Get({}).first, 200);
  server_->Stop();
  creds.network_mode = "tailscale";
  // The setting asks for the tailnet but the bind host is loopback, and the bind host decides.
  Start(creds, "127.0.0.1");
  EXPECT_EQ(Get({}).first, 200);
  server_->Stop();
  Start(creds, "100.64.0.1");
  // The opposite change: a server bound to a tailnet address keeps refusing loopback after the
  // setting is relaxed.
  live_->network_mode = "localhost";
  EXPECT_EQ(Get({}).first, 403);
}

TEST_F(MiddlewareTest, DeviceLockAdmitsLoopbackWithoutADaemon) {
  // Nothing listens on this socket, so admission must not depend on a daemon's reply.
  daemon_.socket_path = "/nonexistent/tailscaled.sock";
  auth::Creds creds;
  creds.tailscale_device_lock = true;
  Start(creds);
  EXPECT_EQ(Get({}).first, 200);
}

}  // namespace
}  // namespace tovrani::security::netacl
