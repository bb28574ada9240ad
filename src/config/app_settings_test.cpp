#include "config/app_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/config_test_util.h"
#include "config/store.h"
#include "testing/latch.h"
#include "testing/wait.h"

namespace velmora::config {
namespace {

using test_files::ReadRawFile;
using test_files::WriteRawFile;

class RecordsAppSettingsTest : public test_files::ConfigTest {};

TEST_F(RecordsAppSettingsTest, DefaultsDependOnWhetherTheFileExists) {
  struct Case {
    std::string raw;  // "<missing>" leaves the file out
    AppSettings expected;
  };
  const std::vector<Case> cases = {
      {"<missing>", {.use_managed_list = true}},
      {"", {}},
      {"{broken", {}},
      {R"({"lan_share":true,"block_ads":true,"tun_mode":true})",
       {.block_ads = true, .tun_mode = true}},
      {R"({"use_managed_list":true,"onboarding_done":true,"autostart_app":true})",
       {.autostart_app = true, .use_managed_list = true, .onboarding_done = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::filesystem::remove(Path(kAppSettingsFile));
    if (c.raw != "<missing>") WriteRawFile(kAppSettingsFile, c.raw);
    EXPECT_EQ(GetAppSettings(), c.expected);
  }
}

TEST_F(RecordsAppSettingsTest, EverySwitchIsWrittenInOrder) {
  ASSERT_TRUE(SaveJSON(kAppSettingsFile, AppSettings{.use_managed_list = true}));
  EXPECT_EQ(ReadRawFile(kAppSettingsFile),
            "{\n"
            "  \"autostart_app\": false,\n"
            "  \"autoconnect_proxy\": false,\n"
            "  \"autosmart_pc\": false,\n"
            "  \"autoshare_devices\": false,\n"
            "  \"lan_share\": false,\n"
            "  \"use_managed_list\": true,\n"
            "  \"block_ads\": false,\n"
            "  \"tun_mode\": false,\n"
            "  \"share_mode\": false,\n"
            "  \"onboarding_done\": false\n"
            "}");
}

TEST_F(RecordsAppSettingsTest, UpdatesMadeAtTheSameTimeKeepEachOthersSwitches) {
  ASSERT_TRUE(SaveJSON(kAppSettingsFile, AppSettings{.block_ads = true}));
  ::velmora::testing::Latch changing(1);
  ::velmora::testing::Latch release(1);
  std::thread modeSwitch([&] {
    EXPECT_TRUE(UpdateAppSettings([&](AppSettings& s) {
      s.tun_mode = true;
      changing.count_down();
      release.wait();
    }));
  });
  changing.wait();
  std::atomic<bool> onboardingSaved{false};
  std::thread onboarding([&] {
    EXPECT_TRUE(UpdateAppSettings([](AppSettings& s) { s.onboarding_done = true; }));
    onboardingSaved = true;
  });
  // The second update waits for the first one's save instead of reading the
  // file the first is about to replace.
  EXPECT_FALSE(velmora::testing::WaitUntil([&] { return onboardingSaved.load(); },
                                           std::chrono::milliseconds(200)));
  release.count_down();
  modeSwitch.join();
  onboarding.join();
  EXPECT_EQ(GetAppSettings(),
            (AppSettings{.block_ads = true, .tun_mode = true, .onboarding_done = true}));
}

}  // namespace
}  // namespace velmora::config
