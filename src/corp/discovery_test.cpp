/*
 * Checks how a discovery answer turns into a DiscoveryResult, at two levels. The
 * CorpDiscoveryParse tests feed literal text and hand-built records to the parser and the two
 * config predicates. The CorpDiscoveryTest tests call Discover against the simulated network that
 * CorpVpnTest provides, where a profile, interfaces and routes are set up first and the answer is
 * then compared whole. Failing reads are expected to give both an error message and an empty
 * result, so no half-read data can reach the caller.
 */
#include "corp/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corp/corp_test_util.h"

namespace velmora::corp {
namespace {

using Strings = std::vector<std::string>;

TEST(CorpDiscoveryParse, AnswerTable) {
  struct Case {
    const char* what;
    const char* answer;
    DiscoveryResult want;
  };
  const Case cases[] = {
      {"connected only through the interface search",
       "interface|seen\nstate|connected\n", {{}, {}, {}, true, true}},
      {"routes of the interface",
       "route|10.8.0.0/24\r\nroute|10.8.0.5/32\nroute|224.0.0.0/4\nroute|255.255.255.255/32\n"
       "route|0.0.0.0/0\nroute|127.0.0.0/8\nroute|169.254.0.0/16\n",
       {{"10.8.0.0/24", "10.8.0.5/32"}, {}, {}, false, false}},
      {"a profile route in host form and the same prefix twice",
       "route|10.20.3.4/16\nroute| 10.20.0.0/16 \n", {{"10.20.0.0/16"}, {}, {}, false, false}},
      {"DNS servers", "dns|10.0.0.53\ndns|10.0.0.53\ndns|fd00::53\ndns|::ffff:10.0.0.54\ndns|x\n",
       {{}, {"10.0.0.53", "10.0.0.54"}, {}, false, false}},
      {"suffixes", "suffix|Corp.Example.\nsuffix|.corp.example\nsuffix|bad_suffix\n",
       {{}, {}, {"corp.example"}, false, false}},
      {"keys match exactly, values ignoring case and blanks; lines without a bar",
       "  STATE|disconnected\nstate| Connected \nstate |disconnected\nnoise\nindex|7\n"
       "interface|SEEN\n",
       {{}, {}, {}, true, true}},
      {"a later state overrides", "state|connected\nstate|disconnected\n", {{}, {}, {}, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDiscovery(c.answer), c.want) << c.what;
}

TEST(CorpDiscoveryParse, EffectiveRoutesAndTheDiscoverySwitch) {
  config::Corp corp;
  EXPECT_FALSE(HasEffectiveRoutes(corp));
  // A listed subnet that cannot be a corporate prefix counts as no route, so a non-empty list
  // alone is not enough.
  corp.subnets = {"127.0.0.0/8"};
  EXPECT_FALSE(HasEffectiveRoutes(corp));
  // A host counts only when its address makes a corporate prefix, as the
  // profile and the active routes take it.
  for (const char* address :
       {"not an address", "127.0.0.1", "0.0.0.0", "224.0.0.5", "169.254.1.1", "fd00::5"}) {
    // Assigning replaces the list, so each refused address is judged on its own.
    corp.hosts = {{"intranet.corp.example", address}};
    EXPECT_FALSE(HasEffectiveRoutes(corp)) << address;
  }
  // The last refused host, fd00::5, is still listed here: one usable host is enough.
  corp.hosts.push_back({"git.corp.example", "10.0.0.6"});
  EXPECT_TRUE(HasEffectiveRoutes(corp));
  corp.hosts.clear();
  // With the hosts cleared and only the loopback subnet left, the detected subnet alone must turn
  // the answer to true.
  corp.detected_subnets = {"10.8.0.0/24"};
  EXPECT_TRUE(HasEffectiveRoutes(corp));

  EXPECT_TRUE(AutoDiscoveryEnabled(corp));
  corp.auto_discovery_disabled = true;
  EXPECT_FALSE(AutoDiscoveryEnabled(corp));
}

// Saves the profile but leaves it disconnected; a test that needs the tunnel up calls connect
// itself.
class CorpDiscoveryTest : public CorpVpnTest {
 protected:
  void SetUp() override {
    CorpVpnTest::SetUp();
    corpnet::Profile office = profile("Office");
    office.split_tunneling = true;
    office.routes = {"10.20.3.4/16", "10.8.0.0/24"};
    office.address = "10.8.0.5";
    // Only one server may survive: the IPv6 entry is dropped and the repeat collapses.
    office.dns_servers = {"10.8.0.53", "fd00::53", "10.8.0.53"};
    office.dns_suffix = "Corp.Example.";
    addProfile(office);
    // The blanks check that the name is trimmed before the profile is looked up.
    corp_.vpn_name = " Office ";
  }
  config::Corp corp_;
};

TEST_F(CorpDiscoveryTest, ReadsTheProfileAndItsInterface) {
  connect("Office");
  // This route exists only on the interface, so finding it last in the result shows that interface
  // routes follow the profile's own.
  ASSERT_TRUE(corpnet::AddRouteForTest({"10.8.0.5/32", "0.0.0.0", interfaceOf("Office"), 1}));
  auto [result, status] = Discover(corp_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result, (DiscoveryResult{{"10.20.0.0/16", "10.8.0.0/24", "10.8.0.5/32"},
                                     {"10.8.0.53"},
                                     {"corp.example"},
                                     true,
                                     true}));
}

TEST_F(CorpDiscoveryTest, ADisconnectedProfileAnswersItsOwnRoutes) {
  auto [result, status] = Discover(corp_);
  ASSERT_TRUE(status) << status.error().message();
  // The profile also has DNS servers and a suffix saved, yet while it is down only its routes are
  // answered.
  EXPECT_EQ(result, (DiscoveryResult{{"10.20.0.0/16", "10.8.0.0/24"}, {}, {}, false, false}));

  // Without saved routes a disconnected profile has nothing to offer, and the same call becomes an
  // error.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) { net.profiles[0].routes.clear(); }));
  auto [empty, nothing] = Discover(corp_);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(),
            "VPN не подключён и в профиле не сохранены корпоративные маршруты");
  EXPECT_EQ(empty, DiscoveryResult{});
}

TEST_F(CorpDiscoveryTest, RefusesBadNamesAndReportsAFailedRead) {
  config::Corp blank;
  EXPECT_EQ(Discover(blank).second.error().message(), "профиль не выбран");
  // The escape ends before "i", which is no hex digit, so the name contains the single control
  // character 0x01.
  blank.vpn_name = "Off\x01ice";
  EXPECT_EQ(Discover(blank).second.error().message(), "некорректный VPN-профиль");

  connect("Office");
  // A valid route line comes before the error line, so an empty result proves that output read
  // before a failure is discarded.
  ASSERT_TRUE(corpnet::OverrideScriptForTest({"discovery", "route|10.1.0.0/16\nVELMORA_ERROR|boom\n", 1, 0}));
  auto [result, status] = Discover(corp_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "не удалось прочитать параметры VPN: boom");
  EXPECT_EQ(result, DiscoveryResult{});
}

TEST_F(CorpDiscoveryTest, AnotherTunnelIsNeverReadForTheProfile) {
  // Our profile is down; two other tunnels are up, neither named after it.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) { net.profiles[0].routes.clear(); }));
  // Each foreign tunnel has an address, a DNS server and a route, so taking either one would show
  // up in the result.
  for (uint32_t index : {40u, 41u}) {
    corpnet::Interface other;
    other.index = index;
    other.alias = "PPP adapter Partner " + std::to_string(index);
    other.description = "WAN Miniport (SSTP)";
    other.ipv4 = "10.50.0." + std::to_string(index);
    other.prefix_length = 32;
    other.dns_servers = {"10.50.0.53"};
    ASSERT_TRUE(corpnet::AddInterfaceForTest(other));
    ASSERT_TRUE(corpnet::AddRouteForTest({"10.50.0.0/16", "0.0.0.0", index, 1}));
  }
  auto [two, twoStatus] = Discover(corp_);
  EXPECT_FALSE(twoStatus);
  EXPECT_EQ(two, DiscoveryResult{});
  // One other tunnel is not taken either while the profile is down.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) {
    std::erase_if(net.interfaces, [](const corpnet::Interface& i) { return i.index == 41; });
  }));
  auto [one, oneStatus] = Discover(corp_);
  EXPECT_FALSE(oneStatus);
  EXPECT_EQ(one, DiscoveryResult{});
}

}  // namespace
}  // namespace velmora::corp
