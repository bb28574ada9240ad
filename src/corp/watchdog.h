#pragma once

// The split-routing watchdog mode of the executable: a process of its own that
// watches a parent process and, when the parent ends while the state file still
// holds this watchdog's payload, puts the profile back into full tunnel. It
// never reports anything and always lets the process exit with code 0. The
// command line is the executable, "--corp-split-watchdog" and the payload as
// unpadded URL-safe Base64 JSON of at most 4096 bytes.

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/corp.h"
#include "corp/watchdog_state.h"

namespace velmora::corp {

inline constexpr std::string_view kWatchdogFlag = "--corp-split-watchdog";

// False when the process arguments do not select the mode (the process goes on
// normally); true once the mode has run, or at once for invalid arguments.
bool RunSplitWatchdogFromArgs(const std::vector<std::string>& args);

// nullopt: not this mode. An error: this mode with invalid arguments. Else the
// valid payload.
std::optional<Result<splitWatchdogPayload>> parseWatchdogArgs(const std::vector<std::string>& args);

// Watches the parent of a valid payload until it ends, the stop event is set or
// a check fails; puts the profile back into full tunnel only when the parent
// ended while the state file still holds the payload. On every way out after
// the first check the state file is deleted when it is this generation's.
void runSplitWatchdog(const splitWatchdogPayload& payload);

// Puts the profile of `corp` back into full tunnel; the outcome is not looked at.
void SetFullTunnel(const config::Corp& corp);

}  // namespace velmora::corp
