#pragma once

// Test hook of the Remote Access calls of the win backend (platform/ras.h).

#include <string>

namespace velmora::platform::detail {

// Loads `path` in place of rasapi32.dll at the next RAS call (empty: rasapi32.dll
// again), dropping the library loaded so far.
void UseRasLibraryForTest(const std::string& path);

}  // namespace velmora::platform::detail
