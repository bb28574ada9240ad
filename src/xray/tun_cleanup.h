#pragma once

// The TUN route clean-up. While the primary core instance runs with its TUN
// inbound, the core puts IPv4 default routes on the Wintun adapter "Velmora";
// once the process has been killed those routes can stay behind and send the
// computer's traffic into a dead adapter. The supervisor runs this clean-up
// after every stop of the primary instance, whether TUN mode was on or not.
//
// The clean-up is a fixed PowerShell script handed to powershell.exe (by its
// full System32 path) on standard input through a wrapper that discards the
// script's output: only the failure message after the error marker reaches the
// caller.

#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace velmora::xray {

// How long one clean-up may take, PowerShell's start included.
inline constexpr clock::Duration kTunCleanupLimit = std::chrono::seconds(7);

// The clean-up script: removes the adapter's default routes from the active
// store for up to 4 seconds, then removes what is left through route.exe for
// the interfaces still holding one, and fails when a route survives both.
std::string_view tunCleanupScript();

// The fixed wrapper given to PowerShell as its encoded command: it reads the
// script from standard input, runs it with its output discarded and exits 0, or
// writes the error marker line and exits 1.
std::string_view tunCleanupWrapper();

// Runs the clean-up script with its 7-second limit.
Status cleanupTunState();

// Runs `script` through the wrapper within `limit`. Errors: "очистка TUN
// превысила 7s: context deadline exceeded" when the limit passed; otherwise the
// text after the last error marker of the output (white space collapsed), or
// the process's own failure when that leaves nothing.
Status runTunCleanupPowerShell(std::string_view script, clock::Duration limit);

// `text` in UTF-16 little-endian, two bytes per code unit (surrogate pairs
// above U+FFFF), without a byte-order mark; invalid UTF-8 bytes become U+FFFD.
std::string utf16LEBytes(std::string_view text);

}  // namespace velmora::xray
