#include "proxy/quic_block.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/ip.h"
#include "common/log.h"
#include "common/text.h"
#include "config/active.h"
#include "platform/name_lookup.h"
#include "winutil/process.h"

namespace velmora::proxy {
namespace {

constexpr auto kNetshLimit = std::chrono::seconds(2);
// How long the active server's name may take to resolve.
constexpr auto kLookupLimit = std::chrono::seconds(2);

// Serialises the firewall commands of this process, so that the delete and
// add of one BlockQUIC never interleave with another BlockQUIC or an
// UnblockQUIC (two blocks at once would otherwise leave two rules).
std::mutex g_firewallMu;

// Guards the two fields below; a leaf lock, taken inside g_firewallMu by a
// block that checks it, never the other way round.
std::mutex quicWantMu;
bool quicWanted = false;        // the connection wants the block
uint64_t quicBlockRequests = 0;  // calls of BlockQUICIfWanted so far

// The block is still wanted and `ticket` is the newest request.
bool blockStillWanted(uint64_t ticket) {
  std::lock_guard lock(quicWantMu);
  return quicWanted && ticket == quicBlockRequests;
}

// Runs netsh from System32 with `args`, hidden, within the time limit.
Status runNetsh(std::vector<std::string> args) {
  auto netsh = winutil::System32Program({"netsh.exe"});
  if (!netsh) return Fail(netsh.error());
  winutil::Cmd cmd = winutil::CommandContext(winutil::Context::WithTimeout(kNetshLimit),
                                             *std::move(netsh), std::move(args));
  return cmd.Run();
}

Status deleteRuleLocked(std::string_view name) {
  return runNetsh({"advfirewall", "firewall", "delete", "rule", "name=" + std::string(name)});
}

// The profile the core runs: the active one, or the first when the active
// index names none (the connect switch does the same); nullopt without
// profiles.
std::optional<config::Server> activeProfile() {
  std::vector<config::Server> servers = config::GetServers();
  if (servers.empty()) return std::nullopt;
  int index = config::GetActiveIndex();
  if (index < 0 || static_cast<size_t>(index) >= servers.size()) index = 0;
  return std::move(servers[static_cast<size_t>(index)]);
}

// What the block must leave open: nothing (block all UDP to port 443), the
// active server's addresses, or everything because those addresses cannot be
// told.
struct Exemption {
  bool unresolved = false;
  std::vector<ip::Address> servers;
};

// The addresses the core reaches the profile's server at: the address itself
// when it is one, else what the name resolves to.
Result<std::vector<ip::Address>> serverAddresses(const config::Server& profile) {
  std::string_view host = profile.address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto literal = ip::ParseAddress(host)) return std::vector<ip::Address>{ip::Unmap(*literal)};
  auto resolved = platform::LookupIPv4(host, kLookupLimit);
  if (!resolved) return std::unexpected(resolved.error());
  std::vector<ip::Address> addresses;
  for (const std::string& text : *resolved) {
    if (auto address = ip::ParseAddress(text)) addresses.push_back(ip::Unmap(*address));
  }
  if (addresses.empty()) return Fail("lookup " + std::string(host) + ": no usable address");
  return addresses;
}

Exemption quicExemption() {
  auto profile = activeProfile();
  if (!profile || !OwnTrafficIsUDP443(*profile)) return {};
  auto addresses = serverAddresses(*profile);
  if (!addresses) {
    log::Printf("QUIC block skipped: the server of the active profile cannot be resolved: {}",
                addresses.error().message());
    return Exemption{.unresolved = true};
  }
  return Exemption{.servers = std::move(*addresses)};
}

// An address of one family as a number, so that ranges can be counted out.
using AddressNumber = unsigned __int128;

AddressNumber toNumber(const ip::Address& address) {
  if (address.Is4()) return *ip::ToIPv4(address);
  AddressNumber n = 0;
  for (uint8_t byte : address.bytes) n = (n << 8) | byte;
  return n;
}

std::string formatNumber(AddressNumber n, bool v4) {
  if (v4) return ip::FormatIPv4(static_cast<uint32_t>(n));
  ip::Address address;
  address.family = ip::Family::kIPv6;
  for (int i = 15; i >= 0; --i) {
    address.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n & 0xff);
    n >>= 8;
  }
  return ip::FormatAddress(address);
}

// The ranges of one family that cover every address except `excluded`, as
// netsh writes them ("a" or "a-b").
void appendComplement(std::vector<AddressNumber> excluded, bool v4,
                      std::vector<std::string>& out) {
  const AddressNumber last = v4 ? AddressNumber{0xffffffffu} : ~AddressNumber{0};
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  auto range = [&](AddressNumber low, AddressNumber high) {
    out.push_back(low == high ? formatNumber(low, v4)
                              : formatNumber(low, v4) + "-" + formatNumber(high, v4));
  };
  AddressNumber next = 0;
  for (AddressNumber address : excluded) {
    if (address > next) range(next, address - 1);
    if (address == last) return;
    next = address + 1;
  }
  range(next, last);
}

}  // namespace

namespace detail {

std::string RemoteAddressesExcept(const std::vector<ip::Address>& servers) {
  std::vector<AddressNumber> v4, v6;
  for (const ip::Address& address : servers) {
    const ip::Address plain = ip::Unmap(address);
    (plain.Is4() ? v4 : v6).push_back(toNumber(plain));
  }
  std::vector<std::string> ranges;
  appendComplement(std::move(v4), true, ranges);
  appendComplement(std::move(v6), false, ranges);
  return text::Join(ranges, ",");
}

}  // namespace detail

// Mirrors the core configuration builder: a Hysteria2 profile always gets the
// network "hysteria"; every other profile gets its normalised transport (TCP
// when none is given), and of those mKCP, QUIC and hysteria run over UDP.
bool OwnTrafficIsUDP443(const config::Server& profile) {
  if (profile.port != 443) return false;
  const std::string protocol = text::ToLower(text::TrimSpace(profile.protocol));
  if (protocol == "hysteria2" || protocol == "hy2" || protocol == "hysteria") return true;
  const std::string transport = text::ToLower(text::TrimSpace(profile.type));
  return transport == "kcp" || transport == "mkcp" || transport == "quic" ||
         transport == "hysteria" || transport == "hysteria2" || transport == "hy2";
}

std::string QUICBlockWarning() {
  return quicExemption().unresolved ? std::string(kQUICLeftUnblockedWarning) : std::string();
}

Status UnblockQUIC() {
  // Cleared before the rule goes, so that a background block that has not
  // changed the rule yet no longer will; one that already did is undone here.
  SetQUICBlockWanted(false);
  std::lock_guard lock(g_firewallMu);
  return deleteRuleLocked(kQUICRuleName);
}

void SetQUICBlockWanted(bool wanted) {
  std::lock_guard lock(quicWantMu);
  quicWanted = wanted;
}

bool QUICBlockWanted() {
  std::lock_guard lock(quicWantMu);
  return quicWanted;
}

namespace {

// Deletes and adds the QUIC rule for `exemption`; the caller holds
// g_firewallMu.
Status replaceQUICRuleLocked(const Exemption& exemption) {
  // Deleting first keeps the rule from ever existing twice, and takes away a
  // rule left from before when QUIC stays unblocked; deleting a rule that is
  // not there fails, which is expected here.
  (void)deleteRuleLocked(kQUICRuleName);
  if (exemption.unresolved) return Ok();
  std::vector<std::string> args = {"advfirewall", "firewall",
                                   "add",         "rule",
                                   "name=" + std::string(kQUICRuleName),
                                   "dir=out",     "action=block",
                                   "protocol=UDP", "remoteport=443"};
  // The profile's own UDP to port 443 goes to its server's addresses only:
  // those stay open, every other remote address is blocked.
  if (!exemption.servers.empty()) {
    args.push_back("remoteip=" + detail::RemoteAddressesExcept(exemption.servers));
  }
  args.push_back("enable=yes");
  return runNetsh(std::move(args));
}

}  // namespace

Status BlockQUIC() {
  // Resolved before the lock: the lookup may take a while.
  const Exemption exemption = quicExemption();
  std::lock_guard lock(g_firewallMu);
  return replaceQUICRuleLocked(exemption);
}

Status BlockQUICIfWanted() {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(quicWantMu);
    if (!quicWanted) return Ok();
    ticket = ++quicBlockRequests;
  }
  const Exemption exemption = quicExemption();
  std::lock_guard lock(g_firewallMu);
  if (!blockStillWanted(ticket)) return Ok();
  return replaceQUICRuleLocked(exemption);
}

Status DisableLANShare() {
  std::lock_guard lock(g_firewallMu);
  return deleteRuleLocked(kLANShareRuleName);
}

}  // namespace velmora::proxy
