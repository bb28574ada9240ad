#pragma once

// The user's VPN profiles, whether one is connected, and its byte counters.
// Status comes in three tiers of rising cost: the Remote Access API (no child
// process), the listing of rasdial.exe (cached for 30 seconds), and a status
// check script with the interface detection (cached for 6 seconds per profile).
// VPNStatus uses the first two and may be polled often; VPNStatusVerified adds
// the third and is what decisions rest on. Only "connected" counts as
// connected. Nothing here fails towards its caller: a failure reads as
// "unknown", "disconnected", 0 or empty.
//
// Each cache has a lock of its own, held only to read or replace it, never
// across a child process or a Windows call.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::corp {

inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusUnknown = "unknown";

// The TUN adapter of Smart PC; never taken for the VPN's interface.
inline constexpr std::string_view kTunAdapterName = "Velmora";

// The VPN entries of every phone book, each name once (the first form seen,
// ignoring case), sorted ignoring case.
std::vector<std::string> VPNList();

// Fast status (tiers 1 and 2): "unknown" for a blank name.
std::string VPNStatus(std::string_view name);
// Verified status (tiers 1 to 3): "unknown" for a name that is no valid profile
// name, without running anything.
std::string VPNStatusVerified(std::string_view name);
// Makes the next verified read of `name` run its checks again, and drops the
// plane cache of that profile.
void invalidateVerifiedVPNStatus(std::string_view name);

// The two writes of the rasdial listing cache: one profile's flag (which also
// makes the whole cache fresh again), and emptying it.
void rememberRasdialProfile(std::string_view name, bool connected);
void invalidateRasdialStatus();

// "-AllUserConnection " when a profile of that name exists for all users, else
// empty: how the profile scripts address it.
std::string vpnConnScope(std::string_view name);

// The interface the profile runs on, by the detection script: index (0 when
// none) and alias (empty when none).
int detectVPNInterfaceIndex(std::string_view name);
std::string detectVPNInterfaceAlias(std::string_view name);
// The same from the profile's active RAS connection.
int rasInterfaceIndex(std::string_view name);
std::string rasInterfaceAlias(std::string_view name);
// The alias of the connected profile's interface, or empty.
std::string ActiveInterface(std::string_view name);

struct vpnTrafficCounters {
  int64_t up = 0;    // bytes sent
  int64_t down = 0;  // bytes received
};
// The profile's byte counters; when they cannot be read, the last ones read
// for it (so a display does not drop to zero while the connection ends), or 0.
vpnTrafficCounters VPNTraffic(std::string_view name);
void clearVPNTrafficSample(std::string_view name);

namespace detail {
// The lines of a rasdial listing (its raw output, in code page 866), trimmed and
// lower-cased, each as a connected profile: every line but the blank ones and
// those of only "-" and "=" (the header and footer lines too, which no profile
// name matches whole).
std::map<std::string, bool> parseRasdialListing(std::string_view output);
// Test-only: empties the three caches, as at process start.
void ResetStatusCachesForTest();
}  // namespace detail

}  // namespace velmora::corp
