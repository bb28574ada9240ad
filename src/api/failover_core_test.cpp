// The monitor's failover end to end on the stand-in core, with the product's
// runners installed: the primary's upstream SOCKS server stops answering, three
// failed checks start a failover run, and the corp-keeping switch moves the
// core to the pool's second server. It binds the fixed loopback ports, hence
// the CorePorts suite.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/keep_corp.h"
#include "common/http_client.h"
#include "config/active.h"
#include "config/failover.h"
#include "config/ports.h"
#include "config/server.h"
#include "monitor/failover.h"
#include "monitor/monitor.h"
#include "monitor/state.h"
#include "platform/sim/standins.h"
#include "session/network_change.h"
#include "testing/https_server.h"
#include "testing/status_matchers.h"
#include "testing/test_proxy.h"
#include "testing/tls_ca.h"
#include "xray/assets.h"
#include "xray/supervisor.h"
#include "xray/traffic.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// Both test profiles differ only in name and port; the fixed loopback address makes the core's
// upstream one of the fixture's own TestProxy servers.
config::Server socksProfile(std::string name, int port) {
  config::Server s;
  s.name = std::move(name);
  s.protocol = "socks";
  s.address = "127.0.0.1";
  s.port = port;
  return s;
}

// Everything the core talks to runs on this machine: check_ serves the connectivity and
// exit-address URLs over HTTPS, and the two SOCKS servers play the upstreams, so stopping one of
// them is the only outage the test creates.
class CorePortsFailoverTest : public apitest::EndpointTest {
 protected:
  void SetUp() override {
    apitest::EndpointTest::SetUp();
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    ASSERT_TRUE(xray::ExtractAssets());
    auto tls = velmora::testing::MakeTestTls();
    ASSERT_TRUE(tls);
    tls_ = *tls;
    // The check server's certificate comes from the test's own authority, so the HTTP client has
    // to know that authority before the first fetch.
    http::SetExtraCAForTest(tls_.caCertPem);
    check_ = std::make_unique<velmora::testing::TestServer>(tls_);
    check_->Handle("GET", "/generate_204",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    check_->Handle("GET", "/ip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("198.51.100.77\n", "text/plain");
    });
    ASSERT_TRUE(check_->Start());
    // Both connectivity URLs name the same endpoint, which answers 204, so a failed check points
    // at the path through the proxy and not at the target.
    xray::SetConnectivityURLsForTest(check_->BaseUrl() + "/generate_204",
                                     check_->BaseUrl() + "/generate_204");
    xray::SetExitIPURLForTest(check_->BaseUrl() + "/ip");
    ASSERT_TRUE(primary_.Start());
    ASSERT_TRUE(reserve_.Start());
    monitor::SetNetworkChangeRunner(session::RunNetworkChange);
    monitor::SetFailoverSwitchRunner(ApplyServerKeepingCorpInNetworkChange);
  }
  void TearDown() override {
    // The monitor stops first, while the core and the overrides it works with are still in place;
    // the overrides are process-wide and are cleared so that later tests don't inherit them.
    monitor::Stop();
    detail::ResetKeepCorpForTest();
    (void)xray::Stop();
    xray::SetConnectivityURLsForTest("", "");
    xray::SetExitIPURLForTest("");
    http::SetExtraCAForTest("");
    apitest::EndpointTest::TearDown();
  }

  // The exit-address service asked through the primary instance's SOCKS port.
  Result<http::Response> fetchThroughCore() {
    // The explicit proxy sends the request into the core's primary port and on to the active
    // server, which is what makes the Connections() counts meaningful. With socks5h the proxy side
    // resolves host names.
    http::Session session;
    http::Request request;
    request.url = check_->BaseUrl() + "/ip";
    request.proxy = "socks5h://127.0.0.1:" + std::to_string(config::kPrimarySocksPort);
    request.timeout = 20s;
    return session.Fetch(request);
  }

  velmora::testing::TestTls tls_;
  std::unique_ptr<velmora::testing::TestServer> check_;
  velmora::testing::TestProxy primary_{velmora::testing::TestProxy::Kind::kSocks5};
  velmora::testing::TestProxy reserve_{velmora::testing::TestProxy::Kind::kSocks5};
};

TEST_F(CorePortsFailoverTest, DeadUpstreamFailsOverToThePoolsSecondServer) {
  // Positions in this list are the indexes used below: 0 is Primary, 1 is Reserve, both in the
  // pool and in GetActiveIndex.
  ASSERT_OK(config::SaveServers(
      {socksProfile("Primary", primary_.Port()), socksProfile("Reserve", reserve_.Port())}));
  ASSERT_OK(config::SaveSwitchPool({0, 1}));
  ASSERT_OK(config::SaveFailover({.enabled = true,
                                  .failure_threshold = 3,
                                  .cooldown_seconds = 300,
                                  .probe_candidates = 1}));
  // Starting from a failure means a change that was never run can't pass as a successful
  // connection.
  Status connected = Fail("not run");
  monitor::runNetworkChange([&] { connected = monitor::switchServer(0); });
  ASSERT_OK(connected);
  // This successful fetch is the baseline: it shows the path works through the primary, so the
  // failure after Stop() comes from the dead upstream.
  ASSERT_OK(fetchThroughCore());
  EXPECT_GE(primary_.Connections(), 1);

  // The primary's upstream stops answering; the last good exit address is no
  // longer believed.
  primary_.Stop();
  xray::resetExternalIPCache();
  EXPECT_FALSE(fetchThroughCore());

  // The ticks are driven by hand, so the counter is exact: 1, 2, then 3, which reaches
  // failure_threshold.
  for (int i = 1; i <= 3; ++i) {
    monitor::detail::safeTick();
    EXPECT_EQ(monitor::monitorState().bypass_fails, i);
  }
  // The switch finishes in a task of the monitor; reading the state before that task ends could
  // show the run half done.
  monitor::detail::WaitForTasksForTest();

  // One copy of the state serves all the checks on it, so they describe the same moment.
  const monitor::MonitorState s = monitor::monitorState();
  EXPECT_TRUE(s.last_event.starts_with(std::string(monitor::kFailoverSwitchedPrefix) + "Reserve · "))
      << s.last_event;
  EXPECT_EQ(s.last_failover_from, "Primary");
  EXPECT_EQ(s.last_failover_to, "Reserve");
  EXPECT_EQ(s.bypass_fails, 0);
  EXPECT_FALSE(s.failover_running);
  EXPECT_EQ(config::GetActiveIndex(), 1);
  EXPECT_EQ(xray::CoreStatus(), "active");

  // Traffic flows again, through the reserve server.
  const int before = reserve_.Connections();
  // The reserve may already have been contacted during the failover, so the count must grow past
  // `before`, not merely be above zero.
  auto answer = fetchThroughCore();
  ASSERT_OK(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_GT(reserve_.Connections(), before);
  monitor::detail::safeTick();
  EXPECT_EQ(monitor::monitorState().bypass_ok, true);
}

}  // namespace
}  // namespace velmora::api
