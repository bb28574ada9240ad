// The TUN route clean-up held to a real PowerShell: its script and its wrapper
// read by PowerShell's own parser, and the wrapper run for real as the
// supervisor starts it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/linux/pwsh.h"
#include "winutil/powershell_quote.h"
#include "winutil/powershell_run.h"
#include "winutil/process.h"
#include "xray/tun_cleanup.h"

namespace velmora::xray {
namespace {

namespace pwsh = testing::pwsh;
using namespace std::chrono_literals;

TEST(TunCleanupPowerShell, TheScriptAndItsWrapperParse) {
  VELMORA_REQUIRE_PWSH();
  pwsh::ExpectScriptsParse({
      {"TUN route clean-up", std::string(tunCleanupScript())},
      {"TUN clean-up wrapper", winutil::EncodePowerShellCommand(tunCleanupWrapper()), "", {}, {}, true},
  });
}

TEST(TunCleanupPowerShell, TheWrapperRunsForRealAndDiscardsTheOutput) {
  VELMORA_REQUIRE_PWSH();
  platform::sim::TestRoot root;
  ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root.path()));
  auto program = winutil::PowerShellPath();
  ASSERT_TRUE(program);
  std::filesystem::remove(*program);
  std::ofstream(*program) << pwsh::LauncherScript(root.path(), false);
  std::filesystem::permissions(*program, std::filesystem::perms(0755));

  auto quiet = std::async(std::launch::async, [] {
    return winutil::RunPowerShellStdin(tunCleanupWrapper(), "'noise'\n1\n", 90s);
  });
  auto failed = std::async(std::launch::async, [] {
    return runTunCleanupPowerShell("'noise'\nthrow 'маршрут   остался'\n", 90s);
  });
  winutil::PowerShellRun run = quiet.get();
  ASSERT_TRUE(run.status) << run.status.error().message() << run.output;
  EXPECT_EQ(run.output, "");
  Status failure = failed.get();
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().message(), "маршрут остался");
}

}  // namespace
}  // namespace velmora::xray
