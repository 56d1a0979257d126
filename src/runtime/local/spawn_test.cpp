#include "runtime/local/spawn.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/local/detect.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/local/stubs_test_util.hpp"

namespace local = tovrani::runtime::local;
namespace pg = tovrani::procgroup;
namespace base = tovrani::base;
using local::testing::Eventually;
using local::testing::StubDir;
using local::testing::TempDir;
using local::testing::WriteExecutable;
using namespace std::chrono_literals;

std::string& local::testing::StubDir() {
  static std::string dir;
  return dir;
}

namespace {

// Serves /health and /props like llama-server; stub switches come last, in ExtraArgs.
const char* kStubLlama = R"PY(#!/usr/bin/env python3
import http.server, json, os, sys
args = sys.argv[1:]
def arg(name, default=None):
    return args[args.index(name) + 1] if name in args else default
port, host, model = int(arg('--port')), arg('--host', '127.0.0.1'), arg('-m')
mode = arg('--stub-mode', '')
if arg('--stub-args-file'):
    with open(arg('--stub-args-file'), 'w') as f:
        json.dump(args, f)
if arg('--stub-env-file'):
    with open(arg('--stub-env-file'), 'w') as f:
        f.write(os.environ.get('TOVRANI_STUB_LAYER', 'unset'))
if mode in ('in-use', 'in-use-once'):
    # Each start is noted in the starts file; "in-use-once" loses its port on the first only.
    starts = arg('--stub-starts')
    first = not os.path.exists(starts)
    with open(starts, 'a') as f:
        f.write('start\n')
if mode == 'in-use' or (mode == 'in-use-once' and first):
    sys.stderr.write('OSError: [Errno 98] Address already in use\n')
    sys.exit(1)
if mode == 'crash':
    for i in range(int(arg('--stub-lines', '3'))):
        sys.stderr.write('line %d %s\n' % (i, 'x' * 40))
    sys.stderr.flush()
    sys.exit(3)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        code, body = 404, b'{}'
        if self.path == '/health':
            code, body = (503 if mode == 'never-ready' else 200), b'{"status":"ok"}'
        elif self.path == '/props' and mode != 'no-props':
            code, body = 200, json.dumps({'model_path': model}).encode()
        self.send_response(code)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer((host, port), H)
sys.stderr.write('main: HTTP server is listening, hostname: %s, port: %d, http threads: 1\n'
                 % (host, server.server_address[1]))
sys.stderr.flush()
server.serve_forever()
)PY";

// `ollama serve`: listens on OLLAMA_HOST and logs each start with its Vulkan switch.
const char* kStubOllama = R"PY(#!/usr/bin/env python3
import http.server, os, signal, socket, sys, time
if sys.argv[1:] != ['serve']:
    sys.exit(2)
mode = os.environ.get('STUB_OLLAMA_MODE', '')
if mode == 'silent':
    time.sleep(3600)
if mode == 'stubborn':
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
host, port = os.environ.get('OLLAMA_HOST', '127.0.0.1:11434').rsplit(':', 1)
log = os.environ.get('STUB_OLLAMA_LOG')
if log:
    with open(log, 'a') as f:
        f.write('start OLLAMA_VULKAN=%s\n' % os.environ.get('OLLAMA_VULKAN', ''))
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"models":[]}' if self.path == '/api/tags' else b'{}'
        self.send_response(200 if self.path == '/api/tags' else 404)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        # The test holds the port (bound, never listening) and shares it.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        super().server_bind()
Server((host, int(port)), H).serve_forever()
)PY";

const std::string kGGUF = std::string("GGUF\x03\x00\x00\x00", 8) + std::string(64, '\0');

std::string StubLlama() { return StubDir() + "/llama-server"; }

local::Spec StubSpec(const std::string& model, int port, std::vector<std::string> extra = {}) {
  local::Spec s;
  s.ModelPath = model;
  s.Port = port;
  s.GPULayers = -1;  // no GPU detection
  s.Bin = StubLlama();
  s.ExtraArgs = std::move(extra);
  return s;
}

base::json::Json PidFile(const std::string& dir) {
  auto text = base::ReadFile(dir + "/llama_servers.json");
  if (!text) return nullptr;
  return base::json::Json::parse(*text);
}

// Starts spec on a port the server binds itself (port 0); spec.Port is then the port it bound.
base::Result<std::string> SpawnSomewhere(local::Servers& servers, const base::Context& ctx, local::Spec& spec) {
  return servers.SpawnLlamaOnFreePort(ctx, spec, [] { return 0; });
}

// A server this test starts by hand, as another program would; it picks its own port and
// reports it.
struct Foreign {
  pg::Process proc;
  int port = 0;
};
Foreign StartForeign(const std::string& model, const std::string& mode) {
  pg::Command c;
  c.path = StubLlama();
  c.args = {"-m", model, "--port", "0", "--stub-mode", mode};
  c.err = pg::Stdio::Pipe();
  pg::Detach(&c);
  auto p = pg::Start(std::move(c));
  EXPECT_TRUE(p.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  std::string said;
  std::optional<int> port;
  while (!(port = local::BoundPort(said))) {
    auto chunk = pg::ReadSome(ctx, p->Stderr());
    if (!chunk || chunk->empty()) break;
    said += *chunk;
  }
  Foreign f{*p, port.value_or(0)};
  EXPECT_GT(f.port, 0) << said;
  EXPECT_TRUE(Eventually([&] { return local::Healthy("http://127.0.0.1:" + std::to_string(f.port)); }));
  return f;
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override { servers_.SetupReaper(data_.path()); }
  TempDir data_;
  TempDir models_;
  local::Servers servers_;  // the test's own table and pid file
};

}  // namespace

TEST(SpecTest, ArgumentLists) {
  local::Spec chat;
  chat.ModelPath = "/m/q.gguf";
  chat.Port = 8090;
  chat.GPULayers = -1;
  EXPECT_EQ(chat.base(), "http://127.0.0.1:8090");
  EXPECT_EQ(chat.args(),
            (std::vector<std::string>{"-m", "/m/q.gguf", "--host", "127.0.0.1", "--port", "8090", "--parallel", "1",
                                      "--jinja", "--cache-reuse", "256", "--reasoning-format", "auto"}));
  chat.Host = "0.0.0.0";
  chat.CtxSize = 8192;
  chat.GPULayers = 999;
  chat.FlashAttn = true;
  chat.CacheReuse = 64;
  chat.ReasoningFormat = "none";
  chat.ChatTemplate = "chatml";
  chat.MMProj = "/m/mmproj.gguf";
  chat.ExtraArgs = {"--verbose"};
  EXPECT_EQ(chat.base(), "http://0.0.0.0:8090");
  EXPECT_EQ(chat.args(), (std::vector<std::string>{"-m",
                                                   "/m/q.gguf",
                                                   "--host",
                                                   "0.0.0.0",
                                                   "--port",
                                                   "8090",
                                                   "--parallel",
                                                   "1",
                                                   "--jinja",
                                                   "--cache-reuse",
                                                   "64",
                                                   "--reasoning-format",
                                                   "none",
                                                   "--mmproj",
                                                   "/m/mmproj.gguf",
                                                   "--chat-template",
                                                   "chatml",
                                                   "--ctx-size",
                                                   "8192",
                                                   "-ngl",
                                                   "999",
                                                   "--flash-attn",
                                                   "on",
                                                   "--verbose"}));
  local::Spec emb;
  emb.ModelPath = "/m/e.gguf";
  emb.Port = 8099;
  emb.CtxSize = 4096;
  emb.Embedding = true;
  emb.FlashAttn = true;
  emb.ChatTemplate = "ignored";
  EXPECT_EQ(emb.args(),
            (std::vector<std::string>{"-m", "/m/e.gguf", "--host", "127.0.0.1", "--port", "8099", "--embeddings",
                                      "--pooling", "mean", "--parallel", "2", "--batch-size", "2048", "--ubatch-size",
                                      "2048", "--ctx-size", "4096"}));
  EXPECT_EQ(local::lastLines("\n a \n\n b\nc \n d\n", 3), "b | c | d");
}

TEST(GGUFCheckTest, MagicBytes) {
  TempDir dir;
  EXPECT_TRUE(local::checkGGUFMagic(dir.File("ok.gguf", kGGUF)).has_value());
  const std::string tail =
      ", not \"GGUF\" — the file is corrupt or an HTML/error page saved as .gguf; delete it and re-download from a "
      "direct link";
  struct Case {
    std::string name, content, want;
  };
  const Case cases[] = {
      {"page.gguf", "<!DOCTYPE html><html>", "not a valid GGUF: page.gguf begins with \"<!DO\"" + tail},
      {"bin.gguf", std::string("\x00\x01\x02\x03rest", 8), "not a valid GGUF: bin.gguf begins with \"....\"" + tail},
      {"quote.gguf", "a\"\\\x7f", "not a valid GGUF: quote.gguf begins with \"a\\\"\\\\.\"" + tail},
      {"short.gguf", "GG", "read model header: unexpected EOF"},
      {"empty.gguf", "", "read model header: EOF"},
  };
  for (const auto& c : cases) {
    auto st = local::checkGGUFMagic(dir.File(c.name, c.content));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // A FIFO (no writer) and a folder are answered at once.
  std::string fifo = dir.path() + "/pipe.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() + "/folder.gguf");
  for (const std::string& p : {fifo, dir.path() + "/folder.gguf"}) {
    auto st = local::checkGGUFMagic(p);
    ASSERT_FALSE(st.has_value()) << p;
    EXPECT_EQ(st.error().Message(), p + ": not a regular file");
  }
  auto missing = local::checkGGUFMagic(dir.path() + "/none.gguf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(), "open " + dir.path() + "/none.gguf: "));

  // Through SpawnLlama: the missing file, then the bad magic, both before anything starts (on a
  // port this test holds, where nothing answers).
  tovrani::testing::RefusedPort nobody;
  local::Servers servers;
  local::Spec spec = StubSpec(dir.path() + "/none.gguf", nobody.port());
  auto r = servers.SpawnLlama(base::Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "model not found: " + dir.path() + "/none.gguf");
  spec.ModelPath = dir.path() + "/page.gguf";
  r = servers.SpawnLlama(base::Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "not a valid GGUF: page.gguf begins with \"<!DO\"" + tail);
}

TEST_F(SpawnTest, SpawnReuseStopAndThePidFile) {
  std::string model = models_.File("qwen.gguf", kGGUF);
  std::string args_file = models_.path() + "/args.json";
  std::string env_file = models_.path() + "/env.txt";
  local::Spec spec = StubSpec(model, 0, {"--stub-args-file", args_file, "--stub-env-file", env_file});
  spec.FlashAttn = true;
  // The server runs with the variables of its record, a layer this process does not have.
  spec.Env = base::env::Vars::Over({{"TOVRANI_STUB_LAYER", "from-the-record"}});
  auto url = SpawnSomewhere(servers_, base::Context::Background(), spec);
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  const int port = spec.Port;
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(local::Healthy(*url + "/"));

  auto pids = PidFile(data_.path());
  ASSERT_TRUE(pids.contains(std::to_string(port)));
  int pid = pids[std::to_string(port)].get<int>();
  EXPECT_TRUE(pg::Alive(pid));
  EXPECT_NE(pg::CommandLine(pid).find("llama-server"), std::string::npos);
  auto args = base::json::Json::parse(*base::ReadFile(args_file));
  EXPECT_EQ(args[0], "-m");
  EXPECT_EQ(args[1], model);
  EXPECT_NE(std::find(args.begin(), args.end(), "--flash-attn"), args.end());
  EXPECT_EQ(base::ReadFile(env_file).value_or(""), "from-the-record");

  // A second request for the same model reuses the healthy server.
  std::filesystem::remove(args_file);
  auto again = servers_.SpawnLlama(base::Context::Background(), spec);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *url);
  EXPECT_FALSE(std::filesystem::exists(args_file));
  EXPECT_EQ(PidFile(data_.path())[std::to_string(port)], pid);
  // The same file under another folder has the same base name: still this server.
  std::string copy = data_.File("qwen.gguf", kGGUF);
  EXPECT_TRUE(servers_.SpawnLlama(base::Context::Background(), StubSpec(copy, port)).has_value());

  // Another model on that port is not taken for this one.
  std::string other = models_.File("llama3.gguf", kGGUF);
  auto wrong = servers_.SpawnLlama(base::Context::Background(), StubSpec(other, port));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "port " + std::to_string(port) + " already serves qwen.gguf, not llama3.gguf");

  EXPECT_TRUE(servers_.Stop(port));
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(pid); }));
  EXPECT_EQ(PidFile(data_.path()), base::json::Json::object());
  EXPECT_FALSE(local::Healthy(*url));

  // Stopping a port with no server of ours: false, and the file is still rewritten.
  std::filesystem::remove(data_.path() + "/llama_servers.json");
  EXPECT_FALSE(servers_.Stop(port));
  EXPECT_EQ(*base::ReadFile(data_.path() + "/llama_servers.json"), "{}");
}

TEST_F(SpawnTest, ServersThatAreNotOursAreNotAdopted) {
  std::string model = models_.File("mine.gguf", kGGUF);
  Foreign foreign = StartForeign("/elsewhere/mine.gguf.bak", "no-props");
  auto r = servers_.SpawnLlama(base::Context::Background(), StubSpec(model, foreign.port));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "port " + std::to_string(foreign.port) +
                                     " is in use by a server that is not a llama-server started for mine.gguf");
  EXPECT_TRUE(base::Is(r.error(), local::kPortTaken));
  // A substring of the reported model file is not a match either.
  Foreign foreign2 = StartForeign("/elsewhere/not-mine.gguf", "");
  auto r2 = servers_.SpawnLlama(base::Context::Background(), StubSpec(model, foreign2.port));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Message(),
            "port " + std::to_string(foreign2.port) + " already serves not-mine.gguf, not mine.gguf");
  EXPECT_TRUE(base::Is(r2.error(), local::kPortTaken));
  pg::KillTreeOf(&foreign.proc);
  pg::KillTreeOf(&foreign2.proc);
  foreign.proc.Wait();
  foreign2.proc.Wait();

  // A server of ours that reports no model is known by its pid file entry.
  local::Spec spec = StubSpec(model, 0, {"--stub-mode", "no-props"});
  auto url = SpawnSomewhere(servers_, base::Context::Background(), spec);
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_TRUE(servers_.SpawnLlama(base::Context::Background(), StubSpec(model, spec.Port)).has_value());
  EXPECT_TRUE(servers_.Stop(spec.Port));
}

// A port another program holds is passed over before anything starts there; a server that
// loses its port while starting is started once more on the next port, and only once.
TEST_F(SpawnTest, TakenPortsArePassedOver) {
  std::string model = models_.File("m.gguf", kGGUF);
  std::string args_file = models_.path() + "/args.json";
  // Bound and not listening, as an outgoing connection holds its source port.
  tovrani::testing::RefusedPort held;
  auto direct =
      servers_.SpawnLlama(base::Context::Background(), StubSpec(model, held.port(), {"--stub-args-file", args_file}));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().Message(), fmt::format("port {} is in use by another program", held.port()));
  EXPECT_TRUE(base::Is(direct.error(), local::kPortTaken));
  EXPECT_FALSE(std::filesystem::exists(args_file));

  std::vector<int> handed;
  auto next = [&] {
    handed.push_back(handed.empty() ? held.port() : 0);
    return handed.back();
  };
  local::Spec spec = StubSpec(model, 0, {"--stub-args-file", args_file});
  auto url = servers_.SpawnLlamaOnFreePort(base::Context::Background(), spec, next);
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(*url, fmt::format("http://127.0.0.1:{}", spec.Port));
  EXPECT_EQ(handed, (std::vector<int>{held.port(), 0}));
  EXPECT_NE(spec.Port, 0);  // the port the server bound
  EXPECT_NE(spec.Port, held.port());
  EXPECT_TRUE(servers_.Stop(spec.Port));

  struct Case {
    std::string mode;
    bool served;
    int starts;
  } cases[] = {{"in-use-once", true, 2}, {"in-use", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string starts = models_.path() + "/" + c.mode + ".log";
    local::Spec s = StubSpec(model, 0, {"--stub-mode", c.mode, "--stub-starts", starts});
    auto r = SpawnSomewhere(servers_, base::Context::Background(), s);
    EXPECT_EQ(r.has_value(), c.served);
    if (r) {
      EXPECT_TRUE(servers_.Stop(s.Port));
    } else {
      EXPECT_EQ(r.error().Message(),
                "llama-server exited before ready (exit status 1): OSError: [Errno 98] Address already in use");
      EXPECT_TRUE(base::Is(r.error(), local::kAddressInUse));
    }
    auto log = base::ReadFile(starts);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), c.starts);
  }
}

// The port a server started on port 0 names: only from its whole "listening" line.
TEST(BoundPort, ReadsTheListeningLine) {
  struct Case {
    std::string log;
    std::optional<int> want;
  } cases[] = {
      {"build: 1 (x)\nmain: HTTP server is listening, hostname: 127.0.0.1, port: 40123, http threads: 7\n", 40123},
      {"main: HTTP server is listening, hostname: 127.0.0.1, port: 40123, http thr", std::nullopt},  // line not ended
      {"main: HTTP server is listening, hostname: ::1, port: 0, http threads: 7\n", std::nullopt},
      {"main: HTTP server is listening, hostname: h, port: 99999, http threads: 7\n", std::nullopt},
      {"main: HTTP server is listening, hostname: h, port: x\n", std::nullopt},
      {"couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8080\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local::BoundPort(c.log), c.want) << c.log;
}

TEST_F(SpawnTest, ExitBeforeReadyReportsTheStderrTail) {
  std::string model = models_.File("m.gguf", kGGUF);
  // About 30 KB of standard error; only the last 8 KB are kept and the last 4 lines shown.
  local::Spec spec = StubSpec(model, 0, {"--stub-mode", "crash", "--stub-lines", "600"});
  auto r = SpawnSomewhere(servers_, base::Context::Background(), spec);
  ASSERT_FALSE(r.has_value());
  const std::string x(40, 'x');
  EXPECT_EQ(r.error().Message(), "llama-server exited before ready (exit status 3): line 596 " + x + " | line 597 " +
                                     x + " | line 598 " + x + " | line 599 " + x);
  EXPECT_EQ(PidFile(data_.path()), base::json::Json::object());
  EXPECT_FALSE(servers_.Stop(spec.Port));
}

// A start that fails or is cancelled ends its readiness poll at once, not after the limit.
TEST_F(SpawnTest, FailedOrCanceledStartEndsItsReadinessPoll) {
  local::Limits limits;
  limits.llama_ready = std::chrono::hours(1);
  limits.poll_interval = 20ms;
  std::string model = models_.File("m.gguf", kGGUF);
  const std::size_t before = servers_.BackgroundTasks();
  local::Spec crash = StubSpec(model, 0, {"--stub-mode", "crash"});
  crash.limits = limits;
  auto crashed = SpawnSomewhere(servers_, base::Context::Background(), crash);
  ASSERT_FALSE(crashed.has_value());
  EXPECT_TRUE(Eventually([&] { return servers_.BackgroundTasks() <= before; }));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  local::Spec never = StubSpec(model, 0, {"--stub-mode", "never-ready"});
  never.limits = limits;
  auto canceled = SpawnSomewhere(servers_, ctx, never);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(Eventually([&] { return servers_.BackgroundTasks() <= before; }));
  // A limit that passes is reported as such. The stub may take long to start on a busy machine:
  // only the /health wait, which starts once it has named its port, has the short limit.
  limits.llama_ready = 300ms;
  limits.llama_port = std::chrono::hours(1);
  never.limits = limits;
  auto slow = SpawnSomewhere(servers_, base::Context::Background(), never);
  ASSERT_FALSE(slow.has_value());
  // With the tail of what the server said.
  EXPECT_EQ(slow.error().Message(),
            fmt::format("timeout waiting for http://127.0.0.1:{0}/health: main: HTTP server is listening, hostname: "
                        "127.0.0.1, port: {0}, http threads: 1",
                        never.Port));
}

TEST_F(SpawnTest, CanceledStartupKillsTheServer) {
  std::string model = models_.File("m.gguf", kGGUF);
  std::string args_file = models_.path() + "/args.json";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  local::Spec spec = StubSpec(model, 0, {"--stub-mode", "never-ready", "--stub-args-file", args_file});
  auto r = SpawnSomewhere(servers_, ctx, spec);
  const int port = spec.Port;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "llama-server startup canceled: context deadline exceeded");
  EXPECT_EQ(PidFile(data_.path()), base::json::Json::object());
  EXPECT_TRUE(Eventually([&] {
    return !local::Healthy("http://127.0.0.1:" + std::to_string(port)) &&
           !local::reachable("http://127.0.0.1:" + std::to_string(port) + "/props", 1s);
  }));
}

TEST_F(SpawnTest, CrashAfterReadyIsForgotten) {
  std::string model = models_.File("m.gguf", kGGUF);
  local::Spec spec = StubSpec(model, 0);
  auto url = SpawnSomewhere(servers_, base::Context::Background(), spec);
  ASSERT_TRUE(url.has_value());
  const int port = spec.Port;
  int pid = PidFile(data_.path())[std::to_string(port)].get<int>();
  ASSERT_TRUE(pg::Kill(pid).has_value());
  EXPECT_TRUE(Eventually([&] { return PidFile(data_.path()) == base::json::Json::object(); }));
  EXPECT_FALSE(servers_.Stop(port));  // the table forgot it too
}

// Two Servers in one process keep separate tables and pid files: each stops only what it started.
TEST_F(SpawnTest, EachServersObjectStopsOnlyItsOwn) {
  const std::string model = models_.File("m.gguf", kGGUF);
  TempDir other_data;
  local::Servers other;
  other.SetupReaper(other_data.path());
  local::Spec mine = StubSpec(model, 0), theirs = StubSpec(model, 0);
  auto my_url = SpawnSomewhere(servers_, base::Context::Background(), mine);
  ASSERT_TRUE(my_url.has_value()) << my_url.error().Message();
  auto their_url = SpawnSomewhere(other, base::Context::Background(), theirs);
  ASSERT_TRUE(their_url.has_value()) << their_url.error().Message();
  EXPECT_EQ(PidFile(data_.path()).size(), 1u);
  EXPECT_TRUE(PidFile(data_.path()).contains(std::to_string(mine.Port)));
  EXPECT_EQ(PidFile(other_data.path()).size(), 1u);
  EXPECT_TRUE(PidFile(other_data.path()).contains(std::to_string(theirs.Port)));

  EXPECT_FALSE(other.Stop(mine.Port));  // not in its table: nothing is killed
  EXPECT_TRUE(local::Healthy(*my_url));
  EXPECT_EQ(servers_.StopAll(), 1);
  EXPECT_TRUE(Eventually([&] { return !local::Healthy(*my_url); }));
  EXPECT_TRUE(local::Healthy(*their_url));
  EXPECT_TRUE(PidFile(other_data.path()).contains(std::to_string(theirs.Port)));
  EXPECT_EQ(servers_.StopAll(), 0);

  EXPECT_EQ(other.StopAll(), 1);
  EXPECT_TRUE(Eventually([&] { return !local::Healthy(*their_url); }));
  EXPECT_EQ(PidFile(other_data.path()), base::json::Json::object());
}

// The end of a Servers leaves its servers running (they outlive the command); the next one over
// the same data folder ends them at its SetupReaper, as the next engine start does.
TEST_F(SpawnTest, AServersEndLeavesItsServersForTheNextReaper) {
  const std::string model = models_.File("m.gguf", kGGUF);
  TempDir data;
  local::Spec spec = StubSpec(model, 0);
  std::string url;
  {
    local::Servers first;
    first.SetupReaper(data.path());
    auto started = SpawnSomewhere(first, base::Context::Background(), spec);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    url = *started;
  }
  const int pid = PidFile(data.path())[std::to_string(spec.Port)].get<int>();
  EXPECT_TRUE(local::Healthy(url));
  EXPECT_TRUE(pg::Alive(pid));

  local::Servers next;
  next.SetupReaper(data.path());
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(pid); }));
  EXPECT_EQ(PidFile(data.path()), base::json::Json::object());
}

TEST_F(SpawnTest, ReaperEndsServersOfAnEarlierProcess) {
  std::string model = models_.File("left.gguf", kGGUF);
  // An earlier engine: a separate process that spawns a server and exits without stopping it;
  // it prints the server's port and process id.
  pg::Command owner;
  owner.path = std::filesystem::read_symlink("/proc/self/exe").string();
  owner.args = {"__spawn_owner", data_.path(), model, StubDir()};
  auto [out, st] = pg::Output(std::move(owner));
  ASSERT_TRUE(st.has_value()) << out;
  int port = 0, pid = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &port, &pid), 2) << out;
  ASSERT_TRUE(pg::Alive(pid));
  // Its pid file also names a process id now used by another program.
  pg::Command sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.args = {"300"};
  auto other = pg::Start(std::move(sleeper));
  ASSERT_TRUE(other.has_value());
  auto pids = PidFile(data_.path());
  EXPECT_EQ(pids[std::to_string(port)], pid);
  pids["9"] = other->Pid();
  ASSERT_TRUE(base::WriteFileAtomic(data_.path() + "/llama_servers.json", base::json::Marshal(pids)).has_value());

  servers_.SetupReaper(data_.path());
  EXPECT_TRUE(Eventually([&] { return !pg::Alive(pid); }));
  EXPECT_TRUE(pg::Alive(other->Pid()));
  EXPECT_EQ(*base::ReadFile(data_.path() + "/llama_servers.json"), "{}");
  other->Kill();
  other->Wait();
}

TEST(LlamaBinTest, LocationRule) {
  local::Configured configured("  /configured/llama-server ", std::vector<std::string>{});
  EXPECT_EQ(configured.LlamaBin(), "/configured/llama-server");
  // A missing configured path: the search path decides (the stubs' folder is on it).
  const base::env::Vars vars = base::env::Vars::Fixed({{"PATH", StubDir()}});
  EXPECT_EQ(local::LlamaBinPath(vars, configured.LlamaBin()), StubLlama());
  vars.Set("TOVRANI_LLAMA_BIN", "C:\\llama\\llama-server.exe");
  EXPECT_EQ(local::LlamaBinPath(vars, configured.LlamaBin()), "C:\\llama\\llama-server.exe");
  vars.Set("TOVRANI_LLAMA_SERVER_BIN", "/bin/true");
  EXPECT_EQ(local::LlamaBinPath(vars, configured.LlamaBin()), "/bin/true");
  // The web server's runtime page changes the path for everyone who holds the record.
  configured.UseLlamaBin(" /bin/true ");
  EXPECT_EQ(configured.LlamaBin(), "/bin/true");
  EXPECT_EQ(local::LlamaBinPath(base::env::Vars::Fixed({}), configured.LlamaBin()), "/bin/true");

  // Nowhere at all: the spawn says where to set it.
  TempDir home;
  std::string found = local::LlamaBinPath(base::env::Vars::Fixed({{"PATH", home.path()}, {"HOME", home.path()}}), "");
  local::Spec spec;
  spec.Bin = found;
  spec.ModelPath = home.File("m.gguf", kGGUF);
  tovrani::testing::RefusedPort nobody;  // nothing answers there; the spawn ends before the port matters
  spec.Port = nobody.port();
  spec.GPULayers = -1;
  auto r = local::Servers().SpawnLlama(base::Context::Background(), spec);
  if (found == "/usr/local/bin/llama-server") GTEST_SKIP() << "a real llama-server is installed here";
  EXPECT_EQ(found, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "llama-server binary not found — set its path in Settings → Local Runtime (or TOVRANI_LLAMA_SERVER_BIN)");
}

// ---- Ollama ----

namespace {
class OllamaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ollama serve must be told its port: one this test holds and shares with it.
    port_ = held_.port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    log_ = dir_.path() + "/ollama.log";
    env_ = base::env::Vars::Fixed({{"PATH", StubDir() + ":" + base::env::GetOr("PATH")},
                                   {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port_)},
                                   {"STUB_OLLAMA_LOG", log_}});
  }
  void TearDown() override {
    servers_.StopOwnedOllama();
    Eventually([this] { return !servers_.OllamaOwned(); });
  }
  std::vector<std::string> LogLines() {
    auto text = base::ReadFile(log_);
    std::vector<std::string> out;
    if (!text) return out;
    for (auto& l : base::Split(*text, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // A machine whose GPU answer comes from a vulkaninfo stub, or none.
  void Machine(bool vulkan) {
    local::DetectProbes p = local::RealDetectProbes();
    p.file_exists = [](const std::string&) { return false; };
    p.read_file = [](const std::string&) -> base::Result<std::string> { return base::Fail("none"); };
    std::string dir = gpu_.path();
    if (vulkan) WriteExecutable(dir, "vulkaninfo", "#!/bin/sh\necho 'deviceName = Test GPU'\n");
    p.look_path = [dir](std::string_view n) { return pg::LookPath(n, dir); };
    probes_ = p;
  }
  // Starts (or finds) the server at base_ on the test's machine.
  base::Status Ensure() { return servers_.EnsureOllama(base_, limits_, probes_, env_); }
  local::DetectProbes probes_ = local::RealDetectProbes();
  local::Limits limits_;
  TempDir dir_, gpu_;
  tovrani::testing::RefusedPort held_{true};
  int port_ = 0;
  std::string base_, log_;
  base::env::Vars env_;  // the server's variables: the stubs first on its search path
  local::Servers servers_;
};
}  // namespace

TEST_F(OllamaTest, StartsOwnsAndStops) {
  Machine(false);
  EXPECT_FALSE(servers_.OllamaOwned());
  EXPECT_FALSE(servers_.StopOwnedOllama());
  ASSERT_TRUE(Ensure().has_value());
  EXPECT_TRUE(servers_.OllamaOwned());
  EXPECT_EQ(LogLines(), std::vector<std::string>{"start OLLAMA_VULKAN="});
  // Already answering: nothing new starts.
  ASSERT_TRUE(Ensure().has_value());
  EXPECT_EQ(LogLines().size(), 1u);
  EXPECT_TRUE(servers_.StopOwnedOllama());
  EXPECT_TRUE(Eventually([this] { return !servers_.OllamaOwned(); }));
  EXPECT_FALSE(local::reachable(base_ + "/api/tags", 1s));
}

TEST_F(OllamaTest, VulkanSwitchAndConcurrentCallsStartOne) {
  Machine(true);
  // An inherited value does not shadow the switch: the child's environment keeps the last entry.
  env_.Set("OLLAMA_VULKAN", "0");
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      if (Ensure()) ok++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"start OLLAMA_VULKAN=1"});
}

// The start limit and the terminate-then-kill grace, with short values.
TEST_F(OllamaTest, SilentServerTimesOutAndAStubbornOneIsKilled) {
  Machine(false);
  limits_.ollama_ready = 300ms;
  limits_.ollama_stop_grace = 200ms;
  limits_.poll_interval = 50ms;
  env_.Set("STUB_OLLAMA_MODE", "silent");
  auto r = Ensure();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timeout waiting for " + base_ + "/api/tags");
  EXPECT_TRUE(Eventually([this] { return !servers_.OllamaOwned(); }));  // its tree was ended

  env_.Set("STUB_OLLAMA_MODE", "stubborn");
  limits_.ollama_ready = 30s;
  ASSERT_TRUE(Ensure().has_value());
  ASSERT_TRUE(servers_.OllamaOwned());
  EXPECT_TRUE(servers_.StopOwnedOllama());  // SIGTERM is ignored: killed after the grace
  EXPECT_TRUE(Eventually([this] { return !servers_.OllamaOwned(); }));
  EXPECT_FALSE(local::reachable(base_ + "/api/tags", 1s));
}

TEST_F(OllamaTest, ForeignServerIsNotOwned) {
  Machine(false);
  pg::Command c;
  c.path = "ollama";
  c.args = {"serve"};
  c.env = env_.Environ();
  pg::Detach(&c);
  auto foreign = pg::Start(std::move(c));
  ASSERT_TRUE(foreign.has_value());
  ASSERT_TRUE(Eventually([&] { return local::reachable(base_ + "/api/tags", 1s); }));
  ASSERT_TRUE(Ensure().has_value());
  EXPECT_FALSE(servers_.OllamaOwned());
  EXPECT_FALSE(servers_.StopOwnedOllama());
  EXPECT_EQ(LogLines().size(), 1u);
  pg::KillTreeOf(&*foreign);
  foreign->Wait();
}

TEST_F(OllamaTest, RemoteOrMissing) {
  Machine(false);
  // Unreachable and not on this machine: nothing is started.
  auto remote = servers_.EnsureOllama("http://192.0.2.10:11434", limits_, probes_, env_);
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(
      remote.error().Message(),
      "ollama at http://192.0.2.10:11434 is not reachable, and it is not a local address where ollama serve could be "
      "started");
  EXPECT_TRUE(LogLines().empty());
  EXPECT_FALSE(servers_.OllamaOwned());

  env_.Set("PATH", dir_.path());
  auto missing = servers_.EnsureOllama("http://localhost:" + std::to_string(port_), limits_, probes_, env_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "start ollama: exec: \"ollama\": executable file not found in $PATH");
  EXPECT_FALSE(servers_.OllamaOwned());
}

// main: the stubs go into a folder of their own; the binary doubles as an earlier engine
// process for the reaper test.
int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "__spawn_owner") {
    StubDir() = argv[4];
    local::Servers servers;
    servers.SetupReaper(argv[2]);
    local::Spec spec = StubSpec(argv[3], 0);
    auto url = SpawnSomewhere(servers, base::Context::Background(), spec);
    if (!url) {
      std::fprintf(stdout, "%s\n", url.error().Message().c_str());
      std::_Exit(1);
    }
    auto pids = PidFile(argv[2]);
    std::fprintf(stdout, "%d %d\n", spec.Port, pids[std::to_string(spec.Port)].get<int>());
    std::fflush(stdout);
    std::_Exit(0);  // no clean-up: the server outlives this process
  }
  static TempDir stubs;
  StubDir() = stubs.path();
  WriteExecutable(stubs.path(), "llama-server", kStubLlama);
  WriteExecutable(stubs.path(), "ollama", kStubOllama);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
