#include "app/win/single_instance.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace velmora::app::win_shell {
namespace {

using namespace std::chrono_literals;

// A name of this process only: other test runs share wine's session.
std::string lockId(const char* what) {
  return "velmora-test-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

TEST(WinSingleInstance, ASecondAcquireAsksTheFirstToShowAndHoldsNothing) {
  std::atomic<int> shows = 0;
  auto first = SingleInstance::Acquire(lockId("show"), [&] { ++shows; });
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_NE(*first, nullptr);

  for (int start = 1; start <= 2; ++start) {
    auto second = SingleInstance::Acquire(lockId("show"), [] { ADD_FAILURE() << "second shown"; });
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(*second, nullptr);
    EXPECT_TRUE(::velmora::testing::WaitUntil([&] { return shows == start; }, 30s)) << "start " << start;
  }
}

TEST(WinSingleInstance, TheLockEndsWithTheFirstInstanceAndNoShowFollows) {
  std::atomic<int> shows = 0;
  {
    auto first = SingleInstance::Acquire(lockId("end"), [&] { ++shows; });
    ASSERT_TRUE(first.has_value() && *first != nullptr);
  }
  // Nobody holds the lock now: the next start is the first again, and it is
  // not shown for a request that nobody made.
  std::atomic<int> laterShows = 0;
  auto again = SingleInstance::Acquire(lockId("end"), [&] { ++laterShows; });
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(*again, nullptr);
  EXPECT_EQ(shows, 0);
  again->reset();
  EXPECT_EQ(laterShows, 0);
}

}  // namespace
}  // namespace velmora::app::win_shell
