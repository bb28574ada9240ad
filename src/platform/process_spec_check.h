#pragma once

// The checks every backend makes of a ProcessSpec before it starts anything,
// so that a bad spec fails with the same text on every system.

#include "common/error.h"
#include "platform/process.h"

namespace velmora::platform {

// `programIsAbsolute` is the backend's own reading of spec.program (a path
// from a root of its system).
Status CheckProcessSpec(const ProcessSpec& spec, bool programIsAbsolute);

}  // namespace velmora::platform
