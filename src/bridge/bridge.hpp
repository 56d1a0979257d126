#pragma once
// Follows a JSON-lines file written by another program and republishes its lines as bus
// events.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "bus/bus.hpp"

namespace tovrani::bridge {

inline constexpr auto kTailPoll = std::chrono::milliseconds(300);

// How the tailer reads: the file is read in chunks of at most `chunk` bytes, and a line longer
// than `line_cap` is dropped (skipped to its line feed) instead of held in memory.
struct TailOptions {
  std::chrono::milliseconds poll = kTailPoll;
  std::size_t chunk = 1u << 20;      // 1 MiB
  std::size_t line_cap = 16u << 20;  // 16 MiB
};

// Polls path every 300 ms until ctx ends. Lines already in the file when it starts are
// never published; each new complete line that is a JSON object with a non-empty text
// member "t" becomes an event with that topic, the given service and the whole object as
// data (numbers as floats). A file that shrinks is read again from its start; anything but a
// regular file is not read. Runs on the caller's thread.
void TailJSONL(const base::Context& ctx, const std::filesystem::path& path, const std::string& service,
               const std::shared_ptr<bus::Bus>& b, const TailOptions& options = {});

}  // namespace tovrani::bridge
