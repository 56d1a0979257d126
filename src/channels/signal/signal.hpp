#pragma once
// The Signal adapter: the system linked as an extra device of the owner's own Signal account,
// talking to signal-cli's JSON-RPC line protocol on a child process. The owner's messages from
// their other devices arrive as sync transcripts and are marked as the owner's; the adapter's
// own replies coming back that way are recognised and dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "channels/channels.hpp"
#include "channels/manager.hpp"

namespace tovrani::channels::signal {

// The adapter's id (its manifest's ID), under which a channel registry keeps NewAdapter.
inline constexpr std::string_view kID = "signal";
// A fresh adapter: the factory a channel registry keeps under kID.
std::shared_ptr<channels::Adapter> NewAdapter();

// The number for a log line: every digit but the last four as "•".
std::string MaskNumber(std::string_view number);

// The input of a signal-cli process: writes gather in a 4096-byte buffer until flushed.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
  virtual base::Status Flush() = 0;
};

// A running signal-cli.
class proc {
 public:
  virtual ~proc() = default;
  // Ends the process tree (once; later calls do nothing), waiting up to 5 s for it to end.
  virtual void Kill() = 0;
  // Output lines; closed when the output ends, on a read error or an over-long line.
  virtual base::Chan<std::string>& Lines() = 0;
  virtual std::shared_ptr<Writer> Stdin() = 0;
  virtual base::Status Wait() = 0;
};

using StartProcFunc = std::function<base::Result<std::shared_ptr<proc>>(
    const base::Context& ctx, const std::string& exe, const std::string& number, const std::string& config)>;

// "-a <number>" and "--config <folder>" when given, then "jsonRpc"; started through procgroup.
base::Result<std::shared_ptr<proc>> spawnSignalCLI(const base::Context& ctx, const std::string& exe,
                                                   const std::string& number, const std::string& config);

// Timestamps of messages the adapter sent, so their sync transcripts are not taken for the owner's.
class sentCache {
 public:
  static constexpr std::size_t kSize = 512;
  void remember(int64_t ts);
  bool consume(int64_t ts);

 private:
  std::mutex mu;
  std::deque<int64_t> order;
  std::set<int64_t> seen;
};

class adapter final : public Adapter, public Preflighter {
 public:
  std::string account;
  std::string dataDir;
  std::string binOverride;
  StartProcFunc startProc;
  // The release downloads signal-cli is fetched from when it must be provided.
  std::string releaseBase;
  // Limits and waits; tests shorten them.
  std::chrono::nanoseconds linkLimit = std::chrono::minutes(2);
  std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> sleep =
      [](const base::Context& ctx, std::chrono::nanoseconds d) { return base::SleepFor(ctx, d); };

  adapter();
  ~adapter() override;

  channels::Manifest Manifest() const override;
  base::Result<Receipt> Send(const base::Context& ctx, const Target& t, const Outbound& out) override;
  base::Status Start(const base::Context& ctx, const std::string& account_id, const Deps& deps) override;
  Readiness Preflight(const std::string& data_dir) override;

  // Inside the adapter; reachable for tests.
  base::Status runSession(const base::Context& ctx, const std::string& exe);
  void handleLine(const base::Context& ctx, const std::string& line);
  std::optional<Inbound> toInbound(const Json& params, const std::string& account_id);
  std::optional<Inbound> promoteSync(const Json& sent_message, const std::string& number);
  bool isRegistered();
  base::Status linkDevice(const base::Context& ctx, const std::string& exe);

  std::shared_ptr<sentCache> sent = std::make_shared<sentCache>();

 private:
  base::Result<std::shared_ptr<proc>> start(const base::Context& ctx, const std::string& exe,
                                            const std::string& number);
  void log(const std::string& line);

  Deps deps_;
  std::string accountID_;
  std::mutex mu;  // selfIDs
  std::set<std::string> selfIDs;
  std::atomic<int64_t> nextID{0};
  std::mutex writeMu;  // stdin_
  std::shared_ptr<Writer> stdin_;
  std::unique_ptr<TurnQueue> turns_;  // while Start runs
};

}  // namespace tovrani::channels::signal
