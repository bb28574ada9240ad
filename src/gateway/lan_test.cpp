/*
 * Checks which adapter address is taken as the LAN, how long it is remembered and what the sharing
 * screen gets from it, with simulated adapters and a fake clock. A test sets the adapter list, may
 * move the clock or make the listing fail, and compares the texts returned. ReadyLocalNetworkInfo
 * serves where only the choice matters, since it does not answer from the cache; LocalNetworkInfo
 * serves where age and fallback matter. The remembered LAN outlives a single test, so the fixture
 * clears it on both sides.
 */
#include "gateway/lan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/clock.h"
#include "platform/network_adapters.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"

namespace velmora::gateway {
namespace {

using platform::DadState;
using platform::NetworkAdapter;
using platform::OperStatus;
using namespace std::chrono_literals;

// An up hardware adapter of `type` holding one preferred address.
NetworkAdapter adapter(uint32_t type, std::string address, uint8_t prefix, bool gateway = false,
                       uint32_t metric = 25, uint32_t index = 10) {
  NetworkAdapter a;
  // The index also makes the name and the LUID, so adapters given the same index share all three.
  a.adapterName = "{adapter-" + std::to_string(index) + "}";
  // Copied here because the address is moved away below; after that its text would be unspecified.
  a.friendlyName = address;
  a.ifIndex = index;
  a.luid = index;
  a.ipv4Metric = metric;
  a.ifType = type;
  a.operStatus = OperStatus::Up;
  a.hardwareInterface = true;
  a.unicastAddresses.push_back({std::move(address), prefix, DadState::Preferred});
  // Lies outside the private subnets used here: rows that win by this gateway show that having one
  // counts, not whether it fits the adapter's network.
  if (gateway) a.gatewayAddresses.push_back("192.0.2.1");
  return a;
}

NetworkAdapter ethernet(std::string address, uint8_t prefix, bool gateway = false,
                        uint32_t metric = 25, uint32_t index = 10) {
  return adapter(platform::kIfTypeEthernet, std::move(address), prefix, gateway, metric, index);
}

NetworkAdapter wifi(std::string address, uint8_t prefix, bool gateway = false, uint32_t metric = 25,
                    uint32_t index = 20) {
  return adapter(platform::kIfTypeIeee80211, std::move(address), prefix, gateway, metric, index);
}

class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first lookup: a LAN left by an earlier test could be served from the
    // cache or as the fallback.
    ResetCacheForTest();
    clock::UseFakeForTest(1'700'000'000, false);
  }
  void TearDown() override {
    // Later tests in the same process must not inherit the simulated adapters, the fake clock or a
    // LAN read through them.
    platform::sim::UseRealAdaptersForTest();
    ResetCacheForTest();
    clock::UseRealForTest();
  }
  platform::sim::TestRoot root_;
};

struct SelectionCase {
  std::string name;
  std::vector<NetworkAdapter> adapters;
  LanInfo want;
};

TEST_F(LanTest, SelectsThePhysicalLanAddress) {
  // Replaces the gateway list instead of adding to it, so the row's gateway is the only one.
  auto withGateway = [](NetworkAdapter a, std::string gateway) {
    a.gatewayAddresses = {std::move(gateway)};
    return a;
  };
  // Edits a copy and returns it, which lets a row change one field inside the initializer list.
  auto with = [](NetworkAdapter a, auto change) {
    change(a);
    return a;
  };
  const LanInfo eth{"10.0.0.5", "10.0.0.0/24"};
  const std::vector<SelectionCase> cases = {
      {"gateway beats lower metric",
       {ethernet("10.0.0.5", 24, false, 5, 1), wifi("192.168.1.20", 24, true, 50, 2)},
       {"192.168.1.20", "192.168.1.0/24"}},
      {"lower metric among gateways",
       {ethernet("10.0.0.5", 24, true, 35, 1), wifi("192.168.1.20", 24, true, 25, 2)},
       {"192.168.1.20", "192.168.1.0/24"}},
      {"lower index on equal metrics",
       {ethernet("10.0.0.5", 24, true, 25, 9), wifi("192.168.1.20", 24, true, 25, 3)},
       {"192.168.1.20", "192.168.1.0/24"}},
      {"earlier on a full tie",
       {with(ethernet("10.0.0.5", 24),
             [](NetworkAdapter& a) {
               // Both addresses sit on one adapter, so gateway, metric and index are equal and
               // only their order is left to decide.
               a.unicastAddresses.push_back({"10.0.0.6", 24});
             })},
       eth},
      {"host bits cleared", {ethernet("172.20.7.9", 22)}, {"172.20.7.9", "172.20.4.0/22"}},
      {"prefix 30 still a LAN", {ethernet("10.9.9.9", 30)}, {"10.9.9.9", "10.9.9.8/30"}},
      {"mapped address and gateway",
       {withGateway(ethernet("::ffff:192.168.5.5", 24, false, 50, 1), "::ffff:192.168.5.1"),
        wifi("10.0.0.7", 24, false, 1, 2)},
       {"192.168.5.5", "192.168.5.0/24"}},
      {"0.0.0.0 and IPv6 gateways do not count",
       {withGateway(ethernet("10.0.0.5", 24, false, 50, 1), "0.0.0.0"),
        withGateway(wifi("10.0.0.7", 24, false, 1, 2), "fe80::1")},
       {"10.0.0.7", "10.0.0.0/24"}},
      {"upper end of 172.16/12", {ethernet("172.31.255.1", 16)}, {"172.31.255.1", "172.31.0.0/16"}},
      // Each of these alone is never chosen; listed first with a better
      // gateway and metric, none of them displaces the real LAN.
      {"ineligible adapters never win",
       {
           adapter(23, "10.8.0.2", 24, true, 1, 1),                             // VPN (PPP)
           adapter(platform::kIfTypePropVirtual, "10.0.85.2", 24, true, 1, 1),  // TUN
           with(ethernet("10.1.0.2", 24, true, 1, 1),
                [](NetworkAdapter& a) { a.hardwareInterface = false; }),  // virtual switch
           with(ethernet("10.2.0.2", 24, true, 1, 1),
                [](NetworkAdapter& a) { a.operStatus = OperStatus::Down; }),
           with(ethernet("10.3.0.2", 24, true, 1, 1),
                [](NetworkAdapter& a) { a.unicastAddresses[0].dadState = DadState::Tentative; }),
           with(ethernet("10.4.0.2", 24, true, 1, 1),
                [](NetworkAdapter& a) { a.unicastAddresses[0].dadState = DadState::Duplicate; }),
           ethernet("169.254.10.10", 16, true, 1, 1),
           ethernet("8.8.4.4", 24, true, 1, 1),
           ethernet("172.32.0.1", 24, true, 1, 1),
           ethernet("10.5.0.2", 31, true, 1, 1),
           ethernet("10.6.0.2", 32, true, 1, 1),
           ethernet("10.7.0.2", 0, true, 1, 1),
           adapter(platform::kIfTypeLoopback, "127.0.0.1", 8, true, 1, 1),
           ethernet("fd00::5", 64, true, 1, 1),
           ethernet("10.0.0.5", 24, false, 99, 50),
       },
       eth},
      {"deprecated address still counts",
       {with(ethernet("10.0.0.5", 24),
             [](NetworkAdapter& a) { a.unicastAddresses[0].dadState = DadState::Deprecated; })},
       eth},
      {"nothing eligible", {ethernet("169.254.1.1", 16), wifi("10.0.0.1", 32)}, {}},
      {"no adapters", {}, {}},
  };
  for (const SelectionCase& c : cases) {
    // No cache reset is needed between rows, as the lookup below ignores the cache. The last rows
    // expect empty texts although earlier rows found a LAN, so it must not fall back either.
    platform::sim::SetAdaptersForTest(c.adapters);
    EXPECT_EQ(ReadyLocalNetworkInfo(), c.want) << c.name;
  }
}

TEST_F(LanTest, CachesForTenSeconds) {
  platform::sim::SetAdaptersForTest({ethernet("10.0.0.5", 24)});
  EXPECT_EQ(LocalNetworkInfo().ip, "10.0.0.5");

  platform::sim::SetAdaptersForTest({wifi("192.168.1.20", 24)});
  clock::AdvanceFakeForTest(9900ms);
  EXPECT_EQ(LocalNetworkInfo().ip, "10.0.0.5");
  // Brings the age to exactly 10 seconds, which is already too old. The read at 9.9 seconds must
  // not have renewed the entry.
  clock::AdvanceFakeForTest(100ms);
  EXPECT_EQ(LocalNetworkInfo().ip, "192.168.1.20");
}

TEST_F(LanTest, ReadyLookupIgnoresTheCacheAndRefreshesIt) {
  platform::sim::SetAdaptersForTest({ethernet("10.0.0.5", 24)});
  EXPECT_EQ(LocalNetworkInfo().ip, "10.0.0.5");

  // The clock stands still in this test, so the cached LAN stays young and only a lookup that
  // bypasses it can see the Wi-Fi address.
  platform::sim::SetAdaptersForTest({wifi("192.168.1.20", 24)});
  EXPECT_EQ(ReadyLocalNetworkInfo().ip, "192.168.1.20");
  platform::sim::SetAdaptersForTest({ethernet("10.0.0.5", 24)});
  EXPECT_EQ(LocalNetworkInfo().ip, "192.168.1.20");  // the refreshed cache, still young

  // Neither an empty listing nor a failed one may bring back the remembered LAN here, unlike in
  // LocalNetworkInfo.
  platform::sim::SetAdaptersForTest({});
  EXPECT_EQ(ReadyLocalNetworkInfo(), LanInfo{});
  platform::sim::InjectFaultForTest("ListNetworkAdapters", Error("GetAdaptersAddresses: 31"));
  EXPECT_EQ(ReadyLocalNetworkInfo(), LanInfo{});
}

TEST_F(LanTest, FallsBackToTheLastLanOnlyWhileItsAddressIsAssigned) {
  const LanInfo home{"192.168.1.20", "192.168.1.0/24"};
  platform::sim::SetAdaptersForTest({wifi("192.168.1.20", 24, true)});
  EXPECT_EQ(LocalNetworkInfo(), home);

  // The adapter is still there with its address but no longer counts (say it
  // went down for a moment): the last LAN stands in, however old.
  NetworkAdapter down = wifi("192.168.1.20", 24, true);
  // A down adapter fails the selection, yet its address is still in the listing, which is what the
  // fallback looks for.
  down.operStatus = OperStatus::Down;
  platform::sim::SetAdaptersForTest({down, adapter(platform::kIfTypePropVirtual, "10.0.85.2", 24)});
  // Far past the 10 seconds, so the answer below is the fallback and not a young cache entry.
  clock::AdvanceFakeForTest(10min);
  EXPECT_EQ(LocalNetworkInfo(), home);
  EXPECT_EQ(ReadyLocalNetworkInfo(), LanInfo{});

  // The computer left that network: its address is gone, so nothing is given
  // rather than an address every bound connection would fail on.
  platform::sim::SetAdaptersForTest({adapter(platform::kIfTypePropVirtual, "10.0.85.2", 24)});
  // The clock has not moved since the fallback answer above, so that answer cannot have been
  // cached as a fresh one. Only the result is empty: the LAN itself stays remembered, which the
  // next step relies on.
  EXPECT_EQ(LocalNetworkInfo(), LanInfo{});

  // Back on it: the address is assigned again, so the old LAN stands in again.
  platform::sim::SetAdaptersForTest({down});
  EXPECT_EQ(LocalNetworkInfo(), home);

  // When the adapters cannot be listed, nothing refutes the address: it stays,
  // so a document built now keeps its outbounds bound to it.
  platform::sim::InjectFaultForTest("ListNetworkAdapters", Error("GetAdaptersAddresses: 31"));
  EXPECT_EQ(LocalNetworkInfo(), home);
  EXPECT_EQ(ReadyLocalNetworkInfo(), LanInfo{});

  // Once a listing shows no interface with the address, it is dropped.
  platform::sim::ClearFaultsForTest();
  platform::sim::SetAdaptersForTest({adapter(platform::kIfTypePropVirtual, "10.0.85.2", 24)});
  EXPECT_EQ(LocalNetworkInfo(), LanInfo{});
}

TEST_F(LanTest, NoLanEverFoundGivesEmptyTexts) {
  // SetUp has cleared the cache, so there is no earlier LAN to fall back on.
  platform::sim::SetAdaptersForTest({});
  EXPECT_EQ(LocalNetworkInfo(), LanInfo{});
  EXPECT_EQ(ShareNetworkInfo(), ShareInfo{});
}

struct ShareCase {
  std::string address;
  uint8_t prefix;
  ShareInfo want;
};

TEST_F(LanTest, ShareInfoSuggestsAFreeDeviceAddress) {
  const std::vector<ShareCase> cases = {
      {"192.168.1.20", 24, {"192.168.1.20", "192.168.1.0/24", "192.168.1.105", "255.255.255.0"}},
      {"192.168.1.105", 24, {"192.168.1.105", "192.168.1.0/24", "192.168.1.150", "255.255.255.0"}},
      {"192.168.1.130",
       25,
       {"192.168.1.130", "192.168.1.128/25", "192.168.1.233", "255.255.255.128"}},
      {"10.0.0.20", 28, {"10.0.0.20", "10.0.0.16/28", "", "255.255.255.240"}},
      {"10.1.2.3", 22, {"10.1.2.3", "10.1.0.0/22", "10.1.0.105", "255.255.252.0"}},
  };
  for (const ShareCase& c : cases) {
    // The clock does not advance between rows, so without this the first row's LAN would be served
    // from the cache to the others.
    ResetCacheForTest();
    platform::sim::SetAdaptersForTest({ethernet(c.address, c.prefix)});
    // The prefix is an 8-bit type that a stream would print as a character, hence the int.
    EXPECT_EQ(ShareNetworkInfo(), c.want) << c.address << "/" << int{c.prefix};
  }
}

}  // namespace
}  // namespace velmora::gateway
