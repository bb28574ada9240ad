#include "session/corp_status.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "config/corp.h"
#include "corp/plane_cache.h"
#include "platform/sim/sim_test_util.h"
#include "testing/latch.h"

namespace velmora::session {
namespace {

using namespace std::chrono_literals;

// Status readers that answer set words and count their calls, on a fake clock.
class CorpStatusCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::UseFakeForTest(1'700'000'000, false);
    detail::ResetCorpStatusForTest();
    corp::invalidatePlaneState("");
    detail::SetCorpStatusReadersForTest(
        [this](std::string_view name) {
          ++fastReads;
          names.emplace_back(name);
          return fastWord;
        },
        [this](std::string_view) {
          ++verifiedReads;
          return verifiedWord;
        });
  }
  void TearDown() override {
    detail::ResetCorpStatusForTest();
    corp::invalidatePlaneState("");
    clock::UseRealForTest();
  }

  std::string fastWord = "disconnected";
  std::string verifiedWord = "disconnected";
  int fastReads = 0;
  int verifiedReads = 0;
  std::vector<std::string> names;
};

TEST_F(CorpStatusCacheTest, AsksTheVpnOncePerNameWithinEightSeconds) {
  verifiedWord = "connected";
  EXPECT_TRUE(cachedCorpConnected("Office"));
  EXPECT_EQ(fastReads, 1);
  EXPECT_EQ(verifiedReads, 1);  // the fast status was not "connected"

  clock::AdvanceFakeForTest(7900ms);
  EXPECT_TRUE(cachedCorpConnected("Office"));
  EXPECT_EQ(fastReads, 1);

  // Another name asks again and replaces the entry.
  verifiedWord = "disconnected";
  EXPECT_FALSE(cachedCorpConnected("Lab"));
  EXPECT_EQ(fastReads, 2);
  EXPECT_FALSE(cachedCorpConnected("Lab"));
  EXPECT_EQ(fastReads, 2);
  EXPECT_FALSE(cachedCorpConnected("Office"));
  EXPECT_EQ(fastReads, 3);

  // The entry ages out at 8 seconds.
  clock::AdvanceFakeForTest(8s);
  fastWord = "connected";
  EXPECT_TRUE(cachedCorpConnected("Office"));
  EXPECT_EQ(fastReads, 4);
  EXPECT_EQ(verifiedReads, 3);  // a connected fast status needs no verification
  EXPECT_EQ(names, (std::vector<std::string>{"Office", "Lab", "Office", "Office"}));
}

TEST_F(CorpStatusCacheTest, InvalidateAndStoreReplaceTheEntry) {
  EXPECT_FALSE(cachedCorpConnected("Office"));
  invalidateCorpStatus();
  EXPECT_FALSE(cachedCorpConnected("Office"));
  EXPECT_EQ(fastReads, 2);

  // A reply's word is stored for the trimmed name and answers without a read.
  setCorpStatusCache(" Office ", true);
  EXPECT_TRUE(cachedCorpConnected("Office"));
  EXPECT_EQ(fastReads, 2);

  // A blank name stores false, whatever was passed.
  setCorpStatusCache("  ", true);
  EXPECT_FALSE(cachedCorpConnected(""));
  EXPECT_EQ(fastReads, 2);
}

TEST_F(CorpStatusCacheTest, AReadingOvertakenByAnInvalidationOrAStoreIsNotKept) {
  struct Case {
    const char* name;
    void (*meanwhile)();
    bool wantAfter;  // what the next read answers
    int wantReads;   // fast reads in all
  };
  const std::vector<Case> cases = {
      {"invalidated", [] { invalidateCorpStatus(); }, false, 2},
      {"stored", [] { setCorpStatusCache("Office", true); }, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ResetCorpStatusForTest();
    ::velmora::testing::Latch reading(1);
    ::velmora::testing::Latch release(1);
    std::atomic<int> reads{0};
    detail::SetCorpStatusReadersForTest(
        [&](std::string_view) {
          if (reads++ == 0) {
            reading.count_down();
            release.wait();
          }
          return std::string("disconnected");
        },
        [](std::string_view) { return std::string("disconnected"); });

    bool late = true;
    std::thread reader([&] { late = cachedCorpConnected("Office"); });
    reading.wait();
    c.meanwhile();
    release.count_down();
    reader.join();
    EXPECT_FALSE(late);

    EXPECT_EQ(cachedCorpConnected("Office"), c.wantAfter);
    EXPECT_EQ(reads.load(), c.wantReads);
  }
}

TEST_F(CorpStatusCacheTest, WaitPollsTheFastStatusAndFallsBackOnTheVerifiedOne) {
  clock::UseFakeForTest(1'700'000'000, true);  // sleeps move the fake time themselves
  struct Case {
    const char* name;
    const char* fast;
    const char* verified;
    clock::Duration limit;
    const char* want;
    bool wantVerified;
  };
  const std::vector<Case> cases = {
      {"reached at once", "disconnected", "connected", 5s, "disconnected", false},
      {"no time: one fast read", "unknown", "disconnected", 0s, "unknown", false},
      {"negative time: one fast read", "connected", "disconnected", -1s, "connected", false},
      {"timed out, verified disconnected", "unknown", "disconnected", 2s, "disconnected", true},
      {"timed out, verified connected", "unknown", "connected", 2s, "connected", true},
      {"timed out, verified unknown", "connected", "unknown", 2s, "connected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fastWord = c.fast;
    verifiedWord = c.verified;
    fastReads = verifiedReads = 0;
    EXPECT_EQ(waitForCorpStatus("Office", "disconnected", c.limit), c.want);
    EXPECT_EQ(verifiedReads, c.wantVerified ? 1 : 0);
    if (c.limit <= 0s) {
      EXPECT_EQ(fastReads, 1);
    }
  }

  // A status reached after a few polls ends the wait there, 400 ms apart.
  int polls = 0;
  detail::SetCorpStatusReadersForTest(
      [&](std::string_view) { return ++polls < 3 ? std::string("connected") : "disconnected"; },
      [&](std::string_view) {
        ADD_FAILURE() << "verified status read";
        return std::string("unknown");
      });
  const clock::Monotonic start = clock::Now();
  EXPECT_EQ(waitForCorpStatus("Office", "disconnected", 10s), "disconnected");
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(clock::Now() - start, 800ms);
}

TEST_F(CorpStatusCacheTest, StatusReplyPrefersAReadyPlaneAndSkipsDisabledSettings) {
  platform::sim::TestRoot root;
  fastWord = "connected";

  // No corporate settings, or no profile name (which reads as not enabled):
  // false without asking anything.
  EXPECT_FALSE(corpConnectedStatus());
  for (const char* name : {"", "  "}) {
    ASSERT_TRUE(config::SaveCorp(config::Corp{.enabled = true, .vpn_name = name}));
    EXPECT_FALSE(corpConnectedStatus()) << '"' << name << '"';
  }
  EXPECT_EQ(fastReads, 0);

  ASSERT_TRUE(config::SaveCorp(config::Corp{.enabled = true, .vpn_name = "Office"}));
  corp::storePlaneState("Office", corp::PlaneState{.Connected = true, .Ready = true});
  fastWord = "disconnected";
  EXPECT_TRUE(corpConnectedStatus());
  EXPECT_EQ(fastReads, 0);

  // A plane check older than 12 seconds no longer answers.
  clock::AdvanceFakeForTest(13s);
  EXPECT_FALSE(corpConnectedStatus());
  EXPECT_EQ(fastReads, 1);

  // Neither does one that found the plane not ready.
  corp::storePlaneState("Office", corp::PlaneState{.Connected = true, .Ready = false});
  clock::AdvanceFakeForTest(9s);
  fastWord = "connected";
  EXPECT_TRUE(corpConnectedStatus());
  EXPECT_EQ(fastReads, 2);
}

}  // namespace
}  // namespace velmora::session
