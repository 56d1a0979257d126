#pragma once
// The activity log: short lines for people about what the engine did, kept in the table
// brain_log of brain.db in the data directory. Rows come from direct notes (Append) and
// from a bridge that describes a fixed set of bus topics.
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

// Where later rows go; empty switches the log off.
void SetDataDir(std::string dir);

// Writes one row (UTC time to the second, level, source, message, payload "{}"). Nothing
// happens without a data directory or with an empty message. Failures never reach the
// caller; the first one in the process is noted once on standard error.
void Append(std::string_view level, std::string_view source, std::string_view message);
// The same into the brain.db of the given data directory (a web server's own).
void AppendTo(const std::string& dir, std::string_view level, std::string_view source, std::string_view message);

struct Row {
  std::string level;
  std::string source;
  std::string message;
};

// The activity row a bus event stands for, or nullopt for topics the log ignores.
std::optional<Row> Describe(const bus::Event& e);

// Subscribes to every topic (the backlog is not logged) and appends a row for each event
// that Describe knows, on a thread of its own. The returned function ends the
// subscription and waits for the thread; later calls do nothing. With no bus it does
// nothing.
std::function<void()> Bridge(const std::shared_ptr<bus::Bus>& b);

}  // namespace tovrani::brainlog
