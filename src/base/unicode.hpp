#pragma once
// Unicode classes beyond the ones strings.hpp needs.

namespace tovrani::base {

// Letters of any script (general category L) and decimal digits of any script (Nd).
bool IsLetterRune(char32_t r);
bool IsDigitRune(char32_t r);

}  // namespace tovrani::base
