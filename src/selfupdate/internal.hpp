#pragma once
// The pieces of the update road that the package's files share.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "selfupdate/selfupdate.hpp"

namespace tovrani::selfupdate {

// One GET under the update road's rules: HTTPS redirects only, at most nine followed, the
// request time-out of opts over the whole exchange, the release User-Agent. The caller closes
// the body.
base::Result<net::ClientResponse> HTTPSGet(const base::Context& ctx, const Options& opts, const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers = {});

// Moves exe aside to backup and staged onto exe; a failed install puts exe back.
base::Status Swap(const std::string& staged, const std::string& exe, const std::string& backup);

// The manifest from its JSON bytes (no signature check).
base::Result<Manifest> DecodeManifest(std::string_view body);

}  // namespace tovrani::selfupdate
