#include "session/network_change.h"

#include <atomic>
#include <mutex>

namespace velmora::session {

namespace {

// Guards every network change of the process (see the header); taken only by
// RunNetworkChange.
std::mutex networkChangeMu;

// Callers inside RunNetworkChange that do not hold networkChangeMu yet.
std::atomic<int> waitingCallers = 0;

}  // namespace

void RunNetworkChange(const std::function<void()>& change) {
  ++waitingCallers;
  std::lock_guard lock(networkChangeMu);
  --waitingCallers;
  if (change) change();
}

int NetworkChangeWaitersForTest() {
  return waitingCallers.load();
}

}  // namespace velmora::session
