// The pinned llama.cpp fetch and the managed embedder, against a local file server and stub
// llama-server programs.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/archive_maker.hpp"
#include "fakes/file_server.hpp"
#include "runtime/local/embedserver.hpp"
#include "runtime/local/gguf_discovery.hpp"
#include "runtime/local/llamafetch.hpp"
#include "runtime/local/servers.hpp"
#include "runtime/local/spawn.hpp"
#include "runtime/local/stubs_test_util.hpp"

namespace local = tovrani::runtime::local;
namespace base = tovrani::base;
namespace fs = std::filesystem;
using local::testing::Eventually;
using local::testing::TempDir;
using tovrani::testing::ArchiveEntry;
using tovrani::testing::FileServer;
using tovrani::testing::MakeArchive;

namespace {

// The tag b10106 put into the pattern llama-%s-bin-ubuntu-x64.tar.gz used below gives this name. A
// new pinned tag has to be changed here and in the literal b10106 strings of the tests, or the
// fetch asks for a path that was never put on the server.
const std::string kAsset = "llama-b10106-bin-ubuntu-x64.tar.gz";

// A llama-server that reports its build and serves /health and /props.
const char* kStubServer = R"PY(#!/usr/bin/env python3
import http.server, json, sys
args = sys.argv[1:]
if '--version' in args:
    sys.stderr.write('version: 6500 (stub)\n')
    sys.exit(0)
def arg(name, default=None):
    return args[args.index(name) + 1] if name in args else default
port, host, model = int(arg('--port')), arg('--host', '127.0.0.1'), arg('-m')
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        code, body = 404, b'{}'
        if self.path == '/health':
            code, body = 200, b'{"status":"ok"}'
        elif self.path == '/props':
            code, body = 200, json.dumps({'model_path': model}).encode()
        self.send_response(code)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer((host, port), H).serve_forever()
)PY";

// File names in dir, sorted because directory order is unspecified. The error code form makes a
// missing folder an empty list instead of an exception, which the failure tests rely on when
// nothing was created.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture for the fetch alone: a data folder, a file server and a source that points at it. srv_
// and source_ belong together, since the digest in source_ has to fit the bytes served unless a
// mismatch is the point.
class PinnedLlama : public ::testing::Test {
 protected:
  void SetUp() override { Serve(MakeArchive(Entries(), false)); }
  static std::vector<ArchiveEntry> Entries() {
    // The server and two libraries, one with a versioned name, are wanted; llama-cli, the licence
    // and the read-me are there to be left out.
    return {{"build/bin/libllama.so", "so"},
            {"build/bin/llama-server", kStubServer},
            {"build/bin/libggml-base.so.1", "so1"},
            {"build/bin/llama-cli", "cli"},
            {"build/LICENSE", "mit"},
            {"build/README.md", "read me"}};
  }
  // Serves bytes as the pinned asset, with their true digest unless one is given.
  void Serve(const std::string& bytes, std::string digest = "", FileServer::File f = {}) {
    f.body = bytes;
    srv_.Put("/rel/" + kAsset, f);
    // Rebuilt on each call so that the digest follows the bytes. A non-empty digest is passed on
    // as it is, even the word "none" of the failure cases. The platform is fixed as linux/amd64,
    // so the host the tests run on does not choose the asset.
    source_ = local::LlamaFetchSource{
        srv_.URL() + "/rel/",
        {{"linux/amd64", {"llama-%s-bin-ubuntu-x64.tar.gz", digest.empty() ? base::Sha256Hex(bytes) : digest}},
         {"test/zip", {"llama-%s-test.zip", ""}}},
        "linux/amd64"};
  }
  int Hits() { return srv_.Hits("/rel/" + kAsset); }
  std::string Dir() const { return local::PinnedLlamaDir(data_.path()); }

  TempDir data_;
  FileServer srv_;
  local::LlamaFetchSource source_;  // what the fetches below read
};

TEST_F(PinnedLlama, FetchUnpacksOnlyTheRuntime) {
  auto exe = local::FetchPinnedLlama(base::Context::Background(), data_.path(), source_);
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*exe, Dir() + "/llama-server");
  EXPECT_EQ(local::PinnedLlamaServer(data_.path()), *exe);
  EXPECT_EQ(Names(Dir()), (std::vector<std::string>{"libggml-base.so.1", "libllama.so", "llama-server"}));
  EXPECT_EQ(Names(data_.path() + "/runtimes/llama.cpp"), std::vector<std::string>{"b10106"});  // no lock, no staging
  auto build = local::LlamaBuildNumber(*exe, base::env::Vars{});                               // unpacked runnable
  ASSERT_TRUE(build) << build.error().Message();
  EXPECT_EQ(*build, 6500);

  // Present: answered at once, without the network or the lock.
  std::ofstream(Dir() + ".lock") << "1";
  // The lock just written would make a new fetch fail as already running elsewhere, so success
  // shows that the installed server is looked for first. value_or lets an error show up as a
  // mismatch.
  EXPECT_EQ(local::FetchPinnedLlama(base::Context::Background(), data_.path(), source_).value_or(""), *exe);
  EXPECT_EQ(Hits(), 1);
}

TEST_F(PinnedLlama, ZipAssetWithTheServerInASubfolder) {
  // Mode 0644 gives the server no execute bit in the archive, so the bit checked at the end has to
  // be added by the fetch.
  const std::string zip = MakeArchive({{"llama-b10106/llama-server", "#!/bin/sh\n", ArchiveEntry::kFile, 0644},
                                       {"llama-b10106/ggml.dll", "dll"},
                                       {"llama-b10106/docs/notes.txt", "n"}},
                                      true);
  srv_.Put("/rel/llama-b10106-test.zip", {zip});
  source_ = local::LlamaFetchSource{
      srv_.URL() + "/rel/", {{"test/zip", {"llama-%s-test.zip", base::Sha256Hex(zip)}}}, "test/zip"};
  auto exe = local::FetchPinnedLlama(base::Context::Background(), data_.path(), source_);
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(Names(Dir()), (std::vector<std::string>{"ggml.dll", "llama-server"}));
  EXPECT_EQ(fs::status(*exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(PinnedLlama, FailuresLeaveNothingRunnable) {
  const std::string good = MakeArchive(Entries(), false);
  // arrange runs just before the fetch, since the cases overwrite the shared server and source.
  // network says whether the asset must have been requested: false marks failures that have to be
  // found before any download.
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::function<std::string()> message;
    bool network = true;
  };
  const std::vector<Case> cases = {
      {"wrong digest", [&] { Serve(good, std::string(64, 'c')); },
       [&] {
         return "llama.cpp " + kAsset + " checksum mismatch (got " + base::Sha256Hex(good) + ", pinned " +
                std::string(64, 'c') + ") — download deleted, nothing unpacked";
       }},
      {"entry climbing out after the server",
       [&] {
         // The good server entry comes first, so the bad one is met when something may already be
         // unpacked; the whole install has to be dropped, not only the offending entry.
         Serve(MakeArchive({{"bin/llama-server", "x"}, {"bin/../../../llama-server", "evil"}}, false));
       },
       [] { return "extract " + kAsset + ": archive entry escapes the install dir: \"bin/../../../llama-server\""; }},
      {"link pointing out",
       [&] {
         // The entry's own path stays inside; its absolute target is what leads out, and the error
         // still names the entry.
         Serve(MakeArchive({{"bin/llama-server", "x"}, {"bin/libx.so", "/usr/lib/libc.so", ArchiveEntry::kSymlink}},
                           false));
       },
       [] { return "extract " + kAsset + ": archive entry escapes the install dir: \"bin/libx.so\""; }},
      {"no executable",
       [&] {
         Serve(MakeArchive({{"bin/llama-cli", "x"}, {"LICENSE", "l"}}, false));
       },
       [] { return "archive " + kAsset + " contained no llama-server"; }},
      {"server answers 404",
       [&] {
         Serve(good);
         // Put after Serve replaces the answer but keeps the right digest in source_, so the
         // status alone causes the failure.
         srv_.Put("/rel/" + kAsset, {"", 404});
       },
       [] { return "download " + kAsset + ": HTTP 404"; }},
      {"no pinned digest", [&] { Serve(good, "none"); },
       [] { return "no pinned checksum for " + kAsset + " in this build — set llama_server_bin in Settings"; }, false},
      {"platform without an asset",
       [&] {
         source_ = local::LlamaFetchSource{srv_.URL() + "/rel/", {}, "plan9/amd64"};
       },
       [] { return std::string("no official llama.cpp prebuilt for plan9/amd64 — set llama_server_bin in Settings"); },
       false},
      {"fresh lock of another process",
       [&] {
         Serve(good);
         fs::create_directories(Dir());
         std::ofstream(Dir() + ".lock") << "4242";
       },
       [] { return std::string("another tovrani process is downloading the llama.cpp runtime"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, a lock included, so each case starts without an install.
    fs::remove_all(data_.path() + "/runtimes");
    c.arrange();
    const int hits = Hits();
    auto res = local::FetchPinnedLlama(base::Context::Background(), data_.path(), source_);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.message());
    EXPECT_EQ(Hits() > hits, c.network);
    EXPECT_EQ(local::PinnedLlamaServer(data_.path()), "");
    for (const auto& name : Names(Dir()))
      EXPECT_FALSE(name.starts_with("llama-server") || name.ends_with(".part")) << name;
    EXPECT_FALSE(fs::exists(Dir() + ".extracting"));
    EXPECT_FALSE(fs::exists(data_.path() + "/llama-server"));
  }
}

// Builds from 6000 on are accepted from the user. Each script is checked three ways: the number
// read from it, the choice with no pinned build present, and the choice once there is one.
TEST(LlamaRuntimeChoice, BuildNumberDecidesBetweenUserAndPinned) {
  TempDir dir;
  struct Case {
    std::string label;
    std::string script;
    std::string build;  // the number, or the error text's start
    std::string source_without_pinned;
  };
  // The second script writes its version to stderr after a line on stdout, so both streams have to
  // be read. The third exits 1 and still counts, because a version line outweighs the exit code.
  // Failures are matched by the beginning of their text.
  const std::vector<Case> cases = {
      {"6000 is recent enough", "echo 'version: 6000 (abc)'", "6000", "user"},
      {"5999 is too old", "echo 'ggml: cpu'; echo 'version: 5999 (x)' >&2", "5999", ""},
      {"failed run that still prints", "echo 'version: 7001'; exit 1", "7001", "user"},
      {"no version line", "echo 'hello world'; echo 'second'", "no 'version: N' in output: hello world", ""},
      {"silent failure", "exit 3", dir.path() + "/llama-server --version: ", ""},
  };
  const auto vars = base::env::Vars::Fixed({{"TOVRANI_LLAMA_SERVER_BIN", dir.path() + "/llama-server"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same path is rewritten for each case, so a build number remembered by path alone would
    // give wrong answers from the second case on.
    dir.Script("llama-server", c.script + "\n");
    auto build = local::LlamaBuildNumber(dir.path() + "/llama-server", base::env::Vars{});
    if (build) {
      EXPECT_EQ(std::to_string(*build), c.build);
    } else {
      EXPECT_TRUE(build.error().Message().starts_with(c.build)) << build.error().Message();
    }
    TempDir data;
    auto [bin, source] = local::ResolveLlamaServerForEmbedding(data.path(), vars, "");
    EXPECT_EQ(source, c.source_without_pinned);
    EXPECT_EQ(bin.empty(), source.empty());
    // A pinned build is the fallback for a user executable that is too old or unreadable.
    fs::create_directories(local::PinnedLlamaDir(data.path()));
    // The file holds only x and cannot report a build, so a pinned server is taken for being
    // there. With a user build of 5999 the source becomes tovrani, with 6000 it stays user.
    std::ofstream(local::PinnedLlamaDir(data.path()) + "/llama-server") << "x";
    EXPECT_EQ(local::ResolveLlamaServerForEmbedding(data.path(), vars, "").second,
              c.source_without_pinned.empty() ? "tovrani" : "user");
  }
}

TEST(EmbedServer, PortFromTheEnvironment) {
  // 0 and 65536 lie just outside the range and 65535 is its last port; 9000x is refused as a
  // whole, while blanks around 9000 are dropped.
  for (const auto& [value, port] : std::vector<std::pair<std::string, int>>{{"", 8781},
                                                                            {"0", 8781},
                                                                            {"65536", 8781},
                                                                            {"word", 8781},
                                                                            {"9000x", 8781},
                                                                            {" 9000 ", 9000},
                                                                            {"65535", 65535}}) {
    EXPECT_EQ(local::EmbedPort(base::env::Vars::Fixed({{"TOVRANI_EMBED_PORT", value}})), port) << value;
  }
}

// The managed embedder's surroundings for one test: a data folder, an empty home, the model
// URL on the local server, a port for the server and an old user llama-server that is passed over.
class ManagedEmbedder : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is an empty folder, so the search cannot pick up models from the real home. The layer
    // count is given, so it need not come from GPU detection. The URL carries a query that must
    // not end up in the file name. Build 5999 is one below the accepted 6000, which forces the
    // pinned runtime to be fetched.
    env_ = base::env::Vars::Fixed({
        {"HOME", home_.path()},
        {"TOVRANI_GPU_LAYERS", "0"},
        {"TOVRANI_EMBED_PORT", std::to_string(port_)},
        {"TOVRANI_LUMAWEB_EMBED_GGUF_URL", srv_.URL() + "/m/nomic-test.Q8_0.gguf?download=true"},
        {"TOVRANI_LLAMA_SERVER_BIN", home_.Script("old-llama-server", "echo 'version: 5999'\n")},
    });
    const std::string tgz = MakeArchive({{"bin/llama-server", kStubServer}}, false);
    srv_.Put("/rel/" + kAsset, {tgz});
    source_ = local::LlamaFetchSource{srv_.URL() + "/rel/",
                                      {{"linux/amd64", {"llama-%s-bin-ubuntu-x64.tar.gz", base::Sha256Hex(tgz)}}},
                                      "linux/amd64"};
  }
  void TearDown() override {
    // The pass downloads from srv_ and writes into data_, so it has to end before those are
    // destroyed. StopAll then ends the servers a test started.
    EXPECT_TRUE(Eventually([this] { return !servers_.EmbedProvisioning(); }));
    servers_.StopAll();
  }
  std::string ModelDir() const { return data_.path() + "/models/embed"; }
  // Nothing configured in the settings: no llama-server, no model file.
  local::EmbedHome Home() const { return {data_.path(), nullptr, env_}; }

  base::env::Vars env_;  // the embedder's variables, none of the process's
  TempDir data_, home_;
  FileServer srv_;
  local::LlamaFetchSource source_;        // where the llama.cpp runtime is fetched from
  tovrani::testing::RefusedPort nobody_;  // where nothing answers until a test starts the server
  int port_ = nobody_.port();
  // Declared last, so it is destroyed before the folders and the file server its work uses.
  local::Servers servers_;  // the test's own embedder pass and servers
};

// The configured port is held by another program: the server starts on a later one.
TEST_F(ManagedEmbedder, ProvisionsInTheBackgroundThenServes) {
  tovrani::testing::RefusedPort held;
  env_.Set("TOVRANI_EMBED_PORT", std::to_string(held.port()));
  auto before = servers_.EmbedRuntimeStatus(Home());
  EXPECT_EQ(before["pinned_tag"], "b10106");
  // The user's old server is configured and present, yet counts as no runtime.
  EXPECT_EQ(before["runtime_source"], "");
  EXPECT_FALSE(before["runtime_present"].get<bool>());
  EXPECT_FALSE(before["model_present"].get<bool>());
  EXPECT_EQ(before["model_pending"], "nomic-test.Q8_0.gguf");
  EXPECT_FALSE(before.contains("serving"));

  std::promise<void> gate;
  // Holds back the model's download until the test opens the gate. A shared_future can be copied
  // into the handler. If an assertion ends the test early, destroying the promise also makes the
  // future ready, so TearDown does not wait for a handler that is stuck.
  std::shared_future<void> open = gate.get_future().share();
  // The body starts with GGUF, as model files do; the web page in a later test does not and is
  // thrown away.
  srv_.Put("/m/nomic-test.Q8_0.gguf", {"GGUF" + std::string(4096, '\x01'), 200, false, [open] { open.wait(); }});

  const std::string pending = "embed model not yet provisioned (downloading nomic-test.Q8_0.gguf in background)";
  // The call returns the pending message as an error while the work goes on in the pass it
  // started. With both pieces missing, the message names the model.
  auto first = servers_.EnsureEmbedServer(Home(), true, source_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), pending);
  EXPECT_TRUE(servers_.EmbedProvisioning());
  // The runtime lands first; the model is held at the server.
  ASSERT_TRUE(Eventually([&] { return !local::PinnedLlamaServer(data_.path()).empty(); }));
  // Runtime present, model still held back: a request in the middle of the pass gets the same
  // answer and must not start another download, which the hit count of 1 below confirms.
  auto second = servers_.EnsureEmbedServer(Home(), true, source_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), pending);

  gate.set_value();
  ASSERT_TRUE(Eventually([this] { return !servers_.EmbedProvisioning(); }));
  EXPECT_EQ(srv_.Hits("/m/nomic-test.Q8_0.gguf"), 1);  // one pass, one download
  EXPECT_EQ(Names(ModelDir()), std::vector<std::string>{"nomic-test.Q8_0.gguf"});

  // Both pieces are on disk now, so this call starts the stub and gives back its address and model
  // id. The id is "gguf:" plus the file name without its extension.
  auto served = servers_.EnsureEmbedServer(Home(), true, source_);
  ASSERT_TRUE(served) << served.error().Message();
  const std::string url = served->first;
  ASSERT_TRUE(base::HasPrefix(url, "http://127.0.0.1:"));
  // The search goes upward from the configured port: with 40000 held, the answer would be 40001 or
  // later.
  EXPECT_GT(std::stoi(url.substr(url.rfind(':') + 1)), held.port());
  EXPECT_EQ(served->second, "gguf:nomic-test.Q8_0");
  auto [run_url, run_id, running] = servers_.EmbedServerRunning(Home());
  EXPECT_TRUE(running);
  EXPECT_EQ(run_url, url);
  EXPECT_EQ(run_id, "gguf:nomic-test.Q8_0");

  auto after = servers_.EmbedRuntimeStatus(Home());
  EXPECT_EQ(after["runtime_source"], "tovrani");
  EXPECT_EQ(after["runtime_bin"], local::PinnedLlamaServer(data_.path()));
  EXPECT_EQ(after["runtime_build"], 6500);
  EXPECT_EQ(after["model"], "gguf:nomic-test.Q8_0");
  EXPECT_FALSE(after.contains("model_pending"));
  EXPECT_EQ(after["serving"], (base::json::Json{{"url", url}, {"model", "gguf:nomic-test.Q8_0"}}));
}

TEST_F(ManagedEmbedder, FoundModelNeedsNoDownloadButTheRuntimeDoes) {
  const std::string models = home_.path() + "/models";
  fs::create_directories(models);
  std::ofstream(models + "/all-MiniLM-L6-v2.Q8_0.gguf") << "GGUF";
  // Replaces the good archive from SetUp, so the pass fails. Since a model was found under HOME,
  // the message below names the runtime instead, and the status still reports that model after the
  // failure.
  srv_.Put("/rel/" + kAsset, {"", 503});  // the runtime cannot be fetched now
  auto res = servers_.EnsureEmbedServer(Home(), true, source_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "llama.cpp runtime not yet provisioned (fetching pinned b10106 in background)");
  ASSERT_TRUE(Eventually([this] { return !servers_.EmbedProvisioning(); }));
  EXPECT_EQ(servers_.EmbedRuntimeStatus(Home())["model"], "gguf:all-MiniLM-L6-v2.Q8_0");
  EXPECT_EQ(srv_.Hits("/m/nomic-test.Q8_0.gguf"), 0);
}

TEST_F(ManagedEmbedder, WebPageInsteadOfAModelLeavesNothing) {
  srv_.Put("/m/nomic-test.Q8_0.gguf", {"<!doctype html><p>sign in</p>"});
  servers_.PreprovisionEmbedder(Home(), false, source_);
  ASSERT_TRUE(Eventually([this] { return !servers_.EmbedProvisioning(); }));
  EXPECT_EQ(srv_.Hits("/m/nomic-test.Q8_0.gguf"), 1);
  EXPECT_TRUE(Names(ModelDir()).empty());  // no model, no .part, no lock
  EXPECT_EQ(servers_.EmbedRuntimeStatus(Home())["model_present"], false);
}

TEST_F(ManagedEmbedder, PreprovisioningSwitchedOffOrSkipped) {
  // With true as the second argument no pass is started, though the variable that switches it off
  // is not set yet.
  servers_.PreprovisionEmbedder(Home(), true, source_);
  EXPECT_FALSE(servers_.EmbedProvisioning());
  // The blanks are dropped, so this counts as 0. The two calls after it check that the notice is
  // printed once and not per call.
  env_.Set("TOVRANI_EMBED_PREPROVISION", " 0 ");
  ::testing::internal::CaptureStderr();
  servers_.PreprovisionEmbedder(Home(), false, source_);
  servers_.PreprovisionEmbedder(Home(), false, source_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(servers_.EmbedProvisioning());
  // Said once per Servers object.
  EXPECT_EQ(err,
            "[embed] first-run provisioning disabled (TOVRANI_EMBED_PREPROVISION=0) — the embedder is installed only "
            "when you ask\n");
  EXPECT_EQ(srv_.Hits("/rel/" + kAsset), 0);
  // Asking still provisions.
  EXPECT_FALSE(servers_.EnsureEmbedServer(Home(), true, source_));
  // The variable stops only the unasked pass; this request starts one all the same, seen by the
  // single fetch of the runtime.
  ASSERT_TRUE(Eventually([this] { return !servers_.EmbedProvisioning(); }));
  EXPECT_EQ(srv_.Hits("/rel/" + kAsset), 1);
}

// A process that does not provision (a stand-alone `tovrani mcp`) uses what is there and fetches
// nothing.
TEST_F(ManagedEmbedder, OnlyProvisionersFetch) {
  // False marks a caller that may not provision. The runtime is missing and could be downloaded,
  // yet the caller gets an error and no pass starts.
  auto res = servers_.EnsureEmbedServer(Home(), false, source_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "the embedder is not provisioned here — `tovrani serve` provisions it");
  EXPECT_FALSE(servers_.EmbedProvisioning());
  EXPECT_EQ(srv_.Hits("/rel/" + kAsset), 0);
  EXPECT_EQ(srv_.Hits("/m/nomic-test.Q8_0.gguf"), 0);
}

// Without a model URL of the user's, the default model comes from the hub's path into
// models/embed; a hub out of reach leaves nothing behind and the failure names the download.
TEST_F(ManagedEmbedder, TheDefaultModelComesFromTheHub) {
  const std::string hub_path = "/nomic-ai/nomic-embed-text-v1.5-GGUF/resolve/main/nomic-embed-text-v1.5.Q8_0.gguf";
  srv_.Put(hub_path, {"GGUF" + std::string(4096, '\x02')});
  env_.Unset("TOVRANI_LUMAWEB_EMBED_GGUF_URL");
  tovrani::testing::RefusedPort offline;
  struct Case {
    std::string name, hub;
    std::vector<std::string> files;  // in models/embed afterwards
    std::string logged;              // the start of the pass's failure; empty: none
  } cases[] = {
      {"hub", srv_.URL(), {"nomic-embed-text-v1.5.Q8_0.gguf"}, ""},
      {"offline",
       "http://127.0.0.1:" + std::to_string(offline.port()),
       {},
       "[embed] model provisioning failed: download embed model: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, or the offline one would find the model the first had
    // downloaded. It is deleted at the end of the turn, so the wait for the pass below has to come
    // before that.
    TempDir data;
    local::EmbedHome home{data.path(), nullptr, env_};
    home.hub = c.hub;
    EXPECT_EQ(servers_.EmbedRuntimeStatus(home)["model_pending"], "nomic-embed-text-v1.5.Q8_0.gguf");
    ::testing::internal::CaptureStderr();
    servers_.PreprovisionEmbedder(home, false, source_);
    ASSERT_TRUE(Eventually([this] { return !servers_.EmbedProvisioning(); }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Names(data.path() + "/models/embed"), c.files);
    auto status = servers_.EmbedRuntimeStatus(home);
    EXPECT_EQ(status["model_present"], c.logged.empty());
    if (c.logged.empty()) {
      EXPECT_EQ(status["model"], "gguf:nomic-embed-text-v1.5.Q8_0");
      EXPECT_EQ(err.find("model provisioning failed"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
  }
  // Only the first case reaches this server; the offline one goes to a port where nothing answers.
  EXPECT_EQ(srv_.Hits(hub_path), 1);
}

TEST_F(ManagedEmbedder, AnswerOnThePortWithoutAModelFile) {
  FileServer health;
  health.Put("/health", {"ok"});
  env_.Set("TOVRANI_EMBED_PORT", health.URL().substr(health.URL().rfind(':') + 1));
  // servers_ has started nothing: an answer to /health on the configured port is enough to count
  // as running. With no model file to take a name from, the id is gguf:embed.
  auto [url, id, running] = servers_.EmbedServerRunning(Home());
  EXPECT_TRUE(running);
  EXPECT_EQ(url, health.URL());
  EXPECT_EQ(id, "gguf:embed");
}

}  // namespace
