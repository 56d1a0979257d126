// This build carries no packed sidecar: the development script beside the build is used.
#include "runtime/cli/claude_embedded.hpp"

namespace tovrani::runtime::cli {

std::string_view embeddedSidecarBytes() { return {}; }

}  // namespace tovrani::runtime::cli
