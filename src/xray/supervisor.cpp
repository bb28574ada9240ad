#include "xray/supervisor.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/ports.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/files.h"
#include "winutil/port_wait.h"
#include "xray/config_builder.h"
#include "xray/core_run.h"
#include "xray/corp_bridge.h"
#include "xray/tun_cleanup.h"

namespace velmora::xray {
namespace {

using namespace std::chrono_literals;
using config::kGatewaySocksPort;
using config::kPrimarySocksPort;

constexpr std::string_view kGatewayDocument = "xray-gateway-config.json";
constexpr auto kReadyLimit = 4s;
constexpr auto kPrimaryExitLimit = 4s;
constexpr auto kGatewayExitLimit = 2s;
constexpr auto kGatewayReplaceLimit = 3s;
constexpr auto kPortReleaseLimit = 3s;
constexpr auto kRestartPause = 100ms;

using CoreSlot = winutil::ProcessSlot<>;

std::mutex primaryMu;
// Guarded by primaryMu: the running primary instance, or none.
CoreSlot primarySlot(primaryMu, std::string(kCoreOwner));

std::mutex gatewayMu;
// Guarded by gatewayMu: the running gateway instance, or none.
CoreSlot gatewaySlot(gatewayMu, std::string(kCoreOwner));

std::mutex stopHooksMu;
// Guarded by stopHooksMu: the hooks of every stop and restart.
std::vector<std::function<void(StopKind)>> stopHooks;

void runStopHooks(StopKind kind) {
  std::vector<std::function<void(StopKind)>> hooks;
  {
    std::lock_guard lock(stopHooksMu);
    hooks = stopHooks;
  }
  for (const auto& hook : hooks) hook(kind);
}

// Takes the primary process out of its slot and kills it; the exit signal of
// that process, or none when the slot was empty.
std::shared_ptr<winutil::ExitSignal> stopPrimary() {
  std::optional<CoreSlot::Entry> taken = primarySlot.TakeAndKill();
  return taken ? taken->exited : nullptr;
}

// The TUN clean-up between the stop and the new start of a restart.
velmora::Status cleanBeforeRestart() {
  if (auto cleaned = cleanupTunState(); !cleaned) {
    return Fail("не удалось очистить прежний TUN перед перезапуском", cleaned.error());
  }
  return Ok();
}

// Stops the primary and gateway instances (and the corporate bridge when
// asked), forgets what described them and cleans the TUN routes.
velmora::Status stopInstances(bool corpBridgeToo) {
  std::shared_ptr<winutil::ExitSignal> primaryExited = stopPrimary();
  StopGateway();
  if (corpBridgeToo) StopCorpBridge();
  winutil::waitForProcessExit(primaryExited, kPrimaryExitLimit);
  // No counter or exit address of the stopped instance may be shown later.
  // The hooks run once the primary instance is gone: run before, a refresh in
  // the gap would read the old instance and store what it said as fresh.
  runStopHooks(StopKind::kStop);
  // The instances are stopped either way; the clean-up's failure is reported.
  return cleanupTunState();
}

}  // namespace

void AddStopHook(std::function<void(StopKind)> hook) {
  std::lock_guard lock(stopHooksMu);
  stopHooks.push_back(std::move(hook));
}

velmora::Status Start(const std::string& documentPath) {
  std::unique_lock lock(primaryMu);
  if (primarySlot.FilledLocked()) return Ok();
  if (winutil::localPortListening(kPrimarySocksPort)) {
    return Fail(
        fmt::format("локальный SOCKS-порт {} уже занят другим приложением", kPrimarySocksPort));
  }
  auto process = startProcess(documentPath);
  if (!process) return Fail(process.error());
  const CoreSlot::Entry started = primarySlot.FillLocked(*process);
  lock.unlock();
  primarySlot.Watch(started);

  if (auto ready = winutil::waitForLocalPortOrExit(kPrimarySocksPort, *started.exited, kReadyLimit);
      !ready) {
    (void)process->Kill();
    {
      std::lock_guard relock(primaryMu);
      primarySlot.ClearIfSameLocked(started.exited);
    }
    return Fail("Xray не готов", ready.error());
  }
  return Ok();
}

velmora::Status Stop() {
  return stopInstances(/*corpBridgeToo=*/true);
}

velmora::Status StopKeepingCorpBridge() {
  return stopInstances(/*corpBridgeToo=*/false);
}

velmora::Status Restart(const std::string& documentPath) {
  std::shared_ptr<winutil::ExitSignal> primaryExited = stopPrimary();
  std::optional<CoreSlot::Entry> gateway = gatewaySlot.TakeAndKill();
  winutil::waitForProcessExit(primaryExited, kPrimaryExitLimit);
  if (gateway) winutil::waitForProcessExit(gateway->exited, kGatewayExitLimit);
  runStopHooks(StopKind::kRestart);
  if (auto cleaned = cleanBeforeRestart(); !cleaned) return cleaned;
  clock::SleepFor(kRestartPause);
  return Start(documentPath);
}

velmora::Status RestartPrimary(const std::string& documentPath) {
  std::shared_ptr<winutil::ExitSignal> primaryExited = stopPrimary();
  winutil::waitForProcessExit(primaryExited, kPrimaryExitLimit);
  runStopHooks(StopKind::kRestart);
  if (auto cleaned = cleanBeforeRestart(); !cleaned) return cleaned;
  clock::SleepFor(kRestartPause);
  return Start(documentPath);
}

velmora::Status StartGateway(int profileIndex, const std::vector<json::Value>& rules) {
  const std::vector<config::Server> servers = config::GetServers();
  if (profileIndex < 0 || static_cast<size_t>(profileIndex) >= servers.size()) {
    return Fail("индекс вне диапазона");
  }
  json::Value document = BuildGatewayConfig(rules, servers[static_cast<size_t>(profileIndex)]);
  if (auto saved = config::SaveJSON(kGatewayDocument, document); !saved) {
    return Fail("не удалось сохранить конфигурацию gateway Xray", saved.error());
  }
  return startGatewayFromConfig(config::Path(kGatewayDocument));
}

velmora::Status startGatewayFromConfig(const std::string& documentPath) {
  // Held for the whole start, so that concurrent starts, stops and checks of
  // the gateway wait for it.
  std::lock_guard lock(gatewayMu);
  const winutil::PortChildStart plan{
      .port = kGatewaySocksPort,
      .replaceLimit = kGatewayReplaceLimit,
      .releaseLimit = kPortReleaseLimit,
      .readyLimit = kReadyLimit,
      .portTaken =
          fmt::format("локальный порт раздачи {} уже занят другим приложением", kGatewaySocksPort),
      .notReady = "gateway Xray не готов",
  };
  return winutil::ReplaceServingChildLocked(gatewaySlot, plan,
                                            [&] { return startProcess(documentPath); });
}

void StopGateway() {
  gatewaySlot.Stop(kGatewayExitLimit);
}

bool GatewayRunning() {
  // A gateway start holds the slot mutex for seconds; the mirror answers at once.
  return gatewaySlot.FilledNow();
}

std::string CoreStatus() {
  return primarySlot.FilledNow() ? "active" : "inactive";
}

bool XrayFound() {
  auto info = platform::StatPath(XrayBinPath());
  return info && info->regular && info->size > 0;
}

std::string XrayBinPath() {
  return config::BinPath("xray.exe");
}

namespace detail {

platform::ProcessId primaryPidForTest() {
  return primarySlot.Pid();
}

platform::ProcessId gatewayPidForTest() {
  return gatewaySlot.Pid();
}

}  // namespace detail

}  // namespace velmora::xray
