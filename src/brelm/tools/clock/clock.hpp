#pragma once
// The time_now tool: the current date and time in a requested zone, the agent's schedule zone
// or the host's zone, with every field a model may need to reason about dates.
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "base/json.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"

namespace tovrani::brelm::tools::clock {

using Json = base::json::Json;


struct Handler {
  // The current instant; absent means the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  // The host zone by database name; empty means the zone the machine is set to.
  std::string HostZone;
  // The machine's name; absent means gethostname.
  std::function<std::string()> HostName;

  Json Handle(const std::string& tool, const Json& args) const;
};

Handler New();

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kTimeNow;
// The package's handler, made from the tool tier's record.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::clock
