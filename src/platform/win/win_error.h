#pragma once

// Errors from Windows calls, carrying their error code. Codes that portable
// code asks about by name (not found, access denied, already exists, busy) are
// given as the matching std::errc, so that Error::Is works the same as on the
// simulation; every other code keeps the system category.

#include <cstdint>
#include <string>
#include <system_error>

#include "common/error.h"

namespace velmora::platform::win {

std::error_code WinErrorCode(uint32_t code);
// "what: <the system's message> (code N)".
Error WinError(std::string what, uint32_t code);
// "<the system's message> (code N)", for callers that name the call themselves.
Error WinErrorReason(uint32_t code);
// The same for GetLastError(), read at once.
Error LastError(std::string what);

}  // namespace velmora::platform::win
