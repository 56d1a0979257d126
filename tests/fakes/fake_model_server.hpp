#pragma once
// Starts tests/fakes/fake_model_server.py as a child process for a test or a benchmark and
// talks to its control endpoints. The child ends with this object (and with the test
// process: it exits when its standard input closes).
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "fakes/fake_process.hpp"

namespace tovrani::fakes {

class FakeModelServer {
 public:
  // Starts the server with the given script (see the script's description in the .py file).
  // extra_args go to the script's command line (such as "--tls-cert", path).
  static base::Result<std::unique_ptr<FakeModelServer>> Start(const nlohmann::json& script = nlohmann::json::object(),
                                                              const std::vector<std::string>& extra_args = {});
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://" when started with a certificate)
  std::string URL() const;

  base::Status SetScript(const nlohmann::json& script);
  // Appends one reply (an object) or several (a list) to the reply queue.
  base::Status AddReplies(const nlohmann::json& replies);
  // The recorded requests, oldest first: {"method", "path", "headers", "body", "json", "time"}.
  base::Result<nlohmann::json> Requests();
  // Recorded requests whose path is path.
  base::Result<nlohmann::json> RequestsTo(std::string_view path);
  base::Status ResetRequests();

  // Where the Python script lives: $TOVRANI_SOURCE_DIR/tests/fakes, else the source folder
  // this helper was built from.
  static std::string ScriptPath();

 private:
  FakeModelServer() = default;
  // One plain HTTP/1.1 exchange on the control port; returns (status, body).
  base::Result<std::pair<int, std::string>> Control(std::string_view method, std::string_view path,
                                                    std::string_view body);

  FakeProcess proc_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace tovrani::fakes
