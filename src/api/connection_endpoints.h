#pragma once

// The connection endpoints: /api/toggle switches the whole connection on or
// off, /api/use makes another profile the active one, /api/delete removes
// profiles while keeping the active index and the reserve pool consistent,
// /api/sys_proxy switches only the system proxy, and /api/ping and
// /api/ping_all measure plain TCP connect times to the profiles' servers.

#include <cstdint>
#include <functional>
#include <string_view>

#include "api/handler.h"

namespace velmora::api {

// Adds the six paths of the group to `table`.
void AddConnectionRoutes(RouteTable& table);

// The QUIC block of a connection that has just come up: marked as wanted, then
// added by a background task (a switch-off meanwhile wins). The switch-on of
// /api/toggle and the network autostart at start-up both end with it.
void StartQUICBlock();

namespace detail {

// Test-only: the TCP ping of /api/ping and /api/ping_all (an empty function
// restores xray's TCPPing).
void SetTCPPingForTest(std::function<int64_t(std::string_view address, int port)> ping);

}  // namespace detail

}  // namespace velmora::api
