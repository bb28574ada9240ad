#include "app/cleanup.h"

#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "app/autostart.h"
#include "app/once.h"
#include "app/shell_ops.h"
#include "common/clock.h"
#include "common/log.h"
#include "session/network_change.h"

namespace velmora::app {

namespace {

OnceGuard cleanupOnce;

// Runs each worker on a thread of its own and returns when all have ended.
void runInParallel(const std::vector<std::function<void()>>& workers) {
  std::vector<std::jthread> threads;
  threads.reserve(workers.size());
  for (const auto& worker : workers) {
    threads.emplace_back([&worker] {
      try {
        worker();
      } catch (const std::exception& e) {
        log::Printf("network cleanup worker failed: {}", e.what());
      } catch (...) {
        log::Line("network cleanup worker failed");
      }
    });
  }
}

// The clean-up itself; the caller holds the network-change mutex.
void cleanupLocked() {
  const clock::Monotonic started = clock::Now();
  log::Line("network cleanup: started");
  if (Status saved = saveNetworkRuntimeState(false, false); !saved) {
    log::Printf("network cleanup save runtime state: {}", saved.error().message());
  }
  (void)ops().setSystemProxy(false, "");
  runInParallel({
      [] { ops().disableForwarder(); },
      [] {
        if (Status stopped = ops().stopCore(); !stopped) {
          log::Printf("network cleanup Xray/TUN: {}", stopped.error().message());
        }
      },
      [] { (void)ops().unblockQUIC(); },
      [] { (void)ops().disableLANShare(); },
  });
  if (Status removed = ops().removeTunBypass(); !removed) {
    log::Printf("network cleanup Corp TUN bypass: {}", removed.error().message());
  }
  const auto took =
      std::chrono::round<std::chrono::milliseconds>(clock::Now() - started).count();
  log::Printf("network cleanup: finished in {}", formatMillis(took));
}

}  // namespace

std::string formatMillis(long long millis) {
  if (millis == 0) return "0s";
  if (millis < 1000 && millis > -1000) return std::to_string(millis) + "ms";
  std::string text = std::to_string(millis / 1000);
  long long fraction = (millis < 0 ? -millis : millis) % 1000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

void cleanupNetwork() {
  markAppStopping();
  cancelNetworkAutostart();
  cleanupOnce.Run([] {
    session::RunNetworkChange([] {
      cleanupLocked();
      // From here on the network stays as the clean-up left it.
      session::StopNetworkChangesLocked();
    });
    // Its steps would now be refused; the task itself ends too.
    ops().stopMonitor();
    ops().stopIPRefresh();
  });
}

namespace detail {

void ResetCleanupForTest() {
  cleanupOnce.ResetForTest();
  session::detail::ResumeNetworkChangesForTest();
}

}  // namespace detail

}  // namespace velmora::app
