#include "corp/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corp/corp_test_util.h"
#include "corp/plane_cache.h"
#include "corp/powershell.h"
#include "corp/scripts.h"
#include "platform/sim/sim.h"
#include "winutil/process.h"

namespace velmora::corp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CorpStatusTest : public CorpVpnTest {
 protected:
  // Tier 1 finds nothing, so the rasdial listing and the scripts decide.
  static void withoutRasApi() {
    platform::sim::InjectFaultForTest("RasEnumConnections", Error("RasEnumConnectionsW failed"));
  }
  static void removeTool(std::initializer_list<std::string_view> path) {
    auto program = winutil::System32Program(path);
    ASSERT_TRUE(program);
    ASSERT_TRUE(fs::remove(*program)) << *program;
  }
  static void setInterface(std::string_view profileName,
                           const std::function<void(corpnet::Interface&)>& change) {
    ASSERT_TRUE(corpnet::UpdateForTest([&](corpnet::Network& net) {
      const corpnet::Connection* conn = corpnet::FindConnection(net, profileName);
      ASSERT_NE(conn, nullptr);
      change(*corpnet::FindInterface(net, conn->interface_index));
    }));
  }
};

TEST_F(CorpStatusTest, ARasConnectionAnswersWithoutAnyChildProcess) {
  addProfile(profile("Office"));
  connect("Office");
  removeTool({"rasdial.exe"});
  removeTool({"WindowsPowerShell", "v1.0", "powershell.exe"});
  EXPECT_EQ(VPNStatus(" Office "), kStatusConnected);
  EXPECT_EQ(VPNStatusVerified("office"), kStatusConnected);
  // The answer also refreshed the rasdial cache, which now answers alone.
  withoutRasApi();
  EXPECT_EQ(VPNStatus("OFFICE"), kStatusConnected);
  EXPECT_EQ(VPNStatus("Branch"), kStatusDisconnected);
  EXPECT_EQ(VPNStatus("  "), kStatusUnknown);
}

TEST_F(CorpStatusTest, TheRasdialListingMatchesWholeLinesAndIsKeptFor30Seconds) {
  addProfile(profile("Офис Москва"));
  addProfile(profile("Office"));
  addProfile(profile("Офис"));
  connect("Офис Москва");
  withoutRasApi();
  clock::UseFakeForTest(1'700'000'000, false);
  // The listing is in code page 866; a whole line names the profile, ignoring
  // case, and a name that is only part of a line does not.
  EXPECT_EQ(VPNStatus("ОФИС МОСКВА"), kStatusConnected);
  EXPECT_EQ(VPNStatus("Офис"), kStatusDisconnected);
  EXPECT_EQ(VPNStatus("Москва"), kStatusDisconnected);

  connect("Office");
  clock::AdvanceFakeForTest(29s);
  EXPECT_EQ(VPNStatus("Office"), kStatusDisconnected);
  clock::AdvanceFakeForTest(2s);
  EXPECT_EQ(VPNStatus("Office"), kStatusConnected);
  // Emptied, the cache lists again at once.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) { corpnet::HangUp(net, "Office"); }));
  EXPECT_EQ(VPNStatus("Office"), kStatusConnected);
  invalidateRasdialStatus();
  EXPECT_EQ(VPNStatus("Office"), kStatusDisconnected);
}

TEST_F(CorpStatusTest, ANameWithTypographicQuotesReachesTheCheckWhole) {
  // rasdial writes "’" as "?" in code page 866, so only the check can tell.
  const std::string name = "Main Office’s ‘VPN' ‚x‛";
  addProfile(profile(name));
  connect(name);
  withoutRasApi();
  EXPECT_EQ(VPNStatus(name), kStatusDisconnected);
  EXPECT_EQ(VPNStatusVerified(name), kStatusConnected);
  EXPECT_GT(detectVPNInterfaceIndex(name), 0);
}

TEST_F(CorpStatusTest, VerifiedStatusIsKeptSixSecondsForTheSameName) {
  addProfile(profile("Office"));
  withoutRasApi();
  clock::UseFakeForTest(1'700'000'000, false);
  EXPECT_EQ(VPNStatusVerified("Office"), kStatusDisconnected);
  // From here on only a new check can tell that it came up.
  connect("Office");
  clock::AdvanceFakeForTest(5s);
  EXPECT_EQ(VPNStatusVerified(" Office "), kStatusDisconnected);
  // An invalid name neither runs a check nor touches the cache.
  EXPECT_EQ(VPNStatusVerified("Off\tice"), kStatusUnknown);
  EXPECT_EQ(VPNStatusVerified(""), kStatusUnknown);
  EXPECT_EQ(VPNStatusVerified("Office"), kStatusDisconnected);
  // Another spelling is another entry and runs its own check.
  EXPECT_EQ(VPNStatusVerified("office"), kStatusConnected);
  clock::AdvanceFakeForTest(1s);
  EXPECT_EQ(VPNStatusVerified("Office"), kStatusConnected);
  // Reset, the next read checks again.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) { corpnet::HangUp(net, "Office"); }));
  EXPECT_EQ(VPNStatusVerified("Office"), kStatusConnected);
  invalidateVerifiedVPNStatus("Office");
  EXPECT_EQ(VPNStatusVerified("Office"), kStatusDisconnected);
}

TEST_F(CorpStatusTest, AnotherTunnelNeverStandsInForTheProfile) {
  addProfile(profile("Office"));
  corpnet::Profile partner = profile("Partner", "vpn.partner.example");
  partner.device = "WAN Miniport (SSTP)";
  partner.split_tunneling = true;
  partner.routes = {"10.50.0.0/16"};
  addProfile(partner);
  connect("Partner");
  withoutRasApi();

  // Our profile is down while another VPN adapter is up.
  EXPECT_EQ(VPNStatusVerified("Office"), kStatusDisconnected);
  EXPECT_EQ(detectVPNInterfaceIndex("Office"), 0);
  EXPECT_EQ(detectVPNInterfaceAlias("Office"), "");

  // Connected, but Windows gave its interface another alias: the one tunnel
  // adapter besides the other VPN's is not enough while the other is up...
  connect("Office");
  setInterface("Office", [](corpnet::Interface& i) { i.alias = "PPP adapter Office"; });
  const int office = static_cast<int>(interfaceOf("Office"));
  // ...so the one interface with an on-link default route (full tunnel) is it.
  EXPECT_EQ(detectVPNInterfaceIndex("Office"), office);
  EXPECT_EQ(detectVPNInterfaceAlias("Office"), "PPP adapter Office");
  // Without the other tunnel, the one tunnel adapter is it.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) { corpnet::HangUp(net, "Partner"); }));
  ASSERT_TRUE(corpnet::UpdateForTest([&](corpnet::Network& net) {
    std::erase_if(net.routes, [&](const auto& r) { return r.interface_index == uint32_t(office); });
  }));
  EXPECT_EQ(detectVPNInterfaceIndex("Office"), office);
  // Two tunnels, neither named after the profile: no guess.
  connect("Partner");
  setInterface("Partner", [](corpnet::Interface& i) { i.alias = "PPP adapter Partner"; });
  EXPECT_EQ(detectVPNInterfaceIndex("Office"), 0);
}

TEST_F(CorpStatusTest, ProfilesAreListedOnceSortedIgnoringCase) {
  addProfile(profile("Office"));
  corpnet::Profile shared = profile("OFFICE");
  shared.all_users = true;
  addProfile(shared);
  corpnet::Profile branch = profile("branch");
  branch.all_users = true;
  addProfile(branch);
  addProfile(profile("Alpha"));
  EXPECT_EQ(VPNList(), (std::vector<std::string>{"Alpha", "branch", "Office"}));
  // The scope names the all-users phone book only when the profile is there.
  EXPECT_EQ(vpnConnScope("branch"), "-AllUserConnection ");
  EXPECT_EQ(vpnConnScope("Alpha"), "");
}

TEST_F(CorpStatusTest, MoreThan32ConnectionsLeaveTheAnswerToTheListing) {
  for (int count : {32, 33}) {
    detail::ResetStatusCachesForTest();
    ASSERT_TRUE(corpnet::UpdateForTest([&](corpnet::Network& net) {
      net.profiles.clear();
      net.connections.clear();
      for (int i = 0; i < count; ++i) {
        net.profiles.push_back(profile("VPN " + std::to_string(i)));
        corpnet::Dial(net, "VPN " + std::to_string(i), nullptr, nullptr);
      }
    }));
    EXPECT_EQ(VPNStatus("VPN 7"), kStatusConnected) << count;
    EXPECT_EQ(rasInterfaceIndex("VPN 7") > 0, count == 32) << count;
  }
}

TEST_F(CorpStatusTest, InterfacesOfTheRasConnection) {
  addProfile(profile("Office"));
  EXPECT_EQ(rasInterfaceIndex("Office"), 0);
  EXPECT_EQ(ActiveInterface("Office"), "");
  connect("Office");
  EXPECT_EQ(rasInterfaceIndex("office"), static_cast<int>(interfaceOf("Office")));
  EXPECT_EQ(rasInterfaceAlias("Office"), "Office");
  EXPECT_EQ(ActiveInterface(" Office "), "Office");
  // Without the RAS answer a fresh listing says connected, and detection names
  // the interface.
  withoutRasApi();
  invalidateRasdialStatus();
  EXPECT_EQ(ActiveInterface("Office"), "Office");
}

TEST_F(CorpStatusTest, TrafficKeepsTheLastSampleAfterTheConnectionEnds) {
  addProfile(profile("Office"));
  EXPECT_EQ(VPNTraffic("Office").up, 0);
  connect("Office");
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) {
    corpnet::Connection* c = corpnet::FindConnection(net, "Office");
    c->bytes_sent = 4000000000u;
    c->bytes_received = 2000;
  }));
  vpnTrafficCounters now = VPNTraffic(" Office ");
  EXPECT_EQ(now.up, 4000000000);
  EXPECT_EQ(now.down, 2000);
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) { corpnet::HangUp(net, "Office"); }));
  EXPECT_EQ(VPNTraffic("OFFICE").up, 4000000000);
  clearVPNTrafficSample("office ");
  EXPECT_EQ(VPNTraffic("Office").up, 0);
  EXPECT_EQ(VPNTraffic("Office").down, 0);
}

TEST_F(CorpStatusTest, InvalidatingTheVerifiedStatusDropsThePlane) {
  PlaneState ready;
  ready.Ready = true;
  ready.Missing = {"10.0.0.0/8"};
  storePlaneState(" Office ", ready);
  auto [state, fresh] = CachedPlane("OFFICE", 12s);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(state.Missing, ready.Missing);
  invalidateVerifiedVPNStatus("Branch");
  EXPECT_TRUE(CachedPlane("Office", 12s).second);
  invalidateVerifiedVPNStatus("office");
  EXPECT_FALSE(CachedPlane("Office", 12s).second);
  EXPECT_FALSE(CachedPlane("Office", 0s).second);
}

TEST_F(CorpStatusTest, TheStandInAnswersOnlyScriptsOfTheKnownForm) {
  addProfile(profile("Office"));
  std::string broken = vpnStatusScript("Office");
  broken.replace(broken.find("'Office'"), 8, "'Office");
  // A marker line inside a literal is no marker line.
  const std::string hidden =
      "$n=" + psLiteral("x\nif ($up.Count -gt 0) { 'connected' } else { 'disconnected' }") +
      "\n'hello'\n";
  std::string nameless = vpnStatusScript("Office");
  nameless.erase(0, nameless.find('\n') + 1);
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {broken, "not available on this platform"},
      {hidden, "not available on this platform"},
      {nameless, "The vpn-status script is not of the known form."},
  };
  for (const Case& c : cases) {
    ScriptRun run = pwsh(c.script);
    ASSERT_FALSE(run.status) << c.script;
    EXPECT_EQ(run.status.error().message(), c.error) << c.script;
  }
  ScriptRun good = pwsh(vpnStatusScript("Office"));
  ASSERT_TRUE(good.status) << good.status.error().message();
  EXPECT_EQ(good.output, "disconnected");
}

}  // namespace
}  // namespace velmora::corp
