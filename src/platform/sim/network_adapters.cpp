#include "platform/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/sim/sim.h"

// The simulated adapter list: the real Linux interfaces (getifaddrs for the
// IPv4 addresses, sysfs for type, state and whether a device backs the
// interface, /proc/net/route for default gateways and metrics), unless a test
// injected a list.

namespace velmora::platform {
namespace {

std::mutex g_adaptersMu;
// Guarded by g_adaptersMu: the injected list, when a test set one.
std::optional<std::vector<NetworkAdapter>> g_injected;

std::string sysfsPath(const std::string& name, std::string_view leaf) {
  return "/sys/class/net/" + name + "/" + std::string(leaf);
}

std::optional<std::string> readFirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The Windows interface type for a Linux interface: ARPHRD_ETHER is Ethernet,
// or Wi-Fi when the kernel lists it as wireless; loopback; ARPHRD_NONE (TUN
// devices) counts as a virtual adapter.
uint32_t interfaceType(const std::string& name) {
  auto type = readFirstLine(sysfsPath(name, "type"));
  if (!type) return kIfTypeOther;
  if (*type == "1") {
    if (pathExists(sysfsPath(name, "wireless")) || pathExists(sysfsPath(name, "phy80211"))) {
      return kIfTypeIeee80211;
    }
    return kIfTypeEthernet;
  }
  if (*type == "772") return kIfTypeLoopback;
  if (*type == "65534") return kIfTypePropVirtual;
  return kIfTypeOther;
}

OperStatus operStatus(const std::string& name, unsigned int flags) {
  std::string state = readFirstLine(sysfsPath(name, "operstate")).value_or("");
  if (state == "up") return OperStatus::Up;
  if (state == "dormant") return OperStatus::Dormant;
  if (state == "testing") return OperStatus::Testing;
  if (state == "notpresent") return OperStatus::NotPresent;
  if (state == "lowerlayerdown") return OperStatus::LowerLayerDown;
  // Loopback and many virtual devices report "unknown" while they carry traffic.
  if (state == "unknown" || state.empty()) {
    return (flags & IFF_UP) && (flags & IFF_RUNNING) ? OperStatus::Up : OperStatus::Down;
  }
  return OperStatus::Down;
}

struct RouteInfo {
  std::vector<std::string> gateways;
  std::optional<uint32_t> metric;
};

// Default gateways and the lowest route metric per interface, from the IPv4
// routing table (addresses there are hexadecimal in network byte order).
std::map<std::string, RouteInfo> readRoutes() {
  std::map<std::string, RouteInfo> routes;
  std::ifstream in("/proc/net/route");
  if (!in) return routes;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric)) continue;
    RouteInfo& info = routes[iface];
    unsigned long metricValue = std::strtoul(metric.c_str(), nullptr, 10);
    if (!info.metric || metricValue < *info.metric)
      info.metric = static_cast<uint32_t>(metricValue);
    unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    constexpr unsigned long kRouteGateway = 0x2;
    if (destination != "00000000" || (flagBits & kRouteGateway) == 0) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr)
      info.gateways.emplace_back(text);
  }
  return routes;
}

Result<std::vector<NetworkAdapter>> realAdapters() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Fail(Error("GetAdaptersAddresses", std::error_code(errno, std::generic_category())));
  }
  std::map<std::string, RouteInfo> routes = readRoutes();
  std::vector<NetworkAdapter> adapters;
  std::map<std::string, size_t> byName;  // interface name -> position in adapters
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    std::string name = entry->ifa_name;
    auto [it, added] = byName.emplace(name, adapters.size());
    if (added) {
      NetworkAdapter adapter;
      adapter.adapterName = name;
      adapter.friendlyName = name;
      adapter.description = name;
      adapter.ifIndex = if_nametoindex(name.c_str());
      adapter.luid = adapter.ifIndex;
      adapter.ifType = interfaceType(name);
      adapter.operStatus = operStatus(name, entry->ifa_flags);
      // A hardware interface has a device behind it; bridges, veth pairs and
      // TUN devices do not.
      adapter.hardwareInterface = pathExists(sysfsPath(name, "device"));
      if (auto route = routes.find(name); route != routes.end()) {
        adapter.gatewayAddresses = route->second.gateways;
        adapter.ipv4Metric = route->second.metric.value_or(0);
      }
      adapters.push_back(std::move(adapter));
    }
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    uint8_t prefix = 0;
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      prefix = static_cast<uint8_t>(std::popcount(ntohl(mask->sin_addr.s_addr)));
    }
    adapters[it->second].unicastAddresses.push_back(
        UnicastAddress{text, prefix, DadState::Preferred});
  }
  freeifaddrs(list);
  return adapters;
}

}  // namespace

Result<std::vector<NetworkAdapter>> ListNetworkAdapters() {
  if (auto fault = sim::CheckFault("ListNetworkAdapters"); !fault) {
    return std::unexpected(fault.error());
  }
  {
    std::lock_guard lock(g_adaptersMu);
    if (g_injected) return *g_injected;
  }
  return realAdapters();
}

namespace sim {

void SetAdaptersForTest(std::vector<NetworkAdapter> adapters) {
  std::lock_guard lock(g_adaptersMu);
  g_injected = std::move(adapters);
}

void UseRealAdaptersForTest() {
  std::lock_guard lock(g_adaptersMu);
  g_injected.reset();
}

NetworkAdapter HomeLanAdapterForTest(std::string address, uint8_t prefix, std::string gateway) {
  NetworkAdapter lan;
  lan.adapterName = "{adapter-lan}";
  lan.friendlyName = "Ethernet";
  lan.ifIndex = lan.luid = 7;
  lan.ipv4Metric = 25;
  lan.ifType = kIfTypeEthernet;
  lan.operStatus = OperStatus::Up;
  lan.hardwareInterface = true;
  lan.unicastAddresses.push_back({std::move(address), prefix, DadState::Preferred});
  lan.gatewayAddresses.push_back(std::move(gateway));
  return lan;
}

}  // namespace sim
}  // namespace velmora::platform
