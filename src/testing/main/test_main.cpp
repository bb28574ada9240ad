// The main of the C++ test binaries (velmora_tests, and the window's
// velmora_gtk_tests): GoogleTest's, after the user's own simulated Windows is
// put out of reach. Every test runs on a sim root of its own
// (platform/test_root.h); a look at the root by a test that set none would
// otherwise lay out ~/.velmora-sim, whose stand-in tools are links to a
// build's programs and which every test running beside it would share. Such a
// look now ends the test, naming the root (platform/sim/sim.h). A root named
// by VELMORA_SIM_ROOT is still taken: the tests start this binary as a helper
// on their own root that way, and CTest runs the tests without the variable of
// the user's shell (CMakeLists.txt).

#include <gtest/gtest.h>

#include "platform/sim/sim.h"

int main(int argc, char** argv) {
  velmora::platform::sim::RefuseDefaultRootForTest();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
