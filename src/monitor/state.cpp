/*
 * Holds the monitor's record and the two runner slots as process-wide variables, each behind its
 * own lock. Readers get copies of the record and writers change it in place under stateMu, so no
 * reference to it should leave the lock. Events and runner calls follow one pattern: copy the
 * callable under the lock, release the lock, then call the copy.
 */
#include "monitor/state.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace velmora::monitor {

namespace {

// Guards the record below and the test's event observer; a leaf lock.
std::mutex stateMu;
MonitorState state;
std::function<void(const std::string&)> eventObserver;

// Guards the installed network-change runner (empty: the default).
std::shared_mutex networkRunnerMu;
NetworkChangeRunner networkRunner;

// Guards the installed failover switch runner (empty: the default).
std::shared_mutex switchRunnerMu;
FailoverSwitchRunner switchRunner;

json::Value optionalBool(const std::optional<bool>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

// Built from one copy, so all fields belong to the same moment and stateMu is free again before
// any JSON is made.
json::Value Snapshot() {
  const MonitorState s = monitorState();
  return json::Value{
      {"bypass_ok", optionalBool(s.bypass_ok)},
      {"corp_ok", optionalBool(s.corp_ok)},
      {"bypass_fails", s.bypass_fails},
      {"bypass_paused", s.bypass_paused},
      {"corp_desired", s.corp_desired},
      {"corp_reconnect_attempt", s.corp_reconnect_attempt},
      {"corp_next_retry", s.corp_next_retry},
      {"corp_recovery_running", s.corp_recovery_running},
      {"failover_running", s.failover_running},
      {"failover_cooldown_until", s.failover_cooldown_until},
      {"last_failover_at", s.last_failover_at},
      {"last_failover_from", s.last_failover_from},
      {"last_failover_to", s.last_failover_to},
      {"last_event", s.last_event},
      {"last_check", s.last_check},
  };
}

MonitorState monitorState() {
  std::lock_guard lock(stateMu);
  return state;
}

// stateMu is not recursive: a change that called setEvent() or monitorState() would lock it a
// second time on the same thread.
void updateMonitorState(const std::function<void(MonitorState&)>& change) {
  std::lock_guard lock(stateMu);
  change(state);
}

void setEvent(std::string text) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(stateMu);
    state.last_event = text;
    observer = eventObserver;
  }
  // By now the lock is released, so an observer may call Snapshot() without locking stateMu twice.
  if (observer) observer(text);
}

void SetCorpDesiredConnected(bool wanted) {
  std::lock_guard lock(stateMu);
  state.corp_desired = wanted;
  state.corp_desired_known = true;
  if (!wanted) {
    state.corp_reconnect_attempt = 0;
    state.corp_next_retry = 0;
  }
}

bool corpDesiredConnected() {
  std::lock_guard lock(stateMu);
  return state.corp_desired_known && state.corp_desired;
}

bool IsBypassPaused() {
  std::lock_guard lock(stateMu);
  return state.bypass_paused;
}

void SetNetworkChangeRunner(NetworkChangeRunner runner) {
  std::unique_lock lock(networkRunnerMu);
  networkRunner = std::move(runner);
}

void SetFailoverSwitchRunner(FailoverSwitchRunner runner) {
  std::unique_lock lock(switchRunnerMu);
  switchRunner = std::move(runner);
}

void runNetworkChange(const NetworkStep& step) {
  NetworkChangeRunner runner;
  {
    std::shared_lock lock(networkRunnerMu);
    // The copy keeps the callable alive while it runs, even if the slot is replaced meanwhile.
    // Whatever it captured by reference must still outlive the call.
    runner = networkRunner;
  }
  if (runner) {
    runner(step);
  } else if (step) {
    // An empty step is skipped here, because calling an empty std::function throws.
    step();
  }
}

Status switchServer(int index) {
  FailoverSwitchRunner runner;
  {
    std::shared_lock lock(switchRunnerMu);
    runner = switchRunner;
  }
  if (!runner) return Fail(std::string(kNoSwitchRunner));
  return runner(index);
}

namespace detail {

// stateMu is released before the runner locks are taken, so it stays a leaf lock.
void ResetMonitorStateForTest() {
  {
    std::lock_guard lock(stateMu);
    state = MonitorState{};
    eventObserver = nullptr;
  }
  SetNetworkChangeRunner(nullptr);
  SetFailoverSwitchRunner(nullptr);
}

void SetEventObserverForTest(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(stateMu);
  eventObserver = std::move(observer);
}

}  // namespace detail

}  // namespace velmora::monitor
