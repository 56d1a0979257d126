#pragma once
#include <string_view>

namespace tovrani::base {

// The standard log: one line on standard error with the local date and time in front.
void StdLog(std::string_view line);

}  // namespace tovrani::base
