#pragma once

// Judging a server profile: the TCP ping (how long a connection to its address
// and port takes) and the live probe (a temporary core instance with the profile
// as its only outbound, HTTPS round trips and the exit address through it, then
// the instance is stopped and its document deleted).
//
// Locks: the probe mutex serialises whole live probes; the result cache and the
// status table have one read-write lock each, held only for a lookup or store.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_client.h"
#include "config/server.h"

namespace velmora::xray {

// The outcome of one live probe.
struct ProbeResult {
  bool ok = false;
  std::string exit_ip;
  int64_t rtt_ms = 0;
  int64_t measured_at = 0;  // Unix seconds; 0 when never
  bool operator==(const ProbeResult&) const = default;
};

// The probe state of one profile: "checking", "ok", "error" or "unknown".
struct ProfileProbeStatus {
  std::string state;
  std::string error;
  int64_t measured_at = 0;  // Unix seconds; 0 when not known
  bool operator==(const ProfileProbeStatus&) const = default;
};

// Milliseconds to open a TCP connection to address:port (3-second limit), -1 on
// any failure.
int64_t TCPPing(std::string_view address, int port);

// Live probe of the profile at `index` of the stored list. Errors are the texts
// the page shows; the profile's status goes "checking" and then "ok" or "error".
Result<ProbeResult> ProbeServerLive(int index);

// The last successful result for the profile when it is at most 90 minutes old.
bool CachedProbe(const config::Server& profile, ProbeResult& result);

// The status of the profile's last probe; without one, "ok" from a fresh cached
// result, else "unknown".
ProfileProbeStatus ProbeStatusFor(const config::Server& profile);

// Inside the component.
std::string serverProbeKey(const config::Server& profile);
void rememberProbe(const ProbeResult& result, const config::Server& profile);
void setProbeStatus(std::string_view state, std::string_view error, const config::Server& profile);
// Milliseconds of one connectivity check through `session`, "HTTP %d" for a
// status outside 200–399, or the transport error.
Result<int64_t> perform204(http::Session& session, const std::string& proxy,
                           const std::string& endpoint, int64_t number);
// The median round trip over the connectivity-check endpoints through the
// SOCKS port, -1 when neither gave a sample.
int64_t steadyHTTPSRTT(int port);
// The exit address through the SOCKS port, empty when the lookup failed.
std::string probeExitIP(int port);

// Test-only: the limits on reaching the SOCKS port and on the TLS handshake of
// every probe request (zero: the standard 7 seconds).
void SetProbeStepLimitsForTest(clock::Duration proxyReach, clock::Duration tlsHandshake);
// Test-only: empties both tables.
void ResetProbeTablesForTest();

}  // namespace velmora::xray
