#include "api/keep_corp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/exit_ip.h"
#include "api/helpers.h"
#include "common/log.h"
#include "common/text.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/ports.h"
#include "config/server.h"
#include "corp/dial.h"
#include "corp/plane.h"
#include "corp/status.h"
#include "corp/tun_bypass.h"
#include "monitor/state.h"
#include "proxy/quic_block.h"
#include "proxy/system_proxy.h"
#include "routes/routing.h"
#include "session/apply.h"
#include "session/corp_status.h"
#include "session/network_change.h"
#include "session/share_runtime.h"
#include "xray/corp_bridge.h"
#include "xray/supervisor.h"

namespace velmora::api {

namespace {

// The user's texts: monitor events of the switch and the recovery, warnings of
// the corporate restore, failures of the sharing restore.
constexpr std::string_view kBridgeWillRetry =
    "корпоративный VPN подключён, но локальный Corp-канал будет восстановлен повторно: ";
constexpr std::string_view kNeedsRecovery =
    "корпоративный VPN требует восстановления после смены сервера: ";
constexpr std::string_view kAutoRecoveryOff =
    "корпоративный VPN отключился во время изменения; автоматическое восстановление выключено";
constexpr std::string_view kRedialFailed =
    "корпоративный VPN сбросился при обновлении Velmora и не восстановился: ";
constexpr std::string_view kRedialUnconfirmed =
    "корпоративный VPN сбросился при обновлении Velmora; Windows не подтвердила восстановление";
constexpr std::string_view kRoutesNeedCheck =
    "корпоративный VPN подключён, но маршруты требуют проверки: ";
constexpr std::string_view kVpnUpPlaneNotReady =
    "корпоративный VPN подключён, но Corp-канал не готов: ";
constexpr std::string_view kBridgeNotStarted =
    "корпоративный VPN подключён, но локальный Corp-канал не запустился: ";
constexpr std::string_view kRecovered = "корпоративный VPN восстановлен после смены сетевого выхода";
constexpr std::string_view kAttemptFailed = "корпоративный VPN: попытка восстановления {}/{} не удалась: {}";
constexpr std::string_view kWindowsDidNotConfirm = "Windows не подтвердила подключение";
constexpr std::string_view kCoreNotReady = "основное подключение ещё не готово";
constexpr std::string_view kGatewayFailed = "не удалось запустить gateway: ";
constexpr std::string_view kForwarderFailed = "не удалось запустить helper раздачи";
constexpr std::string_view kLeftWithoutCore =
    "; подключение остановлено: системный прокси и блокировка QUIC выключены";

// How long a re-dial may take to show as connected.
constexpr clock::Duration kRedialConfirmLimit = std::chrono::seconds(12);
// The shortest pause between two recovery checks.
constexpr clock::Duration kLeastRecoveryPause = std::chrono::seconds(2);

// Guards `testSteps`; a leaf lock held only to copy it.
std::mutex stepsMu;
detail::KeepCorpSteps testSteps;

// The steps to use now: the test's where it set one, else the real ones.
detail::KeepCorpSteps steps() {
  detail::KeepCorpSteps s;
  {
    std::lock_guard lock(stepsMu);
    s = testSteps;
  }
  if (!s.vpnStatusVerified) s.vpnStatusVerified = corp::VPNStatusVerified;
  if (!s.ensureTunBypass) s.ensureTunBypass = corp::EnsureTunBypass;
  if (!s.apply) s.apply = session::Apply;
  if (!s.vpnConnect) s.vpnConnect = corp::VPNConnect;
  if (!s.waitForCorpStatus) s.waitForCorpStatus = session::waitForCorpStatus;
  if (!s.ensureActiveRoutes) s.ensureActiveRoutes = corp::EnsureActiveRoutes;
  if (!s.activePlane) s.activePlane = corp::ActivePlane;
  if (!s.startCorpBridge) s.startCorpBridge = xray::StartCorpBridge;
  if (!s.stopCorpBridge) s.stopCorpBridge = xray::StopCorpBridge;
  if (!s.corpBridgeRunning) s.corpBridgeRunning = xray::CorpBridgeRunning;
  if (!s.coreStatus) s.coreStatus = xray::CoreStatus;
  if (!s.gatewayRunning) s.gatewayRunning = xray::GatewayRunning;
  if (!s.startGateway) s.startGateway = xray::StartGateway;
  if (!s.stopGateway) s.stopGateway = xray::StopGateway;
  if (!s.enableForwarder) s.enableForwarder = gateway::Enable;
  return s;
}

bool isConnected(std::string_view status) {
  return status == corp::kStatusConnected;
}

// Ends a recovery task whose value differs (see scheduleCorpTransitionRecovery).
std::atomic<uint64_t> corpTransitionGeneration{0};

// One background task and whether its function has returned.
struct backgroundTask {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Guards the fields below; held only to add, reap or take tasks, never while
// one is joined.
std::mutex tasksMu;
std::vector<backgroundTask> tasks;
// Requested by a newer recovery, a cancel and the stop of every task, so that
// the sleep of the recovery under way ends at once.
std::stop_source recoveryStop;

// Takes the tasks whose function has returned out of the list; the caller
// joins them after releasing tasksMu (each join returns at once).
std::vector<backgroundTask> takeFinishedTasksLocked() {
  std::vector<backgroundTask> finished;
  auto kept = std::stable_partition(tasks.begin(), tasks.end(),
                                    [](const backgroundTask& t) { return !t.done->load(); });
  std::move(kept, tasks.end(), std::back_inserter(finished));
  tasks.erase(kept, tasks.end());
  return finished;
}

void launchTask(std::function<void(std::stop_token)> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<backgroundTask> finished;
  {
    std::lock_guard lock(tasksMu);
    finished = takeFinishedTasksLocked();
    tasks.push_back(backgroundTask{
        std::jthread([work = std::move(work), done](std::stop_token stop) {
          try {
            work(stop);
          } catch (const std::exception& e) {
            log::Printf("background task of the core switch failed: {}", e.what());
          } catch (...) {
            log::Line("background task of the core switch failed");
          }
          done->store(true);
        }),
        done});
  }
  // `finished` is joined here, outside the lock.
}

// Asks the recovery under way to end and gives the next one a fresh source.
std::stop_token renewRecoveryStop() {
  std::lock_guard lock(tasksMu);
  recoveryStop.request_stop();
  recoveryStop = std::stop_source();
  return recoveryStop.get_token();
}

void stopRecoverySleep() {
  std::lock_guard lock(tasksMu);
  recoveryStop.request_stop();
}

// One dial attempt of the recovery, under the network-change mutex.
struct attemptOutcome {
  bool dialled = false;
  bool succeeded = false;
  std::string reason;
};

attemptOutcome recoveryAttemptLocked(const detail::KeepCorpSteps& s, uint64_t generation,
                                     const config::Corp& settings) {
  attemptOutcome out;
  if (corpTransitionGeneration.load() != generation) return out;
  if (isConnected(s.vpnStatusVerified(settings.vpn_name))) return out;
  out.dialled = true;
  if (config::GetAppSettings().tun_mode) (void)s.ensureTunBypass(settings);
  const corp::Outcome dial = s.vpnConnect(settings);
  out.reason = dial.text;
  bool up = dial.ok;
  if (!up) {
    up = isConnected(
        s.waitForCorpStatus(settings.vpn_name, corp::kStatusConnected, kRedialConfirmLimit));
  }
  if (!up) return out;
  const corp::Outcome routes = s.ensureActiveRoutes(settings);
  if (!routes.ok) {
    out.reason = routes.text;
    return out;
  }
  const corp::PlaneState plane = s.activePlane(settings);
  if (!plane.Ready) {
    out.reason = plane.Message;
    return out;
  }
  if (auto bridge = s.startCorpBridge(plane.SourceIPv4); !bridge) {
    out.reason = bridge.error().message();
    return out;
  }
  out.succeeded = true;
  return out;
}

// The corporate transition recovery: see scheduleCorpTransitionRecovery.
void runCorpTransitionRecovery(uint64_t generation, const config::Corp& settings, int attempts,
                               clock::Duration pause, std::stop_token stop) {
  int connectedInRow = 0;
  for (int n = 1; n <= attempts; ++n) {
    if (!clock::SleepFor(pause, stop)) return;
    if (corpTransitionGeneration.load() != generation) return;
    const detail::KeepCorpSteps s = steps();
    if (isConnected(s.vpnStatusVerified(settings.vpn_name))) {
      if (++connectedInRow >= 2) return;
      continue;
    }
    connectedInRow = 0;
    attemptOutcome outcome;
    session::RunNetworkChange([&] { outcome = recoveryAttemptLocked(s, generation, settings); });
    if (outcome.succeeded) {
      monitor::ReportEvent(std::string(kRecovered));
    } else if (outcome.dialled) {
      std::string reason = text::TrimSpace(outcome.reason);
      if (reason.empty()) reason = std::string(kWindowsDidNotConfirm);
      monitor::ReportEvent(fmt::format(fmt::runtime(kAttemptFailed), n, attempts, reason));
    }
  }
}

// A failed switch that ended with no core running: the system proxy pointing
// at the stopped core, and the QUIC block that only the tunnel makes
// harmless, would leave the user offline, so both are turned off. The
// failure says so when either was on.
Error offlineWithoutCore(Error failure) {
  const proxy::SystemProxy system = proxy::Get();
  const bool proxyOn = system.enabled && proxy::IsOwnProxyServer(system.server);
  if (!proxyOn && !proxy::QUICBlockWanted()) return failure;
  (void)proxy::Set(false, "");
  (void)proxy::UnblockQUIC();
  const std::error_code code = failure.code();
  return Error(failure.message() + std::string(kLeftWithoutCore), code);
}

}  // namespace

Status applyServerKeepingCorpLocked(int index) {
  session::AssertNetworkChangeHeld();
  const detail::KeepCorpSteps s = steps();
  const config::Corp settings = config::GetCorp();
  const bool wasConnected = settings.enabled && corpVPNConnected(settings);
  if (wasConnected && config::GetAppSettings().tun_mode) {
    // The VPN server must stay reachable outside the tunnel; a failure shows
    // later as a VPN that needs restoring.
    (void)s.ensureTunBypass(settings);
  }
  if (auto applied = s.apply(index, routes::EffectiveRouting()); !applied) {
    if (s.coreStatus() == "active") return applied;  // the roll-back put the core back
    return Fail(offlineWithoutCore(applied.error()));
  }

  if (wasConnected) {
    monitor::SetCorpDesiredConnected(true);
    if (std::string warning = restoreCorpAfterCoreChange(true, settings); !warning.empty()) {
      monitor::ReportEvent(std::move(warning));
    }
    const corp::PlaneState plane = s.activePlane(settings);
    if (plane.Ready) {
      if (auto bridge = s.startCorpBridge(plane.SourceIPv4); !bridge) {
        monitor::ReportEvent(std::string(kBridgeWillRetry) + bridge.error().message());
      }
    } else if (!s.corpBridgeRunning()) {
      monitor::ReportEvent(std::string(kNeedsRecovery) + plane.Message);
    }
    scheduleCorpTransitionRecovery(settings);
  } else {
    cancelCorpTransitionRecovery();
    s.stopCorpBridge();
  }
  session::invalidateCorpStatus();
  ForceIPRefresh();
  // A rule decided for the previous server could cut this one (its own UDP to
  // port 443 would be blocked), so the block is decided anew.
  if (proxy::QUICBlockWanted()) startQUICBlockTask();
  return Ok();
}

Status rebuildActiveFullKeepingCorpLocked() {
  session::AssertNetworkChangeHeld();
  const size_t count = config::ServersView()->size();
  if (count == 0) return Ok();
  int index = config::GetActiveIndex();
  if (index < 0 || static_cast<size_t>(index) >= count) index = 0;
  return applyServerKeepingCorpLocked(index);
}

Status ApplyServerKeepingCorpInNetworkChange(int index) {
  session::AssertNetworkChangeHeld();
  return applyServerKeepingCorpLocked(index);
}

Status startRequestedShareLocked() {
  session::AssertNetworkChangeHeld();
  if (!config::GetAppSettings().share_mode) {
    session::setShareRuntimeError("");
    return Ok();
  }
  const detail::KeepCorpSteps s = steps();
  if (s.coreStatus() != "active") return Fail(std::string(kCoreNotReady));
  const int index = config::GetActiveIndex();
  if (index < 0 || static_cast<size_t>(index) >= config::ServersView()->size()) {
    return Fail(std::string(kNoActiveServer));
  }
  if (!s.gatewayRunning()) {
    if (auto started = s.startGateway(index, routes::EffectiveRouting()); !started) {
      std::string message = std::string(kGatewayFailed) + started.error().message();
      session::setShareRuntimeError(message);
      return Fail(std::move(message));
    }
  }
  const gateway::Outcome forwarder = s.enableForwarder(std::to_string(config::kGatewaySocksPort));
  if (forwarder.ok) {
    session::setShareRuntimeError("");
    return Ok();
  }
  s.stopGateway();
  std::string message = forwarder.message.empty() ? std::string(kForwarderFailed) : forwarder.message;
  session::setShareRuntimeError(message);
  return Fail(std::move(message));
}

std::string restoreCorpAfterCoreChange(bool wasConnected, const config::Corp& settings) {
  session::AssertNetworkChangeHeld();
  if (!wasConnected || text::TrimSpace(settings.vpn_name).empty()) return {};
  const detail::KeepCorpSteps s = steps();
  if (!isConnected(s.vpnStatusVerified(settings.vpn_name))) {
    if (config::NormalizeCorp(settings).reconnect_mode == "off") {
      s.stopCorpBridge();
      return std::string(kAutoRecoveryOff);
    }
    if (const corp::Outcome dial = s.vpnConnect(settings); !dial.ok) {
      s.stopCorpBridge();
      return std::string(kRedialFailed) + dial.text;
    }
    if (!isConnected(
            s.waitForCorpStatus(settings.vpn_name, corp::kStatusConnected, kRedialConfirmLimit))) {
      s.stopCorpBridge();
      return std::string(kRedialUnconfirmed);
    }
  }
  if (const corp::Outcome routes = s.ensureActiveRoutes(settings); !routes.ok) {
    s.stopCorpBridge();
    return std::string(kRoutesNeedCheck) + routes.text;
  }
  const corp::PlaneState plane = s.activePlane(settings);
  if (!plane.Ready) {
    s.stopCorpBridge();
    return std::string(kVpnUpPlaneNotReady) + plane.Message;
  }
  // Keeps a bridge that already runs for this address; a failure here leaves
  // the bridge as it is.
  if (auto bridge = s.startCorpBridge(plane.SourceIPv4); !bridge) {
    return std::string(kBridgeNotStarted) + bridge.error().message();
  }
  return {};
}

void scheduleCorpTransitionRecovery(const config::Corp& settings) {
  config::Corp normalized = config::NormalizeCorp(settings);
  if (normalized.vpn_name.empty() || normalized.reconnect_mode == "off") return;
  const uint64_t generation = ++corpTransitionGeneration;
  monitor::SetCorpDesiredConnected(true);
  const int attempts = normalized.reconnect_attempts;
  const clock::Duration pause = std::max<clock::Duration>(
      std::chrono::seconds(normalized.reconnect_delay_seconds), kLeastRecoveryPause);
  const std::stop_token recoveryToken = renewRecoveryStop();
  launchTask([generation, settings = std::move(normalized), attempts, pause,
              recoveryToken](std::stop_token) {
    runCorpTransitionRecovery(generation, settings, attempts, pause, recoveryToken);
  });
}

void cancelCorpTransitionRecovery() {
  ++corpTransitionGeneration;
  stopRecoverySleep();
}

bool corpVPNConnected(const config::Corp& settings) {
  return !text::TrimSpace(settings.vpn_name).empty() &&
         isConnected(steps().vpnStatusVerified(settings.vpn_name));
}

void startQUICBlockTask() {
  launchTask([](std::stop_token) {
    if (auto blocked = proxy::BlockQUICIfWanted(); !blocked) {
      log::Printf("QUIC block failed: {}", blocked.error().message());
    }
  });
}

void startSwitchTask(std::function<void(std::stop_token)> task) {
  launchTask(std::move(task));
}

void StopSwitchTasks() {
  ++corpTransitionGeneration;
  std::vector<backgroundTask> all;
  {
    std::lock_guard lock(tasksMu);
    recoveryStop.request_stop();
    recoveryStop = std::stop_source();
    all = std::move(tasks);
    tasks.clear();
  }
  for (backgroundTask& task : all) task.thread.request_stop();
  // Each jthread joins as `all` goes.
}

namespace detail {

void SetKeepCorpStepsForTest(KeepCorpSteps steps) {
  std::lock_guard lock(stepsMu);
  testSteps = std::move(steps);
}

uint64_t corpTransitionGenerationForTest() {
  return corpTransitionGeneration.load();
}

void WaitSwitchTasksForTest() {
  for (;;) {
    std::vector<backgroundTask> all;
    {
      std::lock_guard lock(tasksMu);
      all = std::move(tasks);
      tasks.clear();
    }
    if (all.empty()) return;
    for (backgroundTask& task : all) task.thread.join();
  }
}

void ResetKeepCorpForTest() {
  StopSwitchTasks();
  SetKeepCorpStepsForTest({});
}

}  // namespace detail

}  // namespace velmora::api
