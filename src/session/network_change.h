#pragma once

// The network-change mutex: one process-wide lock that serialises every change of
// the core instances, routes, TUN mode, device sharing and corporate VPN plumbing
// made by requests, the monitor and the start-up and exit work.
//
// It is not re-entrant. Code that already holds it calls the functions whose
// names end in Locked directly and never calls RunNetworkChange or an endpoint
// again; doing so would wait for itself forever.

#include <functional>

namespace velmora::session {

// Takes the network-change mutex, runs `change` on the caller's thread and
// releases the mutex on every way out, an exception from `change` included
// (the exception then goes on to the caller). Returns once `change` has
// returned; a second caller meanwhile waits for its turn.
void RunNetworkChange(const std::function<void()>& change);

// Test only: how many callers of RunNetworkChange are waiting for the change
// that runs now to end.
int NetworkChangeWaitersForTest();

}  // namespace velmora::session
