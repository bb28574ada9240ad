/*
 * Gathers the calls the shell makes into other modules (configuration, proxy, core, corporate
 * connection, monitor) in one table of callables, so that a test can put its own in their place.
 * Callers go through ops(), which builds the real table on first use and then hands out the same
 * one until SetShellOpsForTest replaces it. The entries forward their arguments and hold no state;
 * the table pointer is the only state here, and one mutex guards it.
 */
#include "app/shell_ops.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "api/connection_endpoints.h"
#include "api/corp_operation.h"
#include "api/exit_ip.h"
#include "api/keep_corp.h"
#include "config/active.h"
#include "config/server.h"
#include "config/store.h"
#include "corp/dial.h"
#include "corp/discovery.h"
#include "corp/plane.h"
#include "corp/split_tunnel.h"
#include "corp/status.h"
#include "corp/tun_bypass.h"
#include "corp/watchdog_state.h"
#include "monitor/monitor.h"
#include "proxy/quic_block.h"
#include "proxy/system_proxy.h"
#include "routes/routing.h"
#include "session/apply.h"
#include "updater/check.h"
#include "winutil/autostart.h"
#include "winutil/process.h"
#include "xray/assets.h"
#include "xray/corp_bridge.h"
#include "xray/supervisor.h"

namespace velmora::app {

namespace {

// Guards table; the table is replaced only by tests, between their cases.
std::mutex tableMu;
// Null until the first ops() or SetShellOpsForTest. The table is const once it is stored, so its
// entries can be read after the lock is released.
std::shared_ptr<const ShellOps> table;

}  // namespace

namespace detail {

// Building the table runs none of the operations: each lambda makes its call only when the entry
// is invoked.
ShellOps RealShellOps() {
  ShellOps o;
  o.initJobObject = [] { return winutil::InitJobObject(); };
  o.setUpdateServer = [](const std::string& base) { updater::SetUpdateServer(base); };
  o.ensureDirs = [] { return config::EnsureDirs(); };
  o.migrateAutostart = [] { return winutil::MigrateAutostart(); };
  o.cleanupLegacyCorpTask = [] { return corp::CleanupLegacyTask(); };
  o.setSystemProxy = [](bool on, const std::string& server) { return proxy::Set(on, server); };
  o.unblockQUIC = [] { return proxy::UnblockQUIC(); };
  o.disableLANShare = [] { return proxy::DisableLANShare(); };
  o.stopCore = [] { return xray::Stop(); };
  o.removeTunBypass = [] { return corp::RemoveTunBypass(); };
  o.disableForwarder = [] { gateway::Disable(); };
  o.extractAssets = [] { return xray::ExtractAssets(); };
  o.startMonitor = [] { monitor::Start(); };
  // With the monitor go the background tasks the last switches left (the
  // corporate transition recovery, the QUIC block); neither may hold the mutex.
  o.stopMonitor = [] {
    // The monitor stops first: in the other order, a switch made between the two calls could leave
    // tasks that nothing here stops.
    monitor::Stop();
    api::StopSwitchTasks();
  };
  o.failoverSwitch = [](int index) { return api::ApplyServerKeepingCorpInNetworkChange(index); };

  o.appSettings = [] { return config::GetAppSettings(); };
  o.updateAppSettings = [](const std::function<void(config::AppSettings&)>& change) {
    return config::UpdateAppSettings(change);
  };
  o.activeIndex = [] { return config::GetActiveIndex(); };
  // The size is unsigned, while server indexes are passed as int in this table. Without the cast,
  // comparing index -1 with a count of 3 would turn -1 into a huge number.
  o.serverCount = [] { return static_cast<int>(config::ServersView()->size()); };
  o.effectiveRouting = [] { return routes::EffectiveRouting(); };

  o.applyPrimary = [](int index, const std::vector<json::Value>& rules) {
    return session::ApplyPrimary(index, rules);
  };
  o.startQUICBlock = [] { api::StartQUICBlock(); };
  o.coreStatus = [] { return xray::CoreStatus(); };
  o.gatewayRunning = [] { return xray::GatewayRunning(); };
  o.forwarderRunning = [] { return gateway::IsRunning(); };
  o.readyLAN = [] { return gateway::ReadyLocalNetworkInfo(); };
  o.startGateway = [](int index, const std::vector<json::Value>& rules) {
    return xray::StartGateway(index, rules);
  };
  o.stopGateway = [] { xray::StopGateway(); };
  o.enableForwarder = [](const std::string& port) { return gateway::Enable(port); };

  o.corpSettings = [] { return config::GetCorp(); };
  o.vpnStatusVerified = [](const std::string& name) { return corp::VPNStatusVerified(name); };
  o.ensureTunBypass = [](const config::Corp& c) { return corp::EnsureTunBypass(c); };
  o.stopSplitWatchdog = [] { corp::StopSplitWatchdog(); };
  o.isSplitOn = [](const std::string& name) { return corp::IsSplitOn(name); };
  o.hasEffectiveRoutes = [](const config::Corp& c) { return corp::HasEffectiveRoutes(c); };
  o.setFullTunnelChecked = [](const config::Corp& c) { return corp::SetFullTunnelChecked(c); };
  o.vpnConnect = [](const config::Corp& c) { return corp::VPNConnect(c); };
  o.refreshCorpDiscoveryForStartup = [](const config::Corp& c) {
    return api::RefreshCorpDiscoveryForStartup(c);
  };
  o.ensureActiveRoutes = [](const config::Corp& c) { return corp::EnsureActiveRoutes(c); };
  o.activePlane = [](const config::Corp& c) { return corp::ActivePlane(c); };
  o.startCorpBridge = [](const std::string& source) { return xray::StartCorpBridge(source); };
  o.stopCorpBridge = [] { xray::StopCorpBridge(); };

  o.stopIPRefresh = [] { api::StopIPRefresh(); };
  // Does not return. _Exit skips exit handlers and static destructors and need not write out stdio
  // buffers, hence the two flushes before it.
  o.exitProcess = [](int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  };
  return o;
}

// Replaces the whole table and fills no gaps from the real one; a test that changes a few entries
// can start from RealShellOps().
void SetShellOpsForTest(ShellOps replacement) {
  auto next = std::make_shared<const ShellOps>(std::move(replacement));
  std::lock_guard lock(tableMu);
  // Drops the previous table, so a reference obtained earlier from ops() dangles after this.
  table = std::move(next);
}

}  // namespace detail

// The lock covers only the lookup. An entry runs after it is released, so it may call ops() itself
// and a slow one holds up no other caller.
const ShellOps& ops() {
  std::lock_guard lock(tableMu);
  // Checked under the lock, so simultaneous first callers build one table. RealShellOps must not
  // call ops(), since the mutex is not recursive.
  if (!table) table = std::make_shared<const ShellOps>(detail::RealShellOps());
  // The table lives until a test replaces it between its cases.
  return *table;
}

}  // namespace velmora::app
