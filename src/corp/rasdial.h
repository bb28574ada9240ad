#pragma once

// rasdial.exe, by its full System32 path, hidden.

#include <string>
#include <vector>

#include "common/clock.h"
#include "winutil/process.h"

namespace velmora::corp {

// Runs rasdial.exe with `args` within `limit`, standard output and error
// together; a run ended by the limit fails with std::errc::timed_out. The
// arguments (a password among them) are wiped from memory afterwards and never
// logged.
winutil::RunOutput runRasdial(std::vector<std::string> args, clock::Duration limit);

}  // namespace velmora::corp
