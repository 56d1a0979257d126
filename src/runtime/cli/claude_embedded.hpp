#pragma once
// The sidecar bundle this build carries inside the executable; empty when it carries none.
#include <string_view>

namespace tovrani::runtime::cli {

std::string_view embeddedSidecarBytes();

}  // namespace tovrani::runtime::cli
