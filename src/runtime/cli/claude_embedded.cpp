// The stand-in for builds that carry no packed sidecar; weak, so the executable's definition wins.
#include "runtime/cli/claude_embedded.hpp"

namespace tovrani::runtime::cli {

__attribute__((weak)) std::string_view embeddedSidecarGz() { return {}; }

}  // namespace tovrani::runtime::cli
