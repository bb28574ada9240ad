#include "api/exit_ip.h"

#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "xray/traffic.h"

namespace velmora::api {

namespace {

using Lookup = std::function<std::string()>;

// Guards the cache below; a leaf lock.
std::mutex exitIPMu;
std::string directIP;
std::string proxyIP;
std::optional<clock::Monotonic> lastRefreshStart;  // none: never, or forced
bool refreshRunning = false;
Lookup directLookup;  // empty: xray::DirectIP
Lookup proxyLookup;   // empty: xray::ProxyIP

// Guards the refresh task and the stop mark. Taken before exitIPMu when both
// are needed, never after it.
std::mutex refreshTaskMu;
std::jthread refreshTask;
bool refreshStopped = false;

void clearRefreshMark() {
  std::lock_guard lock(exitIPMu);
  refreshRunning = false;
}

// Clears the refresh mark when it goes out of scope, however that happens.
struct RefreshMarkGuard {
  RefreshMarkGuard() = default;
  RefreshMarkGuard(const RefreshMarkGuard&) = delete;
  RefreshMarkGuard& operator=(const RefreshMarkGuard&) = delete;
  ~RefreshMarkGuard() { clearRefreshMark(); }
};

std::string lookUp(const Lookup& slot, std::string (*product)()) {
  Lookup lookup;
  {
    std::lock_guard lock(exitIPMu);
    lookup = slot;
  }
  return lookup ? lookup() : product();
}

// The refresh task's entry: nothing it meets may end the process.
void runRefresh(bool coreActive) {
  try {
    fetchIPsNow(coreActive);
  } catch (const std::exception& e) {
    log::Printf("exit address refresh failed: {}", e.what());
  } catch (...) {
    log::Printf("exit address refresh failed");
  }
}

void startRefresh(bool coreActive) {
  std::lock_guard lock(refreshTaskMu);
  if (refreshStopped) {
    clearRefreshMark();
    return;
  }
  // The previous refresh cleared the mark as its last step, so it has ended or
  // is about to: this join does not wait for a lookup.
  if (refreshTask.joinable()) refreshTask.join();
  try {
    refreshTask = std::jthread([coreActive] { runRefresh(coreActive); });
  } catch (const std::system_error& e) {
    log::Printf("exit address refresh not started: {}", e.what());
    clearRefreshMark();
  }
}

}  // namespace

ExitIPs getCachedIPs(bool coreActive) {
  bool due = false;
  ExitIPs stored;
  {
    std::lock_guard lock(exitIPMu);
    const clock::Monotonic now = clock::Now();
    if (!refreshRunning && (!lastRefreshStart || now - *lastRefreshStart > kExitIPRefreshEvery)) {
      refreshRunning = true;
      lastRefreshStart = now;
      due = true;
    }
    stored = {directIP, proxyIP};
  }
  if (due) startRefresh(coreActive);
  return stored;
}

void fetchIPsNow(bool coreActive) {
  const RefreshMarkGuard guard;
  std::string direct = lookUp(directLookup, xray::DirectIP);
  std::string proxy = coreActive ? lookUp(proxyLookup, xray::ProxyIP) : std::string();
  std::lock_guard lock(exitIPMu);
  directIP = std::move(direct);
  proxyIP = std::move(proxy);
}

void ForceIPRefresh() {
  std::lock_guard lock(exitIPMu);
  lastRefreshStart.reset();
}

void StopIPRefresh() {
  std::lock_guard lock(refreshTaskMu);
  refreshStopped = true;
  if (refreshTask.joinable()) refreshTask.join();
}

namespace detail {

void SetExitIPLookupsForTest(Lookup direct, Lookup proxy) {
  std::lock_guard lock(exitIPMu);
  directLookup = std::move(direct);
  proxyLookup = std::move(proxy);
}

void WaitIPRefreshIdleForTest() {
  std::lock_guard lock(refreshTaskMu);
  if (refreshTask.joinable()) refreshTask.join();
}

void ResetExitIPCacheForTest() {
  std::lock_guard task(refreshTaskMu);
  if (refreshTask.joinable()) refreshTask.join();
  refreshStopped = false;
  std::lock_guard lock(exitIPMu);
  directIP.clear();
  proxyIP.clear();
  lastRefreshStart.reset();
  refreshRunning = false;
  directLookup = nullptr;
  proxyLookup = nullptr;
}

}  // namespace detail

}  // namespace velmora::api
