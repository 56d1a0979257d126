#pragma once
// Turns of a chat the way the engine runs them with /stop: an ordinary message's turn runs until
// a /stop turn ends it and then answers nothing, and /stop answers "Stopped.". A turn no /stop
// reaches answers "the whole answer" after a while, so that an adapter that reads nothing while
// a turn runs fails its test instead of hanging it.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.hpp"
#include "channels/channels.hpp"

namespace tovrani::fakes {

class StopTurns {
 public:
  base::Result<channels::Outbound> operator()(const base::Context&, const channels::Inbound& in) {
    std::unique_lock lock(mu_);
    if (in.Text == "/stop") {
      stopped_ = true;
      cv_.notify_all();
      return channels::Outbound{"Stopped.", {}, "", ""};
    }
    running_ = true;
    cv_.notify_all();
    if (cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_; })) return channels::Outbound{};
    return channels::Outbound{"the whole answer", {}, "", ""};
  }
  // Waits until an ordinary message's turn runs.
  bool WaitRunning() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return running_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace tovrani::fakes
