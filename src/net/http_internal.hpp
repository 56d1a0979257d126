#pragma once
// What the two client transports of this package share.
#include "base/error.hpp"
#include "net/http_client.hpp"

namespace tovrani::net {

// A line break or NUL in a header would end the field early and put whatever follows on the
// wire as a header (or a request) of its own: the request is refused before anything is sent.
base::Status CheckOutgoing(const ClientRequest& req);

}  // namespace tovrani::net
