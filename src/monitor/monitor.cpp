#include "monitor/monitor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/failover.h"
#include "config/monitor_settings.h"
#include "corp/status.h"
#include "monitor/failover.h"
#include "monitor/outside.h"
#include "monitor/state.h"

namespace velmora::monitor {

namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kFirstCheckDelay = 15s;
constexpr clock::Duration kCheckInterval = 20s;
constexpr clock::Duration kStatusPollInterval = 400ms;
constexpr clock::Duration kDialConfirmLimit = 12s;
// The failure count at which the monitor reconnects to the current server.
constexpr int kReconnectAtFailure = 3;

// Guards the tasks below and the two flags.
std::mutex tasksMu;
std::jthread loopTask;
std::jthread failoverTask;
std::jthread recoveryTask;
bool stopping = false;           // Stop is under way: no task starts
bool startFailsForTest = false;  // a test makes every task start fail

bool isConnected(std::string_view name) {
  return outside()->vpnStatusVerified(name) == corp::kStatusConnected;
}

// Starts `work` on `slot` unless the monitor is stopping; false when it did
// not start (also when the system refused the thread), so that the caller
// clears the running mark it set. The task that held the slot before has
// already cleared its mark, so waiting for its end here is short.
bool startTask(std::jthread& slot, std::function<void(std::stop_token)> work) {
  std::lock_guard lock(tasksMu);
  if (stopping) return false;
  try {
    if (startFailsForTest) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused for the test");
    }
    slot = std::jthread(std::move(work));
  } catch (const std::system_error& e) {
    log::Printf("monitor: a task could not be started: {}", e.what());
    return false;
  }
  return true;
}

// Asks the tasks to stop (unless only waiting) and waits for their ends.
void endTasks(bool requestStop) {
  std::jthread failover;
  std::jthread recovery;
  {
    std::lock_guard lock(tasksMu);
    failover = std::move(failoverTask);
    recovery = std::move(recoveryTask);
  }
  for (std::jthread* task : {&failover, &recovery}) {
    if (!task->joinable()) continue;
    if (requestStop) task->request_stop();
    task->join();
  }
}

// Re-applies the core to the active server, inside the network-change runner.
// The switch goes through the failover switch runner, which keeps a connected
// corporate VPN (and re-dials one that the core restart dropped).
void reconnectStep() {
  if (outside()->coreStatus() != "active") return;
  const config::AppSettings app = config::GetAppSettings();
  if (app.tun_mode || app.share_mode) return;
  const int active = config::GetActiveIndex();
  if (active < 0) return;
  (void)switchServer(active);  // a failed switch has rolled itself back
  setEvent(std::string(kEventReconnect));
}

// Puts the corporate bridge instance back, inside the network-change runner.
void bridgeRestoreStep(const config::Corp& settings) {
  const auto ops = outside();
  if (!isConnected(settings.vpn_name) || ops->corpBridgeRunning()) return;
  const corp::Outcome routes = ops->ensureActiveRoutes(settings);
  if (!routes.ok) {
    setEvent(std::string(kEventCorpRoutesNotReady) + routes.text);
    return;
  }
  const corp::PlaneState plane = ops->activePlane(settings);
  if (!plane.Ready) {
    setEvent(std::string(kEventPlaneNotReady) + plane.Message);
    return;
  }
  if (Status started = ops->startCorpBridge(plane.SourceIPv4); !started) {
    setEvent(std::string(kEventBridgeRestoreFailed) + started.error().message());
    return;
  }
  setEvent(std::string(kEventBridgeRestored));
}

// Stops the bridge of a VPN that is gone, inside the network-change runner. The
// status is read again under the mutex: a corporate connect that finished while
// the check read it has started a bridge that must stay.
void bridgeStopStep(std::string_view name) {
  if (isConnected(name) || !outside()->corpBridgeRunning()) return;
  outside()->stopCorpBridge();
}

enum class AttemptEnd { kSuccess, kNothingToDo, kFailure };
struct AttemptOutcome {
  AttemptEnd end = AttemptEnd::kNothingToDo;
  std::string reason;
};

// One reconnect attempt of a series, inside the network-change runner.
AttemptOutcome reconnectAttempt(std::stop_token stop) {
  const config::Corp settings = config::NormalizeCorp(config::GetCorp());
  if (settings.vpn_name.empty() || settings.reconnect_mode != "keepalive" ||
      !corpDesiredConnected() || isConnected(settings.vpn_name)) {
    return {};
  }
  const auto ops = outside();
  const corp::Outcome dial = ops->vpnConnect(settings);
  if (!waitCorpConnected(settings.vpn_name, kDialConfirmLimit, stop)) {
    return {AttemptEnd::kFailure, dial.ok ? std::string(kNotConfirmed) : dial.text};
  }
  const corp::Outcome routes = ops->ensureActiveRoutes(settings);
  if (!routes.ok) return {AttemptEnd::kFailure, routes.text};
  const corp::PlaneState plane = ops->activePlane(settings);
  if (!plane.Ready) return {AttemptEnd::kFailure, plane.Message};
  if (Status started = ops->startCorpBridge(plane.SourceIPv4); !started) {
    return {AttemptEnd::kFailure, started.error().message()};
  }
  return {AttemptEnd::kSuccess, {}};
}

// The series' steps; the caller clears the running mark afterwards.
void recoverySeries(const config::Corp& given, std::stop_token stop) {
  const config::Corp first = config::NormalizeCorp(given);
  const int attempts = first.reconnect_attempts;
  const clock::Duration pause = std::chrono::seconds(first.reconnect_delay_seconds);
  for (int i = 1;; ++i) {
    if (i > attempts) {
      setEvent(std::string(kEventSeriesEnded));
      return;
    }
    if (i > 1 && !clock::SleepFor(pause, stop)) return;
    const config::Corp settings = config::NormalizeCorp(config::GetCorp());
    if (settings.vpn_name.empty() || settings.reconnect_mode != "keepalive" ||
        !corpDesiredConnected() || isConnected(settings.vpn_name)) {
      return;
    }
    const int64_t nextRetry = clock::UnixNow() + settings.reconnect_delay_seconds;
    updateMonitorState([&](MonitorState& s) {
      s.corp_reconnect_attempt = i;
      s.corp_next_retry = nextRetry;
    });
    AttemptOutcome outcome;
    runNetworkChange([&] { outcome = reconnectAttempt(stop); });
    if (stop.stop_requested()) return;
    if (outcome.end == AttemptEnd::kSuccess) {
      setEvent(std::string(kEventCorpRestored));
      return;
    }
    if (outcome.end == AttemptEnd::kNothingToDo) return;
    std::string reason = text::TrimSpace(outcome.reason);
    if (reason.empty()) reason = kNotConfirmed;
    setEvent(std::string(kEventAttemptPrefix) + std::to_string(i) + "/" + std::to_string(attempts) +
             " не удалась: " + reason);
  }
}

// The exit check of a check that found the core active.
void exitCheck(bool monitorOn, const config::FailoverSettings& failover) {
  const bool alive = bypassAlive();
  int count = 0;
  updateMonitorState([&](MonitorState& s) {
    s.bypass_ok = alive;
    s.bypass_fails = alive ? 0 : s.bypass_fails + 1;
    count = s.bypass_fails;
  });
  if (alive) return;
  if (failover.enabled && count >= failover.failure_threshold) {
    if (beginFailover(failover) &&
        !startTask(failoverTask, [failover](std::stop_token stop) { runFailover(failover, stop); })) {
      finishFailover(false, failover);
    }
    return;
  }
  if (!monitorOn) return;
  const config::AppSettings app = config::GetAppSettings();
  if (app.tun_mode || app.share_mode) {
    setEvent(std::string(kEventWaitThreshold));
  } else if (count == kReconnectAtFailure) {
    runNetworkChange(reconnectStep);
  }
}

// The corporate check: the wanted state, the bridge, the reconnect series.
void corpCheck() {
  const config::Corp settings = config::GetCorp();
  if (!settings.enabled || settings.vpn_name.empty()) return;
  const bool connected = isConnected(settings.vpn_name);
  bool previous = false;
  bool wanted = false;
  updateMonitorState([&](MonitorState& s) {
    previous = s.corp_ok.value_or(false);
    s.corp_ok = connected;
    if (!s.corp_desired_known) {
      s.corp_desired = connected || settings.auto_connect;
      s.corp_desired_known = true;
    }
    wanted = s.corp_desired;
    if (connected) {
      s.corp_reconnect_attempt = 0;
      s.corp_next_retry = 0;
    }
  });
  const auto ops = outside();
  if (connected) {
    if (!ops->corpBridgeRunning() && ops->hasEffectiveRoutes(settings)) {
      runNetworkChange([&] { bridgeRestoreStep(settings); });
    }
    return;
  }
  if (ops->corpBridgeRunning()) runNetworkChange([&] { bridgeStopStep(settings.vpn_name); });
  if (previous) setEvent(std::string(kEventCorpDropped));
  if (wanted && config::NormalizeCorp(settings).reconnect_mode == "keepalive" &&
      beginCorpRecoveryBurst() &&
      !startTask(recoveryTask,
                 [settings](std::stop_token stop) { runCorpRecoveryBurst(settings, stop); })) {
    finishCorpRecoveryBurst();
  }
}

void loop(std::stop_token stop) {
  if (!clock::SleepFor(kFirstCheckDelay, stop)) return;
  while (!stop.stop_requested()) {
    detail::safeTick();
    if (!clock::SleepFor(kCheckInterval, stop)) return;
  }
}

}  // namespace

void Start() {
  std::lock_guard lock(tasksMu);
  if (loopTask.joinable()) return;
  stopping = false;
  loopTask = std::jthread(loop);
}

void Stop() {
  std::jthread loopEnding;
  {
    std::lock_guard lock(tasksMu);
    stopping = true;
    loopEnding = std::move(loopTask);
  }
  // The loop first, so that no check starts a task while the tasks end.
  if (loopEnding.joinable()) {
    loopEnding.request_stop();
    loopEnding.join();
  }
  endTasks(true);
  std::lock_guard lock(tasksMu);
  stopping = false;  // nothing checks any more, so nothing starts a task
}

bool beginCorpRecoveryBurst() {
  bool started = false;
  updateMonitorState([&](MonitorState& s) {
    if (s.corp_recovery_running) return;
    s.corp_recovery_running = true;
    started = true;
  });
  return started;
}

void finishCorpRecoveryBurst() {
  updateMonitorState([](MonitorState& s) {
    s.corp_recovery_running = false;
    s.corp_reconnect_attempt = 0;
    s.corp_next_retry = 0;
  });
}

bool waitCorpConnected(std::string_view name, clock::Duration limit, std::stop_token stop) {
  const clock::Monotonic deadline = clock::Now() + limit;
  while (true) {
    if (isConnected(name)) return true;
    const clock::Monotonic now = clock::Now();
    if (now >= deadline) return false;
    if (!clock::SleepFor(std::min<clock::Duration>(kStatusPollInterval, deadline - now), stop)) {
      return false;
    }
  }
}

void runCorpRecoveryBurst(const config::Corp& settings, std::stop_token stop) {
  try {
    recoverySeries(settings, stop);
  } catch (const std::exception& e) {
    log::Printf("corporate reconnect series failed: {}", e.what());
  } catch (...) {
    log::Line("corporate reconnect series failed: unknown exception");
  }
  finishCorpRecoveryBurst();
}

namespace detail {

void tick() {
  const bool monitorOn = config::GetMonitor().enabled;
  const int64_t now = clock::UnixNow();
  updateMonitorState([&](MonitorState& s) { s.last_check = now; });
  const config::FailoverSettings failover = config::GetFailover();
  const config::Corp settings = config::GetCorp();
  const bool corpOn = settings.enabled && !settings.vpn_name.empty();
  if (!monitorOn && !failover.enabled && !corpOn) return;
  if ((monitorOn || failover.enabled) && outside()->coreStatus() == "active") {
    exitCheck(monitorOn, failover);
  }
  corpCheck();
}

void safeTick() {
  try {
    tick();
  } catch (const std::exception& e) {
    log::Printf("monitor tick panic recovered: {}", e.what());
  } catch (...) {
    log::Line("monitor tick panic recovered: unknown exception");
  }
}

void WaitForTasksForTest() {
  endTasks(false);
}

void SetTaskStartFailsForTest(bool fails) {
  std::lock_guard lock(tasksMu);
  startFailsForTest = fails;
}

}  // namespace detail

}  // namespace velmora::monitor
