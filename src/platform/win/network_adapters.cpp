#include "platform/network_adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <vector>

#include "platform/win/wide.h"
#include "platform/win/win_error.h"

// Declared by the Windows SDK's netioapi.h, not by mingw-w64's.
typedef enum _MIB_IF_ENTRY_LEVEL {
  MibIfEntryNormal = 0,
  MibIfEntryNormalWithoutStatistics = 2,
} MIB_IF_ENTRY_LEVEL;
extern "C" NETIOAPI_API GetIfEntry2Ex(MIB_IF_ENTRY_LEVEL Level, PMIB_IF_ROW2 Row);

namespace velmora::platform {
namespace {

std::string addressText(const SOCKET_ADDRESS& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = address.lpSockaddr;
  if (sa == nullptr) return "";
  const void* raw = nullptr;
  if (sa->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  } else if (sa->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  } else {
    return "";
  }
  if (inet_ntop(sa->sa_family, raw, text, sizeof text) == nullptr) return "";
  return text;
}

bool isHardwareInterface(const NET_LUID& luid) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = luid;
  if (GetIfEntry2Ex(MibIfEntryNormalWithoutStatistics, &row) != NO_ERROR) return false;
  return row.InterfaceAndOperStatusFlags.HardwareInterface != FALSE;
}

NetworkAdapter adapterOf(const IP_ADAPTER_ADDRESSES& a) {
  NetworkAdapter out;
  out.adapterName = a.AdapterName != nullptr ? a.AdapterName : "";
  out.friendlyName = a.FriendlyName != nullptr ? win::Narrow(a.FriendlyName) : "";
  out.description = a.Description != nullptr ? win::Narrow(a.Description) : "";
  out.luid = a.Luid.Value;
  out.ifIndex = a.IfIndex;
  out.ipv4Metric = a.Ipv4Metric;
  out.ifType = a.IfType;
  out.operStatus = static_cast<OperStatus>(a.OperStatus);
  out.hardwareInterface = isHardwareInterface(a.Luid);
  for (auto* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
    out.unicastAddresses.push_back(UnicastAddress{addressText(u->Address), u->OnLinkPrefixLength,
                                                  static_cast<DadState>(u->DadState)});
  }
  for (auto* g = a.FirstGatewayAddress; g != nullptr; g = g->Next) {
    out.gatewayAddresses.push_back(addressText(g->Address));
  }
  return out;
}

}  // namespace

Result<std::vector<NetworkAdapter>> ListNetworkAdapters() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_GATEWAYS;
  // The list can grow between the call that sizes it and the one that fills it.
  ULONG size = 15 * 1024;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    buffer.assign(size, 0);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    const ULONG rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, first, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc == ERROR_NO_DATA) return std::vector<NetworkAdapter>();
    if (rc != NO_ERROR) return Fail(win::WinError("GetAdaptersAddresses", rc));
    std::vector<NetworkAdapter> adapters;
    for (auto* a = first; a != nullptr; a = a->Next) adapters.push_back(adapterOf(*a));
    return adapters;
  }
  return Fail("GetAdaptersAddresses buffer kept growing");
}

}  // namespace velmora::platform
