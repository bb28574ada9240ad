#pragma once

// The simulated service manager's list of installed services, kept in the sim
// root's state folder (services.json). Used by the stand-in installers and by
// tests.

#include <string_view>

#include "common/error.h"

namespace velmora::platform::sim {

// Records the service `name` as installed (once, however often it is called).
Status RegisterService(std::string_view name);

}  // namespace velmora::platform::sim
