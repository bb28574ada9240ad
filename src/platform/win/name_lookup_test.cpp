#include "platform/name_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::testing::ElementsAre;
using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;
using namespace std::chrono_literals;

TEST(WinNameLookup, GivesIPv4AddressesOnly) {
  EXPECT_THAT(LookupIPv4("127.0.0.1", 10s), IsOkAndHolds(ElementsAre("127.0.0.1")));
  auto local = LookupIPv4("localhost", 10s);
  ASSERT_OK(local);
  EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());
  // An IPv6 address has no IPv4 address to give (wine passes the host's own
  // resolver code through, so only the context is the same everywhere).
  EXPECT_THAT(LookupIPv4("::1", 10s), ErrorIs(::testing::StartsWith("lookup ::1: ")));
  // A name no resolver knows: "no such host" where one answers, its own
  // reason where none can be asked (a network with loopback alone).
  EXPECT_THAT(LookupIPv4("no-such-host.invalid", 10s),
              ErrorIs(::testing::StartsWith("lookup no-such-host.invalid: ")));
  EXPECT_THAT(LookupIPv4("localhost", -1s), ErrorIs("lookup localhost: i/o timeout"));
}

}  // namespace
}  // namespace velmora::platform
