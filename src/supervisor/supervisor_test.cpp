// The supervisor with real children: a Python stub MCP server, the MCP reference server from
// npm over stdio and Streamable HTTP, and a remote server on 127.0.0.1 that demands sign-in.
#include "supervisor/supervisor.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/npm/mcp_peer.hpp"
#include "fakes/test_support.hpp"
#include "net/server.hpp"
#include "procgroup/procgroup.hpp"


namespace tovrani::supervisor {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path SourceDir() {
  if (auto d = base::env::Get("TOVRANI_SOURCE_DIR"); d && !d->empty()) return *d;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

fs::path Stub() { return SourceDir() / "tests/fakes/mcp/stub_server.py"; }
// The system interpreter starts fastest (a version manager's shim on PATH may take seconds).
std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }
fs::path Everything() {
  return SourceDir() / "tests/fakes/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}


// Collects every bus event so tests can wait for the ones they expect.
class Events {
 public:
  explicit Events(const std::shared_ptr<bus::Bus>& b) : sub_(b->Subscribe("")) {
    reader_ = std::jthread([this] {
      while (auto e = sub_.Ch->Recv()) {
        std::lock_guard lk(mu_);
        events_.push_back(*e);
        cv_.notify_all();
      }
    });
  }
  ~Events() { sub_.Cancel(); }

  // Waits (generously) until an event matches; returns it.
  std::optional<bus::Event> WaitFor(const std::function<bool(const bus::Event&)>& pred,
                                    std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu_);
    std::optional<bus::Event> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<bus::Event> WaitTopic(const std::string& topic, const std::string& service) {
    return WaitFor([&](const bus::Event& e) { return e.Topic == topic && e.Service == service; });
  }
  // Waits until at least n events of a topic and service have arrived.
  bool WaitCount(const std::string& topic, const std::string& service, std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] {
      std::size_t c = 0;
      for (const auto& e : events_) c += e.Topic == topic && e.Service == service;
      return c >= n;
    });
  }
  std::vector<bus::Event> All(const std::string& service = "") {
    std::lock_guard lk(mu_);
    std::vector<bus::Event> out;
    for (const auto& e : events_) {
      if (service.empty() || e.Service == service) out.push_back(e);
    }
    return out;
  }

 private:
  bus::Subscription sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bus::Event> events_;
  std::jthread reader_;
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<registry::Registry> reg = std::make_shared<registry::Registry>();
  std::shared_ptr<bus::Bus> b = bus::Bus::New("");
  Events events{b};
  std::mutex sleep_mu;
  std::vector<Duration> delays;
  std::unique_ptr<Supervisor> sup = std::make_unique<Supervisor>();

  Fixture() {
    sup->Reg = reg;
    sup->Bus = b;
    sup->LogDir = (dir.Path() / "logs").string();
    // Restart delays are recorded, not waited out.
    sup->Sleep = [this](std::stop_token, Duration d) {
      std::lock_guard lk(sleep_mu);
      delays.push_back(d);
      return true;
    };
  }

  void AddStub(const std::string& id, std::vector<std::string> extra = {}) {
    registry::ServiceSpec s;
    s.ID = id;
    s.Kind = "mcp_stdio";
    s.Command = {Python(), Stub().string()};
    s.Command.insert(s.Command.end(), extra.begin(), extra.end());
    s.Enabled = true;
    reg->Register(s);
  }

  // Starts one service and waits until it runs.
  void StartRunning(const std::string& id) {
    sup->Start(id);
    ASSERT_TRUE(events.WaitTopic("service.running", id)) << id << " did not start";
  }
};

std::string Str(const bus::Event& e, const std::string& key) {
  const auto* v = e.Get(key);
  return v && v->is_string() ? v->get<std::string>() : "";
}
int64_t Int(const bus::Event& e, const std::string& key) {
  const auto* v = e.Get(key);
  return v && v->is_number() ? v->get<int64_t>() : -1;
}

authz::Subject Anyone() { return authz::Subject{}; }

TEST(Supervisor, StdioServerHandshakesListsToolsAndServesConcurrentCalls) {
  Fixture f;
  f.AddStub("stub");
  f.sup->StartAll();
  auto running = f.events.WaitTopic("service.running", "stub");
  ASSERT_TRUE(running);
  EXPECT_EQ(Int(*running, "tools"), 2);
  auto st = f.reg->Get("stub");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "running");
  EXPECT_GT(st->PID, 0);
  ASSERT_EQ(st->ToolsView().size(), 2u);
  EXPECT_EQ(st->ToolsView()[0].Name, "echo");
  EXPECT_EQ(st->ToolsView()[0].InputSchema, R"({"type":"object"})");

  constexpr int kCalls = 24;
  std::vector<std::string> got(kCalls);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        auto r = f.sup->CallToolFor(base::Context::Background(), "echo", Json{{"n", i}}, Anyone());
        got[i] = r.Err ? "error: " + r.Err->Message() : r.Text;
      });
    }
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], "{\"n\":" + std::to_string(i) + "}");

  ASSERT_TRUE(f.events.WaitCount("tool.result", "stub", kCalls));
  int calls = 0, results = 0;
  for (const auto& e : f.events.All("stub")) {
    if (e.Topic == "tool.call") ++calls;
    if (e.Topic == "tool.result") {
      ++results;
      EXPECT_EQ(Str(e, "tool"), "echo");
      EXPECT_GE(Int(e, "ms"), 0);
      EXPECT_EQ(e.Get("error"), nullptr);
    }
  }
  EXPECT_EQ(calls, kCalls);
  EXPECT_EQ(results, kCalls);

  // Standard error went to the service's log.
  auto log = base::ReadFile(fs::path(f.sup->LogDir) / "stub.log");
  ASSERT_TRUE(log);
  EXPECT_TRUE(base::Contains(*log, "stub server starting"));

  // Start of a live service does nothing; Stop ends it as "stopped".
  f.sup->Start("stub");
  f.sup->Stop("stub");
  ASSERT_TRUE(f.events.WaitTopic("service.stopped", "stub"));
  EXPECT_EQ(f.reg->Get("stub")->Status, "stopped");
  EXPECT_EQ(f.reg->Get("stub")->PID, 0);
  EXPECT_FALSE(procgroup::Alive(st->PID));
  for (const auto& e : f.events.All("stub")) EXPECT_NE(e.Topic, "service.crashed");
}

TEST(Supervisor, CrashedServerRestartsOnTheScheduleAndGivesUp) {
  Fixture f;
  f.AddStub("flaky", {"--exit-after-list"});
  f.sup->Start("flaky");
  auto gave_up = f.events.WaitTopic("service.gave_up", "flaky");
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(Int(*gave_up, "restarts"), 10);

  std::vector<int64_t> crash_counts;
  int starting = 0, running = 0;
  for (const auto& e : f.events.All("flaky")) {
    if (e.Topic == "service.starting") ++starting;
    if (e.Topic == "service.running") ++running;
    if (e.Topic == "service.crashed") {
      crash_counts.push_back(Int(e, "restarts"));
      EXPECT_EQ(Str(e, "error"), "exit status 3");
    }
  }
  EXPECT_EQ(starting, 11);
  EXPECT_EQ(running, 11);
  EXPECT_EQ(crash_counts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  std::vector<Duration> want;
  for (int s : {1, 2, 4, 8, 16, 32, 60, 60, 60, 60}) want.push_back(std::chrono::seconds(s));
  {
    std::lock_guard lk(f.sleep_mu);
    EXPECT_EQ(f.delays, want);
  }
  auto st = f.reg->Get("flaky");
  EXPECT_EQ(st->Status, "crashed");
  EXPECT_EQ(st->Restarts, 10);
  EXPECT_EQ(st->Error, "exit status 3");

  // An exit with status 0 is a crash too.
  f.AddStub("quits", {"--exit-after-list", "--exit-code", "0"});
  f.sup->Start("quits");
  auto crashed = f.events.WaitTopic("service.crashed", "quits");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(Str(*crashed, "error"), "exited");
  f.sup.reset();  // ends the restarts of "quits"
}

TEST(Supervisor, HandshakeFailureIsReportedWithoutACrashEvent) {
  Fixture f;
  f.AddStub("broken", {"--fail-handshake"});
  f.sup->Start("broken");
  auto gave_up = f.events.WaitTopic("service.gave_up", "broken");
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(Int(*gave_up, "restarts"), 10);
  int errors = 0;
  for (const auto& e : f.events.All("broken")) {
    EXPECT_NE(e.Topic, "service.crashed");
    EXPECT_NE(e.Topic, "service.running");
    if (e.Topic == "service.error") {
      ++errors;
      EXPECT_EQ(Str(e, "error"), "mcp handshake: plugin rpc error -32603: cannot start: missing configuration");
    }
  }
  EXPECT_EQ(errors, 11);
  EXPECT_EQ(f.reg->Get("broken")->Status, "crashed");

  // A program that is not installed is not restarted.
  registry::ServiceSpec missing;
  missing.ID = "missing";
  missing.Kind = "mcp_stdio";
  missing.Command = {"npx-not-here-xyz", "server"};
  missing.Enabled = true;
  f.reg->Register(missing);
  f.sup->Start("missing");
  auto err = f.events.WaitTopic("service.error", "missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(Str(*err, "error"),
            "start: \"npx-not-here-xyz\" is not installed on this machine (not found on PATH). Install it, or give a "
            "full path to the binary.");
}

// A service named by a bare program is looked up on the supervisor's variables (the engine's,
// whose PATH carries the toolchain folders), never on the process's, and starts with those
// variables less the program's own secrets, the spec's entries on top.
TEST(Supervisor, ServicesStartWithTheRecordsVariables) {
  TempDir tools;
  const std::string seen = (tools.Path() / "seen.env").string();
  tools.Script("tv-toolchain-only-mcp", "env > '" + seen + "'\nexec " + Python() + " '" + Stub().string() + "'\n");
  const std::string process_path = base::env::GetOr("PATH");
  struct Case {
    std::string name;
    base::env::Vars env;
    bool runs;
  } cases[] = {
      {"the record's PATH holds the folder",
       base::env::Vars::Fixed({{"PATH", tools.path() + ":/usr/bin:/bin"},
                               {"TOVRANI_CLOUD_KEY", "do-not-hand-on"},
                               {"TV_KEEP", "record"},
                               {"TV_SPEC", "record"}}),
       true},
      {"the process's own PATH does not", base::env::Vars{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.sup->Env = c.env;
    registry::ServiceSpec spec;
    spec.ID = "tool";
    spec.Kind = "mcp_stdio";
    spec.Command = {"tv-toolchain-only-mcp"};
    spec.Env = {{"TV_SPEC", "spec"}};
    spec.Enabled = true;
    f.reg->Register(spec);
    f.sup->Start("tool");
    if (!c.runs) {
      auto err = f.events.WaitTopic("service.error", "tool");
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Contains(Str(*err, "error"), "is not installed on this machine")) << Str(*err, "error");
      continue;
    }
    ASSERT_TRUE(f.events.WaitTopic("service.running", "tool"));
    auto env = base::ReadFile(seen);
    ASSERT_TRUE(env);
    const std::vector<std::string> lines = base::Split(*env, "\n");
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("PATH=" + tools.path() + ":/usr/bin:/bin"));
    EXPECT_TRUE(has("TV_KEEP=record"));
    EXPECT_TRUE(has("TV_SPEC=spec"));
    EXPECT_FALSE(base::Contains(*env, "TOVRANI_CLOUD_KEY"));
    f.sup->Stop("tool");
    ASSERT_TRUE(f.events.WaitTopic("service.stopped", "tool"));
  }
  EXPECT_EQ(base::env::GetOr("PATH"), process_path);
}

TEST(Supervisor, ReservedArgumentsNeverReachAnOutsideServer) {
  Fixture f;
  f.AddStub("outside");
  std::mutex mu;
  Json inproc_args;
  std::vector<std::string> gate_seen;
  f.sup->MountInproc("brelm", "brelm", {mcpclient::ToolSchema{"recall", "", "{}", std::nullopt}},
                     [&](const base::Context&, const std::string&, const Json& args) {
                       std::lock_guard lk(mu);
                       inproc_args = args;
                       return Json{{"ok", true}, {"note", "<b>&"}};
                     });
  f.sup->Gate = [&](const base::Context&, const std::string& service, const std::string& tool,
                    const std::string& session, const std::string& mode, const Json& args) -> base::Status {
    std::lock_guard lk(mu);
    gate_seen.push_back(service + "|" + tool + "|" + session + "|" + mode + "|" + base::json::Marshal(args));
    return base::Ok();
  };
  f.StartRunning("outside");

  const Json model_args = {
      {"session_id", "s-evil"}, {"approval_mode", "full"}, {"current_message_id", "m-evil"}, {"path", "a.txt"}};
  struct Case {
    std::string session, mode, message;
    std::string want_inproc;
  } cases[] = {
      {"s1", "ask", "m1", R"({"approval_mode":"ask","current_message_id":"m1","path":"a.txt","session_id":"s1"})"},
      {"", "", "", R"({"path":"a.txt"})"},
      {"s2", "", "", R"({"path":"a.txt","session_id":"s2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_inproc);
    authz::Subject who;
    who.Session = c.session;
    who.ApprovalMode = c.mode;
    who.CurrentMessageID = c.message;

    auto out = f.sup->CallToolFor(base::Context::Background(), "echo", model_args, who);
    ASSERT_FALSE(out.Err) << out.Err->Message();
    EXPECT_EQ(out.Text, R"({"path":"a.txt"})");  // what the outside server received

    auto in = f.sup->CallToolFor(base::Context::Background(), "recall", model_args, who);
    ASSERT_FALSE(in.Err);
    EXPECT_EQ(in.Text, R"({"note":"\u003cb\u003e\u0026","ok":true})");
    std::lock_guard lk(mu);
    EXPECT_EQ(base::json::Marshal(inproc_args), c.want_inproc);
    ASSERT_FALSE(gate_seen.empty());
    EXPECT_EQ(gate_seen.back(), "outside|echo|" + c.session + "|" + c.mode + R"(|{"path":"a.txt"})");
  }

  // A gate refusal ends the call with its error and a "tool.result" at 0 ms.
  f.sup->Gate = [](const base::Context&, const std::string&, const std::string& tool, const std::string&,
                   const std::string&, const Json&) -> base::Status { return base::Fail(tool + " was not approved"); };
  auto refused = f.sup->CallToolFor(base::Context::Background(), "echo", Json::object(), Anyone());
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->Message(), "echo was not approved");
}

TEST(Supervisor, SharedToolNamesAreReported) {
  Fixture f;
  f.AddStub("first", {"--tools", "echo,alpha"});
  f.AddStub("second", {"--tools", "beta,echo"});
  f.StartRunning("second");
  f.StartRunning("first");
  // "second" started while "first" listed nothing yet: no clash then. Restarting it now finds
  // its "echo" shadowed by the service registered first.
  for (const auto& e : f.events.All("second")) EXPECT_NE(e.Topic, "service.tool_collision");
  f.sup->Stop("second");
  ASSERT_TRUE(f.events.WaitTopic("service.stopped", "second"));
  f.StartRunning("second");
  ASSERT_TRUE(f.events.WaitCount("service.running", "second", 2));
  auto clash = f.events.WaitTopic("service.tool_collision", "second");
  ASSERT_TRUE(clash);
  EXPECT_EQ(base::json::Marshal(*clash->Get("collisions")),
            R"([{"owners":["first","second"],"serving":"first","shadowed":true,"tool":"echo"}])");
  EXPECT_EQ(f.reg->Get("second")->Error,
            "tool name clash — these are shadowed by another server: echo (served by first)");
  EXPECT_EQ(f.reg->Get("second")->Status, "running");
  EXPECT_EQ(f.reg->FindTool("echo"), "first");
}

TEST(Supervisor, CallToAStoppedServiceIsRefused) {
  Fixture f;
  f.sup->StopGrace = 500ms;
  f.AddStub("stubborn", {"--ignore-eof"});
  f.StartRunning("stubborn");
  const int pid = f.reg->Get("stubborn")->PID;

  // It ignores its closed input: killed once the grace period is over, and "stopped".
  f.sup->Stop("stubborn");
  ASSERT_TRUE(f.events.WaitTopic("service.stopped", "stubborn"));
  EXPECT_EQ(f.reg->Get("stubborn")->Status, "stopped");
  EXPECT_FALSE(procgroup::Alive(pid));

  auto r = f.sup->CallToolFor(base::Context::Background(), "echo", Json::object(), Anyone());
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "\"stubborn\" is not running, so \"echo\" is unavailable");
  const auto* denied = authz::AsDenied(*r.Err);
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->Decision.Reason, "service_down");
  auto result = f.events.WaitTopic("tool.result", "stubborn");
  ASSERT_TRUE(result);
  EXPECT_EQ(Str(*result, "reason"), "service_down");
  EXPECT_EQ(Int(*result, "ms"), 0);
  EXPECT_EQ(Str(*result, "error"), "\"stubborn\" is not running, so \"echo\" is unavailable");
  for (const auto& e : f.events.All("stubborn")) EXPECT_NE(e.Topic, "tool.call");

  // A registry that still says "running" with nothing live behind it.
  f.reg->Update("stubborn", [](registry::ServiceState& s) { s.Status = "running"; });
  auto gone = f.sup->CallToolFor(base::Context::Background(), "echo", Json::object(), Anyone());
  ASSERT_TRUE(gone.Err);
  EXPECT_EQ(gone.Err->Message(), "service \"stubborn\" is not running");
}

TEST(Supervisor, RemoteServerDemandingSignInNeedsAuth) {
  const std::string www =
      R"(Bearer realm="mcp", resource_metadata="http://127.0.0.1:1/.well-known/oauth-protected-resource", scope="read  write")";
  net::Server srv([&](net::ResponseWriter& w, net::Request&) {
    w.Headers().Set("WWW-Authenticate", www);
    w.WriteHeader(401);
    (void)w.Write("{\"error\":\"invalid_token\"}\n");
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());

  Fixture f;
  std::atomic<int> token_asked{0};
  f.sup->Token = [&](const std::string& id, const std::string&, std::string_view) {
    EXPECT_EQ(id, "mcp-remote");
    ++token_asked;
    return std::string("Bearer expired");
  };
  registry::ServiceSpec s;
  s.ID = "mcp-remote";
  s.Kind = "mcp_http";
  s.URL = "http://" + srv.Addr() + "/mcp";
  s.Enabled = true;
  f.reg->Register(s);
  f.sup->StartAll();
  auto ev = f.events.WaitTopic("service.needs_auth", "mcp-remote");
  ASSERT_TRUE(ev);
  EXPECT_EQ(Str(*ev, "error"), "this server requires authorization — sign in to connect");
  EXPECT_EQ(Int(*ev, "status"), 401);
  EXPECT_EQ(Str(*ev, "challenge"), www);
  EXPECT_EQ(Str(*ev, "detail"), "{\"error\":\"invalid_token\"}");
  auto st = f.reg->Get("mcp-remote");
  EXPECT_EQ(st->Status, "needs_auth");
  EXPECT_EQ(st->Error, "this server requires authorization — sign in to connect");
  EXPECT_GE(token_asked.load(), 1);
  for (const auto& e : f.events.All("mcp-remote")) EXPECT_NE(e.Topic, "service.error");
  srv.Stop();
}

// Starts of one remote service that overlap its handshake make a single connection, and
// closing it (its session DELETE may take seconds) holds up no other service's calls.
TEST(Supervisor, OverlappingRemoteStartsMakeOneConnectionWhoseCloseBlocksNoCalls) {
  std::mutex mu;
  std::condition_variable cv;
  int initializes = 0;
  bool delete_seen = false, release_init = false, release_delete = false;
  net::Server srv([&](net::ResponseWriter& w, net::Request& r) {
    if (r.method == "DELETE") {
      std::unique_lock lk(mu);
      delete_seen = true;
      cv.notify_all();
      cv.wait_for(lk, 60s, [&] { return release_delete; });
      w.WriteHeader(200);
      return;
    }
    Json msg = Json::parse(*r.ReadAll());
    const std::string method = msg.value("method", "");
    Json result = Json::object();
    if (method == "initialize") {
      std::unique_lock lk(mu);
      const int n = ++initializes;
      cv.notify_all();
      cv.wait_for(lk, 60s, [&] { return release_init; });
      w.Headers().Set("Mcp-Session-Id", "session-" + std::to_string(n));
      result = Json{{"protocolVersion", "2025-06-18"}};
    } else if (method == "tools/list") {
      result = Json{{"tools", Json::array()}};
    } else {
      w.WriteHeader(202);
      return;
    }
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}));
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());

  Fixture f;
  f.sup->MountInproc("brelm", "brelm", {mcpclient::ToolSchema{"recall", "", "{}", std::nullopt}},
                     [](const base::Context&, const std::string&, const Json&) {
                       return Json{{"ok", true}};
                     });
  registry::ServiceSpec s;
  s.ID = "mcp-remote";
  s.Kind = "mcp_http";
  s.URL = "http://" + srv.Addr() + "/mcp";
  s.Enabled = true;
  f.reg->Register(s);
  f.sup->Start("mcp-remote");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return initializes >= 1; }));
  }
  f.sup->Start("mcp-remote");  // its handshake is in flight: no second connection
  f.sup->StartAll();
  {
    std::lock_guard lk(mu);
    release_init = true;
    cv.notify_all();
  }
  ASSERT_TRUE(f.events.WaitTopic("service.running", "mcp-remote"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(initializes, 1);
  }
  int starting = 0;
  for (const auto& e : f.events.All("mcp-remote")) starting += e.Topic == "service.starting";
  EXPECT_EQ(starting, 1);

  auto stop = std::async(std::launch::async, [&] { f.sup->Stop("mcp-remote"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return delete_seen; })) << "the connection was not closed";
  }
  // The connection's DELETE is still waiting for its answer.
  auto call = std::async(std::launch::async, [&] {
    return f.sup->CallToolFor(base::Context::Background(), "recall", Json::object(), Anyone());
  });
  const bool served = call.wait_for(4s) == std::future_status::ready;
  {
    std::lock_guard lk(mu);
    release_delete = true;
    cv.notify_all();
  }
  EXPECT_TRUE(served) << "an in-process call waited for another service's connection to close";
  EXPECT_FALSE(call.get().Err);
  stop.get();
  // Its start task may still be finishing its announcement: that task records the stop, so the
  // status is read once the stop is published.
  ASSERT_TRUE(f.events.WaitTopic("service.stopped", "mcp-remote"));
  EXPECT_EQ(f.reg->Get("mcp-remote")->Status, "stopped");
  f.sup.reset();
  srv.Stop();
}

// The children a stub recorded in its pid file that are still alive.
int LiveChildren(const fs::path& pid_file) {
  auto text = base::ReadFile(pid_file);
  if (!text) return 0;
  int alive = 0;
  for (const auto& line : base::Split(*text, "\n")) {
    if (!line.empty() && procgroup::Alive(std::stoi(line))) ++alive;
  }
  return alive;
}

TEST(Supervisor, StartsAndStopsInAnyTimingLeaveAtMostOneChild) {
  struct Case {
    std::string calls;  // S = Start, T = Stop, back to back
    std::string want;   // the status it settles in
  } cases[] = {
      {"SS", "running"}, {"SSSS", "running"}, {"STS", "running"}, {"SST", "stopped"}, {"STST", "stopped"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.calls);
    Fixture f;
    const fs::path pids = f.dir.Path() / "pids";
    f.AddStub("one", {"--pid-file", pids.string()});
    for (char c : tc.calls) c == 'S' ? f.sup->Start("one") : f.sup->Stop("one");
    const int want_children = tc.want == "running" ? 1 : 0;
    EXPECT_TRUE(tovrani::testing::Eventually([&] {
      auto st = f.reg->Get("one");
      return st->Status == tc.want && LiveChildren(pids) == want_children;
    })) << f.reg->Get("one")->Status
        << " with " << LiveChildren(pids) << " children";
    if (tc.want == "running") {
      auto r = f.sup->CallToolFor(base::Context::Background(), "echo", Json{{"k", 1}}, Anyone());
      ASSERT_FALSE(r.Err) << r.Err->Message();
      // Stopping the one child leaves none behind.
      f.sup->Stop("one");
      EXPECT_TRUE(tovrani::testing::Eventually([&] { return LiveChildren(pids) == 0; }));
      EXPECT_EQ(f.reg->Get("one")->Status, "stopped");
    }
  }
}

// A remote server that holds every initialize until released.
class HeldServer {
 public:
  HeldServer()
      : srv_([this](net::ResponseWriter& w, net::Request& r) {
          if (r.method != "POST") {
            w.WriteHeader(200);
            return;
          }
          Json msg = Json::parse(*r.ReadAll());
          if (msg.value("method", "") != "initialize") {
            w.WriteHeader(202);
            return;
          }
          {
            std::unique_lock lk(mu_);
            ++initializes_;
            cv_.notify_all();
            cv_.wait_for(lk, 60s, [&] { return released_; });
          }
          w.Headers().Set("Content-Type", "application/json");
          (void)w.Write(base::json::Marshal(
              Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"protocolVersion", "2025-06-18"}}}}));
        }) {
    EXPECT_TRUE(srv_.Listen("127.0.0.1:0"));
    EXPECT_TRUE(srv_.Start());
  }
  ~HeldServer() {
    Release();
    srv_.Stop();
  }
  bool WaitInitialize() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return initializes_ > 0; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string URL() { return "http://" + srv_.Addr() + "/mcp"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int initializes_ = 0;
  bool released_ = false;
  net::Server srv_;
};

TEST(Supervisor, StopDuringARemoteHandshakeIsHonoured) {
  HeldServer srv;
  Fixture f;
  registry::ServiceSpec s;
  s.ID = "held";
  s.Kind = "mcp_http";
  s.URL = srv.URL();
  s.Enabled = true;
  f.reg->Register(s);
  f.sup->Start("held");
  ASSERT_TRUE(srv.WaitInitialize());
  f.sup->Stop("held");
  ASSERT_TRUE(f.events.WaitTopic("service.stopped", "held"));
  srv.Release();  // an answer now comes too late to bring it up
  EXPECT_EQ(f.reg->Get("held")->Status, "stopped");
  f.sup.reset();
  for (const auto& e : f.events.All("held")) {
    EXPECT_NE(e.Topic, "service.running");
    EXPECT_NE(e.Topic, "service.error");
  }
}

TEST(Supervisor, AHandshakeWithAMuteSSEServerEndsWithStopOrShutdown) {
  if (!tovrani::testing::HavePeer()) GTEST_SKIP() << "npm test peers not installed (scripts/setup installs them)";
  for (const std::string how : {"stop", "shutdown"}) {
    SCOPED_TRACE(how);
    tovrani::testing::Peer peer("sse", {"--mute"});
    Fixture f;
    registry::ServiceSpec s;
    s.ID = "mute";
    s.Kind = "mcp_sse";
    s.URL = peer.URL("/sse");
    s.Enabled = true;
    f.reg->Register(s);
    f.sup->Start("mute");
    // The initialize POST is out and will never be answered.
    ASSERT_TRUE(tovrani::testing::Eventually([&] { return peer.Stats()["posts"] != 0; }, 60s));
    auto ended = std::async(std::launch::async, [&] {
      if (how == "stop") {
        f.sup->Stop("mute");
        return f.events.WaitTopic("service.stopped", "mute").has_value();
      }
      f.sup.reset();
      return true;
    });
    // Well inside the 15 s handshake limit: the stop itself ended the wait.
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    if (how == "stop") {
      EXPECT_EQ(f.reg->Get("mute")->Status, "stopped");
    }
  }
}

TEST(Supervisor, RemoteURLSecretsStayOutOfEventsAndState) {
  TempDir data;
  Fixture f;
  f.b = bus::Bus::New(data.path());
  f.sup->Bus = f.b;
  tovrani::testing::RefusedPort refused;
  const int port = refused.port();
  for (const std::string kind : {"mcp_http", "mcp_sse"}) {
    registry::ServiceSpec s;
    s.ID = "secret-" + kind;
    s.Kind = kind;
    s.URL = "http://me:hunter2@127.0.0.1:" + std::to_string(port) + "/mcp?api_key=sekrit&v=1";
    s.Enabled = true;
    f.reg->Register(s);
    f.sup->Start(s.ID);
  }
  for (const std::string id : {"secret-mcp_http", "secret-mcp_sse"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(tovrani::testing::Eventually([&] { return f.reg->Get(id)->Status == "crashed"; }, 60s));
    const std::string err = f.reg->Get(id)->Error;
    EXPECT_FALSE(base::Contains(err, "hunter2")) << err;
    EXPECT_FALSE(base::Contains(err, "sekrit")) << err;
  }
  f.sup.reset();
  auto log = base::ReadFile(data.Path() / "events.jsonl");
  ASSERT_TRUE(log);
  EXPECT_TRUE(base::Contains(*log, "service.error"));
  EXPECT_TRUE(base::Contains(*log, "me:xxxxx@127.0.0.1")) << *log;
  EXPECT_FALSE(base::Contains(*log, "hunter2")) << *log;
  EXPECT_FALSE(base::Contains(*log, "sekrit")) << *log;
}

TEST(Supervisor, LogFilesStayInsideTheLogFolder) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"github", "github.log"},
      {"my-server_2.x", "my-server_2.x.log"},
      {"..", "..-"},
      {"/etc/passwd", "_etc_passwd-"},
      {"a/../../b", "a_.._.._b-"},
      {"", "-"},
      {"tab\there", "tab_here-"},
  };
  for (const auto& c : cases) {
    const std::string name = LogFileName(c.id);
    EXPECT_TRUE(base::HasPrefix(name, c.want)) << c.id << " -> " << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_TRUE(base::HasSuffix(name, ".log")) << name;
  }
  EXPECT_NE(LogFileName("a/b"), LogFileName("a_b"));

  // A service whose id is an absolute path logs inside the folder all the same.
  Fixture f;
  const std::string id = (f.dir.Path() / "outside").string();
  f.AddStub(id);
  f.StartRunning(id);
  EXPECT_FALSE(fs::exists(id + ".log"));
  auto log = base::ReadFile(fs::path(f.sup->LogDir) / LogFileName(id));
  ASSERT_TRUE(log);
  EXPECT_TRUE(base::Contains(*log, "stub server starting"));
}

void CheckEverything(Fixture& f, const std::string& id) {
  auto st = f.reg->Get(id);
  ASSERT_TRUE(st);
  std::vector<std::string> names;
  for (const auto& t : st->ToolsView()) names.push_back(t.Name);
  for (const char* want : {"echo", "get-sum", "get-tiny-image"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  auto ctx = base::Context::Background();
  auto echo = f.sup->CallToolFor(ctx, "echo", Json{{"message", "hi <there>"}}, Anyone());
  ASSERT_FALSE(echo.Err) << echo.Err->Message();
  EXPECT_EQ(echo.Text, "Echo: hi <there>");

  auto image = f.sup->CallToolFor(ctx, "get-tiny-image", Json::object(), Anyone());
  ASSERT_FALSE(image.Err) << image.Err->Message();
  ASSERT_EQ(image.Images.size(), 1u);
  EXPECT_EQ(image.Images[0].MimeType, "image/png");
  EXPECT_TRUE(base::HasPrefix(image.Images[0].Data, "iVBORw0KGgo"));

  auto bad = f.sup->CallToolFor(ctx, "get-sum", Json{{"a", "x"}}, Anyone());
  ASSERT_TRUE(bad.Err);
  EXPECT_TRUE(base::Contains(bad.Err->Message(), "get-sum")) << bad.Err->Message();
  EXPECT_EQ(bad.Err->Message(), std::string(base::TrimSpace(bad.Text)));
}

TEST(Supervisor, ReferenceServerOverStdioAndStreamableHTTP) {
  if (!fs::exists(Everything())) GTEST_SKIP() << "npm test peers not installed (scripts/setup installs them)";
  if (!procgroup::LookPath("node")) GTEST_SKIP() << "node is not installed";
  Fixture f;
  registry::ServiceSpec local;
  local.ID = "mcp-everything";
  local.Kind = "mcp_stdio";
  local.Command = {"node", Everything().string(), "stdio"};
  local.Enabled = true;
  f.reg->Register(local);
  f.StartRunning("mcp-everything");
  CheckEverything(f, "mcp-everything");
  f.sup->Stop("mcp-everything");

  // The same server speaking Streamable HTTP on a loopback port the kernel picks (PORT=0); a
  // preloaded hook tells on standard error the port it bound.
  procgroup::Command cmd;
  cmd.path = "node";
  cmd.args = {"--require", (SourceDir() / "tests/fakes/npm/tell_port.cjs").string(), Everything().string(),
              "streamableHttp"};
  std::vector<std::string> env = base::env::Environ();
  env.push_back("PORT=0");
  cmd.env = env;
  cmd.err = procgroup::Stdio::Pipe();
  procgroup::ConfigureCancel(&cmd);
  auto started = procgroup::Start(std::move(cmd));
  ASSERT_TRUE(started) << started.error().Message();
  procgroup::Process server = *started;
  struct Ender {
    procgroup::Process& p;
    ~Ender() {
      (void)procgroup::KillTreeOf(&p);
      (void)p.Wait();
    }
  } ender{server};  // however the test ends
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  std::string said;
  int port = 0;
  while (port == 0) {
    auto chunk = procgroup::ReadSome(ctx, server.Stderr());
    if (!chunk || chunk->empty()) break;
    said += *chunk;
    auto at = said.find("bound port ");
    auto eol = at == std::string::npos ? at : said.find('\n', at);
    if (eol != std::string::npos) port = std::atoi(said.c_str() + at + 11);
  }
  ASSERT_NE(port, 0) << said;

  registry::ServiceSpec remote;
  remote.ID = "mcp-everything-http";
  remote.Kind = "mcp_http";
  remote.URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  remote.Enabled = true;
  Fixture g;
  g.reg->Register(remote);
  g.StartRunning("mcp-everything-http");
  auto running = g.events.WaitTopic("service.running", "mcp-everything-http");
  EXPECT_TRUE(running->Get("remote") && running->Get("remote")->get<bool>());
  CheckEverything(g, "mcp-everything-http");
  g.sup->Stop("mcp-everything-http");
  EXPECT_EQ(g.reg->Get("mcp-everything-http")->Status, "stopped");
}

}  // namespace
}  // namespace tovrani::supervisor

// The test binary doubles as the watchdog that Adopt starts for every child.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "__reap") {
    return tovrani::procgroup::RunReaper(std::vector<std::string>(argv + 2, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
