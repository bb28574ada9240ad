#include "api/exit_ip.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/log.h"
#include "testing/latch.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// Counted lookups on a fake clock; a refresh is waited for through the
// test-only join, so every count below is final when it is read.
class ExitIPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::UseFakeForTest(1'700'000'000, false);
    detail::ResetExitIPCacheForTest();
    detail::SetExitIPLookupsForTest(
        [this] {
          ++direct;
          if (throwNext.exchange(false)) throw std::runtime_error("lookup exploded");
          return std::string("198.51.100.7");
        },
        [this] {
          ++proxy;
          return std::string("203.0.113.9");
        });
  }
  void TearDown() override {
    detail::ResetExitIPCacheForTest();
    clock::UseRealForTest();
  }

  // One read, then the end of the refresh it may have started.
  ExitIPs readAndSettle(bool coreActive) {
    const ExitIPs answered = getCachedIPs(coreActive);
    detail::WaitIPRefreshIdleForTest();
    return answered;
  }

  std::atomic<int> direct{0};
  std::atomic<int> proxy{0};
  std::atomic<bool> throwNext{false};
};

TEST_F(ExitIPTest, ReadsNeverWaitAndRefreshAtMostOnceAMinute) {
  // The first read answers the empty cache and starts the first refresh.
  EXPECT_EQ(readAndSettle(true), (ExitIPs{}));
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(proxy, 1);
  EXPECT_EQ(readAndSettle(true), (ExitIPs{"198.51.100.7", "203.0.113.9"}));
  EXPECT_EQ(direct, 1);

  clock::AdvanceFakeForTest(60s);
  readAndSettle(true);
  EXPECT_EQ(direct, 1);  // not more than a minute yet
  clock::AdvanceFakeForTest(1s);
  readAndSettle(false);
  EXPECT_EQ(direct, 2);
  EXPECT_EQ(proxy, 1);  // the core was off: no lookup through it
  EXPECT_EQ(readAndSettle(false), (ExitIPs{"198.51.100.7", ""}));

  // A forced refresh starts with the next read and keeps the stored addresses.
  ForceIPRefresh();
  EXPECT_EQ(readAndSettle(true), (ExitIPs{"198.51.100.7", ""}));
  EXPECT_EQ(direct, 3);
  EXPECT_EQ(proxy, 2);
}

TEST_F(ExitIPTest, OneRefreshAtATime) {
  ::velmora::testing::Latch inLookup(1);
  ::velmora::testing::Latch release(1);
  std::atomic<int> lookups{0};
  detail::SetExitIPLookupsForTest(
      [&] {
        if (lookups++ == 0) {
          inLookup.count_down();
          release.wait();
        }
        return std::string("198.51.100.7");
      },
      nullptr);
  getCachedIPs(false);
  inLookup.wait();
  ForceIPRefresh();
  clock::AdvanceFakeForTest(5min);
  EXPECT_EQ(getCachedIPs(false), (ExitIPs{}));  // answered while the lookup runs
  release.count_down();
  detail::WaitIPRefreshIdleForTest();
  EXPECT_EQ(lookups, 1);
}

TEST_F(ExitIPTest, ALookupThatThrowsDoesNotEndTheRefreshes) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  throwNext = true;
  readAndSettle(true);
  log::SetSinkForTest(nullptr);
  EXPECT_EQ(direct, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lookup exploded"), std::string::npos);

  // The refresh mark was cleared on the way out: the next refresh runs.
  clock::AdvanceFakeForTest(61s);
  readAndSettle(true);
  EXPECT_EQ(direct, 2);
  EXPECT_EQ(readAndSettle(true), (ExitIPs{"198.51.100.7", "203.0.113.9"}));
}

TEST_F(ExitIPTest, NoRefreshStartsAfterTheStop) {
  readAndSettle(true);
  StopIPRefresh();
  ForceIPRefresh();
  EXPECT_EQ(readAndSettle(true), (ExitIPs{"198.51.100.7", "203.0.113.9"}));
  EXPECT_EQ(direct, 1);
}

}  // namespace
}  // namespace velmora::api
