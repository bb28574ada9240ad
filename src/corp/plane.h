#pragma once

// The VPN's data plane: which interface carries the VPN, the IPv4 address to
// send from and whether every corporate prefix is routed over it now; and the
// temporary routes that add the missing prefixes on a connection that is up.
// Every check is stored in the plane cache (plane_cache.h), which pollers read;
// only the changing operations check anew.

#include <string>
#include <string_view>

#include "common/clock.h"
#include "config/corp.h"
#include "corp/outcome.h"
#include "corp/plane_cache.h"

namespace velmora::corp {

// Checks the data plane of `vpn_name` and stores the answer, unless a store or
// an invalidation of the cache came while it ran. Never fails: a failure is a
// state that is not ready, with its message.
PlaneState ActivePlane(const config::Corp& corp);

// The cached state when it is fresh for `vpn_name` within `maxAge`, else a new
// check.
PlaneState ActivePlaneCached(clock::Duration maxAge, const config::Corp& corp);

// Adds the corporate prefixes that the VPN's live interface lacks as active
// routes (on-link, metric 5); gone at the next connection or restart.
Outcome EnsureActiveRoutes(const config::Corp& corp);

namespace detail {

// Reads the check script's answer into `state`: connected|true, index|N
// (above 0), alias|A, ip|A (a unicast IPv4 address), missing|P (a corporate
// prefix);
// a later line overwrites an earlier one of the same key.
void parsePlaneAnswer(std::string_view answer, PlaneState& state);
// Sets Ready and Message from what the check found.
void decidePlaneOutcome(PlaneState& state, bool haveDesired);
// The answer of the active route script: the number of routes added ("0"
// when absent) and the lower-cased default-route flag ("false" when absent).
struct ActiveRouteAnswer {
  std::string added;
  std::string defaultPresent;
};
ActiveRouteAnswer parseActiveRouteAnswer(std::string_view answer);
// The message of a successful active route script.
std::string activeRoutesMessage(const ActiveRouteAnswer& answer);

}  // namespace detail

}  // namespace velmora::corp
