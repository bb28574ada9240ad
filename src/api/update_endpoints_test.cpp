#include "api/update_endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "api/endpoints.h"
#include "api/hooks.h"
#include "common/crypto.h"
#include "platform/process_identity.h"
#include "platform/sim/sim.h"
#include "testing/wait.h"
#include "updater/install.h"
#include "updater/update_test_util.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// The four endpoints against a loopback update server whose answers are signed
// by a key made for the test run. The installer hand-off starts nothing.
class UpdateEndpointsTest : public updater::testsupport::UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    ResetHooksForTest();
    platform::sim::SetExecutablePathForTest(root_.path() + "/Program Files/Velmora/Velmora.exe");
    platform::sim::SetProgramStarterForTest([](const platform::sim::ProgramStart&) { return Ok(); });
  }
  void TearDown() override {
    updater::ResetInstallForTest();
    platform::sim::SetProgramStarterForTest({});
    ResetHooksForTest();
    UpdateServerTest::TearDown();
  }

  // The version endpoint offers `latest` and records the version it was asked
  // about; the installer is served too.
  void offer(const std::string& latest) {
    Serve("/api/v1/version", [this, latest](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        askedCurrent_.push_back(req.get_param_value("current"));
      }
      res.set_content(Body(Signed(Offer(latest, Url("/files/setup.exe"),
                                        crypto::Sha256Hex(installer_)))),
                      "application/json");
    });
    Serve("/files/setup.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(installer_, "application/octet-stream");
    });
    Start();
  }
  json::Value call(const std::string& path, const std::string& method = "POST") {
    const Reply reply = handler_({.method = method, .path = path, .body = "{}"});
    EXPECT_EQ(reply.status, 200) << path;
    json::Value tree;
    EXPECT_TRUE(json::Decode(reply.body, tree)) << path << ": " << reply.body;
    return tree;
  }
  void record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  const std::string installer_ = "MZ" + std::string(510, 'v');
  RequestHandler handler_ = Handler();
  std::mutex mu_;
  std::vector<std::string> askedCurrent_;  // guarded by mu_
  std::vector<std::string> calls_;         // guarded by mu_
};

TEST_F(UpdateEndpointsTest, WithoutAVersionHookTheVersionIsZero) {
  offer("0.4.0");
  const json::Value info = call("/api/app_info", "GET");
  EXPECT_EQ(info, (json::Value{{"version", "0.0.0"}, {"site", kProductSite}}));

  const json::Value check = call("/api/check_update");
  EXPECT_EQ(check, (json::Value{{"available", true},
                                {"latest", "0.4.0"},
                                {"current", "0.0.0"},
                                {"url", Url("/files/setup.exe")},
                                {"notes", "Release notes"},
                                {"mandatory", false}}));  // no installer digest
  std::lock_guard lock(mu_);
  EXPECT_EQ(askedCurrent_, std::vector<std::string>{"0.0.0"});
}

TEST_F(UpdateEndpointsTest, NoNewerVersionNamesTheOfferedOne) {
  SetAppVersion("0.3.0");
  offer("0.3.0");
  EXPECT_EQ(call("/api/app_info")["version"], "0.3.0");
  EXPECT_EQ(call("/api/check_update", "GET"),
            (json::Value{{"available", false},
                         {"latest", "0.3.0"},
                         {"current", "0.3.0"},
                         {"url", ""},
                         {"notes", ""},
                         {"mandatory", false}}));
}

TEST_F(UpdateEndpointsTest, AFailedCheckSaysWhyBesideTheUsualKeys) {
  SetAppVersion("0.3.0");
  Serve("/api/v1/version", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("down for maintenance", "text/plain");
  });
  Start();
  EXPECT_EQ(call("/api/check_update"),
            (json::Value{
                {"available", false},
                {"latest", "0.3.0"},
                {"current", "0.3.0"},
                {"url", ""},
                {"notes", ""},
                {"mandatory", false},
                {"error", "не удалось проверить обновления: сервер обновлений ответил HTTP 503"}}));
}

TEST_F(UpdateEndpointsTest, ProgressBeforeAnyInstall) {
  EXPECT_EQ(call("/api/update_progress", "GET"),
            (json::Value{{"active", false}, {"percent", 0}, {"phase", ""}, {"error", ""}}));
}

TEST_F(UpdateEndpointsTest, InstallWithoutAnUpdateFailsAndDoesNotQuit) {
  SetAppVersion("0.3.0");
  SetQuitApp([this] { record("quit"); });
  offer("0.3.0");
  EXPECT_EQ(call("/api/update_install"), (json::Value{{"ok", true}}));
  ASSERT_TRUE(testing::WaitUntil([] { return !updater::Progress().active; }, 60s));
  EXPECT_EQ(call("/api/update_progress"), (json::Value{{"active", false},
                                                       {"percent", 0},
                                                       {"phase", "error"},
                                                       {"error", "обновление недоступно"}}));
  EXPECT_TRUE(calls().empty());
}

// A finished install leaves the system through the shell's quit, or, without
// it, through the network clean-up and then the window's quit.
struct HandOffRow {
  const char* name;
  bool quitHook;
  bool cleanupHook;
  bool window;
  std::vector<std::string> calls;
};

class UpdateHandOff : public UpdateEndpointsTest,
                      public ::testing::WithParamInterface<HandOffRow> {};

TEST_P(UpdateHandOff, InstallReachingDoneLeavesTheSystem) {
  const HandOffRow& row = GetParam();
  SetAppVersion("0.3.0");
  if (row.quitHook) SetQuitApp([this] { record("quit"); });
  if (row.cleanupHook) SetCleanupNetwork([this] { record("cleanup"); });
  if (row.window) SetAppContext(AppContext{.quit = [this] { record("window"); }});
  offer("0.4.0");

  EXPECT_EQ(call("/api/update_install"), (json::Value{{"ok", true}}));
  // A second request while the first runs changes nothing.
  EXPECT_EQ(call("/api/update_install"), (json::Value{{"ok", true}}));
  // The worker waits 1.2 seconds after the hand-off before its hook.
  ASSERT_TRUE(clock::WaitForSleepersForTest(1, 60s));
  EXPECT_EQ(call("/api/update_progress"),
            (json::Value{{"active", false}, {"percent", 100}, {"phase", "done"}, {"error", ""}}));
  EXPECT_TRUE(calls().empty());
  clock::AdvanceFakeForTest(1200ms);
  ASSERT_TRUE(testing::WaitUntil([&] { return calls().size() == row.calls.size(); }, 60s));
  EXPECT_EQ(calls(), row.calls);
  std::lock_guard lock(mu_);
  EXPECT_EQ(askedCurrent_.size(), 1u);  // one install run
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateHandOff,
    ::testing::Values(HandOffRow{"QuitHookAlone", true, true, true, {"quit"}},
                      HandOffRow{"CleanupThenWindow", false, true, true, {"cleanup", "window"}},
                      HandOffRow{"CleanupWithoutWindow", false, true, false, {"cleanup"}},
                      HandOffRow{"WindowWithoutCleanup", false, false, true, {"window"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::api
