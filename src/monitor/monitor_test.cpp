#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/failover.h"
#include "config/monitor_settings.h"
#include "monitor/failover.h"
#include "monitor/monitor_test_util.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::monitor {
namespace {

using namespace std::chrono_literals;
using testsupport::kNow;

class MonitorTest : public testsupport::MonitorFixture {
 protected:
  static void saveMonitor(bool enabled) {
    ASSERT_OK(config::SaveJSON(config::kMonitorFile, config::MonitorSettings{.enabled = enabled}));
  }
  static void saveModes(bool tun, bool share) {
    config::AppSettings app = config::GetAppSettings();
    app.tun_mode = tun;
    app.share_mode = share;
    ASSERT_OK(config::SaveJSON(config::kAppSettingsFile, app));
  }
  static void saveCorp(bool autoConnect, std::string mode, int attempts = 2, int delay = 5) {
    config::Corp c;
    c.vpn_name = "Office";
    c.auto_connect = autoConnect;
    c.reconnect_mode = std::move(mode);
    c.reconnect_attempts = attempts;
    c.reconnect_delay_seconds = delay;
    c.subnets = {"10.20.0.0/16"};
    ASSERT_OK(config::SaveCorp(c));
  }
  // One check as the loop makes it, 20 seconds after the previous one, with
  // the tasks it started run to their end.
  void check() {
    detail::safeTick();
    detail::WaitForTasksForTest();
    clock::AdvanceFakeForTest(20s);
  }
};

// The exit-check table: each check gets the exit answer of its letter ('i'
// exit address known, 'p' only the connectivity check passes, 'f' dead).
struct ExitRow {
  const char* name;
  bool monitorOn;
  bool failoverOn;
  int threshold;
  bool tun;
  bool share;
  bool coreActive;
  const char* exits;
  int failsAfter;
  std::vector<int> switchesWanted;  // indexes the runner switched to
  // The event of each check, "" where it posted none.
  std::vector<std::string> eventsPerCheck;
  int failoverRuns = 0;
  int failsBefore = 0;  // the count left by earlier checks
};

const std::string kRe(kEventReconnect);
const std::string kWait(kEventWaitThreshold);
const std::string kNoPool(kFailoverNoPool);

const ExitRow kExitRows[] = {
    {"ThirdFailureReappliesOnce", true, false, 3, false, false, true, "fffffif", 1, {1},
     {"", "", kRe, "", "", "", ""}},
    {"PassingCheckResetsTheCount", true, false, 3, false, false, true, "ffpfff", 3, {1},
     {"", "", "", "", "", kRe}},
    {"SmartPCWaitsForTheThreshold", true, false, 3, true, false, true, "fff", 3, {},
     {kWait, kWait, kWait}},
    {"SharingWaitsForTheThreshold", true, false, 3, false, true, true, "fff", 3, {},
     {kWait, kWait, kWait}},
    {"ThresholdTwoStartsFailoverNotReapply", true, true, 2, false, false, true, "fff", 3, {},
     {"", kNoPool, ""}, 1},
    {"FailoverAgainAfterItsCooldown", false, true, 3, false, false, true, "ffffff", 6, {},
     {"", "", kNoPool, "", "", kNoPool}, 2},
    {"HighThresholdStillReappliesAtThree", true, true, 5, false, false, true, "ffff", 4, {1},
     {"", "", kRe, ""}},
    {"FailoverOnlyBelowThresholdDoesNothing", false, true, 4, false, false, true, "fff", 3, {},
     {"", "", ""}},
    {"NothingEnabledChecksNothing", false, false, 3, false, false, true, "fff", 0, {},
     {"", "", ""}},
    {"InactiveCoreKeepsTheCount", true, true, 2, false, false, false, "fff", 2, {},
     {"", "", ""}, 0, 2},
};

class MonitorExitTable : public MonitorTest, public ::testing::WithParamInterface<ExitRow> {};

TEST_P(MonitorExitTable, CountsReactsAndPosts) {
  const ExitRow& row = GetParam();
  saveMonitor(row.monitorOn);
  ASSERT_OK(config::SaveFailover({.enabled = row.failoverOn, .failure_threshold = row.threshold}));
  saveModes(row.tun, row.share);
  ASSERT_OK(config::SaveServers(profiles(2)));
  ASSERT_OK(config::SetActiveIndex(1));
  world([&](testsupport::World& w) { w.core = row.coreActive ? "active" : "inactive"; });
  if (row.failsBefore > 0) {
    updateMonitorState([&](MonitorState& s) {
      s.bypass_fails = row.failsBefore;
      s.bypass_ok = false;
    });
  }

  std::vector<std::string> perCheck;
  int runs = 0;
  for (const char* exit = row.exits; *exit; ++exit) {
    world([&](testsupport::World& w) { w.exit = *exit; });
    clearEvents();
    const int64_t cooldownBefore = monitorState().failover_cooldown_until;
    check();
    const std::vector<std::string> posted = events();
    EXPECT_LE(posted.size(), 1u) << "check " << perCheck.size() + 1;
    perCheck.push_back(posted.empty() ? "" : posted.back());
    if (monitorState().failover_cooldown_until != cooldownBefore) ++runs;
  }
  const MonitorState s = monitorState();
  EXPECT_EQ(s.bypass_fails, row.failsAfter);
  EXPECT_EQ(switches(), row.switchesWanted);
  EXPECT_EQ(perCheck, row.eventsPerCheck);
  EXPECT_EQ(runs, row.failoverRuns);
  EXPECT_FALSE(s.failover_running);
  if (row.coreActive && (row.monitorOn || row.failoverOn)) {
    EXPECT_EQ(s.bypass_ok, std::string(row.exits).back() != 'f');
  } else if (row.failsBefore > 0) {
    EXPECT_EQ(s.bypass_ok, false);  // kept from before
  } else {
    EXPECT_FALSE(s.bypass_ok.has_value());
  }
  // Every check recorded its start, even one that had nothing to check.
  EXPECT_EQ(s.last_check, kNow + 20 * (static_cast<int64_t>(perCheck.size()) - 1));
}

INSTANTIATE_TEST_SUITE_P(Rows, MonitorExitTable, ::testing::ValuesIn(kExitRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, ReconnectStepChecksTheCoreAgainInsideTheRunner) {
  ASSERT_OK(config::SaveServers(profiles(2)));
  ASSERT_OK(config::SetActiveIndex(0));
  // The connection is switched off while the third check waits for the mutex.
  beforeStep_ = [this] { world([](testsupport::World& w) { w.core = "inactive"; }); };
  for (int i = 0; i < 3; ++i) check();
  EXPECT_EQ(networkSteps(), 1);
  EXPECT_TRUE(switches().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(MonitorTest, ThrowingDependencyIsLoggedAndTheLoopGoesOn) {
  std::mutex logMu;
  std::vector<std::string> lines;
  struct SinkReset {
    ~SinkReset() { log::SetSinkForTest({}); }
  } sinkReset;
  log::SetSinkForTest([&](std::string_view line) {
    std::lock_guard lock(logMu);
    lines.emplace_back(line);
  });
  auto throwing = detail::RealOutside();
  throwing.coreStatus = []() -> std::string { throw std::runtime_error("status read broke"); };
  detail::SetOutsideForTest(throwing);
  auto logged = [&] {
    std::lock_guard lock(logMu);
    int n = 0;
    for (const auto& line : lines) {
      n += line.find("monitor tick panic recovered: status read broke") != std::string::npos;
    }
    return n;
  };

  Start();
  Start();  // a second start while the loop runs does nothing
  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  clock::AdvanceFakeForTest(14s);
  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  EXPECT_EQ(monitorState().last_check, 0);  // the first check comes after 15 s
  clock::AdvanceFakeForTest(1s);
  ASSERT_TRUE(testing::WaitUntil([&] { return logged() == 1; }, 30s));
  EXPECT_EQ(monitorState().last_check, kNow + 15);
  // The loop now sleeps 20 s from the end of that check, then checks again.
  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  clock::AdvanceFakeForTest(20s);
  ASSERT_TRUE(testing::WaitUntil([&] { return logged() == 2; }, 30s));
  EXPECT_EQ(monitorState().last_check, kNow + 35);

  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  Stop();  // ends the loop in its sleep
  Stop();
  EXPECT_EQ(logged(), 2);
}

// The corporate check's first wanted state and whether it starts a series.
struct FirstCheckRow {
  const char* name;
  const char* vpn;
  bool autoConnect;
  const char* mode;
  bool wanted;
  bool seriesStarted;
};

class MonitorFirstCorpCheck : public MonitorTest,
                              public ::testing::WithParamInterface<FirstCheckRow> {};

TEST_P(MonitorFirstCorpCheck, SetsTheWantedStateOnce) {
  const FirstCheckRow& row = GetParam();
  clock::UseFakeForTest(kNow, true);  // a series runs through its waits at once
  saveMonitor(false);
  saveCorp(row.autoConnect, row.mode);
  world([&](testsupport::World& w) {
    w.vpn = row.vpn;
    w.bridgeRunning = w.vpn == "connected";
  });
  check();
  EXPECT_EQ(Snapshot()["corp_desired"], row.wanted);
  EXPECT_EQ(Snapshot()["corp_ok"], std::string(row.vpn) == "connected");
  world([&](testsupport::World& w) { EXPECT_EQ(w.dials > 0, row.seriesStarted); });

  // Later checks leave the wanted state to the control API.
  world([](testsupport::World& w) { w.vpn = "connected"; });
  check();
  EXPECT_EQ(Snapshot()["corp_desired"], row.wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MonitorFirstCorpCheck,
    ::testing::Values(FirstCheckRow{"ConnectedIsWanted", "connected", false, "keepalive", true, false},
                      FirstCheckRow{"DownWithAutoConnectKeepsAlive", "disconnected", true, "keepalive",
                                    true, true},
                      FirstCheckRow{"DownWithoutAutoConnect", "disconnected", false, "keepalive",
                                    false, false},
                      FirstCheckRow{"DownWithAutoConnectOutsideKeepalive", "unknown", true,
                                    "transition", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, VpnDropPostsOnceStopsTheBridgeAndARestoreBringsItBack) {
  saveMonitor(false);
  saveCorp(false, "transition");
  const std::string dropped(kEventCorpDropped);
  struct Step {
    const char* vpn;
    std::vector<std::string> events;
  };
  const Step steps[] = {
      {"connected", {}},  // the bridge runs
      {"disconnected", {dropped}},
      {"disconnected", {}},
      {"connected", {std::string(kEventBridgeRestored)}},
      {"unknown", {dropped}},
  };
  world([](testsupport::World& w) { w.bridgeRunning = true; });
  for (const Step& step : steps) {
    world([&](testsupport::World& w) { w.vpn = step.vpn; });
    clearEvents();
    check();
    EXPECT_EQ(events(), step.events) << step.vpn;
  }
  world([](testsupport::World& w) {
    EXPECT_EQ(w.bridgeStops, 2);
    EXPECT_EQ(w.bridgeStarts, std::vector<std::string>{"10.8.0.2"});
    EXPECT_FALSE(w.bridgeRunning);
  });
}

TEST_F(MonitorTest, BridgeRestoreReportsWhatIsMissing) {
  saveMonitor(false);
  saveCorp(false, "transition");
  world([](testsupport::World& w) { w.vpn = "connected"; });
  struct Case {
    std::function<void(testsupport::World&)> set;
    std::string event;
  };
  const Case cases[] = {
      {[](auto& w) { w.routes = {false, "нет маршрута"}; },
       std::string(kEventCorpRoutesNotReady) + "нет маршрута"},
      {[](auto& w) { w.plane = {.Connected = true, .Message = "нет адреса"}; },
       std::string(kEventPlaneNotReady) + "нет адреса"},
      {[](auto& w) { w.bridgeStart = Fail("порт занят"); },
       std::string(kEventBridgeRestoreFailed) + "порт занят"},
  };
  for (const Case& c : cases) {
    world([&](testsupport::World& w) {
      w.routes = {true, ""};
      w.plane = {.Connected = true, .Ready = true, .SourceIPv4 = "10.8.0.2"};
      w.bridgeStart = Ok();
      c.set(w);
    });
    clearEvents();
    check();
    EXPECT_EQ(events(), std::vector<std::string>{c.event});
  }
  // Without effective routes there is nothing to restore.
  world([](testsupport::World& w) {
    w.hasRoutes = false;
    w.bridgeStart = Ok();
  });
  clearEvents();
  check();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(networkSteps(), 3);
}

TEST_F(MonitorTest, BridgeOfAConnectThatFinishedDuringTheCheckStays) {
  saveMonitor(false);
  saveCorp(false, "transition");
  world([](testsupport::World& w) {
    w.vpn = "disconnected";
    w.bridgeRunning = true;
  });
  // The check read "disconnected"; a corporate connect that held the mutex
  // meanwhile has connected the VPN and started its bridge.
  beforeStep_ = [this] { world([](testsupport::World& w) { w.vpn = "connected"; }); };
  check();
  world([](testsupport::World& w) {
    EXPECT_EQ(w.bridgeStops, 0);
    EXPECT_TRUE(w.bridgeRunning);
  });
  EXPECT_EQ(networkSteps(), 1);  // the stop was decided inside the runner
}

// Reconnect series in the "keepalive" mode, 2 attempts 5 seconds apart. Sleeps
// move the fake clock, so each dial's time shows the waits before it.
struct SeriesRow {
  const char* name;
  std::function<void(testsupport::World&)> setUp;
  std::vector<std::string> events;
  std::vector<int64_t> dialTimes;  // seconds after the check
  bool vpnBackAfterFirstEvent = false;  // something else connects the VPN meanwhile
};

const std::string kTry(kEventAttemptPrefix);

const SeriesRow kSeriesRows[] = {
    {"BothAttemptsFail", [](auto&) {},
     {kTry + "1/2 не удалась: ошибка 691", kTry + "2/2 не удалась: ошибка 691",
      std::string(kEventSeriesEnded)},
     // Each failed dial waits 12 s for the status, then the 5 s pause.
     {0, 17}},
    {"DialConnects",
     [](auto& w) {
       w.dial = [&w](const config::Corp&) {
         std::lock_guard lock(w.mu);
         w.vpn = "connected";
         return corp::Outcome{true, "подключено"};
       };
     },
     {std::string(kEventCorpRestored)}, {0}},
    {"DialWithoutConfirmation",
     [](auto& w) { w.dial = [](const config::Corp&) { return corp::Outcome{true, "ок"}; }; },
     {kTry + "1/2 не удалась: " + std::string(kNotConfirmed),
      kTry + "2/2 не удалась: " + std::string(kNotConfirmed), std::string(kEventSeriesEnded)},
     {0, 17}},
    {"BlankReasonBecomesNotConfirmed",
     [](auto& w) { w.dial = [](const config::Corp&) { return corp::Outcome{false, "  "}; }; },
     {kTry + "1/2 не удалась: " + std::string(kNotConfirmed),
      kTry + "2/2 не удалась: " + std::string(kNotConfirmed), std::string(kEventSeriesEnded)},
     {0, 17}},
    {"PlaneNotReady",
     [](auto& w) {
       w.plane = {.Connected = true, .Message = "нет интерфейса"};
       w.dial = [&w](const config::Corp&) {
         std::lock_guard lock(w.mu);
         w.vpn = "connected";
         return corp::Outcome{true, ""};
       };
     },
     // The VPN is up after the first attempt, so the series ends quietly.
     {kTry + "1/2 не удалась: нет интерфейса"}, {0}},
    {"VpnBackByOtherMeans",
     [](auto& w) { w.dial = [](const config::Corp&) { return corp::Outcome{false, "ошибка 800"}; }; },
     {kTry + "1/2 не удалась: ошибка 800"}, {0}, true},
};

class MonitorSeries : public MonitorTest, public ::testing::WithParamInterface<SeriesRow> {};

TEST_P(MonitorSeries, AttemptsPausesAndEnd) {
  const SeriesRow& row = GetParam();
  clock::UseFakeForTest(kNow, true);
  saveMonitor(false);
  saveCorp(true, "keepalive", 2, 5);
  std::vector<int64_t> dialTimes;
  std::vector<std::pair<int, int64_t>> progress;  // attempt, next retry at each dial
  world([&](testsupport::World& w) {
    row.setUp(w);
    auto dial = w.dial;
    w.dial = [&, dial](const config::Corp& c) {
      dialTimes.push_back(clock::UnixNow() - kNow);
      const MonitorState s = monitorState();
      progress.emplace_back(s.corp_reconnect_attempt, s.corp_next_retry - kNow);
      return dial(c);
    };
  });
  if (row.vpnBackAfterFirstEvent) {
    // The VPN comes back while the series pauses after its first attempt.
    detail::SetEventObserverForTest([this](const std::string& text) {
      {
        std::lock_guard lock(eventsMu_);
        events_.push_back(text);
      }
      world([](testsupport::World& w) { w.vpn = "connected"; });
    });
  }
  detail::safeTick();
  detail::WaitForTasksForTest();

  EXPECT_EQ(events(), row.events);
  EXPECT_EQ(dialTimes, row.dialTimes);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0], std::make_pair(1, int64_t{5}));
  if (progress.size() > 1) {
    EXPECT_EQ(progress[1], std::make_pair(2, int64_t{22}));
  }
  const MonitorState s = monitorState();
  EXPECT_FALSE(s.corp_recovery_running);
  EXPECT_EQ(s.corp_reconnect_attempt, 0);
  EXPECT_EQ(s.corp_next_retry, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, MonitorSeries, ::testing::ValuesIn(kSeriesRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, OneSeriesAtATimeAndTheNextCheckStartsANewOne) {
  saveMonitor(false);
  saveCorp(true, "keepalive", 1, 5);
  // The dial waits (on the fake clock, held still) for its confirmation.
  detail::safeTick();
  ASSERT_TRUE(testing::WaitUntil([this] { return dials() == 1; }, 30s));
  EXPECT_EQ(Snapshot()["corp_recovery_running"], true);
  detail::safeTick();  // a series runs: no second one
  EXPECT_FALSE(beginCorpRecoveryBurst());
  // Turning the wish off clears the progress at once; the series ends on its own.
  SetCorpDesiredConnected(false);
  EXPECT_EQ(Snapshot()["corp_reconnect_attempt"], 0);
  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  clock::AdvanceFakeForTest(12s);
  detail::WaitForTasksForTest();
  EXPECT_EQ(events(), (std::vector<std::string>{kTry + "1/1 не удалась: ошибка 691",
                                                std::string(kEventSeriesEnded)}));
  EXPECT_EQ(dials(), 1);

  SetCorpDesiredConnected(true);
  detail::safeTick();
  ASSERT_TRUE(testing::WaitUntil([this] { return dials() == 2; }, 30s));
  Stop();  // ends the series in its wait
  EXPECT_EQ(Snapshot()["corp_recovery_running"], false);
}

}  // namespace
}  // namespace velmora::monitor
