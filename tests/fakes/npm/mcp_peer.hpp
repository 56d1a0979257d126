/*
 * Runs a Node child that lives as long as its Peer object. The mode decides how a test reaches it:
 * "stdio" attaches an MCP client to the child's pipes, while other modes read a port from its
 * output, which URL and Fetch then build on. Failures are recorded with EXPECT, so a constructor
 * that failed still leaves an object, without a client or port.
 */
#pragma once
// Starts the MCP server of mcp_peer.mjs (built on the official TypeScript SDK) as a child
// process for tests: over standard input and output (a client is attached) or on a loopback
// port that it tells on its standard output.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "mcpclient/mcpclient.hpp"
#include "net/http_client.hpp"
#include "procgroup/procgroup.hpp"

extern char** environ;

namespace tovrani::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path PeerSourceDir() {
  if (const char* d = std::getenv("TOVRANI_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  // Four steps up from tests/fakes/npm/mcp_peer.hpp: npm, fakes, tests, then the source root.
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}
inline fs::path PeerScript() { return PeerSourceDir() / "tests/fakes/npm/mcp_peer.mjs"; }
inline bool HavePeer() {
  return fs::exists(PeerSourceDir() / "tests/fakes/npm/node_modules/@modelcontextprotocol/sdk") &&
         procgroup::LookPath("node").has_value();
}

// One SDK server as a child process. HTTP modes tell their port on standard output.
class Peer {
 public:
  Peer(const std::string& mode, std::vector<std::string> args) {
    procgroup::Command cmd;
    cmd.path = "node";
    cmd.args = {PeerScript().string(), mode};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    cmd.env = env;
    cmd.in = mode == "stdio" ? procgroup::Stdio::Pipe() : procgroup::Stdio::Null();
    cmd.out = procgroup::Stdio::Pipe();
    cmd.err = procgroup::Stdio::Null();
    procgroup::ConfigureCancel(&cmd);
    auto started = procgroup::Start(std::move(cmd));
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    proc_ = *started;
    if (mode == "stdio") {
      auto c = mcpclient::Attach(*proc_);
      EXPECT_TRUE(c) << c.error().Message();
      if (c) stdio_client_ = *c;
      return;
    }
    std::string said;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    // The line may arrive in pieces, so chunks are joined until a newline shows up; an error, the
    // end of output or the 60 s limit ends the wait.
    while (!base::Contains(said, "\n")) {
      auto chunk = procgroup::ReadSome(ctx, proc_->Stdout());
      if (!chunk || chunk->empty()) break;
      said += *chunk;
    }
    EXPECT_TRUE(base::HasPrefix(said, "listening ")) << said;
    // "listening " is 10 characters, so "listening 8123\n" gives "8123". The min keeps substr from
    // throwing on a shorter text, since the EXPECT above does not stop the constructor.
    port_ = std::string(base::TrimSpace(said.substr(std::min<std::size_t>(10, said.size()))));
  }
  ~Peer() {
    // Drops this object's hold on the client before its process is killed; a copy from StdioClient
    // can still outlive it.
    stdio_client_.reset();
    if (proc_) {
      (void)procgroup::KillTreeOf(&*proc_);
      (void)proc_->Wait();
    }
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + port_ + std::string(path); }
  std::shared_ptr<mcpclient::Client> StdioClient() const { return stdio_client_; }

  // A failed fetch yields "{}", so it parses to an empty object.
  base::json::Json Stats() const { return base::json::Json::parse(Fetch("GET", "/stats")); }
  // The HTTP status is not checked: an error reply's body is returned like any other.
  std::string Fetch(const std::string& method, std::string_view path) const {
    net::Client hc;
    hc.timeout = 30s;
    net::ClientRequest req;
    req.method = method;
    req.url = URL(path);
    auto resp = hc.Do(base::Context::Background(), std::move(req));
    EXPECT_TRUE(resp);
    if (!resp) return "{}";
    auto body = resp->ReadAll(1 << 20);
    resp->Close();
    return body ? *body : "{}";
  }

 private:
  std::optional<procgroup::Process> proc_;
  std::shared_ptr<mcpclient::Client> stdio_client_;
  std::string port_;
};

}  // namespace tovrani::testing
