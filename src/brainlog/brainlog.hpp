#pragma once
// The activity log: short lines for people about what the engine did, kept in the table
// brain_log of brain.db in the data directory. Rows come from direct notes (Append) and
// from a bridge that describes a fixed set of bus topics.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bus/bus.hpp"

namespace tovrani::brainlog {

inline constexpr std::string_view kDbName = "brain.db";
inline constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS brain_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT, level TEXT, "
    "source TEXT, message TEXT, payload TEXT)";

// The activity log of one data folder (its brain.db), kept by whoever writes it (the engine, its
// chat engine and bridges); an empty folder switches it off.
class Log {
 public:
  explicit Log(std::string dir) : dir_(std::move(dir)) {}
  // Writes one row (UTC time to the second, level, source, message, payload "{}"). Nothing
  // happens without a data folder or with an empty message. Failures never reach the caller;
  // the first one of this log is noted once on standard error.
  void Append(std::string_view level, std::string_view source, std::string_view message) const;
  const std::string& Dir() const { return dir_; }

 private:
  const std::string dir_;
  mutable std::atomic<bool> noted_{false};
};

struct Row {
  std::string level;
  std::string source;
  std::string message;
};

// The activity row a bus event stands for, or nullopt for topics the log ignores.
std::optional<Row> Describe(const bus::Event& e);

// Subscribes to every topic (the backlog is not logged) and appends a row to log for each
// event that Describe knows, on a thread of its own. The returned function ends the
// subscription and waits for the thread; later calls do nothing. With no bus or no log it does
// nothing.
std::function<void()> Bridge(const std::shared_ptr<bus::Bus>& b, std::shared_ptr<Log> log);

}  // namespace tovrani::brainlog
