#pragma once

// TCP reachability of local listeners: whether something accepts connections on
// a loopback port, for readiness checks of the programs the system starts.

#include <string_view>

#include "common/clock.h"

namespace velmora::platform {

// True when a TCP connection to 127.0.0.1 at `port` opens within `limit`; the
// connection is closed at once, without sending anything. A refused or
// unanswered connection, or a port outside 1 to 65535, gives false.
bool LoopbackPortAccepts(int port, clock::Duration limit);

// True when a TCP connection to `host` (a name, an IPv4 address or an IPv6
// address without brackets) at `port` opens within `limit`; closed at once. A
// name is resolved first and each of its addresses is tried in turn.
bool TcpConnects(std::string_view host, int port, clock::Duration limit);

}  // namespace velmora::platform
