// The monitor when the system refuses to start a thread for its failover run
// or its corporate reconnect series.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/active.h"
#include "config/corp.h"
#include "config/failover.h"
#include "config/monitor_settings.h"
#include "config/server.h"
#include "monitor/failover.h"
#include "monitor/monitor.h"
#include "monitor/monitor_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::monitor {
namespace {

using namespace std::chrono_literals;

class MonitorTaskStartTest : public testsupport::MonitorFixture {
 protected:
  void TearDown() override {
    detail::SetTaskStartFailsForTest(false);
    MonitorFixture::TearDown();
  }
  // One check with its tasks run to their end, 20 seconds after the last.
  void check() {
    detail::safeTick();
    detail::WaitForTasksForTest();
    clock::AdvanceFakeForTest(20s);
  }
};

TEST_F(MonitorTaskStartTest, AFailoverRunThatCannotStartLeavesNoRunningMark) {
  ASSERT_OK(config::SaveJSON(config::kMonitorFile, config::MonitorSettings{.enabled = false}));
  ASSERT_OK(config::SaveFailover({.enabled = true, .failure_threshold = 2}));
  ASSERT_OK(config::SaveServers(profiles(2)));
  ASSERT_OK(config::SetActiveIndex(0));
  detail::SetTaskStartFailsForTest(true);
  check();
  check();  // the threshold: a run is due, and its thread is refused
  EXPECT_FALSE(monitorState().failover_running);
  EXPECT_TRUE(events().empty());

  // After the idle cooldown the next failing check starts a run.
  detail::SetTaskStartFailsForTest(false);
  clock::AdvanceFakeForTest(60s);
  check();
  EXPECT_EQ(events(), std::vector<std::string>{std::string(kFailoverNoPool)});
  EXPECT_FALSE(monitorState().failover_running);
}

TEST_F(MonitorTaskStartTest, AReconnectSeriesThatCannotStartLeavesNoRunningMark) {
  clock::UseFakeForTest(testsupport::kNow, true);  // the series runs through its waits at once
  config::Corp corp;
  corp.enabled = true;
  corp.vpn_name = "Office";
  corp.auto_connect = true;
  corp.reconnect_mode = "keepalive";
  corp.reconnect_attempts = 1;
  ASSERT_OK(config::SaveCorp(corp));
  detail::SetTaskStartFailsForTest(true);
  check();
  EXPECT_FALSE(monitorState().corp_recovery_running);
  EXPECT_EQ(dials(), 0);

  // The next check starts the series.
  detail::SetTaskStartFailsForTest(false);
  check();
  EXPECT_EQ(dials(), 1);
  EXPECT_FALSE(monitorState().corp_recovery_running);
}

}  // namespace
}  // namespace velmora::monitor
