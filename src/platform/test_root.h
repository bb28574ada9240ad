#pragma once

// Test helper for the portable components' tests, on every backend: a fresh
// temporary folder that the known folders, the temporary folder and (when a
// test sets it) the executable path of the platform layer point into while it
// lives.
//
//   TEST(StoreTest, SavesAndLoads) {
//     velmora::platform::TestRoot root;   // the data folder lies in root.path()
//     root.SetExecutablePath(...);        // optional, a path inside the root
//   }
//
// One TestRoot at a time. The simulation's own faults and users are not here:
// tests that need them include platform/sim/ and stay Linux tests.

#if defined(_WIN32)
#include "platform/win/win_test_root.h"
#else
#include "platform/sim/sim_test_util.h"
#endif

namespace velmora::platform {

#if defined(_WIN32)
using TestRoot = win::TestRoot;
#else
using TestRoot = sim::TestRoot;
#endif

}  // namespace velmora::platform
