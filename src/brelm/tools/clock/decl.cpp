// The clock tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/clock/clock.hpp"

namespace tovrani::brelm::tools::clock {

constexpr brelm::ToolDecl<Handler> kTimeNow = {
    {"time_now",
     brelm::Approval::kReadOnly,
     R"~(The CURRENT date and time on the machine running Tovrani. Call this before any task where 'today', 'now', 'recent' or 'latest' matters — your training data is older than today, and a confident wrong date silently poisons everything built on it. Returns the zone used and where that zone came from.)~",
     R"~({"timezone":{"type":"string","description":"IANA zone (optional, e.g. America/Vancouver). Omitted = this vaulet's own schedule zone, else the host's."}})~",
     {},
     {}},
    brelm::Handle};

std::shared_ptr<Handler> Make(const brelm::Deps& d) { return std::make_shared<Handler>(New()); }

}  // namespace tovrani::brelm::tools::clock
