#pragma once

// The stand-in programs of the simulated Windows: small programs, built beside
// the system, that do what the system relies on of a Windows tool and answer
// everything else with a clear failure. They are installed into a sim root's
// Windows/System32 when its layout is made.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::platform::sim {

// Installs every stand-in Windows tool into `root`'s Windows/System32 (each at
// its Windows place, such as WindowsPowerShell/v1.0/powershell.exe), replacing
// older copies. Without built stand-ins there is nothing to install.
Status InstallStandInsForRoot(const std::string& root);

// The built program `name` (a stand-in or a test helper such as "sim-sleeper")
// in the folder the build puts them in.
std::string StandInProgramPath(std::string_view name);

}  // namespace velmora::platform::sim
