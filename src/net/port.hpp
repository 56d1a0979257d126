#pragma once
// Whether a TCP port can be had on an address, asked the way a server asks: by binding it.
#include <string_view>

namespace tovrani::net {

// True when binding host:port (an IPv4 literal; "" and "localhost" mean 127.0.0.1) fails with
// "address in use": a listener holds it, or an outgoing connection uses it as its source port.
// Sockets merely waiting out their close do not count, as a server reusing the address would
// not see them either. The answer can go stale at once; a caller that hands the port on must
// still handle the bind failing.
bool PortTaken(std::string_view host, int port);

}  // namespace tovrani::net
