/*
 * Checks that each switch falls back to on when the file or its key is missing or the JSON is
 * broken.
 */
#include "config/monitor_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config_test_util.h"

namespace velmora::config {
namespace {

using test_files::WriteRawFile;

class RecordsMonitorTest : public test_files::ConfigTest {};

TEST_F(RecordsMonitorTest, DefaultsAreBothOn) {
  struct Case {
    std::string raw;
    MonitorSettings expected;
  };
  const std::vector<Case> cases = {
      {"<missing>", {true, true}},
      {"{broken", {true, true}},
      {R"({"enabled":false})", {false, true}},
      {R"({"enabled":true,"keep_corp":false})", {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // Clears the previous case's file; otherwise "<missing>" would read old content.
    std::filesystem::remove(Path(kMonitorFile));
    if (c.raw != "<missing>") WriteRawFile(kMonitorFile, c.raw);
    EXPECT_EQ(GetMonitor(), c.expected);
  }
}

}  // namespace
}  // namespace velmora::config
