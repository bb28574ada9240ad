// The sharing endpoints with the simulation holding a call: a request that
// arrives while another one runs.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api/sharing_test_util.h"
#include "platform/sim/sim.h"
#include "testing/latch.h"

namespace velmora::api {
namespace {

class NpcapInstallTest : public apitest::CoreEndpointTest {};

TEST_F(NpcapInstallTest, ARequestWhileTheInstallerRunsIsAnsweredAtOnceAndStartsNothing) {
  ::velmora::testing::Latch started(1);
  ::velmora::testing::Latch release(1);
  std::atomic<int> starts{0};
  // The first installer start is held until the second request has been answered.
  platform::sim::InjectHookForTest("Process::Start", [&] {
    if (++starts == 1) {
      started.count_down();
      release.wait();
    }
  });
  json::Value first;
  std::thread installing([&] { first = callJSON("/api/npcap_install"); });
  started.wait();
  EXPECT_EQ(callJSON("/api/npcap_install"),
            (json::Value{{"ok", false}, {"msg", "установка Npcap уже выполняется"}}));
  EXPECT_EQ(starts, 1);
  release.count_down();
  installing.join();
  EXPECT_EQ(first, (json::Value{{"ok", true}, {"msg", ""}}));

  // Once it has ended, the next request runs the installer again.
  EXPECT_EQ(callJSON("/api/npcap_install"), (json::Value{{"ok", true}, {"msg", ""}}));
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace velmora::api
