#include "ctxwin/discover.hpp"

namespace tovrani::ctxwin {

// Replaced by the shared net client once it is available.
HTTPDo DefaultHTTP() {
  return [](const base::Context&, const HTTPRequest&) -> base::Result<HTTPResponse> {
    return base::Fail("ctxwin: no HTTP client");
  };
}

}  // namespace tovrani::ctxwin
