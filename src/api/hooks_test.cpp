#include "api/hooks.h"

#include <atomic>

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

class ApiHooks : public ::testing::Test {
 protected:
  void SetUp() override { ResetHooksForTest(); }
  void TearDown() override { ResetHooksForTest(); }
};

TEST_F(ApiHooks, EmptySlotsHaveTheirDefaults) {
  EXPECT_EQ(appVersion(), "0.0.0");
  EXPECT_EQ(appContext(), nullptr);
  EXPECT_FALSE(cleanupNetworkHook());
  EXPECT_FALSE(quitAppHook());

  // An emptied slot reaches no window stored before it.
  int quits = 0;
  SetAppContext(AppContext{.quit = [&] { ++quits; }});
  ResetHooksForTest();
  EXPECT_EQ(appContext(), nullptr);
  quitWindow();
  EXPECT_EQ(quits, 0);

  // A window that cannot quit is no window to quit through either: nothing else
  // of it is called, and it stays stored.
  int dialogs = 0;
  SetAppContext(AppContext{.openFile = [&](const OpenFileDialog&) -> Result<std::string> {
    ++dialogs;
    return std::string();
  }});
  quitWindow();
  EXPECT_EQ(dialogs, 0);
  ASSERT_NE(appContext(), nullptr);
  EXPECT_FALSE(appContext()->quit);
  EXPECT_TRUE(appContext()->openFile);
}

TEST_F(ApiHooks, StoredSlotsAreSeenByLaterCallers) {
  int quits = 0;
  int cleanups = 0;
  int appQuits = 0;
  SetAppContext(AppContext{.quit = [&] { ++quits; }});
  SetAppVersion("0.3.0");
  SetCleanupNetwork([&] { ++cleanups; });
  SetQuitApp([&] { ++appQuits; });

  EXPECT_EQ(appVersion(), "0.3.0");
  quitWindow();
  EXPECT_EQ(quits, 1);
  cleanupNetworkHook()();
  quitAppHook()();
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(appQuits, 1);
}

TEST_F(ApiHooks, WindowQuitMayCallBackIntoTheSlots) {
  // The framework's quit runs the shut-down path, which reads the slots again.
  std::atomic<bool> sawVersion = false;
  SetAppVersion("0.3.0");
  SetAppContext(AppContext{.quit = [&] {
    sawVersion = appVersion() == "0.3.0" && appContext() != nullptr;
    SetQuitApp(nullptr);
  }});
  quitWindow();
  EXPECT_TRUE(sawVersion);
}

}  // namespace
}  // namespace velmora::api
