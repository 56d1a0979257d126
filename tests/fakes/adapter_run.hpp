#pragma once
// Runs one chat adapter's Start on a thread of its own, the way the channel manager does, with
// the account's settings, a scripted turn, delivery through the adapter's Send, a clock the test
// moves and the log lines collected.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "channels/channels.hpp"
#include "fakes/manual_clock.hpp"

namespace tovrani::fakes {

class AdapterRun {
 public:
  using TurnFn = std::function<base::Result<channels::Outbound>(const base::Context&, const channels::Inbound&)>;

  AdapterRun(std::shared_ptr<channels::Adapter> a, std::map<std::string, std::string> config)
      : adapter_(std::move(a)), config_(std::move(config)) {}
  ~AdapterRun() { (void)Stop(); }

  // The turn; by default every message is answered "ok".
  TurnFn turn = [](const base::Context&, const channels::Inbound&) -> base::Result<channels::Outbound> {
    return channels::Outbound{"ok", {}, "", ""};
  };

  // The timers handed to the adapter.
  channels::Timers timers;
  // The adapter's clock: it stands still, so a connection lasts only as long as the test says.
  testing::ManualClock clock;

  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    channels::Deps d;
    d.Times = timers;
    d.Mono = [this] { return clock.Now(); };
    d.Config = [this](const std::string& k) {
      auto it = config_.find(k);
      return it == config_.end() ? std::string() : it->second;
    };
    d.Log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.push_back(line);
      cv_.notify_all();
    };
    d.Turn = [this](const base::Context& c, const channels::Inbound& in) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        inbounds_.push_back(in);
        cv_.notify_all();
      }
      return turn(c, in);
    };
    d.Deliver = [this](const base::Context& c, const channels::Target& t,
                       const channels::Outbound& out) -> base::Status {
      auto r = adapter_->Send(c, t, out);
      if (!r) return base::Fail(r.error());
      return {};
    };
    thread_ = std::thread([this, ctx = ctx, d] {
      auto st = adapter_->Start(ctx, "acct", d);
      std::lock_guard<std::mutex> lock(mu_);
      result_ = st;
      cv_.notify_all();
    });
  }

  // Cancels the account and waits for Start to return; its result.
  base::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return result_.value_or(base::Status{});
  }

  // Waits until pred holds for (logs, inbounds, finished) or the time is up.
  bool Wait(
      const std::function<bool(const std::vector<std::string>&, const std::vector<channels::Inbound>&, bool)>& pred,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(logs_, inbounds_, result_.has_value()); });
  }
  bool WaitLog(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return Wait(
        [&](const auto& logs, const auto&, bool) {
          for (const auto& l : logs) {
            if (l.find(part) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }
  // Waits until at least n log lines contain part.
  bool WaitLogs(const std::string& part, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return Wait(
        [&](const auto& logs, const auto&, bool) {
          std::size_t k = 0;
          for (const auto& l : logs) k += l.find(part) != std::string::npos;
          return k >= n;
        },
        limit);
  }
  // The waits the adapter announced ("… — reconnecting in 2s" gives "2s"), in order.
  std::vector<std::string> Waits() {
    static constexpr std::string_view kMark = "reconnecting in ";
    std::vector<std::string> out;
    for (const auto& l : Logs()) {
      if (auto at = l.rfind(kMark); at != std::string::npos) out.push_back(l.substr(at + kMark.size()));
    }
    return out;
  }
  bool WaitInbounds(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return Wait([&](const auto&, const auto& in, bool) { return in.size() >= n; }, limit);
  }
  // Start's result once it has returned by itself.
  std::optional<base::Status> Finished(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Wait([](const auto&, const auto&, bool done) { return done; }, limit);
    std::lock_guard<std::mutex> lock(mu_);
    return result_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  std::vector<channels::Inbound> Inbounds() {
    std::lock_guard<std::mutex> lock(mu_);
    return inbounds_;
  }

 private:
  std::shared_ptr<channels::Adapter> adapter_;
  std::map<std::string, std::string> config_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;
  std::vector<channels::Inbound> inbounds_;
  std::optional<base::Status> result_;
};

}  // namespace tovrani::fakes
