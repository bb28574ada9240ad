/*
 * Asks PowerShell what a VPN publishes and turns the answer into clean lists of subnets, DNS
 * servers and suffixes. Discover checks the profile name, gathers the verified status, interface
 * alias and index, and hands them to the script; parseDiscovery then filters its answer, and
 * Discover decides whether the result counts as a success. The remaining functions pick the
 * interface index and answer questions about the settings.
 */
#include "corp/discovery.h"

#include <algorithm>
#include <unordered_set>

#include "common/ip.h"
#include "common/text.h"
#include "corp/powershell.h"
#include "corp/scripts.h"
#include "corp/status.h"
#include "corp/validation.h"

namespace velmora::corp {
namespace {

constexpr std::string_view kBadProfile = "некорректный VPN-профиль";
constexpr std::string_view kReadFailed = "не удалось прочитать параметры VPN";
constexpr std::string_view kNothingFound =
    "VPN не подключён и в профиле не сохранены корпоративные маршруты";

// A list that keeps each value once, in first-seen order, however long the
// answer.
struct OnceList {
  // A reference, so add writes straight into the caller's list, which must outlive this helper.
  std::vector<std::string>& list;
  std::unordered_set<std::string> seen;
  void add(std::string value) {
    // The set takes its own copy first; only then may the value be moved into the list.
    if (seen.insert(value).second) list.push_back(std::move(value));
  }
};

// ".corp.example." becomes "corp.example"; a string of dots alone becomes empty, which the caller
// then drops.
std::string trimDots(std::string s) {
  const size_t begin = s.find_first_not_of('.');
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of('.') - begin + 1);
}

}  // namespace

int preferredInterfaceIndex(std::string_view name) {
  const int index = rasInterfaceIndex(name);
  return index > 0 ? index : detectVPNInterfaceIndex(name);
}

DiscoveryResult parseDiscovery(std::string_view answer) {
  DiscoveryResult out;
  std::vector<std::string> subnets;
  OnceList dns{out.dns_servers, {}};
  OnceList suffixes{out.dns_suffixes, {}};
  for (const auto& [key, value] : answerFields(answer)) {
    if (key == "state") {
      out.connected = text::EqualFold(value, "connected");
    } else if (key == "route") {
      // The default route covers every address and so says nothing about the office network.
      if (text::EqualFold(value, "0.0.0.0/0")) continue;
      if (std::string prefix = validDiscoveryPrefix(value); !prefix.empty()) {
        subnets.push_back(std::move(prefix));
      }
    } else if (key == "interface") {
      out.interface_seen = text::EqualFold(value, "seen");
    } else if (key == "dns") {
      if (auto v4 = ip::ParseIPv4OrMapped(value)) dns.add(ip::FormatIPv4(*v4));
    } else if (key == "suffix") {
      // Case and outer dots are removed before the duplicate check, so "Corp.Example." and
      // "corp.example" give one entry.
      if (std::string suffix = validDomain(trimDots(text::ToLower(value))); !suffix.empty()) {
        suffixes.add(std::move(suffix));
      }
    }
  }
  out.subnets = normalizeSubnets(subnets);
  return out;
}

std::pair<DiscoveryResult, Status> Discover(const config::Corp& corp) {
  const std::string name = text::TrimSpace(corp.vpn_name);
  if (name.empty()) return {DiscoveryResult{}, Fail(std::string(kNoProfile))};
  if (!validateVPNProfileName(name)) return {DiscoveryResult{}, Fail(std::string(kBadProfile))};
  const bool verified = VPNStatusVerified(name) == kStatusConnected;
  const std::string alias = text::TrimSpace(ActiveInterface(name));
  const int index = preferredInterfaceIndex(name);
  ScriptRun run = pwsh(discoveryScript(name, alias, index, verified));
  if (!run.status) {
    return {DiscoveryResult{}, Fail(std::string(kReadFailed), run.status.error())};
  }
  DiscoveryResult result = parseDiscovery(run.output);
  // Any one sign is enough: the status verified beforehand, the script's own state, or the
  // interface having been seen.
  result.connected = verified || result.connected || result.interface_seen;
  // Routes saved in the profile are a usable result even while the VPN is down, so only the lack
  // of both is an error.
  if (!result.connected && result.subnets.empty()) {
    return {std::move(result), Fail(std::string(kNothingFound))};
  }
  return {std::move(result), Ok()};
}

bool HasEffectiveRoutes(const config::Corp& corp) {
  if (!EffectiveSubnets(corp).empty()) return true;
  return std::any_of(corp.hosts.begin(), corp.hosts.end(), [](const config::HostEntry& h) {
    const std::string address = validIP(h.ip);
    return !address.empty() && !validDiscoveryPrefix(address + "/32").empty();
  });
}

bool AutoDiscoveryEnabled(const config::Corp& corp) {
  return !corp.auto_discovery_disabled;
}

}  // namespace velmora::corp
