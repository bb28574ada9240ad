#pragma once

// Everything the shell asks of the layers below it, as one table of functions.
// The start-up sequence, the network autostart, the corporate recovery and the
// exit clean-up call the layers below only through this table, so that their
// order and their decisions can be checked against recording fakes. The
// defaults are the real calls.

#include <functional>
#include <string>
#include <vector>

#include "api/corp_operation.h"
#include "common/error.h"
#include "common/json.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "corp/outcome.h"
#include "corp/plane_cache.h"
#include "gateway/forwarder.h"
#include "gateway/lan.h"

namespace velmora::app {

// What the corporate discovery refresh answers.
using CorpDiscoveryRefresh = api::CorpDiscoveryRefresh;

struct ShellOps {
  // ---- start-up clean-up and set-up
  std::function<Status()> initJobObject;
  std::function<void(const std::string& base)> setUpdateServer;
  std::function<Status()> ensureDirs;
  std::function<Status()> migrateAutostart;
  std::function<Status()> cleanupLegacyCorpTask;
  std::function<Status(bool on, const std::string& server)> setSystemProxy;
  std::function<Status()> unblockQUIC;
  std::function<Status()> disableLANShare;
  std::function<Status()> stopCore;  // every core instance, with the TUN clean-up
  std::function<Status()> removeTunBypass;
  std::function<void()> disableForwarder;
  std::function<bool()> extractAssets;  // true when every carried file matches
  std::function<void()> startMonitor;
  std::function<void()> stopMonitor;
  // The failover switch runner installed into the monitor; empty: the monitor
  // keeps its default runner.
  std::function<Status(int index)> failoverSwitch;

  // ---- settings
  std::function<config::AppSettings()> appSettings;
  // Edits the switches under the app-settings lock, as every writer of the
  // file does (the settings page may save other switches meanwhile).
  std::function<Status(const std::function<void(config::AppSettings&)>& change)> updateAppSettings;
  std::function<int()> activeIndex;  // -1 without active.json
  std::function<int()> serverCount;
  std::function<std::vector<json::Value>()> effectiveRouting;

  // ---- the core, device sharing
  std::function<Status(int index, const std::vector<json::Value>& rules)> applyPrimary;
  // The QUIC block of a connection that has come up, as /api/toggle starts it.
  std::function<void()> startQUICBlock;
  std::function<std::string()> coreStatus;  // "active" while the primary instance runs
  std::function<bool()> gatewayRunning;
  std::function<bool()> forwarderRunning;
  std::function<gateway::LanInfo()> readyLAN;
  std::function<Status(int index, const std::vector<json::Value>& rules)> startGateway;
  std::function<void()> stopGateway;
  std::function<gateway::Outcome(const std::string& socksPort)> enableForwarder;

  // ---- the corporate VPN
  std::function<config::Corp()> corpSettings;
  std::function<std::string(const std::string& name)> vpnStatusVerified;
  std::function<Status(const config::Corp&)> ensureTunBypass;
  std::function<void()> stopSplitWatchdog;
  std::function<bool(const std::string& name)> isSplitOn;
  std::function<bool(const config::Corp&)> hasEffectiveRoutes;
  std::function<Status(const config::Corp&)> setFullTunnelChecked;
  std::function<corp::Outcome(const config::Corp&)> vpnConnect;
  std::function<CorpDiscoveryRefresh(const config::Corp&)> refreshCorpDiscoveryForStartup;
  std::function<corp::Outcome(const config::Corp&)> ensureActiveRoutes;
  std::function<corp::PlaneState(const config::Corp&)> activePlane;
  std::function<Status(const std::string& source)> startCorpBridge;
  std::function<void()> stopCorpBridge;

  // ---- the end of the process
  std::function<void()> stopIPRefresh;
  std::function<void(int code)> exitProcess;
};

// The table in force.
const ShellOps& ops();

namespace detail {

// The real calls.
ShellOps RealShellOps();
// Test-only: replaces the table (RealShellOps() puts the real one back).
void SetShellOpsForTest(ShellOps table);

}  // namespace detail

}  // namespace velmora::app
