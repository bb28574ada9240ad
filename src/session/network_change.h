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

// Called first by every function that expects its caller to hold the mutex.
// In a debug build the mutex records the thread that holds it, and this stops
// the process with a clear message on standard error when the calling thread
// is not that one (a missing lock would otherwise show only as a rare race).
// In a release build it does nothing.
void AssertNetworkChangeHeld();

// Test only: true when the calling thread holds the mutex (debug builds; always
// false in a release build).
bool NetworkChangeHeldForTest();

// Test only: how many callers of RunNetworkChange are waiting for the change
// that runs now to end.
int NetworkChangeWaitersForTest();

}  // namespace velmora::session
