/*
 * Checks the helpers that find, recognise and stop a running serve process. The first three tests
 * feed fixed strings to the address and listener parsers, so they start no process. The last two
 * run real /bin/sh children through procgroup and hand their pids to KillOne and IsServeInstance,
 * so they need a POSIX system and, for KillOne, real time to pass.
 */
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/serve.hpp"
#include "procgroup/procgroup.hpp"

namespace tovrani::cmd {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundAddrTest, BrowseURLAndPort) {
  struct Case {
    std::string addr, browse, port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8810", "http://127.0.0.1:8810", "8810"},
      {"0.0.0.0:9000", "http://127.0.0.1:9000", "9000"},
      {":9001", "http://127.0.0.1:9001", "9001"},
      {"100.101.2.3:8810", "http://100.101.2.3:8810", "8810"},
      {"[::1]:8810", "http://[::1]:8810", "8810"},
      {"localhost", "http://localhost", ""},
      {"host:", "http://host:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(BrowseURL(c.addr), c.browse);
    EXPECT_EQ(PortFromAddr(c.addr), c.port);
  }
  EXPECT_EQ(JoinPids({}), "");
  EXPECT_EQ(JoinPids({12, 7, 300}), "12, 7, 300");
}

TEST(BackgroundListenerTest, ToolOutputs) {
  EXPECT_EQ(PidFromLsofOutput(""), 0);
  // The first line holding a positive number wins: the blank line and the padding are skipped and
  // 17 is not used.
  EXPECT_EQ(PidFromLsofOutput("\n  4242\n17\n"), 4242);
  EXPECT_EQ(PidFromLsofOutput("lsof: WARNING\n0\n-3\n 99 \n"), 99);

  const std::string ss =
      "State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n"
      "LISTEN 0      4096       127.0.0.1:88100      0.0.0.0:*    users:((\"other\",pid=11,fd=3))\n"
      "LISTEN 0      128        127.0.0.1:8810       0.0.0.0:*    users:((\"tovrani\",pid=0,fd=7),(\"tovrani\",pid=1234,fd=7))\n"
      "LISTEN 0      128            [::1]:8810          [::]:*    users:((\"tovrani\",pid=5678,fd=9))\n";
  // The port must match whole, so the 88100 row is skipped. Inside the matching row pid=0 is
  // passed over for 1234, which also comes before the 5678 of the later row.
  EXPECT_EQ(PidFromSSOutput(ss, "8810"), 1234);
  EXPECT_EQ(PidFromSSOutput(ss, "88100"), 11);
  // 881 begins both listed ports but equals neither, so no row matches.
  EXPECT_EQ(PidFromSSOutput(ss, "881"), 0);
  EXPECT_EQ(PidFromSSOutput("LISTEN 0 1 127.0.0.1:7 0.0.0.0:*\n", "7"), 0);  // no process column
}

TEST(BackgroundListenerTest, ProcTableRows) {
  struct Case {
    const char* name;
    std::string row;
    std::optional<std::string> inode;  // for port 8810 (226A in hex)
  };
  // The columns after the state; the inode 81734 follows the uid 1000 and a timeout of 0.
  const std::string tail =
      " 00000000:00000000 00:00000000 00000000  1000        0 81734 1 0000000000000000 100 0 0 10 0";
  const std::vector<Case> cases = {
      {"listening on the port", "   0: 0100007F:226A 00000000:0000 0A" + tail, "81734"},
      {"listening on every v6 address",
       "   3: 00000000000000000000000000000000:226A 00000000000000000000000000000000:0000 0A" + tail, "81734"},
      {"a connection from the port", "  12: 0100007F:226A 0100007F:9C40 01" + tail, std::nullopt},
      {"a connection to the port", "  12: 0100007F:9C40 0100007F:226A 01" + tail, std::nullopt},
      {"listening on another port", "   1: 0100007F:226A0 00000000:0000 0A" + tail, std::nullopt},
      {"listening on 881", "   1: 0100007F:0371 00000000:0000 0A" + tail, std::nullopt},
      {"a socket without an inode", "   0: 0100007F:226A 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 0",
       std::nullopt},
      {"the heading",
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       std::nullopt},
      {"a cut row", "   0: 0100007F:226A 00000000:0000 0A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row counts only in state 0A with 8810 as its local port: the 01 rows are refused even with
    // 226A on the local side, and 226A0 and 0371 (881) are other ports.
    EXPECT_EQ(ListeningInode(c.row, 8810), c.inode);
  }
}

// A child that ignores SIGTERM and one that does not: the three steps end both, the stubborn
// one only at the kill step.
TEST(KillOneTest, EndsGentleAndStubbornProcesses) {
  // The first two values add up to 400ms, the bound used below to tell the two children apart.
  const StopTimings quick{200ms, 200ms, 2s, 10ms};
  struct Case {
    const char* name;
    std::string script;
    bool stubborn;
  };
  const std::vector<Case> cases = {
      {"gentle", "while :; do sleep 0.05; done", false},
      {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 0.05; done", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    procgroup::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"-c", c.script};
    cmd.out = procgroup::Stdio::Pipe();
    procgroup::Detach(&cmd);
    auto proc = procgroup::Start(std::move(cmd));
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    const int pid = proc->Pid();
    if (c.stubborn) {
      // The trap is in place once it has spoken.
      char buf[16];
      // The read blocks until the script echoes. A SIGTERM that came before the trap was set would
      // end the shell early, and the 400ms and SIGKILL checks would fail.
      ASSERT_GT(::read(proc->Stdout(), buf, sizeof buf), 0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(KillOne(pid, quick));
    const auto took = std::chrono::steady_clock::now() - t0;
    // Checked before Wait, so a child that has exited but was not yet waited for by this test must
    // already count as gone.
    EXPECT_FALSE(procgroup::Alive(pid));
    if (c.stubborn) {
      EXPECT_GE(took, 400ms);
    } else {
      EXPECT_LT(took, 400ms);
    }
    auto st = proc->Wait();
    ASSERT_TRUE(st.has_value());
    // The signal shows which step ended the child, which the elapsed time alone does not prove.
    EXPECT_EQ(st->signal, c.stubborn ? SIGKILL : SIGTERM);
  }
  // A pid of 0 counts as already ended. To kill(2) it names the caller's own process group, so
  // passing it on would signal the test itself.
  EXPECT_TRUE(KillOne(0, quick));
  EXPECT_TRUE(WaitGone(-1, 0ms, 1ms));
}

TEST(ServeInstanceTest, OnlyThisProgramRunningServeCounts) {
  EXPECT_FALSE(IsServeInstance(0));
  EXPECT_FALSE(IsServeInstance(-5));
  EXPECT_FALSE(IsServeInstance(::getpid()));  // this program, but not serve

  // Another program whose command word is "serve" is not the instance either: here a shell
  // running a script of that name.
  char tmpl[] = "/tmp/tovrani-inst-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  // The temporary stream closes at the end of this statement, so the script is written out before
  // the shell starts.
  std::ofstream(dir / "serve") << "sleep 30\n";
  procgroup::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"serve"};
  // The shell finds the relative name "serve" through this working directory.
  cmd.dir = dir.string();
  auto other = procgroup::Start(std::move(cmd));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(IsServeInstance(other->Pid()));
  (void)other->Kill();
  (void)other->Wait();
  EXPECT_FALSE(IsServeInstance(other->Pid()));  // gone
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovrani::cmd
