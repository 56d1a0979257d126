#pragma once
// Starts tests/fakes/fake_chat_apps.py (fake Discord and Slack on one loopback port) for a test
// and talks to its control endpoints; the child ends with this object.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "fakes/fake_process.hpp"

namespace tovrani::fakes {

class FakeChatApps {
 public:
  static base::Result<std::unique_ptr<FakeChatApps>> Start();
  ~FakeChatApps() { proc_.Stop(); }
  FakeChatApps(const FakeChatApps&) = delete;
  FakeChatApps& operator=(const FakeChatApps&) = delete;

  // "http://127.0.0.1:<port>": the api_base of both adapters.
  std::string URL() const;
  // Merges into the script (see the .py file).
  base::Status Script(const nlohmann::json& patch);
  // Sends a frame on the newest open socket of kind ("discord" or "slack").
  base::Status Push(const std::string& kind, const nlohmann::json& frame);
  base::Status PushRaw(const std::string& kind, const std::string& text);
  // A close frame with the status and reason.
  base::Status PushClose(const std::string& kind, int code = 1000, const std::string& reason = "");
  // Every recorded event, oldest first.
  base::Result<nlohmann::json> Events();
  // Waits until pred holds for the events (checked every 20 ms) or the time is up; the last
  // events seen either way.
  nlohmann::json WaitFor(const std::function<bool(const nlohmann::json&)>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  FakeChatApps() = default;
  FakeProcess proc_;
};

// Events of one type (and kind, when given).
nlohmann::json Filter(const nlohmann::json& events, const std::string& type, const std::string& kind = "");

}  // namespace tovrani::fakes
