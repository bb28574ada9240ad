#pragma once

// The canonical names of a profile's protocol, transport and transport
// security, and the list splitter, shared by the share-link parser, the core
// configuration builder and the bulk import so that all three read a profile
// the same way. Pure; safe on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "config/server.h"

namespace velmora::xray {

// The canonical protocol: "vless" (also for an empty value), "vmess", "trojan",
// "shadowsocks" (also "ss"), "socks", "hysteria2" (also "hy2" and "hysteria"),
// or any other value trimmed and lower-cased.
std::string serverProtocol(const config::Server& profile);

// The canonical transport name: "" (none given), "tcp", "ws", "grpc", "h2",
// "kcp", "quic", "xhttp", "httpupgrade", "hysteria"; any other text comes back
// trimmed and lower-cased.
std::string normalizeTransport(std::string_view text);

// The canonical transport security: "none", "tls" or "reality"; any other text
// comes back trimmed and lower-cased.
std::string normalizeSecurity(std::string_view text);

// Splits at every "," and "|", trims each item and drops empty ones.
std::vector<std::string> splitList(std::string_view text);

}  // namespace velmora::xray
