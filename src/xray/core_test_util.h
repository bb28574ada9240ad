#pragma once

// Test fixture for the core instances: a fresh sim root with the Windows tool
// stand-ins and the carried files in its bin folder, small core documents in
// the data folder, and checks on processes by id. Every instance is stopped
// when the test ends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/store.h"
#include "platform/process.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/status_matchers.h"
#include "xray/assets.h"
#include "xray/supervisor.h"

namespace velmora::xray::coretest {

class CoreFixture : public ::testing::Test {
 public:
  // A document with one SOCKS inbound on `port` and a direct outbound, saved
  // as `name` in the data folder; its full path.
  static std::string socksDocument(std::string_view name, int port) {
    const std::string text = fmt::format(
        R"({{"inbounds":[{{"tag":"socks","listen":"127.0.0.1","port":{},"protocol":"socks"}}],)"
        R"("outbounds":[{{"tag":"direct","protocol":"freedom"}}]}})",
        port);
    EXPECT_TRUE(config::SaveBytes(name, text));
    return config::Path(name);
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    ASSERT_TRUE(ExtractAssets());
  }
  void TearDown() override { (void)Stop(); }

  // Kills a process the way something outside the system would.
  static void killFromOutside(platform::ProcessId pid) {
    auto process = platform::ProcessControl::Open(
        pid, platform::kProcessTerminate | platform::kProcessSynchronize);
    ASSERT_OK(process) << pid;
    ASSERT_TRUE(process->Terminate(1));
  }

  // True once the process has ended (or no longer exists), within `limit`.
  static bool ends(platform::ProcessId pid, std::chrono::milliseconds limit) {
    auto process = platform::ProcessControl::Open(pid, platform::kProcessSynchronize);
    if (!process) return true;
    auto ended = process->WaitForExit(limit);
    return ended && *ended;
  }

  platform::sim::TestRoot root_;
};

}  // namespace velmora::xray::coretest
