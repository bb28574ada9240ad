#pragma once

// The core stand-in's reading of a core document: the inbounds it serves, the
// outbounds it can dial, the routing rules it can evaluate and the metrics
// listener. Parts of a document that this core cannot carry out are either
// refused when the document is read (an inbound it cannot serve, a malformed
// entry) or kept as something that never matches or always refuses (geoip: and
// geosite: lists, process conditions, outbounds of other protocols), so traffic
// is never silently sent somewhere the document did not ask for.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core_standin {

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address is kept as IPv4.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  bool operator==(const IpAddress&) const = default;
};

// Parses a literal address ("192.0.2.1", "::1", "::ffff:192.0.2.1").
std::optional<IpAddress> ParseIp(std::string_view text);
// Dotted decimal for IPv4, the shortest form for IPv6.
std::string FormatIp(const IpAddress& address);

struct Inbound {
  std::string tag;
  std::string protocol;  // "socks" or "http"
  std::string listen;    // a literal address
  int port = 0;
};

enum class OutboundKind { kDirect, kBlock, kSocks, kHttp, kUnsupported };

struct Outbound {
  std::string tag;
  std::string protocol;  // as the document names it
  OutboundKind kind = OutboundKind::kUnsupported;
  // kSocks and kHttp: the upstream proxy and its optional credentials.
  std::string server_address;
  int server_port = 0;
  std::string user;
  std::string pass;
  std::optional<IpAddress> send_through;
  // kUnsupported: why connections through it are refused.
  std::string unsupported_reason;
};

struct DomainPattern {
  enum class Kind { kFull, kSuffix, kSubstring, kNever };
  Kind kind = Kind::kNever;
  std::string value;  // lower case
};

struct IpPattern {
  bool never = false;  // a geoip: or other list this core cannot read
  IpAddress network;
  int prefix = 0;
};

struct PortRange {
  int from = 0;
  int to = 0;
};

struct Rule {
  std::optional<std::vector<DomainPattern>> domains;
  std::optional<std::vector<IpPattern>> ips;
  std::optional<std::vector<std::string>> inbound_tags;
  std::optional<std::vector<PortRange>> ports;
  std::optional<bool> network_tcp;  // set when the rule names networks
  // The rule has a condition this core cannot evaluate (process, source,
  // user, sniffed protocol, a balancer as its target): it never matches.
  bool unevaluable = false;
  std::string outbound_tag;
  int outbound_index = -1;  // into CoreConfig::outbounds
};

enum class DomainStrategy { kAsIs, kIPIfNonMatch, kIPOnDemand };

struct CoreConfig {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;
  // The metrics endpoint's listener, when the document asks for one.
  std::optional<std::string> metrics_host;
  int metrics_port = 0;
  bool count_uplink = false;
  bool count_downlink = false;
  // Whether any rule names a geoip: or geosite: list (for the start-up log).
  bool uses_geoip = false;
  bool uses_geosite = false;
  // Parts of the document that were ignored, one log line each.
  std::vector<std::string> notes;
};

// Reads a document; the error says what is wrong with it.
std::expected<CoreConfig, std::string> ParseCoreConfig(std::string_view text);
std::expected<CoreConfig, std::string> LoadCoreConfig(const std::string& path);

// One TCP connection to route.
struct RouteQuery {
  std::string inbound_tag;
  std::string host;  // a name in lower case, or a literal address
  int port = 0;
};

// Resolves a name to its addresses; empty when it does not resolve.
using Resolver = std::function<std::vector<IpAddress>(const std::string& name)>;

// The index of the outbound a connection goes through: the first matching
// rule's, else the first outbound; -1 when the document has no outbound.
int Route(const CoreConfig& config, const RouteQuery& query, const Resolver& resolve);

}  // namespace velmora::core_standin
