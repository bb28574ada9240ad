/*
 * Checks failover by letting whole runs play out in a simulated world and comparing what they
 * leave behind: probes, switch attempts, events and monitor state. The candidate order is tested
 * first on its own, as it depends on nothing but its arguments. A run test saves profiles, active
 * index and pool, scripts the probe answers, then calls beginFailover and runFailover in that
 * order on its own thread. Hooks before a probe or a network step change the saved configuration
 * in mid-run, at the points after which the run reads it again. The fake clock stands still during
 * a run, so cooldown ends can be compared exactly.
 */
#include "monitor/failover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "config/active.h"
#include "config/failover.h"
#include "config/server.h"
#include "config/store.h"
#include "monitor/monitor_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::monitor {
namespace {

using namespace std::chrono_literals;
using testsupport::kNow;

struct OrderRow {
  const char* name;
  std::vector<int> pool;
  int active;
  std::map<int, int64_t> cached;
  std::vector<int> order;
};

class FailoverOrder : public ::testing::TestWithParam<OrderRow> {};

// For pool {0, 3, 1, 2} with 0 active, 3, 1 and 2 remain; 2 (80 ms) and 1 (120 ms) are measured
// and go first, and 3 follows, giving {2, 1, 3}.
TEST_P(FailoverOrder, MeasuredFastestFirstThenPoolOrder) {
  const OrderRow& row = GetParam();
  EXPECT_EQ(orderFailoverCandidates(row.pool, row.active, row.cached), row.order);
}

// Row names become test names, which googletest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailoverOrder,
    ::testing::Values(
        OrderRow{"MeasuredBeforeUnmeasured", {0, 3, 1, 2}, 0, {{1, 120}, {2, 80}}, {2, 1, 3}},
        OrderRow{"ActiveAndRepeatsDropped", {1, 0, 1, 2, 0}, 0, {}, {1, 2}},
        OrderRow{"EqualLatenciesKeepPoolOrder", {3, 1, 2}, 5, {{3, 50}, {1, 50}}, {3, 1, 2}},
        OrderRow{"OnlyTheActive", {4, 4}, 4, {{4, 10}}, {}},
        OrderRow{"LatencyOfTheActiveIgnored", {0, 1}, 1, {{1, 1}, {0, 900}}, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

class FailoverRunTest : public testsupport::MonitorFixture {
 protected:
  // `count` profiles, the active one and the pool as the page's older index
  // form stored it (entries out of range and repeats kept as written).
  void setUpList(int count, int active, const std::vector<int>& pool) {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_OK(config::SaveServers(profiles(count)));
    ASSERT_OK(config::SetActiveIndex(active));
    // Written as plain JSON, so the rows do not depend on what SaveSwitchPool does with repeats
    // and positions past the list.
    ASSERT_OK(config::SaveJSON(config::kSwitchPoolFile, pool));
  }
  // A change the page saves while the run probes its only candidate, S1.
  void changeDuringProbing(const std::function<void()>& change) {
    setUpList(3, 0, {0, 1, 2});
    world([&](testsupport::World& w) {
      w.probes = {{1, live(20)}};
      w.beforeProbe = [change](int) { change(); };
    });
    // With one answer wanted, probing stops at S1, so the change is saved once and S2 is not
    // probed. The check before the switch then sees it.
    run(settings(1));
    EXPECT_TRUE(switches().empty());
    EXPECT_EQ(events(), (std::vector<std::string>{std::string(kFailoverProbing),
                                                  std::string(kFailoverSettingsChanged)}));
    // A cancelled run counts as one without a switch and gets the 60-second cooldown, not the
    // configured 600.
    EXPECT_EQ(monitorState().failover_cooldown_until, kNow + 60);
  }
  // A run reads only the success flag and the round trip of a probe; the other values are filler.
  static xray::ProbeResult live(int64_t rtt) { return {true, "198.51.100.9", rtt, kNow}; }
  // The 600-second cooldown differs from the idle 60, so the end time in the state tells which of
  // the two was applied.
  static config::FailoverSettings settings(int probeCandidates = 3) {
    return {.enabled = true, .failure_threshold = 3, .cooldown_seconds = 600,
            .probe_candidates = probeCandidates};
  }
  // One run as a check starts it.
  void run(const config::FailoverSettings& s) {
    // Saved as well as passed on: the run takes its probe count and cooldown from the argument,
    // but the checks before a switch read the saved settings. A test's own change must therefore
    // come from a hook, after this save.
    ASSERT_OK(config::SaveFailover(s));
    // Sets the running mark that runFailover clears at its end; runFailover itself does not check
    // it.
    ASSERT_TRUE(beginFailover(s));
    runFailover(s);
  }
  std::vector<int> probed() {
    std::lock_guard lock(world_.mu);
    return world_.probed;
  }
};

// The ways a run ends. The list holds S0..S<n-1>, S0 is active unless said.
struct RunRow {
  const char* name;
  int servers;
  int active;
  std::vector<int> pool;
  // Keyed by profile name, unlike the probe and switch maps below, which go by position.
  std::map<std::string, int64_t> cached;
  std::map<int, int64_t> liveRTT;  // probes that answer; others fail
  std::map<int, bool> switchFails;  // runner errors by index
  int probeCandidates;
  // With 'f' the exit still fails and the run goes on to switch; with 'i' it works again and the
  // run is called off.
  char exitAfterProbes;  // the exit when probing is done
  std::vector<int> probedWanted;
  std::vector<int> switchesWanted;
  std::vector<std::string> events;
  bool switched;
  std::string to;
};

// Must stand before the table: both are built at run time, in the order they appear here.
const std::string kProbe(kFailoverProbing);

// PoolPastTheList shrinks {0, 5, 6} to {0} for two profiles, below the two entries a run needs. In
// OneCandidateStopsAtTheFirstLive, S3 is probed first as the only measured one and wins with 300
// ms, though S1 would answer in 10. In LiveOnesFastestFirstAndAFailedSwitchMovesOn the live order
// is S2 (90), S3 (150), S1 (300); S2 fails, S3 succeeds, and S1 is not tried.
const RunRow kRunRows[] = {
    {"PoolOfOne", 3, 0, {1}, {}, {{1, 50}}, {}, 3, 'f', {}, {},
     {std::string(kFailoverNoPool)}, false, ""},
    {"PoolPastTheList", 2, 0, {0, 5, 6}, {}, {}, {}, 3, 'f', {}, {},
     {std::string(kFailoverNoPool)}, false, ""},
    {"NoValidActive", 3, 7, {1, 2}, {}, {{1, 50}}, {}, 3, 'f', {}, {},
     {std::string(kFailoverNoPool)}, false, ""},
    {"ProbesOnlyTheOtherEntry", 3, 0, {0, 2}, {}, {{2, 90}}, {}, 3, 'f', {2}, {2},
     {kProbe, std::string(kFailoverSwitchedPrefix) + "S2 · 90 мс"}, true, "S2"},
    {"CachedOrderThenUnmeasured", 4, 0, {1, 2, 3}, {{"S1", 120}, {"S2", 80}}, {}, {}, 3, 'f',
     {2, 1, 3}, {}, {kProbe, std::string(kFailoverNoneLive)}, false, ""},
    {"OneCandidateStopsAtTheFirstLive", 4, 0, {1, 2, 3}, {{"S3", 500}},
     {{1, 10}, {2, 20}, {3, 300}}, {}, 1, 'f', {3}, {3},
     {kProbe, std::string(kFailoverSwitchedPrefix) + "S3 · 300 мс"}, true, "S3"},
    {"LiveOnesFastestFirstAndAFailedSwitchMovesOn", 4, 0, {1, 2, 3}, {},
     {{1, 300}, {2, 90}, {3, 150}}, {{2, true}}, 3, 'f', {1, 2, 3}, {2, 3},
     {kProbe, std::string(kFailoverSwitchedPrefix) + "S3 · 150 мс"}, true, "S3"},
    {"EverySwitchFails", 3, 0, {1, 2}, {}, {{1, 30}, {2, 40}}, {{1, true}, {2, true}}, 3, 'f',
     {1, 2}, {1, 2}, {kProbe, std::string(kFailoverAllFailed)}, false, ""},
    {"ExitRecoveredWhileProbing", 3, 0, {1, 2}, {}, {{1, 30}}, {}, 3, 'i', {1, 2}, {},
     {kProbe, std::string(kFailoverRecovered)}, false, ""},
    {"RepeatsCountOnce", 3, 0, {0, 1, 1, 2, 1}, {}, {}, {}, 3, 'f', {1, 2}, {},
     {kProbe, std::string(kFailoverNoneLive)}, false, ""},
};

class FailoverRuns : public FailoverRunTest, public ::testing::WithParamInterface<RunRow> {};

TEST_P(FailoverRuns, EndWithTheirEventCooldownAndLastSwitch) {
  const RunRow& row = GetParam();
  setUpList(row.servers, row.active, row.pool);
  // Starts above zero so that a reset of the counter can be told from a run that left it alone.
  updateMonitorState([](MonitorState& s) { s.bypass_fails = 4; });
  world([&](testsupport::World& w) {
    w.cached = row.cached;
    for (const auto& [index, rtt] : row.liveRTT) w.probes.insert_or_assign(index, live(rtt));
    // The exit answer once the probes are done.
    const char exitAfter = row.exitAfterProbes;
    // The exit character is captured by value because the hook runs later, when the lambda holding
    // that local has returned. Setting it at each probe is early enough, since the run checks the
    // exit only after probing.
    w.beforeProbe = [this, exitAfter](int) {
      world([&](testsupport::World& x) { x.exit = exitAfter; });
    };
  });
  for (const auto& [index, fails] : row.switchFails) {
    if (fails) switchResults_[index] = Fail("Apply failed");
  }
  run(settings(row.probeCandidates));

  EXPECT_EQ(probed(), row.probedWanted);
  // Attempts are listed whether or not they succeed: a row whose switch to S2 fails and to S3
  // works expects {2, 3}.
  EXPECT_EQ(switches(), row.switchesWanted);
  EXPECT_EQ(events(), row.events);
  const MonitorState s = monitorState();
  EXPECT_FALSE(s.failover_running);
  EXPECT_EQ(s.failover_cooldown_until, kNow + (row.switched ? 600 : 60));
  if (row.switched) {
    EXPECT_EQ(s.last_failover_at, kNow);
    EXPECT_EQ(s.last_failover_from, "S" + std::to_string(row.active));
    EXPECT_EQ(s.last_failover_to, row.to);
  } else {
    EXPECT_EQ(s.last_failover_at, 0);
    EXPECT_EQ(s.last_failover_to, "");
  }
  // A switch and a recovered exit both clear the failure counter. The other endings keep the 4, so
  // the failures counted so far are not lost.
  const bool resets = row.switched || row.exitAfterProbes != 'f';
  EXPECT_EQ(s.bypass_fails, resets ? 0 : 4);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailoverRuns, ::testing::ValuesIn(kRunRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailoverRunTest, ThirteenthPoolEntryIsNeverConsidered) {
  // One profile more than the pool has entries, so S12 exists and only the limit of 12 can exclude
  // it.
  ASSERT_OK(config::SaveServers(profiles(14)));
  ASSERT_OK(config::SetActiveIndex(0));
  // A pool file written by hand: 13 entries, the 13th the only measured one.
  std::vector<std::string> ids;
  // The profiles are built anew here, so the test relies on equal calls giving equal stable IDs.
  for (const config::Server& s : profiles(14)) ids.push_back(config::ServerStableID(s));
  ids.resize(13);
  ASSERT_OK(config::SaveJSON(config::kFailoverPoolFile, ids));
  world([&](testsupport::World& w) {
    // If S12 were kept, its measurement would put it first. Without it nothing in the pool is
    // measured, so pool order holds and S1 is probed first.
    w.cached = {{"S12", 5}};
    for (int i = 1; i <= 12; ++i) w.probes.insert_or_assign(i, live(100 - i));
  });
  run(settings(1));
  EXPECT_EQ(probed(), std::vector<int>{1});
  EXPECT_EQ(switches(), std::vector<int>{1});
}

TEST_F(FailoverRunTest, FailoverTurnedOffDuringProbingCancelsBeforeTheSwitch) {
  changeDuringProbing([] { ASSERT_OK(config::SaveFailover({.enabled = false})); });
}

TEST_F(FailoverRunTest, CandidateTakenOutOfThePoolDuringProbingCancels) {
  // Failover stays on and S2 stays in the pool, yet the run ends instead of looking for another
  // candidate.
  changeDuringProbing([] { ASSERT_OK(config::SaveSwitchPool({0, 2})); });
}

// A change the page saves while the switch to S1 waits for the network-change
// mutex (beforeStep_ runs once the runner holds it): the run ends there.
struct WhileWaitingRow {
  const char* name;
  std::function<void()> change;
};

// Lets googletest print the row by name; otherwise it would show the bytes of the struct.
void PrintTo(const WhileWaitingRow& row, std::ostream* os) {
  *os << row.name;
}

class FailoverChangedWhileWaiting : public FailoverRunTest,
                                    public ::testing::WithParamInterface<WhileWaitingRow> {};

TEST_P(FailoverChangedWhileWaiting, CancelsTheSwitch) {
  setUpList(3, 0, {0, 1, 2});
  // Two candidates answer, so S2 is still left when the switch to S1 is cancelled.
  world([](testsupport::World& w) { w.probes = {{1, live(20)}, {2, live(30)}}; });
  // Runs after the check outside the network-change runner has passed, so only the second check,
  // inside it, can notice the change.
  beforeStep_ = GetParam().change;
  run(settings());
  EXPECT_TRUE(switches().empty());
  // One step means the cancellation ended the run; an ordinary failed switch would have led to a
  // second step for S2.
  EXPECT_EQ(networkSteps(), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{std::string(kFailoverProbing),
                                                std::string(kFailoverSettingsChanged)}));
  const MonitorState s = monitorState();
  EXPECT_FALSE(s.failover_running);
  EXPECT_EQ(s.failover_cooldown_until, kNow + 60);
  EXPECT_EQ(s.last_failover_at, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailoverChangedWhileWaiting,
    ::testing::Values(WhileWaitingRow{"FailoverTurnedOff",
                                      [] { ASSERT_OK(config::SaveFailover({.enabled = false})); }},
                      WhileWaitingRow{"CandidateLeftThePool",
                                      [] {
                                        ASSERT_OK(config::SaveSwitchPool({0, 2}));
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailoverRunTest, ConnectionSwitchedOffBeforeTheSwitchFailsIt) {
  setUpList(3, 0, {0, 1, 2});
  world([](testsupport::World& w) { w.probes = {{1, live(20)}, {2, live(30)}}; });
  beforeStep_ = [this] { world([](testsupport::World& w) { w.core = "inactive"; }); };
  run(settings());
  EXPECT_TRUE(switches().empty());
  // A stopped core fails the switch without cancelling the run, so S1 and S2 each get a step and
  // both fail there.
  EXPECT_EQ(networkSteps(), 2);
  EXPECT_EQ(events().back(), kFailoverAllFailed);
}

TEST_F(FailoverRunTest, ProfileDeletedDuringProbingIsFoundByItsIdentity) {
  // X, A (active), B, C; the pool is A, B, C. While B is probed the user
  // deletes X, so every later profile moves up by one.
  std::vector<config::Server> list = profiles(4);
  list[0].name = "X";
  list[1].name = "A";
  list[2].name = "B";
  list[3].name = "C";
  ASSERT_OK(config::SaveServers(list));
  ASSERT_OK(config::SetActiveIndex(1));
  // Saved through SaveSwitchPool, so the pool follows the profiles when their positions change.
  ASSERT_OK(config::SaveSwitchPool({1, 2, 3}));
  bool deleted = false;
  world([&](testsupport::World& w) {
    // The positions answer alike, so the round trips give no hint if the wrong profile was picked.
    w.probes = {{1, live(40)}, {2, live(40)}, {3, live(40)}};
    w.beforeProbe = [&](int) {
      // The deletion must happen once, however often the hook is called.
      if (deleted) return;
      deleted = true;
      ASSERT_OK(config::SaveServers({list[1], list[2], list[3]}));
      // A moves from 1 to 0 with the deletion and has to stay the active one.
      ASSERT_OK(config::SetActiveIndex(0));
    };
  });
  run(settings(1));
  // B was probed where it stood then, and switched to where it stands now.
  EXPECT_EQ(probed(), std::vector<int>{2});
  // Position 2 now belongs to C; switching to the position that was probed would have connected
  // the wrong profile.
  EXPECT_EQ(switches(), std::vector<int>{1});
  const MonitorState s = monitorState();
  // The name comes from the list read at the start of the run. The old active position 1 in the
  // new list would give B.
  EXPECT_EQ(s.last_failover_from, "A");
  EXPECT_EQ(s.last_failover_to, "B");
  EXPECT_EQ(events().back(), std::string(kFailoverSwitchedPrefix) + "B · 40 мс");
}

TEST_F(FailoverRunTest, ProfileDeletedBeforeItsSwitchIsNeverSwitchedTo) {
  setUpList(3, 0, {0, 1, 2});
  world([](testsupport::World& w) { w.probes = {{1, live(20)}, {2, live(30)}}; });
  // S1 is deleted while the run waits for the mutex to switch to it.
  const std::vector<config::Server> list = profiles(3);
  bool deleted = false;
  beforeStep_ = [&] {
    // The hook runs for the step of S2 too, when the list has already been changed.
    if (deleted) return;
    deleted = true;
    ASSERT_OK(config::SaveServers({list[0], list[2]}));
  };
  run(settings());
  // S1 is not found by its ID, which fails that switch without cancelling, so the run goes on.
  // Position 1 is also where S1 stood, so only the name checked next proves that S2 was meant.
  EXPECT_EQ(switches(), std::vector<int>{1});  // S2, now at 1
  EXPECT_EQ(monitorState().last_failover_to, "S2");
}

TEST_F(FailoverRunTest, OneRunAtATimeAndTheCooldownHoldsTheNext) {
  const config::FailoverSettings s = settings();
  ASSERT_TRUE(beginFailover(s));
  EXPECT_FALSE(beginFailover(s));
  finishFailover(false, s);
  EXPECT_FALSE(beginFailover(s));
  // The cooldown ends at kNow + 60: one second earlier a start is refused, and at that very second
  // it is allowed.
  clock::AdvanceFakeForTest(59s);
  EXPECT_FALSE(beginFailover(s));
  clock::AdvanceFakeForTest(1s);
  ASSERT_TRUE(beginFailover(s));
  finishFailover(true, s);
  // The second run ends at kNow + 60, and the 600 seconds after a switch count from there.
  EXPECT_EQ(monitorState().failover_cooldown_until, kNow + 60 + 600);
}

TEST_F(FailoverRunTest, WithoutASwitchRunnerEveryCandidateFails) {
  // Without a runner each switch returns an ordinary error, so the run passes over S1 and S2 and
  // records no switch.
  SetFailoverSwitchRunner(nullptr);
  setUpList(3, 0, {0, 1, 2});
  world([](testsupport::World& w) { w.probes = {{1, live(20)}, {2, live(30)}}; });
  run(settings());
  EXPECT_EQ(events().back(), kFailoverAllFailed);
  EXPECT_EQ(monitorState().last_failover_at, 0);
}

}  // namespace
}  // namespace velmora::monitor
