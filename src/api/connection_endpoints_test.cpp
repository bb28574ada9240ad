#include "api/connection_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/keep_corp.h"
#include "api/keep_corp_test_util.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/failover.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/programs/netsh/firewall_state.h"
#include "platform/sim/sim.h"
#include "platform/sim/standins.h"
#include "proxy/quic_block.h"
#include "proxy/system_proxy.h"
#include "session/network_change.h"
#include "session/share_runtime.h"
#include "testing/latch.h"
#include "testing/wait.h"

namespace velmora::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kOwnProxy = "127.0.0.1:22081";

class ConnectionEndpointsTest : public keepcorptest::SwitchTest {
 protected:
  void SetUp() override {
    SwitchTest::SetUp();
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
  }
  void TearDown() override {
    detail::SetTCPPingForTest({});
    platform::sim::ClearFaultsForTest();
    SwitchTest::TearDown();
  }

  static void useShareMode(bool on) {
    config::AppSettings settings = config::GetAppSettings();
    settings.share_mode = on;
    ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile, settings));
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const config::Server& s : config::GetServers()) out.push_back(s.name);
    return out;
  }
  std::vector<platform::sim::firewall::Rule> quicRules() const {
    std::vector<platform::sim::firewall::Rule> out;
    for (const auto& rule : platform::sim::firewall::LoadRules(root_.path()).value_or(
             std::vector<platform::sim::firewall::Rule>{})) {
      if (rule.name == proxy::kQUICRuleName) out.push_back(rule);
    }
    return out;
  }

};

TEST_F(ConnectionEndpointsTest, ToggleOnSwitchesToTheActiveServerOrTheFirst) {
  // No active.json: the first profile. Only a JSON boolean false switches off.
  for (const std::string body : {"", R"({"on":"false"})", R"({"on":true})"}) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(proxy::Set(false, kOwnProxy));
    const json::Value reply = callJSON("/api/toggle", body);
    EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"ok", "service", "sys_proxy"}));
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["sys_proxy"], true);
  }
  EXPECT_THAT(world_.applies(), ElementsAre("apply 0", "apply 0", "apply 0"));
  EXPECT_EQ(proxy::Get().server, kOwnProxy);
  EXPECT_TRUE(proxy::QUICBlockWanted());
  detail::WaitSwitchTasksForTest();
  EXPECT_EQ(quicRules().size(), 1u);

  ASSERT_TRUE(config::SetActiveIndex(9));  // out of range: the first again
  EXPECT_EQ(callJSON("/api/toggle")["ok"], true);
  ASSERT_TRUE(config::SetActiveIndex(2));
  EXPECT_EQ(callJSON("/api/toggle")["ok"], true);
  EXPECT_THAT(world_.applies(), ElementsAre("apply 0", "apply 0", "apply 0", "apply 0", "apply 2"));
}

TEST_F(ConnectionEndpointsTest, ToggleOnThatCannotSwitchTouchesNothingElse) {
  ASSERT_TRUE(config::SaveServers({}));
  json::Value reply = callJSON("/api/toggle");
  EXPECT_EQ(reply, (json::Value{{"ok", false}, {"service", "inactive"}, {"msg", "нет активного сервера"}}));

  ASSERT_TRUE(config::SaveServers({profile("A", "198.51.100.1")}));
  world_.applyResult = Fail("не удалось запустить выбранный сервер: порт занят");
  reply = callJSON("/api/toggle", R"({"on":true})");
  EXPECT_EQ(reply, (json::Value{{"ok", false},
                                {"service", "inactive"},
                                {"sys_proxy", false},
                                {"msg", "не удалось включить подключение: не удалось запустить "
                                        "выбранный сервер: порт занят"}}));
  EXPECT_FALSE(proxy::Get().enabled);
  EXPECT_FALSE(proxy::QUICBlockWanted());
}

TEST_F(ConnectionEndpointsTest, ToggleOnWarnsOfSharingNotRestoredAndOfQuicLeftOpen) {
  useShareMode(true);
  world_.core = "inactive";
  // A hysteria2 server on port 443 whose name resolves to nothing: blocking
  // QUIC would cut the connection itself, so it stays open, said aloud.
  config::Server udp = profile("H", "unknown.example.org", "hysteria2");
  ASSERT_TRUE(config::SaveServers({udp}));

  const json::Value reply = callJSON("/api/toggle");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["warning"],
            "подключение включено, но раздача пока не восстановилась: основное подключение ещё не "
            "готово; " +
                std::string(proxy::kQUICLeftUnblockedWarning));
}

TEST_F(ConnectionEndpointsTest, ToggleOffStopsEverythingAndRestoresAConnectedCorpVpn) {
  ASSERT_EQ(callJSON("/api/toggle")["ok"], true);
  detail::WaitSwitchTasksForTest();
  ASSERT_EQ(quicRules().size(), 1u);
  ASSERT_TRUE(config::SaveCorp(config::Corp{.enabled = true, .vpn_name = "Work VPN"}));
  world_.clear();
  session::setShareRuntimeError("старая ошибка");
  std::atomic<int> cancelled{0};
  std::atomic<bool> cancelledUnderTheMutex{false};
  session::SetNetworkAutostartCanceler([&] {
    ++cancelled;
    cancelledUnderTheMutex = session::NetworkChangeHeldForTest();
  });

  const json::Value reply = callJSON("/api/toggle", R"({"on":false})");

  EXPECT_EQ(reply, (json::Value{{"ok", true}, {"service", "inactive"}, {"sys_proxy", false}}));
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(cancelledUnderTheMutex);
  EXPECT_FALSE(proxy::Get().enabled);
  EXPECT_FALSE(proxy::QUICBlockWanted());
  EXPECT_TRUE(quicRules().empty());
  EXPECT_EQ(session::getShareRuntimeError(), "");
  // The corporate VPN counted as connected, so after the core stop its routes
  // and bridge are put back.
  EXPECT_THAT(world_.history(), ElementsAre("status", "status", "routes", "plane", "bridge 10.8.0.2"));
}

TEST_F(ConnectionEndpointsTest, ToggleOffJoinsTheCorpWarning) {
  ASSERT_TRUE(config::SaveCorp(config::Corp{.enabled = true, .vpn_name = "Work VPN"}));
  world_.routes = corp::Outcome{.ok = false, .text = "нет прав"};
  const json::Value reply = callJSON("/api/toggle", R"({"on":false})");
  EXPECT_EQ(reply["warning"], "корпоративный VPN подключён, но маршруты требуют проверки: нет прав");
}

TEST_F(ConnectionEndpointsTest, UseSwitchesAndSetsTheProxyOrSaysWhyNot) {
  world_.realApply = true;
  world_.install();
  EXPECT_EQ(callJSON("/api/use", R"({"index":7})"),
            (json::Value{{"ok", false}, {"msg", "индекс вне диапазона"}}));
  EXPECT_EQ(callJSON("/api/use"), (json::Value{{"ok", false}, {"msg", "индекс вне диапазона"}}));
  EXPECT_FALSE(proxy::Get().enabled);
  EXPECT_EQ(proxy::Get().server, "");

  world_.realApply = false;
  world_.install();
  EXPECT_EQ(callJSON("/api/use", R"({"index":"2"})"), (json::Value{{"ok", true}}));
  EXPECT_EQ(config::GetActiveIndex(), 2);
  EXPECT_TRUE(proxy::Get().enabled);
  EXPECT_EQ(proxy::Get().server, kOwnProxy);
}

// A switch-off that comes while /api/use switches waits for the switch and the
// proxy change together, so the proxy ends off and never points at a core
// that the switch-off stopped.
TEST_F(ConnectionEndpointsTest, ToggleOffRacingUseLeavesTheProxyOff) {
  ::velmora::testing::Latch switching(1);
  ::velmora::testing::Latch release(1);
  world_.onApply = [&](int) {
    switching.count_down();
    release.wait();
  };
  auto use = std::async(std::launch::async, [&] { return callJSON("/api/use", R"({"index":1})"); });
  switching.wait();
  auto off = std::async(std::launch::async, [&] { return callJSON("/api/toggle", R"({"on":false})"); });
  ASSERT_TRUE(::velmora::testing::WaitUntil([] { return session::NetworkChangeWaitersForTest() == 1; },
                                            std::chrono::seconds(30)));
  release.count_down();
  EXPECT_EQ(use.get()["ok"], true);
  EXPECT_EQ(off.get()["ok"], true);
  EXPECT_FALSE(proxy::Get().enabled);
}

// The QUIC rule is decided for the server the core runs: a rule made for a TCP
// server blocks UDP/443 everywhere, which would cut a hysteria2 server on port
// 443, so a switch while the block is wanted decides it anew.
TEST_F(ConnectionEndpointsTest, UseDecidesTheQuicBlockAnewForTheNewServer) {
  ASSERT_TRUE(config::SaveServers({profile("A", "198.51.100.1"),
                                   profile("H", "203.0.113.5", "hysteria2")}));
  ASSERT_EQ(callJSON("/api/toggle")["ok"], true);
  detail::WaitSwitchTasksForTest();
  ASSERT_EQ(quicRules().size(), 1u);
  EXPECT_EQ(quicRules()[0].remoteip, "Any");

  ASSERT_EQ(callJSON("/api/use", R"({"index":1})")["ok"], true);
  detail::WaitSwitchTasksForTest();
  ASSERT_EQ(quicRules().size(), 1u);
  EXPECT_THAT(quicRules()[0].remoteip, HasSubstr("203.0.113.4,203.0.113.6-"));

  // Switched off: a switch does not bring the block back.
  ASSERT_EQ(callJSON("/api/toggle", R"({"on":false})")["ok"], true);
  ASSERT_EQ(callJSON("/api/use", R"({"index":0})")["ok"], true);
  detail::WaitSwitchTasksForTest();
  EXPECT_TRUE(quicRules().empty());
}

TEST_F(ConnectionEndpointsTest, SysProxyFollowsTheFlagWithoutTheCore) {
  EXPECT_EQ(callJSON("/api/sys_proxy", R"({"on":"no"})"), (json::Value{{"ok", true}, {"sys_proxy", true}}));
  EXPECT_EQ(proxy::Get().server, kOwnProxy);
  EXPECT_EQ(callJSON("/api/sys_proxy", R"({"on":false})"), (json::Value{{"ok", true}, {"sys_proxy", false}}));
  EXPECT_THAT(world_.history(), ::testing::IsEmpty());
}

TEST_F(ConnectionEndpointsTest, PingMeasuresOneProfileAndPingAllEachEndpointOnce) {
  std::mutex mu;
  std::map<std::string, int> probes;
  detail::SetTCPPingForTest([&](std::string_view address, int port) -> int64_t {
    std::lock_guard lock(mu);
    ++probes[std::string(address) + ":" + std::to_string(port)];
    return address.find("dead") != std::string_view::npos ? -1 : 40 + port % 10;
  });
  config::Server upper = profile("A2", "  Example.ORG ");
  config::Server lower = profile("A1", "example.org");
  config::Server otherPort = profile("A3", "example.org");
  otherPort.port = 8443;
  config::Server dead = profile("D", "dead.example.org");
  ASSERT_TRUE(config::SaveServers({lower, dead, upper, otherPort}));

  const json::Value all = callJSON("/api/ping_all", "", "GET");
  EXPECT_EQ(all, (json::Value{{"entries_checked", 3},
                              {"results", {{"0", 43}, {"2", 43}, {"3", 43}}}}));
  EXPECT_EQ(probes, (std::map<std::string, int>{{"dead.example.org:443", 1},
                                                {"example.org:443", 1},
                                                {"example.org:8443", 1}}));

  EXPECT_EQ(callJSON("/api/ping", R"({"index":3})"), (json::Value{{"ms", 43}}));
  EXPECT_EQ(callJSON("/api/ping", R"({"index":4})"), (json::Value{{"ms", -1}}));
  EXPECT_EQ(callJSON("/api/ping"), (json::Value{{"ms", -1}}));
  ASSERT_TRUE(config::SaveServers({}));
  EXPECT_EQ(callJSON("/api/ping_all"), (json::Value{{"entries_checked", 0}, {"results", json::Value::object()}}));
}

// ---- /api/delete ------------------------------------------------------------

// Makes the file replacements from the `first`-th from now on to the `last`-th
// fail (1 = the next one), and no other: the store writes every file through
// one replacement.
void failFileWrites(int first, int last) {
  auto inject = [] { platform::sim::InjectFaultForTest("ReplaceFile", Error("диск переполнен")); };
  if (first == 1) inject();
  auto calls = std::make_shared<std::atomic<int>>(0);
  platform::sim::InjectHookForTest("ReplaceFile", [calls, first, last, inject] {
    const int call = ++*calls;
    if (call == first - 1) inject();
    // The failing call has taken its failure already; the writes after work.
    if (call == last) platform::sim::ClearFaultsForTest();
  });
}

// Makes the n-th file replacement from now on fail (1 = the next one), and no
// other.
void failNthFileWrite(int n) {
  failFileWrites(n, n);
}

TEST_F(ConnectionEndpointsTest, DeleteRenumbersTheActiveIndexAndThePool) {
  ASSERT_TRUE(config::SaveServers({profile("A", "198.51.100.1"), profile("B", "198.51.100.2"),
                                   profile("C", "198.51.100.3"), profile("D", "198.51.100.4")}));
  ASSERT_TRUE(config::SetActiveIndex(3));
  ASSERT_TRUE(config::SaveSwitchPool({3, 1, 0}));

  // Repeats and indexes out of range count for nothing; `index` is read only
  // when `indexes` is no list.
  EXPECT_EQ(callJSON("/api/delete", R"({"indexes":[1,1,9,-1],"index":0})"),
            (json::Value{{"ok", true}, {"removed", 1}, {"active", 2}, {"remaining", 3}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(config::GetSwitchPool(), (std::vector<int>{2, 0}));
  EXPECT_EQ(callJSON("/api/delete", R"({"indexes":"x","index":"0"})")["active"], 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(config::GetSwitchPool(), (std::vector<int>{1}));
  // The active profile stayed each time: the core was not touched.
  EXPECT_THAT(world_.history(), ::testing::IsEmpty());

  EXPECT_EQ(callJSON("/api/delete", R"({"indexes":[5]})"),
            (json::Value{{"ok", false}, {"msg", "не выбраны существующие серверы"}}));
  EXPECT_EQ(callJSON("/api/delete", "{}"),
            (json::Value{{"ok", false}, {"msg", "не выбраны существующие серверы"}}));
  ASSERT_TRUE(config::SaveServers({}));
  EXPECT_EQ(callJSON("/api/delete", R"({"index":0})"),
            (json::Value{{"ok", false}, {"msg", "список серверов уже пуст"}}));
}

TEST_F(ConnectionEndpointsTest, DeleteOfRepeatedAndMissingIndexesRemovesOneProfile) {
  EXPECT_EQ(callJSON("/api/delete", R"({"indexes":[2,2,9]})"),
            (json::Value{{"ok", true}, {"removed", 1}, {"active", 0}, {"remaining", 2}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ConnectionEndpointsTest, DeleteOfTheActiveProfileWhileDisconnectedOnlySavesTheNewIndex) {
  ASSERT_TRUE(config::SetActiveIndex(1));
  EXPECT_EQ(callJSON("/api/delete", R"({"index":1})"),
            (json::Value{{"ok", true}, {"removed", 1}, {"active", 1}, {"remaining", 2}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(config::GetActiveIndex(), 1);
  EXPECT_THAT(world_.history(), ::testing::IsEmpty());
  // The last one removed: the one before it takes its place.
  EXPECT_EQ(callJSON("/api/delete", R"({"index":1})")["active"], 0);
}

TEST_F(ConnectionEndpointsTest, DeleteRollsTheThreeFilesBackWhenASaveFails) {
  struct Case {
    int failingWrite;  // 1 the list, 2 active.json, 3 the pool
    std::string msg;
  };
  const Case cases[] = {
      {1, "не удалось сохранить список серверов: "},
      {2, "не удалось сохранить активный сервер: "},
      {3, "не удалось обновить пул серверов: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    ASSERT_TRUE(config::SaveServers({profile("A", "198.51.100.1"), profile("B", "198.51.100.2"),
                                     profile("C", "198.51.100.3")}));
    ASSERT_TRUE(config::SetActiveIndex(2));
    ASSERT_TRUE(config::SaveSwitchPool({2, 0}));
    failNthFileWrite(c.failingWrite);
    const json::Value reply = callJSON("/api/delete", R"({"indexes":[0]})");
    platform::sim::ClearFaultsForTest();
    EXPECT_EQ(reply["ok"], false);
    EXPECT_THAT(reply["msg"].get<std::string>(), StartsWith(c.msg));
    EXPECT_THAT(reply["msg"].get<std::string>(), HasSubstr("диск переполнен"));
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(config::GetActiveIndex(), 2);
    EXPECT_EQ(config::GetSwitchPool(), (std::vector<int>{2, 0}));
  }
}

// A deletion whose list is in place is done, though the flush after its move
// failed: before, it answered ok false with the profile
// gone and active.json pointing past the end of the list.
TEST_F(ConnectionEndpointsTest, DeleteWhoseFlushFailsAfterTheMoveIsDone) {
  ASSERT_TRUE(config::SaveServers({profile("A", "198.51.100.1"), profile("B", "198.51.100.2"),
                                   profile("C", "198.51.100.3")}));
  ASSERT_TRUE(config::SetActiveIndex(2));
  platform::sim::InjectFaultForTest("FlushMovedFile", Error("диск отключён"));
  const json::Value reply = callJSON("/api/delete", R"({"indexes":[2]})");
  platform::sim::ClearFaultsForTest();
  EXPECT_EQ(reply, (json::Value{{"ok", true}, {"removed", 1}, {"active", 1}, {"remaining", 2}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(config::GetActiveIndex(), 1);
}

// The same for an import: its profiles are stored, and it
// answers that it added them (before, 0 added).
TEST_F(ConnectionEndpointsTest, ImportWhoseFlushFailsAfterTheMoveAnswersWhatItAdded) {
  const std::vector<std::string> before = names();
  platform::sim::InjectFaultForTest("FlushMovedFile", Error("диск отключён"));
  const json::Value reply = callJSON(
      "/api/import",
      json::Value{{"text", "vless://b831381d-6324-4d53-ad4f-8cda48b30811@new.example:443#New"}}
          .dump());
  platform::sim::ClearFaultsForTest();
  EXPECT_EQ(reply["added"], 1);
  EXPECT_EQ(reply["errors"], json::Value::array());
  std::vector<std::string> expected = before;
  expected.push_back("New");
  EXPECT_EQ(names(), expected);
}

// A deletion whose roll-back cannot write the list back leaves an active
// index that names a profile of the list that stays.
TEST_F(ConnectionEndpointsTest, DeleteWhoseRollBackCannotRestoreTheListKeepsTheActiveIndexInIt) {
  ASSERT_TRUE(config::SaveServers({profile("A", "198.51.100.1"), profile("B", "198.51.100.2"),
                                   profile("C", "198.51.100.3")}));
  ASSERT_TRUE(config::SetActiveIndex(2));
  // active.json fails, and so does the roll-back's list.
  failFileWrites(2, 3);
  const json::Value reply = callJSON("/api/delete", R"({"indexes":[0]})");
  platform::sim::ClearFaultsForTest();
  EXPECT_EQ(reply["ok"], false);
  const std::vector<std::string> left = names();
  EXPECT_EQ(left, (std::vector<std::string>{"B", "C"}));
  const int active = config::GetActiveIndex();
  EXPECT_GE(active, 0);
  EXPECT_LT(active, static_cast<int>(left.size()));
  EXPECT_EQ(left.at(static_cast<size_t>(active)), "C");
}

}  // namespace
}  // namespace velmora::api
