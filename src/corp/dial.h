#pragma once

// Dialing and hanging up the user's VPN profile with rasdial.exe, with the
// outcome worded for the user in Russian. The raw output of rasdial.exe is
// never returned, shown or logged: only an error code found in it reaches the
// user. Both reset the status caches so that no stale status survives them.
// Callers hold the network-change lock around them.

#include <string>
#include <string_view>

#include "config/corp.h"
#include "corp/outcome.h"

namespace velmora::corp {

// Dials `vpn_name` (with `user` and `pass` when both are set), after pinning
// the VPN server outside the TUN adapter when Smart PC is on, and waits up to
// 10 seconds for the verified status to confirm it. ok: Windows took the
// connection, confirmed or not yet.
Outcome VPNConnect(const config::Corp& corp);
// Hangs the profile up; a failed hang-up of a profile no longer connected
// counts as done.
Outcome VPNDisconnect(std::string_view name);
// Whether a failed dial is of a kind that often settles by itself (another
// dial still running, a port still open, the server not answering in time).
bool ConnectFailureNeedsReconcile(std::string_view text);
// The user's text for the last error code (3 to 6 digits) in rasdial's output.
std::string rasdialErrorMessage(std::string_view output);
// Whether rasdial's raw output holds a Russian success word in code page 866
// ("успешн" or "Установ", each at the start of a word).
bool hasCP866Success(std::string_view raw);

}  // namespace velmora::corp
