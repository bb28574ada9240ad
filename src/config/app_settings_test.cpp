#include "config/app_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
#include "config/store.h"
#include "platform/files.h"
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

// Readers beside saves: while the file is replaced again and
// again, neither the program's own GetAppSettings nor another program that
// reads it (sharing it as the store's readers do) ever finds it missing, and
// every save succeeds. First the program's own readers alone, then with the
// other program beside them.
TEST_F(RecordsAppSettingsTest, ReadersBesideSavesNeverFindTheFileMissing) {
  const AppSettings saved{.block_ads = true, .onboarding_done = true};
  ASSERT_TRUE(SaveJSON(kAppSettingsFile, saved));
  const std::string path = Path(kAppSettingsFile);
  for (bool otherProgram : {false, true}) {
    SCOPED_TRACE(otherProgram ? "with another program reading" : "the program's own readers");
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, notSaved{0}, looks{0}, missing{0}, otherErrors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (!stop) {
          ++reads;
          if (GetAppSettings() != saved) ++notSaved;
        }
      });
    }
    // The other program: asks for the file by its name and opens it.
    if (otherProgram) {
      threads.emplace_back([&] {
        while (!stop) {
          looks += 2;
          if (auto info = platform::StatPath(path); !info) {
            ++(info.error().Is(std::errc::no_such_file_or_directory) ? missing : otherErrors);
          }
          if (auto file = platform::ReadableFile::Open(path); !file) {
            ++(file.error().Is(std::errc::no_such_file_or_directory) ? missing : otherErrors);
          }
        }
      });
    }
    // Enough for thousands of sightings where a replace hides the name (under
    // wine, most looks beside such saves found it missing).
    constexpr int kSaves = 100;
    int failedSaves = 0;
    std::string firstFailure;
    for (int i = 0; i < kSaves; ++i) {
      if (auto s = SaveJSON(kAppSettingsFile, saved); !s) {
        if (failedSaves++ == 0) firstFailure = s.error().message();
      }
    }
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("%s: %d saves, %d failed; GetAppSettings: %ld reads, %ld not the saved record; "
                "other program: %ld looks, %ld missing, %ld other errors\n",
                otherProgram ? "with another program" : "own readers alone", kSaves, failedSaves,
                reads.load(), notSaved.load(), looks.load(), missing.load(), otherErrors.load());
    EXPECT_EQ(notSaved.load(), 0) << "in " << reads.load() << " reads";
    EXPECT_EQ(missing.load(), 0) << "in " << looks.load() << " looks";
    EXPECT_EQ(otherErrors.load(), 0) << "in " << looks.load() << " looks";
    EXPECT_EQ(failedSaves, 0) << firstFailure;
  }
}

}  // namespace
}  // namespace velmora::config
