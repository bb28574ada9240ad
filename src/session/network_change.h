#pragma once

// The network-change mutex: one process-wide lock that serialises every change of
// the core instances, routes, TUN mode, device sharing and corporate VPN plumbing
// made by requests, the monitor and the start-up and exit work.
//
// It is not re-entrant. Code that already holds it calls the functions whose
// names end in Locked directly and never calls RunNetworkChange or an endpoint
// again; doing so would wait for itself forever.

#include <functional>
#include <string_view>

#include "common/error.h"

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

// ---- After the exit clean-up ------------------------------------------------
// The exit clean-up takes back every change the program made to the network;
// nothing may change it again afterwards (a late connect would point the system
// proxy at a core that no longer runs). Once StopNetworkChangesLocked has run,
// RunNetworkChange skips every change it is given and the checked form below
// answers kNetworkChangesStopped. The flag is read under the mutex, so a change
// that was waiting while the clean-up ran is refused too.

inline constexpr std::string_view kNetworkChangesStopped =
    "Velmora завершает работу: сеть больше не меняется";

// Ends network changes for the rest of the process. The caller holds the
// network-change mutex (the exit clean-up calls it as its last step).
void StopNetworkChangesLocked();
// Whether the exit clean-up has ended network changes.
bool NetworkChangesStopped();
// RunNetworkChange that says whether the change ran: the error
// kNetworkChangesStopped, without running `change`, once changes were stopped.
[[nodiscard]] Status RunNetworkChangeUnlessStopped(const std::function<void()>& change);

namespace detail {
// Test-only: network changes run again.
void ResumeNetworkChangesForTest();
}  // namespace detail

}  // namespace velmora::session
