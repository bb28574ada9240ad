#include "platform/services.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::IsOkAndHolds;

TEST(WinServices, TellsInstalledServicesByNameIgnoringCase) {
  using namespace std::string_literals;
  // The RPC service is there on every Windows (and under wine).
  EXPECT_THAT(ServiceInstalled("RpcSs"), IsOkAndHolds(true));
  EXPECT_THAT(ServiceInstalled("rpcss"), IsOkAndHolds(true));
  EXPECT_THAT(ServiceInstalled("velmora-no-such-service"), IsOkAndHolds(false));
  EXPECT_THAT(ServiceInstalled(""), IsOkAndHolds(false));
  // Cut at the NUL, the name would be the RPC service's.
  EXPECT_THAT(ServiceInstalled("RpcSs\0x"s), IsOkAndHolds(false));
}

}  // namespace
}  // namespace velmora::platform
