#include "app/autostart.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_util.h"
#include "common/clock.h"
#include "session/network_change.h"
#include "session/share_runtime.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(AppAutostartPlan, FollowsTheSwitchesAndTheShareCancelFlag) {
  struct Case {
    bool proxy, smart, share, shareCancelled;
    NetworkAutostartPlan plan;
  };
  const std::vector<Case> cases = {
      {false, false, false, false, {false, false, false, false}},
      {true, false, false, false, {false, true, false, true}},
      {false, true, false, false, {true, false, false, true}},
      {false, false, true, false, {false, false, true, true}},
      {false, false, true, true, {false, false, false, false}},
      {true, true, true, true, {true, true, false, true}},
  };
  for (const Case& c : cases) {
    config::AppSettings s;
    s.autoconnect_proxy = c.proxy;
    s.autosmart_pc = c.smart;
    s.autoshare_devices = c.share;
    EXPECT_EQ(makeNetworkAutostartPlan(s, c.shareCancelled), c.plan)
        << c.proxy << c.smart << c.share << c.shareCancelled;
  }
}

// Where the network autostart cancel flag is set while the autostart runs.
enum class CancelAt { kNever, kBeforeTheCore, kWhileTheCoreStarts };

TEST(AppNetworkAutostart, SwitchesIndexApplyResultAndCancelPoint) {
  struct Case {
    const char* name;
    bool proxy, smart, share;
    bool validIndex;
    bool applyOk;
    CancelAt cancel;
    // expected
    bool applies;
    const char* proxyCall;  // "" when the system proxy is not touched
    bool tunMode;           // saved afterwards
    bool answer;
    bool waiting;
    const char* shareError;
    // The QUIC block goes with the system proxy, once the core runs, as the
    // switch sets and clears them together: "block", "unblock" or "".
    const char* quic;
  };
  const std::vector<Case> cases = {
      {"all off", false, false, false, true, true, CancelAt::kNever, false, "", false, false, false, "", ""},
      {"proxy", true, false, false, true, true, CancelAt::kNever, true, "proxyOn 127.0.0.1:22081", false, false, false, "", "block"},
      {"proxy and smart", true, true, false, true, true, CancelAt::kNever, true, "proxyOn 127.0.0.1:22081", true, false, false, "", "block"},
      {"smart only: proxy off", false, true, false, true, true, CancelAt::kNever, true, "proxyOff", true, false, false, "", "unblock"},
      {"share goes on", false, false, true, true, true, CancelAt::kNever, true, "proxyOff", false, true, true, "", "unblock"},
      {"no active server", true, true, true, false, true, CancelAt::kNever, false, "", false, false, false,
       "автозапуск раздачи не выполнен: нет активного сервера", ""},
      {"core fails", false, true, true, true, false, CancelAt::kNever, true, "", false, false, false,
       "автозапуск раздачи не выполнен: основное подключение не запустилось: core refused", ""},
      {"cancelled before the core", true, true, false, true, true, CancelAt::kBeforeTheCore, false, "", true, false, false, "", ""},
      {"cancelled while the core starts", true, false, true, true, true, CancelAt::kWhileTheCoreStarts, true, "", false, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeShell shell;
    shell.settings.autoconnect_proxy = c.proxy;
    shell.settings.autosmart_pc = c.smart;
    shell.settings.autoshare_devices = c.share;
    shell.settings.tun_mode = !c.smart;  // a previous run's mode, never restored
    shell.active = c.validIndex ? 0 : 3;
    if (!c.applyOk) shell.failing["applyPrimary"] = "core refused";
    if (c.cancel == CancelAt::kBeforeTheCore) {
      shell.during["updateAppSettings"] = [] { cancelNetworkAutostart(); };
    }
    if (c.cancel == CancelAt::kWhileTheCoreStarts) {
      shell.during["applyPrimary 0"] = [] { cancelNetworkAutostart(); };
    }
    clearStartFlags();
    bool answer = false;
    session::RunNetworkChange([&] { answer = startNetworkAutostart(shell.settings); });

    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(shell.called("applyPrimary 0"), c.applies);
    const bool proxyTouched = shell.called("proxyOff") ||
                              shell.called("proxyOn 127.0.0.1:22081");
    if (std::string(c.proxyCall).empty()) {
      EXPECT_FALSE(proxyTouched);
    } else {
      EXPECT_TRUE(shell.called(c.proxyCall));
    }
    EXPECT_EQ(shell.saved().tun_mode, c.tunMode);
    EXPECT_FALSE(shell.saved().share_mode);
    EXPECT_EQ(session::getShareAutostartState().waiting, c.waiting);
    EXPECT_EQ(session::getShareRuntimeError(), c.shareError);
    EXPECT_EQ(shell.called("startQUICBlock"), std::string(c.quic) == "block");
    EXPECT_EQ(shell.called("unblockQUIC"), std::string(c.quic) == "unblock");
  }
}

TEST(AppNetworkAutostart, SmartPCWithAConnectedVPNAddsTheBypassAndRemovesItOnFailure) {
  testing::FakeShell shell;
  shell.settings.autosmart_pc = true;
  shell.corp.vpn_name = "Work";
  shell.vpnStatuses = {std::string(corp::kStatusConnected)};
  shell.failing["applyPrimary"] = "no core";
  clearStartFlags();
  bool answer = true;
  session::RunNetworkChange([&] { answer = startNetworkAutostart(shell.settings); });
  EXPECT_FALSE(answer);
  EXPECT_THAT(shell.calls(), ElementsAre("vpnStatus", "ensureTunBypass", "updateAppSettings",
                                         "applyPrimary 0", "updateAppSettings", "removeTunBypass"));
  EXPECT_FALSE(shell.saved().tun_mode);
}

TEST(AppShareAutostart, StartsOnTheLANOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::string core;
    bool validIndex;
    gateway::Outcome forwarder;
    std::vector<gateway::LanInfo> lans;  // the fresh lookups inside the attempt
    ShareAttempt attempt;
    bool shareMode;
    const char* error;
  };
  const gateway::LanInfo lan{"192.168.1.5", "192.168.1.0/24"};
  const gateway::LanInfo moved{"10.0.0.7", "10.0.0.0/24"};
  const std::vector<Case> cases = {
      {"starts", "active", true, {true, ""}, {lan}, {true, false}, true, ""},
      {"LAN moved", "active", true, {true, ""}, {moved}, {true, false}, true, ""},
      {"core down", "inactive", true, {true, ""}, {lan}, {false, false}, false,
       "автозапуск раздачи не выполнен: основное подключение недоступно"},
      {"no server", "active", false, {true, ""}, {lan}, {false, false}, false,
       "автозапуск раздачи не выполнен: нет активного сервера"},
      {"LAN gone", "active", true, {true, ""}, {{}}, {false, true}, false, ""},
      {"no Npcap", "active", true, {false, "Npcap не установлен"}, {lan}, {false, false}, false,
       "автозапуск раздачи не выполнен: Npcap не установлен"},
      {"forwarder lost the LAN", "active", true, {false, "no adapter"}, {lan, {}}, {false, true},
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeShell shell;
    shell.settings.autoshare_devices = true;
    shell.coreState = c.core;
    shell.active = c.validIndex ? 0 : -1;
    shell.forwarder = c.forwarder;
    shell.lanAnswers = c.lans;
    clearStartFlags();
    ShareAttempt attempt;
    session::RunNetworkChange([&] { attempt = finishShareAutostartLocked(lan.ip, lan.network); });
    EXPECT_EQ(attempt, c.attempt);
    EXPECT_EQ(shell.saved().share_mode, c.shareMode);
    EXPECT_EQ(session::getShareRuntimeError(), c.error);
    if (!c.forwarder.ok) {
      EXPECT_TRUE(shell.called("stopGateway"));
    }
    if (std::string(c.name) == "LAN moved") {
      EXPECT_TRUE(shell.logged("LAN changed while waiting (192.168.1.5, 192.168.1.0/24 -> "
                               "10.0.0.7, 10.0.0.0/24)"));
    }
  }
}

TEST(AppShareAutostart, TheLANIsPolledWithItsBackOffUnderTheFakeClock) {
  testing::FakeShell shell;
  shell.settings.autoshare_devices = true;
  clearStartFlags();
  clock::UseFakeForTest(1'700'000'000, true);
  const clock::Monotonic start = clock::Now();
  std::vector<double> polls;
  // The eighth poll finds the LAN.
  std::vector<gateway::LanInfo> answers(7, gateway::LanInfo{});
  answers.push_back({"192.168.1.5", "192.168.1.0/24"});
  shell.lanAnswers = answers;
  shell.during["readyLAN"] = [&] {
    polls.push_back(std::chrono::duration<double>(clock::Now() - start).count());
  };
  const LanWait found = waitForShareLANAtStartup();
  clock::UseRealForTest();
  EXPECT_TRUE(found.ready);
  EXPECT_EQ(found.ip, "192.168.1.5");
  EXPECT_THAT(polls, ElementsAre(0, 0.25, 0.75, 1.75, 3.75, 5.75, 10.75, 15.75));
}

TEST(AppShareAutostart, TheWaitEndsWhenSharingIsSwitchedOff) {
  testing::FakeShell shell;
  shell.settings.autoshare_devices = true;
  clearStartFlags();
  clock::UseFakeForTest(1'700'000'000, true);
  int polls = 0;
  shell.during["readyLAN"] = [&] {
    if (++polls == 3) cancelShareAutostart();  // a /api/tun request switched it off
  };
  session::SetShareAutostartWaiting(true);
  finishShareAutostartWhenLANReady();
  clock::UseRealForTest();
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(session::getShareAutostartState().waiting);
  EXPECT_FALSE(shell.called("startGateway"));
}

TEST(AppCorpRecovery, DialsOnlyWhenAskedAndRestoresWhatAConnectedVPNNeeds) {
  struct Case {
    const char* name;
    bool enabled, autoConnect;
    std::vector<std::string> statuses;
    bool split, routes;
    bool fullTunnelFails;
    corp::Outcome dial;
    bool planeReady;
    std::vector<std::string> calls;
  };
  const std::string on(corp::kStatusConnected), off(corp::kStatusDisconnected);
  const std::vector<Case> cases = {
      {"connected already", true, false, {on}, false, true, false, {true, ""}, true,
       {"stopSplitWatchdog", "vpnStatus", "vpnStatus", "vpnStatus", "refreshCorpDiscovery",
        "ensureActiveRoutes", "activePlane", "startCorpBridge 10.8.0.2"}},
      {"auto-connect off", true, false, {off}, false, false, false, {true, ""}, true,
       {"stopSplitWatchdog", "vpnStatus"}},
      {"disabled", false, true, {off}, false, false, false, {true, ""}, true,
       {"stopSplitWatchdog", "vpnStatus"}},
      {"dials", true, true, {off, on}, false, false, false, {true, ""}, false,
       {"stopSplitWatchdog", "vpnStatus", "vpnConnect", "vpnStatus", "vpnStatus",
        "refreshCorpDiscovery", "activePlane", "stopCorpBridge"}},
      {"empty split repaired first", true, true, {off, on}, true, false, false, {true, ""}, true,
       {"stopSplitWatchdog", "vpnStatus", "setFullTunnel", "vpnConnect", "vpnStatus", "vpnStatus",
        "refreshCorpDiscovery", "activePlane", "startCorpBridge 10.8.0.2"}},
      {"repair fails", true, true, {off}, true, false, true, {true, ""}, true,
       {"stopSplitWatchdog", "vpnStatus", "setFullTunnel"}},
      {"dial fails", true, true, {off}, false, false, false, {false, "ошибка 691"}, true,
       {"stopSplitWatchdog", "vpnStatus", "vpnConnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeShell shell;
    shell.corp.vpn_name = "Work";
    shell.corp.enabled = c.enabled;
    shell.corp.auto_connect = c.autoConnect;
    shell.vpnStatuses = c.statuses;
    shell.splitOn = c.split;
    shell.effectiveRoutes = c.routes;
    if (c.fullTunnelFails) shell.failing["setFullTunnel"] = "script failed";
    shell.dial = c.dial;
    shell.plane.Ready = c.planeReady;
    shell.plane.SourceIPv4 = "10.8.0.2";
    shell.plane.Message = "нет маршрутов";
    session::RunNetworkChange(recoverCorpAtStartup);
    EXPECT_EQ(shell.calls(), c.calls);
  }
}

TEST(AppCorpRecovery, AVPNThatNeverShowsAsConnectedStopsTheBridgeAfterFifteenSeconds) {
  testing::FakeShell shell;
  shell.corp = {.enabled = true, .vpn_name = "Work", .auto_connect = true};
  shell.vpnStatuses = {std::string(corp::kStatusDisconnected)};
  clock::UseFakeForTest(1'700'000'000, true);
  const clock::Monotonic start = clock::Now();
  session::RunNetworkChange(recoverCorpAtStartup);
  const auto waited = clock::Now() - start;
  clock::UseRealForTest();
  EXPECT_GE(waited, 15s);
  EXPECT_LT(waited, 16s);
  EXPECT_TRUE(shell.logged("Corp startup: Windows did not expose a connected RAS session"));
  EXPECT_EQ(shell.calls().back(), "stopCorpBridge");
  EXPECT_FALSE(shell.called("refreshCorpDiscovery"));
}

TEST(AppCorpRecovery, NoProfileTouchesNothing) {
  testing::FakeShell shell;
  session::RunNetworkChange(recoverCorpAtStartup);
  EXPECT_TRUE(shell.calls().empty());
}

}  // namespace
}  // namespace velmora::app
