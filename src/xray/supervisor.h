#pragma once

// The core process supervisor: the primary instance (this computer's traffic,
// from xray-config.json, ready on SOCKS 22080) and the gateway instance (device
// sharing, from xray-gateway-config.json, ready on SOCKS 22083), one slot each.
// It starts an instance and waits until its SOCKS port answers, notices when its
// process ends (the slot empties; nothing restarts it by itself), stops it by
// killing it and runs the TUN route clean-up after every stop of the primary
// instance. What describes a stopped instance (its traffic counters, its exit
// address) is forgotten through the stop hooks.
//
// Locks: each slot has its own mutex, held only for short slot updates, except
// that a gateway start holds the gateway slot mutex for the whole start (up to
// about 10 seconds). No lock is held while a process is killed or waited for
// outside the gateway start, nor while a stop hook runs. The process start
// shared with the corporate bridge and the probe instance is in xray/core_run.h.

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/process.h"

namespace velmora::xray {

// The stop that runs a stop hook.
enum class StopKind {
  kStop,     // Stop: every instance ends
  kRestart,  // Restart or RestartPrimary: the primary instance starts again
};
// Adds a function that every Stop, Restart and RestartPrimary calls once the
// primary instance has been stopped (and before a restart starts it again), so
// that nothing that described the stopped instance is shown later. Hooks run
// in the order they were added.
void AddStopHook(std::function<void(StopKind)> hook);

// Starts the primary instance from the document unless one runs (then the path
// is not used). Fails before starting anything when another program holds
// 22080.
Status Start(const std::string& documentPath);
// Stops the primary, gateway and corporate bridge instances and cleans the TUN
// routes; the instances are stopped whatever the clean-up answers.
Status Stop();
// The same, but a running corporate bridge instance is left running: what a
// failed switch from a stopped core undoes never cuts the corporate VPN's
// channel.
Status StopKeepingCorpBridge();
// Stops the primary and gateway instances, cleans the TUN routes and starts the
// primary instance again; the gateway instance stays stopped. A failed
// clean-up starts nothing.
Status Restart(const std::string& documentPath);
// The same for the primary instance alone; the gateway instance is not touched.
Status RestartPrimary(const std::string& documentPath);

// Builds and saves the gateway document for the profile at `profileIndex` of
// the profile list and (re)starts the gateway instance from it.
Status StartGateway(int profileIndex, const std::vector<json::Value>& rules);
// (Re)starts the gateway instance from a saved document.
Status startGatewayFromConfig(const std::string& documentPath);
// Stops the gateway instance and waits up to 2 s for its end.
void StopGateway();
// True while the gateway slot holds a process (the port is not tested). Never
// waits: during a gateway start it answers what the slot holds at that moment
// (nothing until the new process has started).
bool GatewayRunning();

// "active" while the primary slot holds a process, else "inactive"; never
// waits for the slot mutex. (Named so that it does not hide the Status result
// type inside this namespace.)
std::string CoreStatus();
// True when the bin folder's xray.exe exists and is not empty.
bool XrayFound();
// The full path of the bin folder's xray.exe.
std::string XrayBinPath();

namespace detail {

// Test-only: the process id of the primary or gateway instance, 0 when its slot
// is empty.
platform::ProcessId primaryPidForTest();
platform::ProcessId gatewayPidForTest();

}  // namespace detail

}  // namespace velmora::xray
