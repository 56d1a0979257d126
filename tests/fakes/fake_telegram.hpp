#pragma once
// A fake Telegram Bot API on a loopback HTTP server, for tests of the Telegram adapter. It
// speaks the Bot API's wire format: POST /bot<token>/<method> with a JSON or multipart body,
// replies {"ok":true,"result":…} or {"ok":false,"error_code":…,"description":…}; getUpdates
// long-polls a queue of scripted updates (an offset confirms and drops the updates below it);
// GET /file/bot<token>/<path> serves scripted files. Another token gets 401 "Unauthorized",
// an unknown method 404 "Not Found". Texts sent with parse_mode "HTML" or "Markdown" are
// checked as the Bot API does: an unbalanced entity, or a link tag with anything but one
// well-formed href, is refused with 400 "Bad Request: can't parse entities: …", and a text of
// more than 4096 characters (UTF-16 code units) after entity parsing with 400 "Bad Request:
// message is too long". Anything but an object queued as an update is dropped.
//
// Control endpoints for tests in other processes (fake_telegram program):
//   POST /_updates  a JSON list of update objects to queue (one marked "redeliver": true is
//                   handed out once whatever the offset)
//   POST /_fail     {"method", "status", "description", "times", "retry_after"}: the next calls of
//                   method fail (with "parameters": {"retry_after"} when it is set)
//   POST /_file     {"file_id", "path", "data"}: a file getFile and the download serve
//   GET  /_calls    the recorded calls, oldest first
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "net/server.hpp"

namespace tovrani::fakes {

class FakeTelegram {
 public:
  static constexpr const char* kToken = "123456789:AAfakeTOKEN_for-tests0123456789";

  struct Call {
    std::string method;
    std::string content_type;
    std::string body;       // the raw body
    nlohmann::json params;  // the JSON body (null for an empty or multipart one)
    // Multipart uploads: plain fields, and the one file part.
    std::map<std::string, std::string> fields;
    std::string file_field, file_name, file_type, file_bytes;
    nlohmann::json ToJSON() const;
  };

  static base::Result<std::unique_ptr<FakeTelegram>> Start(std::string token = kToken, std::string username = "tbot");
  ~FakeTelegram();

  // "http://127.0.0.1:<port>/bot<token>/", the adapter's "api_base".
  std::string Base() const;
  int Port() const;

  void PushUpdates(const nlohmann::json& list);
  // The next times calls of method answer status with the description. With retry_after set the
  // answer carries "parameters": {"retry_after": …} and, as the Bot API's rate limit does, every
  // call of the method inside that many seconds is refused with 429 too.
  void Fail(const std::string& method, int status, const std::string& description, int times = 1, int retry_after = 0);
  void SetFile(const std::string& file_id, const std::string& path, std::string data);
  // The longest a getUpdates call is held when nothing is queued.
  void SetHold(std::chrono::milliseconds hold);
  // The replies to method's calls wait (each call is recorded at once) until Release, or 30 s.
  void HoldReplies(const std::string& method);
  void Release(const std::string& method);

  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(const std::string& method) const;
  // Waits until at least n calls of method were recorded; false after timeout.
  bool WaitFor(const std::string& method, std::size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  FakeTelegram() = default;
  void Serve(net::ResponseWriter& w, net::Request& r);
  void Control(net::ResponseWriter& w, net::Request& r);
  void Method(net::ResponseWriter& w, net::Request& r, const std::string& method);
  nlohmann::json Updates(net::Request& r, const nlohmann::json& params);

  std::string token_, username_;
  net::Server server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> updates_;
  struct Failure {
    int status = 0;
    std::string description;
    int times = 0;
    int retry_after = 0;
  };
  std::map<std::string, Failure> failures_;
  std::map<std::string, std::chrono::steady_clock::time_point> limitedUntil_;  // method → end of its rate limit
  std::map<std::string, std::pair<std::string, std::string>> files_;           // file id → (path, bytes)
  std::vector<Call> calls_;
  std::set<std::string> held_;  // methods whose replies wait
  int64_t next_message_ = 100;
  std::chrono::milliseconds hold_{std::chrono::seconds(50)};
};

// Whether the Bot API would accept the text under the parse mode ("HTML", "Markdown"; other
// modes accept anything); the refusal's description otherwise.
std::string EntityError(const std::string& text, const std::string& mode);

}  // namespace tovrani::fakes
