#include "session/network_change.h"

#include <atomic>
#include <mutex>

#include "common/log.h"

namespace velmora::session {

namespace {

// Guards every network change of the process (see the header); taken only by
// RunNetworkChange.
std::mutex networkChangeMu;

// Callers inside RunNetworkChange that do not hold networkChangeMu yet.
std::atomic<int> waitingCallers = 0;

// Set once by the exit clean-up under networkChangeMu and read under it (atomic
// so that NetworkChangesStopped may read it without the mutex).
std::atomic<bool> changesStopped = false;

// Runs `change` under the mutex unless changes were stopped; whether it ran.
bool runUnlessStopped(const std::function<void()>& change) {
  ++waitingCallers;
  std::lock_guard lock(networkChangeMu);
  --waitingCallers;
  if (changesStopped) {
    log::Line("network change skipped: the exit clean-up has run");
    return false;
  }
  if (change) change();
  return true;
}

}  // namespace

void RunNetworkChange(const std::function<void()>& change) {
  runUnlessStopped(change);
}

int NetworkChangeWaitersForTest() {
  return waitingCallers.load();
}

void StopNetworkChangesLocked() {
  changesStopped = true;
}

bool NetworkChangesStopped() {
  return changesStopped.load();
}

Status RunNetworkChangeUnlessStopped(const std::function<void()>& change) {
  if (runUnlessStopped(change)) return Ok();
  return Fail(std::string(kNetworkChangesStopped));
}

namespace detail {

void ResumeNetworkChangesForTest() {
  changesStopped = false;
}

}  // namespace detail

}  // namespace velmora::session
