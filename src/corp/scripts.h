#pragma once

// The PowerShell scripts of the VPN status and of the VPN server bypass routes.
// Each is built by code from fixed lines; a value enters only as a
// single-quoted literal (psLiteral) or as a decimal number, so no value can
// change what a script does. The callers check the values first (a profile
// name passes validateVPNProfileName, a route validTunBypassRoute).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::corp {

// A bypass route's values as the route scripts write them: the prefix and the
// next hop in dotted IPv4 form, the interface index and metric in decimal.
struct RouteScriptValues {
  std::string prefix;   // "10.1.2.3/32"
  std::string address;  // "10.1.2.3", for route.exe
  std::string nextHop;  // "192.168.1.1"
  int64_t interfaceIndex = 0;
  int64_t metric = 0;
};

// Prints 'connected' when the profile is connected as Get-VpnConnection or its
// interface sees it, else 'disconnected'.
std::string vpnStatusScript(std::string_view name);
// Prints the index (or alias) of the interface the profile runs on, or
// nothing: the interface whose alias is the profile's name; else, while the
// profile is connected, the one tunnel adapter up, or the one interface with an
// on-link default route. Several candidates are never guessed between.
std::string vpnInterfaceIndexScript(std::string_view name);
std::string vpnInterfaceAliasScript(std::string_view name);
// Prints the profile's name when it exists for all users.
std::string vpnScopeScript(std::string_view name);
// Prints the profile's server address; `scope` is vpnConnScope's answer
// ("-AllUserConnection " or empty; any other text counts as empty).
std::string vpnServerAddressScript(std::string_view name, std::string_view scope);
// Prints "<gateway>|<index>" of the best default route of a physical adapter
// that is up, or nothing.
std::string tunBypassUplinkScript();

// The lookup line: leaves in $routeMatches the active routes to the prefix on
// the interface whose next hop is the route's.
std::string tunBypassLookupLine(const RouteScriptValues& route);
// The lookup line followed by the metric filter.
std::string tunBypassRouteLookupScript(const RouteScriptValues& route);
// Prints 'present' or 'absent': a route to the target (any metric), or one
// with the route's own metric when `withMetric`.
std::string tunBypassPresenceScript(const RouteScriptValues& route, bool withMetric);
// Prints 'existing' when the target has a route already, else adds the route
// (New-NetRoute, then route.exe when that fails) and prints 'created', or
// 'existing' when route.exe found another route in place.
std::string tunBypassAddScript(const RouteScriptValues& route);
// Prints 'ok' when every route's target has a route; fails otherwise.
std::string tunBypassVerifyScript(const std::vector<RouteScriptValues>& routes);
// Removes every route with the route's metric to each target and prints 'ok';
// fails when one is left.
std::string tunBypassRemoveScript(const std::vector<RouteScriptValues>& routes);

}  // namespace velmora::corp
