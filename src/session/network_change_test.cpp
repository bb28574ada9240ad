#include "session/network_change.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::session {
namespace {

// Runs RunNetworkChange on a thread of its own; the future is ready once the
// change has run. The thread is detached, so a mutex left locked fails the
// test instead of hanging it.
std::future<void> changeOnOtherThread() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ready = done->get_future();
  std::thread([done] { RunNetworkChange([done] { done->set_value(); }); }).detach();
  return ready;
}

constexpr auto kGuard = std::chrono::seconds(30);

TEST(SessionNetworkChange, SecondCallerWaitsUntilTheFirstHasReturned) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> firstDone = false;
  std::thread first([&] {
    RunNetworkChange([&] {
      entered.set_value();
      released.wait();
      firstDone = true;
    });
  });
  entered.get_future().wait();

  std::atomic<bool> secondSawFirstDone = false;
  std::atomic<bool> secondRan = false;
  std::thread second([&] {
    RunNetworkChange([&] {
      secondSawFirstDone = firstDone.load();
      secondRan = true;
    });
  });
  // The second caller is at the lock while the first holds on.
  ASSERT_TRUE(testing::WaitUntil([] { return NetworkChangeWaitersForTest() == 1; }, kGuard));
  EXPECT_FALSE(secondRan);

  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(secondRan);
  EXPECT_TRUE(secondSawFirstDone);
}

TEST(SessionNetworkChange, ReleasedOnEveryWayOut) {
  // A normal return.
  RunNetworkChange([] {});
  EXPECT_EQ(changeOnOtherThread().wait_for(kGuard), std::future_status::ready);

  // An exception reaches the caller, and the mutex is free again.
  EXPECT_THROW(RunNetworkChange([] { throw std::runtime_error("unexpected"); }),
               std::runtime_error);
  EXPECT_EQ(changeOnOtherThread().wait_for(kGuard), std::future_status::ready);

  // No function at all.
  RunNetworkChange(nullptr);
  EXPECT_EQ(changeOnOtherThread().wait_for(kGuard), std::future_status::ready);
}

// The exit clean-up stops network changes as its last step; a change that was
// already waiting for the mutex then is refused like every later one.
TEST(SessionNetworkChange, NothingChangesOnceTheCleanupHasStoppedChanges) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread cleanup([&] {
    RunNetworkChange([&] {
      entered.set_value();
      released.wait();
      StopNetworkChangesLocked();
    });
  });
  entered.get_future().wait();

  std::atomic<bool> waitingRan = false;
  Status waitingAnswer = Ok();
  std::thread waiting([&] {
    waitingAnswer = RunNetworkChangeUnlessStopped([&] { waitingRan = true; });
  });
  ASSERT_TRUE(testing::WaitUntil([] { return NetworkChangeWaitersForTest() == 1; }, kGuard));
  release.set_value();
  cleanup.join();
  waiting.join();

  EXPECT_TRUE(NetworkChangesStopped());
  EXPECT_FALSE(waitingRan);
  EXPECT_THAT(waitingAnswer, testing::ErrorIs(std::string(kNetworkChangesStopped)));
  bool laterRan = false;
  RunNetworkChange([&] { laterRan = true; });
  EXPECT_FALSE(laterRan);

  detail::ResumeNetworkChangesForTest();
  EXPECT_OK(RunNetworkChangeUnlessStopped([&] { laterRan = true; }));
  EXPECT_TRUE(laterRan);
}

#ifndef NDEBUG
TEST(SessionNetworkChangeDeathTest, OwnerCheckStopsACallerThatDoesNotHoldTheMutex) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nobody holds it.
  EXPECT_DEATH(AssertNetworkChangeHeld(), "does not hold it");
  // Another thread holds it: holding is per thread, not per process.
  EXPECT_DEATH(
      {
        std::promise<void> entered;
        std::promise<void> release;
        std::thread holder([&] {
          RunNetworkChange([&] {
            entered.set_value();
            release.get_future().wait();
          });
        });
        entered.get_future().wait();
        AssertNetworkChangeHeld();
        release.set_value();
        holder.join();
      },
      "does not hold it");
}

TEST(SessionNetworkChange, OwnerIsTheHolderAndIsClearedOnEveryWayOut) {
  bool heldInside = false;
  RunNetworkChange([&] {
    AssertNetworkChangeHeld();
    heldInside = NetworkChangeHeldForTest();
  });
  EXPECT_TRUE(heldInside);
  EXPECT_FALSE(NetworkChangeHeldForTest());
  EXPECT_THROW(RunNetworkChange([] { throw std::runtime_error("unexpected"); }),
               std::runtime_error);
  EXPECT_FALSE(NetworkChangeHeldForTest());
}
#endif

}  // namespace
}  // namespace velmora::session
