#pragma once
// The packed sidecar the executable carries: the gzip of the bundled sidecar script. The library
// holds an empty stand-in that the executable's own definition replaces (tests and other programs
// built from the library carry none).
#include <string_view>

namespace tovrani::runtime::cli {

std::string_view embeddedSidecarGz();

}  // namespace tovrani::runtime::cli
