#pragma once

// The monitor's one state record for the whole process: the results of the
// connection monitor's last checks, the progress of its corporate reconnect
// series and of a failover run, the last switch, the single last event the
// page shows, and the corporate VPN's wanted state that the control API sets.
// Also the two runner slots through which the monitor and a failover run change
// the network: the shell installs the real runners at start-up; until then
// each slot has its default.
//
// Locks: the state mutex is a leaf lock held only for field reads and writes,
// never while an outside operation runs; each runner slot has a read-write lock
// of its own, and a runner is called after its lock has been released, so
// installing a runner never waits for a step under way.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace velmora::monitor {

// The error of a failover switch while no switch runner is installed.
inline constexpr std::string_view kNoSwitchRunner = "переключатель серверов не инициализирован";

struct MonitorState {
  std::optional<bool> bypass_ok;    // the last exit check; none before the first
  std::optional<bool> corp_ok;      // the VPN at the last corporate check; none before
  int bypass_fails = 0;             // failed exit checks in a row
  bool bypass_paused = false;       // nothing in the system pauses the proxy path
  bool corp_desired = false;        // the VPN is wanted connected
  bool corp_desired_known = false;  // corp_desired has been set
  int corp_reconnect_attempt = 0;   // the running reconnect attempt, 0 when none
  int64_t corp_next_retry = 0;      // Unix seconds of the next attempt, 0 when none
  bool corp_recovery_running = false;
  bool failover_running = false;
  int64_t failover_cooldown_until = 0;  // Unix seconds
  int64_t last_failover_at = 0;         // Unix seconds of the last switch, 0 when none
  std::string last_failover_from;
  std::string last_failover_to;
  std::string last_event;  // empty until the first event
  int64_t last_check = 0;  // Unix seconds of the last check's start, 0 before the first
};

// The record's 15 snapshot keys (all but corp_desired_known), the two unknown
// results as null, read under the state mutex.
json::Value Snapshot();

// A copy of the whole record, and a change of it under the state mutex (for the
// monitor loop and a failover run; `change` must only read and write fields).
MonitorState monitorState();
void updateMonitorState(const std::function<void(MonitorState&)>& change);

// Replaces the last event text; there is no history.
void setEvent(std::string text);
inline void ReportEvent(std::string text) {
  setEvent(std::move(text));
}

// Sets the wanted corporate state and marks it known; false also clears the
// reconnect attempt and the next retry time.
void SetCorpDesiredConnected(bool wanted);
// The wanted corporate state; false until it is known.
bool corpDesiredConnected();
// Always false: nothing pauses the proxy path.
bool IsBypassPaused();

// A step that changes the network, and the runner that runs it (returning once
// it has run).
using NetworkStep = std::function<void()>;
using NetworkChangeRunner = std::function<void(const NetworkStep&)>;
// Switches the core to the profile at an index of the list.
using FailoverSwitchRunner = std::function<Status(int index)>;

// Install a runner; an empty function restores the default (a step runs at once
// on the caller's thread; a switch fails with kNoSwitchRunner).
void SetNetworkChangeRunner(NetworkChangeRunner runner);
void SetFailoverSwitchRunner(FailoverSwitchRunner runner);

// Run through the installed runner (or the default).
void runNetworkChange(const NetworkStep& step);
Status switchServer(int index);

namespace detail {

// Test-only: the record as at start and both runners back to their defaults
// (the event observer is removed too).
void ResetMonitorStateForTest();

// Test-only: a function that sees every event text in order, called after the
// text was stored and outside the state mutex; it must not post events. An
// empty function removes it.
void SetEventObserverForTest(std::function<void(const std::string&)> observer);

}  // namespace detail

}  // namespace velmora::monitor
