#pragma once

// The exit-IP cache: the addresses under which this computer is seen on the
// internet directly and through the proxy, as the status reply shows them. A
// status reply never waits for a lookup: it answers the stored addresses and,
// at most once a minute, starts one refresh in the background.
//
// Lock: the cache mutex is a leaf lock held only for a few field reads and
// writes; the lookups run outside it, on the one refresh task.

#include <functional>
#include <string>

#include "common/clock.h"

namespace velmora::api {

// The least time between the starts of two refreshes.
inline constexpr clock::Duration kExitIPRefreshEvery = std::chrono::seconds(60);

struct ExitIPs {
  std::string direct;
  std::string proxy;
  bool operator==(const ExitIPs&) const = default;
};

// The stored addresses, at once. Starts a background refresh when none runs
// and the last one started more than a minute ago (or never, or before
// ForceIPRefresh); `coreActive` says whether the proxy address is looked up.
ExitIPs getCachedIPs(bool coreActive);

// One refresh on the caller's thread: looks the direct address up and, when
// `coreActive`, the proxy address, then stores both (the proxy address empty
// when the core was not active). The refresh mark is cleared on every way out,
// a failed lookup included, so a later status reply can start the next one.
void fetchIPsNow(bool coreActive);

// Makes the next status reply start a refresh; the stored addresses stay.
void ForceIPRefresh();

// Waits for a refresh under way to end; no refresh starts afterwards (status
// replies keep answering the stored addresses). Called before the process exits.
void StopIPRefresh();

namespace detail {

// Test-only: the two lookups (empty functions restore xray's DirectIP and
// ProxyIP).
void SetExitIPLookupsForTest(std::function<std::string()> direct,
                             std::function<std::string()> proxy);
// Test-only: returns once the refresh task started last (if any) has ended.
void WaitIPRefreshIdleForTest();
// Test-only: waits for the refresh task, then empties the cache, restores the
// lookups and allows refreshes again.
void ResetExitIPCacheForTest();

}  // namespace detail

}  // namespace velmora::api
