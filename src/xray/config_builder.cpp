#include "xray/config_builder.h"

#include <utility>

#include "common/text.h"
#include "config/app_settings.h"
#include "config/ports.h"
#include "gateway/lan.h"
#include "routes/routing.h"
#include "xray/canonical_names.h"

namespace velmora::xray {

namespace {

using config::Server;
using json::Value;

constexpr const char* kTunInboundTag = "tun-in";

// Sets `key` to `text` trimmed of white space, only when something is left.
void putNonEmpty(Value& object, const char* key, std::string_view text) {
  std::string trimmed = text::TrimSpace(text);
  if (!trimmed.empty()) object[key] = std::move(trimmed);
}

// A copy of `rule` without any key beginning with "_".
Value cleanRule(const Value& rule) {
  if (!rule.is_object()) return rule;
  Value out = Value::object();
  for (const auto& [key, value] : rule.items()) {
    if (!key.starts_with('_')) out[key] = value;
  }
  return out;
}

// True when `rule` carries `marker` with the boolean value true.
bool ruleMarker(const Value& rule, std::string_view marker) {
  if (!rule.is_object()) return false;
  auto it = rule.find(std::string(marker));
  return it != rule.end() && it->is_boolean() && it->get<bool>();
}

// The first rule in TUN mode: the core's own connections never loop back into
// the TUN adapter.
Value tunGuardRulesFor() {
  return {{"type", "field"}, {"outboundTag", "direct"}, {"process", {"self/", "xray/"}}};
}

// The corporate bridge instance's SOCKS inbound, present whether or not that
// instance runs.
Value buildCorpOutbound() {
  return {{"tag", "corp"},
          {"protocol", "socks"},
          {"settings",
           {{"servers",
             Value::array({{{"address", "127.0.0.1"}, {"port", config::kCorpBridgePort}}})}}}};
}

Value sniffing() {
  return {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}};
}

Value logSection() {
  return {{"loglevel", "warning"}, {"access", "none"}};
}

// The header object {"type": ...} of a transport, when the profile names one.
void putHeaderType(Value& settings, const Server& profile) {
  std::string header = text::TrimSpace(profile.header_type);
  if (!header.empty()) settings["header"] = {{"type", std::move(header)}};
}

Value socksSettings(const Server& p) {
  Value server = {{"address", p.address}, {"port", p.port}};
  if (!p.username.empty()) {
    server["users"] = Value::array({{{"user", p.username}, {"pass", p.password}}});
  }
  return {{"servers", Value::array({std::move(server)})}};
}

Value vmessSettings(const Server& p) {
  std::string security = text::TrimSpace(p.encryption);
  if (security.empty()) security = "auto";
  Value user = {{"id", p.uuid}, {"alterId", p.alter_id}, {"security", std::move(security)}};
  return {{"vnext", Value::array({{{"address", p.address},
                                   {"port", p.port},
                                   {"users", Value::array({std::move(user)})}}})}};
}

Value trojanSettings(const Server& p) {
  Value server = {{"address", p.address}, {"port", p.port}, {"password", p.password}};
  if (!p.flow.empty()) server["flow"] = p.flow;
  return {{"servers", Value::array({std::move(server)})}};
}

Value shadowsocksSettings(const Server& p) {
  return {{"servers", Value::array({{{"address", p.address},
                                     {"port", p.port},
                                     {"method", p.method},
                                     {"password", p.password}}})}};
}

Value vlessSettings(const Server& p) {
  std::string encryption = text::TrimSpace(p.encryption);
  if (encryption.empty()) encryption = "none";
  Value user = {{"id", p.uuid}, {"encryption", std::move(encryption)}, {"flow", p.flow}};
  return {{"vnext", Value::array({{{"address", p.address},
                                   {"port", p.port},
                                   {"users", Value::array({std::move(user)})}}})}};
}

// Adds the transport's own settings object for `transport` to `stream`.
void putTransportSettings(Value& stream, const std::string& transport, const Server& p) {
  if (transport == "tcp") {
    std::string header = text::TrimSpace(p.header_type);
    if (!header.empty() && header != "none") {
      stream["tcpSettings"] = {{"header", {{"type", std::move(header)}}}};
    }
  } else if (transport == "ws") {
    Value ws = Value::object();
    putNonEmpty(ws, "path", p.path);
    putNonEmpty(ws, "host", p.host);
    if (!p.host.empty()) ws["headers"] = {{"Host", p.host}};
    stream["wsSettings"] = std::move(ws);
  } else if (transport == "h2") {
    Value h2 = Value::object();
    putNonEmpty(h2, "path", p.path);
    std::vector<std::string> hosts = splitList(p.host);
    if (!hosts.empty()) h2["host"] = std::move(hosts);
    stream["httpSettings"] = std::move(h2);
  } else if (transport == "grpc") {
    Value grpc = Value::object();
    putNonEmpty(grpc, "serviceName", p.service_name);
    putNonEmpty(grpc, "authority", p.authority);
    stream["grpcSettings"] = std::move(grpc);
  } else if (transport == "kcp") {
    Value kcp = Value::object();
    putNonEmpty(kcp, "seed", p.seed);
    putHeaderType(kcp, p);
    stream["kcpSettings"] = std::move(kcp);
  } else if (transport == "quic") {
    Value quic = Value::object();
    putNonEmpty(quic, "security", p.quic_security);
    putNonEmpty(quic, "key", p.quic_key);
    putHeaderType(quic, p);
    stream["quicSettings"] = std::move(quic);
  } else if (transport == "xhttp") {
    Value xhttp = Value::object();
    putNonEmpty(xhttp, "path", p.path);
    putNonEmpty(xhttp, "host", p.host);
    putNonEmpty(xhttp, "mode", p.mode);
    stream["xhttpSettings"] = std::move(xhttp);
  } else if (transport == "httpupgrade") {
    Value upgrade = Value::object();
    putNonEmpty(upgrade, "path", p.path);
    putNonEmpty(upgrade, "host", p.host);
    stream["httpupgradeSettings"] = std::move(upgrade);
  }
  // Any other transport is written as its network name alone.
}

Value rulesArray(const std::vector<Value>& rules) {
  Value out = Value::array();
  for (const Value& rule : rules) out.push_back(rule);
  return out;
}

}  // namespace

InstanceOptions PrimaryInstanceOptions(bool tun, std::string lan_ipv4) {
  InstanceOptions o;
  o.socks_port = config::kPrimarySocksPort;
  o.http_port = config::kPrimaryHTTPPort;
  o.metrics_port = config::kPrimaryMetricsPort;
  o.tun = tun;
  o.http_inbound = true;
  o.metrics = true;
  o.lan_ipv4 = std::move(lan_ipv4);
  return o;
}

InstanceOptions GatewayInstanceOptions(std::string lan_ipv4) {
  InstanceOptions o;
  o.socks_port = config::kGatewaySocksPort;
  o.socks_tag = "gateway-socks";
  o.lan_ipv4 = std::move(lan_ipv4);
  return o;
}

json::Value BuildConfig(const std::vector<json::Value>& rules, const config::Server& profile) {
  bool tun = config::GetAppSettings().tun_mode;
  return detail::buildConfig(rules, profile,
                             PrimaryInstanceOptions(tun, gateway::LocalNetworkInfo().ip));
}

json::Value BuildGatewayConfig(const std::vector<json::Value>& rules,
                               const config::Server& profile) {
  return detail::buildConfig(rules, profile,
                             GatewayInstanceOptions(gateway::LocalNetworkInfo().ip));
}

namespace detail {

json::Value buildConfig(const std::vector<json::Value>& rules, const config::Server& profile,
                        const InstanceOptions& options) {
  Value inbounds = Value::array();
  inbounds.push_back({{"tag", options.socks_tag.empty() ? "socks" : options.socks_tag},
                      {"port", options.socks_port},
                      {"listen", options.listen},
                      {"protocol", "socks"},
                      {"settings", {{"udp", true}}},
                      {"sniffing", sniffing()}});
  if (options.http_inbound) {
    inbounds.push_back({{"tag", "http"},
                        {"port", options.http_port},
                        {"listen", options.listen},
                        {"protocol", "http"},
                        {"sniffing", sniffing()}});
  }
  if (options.tun) {
    inbounds.push_back({{"tag", kTunInboundTag},
                        {"protocol", "tun"},
                        {"settings",
                         {{"name", "Velmora"},
                          {"mtu", 1500},
                          {"gateway", {"172.18.0.1/30"}},
                          {"autoSystemRoutingTable", {"0.0.0.0/0"}}}},
                        {"sniffing", sniffing()}});
  }

  Value outbounds = Value::array();
  outbounds.push_back(buildProxyOutbound(profile));
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  outbounds.push_back(buildCorpOutbound());
  outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  pinPhysicalOutbounds(outbounds, options.lan_ipv4);

  Value doc = Value::object();
  doc["log"] = logSection();
  doc["stats"] = Value::object();
  doc["inbounds"] = std::move(inbounds);
  doc["outbounds"] = std::move(outbounds);
  doc["routing"] = {{"domainStrategy", "IPIfNonMatch"},
                    {"rules", rulesArray(buildRoutingRules(options.tun, rules))}};
  if (options.metrics) {
    doc["metrics"] = {{"listen", "127.0.0.1:" + std::to_string(options.metrics_port)}};
    doc["policy"] = {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
  }
  return doc;
}

}  // namespace detail

json::Value buildProbeConfig(std::string_view lan_ipv4, const config::Server& profile) {
  Value proxy = detail::buildProxyOutbound(profile);
  std::string lan = text::TrimSpace(lan_ipv4);
  if (!lan.empty()) proxy["sendThrough"] = std::move(lan);

  Value doc = Value::object();
  doc["log"] = logSection();
  doc["inbounds"] = Value::array({{{"tag", "probe-socks"},
                                   {"listen", "127.0.0.1"},
                                   {"port", config::kProbeSocksPort},
                                   {"protocol", "socks"},
                                   {"settings", {{"udp", false}}}}});
  doc["outbounds"] =
      Value::array({std::move(proxy), {{"tag", "block"}, {"protocol", "blackhole"}}});
  doc["routing"] = {{"domainStrategy", "AsIs"},
                    {"rules", Value::array({{{"type", "field"},
                                             {"inboundTag", {"probe-socks"}},
                                             {"network", "tcp"},
                                             {"outboundTag", "proxy"}}})}};
  return doc;
}

namespace detail {

json::Value buildProxyOutbound(const config::Server& profile) {
  std::string protocol = serverProtocol(profile);
  Value out = {{"tag", "proxy"}};
  if (protocol == "socks") {
    out["protocol"] = "socks";
    out["settings"] = socksSettings(profile);
  } else if (protocol == "vmess") {
    out["protocol"] = "vmess";
    out["settings"] = vmessSettings(profile);
  } else if (protocol == "trojan") {
    out["protocol"] = "trojan";
    out["settings"] = trojanSettings(profile);
  } else if (protocol == "hysteria2") {
    out["protocol"] = "hysteria";
    out["settings"] = {{"version", 2}, {"address", profile.address}, {"port", profile.port}};
  } else if (protocol == "shadowsocks") {
    out["protocol"] = "shadowsocks";
    out["settings"] = shadowsocksSettings(profile);
  } else {
    out["protocol"] = "vless";
    out["settings"] = vlessSettings(profile);
  }
  std::optional<Value> stream = buildStreamSettings(profile);
  if (stream && stream->is_object() && !stream->empty()) out["streamSettings"] = *std::move(stream);
  return out;
}

std::optional<json::Value> buildStreamSettings(const config::Server& profile) {
  std::string protocol = serverProtocol(profile);
  std::string security = serverSecurity(profile);
  Value stream = Value::object();
  if (protocol == "hysteria2") {
    stream["network"] = "hysteria";
    stream["hysteriaSettings"] = {{"version", 2}, {"auth", profile.password}};
    applyTransportSecurity(stream, security, profile);
    return stream;
  }
  if ((protocol == "shadowsocks" || protocol == "socks") && text::TrimSpace(profile.type).empty() &&
      security == "none") {
    return std::nullopt;
  }
  std::string transport = normalizeTransport(profile.type);
  if (transport.empty()) transport = "tcp";
  stream["network"] = transport;
  putTransportSettings(stream, transport, profile);
  applyTransportSecurity(stream, security, profile);
  return stream;
}

void applyTransportSecurity(json::Value& stream, std::string_view security,
                            const config::Server& profile) {
  if (security == "tls") {
    stream["security"] = "tls";
    Value tls = Value::object();
    putNonEmpty(tls, "serverName", profile.sni);
    putNonEmpty(tls, "fingerprint", profile.fp);
    if (!profile.alpn.empty()) tls["alpn"] = profile.alpn;
    if (profile.allow_insecure) tls["allowInsecure"] = true;
    stream["tlsSettings"] = std::move(tls);
  } else if (security == "reality") {
    stream["security"] = "reality";
    Value reality = Value::object();
    putNonEmpty(reality, "serverName", profile.sni);
    putNonEmpty(reality, "fingerprint", profile.fp);
    putNonEmpty(reality, "publicKey", profile.pbk);
    putNonEmpty(reality, "shortId", profile.sid);
    putNonEmpty(reality, "spiderX", profile.spx);
    stream["realitySettings"] = std::move(reality);
  } else {
    stream["security"] = "none";
  }
}

std::string serverSecurity(const config::Server& profile) {
  std::string stored = text::ToLower(text::TrimSpace(profile.security));
  if (!stored.empty()) return normalizeSecurity(stored);
  // Profiles written before the security field existed were REALITY ones.
  if (text::TrimSpace(profile.protocol).empty() || !profile.pbk.empty() || !profile.sid.empty()) {
    return "reality";
  }
  std::string protocol = serverProtocol(profile);
  if (protocol == "trojan" || protocol == "hysteria2") return "tls";
  return "none";
}

void pinPhysicalOutbounds(json::Value& outbounds, std::string_view lan_ipv4) {
  std::string lan = text::TrimSpace(lan_ipv4);
  if (lan.empty() || !outbounds.is_array()) return;
  for (Value& outbound : outbounds) {
    if (!outbound.is_object()) continue;
    auto tag = outbound.find("tag");
    if (tag == outbound.end()) continue;
    std::string name = text::TrimSpace(tag->is_string() ? tag->get<std::string>() : tag->dump());
    if (name == "proxy" || name == "direct") outbound["sendThrough"] = lan;
  }
}

std::vector<json::Value> buildRoutingRules(bool tun, const std::vector<json::Value>& rules) {
  const Value allInbounds = {kTunInboundTag, "socks", "http"};
  const Value proxyInbounds = {"socks", "http"};
  std::vector<Value> out;
  out.reserve(rules.size() + 2);
  if (tun) out.push_back(tunGuardRulesFor());
  for (const Value& rule : rules) {
    Value clean = cleanRule(rule);
    if (!clean.is_object()) {
      // Not a field rule; passed on as it stands rather than reshaped.
      out.push_back(std::move(clean));
      continue;
    }
    if (ruleMarker(rule, routes::kMarkerProcess)) {
      clean["inboundTag"] = allInbounds;
    } else if (tun && !ruleMarker(rule, routes::kMarkerCorp) &&
               !ruleMarker(rule, routes::kMarkerGlobal)) {
      clean["inboundTag"] = proxyInbounds;
    }
    out.push_back(std::move(clean));
  }
  if (tun) {
    out.push_back({{"type", "field"},
                   {"inboundTag", {kTunInboundTag}},
                   {"network", "tcp,udp"},
                   {"outboundTag", "direct"}});
  }
  return out;
}

}  // namespace detail
}  // namespace velmora::xray
