#pragma once
// Masks the secrets a URL may carry before it is described anywhere (events, service state,
// error texts): the password of "user:password@" and the values of secret-looking query and
// fragment parameters.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrani::net {

// The mask that stands in for every removed secret.
inline constexpr std::string_view kRedactedSecret = "xxxxx";

// "https://u:pw@h/p?api_key=k&x=1" → "https://u:xxxxx@h/p?api_key=xxxxx&x=1". Parameter names
// are compared without regard to case. Text without a scheme is handled as a bare query.
std::string RedactURLSecrets(std::string_view url);

// Every occurrence of url in text replaced by its redacted form (error texts that quote it).
std::string RedactURLIn(std::string text, std::string_view url);

// err with url redacted in its text; the error stays recognisable (its causes are kept).
base::Error RedactURLError(const base::Error& err, std::string_view url);

}  // namespace tovrani::net
