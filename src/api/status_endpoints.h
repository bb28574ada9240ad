#pragma once

// The reads the page polls: /api/status (the whole state in one reply, every 5
// seconds while the page is visible), /api/traffic (the byte counters) and
// /api/lan_ip. None of them takes the network-change mutex or waits for the
// network: what is slow to learn comes from caches refreshed elsewhere.

#include "api/handler.h"

namespace velmora::api {

void AddStatusRoutes(RouteTable& table);

}  // namespace velmora::api
