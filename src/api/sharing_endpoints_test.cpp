// Device sharing through the product's handler, on the stand-in core, the
// stand-in forwarder and the stand-in Npcap installer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/sharing_test_util.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/store.h"
#include "corp/plane_cache.h"
#include "gateway/forwarder.h"
#include "session/share_runtime.h"
#include "xray/supervisor.h"

namespace velmora::api {
namespace {

class CorePortsSharingTest : public apitest::CoreEndpointTest {
 protected:
  void TearDown() override {
    platform::sim::ClearFaultsForTest();
    corp::invalidatePlaneState("");
    apitest::CoreEndpointTest::TearDown();
  }
  static bool shareMode() { return config::GetAppSettings().share_mode; }
};

const std::vector<std::string> kShareInfoKeys = {
    "active",           "adapter",          "corp_interface_alias", "corp_interface_index",
    "corp_plane_message", "corp_plane_ready", "corp_source_ipv4",   "device_ip",
    "devices",          "dns",              "error",                "forwarded",
    "gateway_ip",       "mask",             "network",              "pending",
    "running",          "state"};

TEST_F(CorePortsSharingTest, SwitchingOnNeedsAnActiveServerAndARunningCore) {
  ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile, config::AppSettings{.share_mode = true}));
  EXPECT_EQ(callJSON("/api/tun", R"({"on":true})"),
            (json::Value{{"ok", false}, {"running", true}, {"msg", "сначала включите подключение"}}));
  EXPECT_TRUE(shareMode());
  EXPECT_FALSE(xray::GatewayRunning());

  ASSERT_TRUE(config::SetActiveIndex(5));
  EXPECT_EQ(callJSON("/api/share", R"({"on":true})"),
            (json::Value{{"ok", false}, {"running", true}, {"msg", "нет активного сервера"}}));
  EXPECT_TRUE(shareMode());
}

TEST_F(CorePortsSharingTest, NpcapRequiredThenInstalledThenSharingRuns) {
  // The stand-in forwarder needs the Npcap driver, which this machine lacks.
  connect();
  EXPECT_EQ(callJSON("/api/tun", R"({"on":true})"),
            (json::Value{{"ok", false}, {"running", false}, {"msg", "npcap_required"}}));
  EXPECT_FALSE(xray::GatewayRunning());
  EXPECT_FALSE(shareMode());
  EXPECT_EQ(callJSON("/api/share_info")["error"], "npcap_required");

  EXPECT_EQ(callJSON("/api/npcap_install"), (json::Value{{"ok", true}, {"msg", ""}}));

  // /api/share is /api/tun by another name.
  EXPECT_EQ(callJSON("/api/share", R"({"on":true})"),
            (json::Value{{"ok", true}, {"running", true}}));
  EXPECT_TRUE(shareMode());
  EXPECT_TRUE(xray::GatewayRunning());
  EXPECT_EQ(session::getShareRuntimeError(), "");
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
  EXPECT_EQ(info["dns"], "1.1.1.1");
  EXPECT_EQ(info["corp_plane_ready"], false);
  EXPECT_EQ(info["corp_interface_index"], 0);

  bool cancelled = false;
  session::SetShareAutostartCanceler([&] { cancelled = true; });
  EXPECT_EQ(callJSON("/api/tun", R"({"on":false})"),
            (json::Value{{"ok", true}, {"running", false}}));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(shareMode());
  EXPECT_FALSE(xray::GatewayRunning());
  EXPECT_FALSE(gateway::IsRunning());
  EXPECT_EQ(xray::CoreStatus(), "active");  // the connection itself stays

  info = callJSON("/api/share_info");
  EXPECT_EQ(keysOf(info), kShareInfoKeys);
  EXPECT_EQ(info["running"], false);
  EXPECT_EQ(info["state"], "inactive");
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
  EXPECT_EQ(session::getShareRuntimeError(), reply["msg"]);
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
  corp::storePlaneState("Office", ready);
  const json::Value cached = callJSON("/api/share_info");
  EXPECT_EQ(cached["corp_plane_ready"], true);
  EXPECT_EQ(cached["corp_interface_index"], 31);
  EXPECT_EQ(cached["corp_interface_alias"], "Office");
  EXPECT_EQ(cached["corp_source_ipv4"], "10.10.5.7");
  EXPECT_EQ(cached["dns"], "10.10.0.53");
}

}  // namespace
}  // namespace velmora::api
