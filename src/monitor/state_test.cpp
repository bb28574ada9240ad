/*
 * Tests the state record and the runner slots through their public functions, with no monitor loop
 * running. The record and slots are global to the process, so the fixture resets them around each
 * test. The first tests write fields and read them back through Snapshot() or monitorState(); the
 * later ones install runners, call through them and remove them again, the last with a second
 * thread held inside a step.
 */
#include "monitor/state.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/latch.h"

namespace velmora::monitor {
namespace {

// Resetting after the test matters as much as before it: some runners capture locals of the test
// body by reference, and a runner left installed would refer to variables that no longer exist.
class MonitorStateTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetMonitorStateForTest(); }
  void TearDown() override { detail::ResetMonitorStateForTest(); }
};

std::vector<std::string> keysOf(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(MonitorStateTest, SnapshotBeforeTheFirstCheck) {
  const json::Value snapshot = Snapshot();
  // The expected keys are in alphabetical order, not in the order Snapshot() writes them, so this
  // relies on items() walking the object by key. A new snapshot field must be added here at its
  // sorted place.
  EXPECT_EQ(keysOf(snapshot),
            (std::vector<std::string>{
                "bypass_fails", "bypass_ok", "bypass_paused", "corp_desired", "corp_next_retry",
                "corp_ok", "corp_reconnect_attempt", "corp_recovery_running",
                "failover_cooldown_until", "failover_running", "last_check", "last_event",
                "last_failover_at", "last_failover_from", "last_failover_to"}));
  EXPECT_TRUE(snapshot["bypass_ok"].is_null());
  EXPECT_TRUE(snapshot["corp_ok"].is_null());
  for (const char* key : {"bypass_fails", "corp_next_retry", "corp_reconnect_attempt",
                          "failover_cooldown_until", "last_check", "last_failover_at"}) {
    // The key is streamed into the message because a failure inside the loop would not otherwise
    // tell which field was wrong.
    EXPECT_EQ(snapshot[key], 0) << key;
  }
  for (const char* key :
       {"bypass_paused", "corp_desired", "corp_recovery_running", "failover_running"}) {
    EXPECT_EQ(snapshot[key], false) << key;
  }
  EXPECT_EQ(snapshot["last_event"], "");
}

TEST_F(MonitorStateTest, SnapshotShowsWhatTheChecksRecorded) {
  updateMonitorState([](MonitorState& s) {
    s.bypass_ok = false;
    s.corp_ok = true;
    s.bypass_fails = 2;
    s.failover_cooldown_until = 1'700'000'300;
    s.last_failover_at = 1'700'000'000;
    s.last_failover_from = "DE | Frankfurt";
    s.last_failover_to = "NL | Amsterdam";
    s.last_check = 1'700'000'100;
  });
  const json::Value snapshot = Snapshot();
  // A recorded false must come out as false, not as the null that stands for a check not yet made.
  EXPECT_EQ(snapshot["bypass_ok"], false);
  EXPECT_EQ(snapshot["corp_ok"], true);
  EXPECT_EQ(snapshot["bypass_fails"], 2);
  EXPECT_EQ(snapshot["failover_cooldown_until"], 1'700'000'300);
  EXPECT_EQ(snapshot["last_failover_to"], "NL | Amsterdam");
  EXPECT_EQ(snapshot["last_check"], 1'700'000'100);
  // This flag stays internal: it only lets corpDesiredConnected() tell a set value from the
  // default.
  EXPECT_FALSE(snapshot.contains("corp_desired_known"));
}

TEST_F(MonitorStateTest, EventsReplaceEachOther) {
  setEvent("прокси не отвечает");
  ReportEvent("переключено на резервный сервер");
  EXPECT_EQ(Snapshot()["last_event"], "переключено на резервный сервер");
}

TEST_F(MonitorStateTest, WantedCorporateState) {
  EXPECT_FALSE(corpDesiredConnected());
  // The known flag is checked as well, since corpDesiredConnected() returns false both for an
  // unset state and for one set to false.
  EXPECT_FALSE(monitorState().corp_desired_known);

  SetCorpDesiredConnected(true);
  // Imitates a reconnect series in progress, so that the clearing below has nonzero values to
  // remove.
  updateMonitorState([](MonitorState& s) {
    s.corp_reconnect_attempt = 2;
    s.corp_next_retry = 1'700'000'030;
    s.corp_recovery_running = true;
  });
  EXPECT_TRUE(corpDesiredConnected());
  EXPECT_EQ(Snapshot()["corp_desired"], true);

  // Not wanted any more: the series' progress is cleared at once; the series
  // itself ends at its next check.
  SetCorpDesiredConnected(false);
  const MonitorState after = monitorState();
  EXPECT_FALSE(corpDesiredConnected());
  EXPECT_TRUE(after.corp_desired_known);
  EXPECT_EQ(after.corp_reconnect_attempt, 0);
  EXPECT_EQ(after.corp_next_retry, 0);
  // Only the attempt and the retry time are reset; the running flag is left alone by
  // SetCorpDesiredConnected().
  EXPECT_TRUE(after.corp_recovery_running);
  EXPECT_FALSE(IsBypassPaused());
}

TEST_F(MonitorStateTest, RunnerDefaults) {
  auto failed = switchServer(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "переключатель серверов не инициализирован");

  std::thread::id ranOn;
  runNetworkChange([&] { ranOn = std::this_thread::get_id(); });
  // Equal ids show that the default ran the step on the calling thread, and before returning,
  // since ranOn is already set.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(MonitorStateTest, InstalledRunnersAndTheirRemoval) {
  int wrapped = 0;
  SetNetworkChangeRunner([&](const NetworkStep& step) {
    ++wrapped;
    step();
  });
  std::vector<int> switched;
  SetFailoverSwitchRunner([&](int index) -> Status {
    switched.push_back(index);
    // Index 1 is refused and others succeed, so both results can be seen passing through
    // switchServer() unchanged.
    return index == 1 ? Fail("недоступен") : Ok();
  });

  bool ran = false;
  runNetworkChange([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(wrapped, 1);
  EXPECT_TRUE(switchServer(2));
  auto refused = switchServer(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "недоступен");
  // The refused index is recorded too: the runner was called for it, and the error came from the
  // runner, not from the default.
  EXPECT_EQ(switched, (std::vector<int>{2, 1}));

  // Installing none restores the defaults.
  SetNetworkChangeRunner(nullptr);
  SetFailoverSwitchRunner(nullptr);
  runNetworkChange([] {});
  // Still 1 after a second step, so the removed runner was not called again.
  EXPECT_EQ(wrapped, 1);
  EXPECT_FALSE(switchServer(2));
  EXPECT_EQ(switched.size(), 2u);
}

TEST_F(MonitorStateTest, InstallingARunnerDoesNotWaitForAStepUnderWay) {
  ::velmora::testing::Latch inside(1);
  ::velmora::testing::Latch release(1);
  SetNetworkChangeRunner([](const NetworkStep& step) { step(); });
  // The step blocks on a thread of its own, leaving this thread free to change the slots
  // meanwhile.
  std::thread step([&] {
    runNetworkChange([&] {
      inside.count_down();
      release.wait();
    });
  });
  // Without this wait the slots could be changed before the step had begun, and the test would
  // prove nothing.
  inside.wait();
  // Both slots change while the step still runs; the step would hold them up
  // if a runner were called under its slot's lock.
  SetNetworkChangeRunner(nullptr);
  SetFailoverSwitchRunner([](int) { return Ok(); });
  EXPECT_TRUE(switchServer(0));
  // The step can end only from here on. If installing a runner waited for it, this line would
  // never be reached and the test would hang instead of failing an expectation.
  release.count_down();
  step.join();
}

}  // namespace
}  // namespace velmora::monitor
