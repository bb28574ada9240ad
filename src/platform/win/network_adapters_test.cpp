#include "platform/network_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

// Every machine (and every network namespace) has a loopback interface, which
// comes out as Windows describes one.
TEST(WinNetworkAdapters, ListsTheLoopbackAdapter) {
  auto adapters = ListNetworkAdapters();
  ASSERT_OK(adapters);
  auto lo = std::find_if(adapters->begin(), adapters->end(),
                         [](const NetworkAdapter& a) { return a.ifType == kIfTypeLoopback; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->operStatus, OperStatus::Up);
  EXPECT_FALSE(lo->hardwareInterface);
  EXPECT_NE(lo->ifIndex, 0u);
  EXPECT_NE(lo->luid, 0u);
  EXPECT_FALSE(lo->adapterName.empty());
  ASSERT_FALSE(lo->unicastAddresses.empty());
  EXPECT_EQ(lo->unicastAddresses[0].address, "127.0.0.1");
  EXPECT_EQ(lo->unicastAddresses[0].onLinkPrefixLength, 8);
  EXPECT_TRUE(lo->gatewayAddresses.empty());
}

}  // namespace
}  // namespace velmora::platform
