#pragma once

// Whether the corporate VPN profile is connected, asked many times a minute by
// the status replies and the corporate operations. Asking the VPN costs
// outside commands, so one short-lived answer for one profile name is kept
// here, with the wait that polls the status until it reaches a wanted value
// (after a dial, a hang-up or a core switch).
//
// Lock: the cache mutex is a leaf lock held only for field reads and writes;
// the VPN is never asked while it is held. A generation counter, raised by
// every store and every invalidation, keeps a slow reading from overwriting
// what a reply or an invalidation stored while it ran.

#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace velmora::session {

// How long a cached answer stands for its profile name.
inline constexpr clock::Duration kCorpStatusCacheAge = std::chrono::seconds(8);
// How old a ready data-plane check may be to answer corpConnectedStatus.
inline constexpr clock::Duration kCorpPlaneMaxAge = std::chrono::seconds(12);
// The pause between two fast reads of waitForCorpStatus.
inline constexpr clock::Duration kCorpStatusPollPause = std::chrono::milliseconds(400);

// Whether the profile `name` is connected: the cached answer when it was
// stored for exactly this name less than 8 seconds ago; otherwise the fast
// status, and when that is not "connected" the verified status, is asked and
// the answer stored (unless the cache changed meanwhile).
bool cachedCorpConnected(std::string_view name);

// Stores the answer for `name` (trimmed) as of now; a blank name stores false.
void setCorpStatusCache(std::string_view name, bool connected);

// Forgets the stored answer, so that the next read asks the VPN again; a
// reading under way stores nothing.
void invalidateCorpStatus();

// For the status reply: false when the corporate settings are not enabled or
// name no profile (without asking anything); true when a data-plane check of
// the profile at most 12 seconds old found it ready; else cachedCorpConnected.
bool corpConnectedStatus();

// Polls the fast status every 400 ms until it equals `wanted` or `limit` has
// passed, and answers the last status read. A limit of zero or less reads the
// fast status once. When the time runs out, the verified status is read once
// and answered unless it is "unknown" (then the last fast status is).
std::string waitForCorpStatus(std::string_view name, std::string_view wanted,
                              clock::Duration limit);

namespace detail {

// Test-only: the status readers (the fast and the verified one); an empty
// function restores the VPN's own.
void SetCorpStatusReadersForTest(std::function<std::string(std::string_view)> fast,
                                 std::function<std::string(std::string_view)> verified);
// Test-only: empties the cache and restores the readers.
void ResetCorpStatusForTest();

}  // namespace detail

}  // namespace velmora::session
