// The subscription record's cases that need the simulation: another user's key
// and injected protection failures.

#include "config/subscription.h"

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "platform/sim/sim.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

using ::velmora::testing::ErrorIs;

namespace sim = platform::sim;
using test_files::ReadRawFile;

class RecordsSubInfoSimTest : public test_files::ConfigTest {};

TEST_F(RecordsSubInfoSimTest, UnprotectableUrlSurvivesAnUnchangedSave) {
  sim::SetUserForTest("alice");
  ASSERT_TRUE(SaveSubInfo({.title = "t", .url = "https://sub.example/x"}));
  sim::SetUserForTest("bob");
  SubInfo info = GetSubInfo();
  EXPECT_EQ(info.url, "");
  info.fetched = 5;
  ASSERT_TRUE(SaveSubInfo(info));
  sim::SetUserForTest("alice");
  EXPECT_EQ(GetSubInfo().url, "https://sub.example/x");
  EXPECT_EQ(GetSubInfo().fetched, 5);
}

TEST_F(RecordsSubInfoSimTest, ProtectionFailureWritesNothing) {
  sim::InjectFaultForTest("ProtectForCurrentUser", Error("no key store"));
  auto saved = SaveSubInfo({.url = "https://sub.example/x"});
  ASSERT_THAT(saved, ErrorIs("DPAPI protection failed: no key store"));
  EXPECT_EQ(ReadRawFile(kSubscriptionFile), "<missing>");
}

}  // namespace
}  // namespace velmora::config
