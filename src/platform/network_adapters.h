#pragma once

// The computer's network adapters with their IPv4 configuration, as the IP
// Helper API reports them (GetAdaptersAddresses for the IPv4 family, without
// anycast, multicast and DNS server addresses, with gateways; the hardware flag
// from the interface entry without statistics).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velmora::platform {

// Operational status (IF_OPER_STATUS).
enum class OperStatus : uint32_t {
  Up = 1,
  Down = 2,
  Testing = 3,
  Unknown = 4,
  Dormant = 5,
  NotPresent = 6,
  LowerLayerDown = 7,
};

// Duplicate address detection state of a unicast address (NL_DAD_STATE).
enum class DadState : uint32_t {
  Invalid = 0,
  Tentative = 1,
  Duplicate = 2,
  Deprecated = 3,
  Preferred = 4,
};

// IANA interface types the system tells apart.
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeLoopback = 24;
inline constexpr uint32_t kIfTypePropVirtual = 53;  // TUN and similar virtual adapters
inline constexpr uint32_t kIfTypeIeee80211 = 71;    // Wi-Fi

struct UnicastAddress {
  // The address as text: dotted decimal for IPv4, or an IPv6 text (an
  // IPv4-mapped one such as "::ffff:192.168.1.20" included).
  std::string address;
  uint8_t onLinkPrefixLength = 0;
  DadState dadState = DadState::Preferred;
};

struct NetworkAdapter {
  std::string adapterName;  // the adapter's own name (a GUID text on Windows)
  std::string friendlyName;
  std::string description;
  uint64_t luid = 0;
  uint32_t ifIndex = 0;     // IPv4 interface index
  uint32_t ipv4Metric = 0;  // IPv4 interface metric
  uint32_t ifType = kIfTypeOther;
  OperStatus operStatus = OperStatus::Down;
  // The interface is a hardware interface (false when its entry cannot be read).
  bool hardwareInterface = false;
  std::vector<UnicastAddress> unicastAddresses;
  // Gateway addresses as text (IPv4, IPv4-mapped or IPv6).
  std::vector<std::string> gatewayAddresses;
};

// Every adapter, in the order the system lists them. No data is an empty list,
// not an error. On Windows a failure is "GetAdaptersAddresses: %w", or
// "GetAdaptersAddresses buffer kept growing" when the list outgrew its buffer
// three times.
[[nodiscard]] Result<std::vector<NetworkAdapter>> ListNetworkAdapters();

}  // namespace velmora::platform

namespace velmora::platform::sim {

// Test-only: ListNetworkAdapters answers `adapters` instead of the real
// interfaces until UseRealAdaptersForTest. Its failure can be injected with
// InjectFaultForTest("ListNetworkAdapters", ...).
void SetAdaptersForTest(std::vector<NetworkAdapter> adapters);
void UseRealAdaptersForTest();

// Test-only: the adapter of a wired home network: an Ethernet hardware adapter
// that is up (index 7, metric 25) with `address`/`prefix` and `gateway` as its
// default gateway.
NetworkAdapter HomeLanAdapterForTest(std::string address, uint8_t prefix, std::string gateway);

}  // namespace velmora::platform::sim
