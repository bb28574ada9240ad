#include "xray/supervisor.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/server.h"
#include "config/store.h"
#include "platform/files.h"
#include "xray/config_builder.h"
#include "xray/corp_bridge.h"
#include "xray/traffic.h"
#include "xray/tun_cleanup.h"

namespace velmora::xray {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGatewayDocument = "xray-gateway-config.json";
constexpr auto kReadyLimit = 4s;
constexpr auto kPrimaryExitLimit = 4s;
constexpr auto kGatewayExitLimit = 2s;
constexpr auto kGatewayReplaceLimit = 3s;
constexpr auto kPortReleaseLimit = 3s;
constexpr auto kRestartPause = 100ms;

// One running instance: its process and the signal its watcher fires when the
// process has ended. The signal also tells two starts of one slot apart.
struct CoreSlot {
  platform::Process process;
  std::shared_ptr<ExitSignal> exited;
};

std::mutex primaryMutex;
// Guarded by primaryMutex: the running primary instance, or none.
std::optional<CoreSlot> primarySlot;

std::mutex gatewayMutex;
// Guarded by gatewayMutex: the running gateway instance, or none.
std::optional<CoreSlot> gatewaySlot;

// Empties the slot when it still holds the process of `exited`; a newer process
// in the slot is left alone.
void clearIfSameLocked(std::optional<CoreSlot>& slot, const std::shared_ptr<ExitSignal>& exited) {
  if (slot && slot->exited == exited) slot.reset();
}

void watchPrimary(const platform::Process& process, const std::shared_ptr<ExitSignal>& exited) {
  watchProcess(process, exited, [exited] {
    std::lock_guard lock(primaryMutex);
    clearIfSameLocked(primarySlot, exited);
  });
}

void watchGateway(const platform::Process& process, const std::shared_ptr<ExitSignal>& exited) {
  watchProcess(process, exited, [exited] {
    std::lock_guard lock(gatewayMutex);
    clearIfSameLocked(gatewaySlot, exited);
  });
}

// Takes the gateway instance out of its slot and kills it.
std::optional<CoreSlot> takeGateway() {
  std::optional<CoreSlot> taken;
  {
    std::lock_guard lock(gatewayMutex);
    taken = std::exchange(gatewaySlot, std::nullopt);
  }
  if (taken) (void)taken->process.Kill();
  return taken;
}

// The TUN clean-up between the stop and the new start of a restart.
velmora::Status cleanBeforeRestart() {
  if (auto cleaned = cleanupTunState(); !cleaned) {
    return Fail("не удалось очистить прежний TUN перед перезапуском", cleaned.error());
  }
  return Ok();
}

}  // namespace

std::shared_ptr<ExitSignal> stopPrimary() {
  std::optional<CoreSlot> taken;
  {
    std::lock_guard lock(primaryMutex);
    taken = std::exchange(primarySlot, std::nullopt);
  }
  if (!taken) return nullptr;
  (void)taken->process.Kill();
  return taken->exited;
}

velmora::Status Start(const std::string& documentPath) {
  std::unique_lock lock(primaryMutex);
  if (primarySlot) return Ok();
  if (localPortListening(kPrimarySocksPort)) {
    return Fail(
        fmt::format("локальный SOCKS-порт {} уже занят другим приложением", kPrimarySocksPort));
  }
  auto process = startProcess(documentPath);
  if (!process) return Fail(process.error());
  auto exited = std::make_shared<ExitSignal>();
  primarySlot = CoreSlot{*process, exited};
  lock.unlock();
  watchPrimary(*process, exited);

  if (auto ready = waitForLocalPortOrExit(kPrimarySocksPort, *exited, kReadyLimit); !ready) {
    (void)process->Kill();
    {
      std::lock_guard relock(primaryMutex);
      clearIfSameLocked(primarySlot, exited);
    }
    return Fail("Xray не готов", ready.error());
  }
  return Ok();
}

velmora::Status Stop() {
  // No counter or exit address of the stopped instance may be shown later.
  resetExternalIPCache();
  resetTrafficCache();
  std::shared_ptr<ExitSignal> primaryExited = stopPrimary();
  StopGateway();
  StopCorpBridge();
  waitForProcessExit(primaryExited, kPrimaryExitLimit);
  // The instances are stopped either way; the clean-up's failure is reported.
  return cleanupTunState();
}

velmora::Status Restart(const std::string& documentPath) {
  resetTrafficCache();
  std::shared_ptr<ExitSignal> primaryExited = stopPrimary();
  std::optional<CoreSlot> gateway = takeGateway();
  waitForProcessExit(primaryExited, kPrimaryExitLimit);
  if (gateway) waitForProcessExit(gateway->exited, kGatewayExitLimit);
  if (auto cleaned = cleanBeforeRestart(); !cleaned) return cleaned;
  clock::SleepFor(kRestartPause);
  return Start(documentPath);
}

velmora::Status RestartPrimary(const std::string& documentPath) {
  resetTrafficCache();
  std::shared_ptr<ExitSignal> primaryExited = stopPrimary();
  waitForProcessExit(primaryExited, kPrimaryExitLimit);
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
  // the gateway wait for it. The watcher of the replaced process fires its
  // signal before it takes this mutex, so the wait below cannot deadlock.
  std::lock_guard lock(gatewayMutex);
  if (gatewaySlot) {
    CoreSlot old = *std::exchange(gatewaySlot, std::nullopt);
    (void)old.process.Kill();
    waitForProcessExit(old.exited, kGatewayReplaceLimit);
  }
  if (!waitForLocalPortRelease(kGatewaySocksPort, kPortReleaseLimit)) {
    return Fail(
        fmt::format("локальный порт раздачи {} уже занят другим приложением", kGatewaySocksPort));
  }
  auto process = startProcess(documentPath);
  if (!process) return Fail(process.error());
  auto exited = std::make_shared<ExitSignal>();
  gatewaySlot = CoreSlot{*process, exited};
  watchGateway(*process, exited);

  if (auto ready = waitForLocalPortOrExit(kGatewaySocksPort, *exited, kReadyLimit); !ready) {
    (void)process->Kill();
    gatewaySlot.reset();
    return Fail("gateway Xray не готов", ready.error());
  }
  return Ok();
}

void StopGateway() {
  if (std::optional<CoreSlot> taken = takeGateway()) {
    waitForProcessExit(taken->exited, kGatewayExitLimit);
  }
}

bool GatewayRunning() {
  std::lock_guard lock(gatewayMutex);
  return gatewaySlot.has_value();
}

std::string CoreStatus() {
  std::lock_guard lock(primaryMutex);
  return primarySlot ? "active" : "inactive";
}

bool XrayFound() {
  auto info = platform::StatPath(XrayBinPath());
  return info && info->regular && info->size > 0;
}

std::string XrayBinPath() {
  return config::BinPath("xray.exe");
}

platform::ProcessId primaryPidForTest() {
  std::lock_guard lock(primaryMutex);
  return primarySlot ? primarySlot->process.Pid() : 0;
}

platform::ProcessId gatewayPidForTest() {
  std::lock_guard lock(gatewayMutex);
  return gatewaySlot ? gatewaySlot->process.Pid() : 0;
}

}  // namespace velmora::xray
