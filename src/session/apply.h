#pragma once

// Putting a server profile and a routing rule list into the running core.
// Apply switches the active server: the primary instance, a running gateway
// instance, then active.json, in that order. ApplyPrimary rebuilds only the
// primary instance for the server that is already active. Both write the new
// primary document before anything is stopped, and both put the previous
// documents and instances back from memory when a step fails, so that a failed
// switch leaves the computer on the server it had.
//
// No lock of its own: callers hold the network-change mutex for the whole call.

#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmora::session {

// Switches the active server to the profile at `profileIndex`. active.json names
// the new server only once every instance that ran before runs from it; on any
// failure the previous documents and instances are restored and active.json is
// left as it was.
Status Apply(int profileIndex, const std::vector<json::Value>& rules);

// Rebuilds and restarts the primary instance for the active server (after a
// change of routes, or at the cold start when active.json is still missing).
// Refuses an index other than the active one; the gateway instance and
// active.json are never touched.
Status ApplyPrimary(int profileIndex, const std::vector<json::Value>& rules);

}  // namespace velmora::session
