#include "app/app.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/endpoints.h"
#include "api/helpers.h"
#include "api/hooks.h"
#include "api/keep_corp_test_util.h"
#include "app/app_test_util.h"
#include "app/autostart.h"
#include "app/cleanup.h"
#include "app/tray.h"
#include "common/clock.h"
#include "config/active.h"
#include "config/server.h"
#include "monitor/state.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "proxy/quic_block.h"
#include "proxy/system_proxy.h"
#include "session/network_change.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"
#include "xray/assets.h"
#include "xray/supervisor.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr auto kGuard = 30s;

api::Reply answer(std::string body) {
  api::Reply reply;
  reply.body = std::move(body);
  return reply;
}

TEST(AppMiddleware, OnlyTheExactApiPrefixReachesTheControlApi) {
  const api::RequestHandler handler = requestMiddleware(
      [](const api::Request&) { return answer("api"); },
      [](const api::Request&) { return answer("asset"); });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/", "api"},          {"/api/status", "api"}, {"/api/x/y", "api"},
      {"/api", "asset"},         {"/API/x", "asset"},    {"/apix", "asset"},
      {"/Api/status", "asset"},  {"/", "asset"},         {"/index.html", "asset"},
      {"/ap", "asset"},
  };
  for (const auto& [path, where] : cases) {
    EXPECT_EQ(handler({.method = "GET", .path = path}).body, where) << path;
  }
}

// The product's control API behind the middleware, on the sim with the
// stand-in core, one socks profile active. The core binds the fixed ports.
class CorePortsAfterCleanup : public api::apitest::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    ASSERT_TRUE(xray::ExtractAssets());
    ASSERT_OK(config::SaveServers(
        {config::Server{.name = "Local", .address = "127.0.0.1", .port = 1, .protocol = "socks"}}));
    ASSERT_OK(config::SetActiveIndex(0));
    proxy::SetQUICBlockWanted(false);
  }
  void TearDown() override {
    detail::SetShellOpsForTest(detail::RealShellOps());
    detail::ResetAppForTest();
    (void)xray::Stop();
    proxy::SetQUICBlockWanted(false);
    EndpointTest::TearDown();
  }

  api::Reply send(const std::string& method, const std::string& path, const std::string& body) {
    return page_({.method = method, .path = path, .body = body});
  }
  static bool connected() { return proxy::Get().enabled || xray::CoreStatus() == "active"; }
  static std::string refusal() {
    return "{\"msg\":\"" + std::string(session::kNetworkChangesStopped) + "\",\"ok\":false}\n";
  }

  api::keepcorptest::LoopbackOnlyProbe probe_;  // the probe a switch-on leaves reaches nothing
  api::RequestHandler page_ = requestMiddleware(
      api::Handler(), [](const api::Request&) { return answer("asset"); });
};

TEST_F(CorePortsAfterCleanup, ConnectRequestsChangeNothingAndAnswerAnError) {
  const api::Reply on = send("POST", "/api/toggle", R"({"on":true})");
  ASSERT_NE(on.body.find("\"ok\":true"), std::string::npos) << on.body;
  ASSERT_TRUE(proxy::Get().enabled);
  ASSERT_EQ(xray::CoreStatus(), "active");

  cleanupNetwork();
  ASSERT_FALSE(connected());
  // The connect switches take every method; the page sends POST.
  for (const std::string method : {"POST", "GET"}) {
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/toggle", R"({"on":true})"},
             {"/api/sys_proxy", R"({"on":true})"},
             {"/api/use", R"({"index":0})"}}) {
      const api::Reply refused = send(method, path, body);
      EXPECT_EQ(refused.body, refusal()) << method << " " << path;
      EXPECT_NE(api::HeaderValue(refused, "X-Content-Type-Options"), nullptr);
      EXPECT_FALSE(connected()) << method << " " << path;
    }
  }
  // Reads are still served.
  EXPECT_NE(send("GET", "/api/status", "").body.find("\"service\":\"inactive\""), std::string::npos);
}

TEST_F(CorePortsAfterCleanup, ConnectRequestsThatWaitedForTheCleanupAreRefused) {
  // The clean-up pauses at its last step, holding the network-change mutex.
  std::promise<void> paused;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  ShellOps table = detail::RealShellOps();
  table.removeTunBypass = [&paused, resumed, real = table.removeTunBypass] {
    paused.set_value();
    resumed.wait();
    return real();
  };
  detail::SetShellOpsForTest(std::move(table));
  std::thread cleanup(cleanupNetwork);
  paused.get_future().wait();

  api::Reply toggle, sysProxy;
  std::thread toggling([&] { toggle = send("POST", "/api/toggle", R"({"on":true})"); });
  std::thread proxying([&] { sysProxy = send("POST", "/api/sys_proxy", R"({"on":true})"); });
  EXPECT_TRUE(::velmora::testing::WaitUntil(
      [] { return session::NetworkChangeWaitersForTest() == 2; }, kGuard));
  resume.set_value();
  cleanup.join();
  toggling.join();
  proxying.join();
  EXPECT_EQ(toggle.body, refusal());
  EXPECT_EQ(sysProxy.body, refusal());
  EXPECT_FALSE(connected());
}

TEST(AppWindowOptions, AreTheWindowsOwn) {
  App app;
  const WindowOptions o = windowOptions(app, [](const api::Request&) { return answer("api"); });
  EXPECT_EQ(o.title, "Velmora");
  EXPECT_EQ(std::pair(o.width, o.height), std::pair(1100, 760));
  EXPECT_EQ(std::pair(o.minWidth, o.minHeight), std::pair(900, 600));
  EXPECT_TRUE(o.hideOnClose);
  EXPECT_EQ(std::vector<int>({o.background.r, o.background.g, o.background.b, o.background.a}),
            std::vector<int>({10, 11, 18, 255}));
  EXPECT_EQ(o.singleInstanceId, "velmora-single-instance-lock-v1");
  const api::RequestHandler handler = o.middleware([](const api::Request&) { return answer("a"); });
  EXPECT_EQ(handler({.method = "GET", .path = "/api/status"}).body, "api");
  EXPECT_EQ(handler({.method = "GET", .path = "/api"}).body, "a");
}

// The autostart launcher must be able to tell a program that did not run.
TEST(AppMain, AFrameworkThatFailsEndsWithExitCodeOne) {
  const platform::sim::TestRoot root;  // the start-up reads the settings
  ::testing::internal::CaptureStdout();
  const int failed = Main({"Velmora.exe"}, [](const WindowOptions&) -> Status {
    return Fail("cannot open the display");
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: cannot open the display\n");
  EXPECT_EQ(failed, 1);

  bool ran = false;
  EXPECT_EQ(Main({"Velmora.exe"}, [&](const WindowOptions& options) -> Status {
              ran = options.title == "Velmora";
              return Ok();
            }),
            0);
  EXPECT_TRUE(ran);
}

// ---- start-up -------------------------------------------------------------------

// A window context whose show and quit are counted.
struct FakeWindow {
  std::atomic<int> shows = 0;
  std::atomic<int> quits = 0;
  std::stop_source done;
  std::shared_ptr<TrayFacility> tray;

  WindowContextPtr context() {
    auto c = std::make_shared<WindowContext>();
    c->show = [this] { ++shows; };
    c->quit = [this] { ++quits; };
    c->done = done.get_token();
    c->tray = tray;
    return c;
  }
};

// Holds the network-change mutex from its construction until Release.
class HeldNetworkChange {
 public:
  HeldNetworkChange() {
    std::promise<void> holding;
    holder_ = std::thread([&] {
      session::RunNetworkChange([&] {
        holding.set_value();
        released_.wait();
      });
    });
    holding.get_future().wait();
  }
  ~HeldNetworkChange() { Release(); }
  void Release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread holder_;
};

class AppStartup : public ::testing::Test {
 protected:
  void TearDown() override {
    window_.done.request_stop();
    detail::ResetAppForTest();
    api::ResetHooksForTest();
    monitor::detail::ResetMonitorStateForTest();
  }
  testing::FakeShell shell_;
  FakeWindow window_;
};

TEST_F(AppStartup, RunsEveryStepInOrderAndGoesOnPastFailures) {
  shell_.failing = {{"initJobObject", "no job"}, {"ensureDirs", "disk full"},
                    {"stopCore", "still running"}};
  shell_.assetsMatch = false;
  shell_.corp.vpn_name = "Work";
  App app;
  app.startup(window_.context());
  detail::JoinAppTasksForTest();

  EXPECT_THAT(shell_.calls(),
              ElementsAre("initJobObject", "setUpdateServer", "ensureDirs", "migrateAutostart",
                          "cleanupLegacyCorpTask", "proxyOff", "unblockQUIC", "disableLANShare",
                          "stopCore", "removeTunBypass", "disableForwarder", "extractAssets",
                          "startMonitor",
                          // the orchestration: nothing to start, tun_mode already clear,
                          // then the corporate recovery
                          "stopSplitWatchdog", "vpnStatus"));
  EXPECT_TRUE(shell_.logged("Job Object unavailable; tracked child cleanup will be used: no job"));
  EXPECT_TRUE(shell_.logged("ensure dirs: disk full"));
  EXPECT_TRUE(shell_.logged("startup stale Xray/TUN cleanup: still running"));
  EXPECT_TRUE(shell_.logged("embedded runtime asset verification failed"));
  // The hooks are in place.
  EXPECT_EQ(api::appVersion(), "0.3.0");
  ASSERT_TRUE(api::cleanupNetworkHook());
  ASSERT_TRUE(api::quitAppHook());
  ASSERT_NE(api::appContext(), nullptr);
  EXPECT_EQ(storedWindowContext(), app.context);
}

TEST_F(AppStartup, SharingShowsAsWaitingBeforeTheOrchestrationRuns) {
  shell_.settings.autoshare_devices = true;
  // The orchestration waits for the network-change mutex, held here.
  HeldNetworkChange held;
  App app;
  app.startup(window_.context());
  EXPECT_TRUE(session::getShareAutostartState().waiting);
  ASSERT_TRUE(::velmora::testing::WaitUntil(
      [] { return session::NetworkChangeWaitersForTest() == 1; }, kGuard));

  // A page request switches the connection off before the orchestration gets
  // the mutex: the autostart does nothing, the corporate recovery still runs.
  shell_.corp.vpn_name = "Work";
  shell_.settings.autoconnect_proxy = true;
  cancelNetworkAutostart();
  held.Release();
  detail::JoinAppTasksForTest();
  EXPECT_FALSE(shell_.called("applyPrimary 0"));
  EXPECT_FALSE(shell_.called("updateAppSettings"));
  EXPECT_TRUE(shell_.called("stopSplitWatchdog"));
  EXPECT_FALSE(session::getShareAutostartState().waiting);
}

TEST_F(AppStartup, QuittingDuringStartUpSkipsBothOrchestrationSteps) {
  shell_.settings.autoconnect_proxy = true;
  shell_.corp.vpn_name = "Work";
  HeldNetworkChange held;
  App app;
  app.startup(window_.context());
  ASSERT_TRUE(::velmora::testing::WaitUntil(
      [] { return session::NetworkChangeWaitersForTest() == 1; }, kGuard));
  markAppStopping();
  held.Release();
  detail::JoinAppTasksForTest();
  EXPECT_FALSE(shell_.called("applyPrimary 0"));
  EXPECT_FALSE(shell_.called("stopSplitWatchdog"));
}

// ---- quit ---------------------------------------------------------------------

// A tray facility that records what it is given and plays clicks.
struct FakeTray {
  std::mutex mu;
  std::vector<std::string> items;
  std::function<void(int)> click;
  std::promise<void> ready;
  std::atomic<int> quits = 0;
  std::promise<void> stopped;

  std::shared_ptr<TrayFacility> facility() {
    auto f = std::make_shared<TrayFacility>();
    f->run = [this](std::function<void()> onReady, std::function<void(int)> onClick) {
      click = onClick;
      onReady();
      ready.set_value();
      stopped.get_future().wait();
    };
    f->setTooltip = [this](const std::string& t) { add("tooltip " + t); };
    f->setIcon = [this](std::string_view ico) { add("icon " + std::to_string(ico.size())); };
    f->addItem = [this](int id, const std::string& title, const std::string& tip) {
      add(std::to_string(id) + " " + title + " / " + tip);
    };
    f->addSeparator = [this] { add("separator"); };
    f->quit = [this] {
      if (++quits == 1) stopped.set_value();
    };
    return f;
  }
  void add(std::string item) {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
  }
};

class AppQuit : public AppStartup {};

TEST_F(AppQuit, TrayExitUpdateHandOffAndShutdownRacingCleanUpOnce) {
  FakeTray tray;
  window_.tray = tray.facility();
  App app;
  app.startup(window_.context());
  tray.ready.get_future().wait();
  {
    std::lock_guard lock(tray.mu);
    EXPECT_THAT(tray.items,
                ElementsAre("tooltip Velmora", "icon " + std::to_string(TrayIcon().size()),
                            "1 Открыть Velmora / Показать окно", "separator",
                            "2 Выход / Закрыть приложение"));
  }
  tray.click(kTrayOpenItem);
  ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return window_.shows == 1; }, kGuard));

  const int coreStopsAtStart = shell_.count("stopCore");
  std::thread trayExit([&] { tray.click(kTrayQuitItem); });
  std::thread handOff([] { api::quitAppHook()(); });
  std::thread frameworkEnd([&] { app.shutdown(app.context); });
  trayExit.join();
  handOff.join();
  frameworkEnd.join();
  ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return window_.quits == 1; }, kGuard));
  detail::JoinAppTasksForTest();

  EXPECT_EQ(shell_.count("stopCore") - coreStopsAtStart, 1);
  EXPECT_EQ(shell_.count("stopMonitor"), 1);
  EXPECT_EQ(shell_.count("stopIPRefresh"), 1);
  EXPECT_EQ(tray.quits, 1);
  EXPECT_EQ(window_.quits, 1);
  EXPECT_FALSE(shell_.called("exitProcess"));
  int started = 0;
  for (const std::string& line : shell_.logLines()) {
    started += line.find("network cleanup: started") != std::string::npos;
  }
  EXPECT_EQ(started, 1);
}

TEST_F(AppQuit, WithoutTheShutdownCallbackTheProcessEndsAfterEightSeconds) {
  clock::UseFakeForTest(1'700'000'000, false);
  quitApp(window_.context());
  EXPECT_EQ(window_.quits, 1);
  ASSERT_TRUE(clock::WaitForSleepersForTest(1));
  clock::AdvanceFakeForTest(7s);
  EXPECT_FALSE(shell_.called("exitProcess"));
  clock::AdvanceFakeForTest(1s);
  ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return shell_.called("exitProcess"); }, kGuard));
  clock::UseRealForTest();
  EXPECT_EQ(shell_.exitCode(), 0);
  EXPECT_TRUE(shell_.logged(std::string(kQuitWatchdogLine)));
}

TEST_F(AppQuit, TheShutdownCallbackEndsTheQuitWatchdog) {
  clock::UseFakeForTest(1'700'000'000, false);
  quitApp(window_.context());
  App().shutdown(nullptr);
  detail::JoinAppTasksForTest();  // the watchdog ended without the fake time moving
  clock::UseRealForTest();
  EXPECT_FALSE(shell_.called("exitProcess"));
}

// ---- the exit clean-up -----------------------------------------------------------

TEST_F(AppStartup, CleanupClearsTheModesTurnsTheProxyOffFirstAndRemovesTheBypassLast) {
  shell_.settings.tun_mode = true;
  shell_.settings.share_mode = true;
  // The settings page saves a switch between the clean-up's read and its write.
  shell_.during["updateAppSettings"] = [this] { shell_.settings.autoconnect_proxy = true; };
  cleanupNetwork();
  std::vector<std::string> calls = shell_.calls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 2),
              ElementsAre("updateAppSettings", "proxyOff"));
  std::vector<std::string> workers(calls.begin() + 2, calls.begin() + 6);
  std::sort(workers.begin(), workers.end());
  EXPECT_THAT(workers, ElementsAre("disableForwarder", "disableLANShare", "stopCore", "unblockQUIC"));
  EXPECT_THAT(std::vector(calls.begin() + 6, calls.end()),
              ElementsAre("removeTunBypass", "stopMonitor", "stopIPRefresh"));
  EXPECT_FALSE(shell_.saved().tun_mode);
  EXPECT_FALSE(shell_.saved().share_mode);
  EXPECT_TRUE(shell_.saved().autoconnect_proxy);
  EXPECT_TRUE(isAppStopping());
  EXPECT_TRUE(isNetworkAutostartCancelled());
  EXPECT_TRUE(shell_.logged("network cleanup: finished in "));

  // Once per process.
  cleanupNetwork();
  EXPECT_EQ(shell_.calls().size(), 9u);
}

TEST_F(AppStartup, CleanupWithNothingRunningWritesNoSettings) {
  shell_.failing = {{"stopCore", "kill failed"}, {"removeTunBypass", "route busy"}};
  cleanupNetwork();
  EXPECT_FALSE(shell_.called("updateAppSettings"));
  EXPECT_TRUE(shell_.logged("network cleanup: started"));
  EXPECT_TRUE(shell_.logged("network cleanup Xray/TUN: kill failed"));
  EXPECT_TRUE(shell_.logged("network cleanup Corp TUN bypass: route busy"));
  EXPECT_TRUE(shell_.logged("network cleanup: finished in "));
}

TEST(AppCleanup, DurationsAreWrittenWithTheirUnit) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "0s"}, {7, "7ms"}, {850, "850ms"}, {1000, "1s"}, {1234, "1.234s"},
      {1200, "1.2s"}, {2050, "2.05s"}, {61000, "61s"},
  };
  for (const auto& [millis, text] : cases) EXPECT_EQ(formatMillis(millis), text) << millis;
}

TEST(AppCarriedIcon, IsAnIcoOfFivePngImages) {
  const std::string_view ico = TrayIcon();
  ASSERT_GE(ico.size(), 6u + 5 * 16);
  EXPECT_EQ(ico.substr(0, 6), std::string_view("\0\0\1\0\5\0", 6));
  std::vector<int> sizes;
  for (int i = 0; i < 5; ++i) {
    const auto* entry = reinterpret_cast<const unsigned char*>(ico.data() + 6 + 16 * i);
    sizes.push_back(entry[0]);
    const size_t offset = entry[12] | entry[13] << 8 | entry[14] << 16;
    ASSERT_LT(offset + 8, ico.size());
    EXPECT_EQ(ico.substr(offset + 1, 3), "PNG");
  }
  EXPECT_THAT(sizes, ElementsAre(16, 24, 32, 48, 64));
}

}  // namespace
}  // namespace velmora::app
