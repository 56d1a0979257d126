#pragma once
// Identifiers: a short prefix and either Unix nanoseconds or random hex digits.
#include <string>
#include <string_view>

namespace tovrani::base {

// prefix + Unix nanoseconds ("chat-1700000000000000000"); strictly increasing per process.
std::string NanoID(std::string_view prefix);
// prefix + 2*n_bytes random hex digits ("appr-" + 16 digits for n_bytes = 8).
std::string HexID(std::string_view prefix, std::size_t n_bytes);

}  // namespace tovrani::base
