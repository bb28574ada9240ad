#pragma once

// Test fixture of the endpoints that run core instances: the endpoint fixture
// plus the Windows tool stand-ins and the carried files, two SOCKS profiles the
// stand-in core starts from (192.0.2.1 and 192.0.2.2, the first active), and a
// home LAN at 192.168.1.20/24 for device sharing. Every instance and the
// forwarder are stopped when the test ends. The tests bind the fixed loopback
// ports, so their suites are named CorePorts...

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/api_test_util.h"
#include "api/keep_corp.h"
#include "config/active.h"
#include "config/server.h"
#include "gateway/forwarder.h"
#include "gateway/lan.h"
#include "platform/network_adapters.h"
#include "platform/sim/sim.h"
#include "platform/sim/standins.h"
#include "routes/routing.h"
#include "session/apply.h"
#include "xray/assets.h"
#include "xray/supervisor.h"

namespace velmora::api::apitest {

class CoreEndpointTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    ASSERT_TRUE(xray::ExtractAssets());
    std::vector<config::Server> servers;
    for (int i = 1; i <= 2; ++i) {
      config::Server server;
      server.name = fmt::format("server {}", i);
      server.address = fmt::format("192.0.2.{}", i);
      server.port = 1080;
      server.protocol = "socks";
      servers.push_back(server);
    }
    ASSERT_TRUE(config::SaveServers(servers));
    ASSERT_TRUE(config::SetActiveIndex(0));

    platform::sim::SetAdaptersForTest(
        {platform::sim::HomeLanAdapterForTest("192.168.1.20", 24, "192.168.1.1")});
    gateway::ResetCacheForTest();
  }
  void TearDown() override {
    platform::sim::ClearFaultsForTest();
    detail::ResetKeepCorpForTest();
    gateway::Disable();
    (void)xray::Stop();
    platform::sim::UseRealAdaptersForTest();
    gateway::ResetCacheForTest();
    EndpointTest::TearDown();
  }

  // The connection as /api/toggle leaves it: the primary instance for the
  // active server.
  static void connect() { ASSERT_TRUE(session::Apply(config::GetActiveIndex(), routes::EffectiveRouting())); }
};

}  // namespace velmora::api::apitest
