/*
 * Keeps the table of outside operations behind a mutex-guarded shared pointer. A caller takes a
 * copy of the pointer with outside() and calls through it after the mutex is released, so a slow
 * operation holds up nobody who reads or replaces the table. The table starts with the real
 * operations, each a plain forward to the core or corporate VPN code, and bypassAlive() joins two
 * of them into one answer.
 */
#include "monitor/outside.h"

#include <mutex>
#include <utility>

#include "corp/dial.h"
#include "corp/discovery.h"
#include "corp/plane.h"
#include "corp/status.h"
#include "xray/corp_bridge.h"
#include "xray/supervisor.h"
#include "xray/traffic.h"

namespace velmora::monitor {

namespace {

// Guards the table in force; held only to copy or replace the pointer.
std::mutex outsideMu;
std::shared_ptr<const Outside> outsideTable = std::make_shared<const Outside>(detail::RealOutside());

}  // namespace

std::shared_ptr<const Outside> outside() {
  std::lock_guard lock(outsideMu);
  return outsideTable;
}

// Both questions go to the same table, even if it is replaced in between. A ping of 0 counts as
// alive, -1 does not.
bool bypassAlive() {
  const auto ops = outside();
  if (!ops->proxyIP().empty()) return true;
  return ops->proxyPingMS() >= 0;
}

namespace detail {

Outside RealOutside() {
  return Outside{
      .coreStatus = [] { return xray::CoreStatus(); },
      .proxyIP = [] { return xray::ProxyIP(); },
      .proxyPingMS = [] { return xray::ProxyPingMS(); },
      .vpnStatusVerified = [](std::string_view name) { return corp::VPNStatusVerified(name); },
      .vpnConnect = [](const config::Corp& c) { return corp::VPNConnect(c); },
      .ensureActiveRoutes = [](const config::Corp& c) { return corp::EnsureActiveRoutes(c); },
      .activePlane = [](const config::Corp& c) { return corp::ActivePlane(c); },
      .hasEffectiveRoutes = [](const config::Corp& c) { return corp::HasEffectiveRoutes(c); },
      .corpBridgeRunning = [] { return xray::CorpBridgeRunning(); },
      .startCorpBridge = [](std::string_view source) { return xray::StartCorpBridge(source); },
      .stopCorpBridge = [] { xray::StopCorpBridge(); },
      .probeServerLive = [](int index) { return xray::ProbeServerLive(index); },
      .cachedProbe = [](const config::Server& profile,
                        xray::ProbeResult& result) { return xray::CachedProbe(profile, result); },
  };
}

// Callers that still hold the old pointer keep the old table alive until they let go.
void SetOutsideForTest(Outside table) {
  auto next = std::make_shared<const Outside>(std::move(table));
  std::lock_guard lock(outsideMu);
  outsideTable = std::move(next);
}

}  // namespace detail

}  // namespace velmora::monitor
