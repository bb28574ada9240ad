#include "winutil/exit_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "winutil/process.h"

namespace velmora::winutil {
namespace {

using namespace std::chrono_literals;

// Like the product's slots, this one outlives every watcher of its processes.
std::mutex testSlotMu;
ProcessSlot<int> testSlot(testSlotMu, "test");

class ExitWatcherTest : public ::testing::Test {
 protected:
  static platform::Process start(std::vector<std::string> steps) {
    Cmd cmd = Command(platform::sim::StandInProgramPath("sim-sleeper"), std::move(steps));
    EXPECT_TRUE(cmd.Start());
    return cmd.process();
  }
  void TearDown() override { testSlot.Stop(5s); }

  platform::sim::TestRoot root_;
  std::mutex& mu_ = testSlotMu;
  ProcessSlot<int>& slot_ = testSlot;
};

TEST_F(ExitWatcherTest, ReplacingUnderTheSlotMutexEndsWithTheOldProcess) {
  std::lock_guard lock(mu_);
  const auto old = slot_.FillLocked(start({"sleep", "300000"}), 1);
  slot_.Watch(old);
  // The old watcher cannot take the mutex held here: the wait ends in time only
  // because the watcher fires the signal before it reaches for the mutex.
  slot_.ReplaceLocked(20s);
  EXPECT_TRUE(old.exited->Fired());
  EXPECT_FALSE(slot_.FilledLocked());
}

TEST_F(ExitWatcherTest, OnlyTheProcessInTheSlotEmptiesItWhenItEnds) {
  // Shared with the watchers, which may outlive a failed test.
  auto takenEnded = std::make_shared<std::atomic<int>>(0);
  auto newerEnded = std::make_shared<std::promise<std::optional<platform::ExitStatus>>>();
  {
    std::lock_guard lock(mu_);
    const auto first = slot_.FillLocked(start({"sleep", "300000"}), 1);
    slot_.Watch(first, [takenEnded](const auto&) { ++*takenEnded; });
    std::optional<ProcessSlot<int>::Entry> taken = slot_.TakeLocked();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(taken->process.Kill());
    const auto newer = slot_.FillLocked(start({"sleep", "200", "exit", "3"}), 2);
    slot_.Watch(newer, [newerEnded](const auto& status) { newerEnded->set_value(status); });
    // The taken process's watcher waits for this mutex while the newer process
    // holds the slot.
    ASSERT_TRUE(taken->exited->WaitFor(20s));
  }
  auto ended = newerEnded->get_future();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  const std::optional<platform::ExitStatus> status = ended.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text, "exit status 3");
  EXPECT_EQ(*takenEnded, 0);
  EXPECT_FALSE(slot_.Filled());
}

}  // namespace
}  // namespace velmora::winutil
