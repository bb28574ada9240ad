#pragma once

// What a ProcessHandle holds on Windows: shared by the file that opens and
// asks it and the one that waits for it together with a named event.

#include <cstdint>

#include "platform/process_identity.h"
#include "platform/win/handle.h"

namespace velmora::platform {

struct ProcessHandle::State {
  win::UniqueHandle process;  // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
  uint32_t pid = 0;
};

}  // namespace velmora::platform
