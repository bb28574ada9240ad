#pragma once

// The fixed loopback ports (127.0.0.1) of the core instances. They live here,
// below every component that names one: the core documents and processes, the
// system proxy (which recognises the primary instance's HTTP inbound as its
// own), the traffic counters and the subscription download through the tunnel.

namespace velmora::config {

// The primary instance: SOCKS (its readiness port), HTTP proxy, metrics.
inline constexpr int kPrimarySocksPort = 22080;
inline constexpr int kPrimaryHTTPPort = 22081;
inline constexpr int kPrimaryMetricsPort = 22082;
// The gateway instance's SOCKS inbound (device sharing).
inline constexpr int kGatewaySocksPort = 22083;
// The corporate bridge instance's SOCKS inbound.
inline constexpr int kCorpBridgePort = 22084;
// The probe instance's SOCKS inbound (one live probe at a time).
inline constexpr int kProbeSocksPort = 22085;

}  // namespace velmora::config
