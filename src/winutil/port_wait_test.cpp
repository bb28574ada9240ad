/*
 * Drives ReplaceServingChildLocked into its failures on both sides of the start: a child that ends
 * or never answers, and a port that another server keeps. Each test holds the slot mutex across
 * the call, then checks the returned text, the slot and the end of the child. The tests share one
 * slot, which the fixture empties after each of them.
 */
#include "winutil/port_wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/https_server.h"
#include "testing/status_matchers.h"
#include "winutil/process.h"

namespace velmora::winutil {
namespace {

using namespace std::chrono_literals;
using velmora::testing::ErrorIs;

// Like the product's slots, this one outlives every watcher of its processes.
std::mutex portSlotMu;
ProcessSlot<int> portSlot(portSlotMu, "test");

class ReplaceServingChildTest : public ::testing::Test {
 protected:
  // Stop takes the mutex itself; this works because the lock of the test body is released before
  // TearDown runs.
  void TearDown() override { portSlot.Stop(5s); }

  static platform::Process startSleeper(std::vector<std::string> steps) {
    Cmd cmd = Command(platform::sim::StandInProgramPath("sim-sleeper"), std::move(steps));
    EXPECT_TRUE(cmd.Start());
    return cmd.process();
  }
  // A loopback port that nothing listens on (a server's, closed again).
  static int freePort() {
    velmora::testing::TestServer server;
    EXPECT_TRUE(server.Start());
    const int port = server.Port();
    server.Stop();
    return port;
  }
  // The port-held test sits out the full release limit, hence 300 ms; the 20 s is only a ceiling,
  // since that wait ends with the old child.
  static PortChildStart plan(int port, clock::Duration readyLimit = 500ms) {
    return {.port = port,
            .replaceLimit = 20s,
            .releaseLimit = 300ms,
            .readyLimit = readyLimit,
            .portTaken = "port taken",
            .notReady = "not ready"};
  }

  platform::sim::TestRoot root_;
};

TEST_F(ReplaceServingChildTest, ChildThatNeverServesIsKilledAndLeavesTheSlot) {
  // The sleeper opens no port: one that ends first (its wait may be long, it
  // ends with the child) and one that never ends.
  struct Case {
    std::vector<std::string> steps;
    clock::Duration readyLimit;
    std::string why;
  };
  const int port = freePort();
  const std::vector<Case> cases = {
      {{"exit", "3"}, 60s, fmt::format("процесс завершился до открытия порта {}", port)},
      {{"sleep", "300000"}, 500ms, fmt::format("порт {} не открылся", port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    platform::Process child;
    // Held to the end of the case, so the child's watcher cannot empty the slot: the empty slot
    // seen below is the work of the call itself.
    std::lock_guard lock(portSlotMu);
    Status started = ReplaceServingChildLocked<int>(
        portSlot, plan(port, c.readyLimit),
        [&]() -> Result<platform::Process> {
          // Kept outside the slot, which no longer holds the child once the call has failed.
          child = startSleeper(c.steps);
          return child;
        },
        7);
    EXPECT_THAT(started, ErrorIs("not ready: " + c.why));
    EXPECT_FALSE(portSlot.FilledLocked());
    ASSERT_TRUE(child.Valid());
    // The sleeping child would not end by itself within 20 s, so its end here shows that it was
    // killed.
    auto ended = child.Wait(clock::Now() + 20s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->has_value());
  }
}

TEST_F(ReplaceServingChildTest, PortHeldByAnotherProgramEndsTheOldChildAndStartsNothing) {
  velmora::testing::TestServer other;
  ASSERT_TRUE(other.Start());
  std::lock_guard lock(portSlotMu);
  // This child does not serve the port, so its end leaves the port answering and the release wait
  // runs out.
  const auto old = portSlot.FillLocked(startSleeper({"sleep", "300000"}), 1);
  portSlot.Watch(old);
  int starts = 0;
  Status started = ReplaceServingChildLocked<int>(
      portSlot, plan(other.Port()),
      [&]() -> Result<platform::Process> {
        ++starts;
        return Fail("must not start");
      },
      2);
  EXPECT_THAT(started, ErrorIs("port taken"));
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(old.exited->Fired());
  EXPECT_FALSE(portSlot.FilledLocked());
}

}  // namespace
}  // namespace velmora::winutil
