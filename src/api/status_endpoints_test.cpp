#include "api/status_endpoints.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "testing/wait.h"
#include "common/clock.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/countries.h"
#include "config/routes.h"
#include "config/store.h"
#include "gateway/lan.h"
#include "platform/sim/sim.h"
#include "proxy/system_proxy.h"
#include "session/corp_status.h"
#include "session/share_runtime.h"
#include "xray/probe.h"

namespace velmora::api {
namespace {

using ::velmora::testing::WaitUntil;

using namespace std::chrono_literals;

// The keys of an object in the order they were written.
std::vector<std::string> writtenKeys(const json::OrderedValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class StatusEndpointTest : public apitest::EndpointTest {};

TEST_F(StatusEndpointTest, StatusWithNoProfilesAnswersEveryKeyWithItsDefault) {
  const Reply reply = call("/api/status", "", "GET");
  const json::OrderedValue written = json::OrderedValue::parse(reply.body);
  EXPECT_EQ(writtenKeys(written), (std::vector<std::string>{"active",
                                                            "active_display_name",
                                                            "active_name",
                                                            "active_probe_error",
                                                            "active_probe_state",
                                                            "active_rtt_ms",
                                                            "bypass_paused",
                                                            "corp_connected",
                                                            "direct_ip",
                                                            "process_block_routes_count",
                                                            "process_bypass_routes_count",
                                                            "process_corp_routes_count",
                                                            "process_home_routes_count",
                                                            "process_routes_count",
                                                            "proxy_ip",
                                                            "service",
                                                            "settings",
                                                            "share",
                                                            "share_active",
                                                            "share_adapter",
                                                            "share_devices",
                                                            "share_error",
                                                            "share_forwarded",
                                                            "share_pending",
                                                            "share_state",
                                                            "sys_proxy",
                                                            "sys_proxy_server",
                                                            "tun",
                                                            "xray_found",
                                                            "xray_path"}));

  const json::Value status = callJSON("/api/status", "", "GET");
  EXPECT_EQ(status["active"], -1);
  EXPECT_EQ(status["active_name"], "");
  EXPECT_EQ(status["active_display_name"], "");
  EXPECT_EQ(status["active_rtt_ms"], -1);
  EXPECT_EQ(status["active_probe_state"], "unknown");
  EXPECT_EQ(status["service"], "inactive");
  EXPECT_EQ(status["share_state"], "inactive");
  EXPECT_EQ(status["share_devices"], json::Value::array());
  EXPECT_EQ(status["share_forwarded"], json::Value::array());
  EXPECT_EQ(status["sys_proxy"], false);
  EXPECT_EQ(status["corp_connected"], false);
  EXPECT_EQ(status["bypass_paused"], false);
  EXPECT_EQ(status["xray_found"], false);
  EXPECT_EQ(status["xray_path"], config::BinPath("xray.exe"));
  EXPECT_EQ(status["settings"]["use_managed_list"], true);  // the default settings
  EXPECT_EQ(writtenKeys(written["settings"]),
            (std::vector<std::string>{"autostart_app", "autoconnect_proxy", "autosmart_pc",
                                      "autoshare_devices", "lan_share", "use_managed_list",
                                      "block_ads", "tun_mode", "share_mode", "onboarding_done"}));

  // Every method reads the same object (but for the exit addresses, which the
  // refresh the first read started may fill in between).
  json::Value viaPost = callJSON("/api/status", R"({"on":true})", "POST");
  json::Value viaGet = callJSON("/api/status", "", "GET");
  for (json::Value* read : {&viaPost, &viaGet}) {
    read->erase("direct_ip");
    read->erase("proxy_ip");
  }
  EXPECT_EQ(viaPost, viaGet);
}

TEST_F(StatusEndpointTest, ActiveProfileOutOfRangeLeavesTheNamesEmpty) {
  ASSERT_TRUE(config::SaveServers(
      {profile("A", "a.example"), profile("B", "b.example"), profile("C", "c.example")}));
  ASSERT_TRUE(config::SetActiveIndex(4));
  const json::Value status = callJSON("/api/status");
  EXPECT_EQ(status["active"], 4);
  EXPECT_EQ(status["active_name"], "");
  EXPECT_EQ(status["active_display_name"], "");
  EXPECT_EQ(status["active_rtt_ms"], -1);
  EXPECT_EQ(status["active_probe_state"], "unknown");
}

TEST_F(StatusEndpointTest, ActiveProfileWithItsProbeResult) {
  const config::Server frankfurt = profile("DE | Frankfurt", "de.example");
  ASSERT_TRUE(config::SaveServers({profile("A", "a.example"), frankfurt}));
  ASSERT_TRUE(config::SetActiveIndex(1));

  json::Value status = callJSON("/api/status");
  EXPECT_EQ(status["active_name"], "DE | Frankfurt");
  EXPECT_EQ(status["active_display_name"], config::DisplayServerName("DE | Frankfurt", "de"));

  xray::rememberProbe({true, "203.0.113.50", 87, clock::UnixNow()}, frankfurt);
  status = callJSON("/api/status");
  EXPECT_EQ(status["active_rtt_ms"], 87);
  EXPECT_EQ(status["active_probe_state"], "ok");

  xray::setProbeStatus("error", "сервер не ответил", frankfurt);
  status = callJSON("/api/status");
  EXPECT_EQ(status["active_probe_state"], "error");
  EXPECT_EQ(status["active_probe_error"], "сервер не ответил");

  // A result older than 90 minutes no longer counts.
  xray::ResetProbeTablesForTest();
  xray::rememberProbe({true, "203.0.113.50", 87, clock::UnixNow() - 5401}, frankfurt);
  status = callJSON("/api/status");
  EXPECT_EQ(status["active_rtt_ms"], -1);
  EXPECT_EQ(status["active_probe_state"], "unknown");
}

TEST_F(StatusEndpointTest, StatusGathersTheOtherComponentsState) {
  ASSERT_TRUE(config::SaveJSON(config::kProcessRoutesFile,
                               std::vector<config::ProcessRoute>{{"chrome.exe", "home"},
                                                                 {"telegram.exe", "bypass"},
                                                                 {"steam.exe", "bypass"},
                                                                 {"outlook.exe", "corp"},
                                                                 {"game.exe", "block"}}));
  ASSERT_TRUE(proxy::Set(true, "127.0.0.1:22081"));
  config::AppSettings settings;
  settings.tun_mode = true;
  settings.share_mode = true;
  ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile, settings));
  session::setShareRuntimeError("нет драйвера");
  ASSERT_TRUE(config::SaveCorp(config::Corp{.enabled = true, .vpn_name = "Office"}));
  session::setCorpStatusCache("Office", true);

  const json::Value status = callJSON("/api/status");
  EXPECT_EQ(status["process_routes_count"], 5);
  EXPECT_EQ(status["process_home_routes_count"], 1);
  EXPECT_EQ(status["process_bypass_routes_count"], 2);
  EXPECT_EQ(status["process_corp_routes_count"], 1);
  EXPECT_EQ(status["process_block_routes_count"], 1);
  EXPECT_EQ(status["sys_proxy"], true);
  EXPECT_EQ(status["sys_proxy_server"], "127.0.0.1:22081");
  EXPECT_EQ(status["tun"], true);
  EXPECT_EQ(status["settings"]["share_mode"], true);
  // Sharing is asked for but the core is off.
  EXPECT_EQ(status["share"], true);
  EXPECT_EQ(status["share_active"], false);
  EXPECT_EQ(status["share_state"], "paused");
  EXPECT_EQ(status["share_error"], "нет драйвера");
  EXPECT_EQ(status["corp_connected"], true);

  session::SetShareAutostartWaiting(true);
  const json::Value waiting = callJSON("/api/status");
  EXPECT_EQ(waiting["share_pending"], true);
  EXPECT_EQ(waiting["share_state"], "starting");
  EXPECT_EQ(waiting["share_error"], "");
}

TEST_F(StatusEndpointTest, TwoPollsStartOneExitAddressRefresh) {
  clock::UseFakeForTest(1'700'000'000, false);
  ForceIPRefresh();
  // The first poll starts the refresh and answers at once with what is stored.
  EXPECT_EQ(callJSON("/api/status")["direct_ip"], "");
  ASSERT_TRUE(WaitUntil([&] { return directLookups == 1; }, 30s));

  clock::AdvanceFakeForTest(10s);
  ASSERT_TRUE(WaitUntil([&] { return callJSON("/api/status")["direct_ip"] == "198.51.100.7"; }, 30s));
  const json::Value later = callJSON("/api/status");
  EXPECT_EQ(later["proxy_ip"], "");    // the core is off: no lookup through it
  detail::WaitIPRefreshIdleForTest();  // whatever was started has ended now
  EXPECT_EQ(directLookups, 1);
  EXPECT_EQ(proxyLookups, 0);
}

TEST_F(StatusEndpointTest, TrafficWithTheCoreOffHasExactlyThreeKeys) {
  // Even with a connected corporate VPN: its bytes are shown only beside the core's.
  ASSERT_TRUE(config::SaveCorp(config::Corp{.enabled = true, .vpn_name = "Office"}));
  session::setCorpStatusCache("Office", true);
  const Reply reply = call("/api/traffic");
  EXPECT_EQ(reply.body, "{\"downlink\":0,\"ready\":false,\"uplink\":0}\n");
}

TEST_F(StatusEndpointTest, LanAddressIsEmptyWhenNoneIsFound) {
  platform::sim::InjectFaultForTest("ListNetworkAdapters", Error("no adapters"));
  gateway::ResetCacheForTest();
  EXPECT_EQ(call("/api/lan_ip").body, "{\"ip\":\"\"}\n");
  platform::sim::ClearFaultsForTest();
  gateway::ResetCacheForTest();
}

}  // namespace
}  // namespace velmora::api
