// The connection endpoints with instances of the stand-in core. They bind the
// fixed loopback ports, hence the CorePorts suite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/keep_corp.h"
#include "api/keep_corp_test_util.h"
#include "common/http_client.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/failover.h"
#include "config/ports.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/sim/sim.h"
#include "platform/sim/standins.h"
#include "proxy/quic_block.h"
#include "proxy/system_proxy.h"
#include "testing/https_server.h"
#include "testing/test_proxy.h"
#include "xray/assets.h"
#include "xray/core_test_util.h"
#include "xray/supervisor.h"

namespace velmora::api {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class CorePortsConnectionTest : public apitest::EndpointTest {
 protected:
  // The base part comes first, since it empties the state the earlier test left. A failed ASSERT
  // here makes gtest skip the test body but still run TearDown.
  void SetUp() override {
    EndpointTest::SetUp();
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    ASSERT_TRUE(xray::ExtractAssets());
    proxy::SetQUICBlockWanted(false);
  }
  void TearDown() override {
    // The result of the stop below is ignored: some tests have already stopped the core
    // themselves.
    detail::ResetKeepCorpForTest();
    (void)xray::Stop();
    proxy::SetQUICBlockWanted(false);
    EndpointTest::TearDown();
  }

  // A primary instance of a small document: the core counts as connected.
  static void runCore() {
    // Started past the endpoints, so the system proxy and the QUIC block stay as they were and no
    // profile is involved. A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(xray::Start(xray::coretest::CoreFixture::socksDocument(
        "xray-config.json", config::kPrimarySocksPort)));
  }
  // In stored order, so a comparison checks the positions that the indexes refer to as well as the
  // names.
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const config::Server& s : config::GetServers()) out.push_back(s.name);
    return out;
  }
  keepcorptest::LoopbackOnlyProbe probe_;

  // A, B and C get the indexes 0, 1 and 2. The active index is not set here; each test chooses its
  // own.
  void useThree() {
    ASSERT_TRUE(config::SaveServers({profile("A", "198.51.100.1"), profile("B", "198.51.100.2"),
                                     profile("C", "198.51.100.3")}));
  }
};

// The request goes from the HTTP inbound on 22081 through the core to the SOCKS5 server named by
// the imported profile, and from there to the web server.
TEST_F(CorePortsConnectionTest, ToggleCarriesTrafficThroughTheProfileAndOffUndoesIt) {
  testing::TestProxy socks(testing::TestProxy::Kind::kSocks5);
  ASSERT_TRUE(socks.Start());
  testing::TestServer web;
  web.Handle("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello through the tunnel", "text/plain");
  });
  ASSERT_TRUE(web.Start());
  const json::Value imported = callJSON(
      "/api/import",
      json::Value{{"text", "socks://127.0.0.1:" + std::to_string(socks.Port()) + "#Loopback"}}
          .dump());
  ASSERT_EQ(imported["added"], 1) << imported.dump();

  // With no body, "on" counts as true. The imported profile is the only one, so index 0 is used
  // even if no valid active index is stored.
  const json::Value on = callJSON("/api/toggle");
  ASSERT_EQ(on["ok"], true) << on.dump();
  EXPECT_EQ(on["service"], "active");
  EXPECT_EQ(on["sys_proxy"], true);
  EXPECT_EQ(proxy::Get().server, "127.0.0.1:22081");
  EXPECT_EQ(config::GetActiveIndex(), 0);

  auto fetched = http::Fetch(http::Request{.url = web.BaseUrl() + "/hello",
                                           .timeout = 20s,
                                           .proxy = "http://127.0.0.1:22081"});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->body, "hello through the tunnel");
  // The body alone would also match if the core connected directly; the target recorded by the
  // SOCKS server proves that the profile carried the request.
  EXPECT_THAT(socks.Targets(), Contains("127.0.0.1:" + std::to_string(web.Port())));

  const json::Value off = callJSON("/api/toggle", R"({"on":false})");
  // Compared as a whole, so a "warning" key from the TUN clean-up or the corp restore would fail
  // the test too.
  EXPECT_EQ(off, (json::Value{{"ok", true}, {"service", "inactive"}, {"sys_proxy", false}}));
  EXPECT_FALSE(proxy::Get().enabled);
  EXPECT_FALSE(proxy::QUICBlockWanted());
  // Nothing listens on the proxy port any more.
  EXPECT_FALSE(http::Fetch(http::Request{.url = web.BaseUrl() + "/hello",
                                         .timeout = 10s,
                                         .proxy = "http://127.0.0.1:22081"}));
  // The switch-on left a probe task that first sleeps 750 ms; it must not run on into the clean-up
  // of the fixture.
  detail::WaitSwitchTasksForTest();
}

TEST_F(CorePortsConnectionTest, DeleteOfTheActiveProfileWhileConnectedSwitchesToItsSuccessor) {
  useThree();
  ASSERT_TRUE(config::SetActiveIndex(1));
  // A deletion switches only when it removes the active profile while the core is active, hence a
  // real core under the fake world.
  runCore();
  keepcorptest::FakeCorpWorld world;
  world.install();

  EXPECT_EQ(callJSON("/api/delete", R"({"index":1})"),
            (json::Value{{"ok", true}, {"removed", 1}, {"active", 1}, {"remaining", 2}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "C"}));
  // The index counts in the shortened list, which is saved before the switch: 1 is now C, where it
  // was B before.
  EXPECT_THAT(world.applies(), ElementsAre("apply 1"));
  EXPECT_EQ(config::GetActiveIndex(), 1);
}

TEST_F(CorePortsConnectionTest, DeleteWhoseSwitchFailsPutsTheListBackAndSwitchesBack) {
  useThree();
  ASSERT_TRUE(config::SetActiveIndex(1));
  // Removing index 1 turns this pool into {1}, as old index 2 moves down to 1, so the check for
  // {1, 2} below shows that the pool was really written back.
  ASSERT_TRUE(config::SaveSwitchPool({1, 2}));
  runCore();
  keepcorptest::FakeCorpWorld world;
  // Stays set for both switches; the result of the second one, back to the old profile, does not
  // reach the reply.
  world.applyResult = Fail("не удалось запустить выбранный сервер: порт занят");
  world.install();

  const json::Value reply = callJSON("/api/delete", R"({"indexes":[1]})");
  EXPECT_EQ(reply, (json::Value{{"ok", false},
                                {"msg", "серверы не удалены: не удалось переключить активное "
                                        "подключение: не удалось запустить выбранный сервер: "
                                        "порт занят"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(config::GetActiveIndex(), 1);
  EXPECT_EQ(config::GetSwitchPool(), (std::vector<int>{1, 2}));
  // The new active profile first, then back to the old one on the old list.
  EXPECT_THAT(world.applies(), ElementsAre("apply 1", "apply 1"));
}

TEST_F(CorePortsConnectionTest, DeleteOfEveryProfileWhileConnectedStopsEverything) {
  useThree();
  ASSERT_TRUE(config::SetActiveIndex(0));
  config::AppSettings settings = config::GetAppSettings();
  settings.share_mode = true;
  settings.tun_mode = true;
  ASSERT_TRUE(config::SaveJSON(config::kAppSettingsFile, settings));
  // runCore sets neither the proxy nor the QUIC block, so both are switched on here; otherwise the
  // checks that they end up off would prove nothing.
  ASSERT_TRUE(proxy::Set(true, "127.0.0.1:22081"));
  proxy::SetQUICBlockWanted(true);
  runCore();

  EXPECT_EQ(callJSON("/api/delete", R"({"indexes":[0,1,2]})"),
            (json::Value{{"ok", true}, {"removed", 3}, {"active", -1}, {"remaining", 0}}));
  EXPECT_EQ(xray::CoreStatus(), "inactive");
  EXPECT_TRUE(config::GetServers().empty());
  EXPECT_EQ(config::GetActiveIndex(), -1);
  EXPECT_FALSE(config::GetAppSettings().share_mode);
  // Only sharing is cleared when the list becomes empty; the TUN choice is kept.
  EXPECT_TRUE(config::GetAppSettings().tun_mode);
  EXPECT_FALSE(proxy::Get().enabled);
  EXPECT_FALSE(proxy::QUICBlockWanted());
}

// Another program that takes the core's SOCKS port the moment a restart has
// stopped the core, as one that listens on all addresses may on Windows.
// Armed by a test; the stop hook stays registered for the process.
class PortTakerOnRestart {
 public:
  PortTakerOnRestart() {
    // The hook is added once per process and reads the armed pointer at each call, so it never
    // holds on to one instance.
    static const bool registered = [] {
      xray::AddStopHook([](xray::StopKind kind) {
        std::lock_guard lock(armedMu);
        // A listener that already has a port is left alone, so the stop of the roll-back does not
        // start it a second time.
        if (kind == xray::StopKind::kRestart && armed && !armed->Port()) {
          EXPECT_TRUE(armed->Start(config::kPrimarySocksPort));
        }
      });
      return true;
    }();
    (void)registered;
    std::lock_guard lock(armedMu);
    // There is one slot, so only one instance may exist at a time.
    armed = &listener_;
  }
  ~PortTakerOnRestart() {
    {
      std::lock_guard lock(armedMu);
      // Disarmed before the listener stops, so that no later restart can start it again while it
      // is being destroyed.
      armed = nullptr;
    }
    listener_.Stop();
  }

 private:
  static inline std::mutex armedMu;
  static inline velmora::testing::TestServer* armed = nullptr;  // guarded by armedMu
  velmora::testing::TestServer listener_;
};

TEST_F(CorePortsConnectionTest, ASwitchThatEndsWithNoCoreTurnsTheProxyAndQuicBlockOff) {
  useThree();
  struct Case {
    const char* path;
    const char* body;
    bool portTaken;  // the new start and the roll-back both find 22080 taken
  };
  const std::vector<Case> cases = {
      {"/api/use", R"({"index":1})", true},
      {"/api/routing_simple", R"({"opts":{"countries":["ru","de"]}})", true},
      // A switch refused before anything stopped leaves the connection as it was.
      {"/api/use", R"({"index":7})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.body);
    ASSERT_TRUE(config::SetActiveIndex(0));
    ASSERT_EQ(callJSON("/api/toggle")["ok"], true);
    // The firewall rule is added by a background task, so it can be counted only after the wait.
    detail::WaitSwitchTasksForTest();
    ASSERT_TRUE(proxy::QUICBlockWanted());
    ASSERT_EQ(apitest::quicRuleCount(root_.path()), 1u);

    // Armed only after the connection is up, which needs port 22080 itself, and destroyed at the
    // end of each round, which frees the port for the next toggle.
    std::optional<PortTakerOnRestart> taker;
    if (c.portTaken) taker.emplace();
    const json::Value reply = callJSON(c.path, c.body);
    detail::WaitSwitchTasksForTest();
    // The default is true, so a reply without "ok" fails as well.
    EXPECT_EQ(reply.value("ok", true), false);
    const std::string msg = reply.value("msg", "");
    if (c.portTaken) {
      EXPECT_THAT(msg,
                  HasSubstr("порт 22080 уже занят другим приложением; откат завершился ошибкой"));
      EXPECT_THAT(msg, EndsWith("; подключение остановлено: системный прокси и блокировка QUIC "
                                "выключены"));
      EXPECT_EQ(xray::CoreStatus(), "inactive");
      EXPECT_FALSE(proxy::Get().enabled);
      EXPECT_FALSE(proxy::QUICBlockWanted());
      EXPECT_EQ(apitest::quicRuleCount(root_.path()), 0u);
    } else {
      EXPECT_EQ(msg, "индекс вне диапазона");
      EXPECT_EQ(xray::CoreStatus(), "active");
      EXPECT_TRUE(proxy::Get().enabled);
      EXPECT_TRUE(proxy::QUICBlockWanted());
      EXPECT_EQ(apitest::quicRuleCount(root_.path()), 1u);
    }
    EXPECT_EQ(callJSON("/api/status", "", "GET").value("sys_proxy", true), proxy::Get().enabled);
  }
}

}  // namespace
}  // namespace velmora::api
