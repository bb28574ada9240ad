#pragma once

// Loopback port tests for the children the system starts: whether a child is
// ready (its port accepts a TCP connection on 127.0.0.1), whether a port is free
// again after a child ended, the readiness wait that also ends when the child
// dies first, and the start that replaces a slot's child serving one port.

#include <functional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/error.h"
#include "platform/process.h"
#include "winutil/exit_watcher.h"

namespace velmora::winutil {

// True when 127.0.0.1 accepts a TCP connection at `port` within 150 ms.
bool localPortListening(int port);

// Tests the port every 75 ms until it no longer answers (true) or `limit` has
// passed with the port still answering (false).
bool waitForLocalPortRelease(int port, clock::Duration limit);

// Waits until the port answers (success), the process has ended ("процесс
// завершился до открытия порта %d") or `limit` has passed ("порт %d не
// открылся"), testing every 100 ms.
Status waitForLocalPortOrExit(int port, const ExitSignal& exited, clock::Duration limit);

// The port, the limits and the failure texts of a start that replaces a slot's
// child serving one loopback port.
struct PortChildStart {
  int port = 0;
  clock::Duration replaceLimit{};  // for the end of the child it replaces
  clock::Duration releaseLimit{};  // for the port to be free afterwards
  clock::Duration readyLimit{};    // for the new child's port to answer
  std::string portTaken;           // the failure when the port stays taken
  std::string notReady;            // the context of a failed readiness wait
};

// Replaces the child of `slot` with a new one serving `plan.port`; the caller
// holds the slot's mutex throughout. Kills the old child and waits for its end,
// waits until the port is free (else fails with `plan.portTaken`, starting
// nothing), starts the new child through `start` (a start failure is returned
// unchanged), puts it into the slot with `info` and watches it, then waits until
// its port answers. A child that does not get ready is killed and leaves the
// slot: "<notReady>: <why>".
template <typename Info>
Status ReplaceServingChildLocked(ProcessSlot<Info>& slot, const PortChildStart& plan,
                                 const std::function<Result<platform::Process>()>& start,
                                 Info info = {}) {
  slot.ReplaceLocked(plan.replaceLimit);
  if (!waitForLocalPortRelease(plan.port, plan.releaseLimit)) return Fail(plan.portTaken);
  Result<platform::Process> process = start();
  if (!process) return Fail(process.error());
  const typename ProcessSlot<Info>::Entry started = slot.FillLocked(*process, std::move(info));
  slot.Watch(started);
  if (auto ready = waitForLocalPortOrExit(plan.port, *started.exited, plan.readyLimit); !ready) {
    (void)process->Kill();
    slot.ClearIfSameLocked(started.exited);
    return Fail(plan.notReady, ready.error());
  }
  return Ok();
}

}  // namespace velmora::winutil
