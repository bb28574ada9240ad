#pragma once

// Route discovery: what a connected VPN publishes about the office, read from
// the profile's routes and from its interface (routes, DNS servers and the
// connection-specific DNS suffix). The control service saves the lists into the
// corporate settings; from there they join the manual ones. Discovery changes
// nothing in Windows.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/corp.h"

namespace velmora::corp {

struct DiscoveryResult {
  std::vector<std::string> subnets;       // canonical corporate IPv4 prefixes, each once
  std::vector<std::string> dns_servers;   // dotted IPv4 addresses, each once
  std::vector<std::string> dns_suffixes;  // lower-case host names, each once
  bool connected = false;                 // the VPN counts as connected
  bool interface_seen = false;            // the VPN's interface was found
  bool operator==(const DiscoveryResult&) const = default;
};

// Reads what the VPN of `vpn_name` publishes. The error "VPN не подключён и в
// профиле не сохранены корпоративные маршруты" comes with the result read; with
// every other error the result is empty.
std::pair<DiscoveryResult, Status> Discover(const config::Corp& corp);

// The discovery answer read line by line: "key|value", other lines ignored.
DiscoveryResult parseDiscovery(std::string_view answer);

// Whether the settings route anything: an effective subnet, or a host entry
// whose address makes a corporate prefix as a host route (so 127.0.0.1 or an
// IPv6 address routes nothing). The record is used as it stands.
bool HasEffectiveRoutes(const config::Corp& corp);

// Whether the user lets the system discover the routes.
bool AutoDiscoveryEnabled(const config::Corp& corp);

// The interface index a check starts from: the profile's RAS connection's, else
// the one detection finds for this very profile (by its alias, or the only
// candidate while the profile is connected); 0 when neither knows.
int preferredInterfaceIndex(std::string_view name);

}  // namespace velmora::corp
