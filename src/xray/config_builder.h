#pragma once

// The documents the core instances run from: the primary instance (this
// computer's traffic), the gateway instance (device sharing) and the probe
// instance (one live probe). Everything here but BuildConfig and
// BuildGatewayConfig is pure: a document is built in memory from its arguments
// and nothing touches a file or a process. Documents are free-form JSON trees,
// so the stored form has its keys in ascending byte order; callers save them
// with SaveJSON.
//
// Routing rules come in with their marker keys (every key beginning with "_");
// the builder scopes each rule to inbounds by those markers and never writes a
// marker into a document.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "config/server.h"

namespace velmora::xray {

// The options of one primary or gateway document.
struct InstanceOptions {
  int socks_port = 0;
  std::string socks_tag;  // empty means "socks"
  int http_port = 0;
  int metrics_port = 0;
  std::string listen = "127.0.0.1";
  bool tun = false;
  bool http_inbound = false;
  bool metrics = false;
  std::string lan_ipv4;  // the outbounds "proxy" and "direct" leave from it; empty: unbound
};

// The primary instance: SOCKS 22080, HTTP 22081, metrics 22082, TUN as given.
InstanceOptions PrimaryInstanceOptions(bool tun, std::string lan_ipv4);
// The gateway instance: SOCKS 22083 tagged "gateway-socks", nothing else.
InstanceOptions GatewayInstanceOptions(std::string lan_ipv4);

// The primary document; reads tun_mode from the application settings and the
// physical LAN address at the time of the call.
json::Value BuildConfig(const std::vector<json::Value>& rules, const config::Server& profile);
// The gateway document; reads the physical LAN address at the time of the call.
json::Value BuildGatewayConfig(const std::vector<json::Value>& rules,
                               const config::Server& profile);

// The probe document: one SOCKS inbound "probe-socks" on 127.0.0.1:22085 without
// UDP, the profile's outbound (bound to `lan_ipv4` when it is not blank), TCP only.
json::Value buildProbeConfig(std::string_view lan_ipv4, const config::Server& profile);

// The steps of the builders, exported for the tests.
namespace detail {

// The common assembly of the primary and gateway documents.
json::Value buildConfig(const std::vector<json::Value>& rules, const config::Server& profile,
                        const InstanceOptions& options);

// The "proxy" outbound of a profile.
json::Value buildProxyOutbound(const config::Server& profile);

// The outbound's streamSettings, or none when the profile needs none (a
// Shadowsocks or SOCKS profile without transport and without security).
std::optional<json::Value> buildStreamSettings(const config::Server& profile);

// Adds `security` and, for "tls" and "reality", its settings object to
// `stream`. Any security other than those two is written as "none".
void applyTransportSecurity(json::Value& stream, std::string_view security,
                            const config::Server& profile);

// The canonical transport security: the stored one when given ("tls", "none",
// "reality", or an unrecognised value unchanged); otherwise "reality" for a
// profile without protocol or with a REALITY key or short id, "tls" for trojan
// and hysteria2, else "none".
std::string serverSecurity(const config::Server& profile);

// Sets sendThrough to the trimmed `lan_ipv4` on the "proxy" and "direct"
// outbounds of the list; a blank address changes nothing.
void pinPhysicalOutbounds(json::Value& outbounds, std::string_view lan_ipv4);

// The final rule list: marker keys removed and each rule scoped to inbounds by
// its markers; in TUN mode the core's own connections go direct first and
// whatever else enters through the TUN adapter goes direct last.
std::vector<json::Value> buildRoutingRules(bool tun, const std::vector<json::Value>& rules);

}  // namespace detail
}  // namespace velmora::xray
