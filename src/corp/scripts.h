#pragma once

// The PowerShell scripts of the corporate VPN: the VPN status, the split-tunnel
// profile with the hosts file, full tunnel, the split flag, host resolution,
// route discovery, the data-plane check, the active routes and the VPN server
// bypass routes. Each is built by code from fixed lines; a value enters only as
// a single-quoted literal (psLiteral) or as a decimal number, so no value can
// change what a script does. The callers check the values first (a profile
// name passes validateVPNProfileName, a prefix the corporate prefix rule, a
// route validTunBypassRoute).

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
// Prints the profile's split flag as PowerShell prints a boolean (or nothing
// when there is no such profile); `scope` as for vpnServerAddressScript.
std::string vpnSplitFlagScript(std::string_view name, std::string_view scope);

// The split-tunnel profile script, CR LF lines: adds each of `prefixes` that
// the profile (all-users one first) lacks as a profile route and, while the
// profile is not connected, turns split tunneling on; then rewrites the hosts
// file (backed up once): of its lines (each ended by CR LF, LF or a lone CR)
// every one that holds the marker or matches one of `hostPatterns` (regular
// expressions, ignoring case) goes, every other line stays byte for byte in the
// file's own encoding with its own end, `hostLines` are appended, and the new
// file replaces the old one in one step; whatever fails, a whole hosts file
// stays in place. Then the DNS cache is flushed.
std::string splitProfileScript(std::string_view name, const std::vector<std::string>& prefixes,
                               std::string_view markerPattern,
                               const std::vector<std::string>& hostPatterns,
                               const std::vector<std::string>& hostLines);
// Turns the profile's split tunneling off, CR LF lines.
std::string fullTunnelScript(std::string_view name);
// Prints the first IPv4 address of `domain`; fails when the lookup does.
std::string resolveHostScript(std::string_view domain);

// Prints the discovery answer lines (state|connected, route|P, interface|seen,
// dns|A, suffix|S) of the profile and its interface, found by `preferredIndex`,
// by `preferredAlias` or the name, by the profile's own routes, or, only while
// `verified` (the profile counts as connected), as the one tunnel adapter up.
std::string discoveryScript(std::string_view name, std::string_view preferredAlias,
                            int preferredIndex, bool verified);
// Prints the data-plane answer (connected|B, index|N, alias|A, ip|A, missing|P)
// of the VPN interface, found by `preferredIndex`, by the name, by routes for
// every one of `desired`, or, only while `verified`, as the one tunnel adapter
// up.
std::string planeCheckScript(std::string_view name, int preferredIndex,
                             const std::vector<std::string>& desired, bool verified);
// Adds each of `prefixes` that interface `index` lacks as an active on-link
// route (metric 5), fails when one is still missing, and prints
// "added|<count>|default_present|<True or False>".
std::string activeRouteScript(int index, std::string_view name,
                              const std::vector<std::string>& prefixes);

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
