/*
 * Checks the switch to another server while the corporate VPN is kept, the restore and the
 * background recovery that follow it, and the start of sharing. The steps under test call into a
 * fake world that answers from fields the test sets and logs the calls in order, so most
 * expectations compare that log. The recovery runs on a task of its own and sleeps on a fake
 * clock. A test therefore waits for a sleeper before it advances the clock, and waits for the task
 * to end before it reads the final result. Work that needs the network-change mutex goes through
 * locked().
 */
#include "api/keep_corp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/keep_corp_test_util.h"
#include "common/clock.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/server.h"
#include "config/store.h"
#include "monitor/state.h"
#include "proxy/quic_block.h"
#include "session/network_change.h"
#include "session/share_runtime.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::velmora::testing::ErrorIs;

constexpr std::string_view kVpn = "Work VPN";

// The base fixture stores three profiles and installs world_ before each test, so 0 to 2 are the
// valid server indexes.
class KeepCorpTest : public keepcorptest::SwitchTest {
 protected:
  // A failed save marks the test as failed, but ASSERT_TRUE returns only from this helper, so the
  // calling test goes on.
  static void useCorp(std::string mode = "transition", int attempts = 3, int delay = 3) {
    ASSERT_TRUE(config::SaveCorp(config::Corp{.enabled = true,
                                              .vpn_name = std::string(kVpn),
                                              .reconnect_mode = std::move(mode),
                                              .reconnect_attempts = attempts,
                                              .reconnect_delay_seconds = delay}));
  }
  static void useSettings(bool tunMode, bool shareMode) {
    // Starts from the stored settings so that only the two modes change.
    config::AppSettings settings = config::GetAppSettings();
    settings.tun_mode = tunMode;
    settings.share_mode = shareMode;
    ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile, settings));
  }

  // Runs `step` holding the network-change mutex, as every caller does.
  template <class Step>
  static auto locked(Step step) {
    // The result is value-initialised before the step assigns it, so a step must return a value of
    // such a type. Work without a result returns a dummy 0.
    decltype(step()) out{};
    session::RunNetworkChange([&] { out = step(); });
    return out;
  }
  static Status switchTo(int index) {
    return locked([&] { return applyServerKeepingCorpLocked(index); });
  }

};

TEST_F(KeepCorpTest, SwitchWithTheVpnConnectedRestoresItAndSchedulesTheRecovery) {
  useCorp();
  clock::UseFakeForTest(1'700'000'000, false);  // the recovery waits for its pause
  // Read before the switch, so that the +1 below proves that exactly one recovery was scheduled.
  const uint64_t before = detail::corpTransitionGenerationForTest();

  // The first status call comes before the core is switched and decides that there is a VPN to
  // restore; the second belongs to the restore itself.
  ASSERT_OK(switchTo(1));

  // The restore (status, routes, plane, bridge), then the switch's own bridge
  // check on the ready plane; no dial, no bypass outside Smart PC mode.
  EXPECT_THAT(world_.history(),
              ElementsAre("status", "apply 1", "status", "routes", "plane", "bridge 10.8.0.2",
                          "plane", "bridge 10.8.0.2"));
  EXPECT_TRUE(monitor::corpDesiredConnected());
  EXPECT_EQ(monitor::monitorState().last_event, "");
  EXPECT_EQ(detail::corpTransitionGenerationForTest(), before + 1);
}

TEST_F(KeepCorpTest, SmartPcModePinsTheVpnServerBeforeTheCoreRestarts) {
  useCorp();
  useSettings(/*tunMode=*/true, false);
  clock::UseFakeForTest(1'700'000'000, false);
  ASSERT_OK(switchTo(0));
  const std::vector<std::string> calls = world_.history();
  // Stops here on a short log, since reading calls[1] or calls[2] past its end would be undefined.
  ASSERT_GE(calls.size(), 3u);
  // calls[0] is the status check, so the bypass falls between it and the core switch.
  EXPECT_EQ(calls[1], "bypass");
  EXPECT_EQ(calls[2], "apply 0");
}

TEST_F(KeepCorpTest, SwitchWithTheVpnDownStopsTheBridgeAndEndsThePendingRecovery) {
  useCorp();
  clock::UseFakeForTest(1'700'000'000, false);
  ASSERT_OK(switchTo(0));  // connected: a recovery now sleeps its first pause
  // The recovery must have reached its pause before the log is cleared and the status changed; the
  // frozen clock then keeps it from reading the world meanwhile.
  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  world_.clear();
  world_.status = "disconnected";

  ASSERT_OK(switchTo(2));
  detail::WaitSwitchTasksForTest();  // the recovery ended without its pause passing

  // A VPN that was already down before the switch is neither dialled nor given routes; the bridge
  // is just stopped. The first recovery adds no calls either.
  EXPECT_THAT(world_.history(), ElementsAre("status", "apply 2", "stop bridge"));
}

TEST_F(KeepCorpTest, AFailedSwitchLeavesTheVpnTheBridgeAndTheWantedStateAlone) {
  useCorp();
  // With this answer the faked switch also leaves the active index as it was.
  world_.applyResult = Fail("не удалось запустить выбранный сервер: порт занят");
  const uint64_t before = detail::corpTransitionGenerationForTest();

  EXPECT_THAT(switchTo(1), ErrorIs("не удалось запустить выбранный сервер: порт занят"));

  // The log ends at the failed apply, so no restore step ran and the bridge was not stopped.
  EXPECT_THAT(world_.history(), ElementsAre("status", "apply 1"));
  // Still unknown, because a failed switch must not record that the VPN is wanted.
  EXPECT_FALSE(monitor::monitorState().corp_desired_known);
  EXPECT_EQ(detail::corpTransitionGenerationForTest(), before);
}

TEST_F(KeepCorpTest, ReconnectModeOffReportsBothEventsInOrderAndDialsNothing) {
  useCorp("off");
  // The queue is used up first: the check before the switch gets "connected", the one after it
  // falls back to `status` and gets "disconnected".
  world_.statuses = {"connected"};  // before the switch; dropped after it
  world_.status = "disconnected";
  world_.plane = corp::PlaneState{.Message = "интерфейс VPN не найден"};
  world_.bridgeRunning = true;
  // The switch checks the plane only after the restore has reported.
  std::string eventAtPlaneCheck;
  // The second event overwrites the first in last_event, so the first has to be captured in
  // between. The hook runs under the world's mutex and therefore reads only the monitor state.
  world_.onCall = [&](std::string_view call) {
    if (call == "plane") eventAtPlaneCheck = monitor::monitorState().last_event;
  };
  const uint64_t before = detail::corpTransitionGenerationForTest();

  ASSERT_OK(switchTo(0));

  // The restore finds the VPN down, stops the bridge and does not dial. The switch's own plane
  // check then finds the plane not ready, so no bridge is started.
  EXPECT_THAT(world_.history(), ElementsAre("status", "apply 0", "status", "stop bridge", "plane"));
  EXPECT_EQ(eventAtPlaneCheck,
            "корпоративный VPN отключился во время изменения; автоматическое восстановление "
            "выключено");
  EXPECT_EQ(monitor::monitorState().last_event,
            "корпоративный VPN требует восстановления после смены сервера: интерфейс VPN не "
            "найден");
  EXPECT_EQ(detail::corpTransitionGenerationForTest(), before) << "no recovery was scheduled";
}

// One case of the corporate restore after a core change: what the world
// answers, the warning and whether the bridge ends stopped.
struct RestoreCase {
  std::string name;
  // Runs on a fresh world before it is installed, so each case states only what differs from the
  // defaults.
  std::function<void(keepcorptest::FakeCorpWorld&)> arrange;
  // Empty when the restore succeeds; otherwise the whole text, including the reason the failed
  // step gave.
  std::string warning;
  std::vector<std::string> calls;
};

// The cases fail one step further along each time: dial, wait, routes, plane, bridge. A failure
// ends the chain, so later steps are missing from the log, and the bridge is stopped unless
// starting it was the step that failed.
TEST_F(KeepCorpTest, RestoreAfterACoreChangeTellsWhatFailedAndStopsTheBridgeBut) {
  const std::vector<RestoreCase> cases = {
      {"still connected", [](auto&) {}, "",
       {"status", "routes", "plane", "bridge 10.8.0.2"}},
      {"redialled",
       [](auto& w) { w.status = "disconnected"; },
       "",
       {"status", "dial", "wait", "routes", "plane", "bridge 10.8.0.2"}},
      {"dial refused",
       [](auto& w) {
         // Being down at the check is what leads to a dial; without this line the case would go
         // straight to the routes.
         w.status = "disconnected";
         w.dial = corp::Outcome{.ok = false, .text = "ошибка 691"};
       },
       "корпоративный VPN сбросился при обновлении Velmora и не восстановился: ошибка 691",
       {"status", "dial", "stop bridge"}},
      {"dial unconfirmed",
       [](auto& w) {
         w.status = "disconnected";
         // The dial itself still reports success here. The awaited status decides, so the routes
         // are not tried.
         w.waited = "disconnected";
       },
       "корпоративный VPN сбросился при обновлении Velmora; Windows не подтвердила "
       "восстановление",
       {"status", "dial", "wait", "stop bridge"}},
      {"routes failed",
       [](auto& w) { w.routes = corp::Outcome{.ok = false, .text = "нет прав"}; },
       "корпоративный VPN подключён, но маршруты требуют проверки: нет прав",
       {"status", "routes", "stop bridge"}},
      {"plane not ready",
       [](auto& w) { w.plane = corp::PlaneState{.Message = "нет адреса"}; },
       "корпоративный VPN подключён, но Corp-канал не готов: нет адреса",
       {"status", "routes", "plane", "stop bridge"}},
      {"bridge failed: the bridge is left as it is",
       [](auto& w) { w.bridge = Fail("порт 22084 занят"); },
       "корпоративный VPN подключён, но локальный Corp-канал не запустился: порт 22084 занят",
       {"status", "routes", "plane", "bridge 10.8.0.2"}},
  };
  useCorp();
  // The mode saved by useCorp() is "transition", which lets the restore dial.
  const config::Corp settings = config::GetCorp();
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case keeps answers and calls from leaking into the next one. The installed
    // steps point at this object, so it has to live until the calls below are done.
    keepcorptest::FakeCorpWorld world;
    c.arrange(world);
    world.install();
    EXPECT_EQ(locked([&] { return restoreCorpAfterCoreChange(true, settings); }), c.warning);
    EXPECT_EQ(world.history(), c.calls);
  }
  // Not connected before, or no profile: nothing is asked.
  keepcorptest::FakeCorpWorld world;
  world.install();
  EXPECT_EQ(locked([&] { return restoreCorpAfterCoreChange(false, settings); }), "");
  config::Corp unnamed = settings;
  // Blanks alone count as no name, so the restore returns early even though the VPN is said to
  // have been connected.
  unnamed.vpn_name = "  ";
  EXPECT_EQ(locked([&] { return restoreCorpAfterCoreChange(true, unnamed); }), "");
  EXPECT_THAT(world.history(), IsEmpty());
}

TEST_F(KeepCorpTest, RecoveryOfAVpnThatStaysConnectedEndsAfterTwoChecksQuietly) {
  // With a pause of 3 seconds the checks fall at 3 and 6 seconds. Two connected answers are
  // enough, so the third allowed attempt is not used.
  useCorp("transition", /*attempts=*/3, /*delay=*/3);
  clock::UseFakeForTest(1'700'000'000, false);
  locked([] {
    scheduleCorpTransitionRecovery(config::GetCorp());
    return 0;
  });
  EXPECT_TRUE(monitor::corpDesiredConnected());
  for (int check = 1; check <= 2; ++check) {
    ASSERT_TRUE(clock::WaitForSleepersForTest(1));
    // Advances by exactly the configured delay, which releases one pause and not the next.
    clock::AdvanceFakeForTest(std::chrono::seconds(3));
    // Checked: the task has left that pause (a sleeper count taken before
    // would still include it).
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return world_.count("status") == check; },
                                              std::chrono::seconds(30)));
  }
  detail::WaitSwitchTasksForTest();  // ended by itself after the second check
  EXPECT_EQ(world_.count("status"), 2);
  EXPECT_EQ(world_.count("dial"), 0);
  EXPECT_EQ(monitor::monitorState().last_event, "");
}

TEST_F(KeepCorpTest, RecoveryEndsWhenTheGenerationChangesMidSleep) {
  useCorp();
  clock::UseFakeForTest(1'700'000'000, false);
  locked([] {
    scheduleCorpTransitionRecovery(config::GetCorp());
    return 0;
  });
  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  cancelCorpTransitionRecovery();
  detail::WaitSwitchTasksForTest();  // no time passed on the fake clock
  // An empty log also shows that the pause comes before the first status check.
  EXPECT_THAT(world_.history(), IsEmpty());
}

TEST_F(KeepCorpTest, RecoveryDialsADroppedVpnUnderTheMutexAndReportsEachAttempt) {
  useCorp("keepalive", /*attempts=*/2, /*delay=*/2);
  // Attempt 1: down at both checks, the dial fails unconfirmed with no text;
  // attempt 2: down, the dial works.
  world_.statuses = {"disconnected", "disconnected", "disconnected", "disconnected"};
  // A blank text counts as no text, so the event below carries the "not confirmed" wording
  // instead.
  world_.dial = corp::Outcome{.ok = false, .text = " "};
  world_.waited = "disconnected";
  bool dialledUnderTheMutex = true;
  world_.onCall = [&](std::string_view call) {
    // Combined with &=, so a single dial outside the mutex leaves the flag false for good.
    if (call == "dial") dialledUnderTheMutex &= session::NetworkChangeHeldForTest();
  };
  clock::UseFakeForTest(1'700'000'000, false);
  locked([] {
    scheduleCorpTransitionRecovery(config::GetCorp());
    return 0;
  });

  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  clock::AdvanceFakeForTest(std::chrono::seconds(2));
  // The event is set by the recovery task, so the test polls for it. "1/2" is the attempt number
  // over the configured number of attempts.
  ASSERT_TRUE(::velmora::testing::WaitUntil(
      [] {
        return monitor::monitorState().last_event ==
               "корпоративный VPN: попытка восстановления 1/2 не удалась: Windows не "
               "подтвердила подключение";
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(clock::WaitForSleepersForTest(1));  // the second pause
  {
    // The recovery task reads `dial` under this mutex from another thread, so the change needs the
    // lock as well.
    std::lock_guard lock(world_.mu);
    world_.dial = corp::Outcome{.ok = true, .text = "подключено"};
  }
  clock::AdvanceFakeForTest(std::chrono::seconds(2));
  detail::WaitSwitchTasksForTest();

  EXPECT_EQ(monitor::monitorState().last_event,
            "корпоративный VPN восстановлен после смены сетевого выхода");
  // One dial for each attempt, while the bridge is started once, after the dial that worked.
  EXPECT_EQ(world_.count("dial"), 2);
  EXPECT_EQ(world_.count("bridge 10.8.0.2"), 1);
#ifndef NDEBUG
  EXPECT_TRUE(dialledUnderTheMutex);
#endif
}

TEST_F(KeepCorpTest, RecoveryIsNotScheduledWithoutAProfileOrWithReconnectOff) {
  const uint64_t before = detail::corpTransitionGenerationForTest();
  // The upper case and the trailing blank show that the mode is compared without regard to either.
  config::Corp off{.vpn_name = std::string(kVpn), .reconnect_mode = "OFF "};
  scheduleCorpTransitionRecovery(off);
  scheduleCorpTransitionRecovery(config::Corp{.vpn_name = " "});
  EXPECT_EQ(detail::corpTransitionGenerationForTest(), before);
  // Neither call may record a wanted state, or the VPN would count as wanted with no recovery
  // behind it.
  EXPECT_FALSE(monitor::monitorState().corp_desired_known);
}

TEST_F(KeepCorpTest, RebuildUsesTheActiveServerOrTheFirstAndNothingWithoutProfiles) {
  ASSERT_TRUE(config::SetActiveIndex(2));
  ASSERT_OK(locked([] { return rebuildActiveFullKeepingCorpLocked(); }));
  // Index 7 lies outside the three profiles, so the rebuild falls back to index 0.
  ASSERT_TRUE(config::SetActiveIndex(7));
  ASSERT_OK(locked([] { return rebuildActiveFullKeepingCorpLocked(); }));
  // With no profiles left the rebuild still succeeds but adds nothing to the log, which is why
  // only two applies are expected.
  ASSERT_TRUE(config::SaveServers({}));
  ASSERT_OK(locked([] { return rebuildActiveFullKeepingCorpLocked(); }));
  // No corporate profile is saved in this test: the log has no status call, and the bridge is
  // stopped after each apply.
  EXPECT_THAT(world_.history(), ElementsAre("apply 2", "stop bridge", "apply 0", "stop bridge"));
}

// One case of starting the requested sharing: the stored settings, the world's answers, and the
// result, error and calls expected from them.
struct ShareCase {
  std::string name;
  bool shareMode = true;
  // The index stored as active; with three profiles, 5 stands for a missing server.
  int active = 1;
  std::function<void(keepcorptest::FakeCorpWorld&)> arrange;
  std::string error;          // "" for success
  std::string runtimeError;   // what the share runtime error is afterwards
  // Empty when neither the gateway nor the forwarder may be touched.
  std::vector<std::string> calls;
};

// Sharing that is off, or that starts, clears the runtime error. A stopped core or a missing
// server returns an error but keeps the old one, while a gateway or forwarder failure replaces it.
// A gateway started for a forwarder that then fails is stopped again.
TEST_F(KeepCorpTest, ShareRestoreStartsTheGatewayAndTheForwarderOrSaysWhy) {
  const std::vector<ShareCase> cases = {
      {"sharing off clears the error", false, 1, [](auto&) {}, "", "", {}},
      {"core stopped: the error stays", true, 1, [](auto& w) { w.core = "inactive"; },
       "основное подключение ещё не готово", "старая ошибка", {}},
      {"no active server", true, 5, [](auto&) {}, "нет активного сервера", "старая ошибка", {}},
      {"started", true, 1, [](auto&) {}, "", "", {"start gateway 1", "forwarder 22083"}},
      {"gateway already running", true, 1, [](auto& w) { w.gateway = true; }, "", "",
       {"forwarder 22083"}},
      {"gateway failed", true, 1, [](auto& w) { w.gatewayStart = Fail("порт 22083 занят"); },
       "не удалось запустить gateway: порт 22083 занят",
       "не удалось запустить gateway: порт 22083 занят", {"start gateway 1"}},
      {"forwarder failed without a message", true, 1,
       [](auto& w) { w.forwarder = gateway::Outcome{.ok = false}; },
       "не удалось запустить helper раздачи", "не удалось запустить helper раздачи",
       {"start gateway 1", "forwarder 22083", "stop gateway"}},
      {"forwarder failed", true, 1,
       [](auto& w) { w.forwarder = gateway::Outcome{.ok = false, .message = "Npcap не найден"}; },
       "Npcap не найден", "Npcap не найден",
       {"start gateway 1", "forwarder 22083", "stop gateway"}},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    useSettings(false, c.shareMode);
    ASSERT_TRUE(config::SetActiveIndex(c.active));
    // Seeded with an old error so that cleared, kept and replaced can be told apart afterwards.
    session::setShareRuntimeError("старая ошибка");
    keepcorptest::FakeCorpWorld world;
    c.arrange(world);
    world.install();
    const Status result = locked([] { return startRequestedShareLocked(); });
    if (c.error.empty()) {
      EXPECT_OK(result);
    } else {
      EXPECT_THAT(result, ErrorIs(c.error));
    }
    EXPECT_EQ(session::getShareRuntimeError(), c.runtimeError);
    EXPECT_EQ(world.history(), c.calls);
  }
}

#ifndef NDEBUG
TEST_F(KeepCorpTest, LockedStepsStopACallerWithoutTheNetworkChangeMutex) {
  // This style runs the test binary anew for each death check instead of going on in a plain fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)applyServerKeepingCorpLocked(0), "network-change mutex");
  EXPECT_DEATH((void)startRequestedShareLocked(), "network-change mutex");
  // With `false` the restore has nothing to do, yet it must still stop the caller, so the mutex is
  // checked before the early return.
  EXPECT_DEATH((void)restoreCorpAfterCoreChange(false, config::Corp{}), "network-change mutex");
}
#endif

}  // namespace
}  // namespace velmora::api
