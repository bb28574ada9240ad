#pragma once

// The core switch that keeps the corporate VPN. Every change of the server the
// core instances use goes through applyServerKeepingCorpLocked: it restarts
// the core for a profile and, when the corporate VPN was connected before,
// makes sure it is connected afterwards with its active routes and the
// corporate bridge instance in place. The Windows VPN connection can drop
// while the core restarts; the switch then dials it again, reports what went
// wrong as the monitor's last event, and leaves the corporate transition
// recovery behind: a background task that checks the VPN for a while and
// dials it again when it drops. Corporate problems never fail the switch.
//
// Also here: the restore of device sharing after a core start, the corporate
// restore after a core change or stop, and the background tasks a switch
// leaves (the recovery, the QUIC block, the delayed live probe).
//
// Locks: every function whose name ends in Locked, and
// ApplyServerKeepingCorpInNetworkChange, startRequestedShareLocked and
// restoreCorpAfterCoreChange, run on the caller's thread with the
// network-change mutex held (checked in debug builds). The recovery task
// sleeps without any lock and takes the mutex only for a dial.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "config/corp.h"
#include "corp/outcome.h"
#include "corp/plane_cache.h"
#include "gateway/forwarder.h"

namespace velmora::api {

// Switches the core to the profile at `index`: with a connected corporate VPN
// in Smart PC mode the VPN server's bypass routes first, then the switch with
// roll-back of session::Apply (its error, including "индекс вне диапазона",
// is the only failure), then the corporate restore. While the connection
// wants the QUIC block, the block is decided anew for the new server.
Status applyServerKeepingCorpLocked(int index);
// Re-applies the active server so that a changed rule set reaches the core
// (the primary instance starts also when it was stopped). No profiles: does
// nothing. An active index out of range becomes 0.
Status rebuildActiveFullKeepingCorpLocked();
// The same as applyServerKeepingCorpLocked; the monitor's failover switch
// runner, always called inside the monitor's network-change runner.
Status ApplyServerKeepingCorpInNetworkChange(int index);
// Restores device sharing after the core was switched on: the gateway
// instance for the active profile and the forwarder on it. Without share_mode
// it only clears the sharing runtime error.
Status startRequestedShareLocked();
// After a core change or stop: when the VPN was connected before
// (`wasConnected`) and `settings` names a profile, dials it again if it
// dropped (unless its reconnect mode is "off"), restores its active routes and
// the corporate bridge. The warning for the user, empty when all is well.
std::string restoreCorpAfterCoreChange(bool wasConnected, const config::Corp& settings);
// Starts the corporate transition recovery for `settings` (nothing when they
// name no profile or the reconnect mode is "off"); an older recovery ends.
void scheduleCorpTransitionRecovery(const config::Corp& settings);
// Ends a pending recovery at its next check (the VPN was connected or
// disconnected by the user, or its profile name cleared).
void cancelCorpTransitionRecovery();

// Whether the corporate VPN counts as connected for a core change: `settings`
// name a profile and its verified status is "connected".
bool corpVPNConnected(const config::Corp& settings);

// Runs BlockQUICIfWanted of the proxy on a background task (its result is
// only logged): the block of a connect, or its new decision after a switch.
void startQUICBlockTask();
// Runs `task` on a background task of its own; its stop token is requested
// by StopSwitchTasks. For the short work a switch-on leaves behind.
void startSwitchTask(std::function<void(std::stop_token)> task);
// Asks every background task of this file to stop (a pending recovery ends)
// and waits for all of them. Called before the process exits, without the
// network-change mutex (a recovery may be waiting for it).
void StopSwitchTasks();

namespace detail {

// The outside steps of the switch, the restore and the recovery. Tests
// replace them to act out the VPN, the core and the forwarder; an empty
// member is the real step.
struct KeepCorpSteps {
  std::function<std::string(std::string_view name)> vpnStatusVerified;
  std::function<Status(const config::Corp&)> ensureTunBypass;
  std::function<Status(int index, const std::vector<json::Value>& rules)> apply;
  std::function<corp::Outcome(const config::Corp&)> vpnConnect;
  std::function<std::string(std::string_view name, std::string_view wanted,
                            clock::Duration limit)>
      waitForCorpStatus;
  std::function<corp::Outcome(const config::Corp&)> ensureActiveRoutes;
  std::function<corp::PlaneState(const config::Corp&)> activePlane;
  std::function<Status(std::string_view source)> startCorpBridge;
  std::function<void()> stopCorpBridge;
  std::function<bool()> corpBridgeRunning;
  std::function<std::string()> coreStatus;
  std::function<bool()> gatewayRunning;
  std::function<Status(int index, const std::vector<json::Value>& rules)> startGateway;
  std::function<void()> stopGateway;
  std::function<gateway::Outcome(std::string_view socksPort)> enableForwarder;
};
// Test-only: installs `steps` (an empty member keeps the real step).
void SetKeepCorpStepsForTest(KeepCorpSteps steps);
// Test-only: the corp transition generation.
uint64_t corpTransitionGenerationForTest();
// Test-only: waits for every background task to end without asking it to
// stop (a recovery must have ended or been cancelled).
void WaitSwitchTasksForTest();
// Test-only: stops every task and restores the real steps.
void ResetKeepCorpForTest();

}  // namespace detail

}  // namespace velmora::api
