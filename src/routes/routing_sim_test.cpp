// The routing choice's cases that need the simulation's injected failures.

#include "routes/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "platform/sim/sim.h"
#include "testing/status_matchers.h"

namespace velmora::routes {
namespace {

using ::velmora::testing::ErrorIs;

class RoutingSimTest : public config::test_files::ConfigTest {};

TEST_F(RoutingSimTest, SaveReportsTheStoreErrorAndKeepsTheStoredChoice) {
  ASSERT_TRUE(SaveRoutingSimple({"de", "ru"}, true));
  platform::sim::InjectFaultForTest("ReplaceFile", Error("disk full"));
  auto failed = SaveRoutingSimple({"us"}, true);
  ASSERT_THAT(failed, ErrorIs(::testing::HasSubstr("disk full")));
  platform::sim::ClearFaultsForTest();
  EXPECT_EQ(LoadRoutingSimple().countries, (std::vector<std::string>{"ru", "de"}));
}

}  // namespace
}  // namespace velmora::routes
