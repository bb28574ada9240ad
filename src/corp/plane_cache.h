#pragma once

// The data plane's state and the cache of the last check. The check itself
// (which interface carries the VPN, its source address, the prefixes routed
// over it) is made elsewhere and stored here; dials and hang-ups empty the
// cache through the status functions, so no stale plane outlives them. A
// generation counter, raised by every store and every invalidation, keeps a
// check that ran meanwhile from putting back what an invalidation emptied.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace velmora::corp {

struct PlaneState {
  bool Connected = false;   // the VPN counts as connected
  bool Ready = false;       // interface, source address and every prefix found
  int InterfaceIndex = 0;   // 0 when no interface was found
  std::string InterfaceAlias;
  std::string SourceIPv4;
  std::vector<std::string> Missing;  // corporate prefixes without a route on it
  std::string Message;               // a Russian sentence for the user
};

// The counter as it stands now; a check notes it before it starts.
uint64_t planeGeneration();

// Stores `state` as the last check of the profile `name` (trimmed), made now.
void storePlaneState(std::string_view name, const PlaneState& state);
// The same only while the counter still stands at `generation`, as noted when
// the check started; false when a store or an invalidation came in between.
bool storePlaneStateSince(uint64_t generation, std::string_view name, const PlaneState& state);

// The stored state and whether it is fresh: stored for `name` (trimmed,
// ignoring case) at most `maxAge` ago. A blank name or a maximum age of 0 or
// less gives an empty state and false; a stale state is still returned.
std::pair<PlaneState, bool> CachedPlane(std::string_view name, clock::Duration maxAge);

// Empties the cache when `name` is blank or is the stored profile's (ignoring
// case).
void invalidatePlaneState(std::string_view name);

}  // namespace velmora::corp
