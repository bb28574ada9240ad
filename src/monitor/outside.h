#pragma once

// What the monitor and a failover run ask of the rest of the system: the core's
// state and exit, the corporate VPN's status and plumbing, the corporate bridge
// instance and the server probes. They are reached through one table so that
// the monitor's tests can answer them without a core or a VPN; the product
// always runs with the real operations.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/corp.h"
#include "config/server.h"
#include "corp/outcome.h"
#include "corp/plane_cache.h"
#include "xray/probe.h"

namespace velmora::monitor {

struct Outside {
  // "active" while the primary core instance runs.
  std::function<std::string()> coreStatus;
  // The exit address through the proxy, empty when unknown.
  std::function<std::string()> proxyIP;
  // Milliseconds of a connectivity check through the proxy, -1 when none passed.
  std::function<int64_t()> proxyPingMS;
  // "connected", "disconnected" or "unknown".
  std::function<std::string(std::string_view name)> vpnStatusVerified;
  std::function<corp::Outcome(const config::Corp&)> vpnConnect;
  std::function<corp::Outcome(const config::Corp&)> ensureActiveRoutes;
  std::function<corp::PlaneState(const config::Corp&)> activePlane;
  std::function<bool(const config::Corp&)> hasEffectiveRoutes;
  std::function<bool()> corpBridgeRunning;
  std::function<Status(std::string_view source)> startCorpBridge;
  std::function<void()> stopCorpBridge;
  std::function<Result<xray::ProbeResult>(int index)> probeServerLive;
  std::function<bool(const config::Server&, xray::ProbeResult&)> cachedProbe;
};

// The operations in force (the real ones unless a test replaced them).
std::shared_ptr<const Outside> outside();

// True when the proxy's exit address is known or, only when it is not, when a
// connectivity check through the proxy passes.
bool bypassAlive();

namespace detail {

// The real operations of the system.
Outside RealOutside();
// Test-only: replaces the operations; RealOutside() puts the real ones back.
void SetOutsideForTest(Outside table);

}  // namespace detail

}  // namespace velmora::monitor
