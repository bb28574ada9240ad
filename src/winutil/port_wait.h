#pragma once

// Loopback port tests for the children the system starts: whether a child is
// ready (its port accepts a TCP connection on 127.0.0.1), whether a port is free
// again after a child ended, and the readiness wait that also ends when the
// child dies first.

#include "common/clock.h"
#include "common/error.h"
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

}  // namespace velmora::winutil
