#pragma once
// A local HTTP file server on 127.0.0.1 for download tests: each path answers with fixed
// bytes, optionally without a Content-Length (the body is streamed) or with another status.
// Requests are counted per path so a test can tell whether the network was touched.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/http.hpp"
#include "net/server.hpp"

namespace tovrani::testing {

class FileServer {
 public:
  struct File {
    std::string body;
    int status = 200;
    bool no_length = false;        // stream the body chunked, so no Content-Length is known
    std::function<void()> before;  // runs before the answer (a test holds a download here)
  };

  FileServer() {
    server_.handler = [this](net::ResponseWriter& w, net::Request& r) {
      File f;
      {
        std::lock_guard lk(mu_);
        ++hits_[r.path];
        auto it = files_.find(r.path);
        if (it == files_.end()) return net::NotFound(w, r);
        f = it->second;
      }
      if (f.before) f.before();
      if (f.status != 200) return net::Error(w, "no", f.status);
      w.Headers().Set("Content-Type", "application/octet-stream");
      if (f.no_length) {
        w.WriteHeader(200);
        const std::size_t half = f.body.size() / 2;
        (void)w.Write(std::string_view(f.body).substr(0, half));
        (void)w.Flush();
        (void)w.Write(std::string_view(f.body).substr(half));
        return;
      }
      w.Headers().Set("Content-Length", std::to_string(f.body.size()));
      (void)w.Write(f.body);
    };
    (void)server_.Listen("127.0.0.1:0");
    (void)server_.Start();
  }
  ~FileServer() { server_.Stop(); }

  void Put(const std::string& path, File f) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(f);
  }
  int Hits(const std::string& path) {
    std::lock_guard lk(mu_);
    return hits_[path];
  }
  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://" + server_.Addr(); }

 private:
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, int> hits_;
  net::Server server_;
};

}  // namespace tovrani::testing
