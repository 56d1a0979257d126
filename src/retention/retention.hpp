#pragma once
// The retention sweep: keeps the data directory from growing without bound by trimming
// the trace file, rotating large logs and pruning old deleted-agent folders.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovrani::retention {

struct Policy {
  int64_t TraceTTLDays = 7;                                   // "trace_ttl_days"
  int64_t TraceMaxRecords = 20000;                            // "trace_max_records"
  int64_t RotateBytes = 5242880;                              // "rotate_bytes"
  int64_t AgentsDeletedKeep = 20;                             // "agents_deleted_keep"
  std::chrono::nanoseconds Interval = std::chrono::hours(6);  // fixed
};

struct Result {
  int64_t TracesDropped = 0;
  int64_t BytesFreed = 0;
  std::vector<std::string> Rotated;  // base names, in sweep order
  int64_t AgentsPruned = 0;
  std::vector<std::string> Errors;

  // One line for people: "12 expired traces · rotated events.jsonl (2.0 MB freed)".
  std::string String() const;
};

// The policy of the raw settings block storage_retention (empty or malformed: defaults).
Policy LoadPolicy(std::string_view raw);

// One sweep over dir: traces, then logs, then deleted-agent folders.
Result Sweep(const std::filesystem::path& dir, const Policy& p);

// "1.5 MB", "12 KB", "512 B".
std::string HumanBytes(int64_t b);

// The sweeper: sweeps at once, then every policy interval until stopped. Each error and,
// when a sweep reclaimed something, its summary go to log as "[retention] …".
class Sweeper {
 public:
  using LogFunc = std::function<void(const std::string& line)>;
  Sweeper(std::filesystem::path dir, Policy p, LogFunc log);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;
  // Ends the sweeper and waits for a sweep in progress; later calls do nothing.
  void Stop();

 private:
  void Run(std::stop_token st);

  std::filesystem::path dir_;
  Policy policy_;
  LogFunc log_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// Starts the sweeper on its own thread and returns at once; log may be empty.
std::unique_ptr<Sweeper> Start(std::filesystem::path dir, Policy p, Sweeper::LogFunc log);

}  // namespace tovrani::retention
