#pragma once

// The local service control manager, asked only whether a service is installed
// (OpenSCManager with connect rights, then OpenService of the name).

#include <string_view>

#include "common/error.h"

namespace velmora::platform {

// True when a service named `name` (compared ignoring case) can be opened;
// false when it cannot. An error when the service manager cannot be opened.
Result<bool> ServiceInstalled(std::string_view name);

}  // namespace velmora::platform
