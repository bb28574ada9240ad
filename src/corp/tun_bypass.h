#pragma once

// TUN bypass routes. In Smart PC mode the TUN adapter takes the default route,
// yet the VPN's own tunnel must still reach the VPN server through the physical
// network. EnsureTunBypass pins a host route to every IPv4 address of the
// server through the physical uplink's gateway (metric 4242) and records the
// routes it created itself in corp_tun_bypass.json; RemoveTunBypass removes
// exactly the recorded routes and deletes the file. A route the system did not
// create is relied on but never recorded or removed.
//
// Every route change and lookup is a PowerShell script with an 8-second limit;
// its values pass the route check first and enter as literals or decimal
// numbers. A state file that cannot be read, of another version or with an
// invalid entry blocks both operations and is never rewritten or deleted by
// them, so the routes it may describe stay in place. One lock serialises both
// operations; no other lock of the corporate VPN is taken under it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/corp.h"
#include "corp/scripts.h"

namespace velmora::corp {

inline constexpr std::string_view kTunBypassStateFile = "corp_tun_bypass.json";
inline constexpr int kTunBypassStateVersion = 1;
inline constexpr int64_t kTunBypassRouteMetric = 4242;

// Pins the VPN server of `corp`'s profile outside the tunnel; a blank profile
// name succeeds at once. Only `vpn_name` is read.
Status EnsureTunBypass(const config::Corp& corp);
// Removes every recorded bypass route and then the state file.
Status RemoveTunBypass();

// One VPN server bypass route.
struct tunBypassRoute {
  std::string destination_prefix;  // the server address followed by "/32"
  std::string next_hop;            // the physical uplink's gateway
  int64_t interface_index = 0;     // the physical uplink's interface
  int64_t route_metric = 0;        // always 4242
  bool operator==(const tunBypassRoute&) const = default;
};
VELMORA_JSON(tunBypassRoute, F("destination_prefix", &tunBypassRoute::destination_prefix),
             F("next_hop", &tunBypassRoute::next_hop),
             F("interface_index", &tunBypassRoute::interface_index),
             F("route_metric", &tunBypassRoute::route_metric))

// corp_tun_bypass.json: the routes the system created and has not removed.
struct tunBypassState {
  int version = 0;
  std::vector<tunBypassRoute> routes;
};
VELMORA_JSON(tunBypassState, F("version", &tunBypassState::version),
             F("routes", &tunBypassState::routes))

// The steps of the two operations, for tests.
namespace detail {

// An IPv4 address that is not unspecified, loopback, multicast or link-local;
// every IPv6 address is refused.
bool validVPNEndpointIP(uint32_t address);
// A route that may be stored, added, looked up or removed: a canonical plain
// IPv4 /32 prefix, a next hop that is (or maps to) a usable IPv4 address, an
// interface index above 0 and metric 4242.
bool validTunBypassRoute(const tunBypassRoute& route);
std::string tunBypassRouteKey(const tunBypassRoute& route);
std::string tunBypassRouteTargetKey(const tunBypassRoute& route);
// The valid routes of both lists, next hops in dotted form, each once (by route
// key), sorted by route key.
std::vector<tunBypassRoute> mergeTunBypassRoutes(const std::vector<tunBypassRoute>& a,
                                                 const std::vector<tunBypassRoute>& b);

// The gateway (dotted IPv4) and interface index of the uplink script's answer.
Result<std::pair<std::string, int64_t>> parseTunBypassUplink(std::string_view answer);
std::vector<tunBypassRoute> buildTunBypassRoutes(const std::vector<std::string>& addresses,
                                                 const std::string& gateway, int64_t index);

Result<std::string> vpnServerAddress(std::string_view name);
Result<std::vector<std::string>> vpnEndpointIPs(std::string_view name);
Result<std::pair<std::string, int64_t>> physicalTunBypassUplink();

Result<std::vector<tunBypassRoute>> loadTunBypassState();
Status saveTunBypassState(const std::vector<tunBypassRoute>& routes);

Result<bool> tunBypassTargetPresent(const tunBypassRoute& route);
Result<bool> tunBypassRoutePresent(const tunBypassRoute& route);
Result<bool> addTunBypassRoute(const tunBypassRoute& route);
Status verifyTunBypassRoutes(const std::vector<tunBypassRoute>& routes);
Status removeTunBypassRoutes(const std::vector<tunBypassRoute>& routes);

// The route's values as its scripts write them (the route must be valid).
RouteScriptValues tunBypassScriptValues(const tunBypassRoute& route);

// A route script run with the 8-second limit: the trimmed answer, or the
// failure worded for the user (administrator rights, or the routing command).
Result<std::string> runTunBypassPowerShell(std::string_view script);
// A route script's failure as one line of at most 700 characters and "…".
std::string compactTunBypassCommandError(const Error& error);

}  // namespace detail

}  // namespace velmora::corp
