#include "gateway/lan.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/ip.h"
#include "platform/network_adapters.h"

namespace velmora::gateway {
namespace {

constexpr auto kCacheLifetime = std::chrono::seconds(10);

// One usable IPv4 unicast address of an adapter.
struct lanCandidate {
  uint32_t ip = 0;
  int prefix = 0;
  uint32_t ifIndex = 0;
  uint32_t metric = 0;
  uint32_t ifType = 0;
  bool up = false;
  bool hardware = false;
  bool hasGateway = false;
};

// Guards the last LAN found and the time it was stored. Only field accesses run
// under it; enumeration runs outside, so the later of two stores wins.
std::mutex lanCacheMu;
LanInfo cachedLan;               // guarded by lanCacheMu
clock::Monotonic cachedAt = {};  // guarded by lanCacheMu

bool hasIPv4Gateway(const platform::NetworkAdapter& adapter) {
  for (const std::string& gateway : adapter.gatewayAddresses) {
    auto address = ip::ParseIPv4OrMapped(gateway);
    if (address && *address != 0) return true;
  }
  return false;
}

bool usableDadState(platform::DadState state) {
  return state == platform::DadState::Preferred || state == platform::DadState::Deprecated;
}

// Every usable IPv4 address of every adapter, in enumeration order.
Result<std::vector<lanCandidate>> nativeLANCandidates() {
  auto adapters = platform::ListNetworkAdapters();
  if (!adapters) return std::unexpected(adapters.error());
  std::vector<lanCandidate> candidates;
  for (const platform::NetworkAdapter& adapter : *adapters) {
    bool gateway = hasIPv4Gateway(adapter);
    for (const platform::UnicastAddress& unicast : adapter.unicastAddresses) {
      if (!usableDadState(unicast.dadState)) continue;
      auto address = ip::ParseIPv4OrMapped(unicast.address);
      if (!address) continue;
      candidates.push_back(lanCandidate{
          .ip = *address,
          .prefix = unicast.onLinkPrefixLength,
          .ifIndex = adapter.ifIndex,
          .metric = adapter.ipv4Metric,
          .ifType = adapter.ifType,
          .up = adapter.operStatus == platform::OperStatus::Up,
          .hardware = adapter.hardwareInterface,
          .hasGateway = gateway,
      });
    }
  }
  return candidates;
}

bool isPrivateIPv4(uint32_t address) {
  return (address & ip::IPv4Mask(8)) == 0x0A000000 ||   // 10.0.0.0/8
         (address & ip::IPv4Mask(12)) == 0xAC100000 ||  // 172.16.0.0/12
         (address & ip::IPv4Mask(16)) == 0xC0A80000;    // 192.168.0.0/16
}

bool isLoopbackOrLinkLocal(uint32_t address) {
  return (address & ip::IPv4Mask(8)) == 0x7F000000 || (address & ip::IPv4Mask(16)) == 0xA9FE0000;
}

bool eligible(const lanCandidate& c) {
  return c.up && c.hardware &&
         (c.ifType == platform::kIfTypeEthernet || c.ifType == platform::kIfTypeIeee80211) &&
         c.prefix >= 1 && c.prefix <= 30 && isPrivateIPv4(c.ip) && !isLoopbackOrLinkLocal(c.ip);
}

// Whether `candidate` should replace `best`: an address with a default gateway
// beats one without; otherwise the lower metric, then the lower interface index.
bool better(const lanCandidate& candidate, const lanCandidate& best) {
  if (candidate.hasGateway != best.hasGateway) return candidate.hasGateway;
  if (candidate.metric != best.metric) return candidate.metric < best.metric;
  return candidate.ifIndex < best.ifIndex;
}

// The one physical LAN address among the candidates, or empty texts.
LanInfo selectPhysicalLAN(const std::vector<lanCandidate>& candidates) {
  const lanCandidate* best = nullptr;
  for (const lanCandidate& candidate : candidates) {
    if (!eligible(candidate)) continue;
    if (best == nullptr || better(candidate, *best)) best = &candidate;
  }
  if (best == nullptr) return {};
  return LanInfo{ip::FormatIPv4(best->ip),
                 ip::FormatIPv4Prefix(ip::IPv4Prefix{best->ip, best->prefix}.Network())};
}

void storeLan(const LanInfo& lan) {
  std::lock_guard lock(lanCacheMu);
  cachedLan = lan;
  cachedAt = clock::Now();
}

bool assignedToSomeInterface(const std::vector<lanCandidate>& candidates, std::string_view text) {
  auto address = ip::ParseIPv4OrMapped(text);
  if (!address) return false;
  for (const lanCandidate& candidate : candidates) {
    if (candidate.ip == *address) return true;
  }
  return false;
}

// A free-looking address for a device on the network: .105 past the network
// address, else .150, as long as it lies inside and is not the computer's own.
std::string suggestedDeviceIP(const ip::IPv4Prefix& network, uint32_t own) {
  for (uint32_t offset : {105u, 150u}) {
    uint32_t last = ((network.address & 0xff) + offset) % 256;
    uint32_t candidate = (network.address & ~uint32_t{0xff}) | last;
    if (network.Contains(candidate) && candidate != own) return ip::FormatIPv4(candidate);
  }
  return {};
}

}  // namespace

LanInfo LocalNetworkInfo() {
  LanInfo previous;
  {
    std::lock_guard lock(lanCacheMu);
    if (!cachedLan.empty() && clock::Now() - cachedAt < kCacheLifetime) return cachedLan;
    previous = cachedLan;
  }
  auto candidates = nativeLANCandidates();
  if (candidates) {
    LanInfo found = selectPhysicalLAN(*candidates);
    if (!found.empty()) {
      storeLan(found);
      return found;
    }
  }
  // The last LAN stands in unless the computer plainly no longer has its
  // address: one from a network left behind would make every bound connection
  // fail. When the adapters cannot be listed at all, nothing refutes it, and
  // dropping it would unbind the outbounds of a document built now.
  if (previous.empty()) return {};
  if (!candidates || assignedToSomeInterface(*candidates, previous.ip)) return previous;
  return {};
}

LanInfo ReadyLocalNetworkInfo() {
  auto candidates = nativeLANCandidates();
  if (!candidates) return {};
  LanInfo found = selectPhysicalLAN(*candidates);
  if (!found.empty()) storeLan(found);
  return found;
}

ShareInfo ShareNetworkInfo() {
  LanInfo lan = LocalNetworkInfo();
  if (lan.ip.empty()) return {};
  auto written = ip::ParseIPv4Prefix(lan.network);
  auto own = ip::ParseIPv4OrMapped(lan.ip);
  if (!written || !own) return {};
  const ip::IPv4Prefix network = written->Network();
  uint32_t mask = ip::IPv4Mask(network.bits);
  return ShareInfo{
      .gateway_ip = lan.ip,
      .network = lan.network,
      .device_ip = suggestedDeviceIP(network, *own),
      .mask = ip::FormatIPv4(mask),
  };
}

void ResetCacheForTest() {
  std::lock_guard lock(lanCacheMu);
  cachedLan = {};
  cachedAt = {};
}

}  // namespace velmora::gateway
