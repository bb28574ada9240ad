#include "platform/network_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

// The simulation reads the machine's real interfaces; every Linux machine has
// a loopback interface, which must come out as Windows describes one.
TEST(LanSimAdapters, ListsTheRealLoopbackInterface) {
  sim::TestRoot root;
  auto adapters = ListNetworkAdapters();
  ASSERT_OK(adapters);
  auto lo = std::find_if(adapters->begin(), adapters->end(),
                         [](const NetworkAdapter& a) { return a.ifType == kIfTypeLoopback; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->operStatus, OperStatus::Up);
  EXPECT_FALSE(lo->hardwareInterface);
  EXPECT_NE(lo->ifIndex, 0u);
  ASSERT_FALSE(lo->unicastAddresses.empty());
  EXPECT_EQ(lo->unicastAddresses[0].address, "127.0.0.1");
  EXPECT_EQ(lo->unicastAddresses[0].onLinkPrefixLength, 8);
  EXPECT_TRUE(lo->gatewayAddresses.empty());
}

}  // namespace
}  // namespace velmora::platform
