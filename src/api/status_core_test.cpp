// /api/status and /api/traffic with core instances of the stand-in core. They
// bind the fixed loopback ports, hence the CorePorts suite.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "config/ports.h"
#include "platform/sim/sim.h"
#include "platform/sim/standins.h"
#include "testing/latch.h"
#include "testing/wait.h"
#include "xray/assets.h"
#include "xray/core_test_util.h"
#include "xray/supervisor.h"

namespace velmora::api {
namespace {

using ::velmora::testing::WaitUntil;
using namespace std::chrono_literals;

class CorePortsStatusTest : public apitest::EndpointTest {
 protected:
  void SetUp() override {
    apitest::EndpointTest::SetUp();
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    ASSERT_TRUE(xray::ExtractAssets());
  }
  void TearDown() override {
    platform::sim::ClearFaultsForTest();
    (void)xray::Stop();
    apitest::EndpointTest::TearDown();
  }
};

TEST_F(CorePortsStatusTest, StatusAnswersWhileAGatewayStartHoldsItsSlot) {
  // The gateway start is held inside its slot mutex, at the process start.
  ::velmora::testing::Latch starting(1);
  ::velmora::testing::Latch release(1);
  platform::sim::InjectHookForTest("Process::Start", [&] {
    starting.count_down();
    release.wait();
  });
  platform::sim::InjectFaultForTest("Process::Start", Error("held start"));
  const std::string document = xray::coretest::CoreFixture::socksDocument(
      "xray-gateway-config.json", config::kGatewaySocksPort);
  std::thread gatewayStart([&] { EXPECT_FALSE(xray::startGatewayFromConfig(document)); });
  starting.wait();

  std::atomic<bool> answered{false};
  json::Value status;
  std::thread poll([&] {
    status = callJSON("/api/status");
    answered = true;
  });
  const bool answeredWhileHeld = WaitUntil([&] { return answered.load(); }, 30s);
  release.count_down();
  gatewayStart.join();
  poll.join();

  EXPECT_TRUE(answeredWhileHeld);
  EXPECT_EQ(status["service"], "inactive");
  EXPECT_EQ(status["share_active"], false);
  EXPECT_FALSE(xray::GatewayRunning());
}

TEST_F(CorePortsStatusTest, TrafficAndStatusWithTheCoreRunning) {
  ASSERT_TRUE(xray::Start(
      xray::coretest::CoreFixture::socksDocument("xray-config.json", config::kPrimarySocksPort)));
  EXPECT_EQ(callJSON("/api/status")["service"], "active");
  EXPECT_EQ(callJSON("/api/status")["xray_found"], true);

  const json::Value traffic = callJSON("/api/traffic");
  EXPECT_EQ(keysOf(traffic),
            (std::vector<std::string>{"direct", "downlink", "ready", "server", "uplink"}));
  EXPECT_EQ(keysOf(traffic["server"]), (std::vector<std::string>{"downlink", "uplink"}));
  EXPECT_EQ(traffic["uplink"].get<int64_t>(), traffic["server"]["uplink"].get<int64_t>() +
                                                  traffic["direct"]["uplink"].get<int64_t>());
}

}  // namespace
}  // namespace velmora::api
