#include "session/network_change.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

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

#ifndef NDEBUG
// The thread that holds networkChangeMu; a default id while nobody does.
// Written only by that thread, right after taking and right before releasing.
std::atomic<std::thread::id> networkChangeOwner;

// Marks the calling thread as the owner for as long as it lives.
struct ownerMark {
  ownerMark() { networkChangeOwner.store(std::this_thread::get_id()); }
  ~ownerMark() { networkChangeOwner.store(std::thread::id()); }
};
#endif

// Runs `change` under the mutex unless changes were stopped; whether it ran.
bool runUnlessStopped(const std::function<void()>& change) {
  ++waitingCallers;
  std::lock_guard lock(networkChangeMu);
  --waitingCallers;
#ifndef NDEBUG
  // Declared after the lock, so the owner is cleared before the mutex is
  // released, on every way out.
  ownerMark owner;
#endif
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

void AssertNetworkChangeHeld() {
#ifndef NDEBUG
  if (networkChangeOwner.load() == std::this_thread::get_id()) return;
  std::fputs(
      "velmora: a function that needs the network-change mutex was called by a thread that "
      "does not hold it\n",
      stderr);
  std::abort();
#endif
}

bool NetworkChangeHeldForTest() {
#ifndef NDEBUG
  return networkChangeOwner.load() == std::this_thread::get_id();
#else
  return false;
#endif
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
