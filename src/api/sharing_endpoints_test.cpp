// Device sharing through the product's handler, on the stand-in core, the
// stand-in forwarder and the stand-in Npcap installer.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/sharing_test_util.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/store.h"
#include "corp/plane_cache.h"
#include "corp/tun_bypass.h"
#include "gateway/forwarder.h"
#include "proxy/system_proxy.h"
#include "session/network_change.h"
#include "session/share_runtime.h"
#include "testing/latch.h"
#include "testing/wait.h"
#include "xray/supervisor.h"

namespace velmora::api {
namespace {

using ::velmora::testing::WaitUntil;
using namespace std::chrono_literals;

// Fixture for the device-sharing tests. Several of them inject faults or fill the corporate plane
// cache, so the teardown clears both before the base fixture's own teardown runs.
class CorePortsSharingTest : public apitest::CoreEndpointTest {
 protected:
  void TearDown() override {
    platform::sim::ClearFaultsForTest();
    corp::invalidatePlaneState("");
    apitest::CoreEndpointTest::TearDown();
  }
  static bool shareMode() { return config::GetAppSettings().share_mode; }
};

// Alphabetical, because the vector comparison with keysOf is order-sensitive. The match is exact,
// so adding a field to handleShareInfo or dropping one fails the test until this list changes too.
const std::vector<std::string> kShareInfoKeys = {
    "active",           "adapter",          "corp_interface_alias", "corp_interface_index",
    "corp_plane_message", "corp_plane_ready", "corp_source_ipv4",   "device_ip",
    "devices",          "dns",              "error",                "forwarded",
    "gateway_ip",       "mask",             "network",              "pending",
    "running",          "state"};

TEST_F(CorePortsSharingTest, SwitchingOnNeedsAnActiveServerAndARunningCore) {
  // share_mode is stored as on while nothing runs. A refused request reports this stored setting,
  // which is why both replies below say running is true although no gateway is up.
  ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile, config::AppSettings{.share_mode = true}));
  EXPECT_EQ(callJSON("/api/tun", R"({"on":true})"),
            (json::Value{{"ok", false}, {"running", true}, {"msg", "сначала включите подключение"}}));
  EXPECT_TRUE(shareMode());
  EXPECT_FALSE(xray::GatewayRunning());

  // Index 5 lies past the end of the server list. The core is still stopped, so getting the server
  // message here also shows that the index is checked before the core status.
  ASSERT_TRUE(config::SetActiveIndex(5));
  EXPECT_EQ(callJSON("/api/share", R"({"on":true})"),
            (json::Value{{"ok", false}, {"running", true}, {"msg", "нет активного сервера"}}));
  EXPECT_TRUE(shareMode());
}

TEST_F(CorePortsSharingTest, NpcapRequiredThenInstalledThenSharingRuns) {
  // The stand-in forwarder needs the Npcap driver, which this machine lacks.
  connect();
  // The gateway instance starts before the forwarder is tried, so the forwarder's refusal has to
  // stop it again. share_mode is saved last and is therefore never touched on this path.
  EXPECT_EQ(callJSON("/api/tun", R"({"on":true})"),
            (json::Value{{"ok", false}, {"running", false}, {"msg", "npcap_required"}}));
  EXPECT_FALSE(xray::GatewayRunning());
  EXPECT_FALSE(shareMode());
  // The failure outlives its reply: shareFailure also stores the text as the runtime error, and a
  // later share_info request reads it from there.
  EXPECT_EQ(callJSON("/api/share_info")["error"], "npcap_required");

  EXPECT_EQ(callJSON("/api/npcap_install"), (json::Value{{"ok", true}, {"msg", ""}}));

  // /api/share is /api/tun by another name.
  EXPECT_EQ(callJSON("/api/share", R"({"on":true})"),
            (json::Value{{"ok", true}, {"running", true}}));
  EXPECT_TRUE(shareMode());
  EXPECT_TRUE(xray::GatewayRunning());
  EXPECT_EQ(session::getShareRuntimeError(), "");
  // GET answers from the forwarder's running state, not from the stored share_mode.
  EXPECT_EQ(callJSON("/api/tun", "", "GET"), (json::Value{{"running", true}}));
  EXPECT_EQ(callJSON("/api/share", "", "GET"), (json::Value{{"running", true}}));

  json::Value info = callJSON("/api/share_info", "", "GET");
  EXPECT_EQ(keysOf(info), kShareInfoKeys);
  EXPECT_EQ(info["running"], true);
  EXPECT_EQ(info["active"], true);
  EXPECT_EQ(info["state"], "active");
  EXPECT_EQ(info["gateway_ip"], "192.168.1.20");
  EXPECT_EQ(info["network"], "192.168.1.0/24");
  EXPECT_EQ(info["mask"], "255.255.255.0");
  EXPECT_FALSE(info["device_ip"].get<std::string>().empty());
  // With no ready corporate plane, shareDNS ignores the detected resolvers and returns the public
  // one. The plane fields below keep the defaults of an unfilled PlaneState.
  EXPECT_EQ(info["dns"], "1.1.1.1");
  EXPECT_EQ(info["corp_plane_ready"], false);
  EXPECT_EQ(info["corp_interface_index"], 0);

  bool cancelled = false;
  session::SetShareAutostartCanceler([&] { cancelled = true; });
  EXPECT_EQ(callJSON("/api/tun", R"({"on":false})"),
            (json::Value{{"ok", true}, {"running", false}}));
  // The handler cancels a pending autostart before it queues for the network-change lock, so the
  // cancellation does not wait for a change already in progress.
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(shareMode());
  EXPECT_FALSE(xray::GatewayRunning());
  EXPECT_FALSE(gateway::IsRunning());
  EXPECT_EQ(xray::CoreStatus(), "active");  // the connection itself stays

  info = callJSON("/api/share_info");
  EXPECT_EQ(keysOf(info), kShareInfoKeys);
  EXPECT_EQ(info["running"], false);
  EXPECT_EQ(info["state"], "inactive");
  // With sharing off, the handler skips both ShareNetworkInfo and GetDiagnostics, so these fields
  // come from default-constructed structs. The keys stay present, and the error is empty because
  // switching off cleared it.
  for (const char* key : {"gateway_ip", "network", "device_ip", "mask", "adapter", "error"}) {
    EXPECT_EQ(info[key], "") << key;
  }
  EXPECT_EQ(info["devices"], json::Value::array());
  EXPECT_EQ(info["forwarded"], json::Value::array());
}

TEST_F(CorePortsSharingTest, AStateThatCannotBeSavedStopsSharing) {
  connect();
  ASSERT_EQ(callJSON("/api/npcap_install")["ok"], true);
  // Armed once the gateway instance runs: the forwarder's configuration is
  // still written, app_settings.json is not.
  platform::sim::InjectHookForTest("ReplaceFile", [] {
    // The forwarder's configuration write triggers this hook and still succeeds; the fault it arms
    // hits the next replacement, which is the share_mode save. By then both the gateway and the
    // forwarder are up, so the test covers undoing the two of them.
    if (xray::GatewayRunning()) platform::sim::InjectFaultForTest("ReplaceFile", Error("disk full"));
  });
  const json::Value reply = callJSON("/api/tun", R"({"on":true})");
  platform::sim::ClearFaultsForTest();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["running"], false);
  EXPECT_EQ(reply["msg"], "раздача остановлена: не удалось сохранить её состояние: disk full")
      << reply;
  EXPECT_FALSE(gateway::IsRunning());
  EXPECT_FALSE(xray::GatewayRunning());
  EXPECT_EQ(session::getShareRuntimeError(), reply["msg"].get<std::string>());
  EXPECT_EQ(callJSON("/api/share_info")["state"], "inactive");
}

TEST_F(CorePortsSharingTest, ShareInfoOffersTheCorporateResolverOnlyWithAReadyPlane) {
  config::Corp corp;
  corp.enabled = true;
  corp.vpn_name = "Office";
  corp.detected_dns = {"fd00::53", " 10.10.0.53 ", "10.10.0.54"};
  ASSERT_TRUE(config::SaveCorp(corp));
  // The VPN profile is not connected: the plane is not ready.
  const json::Value info = callJSON("/api/share_info");
  EXPECT_EQ(info["corp_plane_ready"], false);
  EXPECT_NE(info["corp_plane_message"], "");
  EXPECT_EQ(info["dns"], "1.1.1.1");

  corp::PlaneState ready;
  ready.Connected = ready.Ready = true;
  ready.InterfaceIndex = 31;
  ready.InterfaceAlias = "Office";
  ready.SourceIPv4 = "10.10.5.7";
  // Stored under the same name as corp.vpn_name, so that the handler's cached lookup finds it. The
  // entry is fresh, well within the 12 seconds the handler accepts, and stands in for a live VPN
  // connection.
  corp::storePlaneState("Office", ready);
  const json::Value cached = callJSON("/api/share_info");
  EXPECT_EQ(cached["corp_plane_ready"], true);
  EXPECT_EQ(cached["corp_interface_index"], 31);
  EXPECT_EQ(cached["corp_interface_alias"], "Office");
  EXPECT_EQ(cached["corp_source_ipv4"], "10.10.5.7");
  EXPECT_EQ(cached["dns"], "10.10.0.53");
}

class CorePortsSmartPCTest : public apitest::CoreEndpointTest {
 protected:
  static void smartPC(bool on) {
    // Writes the setting directly, without the endpoint, so the core is neither started nor
    // restarted. The helper returns void because ASSERT_TRUE requires it.
    ASSERT_TRUE(config::UpdateAppSettings([on](config::AppSettings& s) { s.tun_mode = on; }));
  }
  static bool tunMode() { return config::GetAppSettings().tun_mode; }
  // A recorded bypass route (no longer in the route table): its removal is
  // seen as the state file going away.
  static void plantBypassState() {
    ASSERT_TRUE(config::SaveBytes(
        corp::kTunBypassStateFile,
        R"({"version":1,"routes":[{"destination_prefix":"203.0.113.10/32","next_hop":"192.168.1.1",)"
        R"("interface_index":12,"route_metric":4242}]})"));
  }
  static bool bypassStatePresent() { return config::Exists(corp::kTunBypassStateFile); }
  // The primary instance's configuration as text. A failed read gives an empty string, in which a
  // search for a server address finds nothing, so the calling check fails.
  static std::string document() {
    auto bytes = config::LoadBytes("xray-config.json");
    return bytes ? *bytes : std::string();
  }
};

TEST_F(CorePortsSmartPCTest, SwitchesFromEachStartingPoint) {
  struct Case {
    const char* name;
    bool tunBefore;
    bool coreBefore;
    bool on;
    bool restarted;    // the primary instance was started anew
    bool coreAfter;
    bool bypassGone;
  };
  // The no-op rule is that the requested mode equals the stored one, except for switching on with
  // a stopped core. So on=true, stored=true, core stopped goes on to start the core, while
  // on=false, stored=false returns early and leaves even the planted bypass file in place.
  const std::vector<Case> cases = {
      {"on while on is a no-op", true, true, true, false, true, false},
      {"off while off is a no-op", false, false, false, false, false, false},
      {"on with the core stopped starts it", false, false, true, true, true, false},
      {"on again with the core stopped starts it", true, false, true, true, true, false},
      {"on with the core running re-applies", false, true, true, true, true, false},
      {"off with the core running re-applies", true, true, false, true, true, true},
      {"off with the core stopped only removes the bypass", true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a stopped core, whatever the previous one left. The mode is stored
    // before connect, so the core comes up with the setting the case names.
    ASSERT_TRUE(xray::Stop());
    smartPC(c.tunBefore);
    if (c.coreBefore) connect();
    plantBypassState();
    // Taken after connect, so that a changed pid can only come from the request itself.
    const auto pid = xray::detail::primaryPidForTest();

    const json::Value reply = callJSON("/api/pc_tun", c.on ? R"({"on":true})" : R"({"on":false})");
    // Exact equality also rules out a warning field, which the handler adds when the corporate
    // channel or the bypass removal had a problem.
    EXPECT_EQ(reply, (json::Value{{"ok", true}, {"running", c.on}}));
    EXPECT_EQ(tunMode(), c.on);
    EXPECT_EQ(xray::CoreStatus() == "active", c.coreAfter);
    EXPECT_EQ(xray::detail::primaryPidForTest() != pid, c.restarted);
    EXPECT_EQ(!bypassStatePresent(), c.bypassGone);
    EXPECT_FALSE(proxy::Get().enabled);  // the system proxy is never switched on here
    EXPECT_EQ(callJSON("/api/pc_tun", "", "GET"), (json::Value{{"running", c.on}}));
  }
}

TEST_F(CorePortsSmartPCTest, OnNeedsAnActiveServer) {
  ASSERT_TRUE(config::SetActiveIndex(7));
  EXPECT_EQ(callJSON("/api/pc_tun", R"({"on":true})"),
            (json::Value{{"ok", false}, {"running", false}, {"msg", "нет активного сервера"}}));
  EXPECT_FALSE(tunMode());
}

TEST_F(CorePortsSmartPCTest, ARestoreThatFailsEndsInTheSafeOffState) {
  connect();
  // The proxy and the QUIC block are switched on first, so that the checks at the end show the
  // safe state really turning them off.
  ASSERT_TRUE(proxy::Set(true, "127.0.0.1:22081"));
  proxy::SetQUICBlockWanted(true);
  ASSERT_TRUE(proxy::BlockQUIC());
  ASSERT_EQ(apitest::quicRuleCount(root_.path()), 1u);
  // No core can start any more, neither the new one nor the previous one;
  // the firewall's own program still runs.
  ASSERT_TRUE(std::filesystem::remove(xray::XrayBinPath()));
  // Applying the new mode fails. The previous mode, off, is saved again, but since the core had
  // been running it must also be restarted, and that fails too. Only this second failure leads to
  // the safe off state.
  const json::Value reply = callJSON("/api/pc_tun", R"({"on":true})");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["running"], false);
  const std::string msg = reply["msg"].get<std::string>();
  // rfind with position 0 can match only at the start, so this is a prefix test. The start error
  // that follows is left open.
  EXPECT_EQ(msg.rfind("не удалось применить TUN: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("; предыдущее подключение остановлено: "), std::string::npos) << msg;
  EXPECT_EQ(xray::CoreStatus(), "inactive");
  EXPECT_FALSE(proxy::Get().enabled);
  EXPECT_FALSE(proxy::QUICBlockWanted());
  EXPECT_EQ(apitest::quicRuleCount(root_.path()), 0u);
  EXPECT_FALSE(tunMode());
}

TEST_F(CorePortsSmartPCTest, AFailedStartFromAStoppedCoreStartsNothingInPlainMode) {
  // Only the first process start fails: a restore that ran would succeed.
  platform::sim::InjectHookForTest("Process::Start", [] { platform::sim::ClearFaultsForTest(); });
  // The fault is consumed by the first start and the hook then clears it, so a second start would
  // succeed. An inactive core at the end therefore means that no restore was attempted.
  platform::sim::InjectFaultForTest("Process::Start", Error("no more processes"));
  const json::Value reply = callJSON("/api/pc_tun", R"({"on":true})");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["running"], false);
  // This part of the message appears only when a restore was tried and failed. With the core
  // stopped beforehand, the failure path just saves the previous mode.
  EXPECT_EQ(reply["msg"].get<std::string>().find("; предыдущее"), std::string::npos) << reply;
  EXPECT_EQ(xray::CoreStatus(), "inactive");
  EXPECT_FALSE(tunMode());
}

TEST_F(CorePortsSmartPCTest, AServerChangeMadeWhileWaitingIsTheOneApplied) {
  connect();
  ::velmora::testing::Latch holding(1);
  ::velmora::testing::Latch release(1);
  // Plays a failover that already holds the network-change lock and moves the active server to
  // index 1 before letting go.
  std::thread failover([&] {
    session::RunNetworkChange([&] {
      holding.count_down();
      release.wait();
      EXPECT_TRUE(session::Apply(1, routes::EffectiveRouting()));
    });
  });
  holding.wait();
  json::Value reply;
  std::thread request([&] { reply = callJSON("/api/pc_tun", R"({"on":true})"); });
  // Releasing before the request is queued could let it run without ever having waited, and the
  // test would then prove nothing about the wait.
  ASSERT_TRUE(WaitUntil([] { return session::NetworkChangeWaitersForTest() == 1; }, 30s));
  release.count_down();
  failover.join();
  request.join();
  EXPECT_EQ(reply, (json::Value{{"ok", true}, {"running", true}}));
  EXPECT_EQ(config::GetActiveIndex(), 1);
  EXPECT_EQ(xray::CoreStatus(), "active");
  // The handler reads the active index only once it holds the lock. Reading it before the wait
  // would have applied the old server, and this address would be missing from the configuration.
  EXPECT_NE(document().find("192.0.2.2"), std::string::npos);
  EXPECT_TRUE(tunMode());
}

}  // namespace
}  // namespace velmora::api
