/*
 * Restores the user's networking at launch from the saved switches. startNetworkAutostart brings
 * up the primary connection and the system proxy; when it answers true, device sharing is still to
 * be done, either by one immediate attempt or by a loop that waits for a physical LAN. Both routes
 * end in finishShareAutostartLocked, which starts the gateway and the forwarder and undoes them if
 * a later step fails. Corporate VPN recovery is a separate sequence. Atomic flags are checked
 * again between slow steps because a cancel can arrive from another thread, and the functions that
 * alter the network assert that the network change is held.
 */
#include "app/autostart.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "app/shell_ops.h"
#include "common/clock.h"
#include "common/log.h"
#include "config/ports.h"
#include "corp/status.h"
#include "session/network_change.h"
#include "session/share_runtime.h"

namespace velmora::app {

namespace {

using namespace std::chrono_literals;

constexpr const char* kOwnProxy = "127.0.0.1:22081";

// The shell's three flags (see the header).
std::atomic<bool> networkAutostartCancelled = false;
// Separate from the network flag so that sharing alone can be called off while the proxy and Smart
// PC parts still start.
std::atomic<bool> shareAutostartCancelled = false;
std::atomic<bool> appStopping = false;

// Guards windowContext, written once by start-up and read afterwards.
std::mutex windowContextMu;
WindowContextPtr windowContext;

// The end of the window application, or a token that never ends.
std::stop_token appDone() {
  WindowContextPtr context = storedWindowContext();
  return context ? context->done : std::stop_token{};
}

// How long the LAN waiter sleeps after poll n.
clock::Duration lanPollDelay(int n) {
  // The pauses of 250 ms, 500 ms, 1 s, 2 s and 2 s put the sixth poll about 5.75 s after the
  // first; from then on it polls every 5 s.
  switch (n) {
    case 0: return 250ms;
    case 1: return 500ms;
    case 2: return 1s;
    case 3:
    case 4: return 2s;
    default: return 5s;
  }
}

// With two servers, 0 and 1 pass while -1 and 2 fail; with no servers every index fails.
bool validIndex(int index) {
  return index >= 0 && index < ops().serverCount();
}

}  // namespace

bool isNetworkAutostartCancelled() { return networkAutostartCancelled; }
bool isShareAutostartCancelled() { return shareAutostartCancelled; }
bool isAppStopping() { return appStopping; }
void markAppStopping() { appStopping = true; }

// Cancel flags stay set until this runs, so without it a later autostart in the same process would
// stop at its first check.
void clearStartFlags() {
  networkAutostartCancelled = false;
  shareAutostartCancelled = false;
  session::SetShareAutostartWaiting(false);
  appStopping = false;
}

void storeWindowContext(WindowContextPtr context) {
  std::lock_guard lock(windowContextMu);
  windowContext = std::move(context);
}

WindowContextPtr storedWindowContext() {
  std::lock_guard lock(windowContextMu);
  return windowContext;
}

// Only raises flags: running work notices them at its next check, and nothing already started is
// torn down here.
void cancelNetworkAutostart() {
  networkAutostartCancelled = true;
  shareAutostartCancelled = true;
  session::SetShareAutostartWaiting(false);
}

void cancelShareAutostart() {
  shareAutostartCancelled = true;
  session::SetShareAutostartWaiting(false);
}

NetworkAutostartPlan makeNetworkAutostartPlan(const config::AppSettings& settings,
                                              bool shareCancelled) {
  NetworkAutostartPlan plan;
  plan.smartPC = settings.autosmart_pc;
  plan.proxy = settings.autoconnect_proxy;
  plan.sharing = settings.autoshare_devices && !shareCancelled;
  // Sharing alone is enough to need the primary connection, since the gateway step requires an
  // active core. If only autoshare_devices is on and sharing was cancelled, this is false.
  plan.networkNeeded = settings.autoconnect_proxy || settings.autosmart_pc ||
                       (settings.autoshare_devices && !shareCancelled);
  return plan;
}

Status saveNetworkRuntimeState(bool tunMode, bool shareMode) {
  const config::AppSettings now = ops().appSettings();
  // Skips the write when both flags already hold the wanted values.
  if (now.tun_mode == tunMode && now.share_mode == shareMode) return Ok();
  // Only the two mode flags: a switch the settings page saves meanwhile stays.
  return ops().updateAppSettings([=](config::AppSettings& settings) {
    settings.tun_mode = tunMode;
    settings.share_mode = shareMode;
  });
}

// True means only that sharing is wanted and still has to be finished. False covers a failure, a
// cancel and a start that succeeded without sharing, so it must not be read as an error.
bool startNetworkAutostart(const config::AppSettings& settings) {
  session::AssertNetworkChangeHeld();
  if (networkAutostartCancelled) return false;
  const NetworkAutostartPlan plan = makeNetworkAutostartPlan(settings, shareAutostartCancelled);
  if (!plan.sharing) session::SetShareAutostartWaiting(false);

  bool answer = false;
  bool waitingSet = false;
  if (plan.sharing && !shareAutostartCancelled) {
    session::SetShareAutostartWaiting(true);
    waitingSet = true;
  }
  // On every way out: a false answer ends the wait this function began.
  struct EndWait {
    // Held by reference so the destructor sees the final values. That is why the exits are written
    // as "return answer = false": the assignment happens before the guard runs.
    bool& set;
    bool& answer;
    ~EndWait() {
      if (set && !answer) session::SetShareAutostartWaiting(false);
    }
  } endWait{waitingSet, answer};

  // Remembers whether this run added the bypass, so that a failed start removes only what it added
  // itself.
  bool bypassAdded = false;
  auto removeBypass = [&] {
    if (bypassAdded) (void)ops().removeTunBypass();
  };
  if (plan.smartPC) {
    const config::Corp corp = ops().corpSettings();
    // The bypass is tried only for a named VPN that is verified as connected. A failure is logged
    // and the start goes on without it.
    if (!corp.vpn_name.empty() &&
        ops().vpnStatusVerified(corp.vpn_name) == corp::kStatusConnected) {
      if (Status added = ops().ensureTunBypass(corp); !added) {
        log::Printf("Smart PC autostart: Corp endpoint route not independently confirmed: {}",
                    added.error().message());
      } else {
        bypassAdded = true;
      }
    }
  }
  // Share mode is saved as false even when sharing is planned; finishShareAutostartLocked saves
  // true once the gateway and the forwarder are up. The settings thus never claim sharing that has
  // not started.
  if (Status saved = saveNetworkRuntimeState(plan.smartPC, false); !saved) {
    log::Printf("network autostart skipped: could not persist runtime state: {}",
                saved.error().message());
    if (plan.sharing) {
      session::SetShareAutostartError(
          "автозапуск раздачи не выполнен: не удалось сохранить состояние: " +
          saved.error().message());
    }
    removeBypass();
    return answer = false;
  }
  // Comes after the save so that, with every switch off, stale mode flags from an earlier run are
  // still cleared. No bypass can exist here, because Smart PC by itself makes the network needed.
  if (!plan.networkNeeded) return answer = false;
  if (networkAutostartCancelled) {
    removeBypass();
    return answer = false;
  }
  auto clearRuntimeState = [] {
    if (Status cleared = saveNetworkRuntimeState(false, false); !cleared) {
      log::Printf("network autostart clear runtime state: {}", cleared.error().message());
    }
  };
  const int index = ops().activeIndex();
  if (!validIndex(index)) {
    log::Line("network autostart skipped: no active server");
    if (plan.sharing) {
      session::SetShareAutostartError("автозапуск раздачи не выполнен: нет активного сервера");
    }
    clearRuntimeState();
    removeBypass();
    return answer = false;
  }
  // Must succeed before the system proxy is switched on; otherwise applications would be pointed
  // at a local port with no working connection behind it.
  if (Status applied = ops().applyPrimary(index, ops().effectiveRouting()); !applied) {
    log::Printf("network autostart primary Xray: {}", applied.error().message());
    if (plan.sharing) {
      session::SetShareAutostartError(
          "автозапуск раздачи не выполнен: основное подключение не запустилось: " +
          applied.error().message());
    }
    clearRuntimeState();
    removeBypass();
    return answer = false;
  }
  if (networkAutostartCancelled) return answer = false;
  // The QUIC block goes with the system proxy, as the switch sets and clears
  // them together: with the proxy, the browsers' QUIC would otherwise go out
  // around it. Without one nothing needs it (Smart PC's tunnel carries QUIC,
  // and sharing alone leaves this computer's traffic direct), and nothing
  // would remove it when Smart PC goes off.
  if (plan.proxy) {
    (void)ops().setSystemProxy(true, kOwnProxy);
    ops().startQUICBlock();
  } else {
    (void)ops().setSystemProxy(false, "");
    (void)ops().unblockQUIC();
  }
  // Both flags are read again because a cancel may have arrived during the calls above.
  answer = plan.sharing && !networkAutostartCancelled && !shareAutostartCancelled;
  return answer;
}

bool shareAutostartStillRequested() {
  if (networkAutostartCancelled || shareAutostartCancelled || appStopping) return false;
  // Reads the switch afresh each time, so turning it off in the settings ends a running wait even
  // if no cancel flag was raised.
  return ops().appSettings().autoshare_devices;
}

// The answer is a pair, done and retry: {true, false} means sharing is up, {false, true} means the
// LAN is missing and the caller should wait again, and {false, false} means give up.
ShareAttempt finishShareAutostartLocked(const std::string& ip, const std::string& network) {
  session::AssertNetworkChangeHeld();
  if (!shareAutostartStillRequested()) return {false, false};
  // Sharing that is already fully up counts as done and is not restarted. All three signs are
  // needed, since the saved flag alone does not prove that anything runs.
  if (ops().appSettings().share_mode && ops().gatewayRunning() && ops().forwarderRunning()) {
    return {true, false};
  }
  if (ops().coreStatus() != "active") {
    session::SetShareAutostartError(
        "автозапуск раздачи не выполнен: основное подключение недоступно");
    return {false, false};
  }
  const int index = ops().activeIndex();
  if (!validIndex(index)) {
    log::Line("network autostart device sharing skipped: no active server");
    session::SetShareAutostartError("автозапуск раздачи не выполнен: нет активного сервера");
    return {false, false};
  }
  // The LAN is read again because the caller's values were polled before it got hold of the
  // network change. A different address is only logged, and the start goes on.
  gateway::LanInfo lan = ops().readyLAN();
  if (lan.empty()) return {false, true};
  if (lan.ip != ip || lan.network != network) {
    log::Printf("network autostart device sharing: LAN changed while waiting ({}, {} -> {}, {})",
                ip, network, lan.ip, lan.network);
  }
  log::Printf("network autostart device sharing: physical LAN ready ({}, {})", lan.ip,
              lan.network);
  if (Status started = ops().startGateway(index, ops().effectiveRouting()); !started) {
    log::Printf("network autostart gateway: {}", started.error().message());
    session::SetShareAutostartError("автозапуск раздачи не выполнен: " +
                                    started.error().message());
    return {false, false};
  }
  const gateway::Outcome enabled =
      ops().enableForwarder(std::to_string(config::kGatewaySocksPort));
  if (!enabled.ok) {
    ops().stopGateway();
    log::Printf("network autostart device sharing: {}", enabled.message);
    // A second look at the LAN tells the two causes apart: if it is still there the forwarder
    // itself failed and the user sees an error; if it is gone the attempt is repeated without one.
    if (!ops().readyLAN().empty()) {
      session::SetShareAutostartError("автозапуск раздачи не выполнен: " + enabled.message);
      return {false, false};
    }
    return {false, true};  // the LAN went away: wait for it again
  }
  // Starting takes time, so a cancel that came meanwhile is honoured here by undoing both steps in
  // reverse order.
  if (!shareAutostartStillRequested()) {
    ops().disableForwarder();
    ops().stopGateway();
    return {false, false};
  }
  // Passes the current tun mode back so that only the share flag changes. If the save fails,
  // sharing is stopped, which keeps what runs in line with what is stored.
  if (Status saved = saveNetworkRuntimeState(ops().appSettings().tun_mode, true); !saved) {
    ops().disableForwarder();
    ops().stopGateway();
    log::Printf("network autostart share was stopped: could not persist runtime state: {}",
                saved.error().message());
    session::SetShareAutostartError("раздача остановлена: не удалось сохранить состояние: " +
                                    saved.error().message());
    return {false, false};
  }
  session::SetShareAutostartError("");
  return {true, false};
}

// False means the LAN is not ready and the waiting loop is still needed. True means the matter is
// settled, which includes a cancel or a final failure as well as success.
bool finishShareAutostartImmediatelyIfReady() {
  if (shareAutostartStillRequested()) {
    const gateway::LanInfo lan = ops().readyLAN();
    if (lan.empty()) return false;
    ShareAttempt attempt;
    session::RunNetworkChange([&] { attempt = finishShareAutostartLocked(lan.ip, lan.network); });
    if (!attempt.done && attempt.retry) return false;
  }
  session::SetShareAutostartWaiting(false);
  return true;
}

LanWait waitForShareLANAtStartup() {
  const std::stop_token done = appDone();
  for (int n = 0; shareAutostartStillRequested(); ++n) {
    const gateway::LanInfo lan = ops().readyLAN();
    if (!lan.empty()) return {lan.ip, lan.network, true};
    // A broken-off sleep means the application is ending, so the caller gets a result that is not
    // ready, the same as after a cancel.
    if (!clock::SleepFor(lanPollDelay(n), done)) return {};
  }
  return {};
}

void finishShareAutostartWhenLANReady() {
  struct EndWait {
    ~EndWait() { session::SetShareAutostartWaiting(false); }
  } endWait;
  const std::stop_token done = appDone();
  // Polling happens outside the network change, so other changes are not held up; only the attempt
  // itself runs inside. Each round starts a fresh wait, with its delays back at 250 ms.
  while (shareAutostartStillRequested()) {
    const LanWait lan = waitForShareLANAtStartup();
    if (!lan.ready) return;
    ShareAttempt attempt;
    session::RunNetworkChange([&] { attempt = finishShareAutostartLocked(lan.ip, lan.network); });
    if (attempt.done || !attempt.retry) return;
    // Keeps a LAN that flickers between ready and gone from causing attempts in a tight loop.
    if (!clock::SleepFor(2s, done)) return;
  }
}

void recoverCorpAtStartup() {
  session::AssertNetworkChangeHeld();
  config::Corp settings = ops().corpSettings();
  if (settings.vpn_name.empty()) return;
  ops().stopSplitWatchdog();
  auto connected = [&] {
    return ops().vpnStatusVerified(settings.vpn_name) == corp::kStatusConnected;
  };
  if (!connected()) {
    // These switches govern dialling only: a VPN that is already connected is taken over whatever
    // they say.
    if (!settings.enabled || !settings.auto_connect) return;
    // A split tunnel without any routes would carry no corporate traffic, so it is set back to
    // full tunnel before dialling. If that fails, no dial is made.
    if (ops().isSplitOn(settings.vpn_name) && !ops().hasEffectiveRoutes(settings)) {
      if (Status full = ops().setFullTunnelChecked(settings); !full) {
        log::Printf("Corp startup empty-split repair: {}", full.error().message());
        return;
      }
    }
    const corp::Outcome dialled = ops().vpnConnect(settings);
    if (!dialled.ok) {
      log::Printf("Corp startup connect: {}", dialled.text);
      return;
    }
  }
  // Allows up to 15 s in steps of 400 ms, at most 38 pauses. A session that is already connected
  // passes without sleeping.
  const clock::Monotonic until = clock::Now() + 15s;
  while (!connected() && clock::Now() < until) {
    if (!clock::SleepFor(400ms, appDone())) break;
  }
  // Asks once more, because the loop also ends on timeout or application exit; a session that
  // appeared at the last moment still counts.
  if (!connected()) {
    log::Line("Corp startup: Windows did not expose a connected RAS session");
    ops().stopCorpBridge();
    return;
  }
  CorpDiscoveryRefresh refreshed = ops().refreshCorpDiscoveryForStartup(settings);
  if (!refreshed.failure.empty()) log::Printf("Corp startup discovery: {}", refreshed.failure);
  // The returned settings are used even after a logged discovery failure, so all later steps work
  // from this record.
  settings = std::move(refreshed.settings);
  if (ops().hasEffectiveRoutes(settings)) {
    const corp::Outcome routes = ops().ensureActiveRoutes(settings);
    // A route failure does not end the recovery; the plane state read next decides whether the
    // bridge starts.
    if (!routes.ok) log::Printf("Corp startup active routes: {}", routes.text);
  }
  const corp::PlaneState plane = ops().activePlane(settings);
  if (plane.Ready) {
    if (Status bridge = ops().startCorpBridge(plane.SourceIPv4); !bridge) {
      log::Printf("Corp startup bridge: {}", bridge.error().message());
    }
  } else {
    // Without a ready plane there is no source address to bind to, so a bridge left from before is
    // stopped.
    ops().stopCorpBridge();
    log::Printf("Corp startup plane not ready: {}", plane.Message);
  }
}

}  // namespace velmora::app
