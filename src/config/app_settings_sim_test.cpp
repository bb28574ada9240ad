// The application settings' cases that need the simulation's injected failures.

#include "config/app_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_test_util.h"
#include "platform/sim/sim.h"

namespace velmora::config {
namespace {

class RecordsAppSettingsSimTest : public test_files::ConfigTest {};

TEST_F(RecordsAppSettingsSimTest, UpdateReportsAFailedSave) {
  platform::sim::InjectFaultForTest("ReplaceFile", Error("disk full"));
  auto saved = UpdateAppSettings([](AppSettings& s) { s.share_mode = true; });
  platform::sim::ClearFaultsForTest();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("disk full"), std::string::npos);
  EXPECT_FALSE(GetAppSettings().share_mode);
}

}  // namespace
}  // namespace velmora::config
