#pragma once
#include "fakes/test_support.hpp"
// Shared fixture of the runtimes tests: a temporary home, data directory and model folder for
// each test, the secret key in that folder and a stub llama-server, handed to the code under
// test as its own variables and key file (the process environment is left alone).
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "ctxwin/settings.hpp"
#include "runtimes/peers.hpp"

namespace tovrani::ctxwin {
inline void PrintTo(const Settings& s, std::ostream* os) { *os << base::json::Marshal(ToJSON(s)); }
}  // namespace tovrani::ctxwin

namespace tovrani::runtimes::testing {


// Model loading on a loaded machine can be slow: wait up to a minute.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return tovrani::testing::Eventually(f, limit);
}

namespace fs = std::filesystem;


// A llama-server stand-in: logs its arguments (one line per start) to <dir>/starts.log, waits a
// moment as a loading model would, then answers /health and /props (window from --ctx-size,
// else 32768; model_path from -m). It exits once the test's folder is gone.
inline constexpr const char* kStubLlama = R"PY(#!/usr/bin/python3
import json, os, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
args = sys.argv[1:]
def arg(name, default=None):
    return args[args.index(name) + 1] if name in args else default
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "starts.log"), "a") as f:
    f.write(" ".join(args) + "\n")
def watch(folder=os.path.dirname(os.path.abspath(__file__))):
    # Ends with the test's temporary folder, so a failed test leaves no server behind.
    while os.path.isdir(folder):
        time.sleep(0.5)
    os._exit(0)
import threading
threading.Thread(target=watch, daemon=True).start()
time.sleep(0.5)
window = int(arg("--ctx-size", "32768"))
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/health":
            body = b'{"status":"ok"}'
        elif self.path == "/props":
            body = json.dumps({"default_generation_settings": {"n_ctx": window}, "model_path": arg("-m")}).encode()
        else:
            self.send_response(404); self.end_headers(); return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
server = ThreadingHTTPServer((arg("--host", "127.0.0.1"), int(arg("--port"))), H)
# As llama-server does: the port it bound (port 0 is the kernel's choice), once it listens.
sys.stderr.write("main: HTTP server is listening, hostname: %s, port: %d, http threads: 1\n" % server.server_address)
sys.stderr.flush()
server.serve_forever()
)PY";

class RuntimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovrani-runtimes-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* sub : {"home", "data", "models", "bin"}) fs::create_directories(root_ / sub);
    vars_ = base::env::Vars::Fixed({{"HOME", (root_ / "home").string()},
                                    {"XDG_CONFIG_HOME", (root_ / "home" / ".config").string()},
                                    {"TOVRANI_SECRET_KEY_FILE", key_file().string()},
                                    {"TOVRANI_DATA_DIR", data().string()},
                                    {"TOVRANI_MODELS_DIR", models().string()},
                                    {"TOVRANI_LLAMA_SERVER_BIN", (root_ / "bin" / "llama-server").string()}});
    peers_ = std::make_shared<Peers>();
  }
  void TearDown() override {
    peers_->WaitBackground();
    peers_.reset();
    fs::remove_all(root_);
  }

  fs::path data() const { return root_ / "data"; }
  fs::path models() const { return root_ / "models"; }
  fs::path root() const { return root_; }
  fs::path key_file() const { return root_ / "secret.key"; }
  // The variables the code under test reads, in place of the process environment.
  const base::env::Vars& vars() const { return vars_; }
  // The test's peer catalogs, as a command's record holds them.
  Peers& peers() const { return *peers_; }
  const std::shared_ptr<Peers>& shared_peers() const { return peers_; }

  void WriteStubLlama() const {
    auto p = root_ / "bin" / "llama-server";
    std::ofstream(p) << kStubLlama;
    ::chmod(p.c_str(), 0755);
  }
  int StubStarts() const {
    std::ifstream in(root_ / "bin" / "starts.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
  }
  // A file that passes the GGUF magic check but whose metadata cannot be read: the header
  // promises five key/value pairs and the file ends there.
  std::string WriteBareGGUF(const std::string& name) const {
    auto p = models() / name;
    std::string bytes("GGUF\x03\0\0\0", 8);
    bytes += std::string(8, '\0');                  // no tensors
    bytes += std::string("\x05\0\0\0\0\0\0\0", 8);  // five pairs, none present
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  fs::path root_;
  base::env::Vars vars_;
  std::shared_ptr<Peers> peers_;
};

}  // namespace tovrani::runtimes::testing
