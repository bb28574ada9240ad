#include "proxy/quic_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/ip.h"
#include "config/active.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/paths.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/programs/netsh/firewall_state.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/linux/file_anew.h"
#include "testing/status_matchers.h"
#include "winutil/process.h"

namespace velmora::proxy {
namespace {

using ::velmora::testing::ErrorIs;

namespace firewall = platform::sim::firewall;

// Each test has a sim root of its own with the netsh stand-in in System32.
class QuicBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lays the root out first, so that nothing installs the stand-ins again
    // over a replacement that a test puts in netsh's place.
    (void)platform::sim::Root();
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    ASSERT_TRUE(std::filesystem::exists(netshPath())) << "the netsh stand-in is not built";
  }

  std::string netshPath() const {
    return platform::JoinPath({root_.path(), "Windows", "System32", "netsh.exe"});
  }

  std::vector<firewall::Rule> rules(std::string_view name) const {
    auto all = firewall::LoadRules(root_.path());
    EXPECT_TRUE(all) << "unreadable firewall state";
    std::vector<firewall::Rule> out;
    for (const firewall::Rule& r : all.value_or(std::vector<firewall::Rule>{})) {
      if (r.name == name) out.push_back(r);
    }
    return out;
  }

  // Runs the installed stand-in directly.
  winutil::RunOutput netsh(std::vector<std::string> args) {
    winutil::Cmd cmd = winutil::CommandContext(
        winutil::Context::WithTimeout(std::chrono::seconds(10)), netshPath(), std::move(args));
    return cmd.CombinedOutput();
  }

  void addRule(std::string_view name) {
    auto out = netsh({"advfirewall", "firewall", "add", "rule", "name=" + std::string(name),
                      "dir=out", "action=block", "protocol=UDP", "remoteport=443"});
    ASSERT_OK(out.status) << out.output;
  }

  // Puts a shell script in netsh's place. The installed stand-in may be a hard
  // link to the built program, so the script is written anew and renamed over.
  void replaceNetsh(std::string_view script) {
    ASSERT_OK(::velmora::testing::WriteFileAnew(netshPath(),
                                                "#!/bin/sh\n" + std::string(script) + "\n", 0700));
  }

  void useProfiles(std::vector<config::Server> servers, int active) {
    ASSERT_TRUE(config::EnsureDirs());
    ASSERT_TRUE(config::SaveServers(servers));
    ASSERT_TRUE(config::SetActiveIndex(active));
  }

  platform::sim::TestRoot root_;
};

config::Server profile(std::string protocol, int port, std::string type = "") {
  config::Server s;
  s.name = protocol + " " + std::to_string(port);
  s.protocol = std::move(protocol);
  s.address = "vpn.example.org";
  s.port = port;
  s.type = std::move(type);
  s.uuid = "6f1c2f6e-0000-4000-8000-000000000001";
  s.password = "secret";
  return s;
}

TEST_F(QuicBlockTest, BlockLeavesExactlyOneFreshRule) {
  // Two stale copies, as an interrupted earlier run might have left.
  addRule(kQUICRuleName);
  addRule(kQUICRuleName);
  addRule("Other-Program-Rule");
  ASSERT_TRUE(BlockQUIC());
  ASSERT_TRUE(BlockQUIC());

  const auto quic = rules(kQUICRuleName);
  ASSERT_EQ(quic.size(), 1u);
  EXPECT_TRUE(quic[0].enabled);
  EXPECT_EQ(quic[0].dir, "out");
  EXPECT_EQ(quic[0].action, "block");
  EXPECT_EQ(quic[0].protocol, "UDP");
  EXPECT_EQ(quic[0].remoteport, "443");
  EXPECT_EQ(rules("Other-Program-Rule").size(), 1u);
}

TEST_F(QuicBlockTest, UnblockAndLegacyRemovalDeleteOnlyTheirRule) {
  ASSERT_TRUE(BlockQUIC());
  addRule(kLANShareRuleName);
  ASSERT_TRUE(UnblockQUIC());
  EXPECT_TRUE(rules(kQUICRuleName).empty());
  EXPECT_EQ(rules(kLANShareRuleName).size(), 1u);
  ASSERT_TRUE(DisableLANShare());
  EXPECT_TRUE(rules(kLANShareRuleName).empty());

  // Deleting a rule that is not there is netsh's failure, passed on.
  for (auto* run : {&UnblockQUIC, &DisableLANShare}) {
    auto again = run();
    ASSERT_THAT(again, ErrorIs("exit status 1"));
  }
}

TEST_F(QuicBlockTest, NetshFailuresAreTheResult) {
  replaceNetsh("echo 'The requested operation requires elevation.'; exit 5");
  auto blocked = BlockQUIC();
  ASSERT_THAT(blocked, ErrorIs("exit status 5"));

  std::filesystem::remove(netshPath());
  auto missing = UnblockQUIC();
  ASSERT_THAT(missing, ErrorIs(::testing::HasSubstr(netshPath())));

  platform::sim::InjectFaultForTest("System32Directory", Error("no Windows folder"));
  auto noSystem32 = DisableLANShare();
  ASSERT_THAT(noSystem32, ErrorIs("no Windows folder"));
}

TEST_F(QuicBlockTest, AHangingNetshIsEndedAtItsLimit) {
  replaceNetsh("exec sleep 30");
  auto result = UnblockQUIC();
  ASSERT_THAT(result, ErrorIs(std::errc::timed_out));
}

TEST(QuicBlockJudgement, OwnTrafficOverUdp443) {
  struct Case {
    config::Server server;
    bool udp443;
  };
  const Case cases[] = {
      {profile("hysteria2", 443), true},     {profile(" HY2 ", 443), true},
      {profile("hysteria2", 8443), false},   {profile("vless", 443, "mKCP"), true},
      {profile("vmess", 443, "quic"), true}, {profile("trojan", 443, "hysteria"), true},
      {profile("vless", 443, "tcp"), false}, {profile("vless", 443, "ws"), false},
      {profile("shadowsocks", 443), false},  {profile("vless", 8443, "kcp"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OwnTrafficIsUDP443(c.server), c.udp443) << c.server.name << " over " << c.server.type;
  }
}

constexpr const char* kAllIPv4 = "0.0.0.0-255.255.255.255";
constexpr const char* kAllIPv6 = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

TEST(QuicBlockJudgement, RemoteAddressesAreTheComplementOfTheServers) {
  auto addresses = [](std::vector<std::string> texts) {
    std::vector<ip::Address> out;
    for (const std::string& t : texts) out.push_back(*ip::ParseAddress(t));
    return out;
  };
  const std::string all6 = kAllIPv6;
  struct Case {
    std::vector<std::string> servers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"203.0.113.7"}, "0.0.0.0-203.0.113.6,203.0.113.8-255.255.255.255," + all6},
      // Unordered, repeated, neighbouring and mapped addresses.
      {{"203.0.113.9", "::ffff:203.0.113.7", "203.0.113.9", "203.0.113.8"},
       "0.0.0.0-203.0.113.6,203.0.113.10-255.255.255.255," + all6},
      {{"203.0.113.7", "203.0.113.9"},
       "0.0.0.0-203.0.113.6,203.0.113.8,203.0.113.10-255.255.255.255," + all6},
      {{"0.0.0.0", "255.255.255.255"}, "0.0.0.1-255.255.255.254," + all6},
      {{"2001:db8::5"},
       std::string(kAllIPv4) + ",::-2001:db8::4,2001:db8::6-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       std::string(kAllIPv4) + ",::1-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::RemoteAddressesExcept(addresses(c.servers)), c.want)
        << ::testing::PrintToString(c.servers);
  }
}

// A profile carried over UDP/443 keeps only its own server open: QUIC to any
// other address, the browsers' included, is still blocked. Only a server whose
// addresses cannot be told leaves QUIC open, with the warning.
TEST_F(QuicBlockTest, AProfileCarriedOverUdp443KeepsOnlyItsServerOpen) {
  ASSERT_TRUE(platform::sim::corpnet::SetNameForTest("vpn.example.org",
                                                     {"203.0.113.9", "203.0.113.7"}));
  config::Server literal = profile("vless", 443, "kcp");
  literal.address = "[2001:db8::5]";
  config::Server unknown = profile("hysteria2", 443);
  unknown.address = "unknown.example.org";
  struct Case {
    config::Server server;
    std::string remoteip;  // "" for no rule at all
  };
  const Case cases[] = {
      {profile("hysteria2", 443),
       "0.0.0.0-203.0.113.6,203.0.113.8,203.0.113.10-255.255.255.255," + std::string(kAllIPv6)},
      {literal, std::string(kAllIPv4) +
                    ",::-2001:db8::4,2001:db8::6-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {profile("vless", 443, "tcp"), "Any"},
      {unknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.name + " at " + c.server.address);
    useProfiles({profile("vless", 443, "tcp"), c.server}, 1);
    addRule(kQUICRuleName);  // left by an earlier connection
    ASSERT_TRUE(BlockQUIC());
    const auto quic = rules(kQUICRuleName);
    if (c.remoteip.empty()) {
      EXPECT_TRUE(quic.empty());
      EXPECT_EQ(QUICBlockWarning(), kQUICLeftUnblockedWarning);
      continue;
    }
    ASSERT_EQ(quic.size(), 1u);
    EXPECT_EQ(quic[0].remoteip, c.remoteip);
    EXPECT_EQ(quic[0].remoteport, "443");
    EXPECT_EQ(quic[0].protocol, "UDP");
    EXPECT_EQ(quic[0].action, "block");
    EXPECT_EQ(QUICBlockWarning(), "");
  }
}

// The block of a connect runs in the background: it changes the rule only
// while the connection still wants it and no newer decision was made, so a
// quick switch-off, or the block for the next server, wins the race.
TEST_F(QuicBlockTest, ABackgroundBlockAppliesOnlyTheStateStillWanted) {
  ASSERT_TRUE(platform::sim::corpnet::SetNameForTest("vpn.example.org", {"203.0.113.9"}));
  useProfiles({profile("hysteria2", 443), profile("vless", 443, "tcp")}, 0);
  SetQUICBlockWanted(false);
  ASSERT_TRUE(BlockQUICIfWanted());
  EXPECT_TRUE(rules(kQUICRuleName).empty());

  SetQUICBlockWanted(true);
  ASSERT_TRUE(BlockQUICIfWanted());
  EXPECT_EQ(rules(kQUICRuleName).size(), 1u);

  // The switch-off comes while the block looks the server's name up.
  platform::sim::InjectHookForTest("LookupIPv4", [] { (void)UnblockQUIC(); });
  ASSERT_TRUE(BlockQUICIfWanted());
  EXPECT_TRUE(rules(kQUICRuleName).empty());
  EXPECT_FALSE(QUICBlockWanted());

  // A switch to the second server decides anew while the first decision still
  // looks its name up: the newer decision stands.
  bool switched = false;
  platform::sim::InjectHookForTest("LookupIPv4", [&] {
    if (std::exchange(switched, true)) return;
    ASSERT_TRUE(config::SetActiveIndex(1));
    ASSERT_TRUE(BlockQUICIfWanted());
  });
  SetQUICBlockWanted(true);
  ASSERT_TRUE(BlockQUICIfWanted());
  const auto quic = rules(kQUICRuleName);
  ASSERT_EQ(quic.size(), 1u);
  EXPECT_EQ(quic[0].remoteip, "Any");
  SetQUICBlockWanted(false);
}

TEST_F(QuicBlockTest, TheProfileJudgedIsTheOneTheCoreRuns) {
  // An active index that names no profile means the first, as the connect
  // switch uses it. Its server's name resolves to nothing here, so QUIC stays
  // open for it.
  useProfiles({profile("hysteria2", 443), profile("vless", 443)}, 7);
  ASSERT_TRUE(BlockQUIC());
  EXPECT_TRUE(rules(kQUICRuleName).empty());
  EXPECT_NE(QUICBlockWarning(), "");

  useProfiles({profile("hysteria2", 443), profile("vless", 443)}, 1);
  ASSERT_TRUE(BlockQUIC());
  EXPECT_EQ(rules(kQUICRuleName).size(), 1u);

  useProfiles({}, -1);
  ASSERT_TRUE(BlockQUIC());
  EXPECT_EQ(rules(kQUICRuleName).size(), 1u);
  EXPECT_EQ(QUICBlockWarning(), "");
}

TEST_F(QuicBlockTest, NetshStandInRefusesWhatItDoesNotUnderstand) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Case> cases = {
      {{"advfirewall", "firewall", "set", "rule", "name=x"}, "command was not found"},
      {{"interface", "show", "interface"}, "command was not found"},
      {{"advfirewall", "firewall", "add", "rule", "name=x", "dir=sideways", "action=block"},
       "dir=sideways"},
      {{"advfirewall", "firewall", "add", "rule", "name=x", "dir=out"}, "action is required"},
      {{"advfirewall", "firewall", "add", "rule", "name=x", "dir=out", "action=block",
        "protocol=UDP", "remoteport=70000"},
       "remoteport=70000"},
      {{"advfirewall", "firewall", "add", "rule", "name=x", "dir=out", "action=block",
        "remoteport=443"},
       "protocol=tcp or protocol=udp"},
      {{"advfirewall", "firewall", "add", "rule", "name=x", "dir=out", "action=block",
        "program=C:\\x.exe"},
       "program is not supported"},
      {{"advfirewall", "firewall", "delete", "rule", "name=all"}, "not supported"},
      {{"advfirewall", "firewall", "show", "rule"}, "name is required"},
      {{"advfirewall", "firewall", "delete", "rule", "name=x", "dir=out"}, "dir is not supported"},
      {{"advfirewall", "firewall", "delete", "rule", "name=x", "name=y"}, "more than once"},
      {{"advfirewall", "firewall", "delete", "rule", "name=Nothing-Here"},
       "No rules match the specified criteria."},
      {{"advfirewall", "firewall", "show", "rule", "name=Nothing-Here"},
       "No rules match the specified criteria."},
  };
  // Remote address lists: a range turned round, one across families, an empty item.
  for (std::string bad : {"10.0.0.9-10.0.0.1", "10.0.0.1-::9", "10.0.0.1,,10.0.0.2"}) {
    cases.push_back({{"advfirewall", "firewall", "add", "rule", "name=x", "dir=out",
                      "action=block", "remoteip=" + bad},
                     "remoteip=" + bad});
  }
  addRule("Kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto out = netsh(c.args);
    ASSERT_THAT(out.status, ErrorIs("exit status 1"));
    EXPECT_NE(out.output.find(c.says), std::string::npos) << out.output;
  }
  const auto all = firewall::LoadRules(root_.path());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u) << "a refused command changes nothing";

  // Names match ignoring case; show lists the rule.
  auto shown = netsh({"advfirewall", "firewall", "show", "rule", "name=KEPT"});
  ASSERT_OK(shown.status) << shown.output;
  EXPECT_NE(shown.output.find("RemotePort:                           443"), std::string::npos)
      << shown.output;
  auto deleted = netsh({"ADVFIREWALL", "Firewall", "Delete", "RULE", "Name=kept"});
  ASSERT_OK(deleted.status) << deleted.output;
  EXPECT_NE(deleted.output.find("Deleted 1 rule(s)."), std::string::npos) << deleted.output;
  EXPECT_TRUE(firewall::LoadRules(root_.path())->empty());
}

}  // namespace
}  // namespace velmora::proxy
