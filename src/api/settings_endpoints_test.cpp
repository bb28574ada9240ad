// The settings endpoints through the product's handler: the monitor switches,
// the Windows autostart, the onboarding flag and the failover policy with its
// reserve pool.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/sharing_test_util.h"
#include "config/app_settings.h"
#include "config/failover.h"
#include "config/monitor_settings.h"
#include "config/server.h"
#include "config/store.h"
#include "monitor/state.h"
#include "session/share_runtime.h"
#include "xray/supervisor.h"
#include "platform/sim/sim.h"
#include "platform/sim/standins.h"
#include "winutil/autostart.h"

namespace velmora::api {
namespace {

// Starts every test from 15 stored profiles, three more than a reserve pool may keep, so valid
// indexes run from 0 to 14.
class SettingsEndpointsTest : public apitest::EndpointTest {
 protected:
  void SetUp() override {
    apitest::EndpointTest::SetUp();
    std::vector<config::Server> servers;
    for (int i = 0; i < 15; ++i) servers.push_back(profile("s" + std::to_string(i), "192.0.2.1"));
    // The address is shared by all of them, so the port sets them apart: 1000 for s0 up to 1014
    // for s14.
    for (int i = 0; i < 15; ++i) servers[i].port = 1000 + i;  // distinct profiles
    ASSERT_TRUE(config::SaveServers(servers));
  }
  void TearDown() override {
    // Injected faults are dropped before the base fixture cleans up, so a failing file replacement
    // does not reach the cleanup or the next test.
    platform::sim::ClearFaultsForTest();
    apitest::EndpointTest::TearDown();
  }

  // The file's bytes as stored, for comparisons that must not pass through parsing and clamping. A
  // failed load gives a marker text instead of an empty string, which could be mistaken for an
  // empty file.
  static std::string raw(std::string_view name) {
    auto bytes = config::LoadBytes(name);
    return bytes ? *bytes : "<unreadable>";
  }
};

TEST_F(SettingsEndpointsTest, MonitorSwitchesAreReadOneByOneAndStartOff) {
  // Without a file both switches read on.
  json::Value read = callJSON("/api/monitor", "", "GET");
  EXPECT_EQ(read["settings"], (json::Value{{"enabled", true}, {"keep_corp", true}}));
  EXPECT_TRUE(read.contains("last_event"));  // the monitor snapshot at the top level
  EXPECT_TRUE(read.contains("failover_running"));

  struct Case {
    std::string body;
    config::MonitorSettings saved;
  };
  // The saved pair is enabled, then keep_corp. In the third body "yes" is no boolean, so enabled
  // falls back to false while keep_corp is still read; in the last one an array has no such
  // members, so both are false.
  const std::vector<Case> cases = {
      {"{}", {false, false}},
      {R"({"settings":{"enabled":true}})", {true, false}},
      {R"({"settings":{"enabled":"yes","keep_corp":true}})", {false, true}},
      {R"({"settings":[true,true]})", {false, false}},
  };
  // The cases share one file, which shows that a left-out key is not taken from the stored value:
  // the second case saves enabled as true and the third, with an unusable value, turns it off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(callJSON("/api/monitor", c.body), (json::Value{{"ok", true}}));
    EXPECT_EQ(config::GetMonitor(), c.saved);
    EXPECT_EQ(callJSON("/api/monitor", "", "GET")["settings"],
              (json::Value{{"enabled", c.saved.enabled}, {"keep_corp", c.saved.keep_corp}}));
  }

  // Saving ends in a file replacement, so failing that step reaches the handler's error branch;
  // the reply joins its own prefix and the error's text.
  platform::sim::InjectFaultForTest("ReplaceFile", Error("disk full"));
  EXPECT_EQ(callJSON("/api/monitor", "{}")["msg"], "не удалось сохранить мониторинг: disk full");
}

TEST_F(SettingsEndpointsTest, AutostartFollowsTheTaskAndLeavesAppSettingsAlone) {
  ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
  // The autostart is accepted for an executable at this place under the root; the end of the test
  // moves the path elsewhere to get the refusal.
  const std::string installed = root_.path() + "/Program Files/Velmora/Velmora.exe";
  std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
  {
    // The temporary stream closes at the end of the statement, so the file is written out before
    // its path is used.
    std::ofstream(installed) << "installed";
  }
  platform::sim::SetExecutablePathForTest(installed);

  EXPECT_EQ(callJSON("/api/autostart", "", "GET"), (json::Value{{"enabled", false}}));
  EXPECT_EQ(callJSON("/api/autostart", R"({"on":true})"),
            (json::Value{{"ok", true}, {"enabled", true}}));
  EXPECT_EQ(callJSON("/api/autostart", "", "GET"), (json::Value{{"enabled", true}}));
  // This route changes the Windows task alone. The settings file is written by /api/settings,
  // which keeps its own copy of the switch.
  EXPECT_FALSE(config::Exists(config::kAppSettingsFile));
  // A body that is no object removes nothing (its `on` would default to false).
  for (const char* body : {"", "[]", "on"}) {
    SCOPED_TRACE(body);
    // The task was turned on above, and `enabled` is read back from it, so true here proves that
    // the refused body did not reach the task.
    EXPECT_EQ(callJSON("/api/autostart", body),
              (json::Value{{"ok", false},
                           {"enabled", true},
                           {"msg",
                            "не удалось обновить автозапуск Windows: тело запроса не является "
                            "объектом JSON"}}));
  }
  // `on` defaults to false.
  EXPECT_EQ(callJSON("/api/autostart", R"({"on":"true"})"),
            (json::Value{{"ok", true}, {"enabled", false}}));

  // A copy outside the install folder is refused; the answer tells the truth.
  platform::sim::SetExecutablePathForTest(root_.path() + "/Users/me/Downloads/Velmora.exe");
  // The task was removed by the request before, and the refused change leaves it so. The handler
  // sends the state it reads back, not the one asked for, and adds no message.
  EXPECT_EQ(callJSON("/api/autostart", R"({"on":true})"),
            (json::Value{{"ok", false}, {"enabled", false}}));
}

TEST_F(SettingsEndpointsTest, OnboardingKeepsEveryOtherSwitch) {
  // One flag the page may set and one mode flag it may not, so that a handler writing a fresh
  // record instead of updating the stored one would lose both.
  ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile,
                               config::AppSettings{.block_ads = true, .tun_mode = true}));
  // The handler does not look at the method, so a GET sets the flag too.
  EXPECT_EQ(callJSON("/api/onboarding_done", "", "GET"), (json::Value{{"ok", true}}));
  EXPECT_EQ(config::GetAppSettings(),
            (config::AppSettings{.block_ads = true, .tun_mode = true, .onboarding_done = true}));

  platform::sim::InjectFaultForTest("ReplaceFile", Error("disk full"));
  EXPECT_EQ(callJSON("/api/onboarding_done"),
            (json::Value{{"ok", false}, {"msg", "не удалось сохранить состояние: disk full"}}));
}

TEST_F(SettingsEndpointsTest, FailoverSettingsAreClampedKeyByKey) {
  // The policy stays disabled because this test saves no pool, and an enabled policy with fewer
  // than two servers is refused before the clamped values are saved.
  ASSERT_TRUE(config::SaveFailover({.enabled = false,
                                    .failure_threshold = 4,
                                    .cooldown_seconds = 600,
                                    .probe_candidates = 2}));
  struct Case {
    std::string settings;
    config::FailoverSettings saved;
  };
  // The saved values are enabled, threshold, cooldown, candidates. Too high goes to the upper
  // limit: 11 becomes 10, 3601 becomes 3600, 6 becomes 5. Too low goes to a fixed value that is
  // not the lower limit: a threshold of 1 becomes 3 although 2 is accepted, and a cooldown of 10
  // becomes 300 although 60 is. Numeric text is read as a number, and 5.9 loses its fraction.
  const std::vector<Case> cases = {
      // Missing keys, and keys of the wrong type, keep the current values.
      {R"({})", {false, 4, 600, 2}},
      {R"({"enabled":"on","failure_threshold":true,"cooldown_seconds":null})", {false, 4, 600, 2}},
      {R"({"failure_threshold":1})", {false, 3, 600, 2}},
      {R"({"failure_threshold":2})", {false, 2, 600, 2}},
      {R"({"failure_threshold":11})", {false, 10, 600, 2}},
      {R"({"failure_threshold":"7"})", {false, 7, 600, 2}},
      {R"({"failure_threshold":5.9})", {false, 5, 600, 2}},
      {R"({"cooldown_seconds":10})", {false, 4, 300, 2}},
      {R"({"cooldown_seconds":60})", {false, 4, 60, 2}},
      {R"({"cooldown_seconds":3601})", {false, 4, 3600, 2}},
      {R"({"probe_candidates":0})", {false, 4, 600, 3}},
      {R"({"probe_candidates":6})", {false, 4, 600, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Put back before each case because a missing key keeps the stored value: after the 5.9 case
    // the threshold would be 5, and the cooldown cases expect 4.
    ASSERT_TRUE(config::SaveFailover({.enabled = false,
                                      .failure_threshold = 4,
                                      .cooldown_seconds = 600,
                                      .probe_candidates = 2}));
    const json::Value reply = callJSON("/api/failover", R"({"settings":)" + c.settings + "}");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(config::GetFailover(), c.saved);
    // The reply carries the clamped values, so the page shows what was saved and not what it
    // posted.
    EXPECT_EQ(reply["settings"]["failure_threshold"], c.saved.failure_threshold);
    EXPECT_EQ(reply["settings"]["cooldown_seconds"], c.saved.cooldown_seconds);
    EXPECT_EQ(reply["settings"]["probe_candidates"], c.saved.probe_candidates);
  }
}

TEST_F(SettingsEndpointsTest, FailoverPoolNeedsTwoServersWhenEnabled) {
  ASSERT_TRUE(config::SaveSwitchPool({3, 4}));
  // [1, 1] is one server: refused, nothing saved.
  EXPECT_EQ(callJSON("/api/failover", R"({"settings":{"enabled":true},"pool":[1,1]})"),
            (json::Value{{"ok", false}, {"msg", "выберите минимум два сервера для резервного пула"}}));
  // The pool size is checked before either save, so a refusal leaves no policy file and the old
  // pool untouched.
  EXPECT_FALSE(config::Exists(config::kFailoverFile));
  EXPECT_EQ(config::GetSwitchPool(), (std::vector<int>{3, 4}));

  // Elements are read one by one: out of range, repeated and non-numbers go.
  json::Value reply =
      callJSON("/api/failover", R"({"settings":{"enabled":true},"pool":[0,2,99,"1",true,2,-1]})");
  EXPECT_EQ(reply["ok"], true);
  // Read element by element the list is 0, 2, 99, 1, -1, 2, -1: the text "1" counts as a number,
  // while true becomes -1. With 15 profiles the filter drops 99, both -1 and the second 2, and
  // keeps the posted order.
  EXPECT_EQ(reply["pool"], (json::Value{0, 2, 1}));
  EXPECT_EQ(reply["settings"]["enabled"], true);
  EXPECT_TRUE(reply["runtime"].contains("last_event"));
  EXPECT_EQ(config::GetSwitchPool(), (std::vector<int>{0, 2, 1}));

  // A pool left out keeps the current one.
  reply = callJSON("/api/failover", R"({"settings":{"probe_candidates":4}})");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["pool"], (json::Value{0, 2, 1}));
  // The request named neither `enabled` nor a pool, so both come from the store, and the stored
  // pool of three passes the size check.
  EXPECT_EQ(config::GetFailover().enabled, true);

  const json::Value read = callJSON("/api/failover", "", "GET");
  // No `ok` on a read: it is an optional field that the handler fills in after a successful POST.
  EXPECT_EQ(keysOf(read), (std::vector<std::string>{"pool", "runtime", "settings"}));
  EXPECT_EQ(read["pool"], (json::Value{0, 2, 1}));
}

TEST_F(SettingsEndpointsTest, FailoverPoolSaveFailurePutsThePolicyBack) {
  ASSERT_TRUE(config::SaveFailover({.cooldown_seconds = 600}));
  const std::string before = raw(config::kFailoverFile);
  // The pool save refuses to work on a profile list it cannot read.
  ASSERT_TRUE(config::SaveBytes(config::kServersFile, "{broken"));
  // The policy with 900 is saved first and the pool second, so the failure comes when the new
  // policy is already on disk and has to be undone.
  const json::Value reply = callJSON("/api/failover", R"({"settings":{"cooldown_seconds":900}})");
  EXPECT_EQ(reply["ok"], false);
  // Only the start is compared; the rest of the message is the store's own error.
  EXPECT_EQ(reply["msg"].get<std::string>().rfind("не удалось сохранить резервный пул: ", 0), 0u)
      << reply;
  // Compared byte for byte, so every field of the old policy has to return, not just the cooldown.
  EXPECT_EQ(raw(config::kFailoverFile), before);
}

TEST_F(SettingsEndpointsTest, SwitchPoolKeepsTwelveValidDistinctIndexes) {
  std::string fifteen = "[";
  // Builds [0,1,...,14], with a comma before every element but the first.
  for (int i = 0; i < 15; ++i) fifteen += (i ? "," : "") + std::to_string(i);
  fifteen += "]";
  const json::Value reply = callJSON("/api/switch_pool", R"({"pool":)" + fifteen + "}");
  EXPECT_EQ(reply["ok"], true);
  // All 15 are valid and distinct, so the length limit alone cuts the list: the first twelve stay,
  // and 12, 13 and 14 go.
  EXPECT_EQ(reply["pool"], (json::Value{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(callJSON("/api/switch_pool", "", "GET")["pool"], reply["pool"]);

  // No list at all is an empty pool.
  EXPECT_EQ(callJSON("/api/switch_pool", R"({"pool":"0,1"})"),
            (json::Value{{"ok", true}, {"pool", json::Value::array()}}));

  platform::sim::InjectFaultForTest("ReplaceFile", Error("disk full"));
  EXPECT_EQ(callJSON("/api/switch_pool", R"({"pool":[1]})"),
            (json::Value{{"ok", false}, {"msg", "не удалось сохранить пул: disk full"}}));
}

// Tests of /api/settings on the fixture that can start a core, so that a request's effect on the
// process can be seen.
class CorePortsSettingsTest : public apitest::CoreEndpointTest {};

TEST_F(CorePortsSettingsTest, OnlyARuleSwitchRebuildsTheRunningCore) {
  // autosmart_pc belongs to the page and is turned off by the first request that leaves it out.
  // The other three are not the page's to set and must outlast all the requests.
  ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile,
                               config::AppSettings{.autosmart_pc = true,
                                                   .tun_mode = true,
                                                   .share_mode = true,
                                                   .onboarding_done = true}));
  connect();
  struct Case {
    std::string settings;
    bool coreRuns;
    bool rebuilt;
  };
  // The order matters, since each request is compared with what the one before it saved. The
  // second changes a switch that is no rule, and in the third "yes" reads as false, which is
  // already stored. The fourth turns one rule on and, by leaving it out, the other off, with one
  // rebuild for both. The last changes a rule again, but with the core stopped there is nothing to
  // rebuild.
  const std::vector<Case> cases = {
      {R"({"block_ads":true})", true, true},
      {R"({"block_ads":true,"autoconnect_proxy":true})", true, false},
      {R"({"block_ads":true,"use_managed_list":"yes"})", true, false},
      {R"({"use_managed_list":true})", true, true},
      {R"({})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    if (!c.coreRuns) {
      ASSERT_TRUE(xray::Stop());
    }
    // Taken after the stop, so that stopping the core does not itself count as a change of
    // process.
    const auto pid = xray::detail::primaryPidForTest();
    EXPECT_EQ(callJSON("/api/settings", R"({"settings":)" + c.settings + "}"), (json::Value{{"ok", true}}));
    // A rebuild starts a new process, so a changed id is the sign of it.
    EXPECT_EQ(xray::detail::primaryPidForTest() != pid, c.rebuilt);
    EXPECT_EQ(xray::CoreStatus() == "active", c.coreRuns);
  }
  // Every switch the request left out is off; the mode and onboarding flags stay.
  EXPECT_EQ(config::GetAppSettings(),
            (config::AppSettings{.tun_mode = true, .share_mode = true, .onboarding_done = true}));
}

TEST_F(CorePortsSettingsTest, AFailedAutostartChangeSavesWhatTheSchedulerHolds) {
  // An executable outside the install folder makes the scheduler refuse the change, which happens
  // after the posted switches have been saved.
  platform::sim::SetExecutablePathForTest(root_.path() + "/Users/me/Downloads/Velmora.exe");
  const json::Value reply = callJSON("/api/settings", R"({"settings":{"autostart_app":true,"block_ads":true}})");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["msg"].get<std::string>().rfind("не удалось обновить автозапуск Windows: ", 0), 0u) << reply;
  // block_ads stays saved although the reply reports a failure; autostart_app alone is set back,
  // to the state read from the scheduler.
  EXPECT_EQ(config::GetAppSettings(), (config::AppSettings{.block_ads = true}));
  EXPECT_EQ(callJSON("/api/settings", "", "GET")["settings"]["autostart_app"], false);
  // No core was started, and the failed autostart ends the request before the rebuild step.
  EXPECT_EQ(xray::CoreStatus(), "inactive");
}

TEST_F(CorePortsSettingsTest, TurningAutoshareOffEndsAWaitingShareAutostart) {
  int cancels = 0;
  session::SetShareAutostartCanceler([&] { ++cancels; });
  session::SetShareAutostartWaiting(true);
  // "no" is not a boolean: the switch is saved as off, yet the waiting start goes on, because the
  // handler cancels it for a literal false and not for a value that merely falls back to it.
  EXPECT_EQ(callJSON("/api/settings", R"({"settings":{"autoshare_devices":"no"}})")["ok"], true);
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(session::getShareAutostartState().waiting);
  // With a real false the handler calls the canceler once and clears the waiting state, before it
  // enters the network change that saves the switches.
  EXPECT_EQ(callJSON("/api/settings", R"({"settings":{"autoshare_devices":false}})")["ok"], true);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(session::getShareAutostartState().waiting);
}

}  // namespace
}  // namespace velmora::api
