#pragma once

// TCP reachability of local listeners: whether something accepts connections on
// a loopback port, for readiness checks of the programs the system starts.

#include "common/clock.h"

namespace velmora::platform {

// True when a TCP connection to 127.0.0.1 at `port` opens within `limit`; the
// connection is closed at once, without sending anything. A refused or
// unanswered connection, or a port outside 1 to 65535, gives false.
bool LoopbackPortAccepts(int port, clock::Duration limit);

}  // namespace velmora::platform
