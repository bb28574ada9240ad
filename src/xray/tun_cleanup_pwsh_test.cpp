// The TUN route clean-up held to a real PowerShell: its script and its wrapper
// read by PowerShell's own parser, the wrapper run for real as the supervisor
// starts it, and the script run with the stand-in cmdlets on the same route
// tables as the C++ stand-in, with the same outcome.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/sim/corp_network.h"
#include "platform/sim/programs/powershell/agreement_test_util.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/linux/file_anew.h"
#include "testing/linux/pwsh.h"
#include "winutil/powershell_quote.h"
#include "winutil/powershell_run.h"
#include "winutil/process.h"
#include "xray/tun_cleanup.h"

namespace velmora::xray {
namespace {

namespace corpnet = platform::sim::corpnet;
namespace pwsh7 = testing::pwsh;
using namespace std::chrono_literals;

// The script goes in as plain text and the wrapper as its encoded command, the same two forms in
// which a clean-up hands them to powershell.exe.
TEST(TunCleanupPowerShell, TheScriptAndItsWrapperParse) {
  VELMORA_REQUIRE_PWSH();
  pwsh7::ExpectScriptsParse({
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
  const Status launcher =
      ::velmora::testing::WriteFileAnew(*program, pwsh7::LauncherScript(), 0755);
  ASSERT_TRUE(launcher) << launcher.error().message();

  // The 90-second limit leaves a slow PowerShell start room that the usual 7 seconds might not.
  auto quiet = std::async(std::launch::async, [] {
    return winutil::RunPowerShellStdin(tunCleanupWrapper(), "'noise'\n1\n", 90s);
  });
  auto failed = std::async(std::launch::async, [] {
    return runTunCleanupPowerShell("'noise'\nthrow 'маршрут   остался'\n", 90s);
  });
  // If an assertion returns early, the future's destructor still waits for its std::async thread,
  // and both futures are destroyed before root.
  winutil::PowerShellRun run = quiet.get();
  ASSERT_TRUE(run.status) << run.status.error().message() << run.output;
  EXPECT_EQ(run.output, "");
  Status failure = failed.get();
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().message(), "маршрут остался");
}

// The TUN adapter with two default routes, beside a default route of another
// adapter that must stay.
corpnet::Network withTunRoutes() {
  corpnet::Network net = corpnet::DefaultNetwork();
  corpnet::Interface tun;
  tun.index = 30;
  tun.alias = "Velmora";
  tun.description = "Wintun Userspace Tunnel";
  tun.ipv4 = "172.19.0.1";
  tun.prefix_length = 30;
  net.interfaces.push_back(tun);
  // Two default routes that differ only in metric, 0 and 5: removing just one of them is not
  // enough.
  net.routes.push_back({"0.0.0.0/0", "0.0.0.0", 30, 0});
  net.routes.push_back({"0.0.0.0/0", "0.0.0.0", 30, 5});
  // Same adapter but not a default route, so it has to survive.
  net.routes.push_back({"10.0.0.0/8", "0.0.0.0", 30, 5});
  return net;
}

TEST(TunCleanupPowerShell, TheScriptAgreesWithTheStandIn) {
  VELMORA_REQUIRE_PWSH();
  const platform::sim::TestRoot root;
  const std::string script(tunCleanupScript());
  corpnet::Network refused = withTunRoutes();
  refused.route_faults.push_back({"Remove-NetRoute", "0.0.0.0/0", "Access is denied."});
  // Copied after the Remove-NetRoute fault was added, so this network refuses both ways of
  // removal.
  corpnet::Network stuck = refused;
  stuck.route_faults.push_back({"route.exe", "0.0.0.0/0", "The requested operation requires elevation."});
  const std::vector<standin::powershell::AgreementCase> cases = {
      {"no TUN adapter", corpnet::DefaultNetwork(), std::nullopt, script, pwsh7::Mode::kDiscard},
      {"TUN default routes", withTunRoutes(), std::nullopt, script, pwsh7::Mode::kDiscard},
      {"Remove-NetRoute refused", refused, std::nullopt, script, pwsh7::Mode::kDiscard},
      {"both refused", stuck, std::nullopt, script, pwsh7::Mode::kDiscard},
  };
  // The results come back in the order of cases, so index 3 is "both refused"; the size check
  // keeps that access in range.
  auto real = standin::powershell::ExpectStandInAgrees(cases, tunCleanupWrapper());
  ASSERT_EQ(real.size(), cases.size());
  // Agreement alone would also hold if both sides gave the same wrong answer, so the text is
  // pinned here. The marker is still in front because this is the raw output, before
  // runTunCleanupPowerShell cuts it off.
  EXPECT_EQ(real[3].answer.lines,
            (std::vector<std::string>{"VELMORA_ERROR|маршрут 0.0.0.0/0 интерфейса Velmora остался в ActiveStore"}));
}

}  // namespace
}  // namespace velmora::xray
