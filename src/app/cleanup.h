#pragma once

// The network clean-up at exit: everything the program changed in the
// computer's network is taken back (system proxy, core instances with their TUN
// routes, the forwarder, the firewall rules, the corporate bypass routes) and
// the saved mode flags are cleared. Afterwards nothing changes the network
// again: later network changes are refused, the monitor is stopped.

#include <string>

namespace velmora::app {

// Runs the clean-up once per process; a second caller waits for the first run
// and returns. Every call first sets the stopping flag and cancels a pending
// network autostart.
void cleanupNetwork();

// A duration of whole milliseconds as the log writes it: "850ms", "1.234s", "2s".
std::string formatMillis(long long millis);

namespace detail {
// Test-only: the clean-up may run again and network changes run again.
void ResetCleanupForTest();
}  // namespace detail

}  // namespace velmora::app
