/*
 * Tests command lookup, the connect link and the host report without needing a real tailnet. The
 * lookup table replaces the environment, search path and file checks with lambdas, so Windows rows
 * run on any platform. The CommandTest cases write a shell stub into a temporary directory, put
 * that directory first on the options' PATH, and call the public functions with those options.
 */
#include "security/tailscale/tailscale.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/json_record.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::security::tailscale {
namespace {

using tovrani::testing::TempDir;

// A stub command on the PATH of the options' variables and a loopback probe address for one
// test; the variables also hold the address the stub reports, which this process does not have.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id makes the name unique to this run, so an installed tailscale command cannot
    // answer in the stub's place.
    o_.cli_name = "tovrani-test-tailscale-" + std::to_string(::getpid());
    o_.probe_addr = "127.0.0.1:80";
    // getenv may return null, and building a string from null is undefined, hence the fallback to
    // "" below.
    const char* path = std::getenv("PATH");
    o_.vars = base::env::Vars::Over(
        {{"PATH", dir_.path() + ":" + (path ? path : "")}, {"TOVRANI_TEST_TAILNET_IP", "100.64.0.5"}});
  }
  void Stub(const std::string& body) { dir_.Script(o_.cli_name, body); }

  TempDir dir_;
  Options o_;
};

TEST(TailscaleBinary, PlatformSearchTable) {
  const std::set<std::string> files = {"D:\\Apps\\Tailscale\\tailscale.exe",
                                       "C:\\Program Files\\Tailscale\\tailscale.exe"};
  struct Case {
    std::string goos;
    std::map<std::string, std::string> env;
    std::optional<std::string> on_path;
    // When false, the fake file check denies every path, which stands for a machine without the
    // program folders' copies.
    bool program_files;
    std::string want;
  } cases[] = {
      {"linux", {}, "/usr/bin/tailscale", false, "/usr/bin/tailscale"},
      {"linux", {{"ProgramFiles", "D:\\Apps"}}, std::nullopt, true, ""},
      {"windows", {}, "C:\\bin\\tailscale.exe", true, "C:\\bin\\tailscale.exe"},
      {"windows", {{"ProgramFiles", "D:\\Apps"}}, std::nullopt, true, "D:\\Apps\\Tailscale\\tailscale.exe"},
      {"windows",
       {{"ProgramFiles", "  "}, {"ProgramFiles(x86)", "E:\\none"}},
       std::nullopt,
       true,
       "C:\\Program Files\\Tailscale\\tailscale.exe"},
      {"windows", {}, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    // Records the name handed to the path search, so each row also checks that ".exe" is added on
    // Windows only.
    std::string asked;
    BinaryProbes p;
    p.goos = c.goos;
    p.getenv = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    p.look_path = [&](std::string_view n) {
      asked = std::string(n);
      return c.on_path;
    };
    p.is_file = [&](const std::string& f) { return c.program_files && files.contains(f); };
    EXPECT_EQ(BinaryWith(p, "tailscale"), c.want) << c.goos;
    EXPECT_EQ(asked, c.goos == "windows" ? "tailscale.exe" : "tailscale");
  }
}

TEST(TailscaleConnect, FormEncodedLink) {
  // The space becomes "+" and the "&" becomes %26; left bare, that "&" would end the token and
  // start another parameter.
  EXPECT_EQ(BuildConnectURL("100.101.102.103", 8810, "zelvo_ab cd&x"),
            "zelvo://connect?server=100.101.102.103%3A8810&token=zelvo_ab+cd%26x");
  EXPECT_EQ(BuildConnectURL("127.0.0.1", 1, ""), "zelvo://connect?server=127.0.0.1%3A1&token=");
}

TEST_F(CommandTest, MissingCommandGivesEmptyValues) {
  // Stub has not been called, so the temporary directory holds no command under this name.
  EXPECT_FALSE(IsInstalled(o_));
  auto r = runTailscale({"ip", "-4"}, o_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tailscale: CLI not found on this machine");
  EXPECT_EQ(GetIP(o_), "");
  EXPECT_EQ(GetHostname(o_), "");
  auto best = DetectBestHost(8810, "t", o_);
  // As a reply writes it: "&" escaped as \u0026.
  EXPECT_EQ(
      best.Marshal(),
      R"({"method":"lan","primary_host":"127.0.0.1","tailscale_ip":"","tailscale_hostname":"","lan_ip":"127.0.0.1","port":8810,"connect_url":"zelvo://connect?server=127.0.0.1%3A8810\u0026token=t"})");
}

TEST_F(CommandTest, StubCommandGivesTheTailnetReport) {
  // The stub takes the address from its environment, so a right answer also proves that the
  // options' variables reach the child. The spaces around %s check that GetIP trims.
  Stub(R"(case "$*" in
  "ip -4") printf ' %s \n' "$TOVRANI_TEST_TAILNET_IP" ;;
  "status --json") printf '{"Self":{"DNSName":"box.tail.ts.net."}}' ;;
  *) exit 1 ;;
esac
)");
  EXPECT_TRUE(IsInstalled(o_));
  EXPECT_EQ(GetIP(o_), "100.64.0.5");
  EXPECT_EQ(GetHostname(o_), "box.tail.ts.net");
  const auto best = base::json::ToJson(DetectBestHost(9000, "", o_));
  EXPECT_EQ(best["method"], "tailscale");
  EXPECT_EQ(best["primary_host"], "100.64.0.5");
  EXPECT_EQ(best["tailscale_hostname"], "box.tail.ts.net");
  EXPECT_EQ(best["connect_url"], "zelvo://connect?server=100.64.0.5%3A9000&token=");
}

TEST_F(CommandTest, BadStatusAndProbeReadAsUnknown) {
  // The status reply is valid JSON but an array, which must not count as a status; other arguments
  // exit with 3, so GetIP sees a failed run.
  Stub("case \"$1\" in status) printf '[1,2]' ;; *) exit 3 ;; esac\n");
  EXPECT_FALSE(GetStatus(o_).has_value());
  EXPECT_EQ(GetHostname(o_), "");
  EXPECT_EQ(GetIP(o_), "");
  // With no colon to split at, GetLocalIP gives up before it opens a socket.
  o_.probe_addr = "not-an-address";
  EXPECT_EQ(GetLocalIP(o_), "localhost");
}

}  // namespace
}  // namespace tovrani::security::tailscale
