#include "platform/ras.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "platform/network_adapters.h"
#include "platform/win/win_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::IsOkAndHolds;

TEST(WinRas, InterfaceLuidsGiveTheAdaptersIndexAndAlias) {
  auto adapters = ListNetworkAdapters();
  ASSERT_OK(adapters);
  auto lo = std::find_if(adapters->begin(), adapters->end(),
                         [](const NetworkAdapter& a) { return a.ifType == kIfTypeLoopback; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_THAT(ConvertInterfaceLuidToIndex(lo->luid), IsOkAndHolds(lo->ifIndex));
  EXPECT_THAT(ConvertInterfaceLuidToAlias(lo->luid), IsOkAndHolds(lo->friendlyName));
  // No interface has this LUID (an unused type number); the code is the system's.
  const uint64_t none = 0xffffULL << 48;
  auto missing = ConvertInterfaceLuidToIndex(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code().category(), std::system_category());
  EXPECT_FALSE(ConvertInterfaceLuidToAlias(none));
}

// A machine without VPN connections: no active connection, a phone book that
// is not there cannot be opened, and an ended connection has no counters.
TEST(WinRas, EnumeratesConnectionsAndRefusesWhatIsNotThere) {
  if (win::RunningUnderWine()) {
    GTEST_SKIP() << "wine's Remote Access Service is stubs: no phone books, connections or "
                    "statistics to ask";
  }
  EXPECT_THAT(RasEnumConnections(32), IsOkAndHolds(::testing::IsEmpty()));
  auto book = RasEnumEntries("C:\\nowhere\\rasphone.pbk");
  EXPECT_FALSE(book);
  auto stats = RasGetConnectionStatistics(0x1234);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().code().category(), std::system_category());
  EXPECT_OK(RasEnumEntries(std::nullopt));
}

}  // namespace
}  // namespace velmora::platform
