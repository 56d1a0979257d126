#pragma once
// Follows a JSON-lines file written by another program and republishes its lines as bus
// events.
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "bus/bus.hpp"

namespace tovrani::bridge {

inline constexpr auto kTailPoll = std::chrono::milliseconds(300);

// Polls path every 300 ms until ctx ends. Lines already in the file when it starts are
// never published; each new complete line that is a JSON object with a non-empty text
// member "t" becomes an event with that topic, the given service and the whole object as
// data (numbers as floats). A file that shrinks is read again from its start. Runs on the
// caller's thread.
void TailJSONL(const base::Context& ctx, const std::filesystem::path& path, const std::string& service,
               const std::shared_ptr<bus::Bus>& b);

}  // namespace tovrani::bridge
