#pragma once

// Local network detection: the computer's one physical Ethernet or Wi-Fi IPv4
// address on a private network, and the values the device-sharing screen shows.
// Safe to call from any thread.

#include <string>

namespace velmora::gateway {

// The physical LAN: the address in dotted decimal ("192.168.1.20") and its
// network in CIDR form with host bits cleared ("192.168.1.0/24"); both empty
// when no LAN was found.
struct LanInfo {
  std::string ip;
  std::string network;
  bool empty() const { return ip.empty() || network.empty(); }
  bool operator==(const LanInfo&) const = default;
};

// What the device-sharing screen shows: the computer's LAN address (the gateway
// a device uses), the LAN network, a suggested address for the device and the
// network mask in dotted decimal. All four empty when there is no LAN.
struct ShareInfo {
  std::string gateway_ip;
  std::string network;
  std::string device_ip;
  std::string mask;
  bool operator==(const ShareInfo&) const = default;
};

// The LAN, from a cache younger than 10 seconds, else looked up now. When the
// lookup finds nothing, the last LAN found is given while its address is still
// assigned to an interface of this computer, and also when the adapters cannot
// be listed at all; it is dropped (empty texts) only once a listing shows no
// interface with it. Never fails.
LanInfo LocalNetworkInfo();

// The LAN looked up now, never from the cache (empty when nothing is found). A
// LAN found refreshes the cache. For callers that must not use a stale address.
LanInfo ReadyLocalNetworkInfo();

// The device-sharing values derived from LocalNetworkInfo.
ShareInfo ShareNetworkInfo();

// Test-only: forgets the cached LAN.
void ResetCacheForTest();

}  // namespace velmora::gateway
