#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace velmora::clock {
namespace {

using namespace std::chrono_literals;

class ClockFake : public ::testing::Test {
 protected:
  void TearDown() override { UseRealForTest(); }
};

TEST_F(ClockFake, ReadsAndAdvancesTheFakeTime) {
  UseFakeForTest(1'700'000'000, false);
  const Monotonic start = Now();
  std::this_thread::sleep_for(5ms);  // real time passing does not move it
  EXPECT_EQ(Now(), start);
  EXPECT_EQ(UnixNow(), 1'700'000'000);
  EXPECT_EQ(UnixMillisNow(), 1'700'000'000'000);

  AdvanceFakeForTest(1500ms);
  EXPECT_EQ(UnixNow(), 1'700'000'001);
  EXPECT_EQ(UnixMillisNow(), 1'700'000'001'500);
  EXPECT_EQ(Now() - start, 1500ms);

  // Setting the time again moves the wall clock only; the monotonic clock never
  // goes back.
  UseFakeForTest(1'600'000'000, false);
  EXPECT_EQ(UnixNow(), 1'600'000'000);
  EXPECT_EQ(Now() - start, 1500ms);
}

TEST_F(ClockFake, SleeperWakesOnlyWhenAdvancedPastItsDeadline) {
  UseFakeForTest(1'700'000'000, false);
  const Monotonic deadline = Now() + 10s;
  std::atomic<bool> done = false;
  auto sleeper = std::async(std::launch::async, [&] {
    const bool ended = SleepUntil(deadline);
    done = true;
    return ended;
  });
  ASSERT_TRUE(WaitForSleepersForTest(1));
  AdvanceFakeForTest(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  AdvanceFakeForTest(1s);
  EXPECT_TRUE(sleeper.get());
  EXPECT_EQ(UnixNow(), 1'700'000'010);
}

TEST_F(ClockFake, AThreadsSleepCountsUntilTheFakeTimePassesItsDeadline) {
  UseFakeForTest(1'700'000'000, false);
  std::thread brief([] { (void)SleepFor(3s); });
  std::thread longer([] { (void)SleepFor(1h); });
  ASSERT_TRUE(WaitForFakeSleepForTest(brief.get_id(), 90s));
  ASSERT_TRUE(WaitForFakeSleepForTest(longer.get_id(), 90s));
  EXPECT_FALSE(WaitForFakeSleepForTest(std::this_thread::get_id(), 0s));
  AdvanceFakeForTest(3s);
  // Passed: no longer counted, whether or not the thread has woken yet.
  EXPECT_FALSE(WaitForFakeSleepForTest(brief.get_id(), 0s));
  EXPECT_TRUE(WaitForFakeSleepForTest(longer.get_id(), 0s));
  brief.join();
  UseRealForTest();
  longer.join();
  EXPECT_FALSE(WaitForFakeSleepForTest(longer.get_id(), 0s));
}

TEST_F(ClockFake, StopTokenAndSwitchingOffEndFakeSleeps) {
  UseFakeForTest(1'700'000'000, false);
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return SleepFor(1h, stop.get_token()); });
  auto released = std::async(std::launch::async, [] { return SleepFor(1h); });
  ASSERT_TRUE(WaitForSleepersForTest(2));
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  UseRealForTest();
  EXPECT_TRUE(released.get());
}

TEST_F(ClockFake, AutoAdvanceMovesTimeByEachSleep) {
  UseFakeForTest(1'700'000'000, true);
  const Monotonic start = Now();
  EXPECT_TRUE(SleepFor(1h));
  EXPECT_TRUE(SleepFor(-5s));  // a negative sleep does not move time back
  EXPECT_TRUE(SleepUntil(start + 90min));
  EXPECT_TRUE(SleepUntil(start));  // a past deadline leaves time alone
  EXPECT_EQ(UnixNow(), 1'700'000'000 + 5400);
  EXPECT_EQ(Now() - start, 90min);
  EXPECT_FALSE(WaitForSleepersForTest(1, 0s));  // nobody ever blocked
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SleepFor(1s, stop.get_token()));
  EXPECT_EQ(Now() - start, 90min);
}

TEST(ClockReal, StopTokenEndsASleepEarly) {
  std::stop_source stop;
  auto sleeper = std::async(std::launch::async, [&] { return SleepFor(24h, stop.get_token()); });
  ASSERT_TRUE(WaitForSleepersForTest(1));
  stop.request_stop();
  EXPECT_FALSE(sleeper.get());

  // A sleep long enough to overflow the clock still sleeps, and still stops.
  std::stop_source stop2;
  auto forever =
      std::async(std::launch::async, [&] { return SleepFor(Duration::max(), stop2.get_token()); });
  ASSERT_TRUE(WaitForSleepersForTest(1));
  stop2.request_stop();
  EXPECT_FALSE(forever.get());
}

TEST(ClockReal, ShortAndPastSleepsEnd) {
  EXPECT_TRUE(SleepFor(1ms));
  EXPECT_TRUE(SleepFor(0s));
  EXPECT_TRUE(SleepUntil(Now() - 1s));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SleepFor(0s, stop.get_token()));
  const Monotonic before = Now();
  EXPECT_TRUE(SleepFor(2ms));
  EXPECT_GE(Now() - before, 2ms);
}

}  // namespace
}  // namespace velmora::clock
