#pragma once

// What the running primary instance carries and where its traffic leaves from:
// the byte counters of its "proxy" and "direct" outbounds (from the core's
// metrics endpoint, refreshed in the background so that no caller waits for the
// core), the public address with and without the tunnel, and the round trip of a
// connectivity check through it.
//
// Locks: the traffic cache, the direct-address cache and the proxy-address cache
// have one mutex each. Only the direct-address mutex is held across a network
// lookup; the other two guard short updates.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"

namespace velmora::xray {

struct TrafficCounters {
  int64_t proxyUp = 0;
  int64_t proxyDown = 0;
  int64_t directUp = 0;
  int64_t directDown = 0;
  bool operator==(const TrafficCounters&) const = default;
};

// The counters of the last successful refresh (zeros before the first one and
// while the primary instance is not running). Starts a background refresh when
// none runs and the last one finished at least 2 seconds ago; never waits.
TrafficCounters GetTraffic();
// True when a refresh has succeeded since the last reset.
bool TrafficReady();

// The public address without the tunnel, empty when none was found. A found
// address is kept for 120 seconds; concurrent callers wait for one lookup.
std::string DirectIP();
// The public address through the primary instance, empty when none was found.
// Kept 45 seconds (5 seconds when empty); while a lookup runs, other callers get
// the stored value at once.
std::string ProxyIP();
// Forgets the proxy address and makes a lookup under way store nothing.
void resetExternalIPCache();
// The fastest of three connectivity checks through the primary instance in
// whole milliseconds, -1 when none answered 204.
int64_t ProxyPingMS();

// The canonical text of an IPv4 (dotted decimal) or IPv6 (shortest form)
// address, nullopt when `text` is not exactly one address.
std::optional<std::string> canonicalIP(std::string_view text);

// The addresses of the outside services and of the primary instance; product
// constants that tests replace.
std::string exitIPURL();
std::string connectivityURL(int which);  // 0 or 1
std::string metricsURL();
int primarySocksPort();
// The proxy address of a SOCKS inbound on loopback, names resolved by the core.
std::string localSocksProxy(int port);

// Test-only setters; an empty text (or 0) goes back to the product value.
void SetExitIPURLForTest(std::string url);
void SetConnectivityURLsForTest(std::string first, std::string second);
void SetMetricsURLForTest(std::string url);
void SetPrimarySocksPortForTest(int port);
// Test-only: replaces the supervisor's status test of GetTraffic ("active"
// while the primary instance runs); an empty function restores it.
void SetCoreStatusForTest(std::function<std::string()> status);
// Test-only: waits until every background refresh task has ended.
void WaitTrafficIdleForTest();
// Test-only: a function every refresh task calls first, before its request.
void SetRefreshStartHookForTest(std::function<void()> hook);
// Test-only: forgets the direct-address cache.
void ResetDirectIPForTest();

namespace detail {

// Forgets the counters and discards a refresh under way; runs whenever the
// primary instance stops or restarts.
void resetTrafficCache();
// The four counters of a metrics answer, or "invalid metrics JSON: ..." or
// "metrics response has no outbound counters".
Result<TrafficCounters> parseMetricsJSON(std::string_view bytes);
// The address of the exit-IP lookup service answered through `session` with
// `proxy`, canonical; empty on any failure.
std::string fetchIP(http::Session& session, const std::string& proxy,
                    clock::Duration connectTimeout, clock::Duration timeout);

}  // namespace detail

}  // namespace velmora::xray
