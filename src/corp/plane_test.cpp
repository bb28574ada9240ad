/*
 * Checks the data-plane check and the active route script at two levels. The table tests pass
 * literal script answers straight to the parsing and outcome functions, with no network involved.
 * The fixture tests run ActivePlane and EnsureActiveRoutes against a simulated network in which
 * the profile "Office" brings a route for just one of the two configured prefixes. Each check also
 * leaves its state in the shared plane cache, so the order of checks, clock steps and hang-ups
 * within a test decides what the later cache expectations see.
 */
#include "corp/plane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corp/corp_test_util.h"
#include "corp/dial.h"
#include "platform/sim/sim.h"
#include "testing/wait.h"

namespace velmora::corp {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using ::velmora::testing::WaitUntil;

// One script answer and the state it must lead to. `want` is filled by position, in the field
// order of PlaneState, so reordering those fields changes what the rows mean.
struct PlaneCase {
  const char* what;
  const char* answer;
  bool haveDesired;
  // Seeds Connected before parsing, as the VPN status would. The "VPN up" row shows that a
  // "connected|false" line does not clear it.
  bool connectedBefore;
  PlaneState want;
};

TEST(CorpPlaneAnswer, ParseAndOutcomeTable) {
  const PlaneCase cases[] = {
      {"ready with prefixes", "connected|true\r\nindex|21\nalias|Office\nip|10.8.0.5\n", true,
       false, {true, true, 21, "Office", "10.8.0.5", {}, "корпоративная плоскость готова"}},
      {"ready in full tunnel", "connected|true\nindex|21\nalias|Office\nip|10.8.0.5\n", false,
       false,
       {true, true, 21, "Office", "10.8.0.5", {},
        "корпоративная плоскость готова в full-tunnel; для адресных правил добавьте CIDR"}},
      {"no interface, VPN down", "connected|false\n", true, false,
       {false, false, 0, "", "", {}, "корпоративный VPN не подключён"}},
      {"no interface, VPN up", "connected|false\n", true, true,
       {true, false, 0, "", "", {},
        "VPN подключён, но Windows не сопоставила его с RAS-интерфейсом"}},
      {"no working address", "connected|true\nindex|21\nalias|Office\nip|169.254.10.10x\n", true,
       false,
       {true, false, 21, "Office", "", {}, "у корпоративного интерфейса 21 нет рабочего IPv4-адреса"}},
      {"two prefixes missing",
       "connected|true\nindex|21\nip|10.8.0.5\nmissing|10.0.0.0/24\nmissing|10.1.0.0/16\n"
       "missing|0.0.0.0/0\n",
       true, false,
       {true, false, 21, "", "10.8.0.5", {"10.0.0.0/24", "10.1.0.0/16"},
        "на корпоративном интерфейсе отсутствуют маршруты: 10.0.0.0/24, 10.1.0.0/16"}},
      {"later lines win, bad values leave fields",
       "index|21\nindex|22\nindex|0\nindex|-3\nindex|x\nip|10.8.0.5\nip|bad\nalias|A\nalias|B\n"
       "connected|maybe\n",
       true, false, {true, true, 22, "B", "10.8.0.5", {}, "корпоративная плоскость готова"}},
  };
  for (const PlaneCase& c : cases) {
    PlaneState state;
    state.Connected = c.connectedBefore;
    detail::parsePlaneAnswer(c.answer, state);
    detail::decidePlaneOutcome(state, c.haveDesired);
    EXPECT_EQ(state.Connected, c.want.Connected) << c.what;
    EXPECT_EQ(state.Ready, c.want.Ready) << c.what;
    EXPECT_EQ(state.InterfaceIndex, c.want.InterfaceIndex) << c.what;
    EXPECT_EQ(state.InterfaceAlias, c.want.InterfaceAlias) << c.what;
    EXPECT_EQ(state.SourceIPv4, c.want.SourceIPv4) << c.what;
    EXPECT_EQ(state.Missing, c.want.Missing) << c.what;
    EXPECT_EQ(state.Message, c.want.Message) << c.what;
  }
}

TEST(CorpPlaneAnswer, OnlyAUnicastIPv4AddressIsASource) {
  struct Case {
    const char* value;
    const char* source;  // "" when the value is no source address
  };
  const Case cases[] = {
      {"10.8.0.5", "10.8.0.5"},
      {"::ffff:10.8.0.6", "10.8.0.6"},
      {"223.255.255.254", "223.255.255.254"},
      {"0.0.0.0", ""},
      {"0.1.2.3", ""},
      {"127.0.0.1", ""},
      {"224.0.0.251", ""},
      {"239.255.255.250", ""},
      {"240.0.0.1", ""},
      {"255.255.255.255", ""},
      {"fd00::5", ""},
      {"::1", ""},
      {"::", ""},
      {"10.8.0.5/32", ""},
  };
  for (const Case& c : cases) {
    PlaneState state;
    // The answer gives a connection and an interface and reports no missing prefix, so the address
    // alone decides whether the plane is ready.
    detail::parsePlaneAnswer(std::string("connected|true\nindex|21\nip|") + c.value + "\n", state);
    detail::decidePlaneOutcome(state, true);
    EXPECT_EQ(state.SourceIPv4, c.source) << c.value;
    EXPECT_EQ(state.Ready, *c.source != '\0') << c.value;
    if (*c.source == '\0') {
      EXPECT_EQ(state.Message, "у корпоративного интерфейса 21 нет рабочего IPv4-адреса")
          << c.value;
    }
  }
}

// The answer is a single line of alternating names and values. The last row leaves out the "added"
// pair and still finds the flag, so values are located by name and not by position. A missing
// count reads as nothing added, and the flag is matched in any letter case.
TEST(CorpPlaneAnswer, ActiveRouteAnswerTable) {
  struct Case {
    const char* answer;
    const char* message;
  };
  const Case cases[] = {
      {"added|2|default_present|False", "добавлены активные корпоративные маршруты: 2"},
      {" added|0|default_present|False\r\n", "корпоративные маршруты уже активны"},
      {"added|0|default_present|True",
       "корпоративные маршруты активны; Windows оставила default route до следующего подключения"},
      {"added|3|default_present|TRUE",
       "добавлены активные корпоративные маршруты: 3; Windows оставила корпоративный default "
       "route до следующего подключения"},
      {"", "корпоративные маршруты уже активны"},
      {"default_present|True", "корпоративные маршруты активны; Windows оставила default route до "
                               "следующего подключения"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::activeRoutesMessage(detail::parseActiveRouteAnswer(c.answer)), c.message)
        << c.answer;
  }
}

class CorpPlaneTest : public CorpVpnTest {
 protected:
  void SetUp() override {
    CorpVpnTest::SetUp();
    corpnet::Profile office = profile("Office");
    office.split_tunneling = true;
    office.routes = {"10.0.0.0/24"};
    office.address = "10.8.0.5";
    addProfile(office);
    corp_.vpn_name = "Office";
    corp_.subnets = {"10.0.0.0/24", "10.1.0.0/16"};
  }
  // An interface that belongs to no profile but has the description and the /32 address of a VPN
  // tunnel, so that choosing an interface by its looks would pick it.
  static corpnet::Interface tunnel(uint32_t index, std::string alias) {
    corpnet::Interface i;
    i.index = index;
    i.alias = std::move(alias);
    i.description = "WAN Miniport (SSTP)";
    i.ipv4 = "10.50.0.2";
    i.prefix_length = 32;
    i.metric = 5;
    return i;
  }
  // Copies the routes in table order. Tests use that order to tell the route the profile brought
  // (first) from the one the script added (second).
  static std::vector<corpnet::Route> routesOn(uint32_t index) {
    std::vector<corpnet::Route> out;
    for (const corpnet::Route& r : network().routes) {
      if (r.interface_index == index) out.push_back(r);
    }
    return out;
  }
  config::Corp corp_;
};

TEST_F(CorpPlaneTest, ReadyOnceEveryPrefixIsRoutedOverTheVpn) {
  connect("Office");
  const uint32_t index = interfaceOf("Office");
  PlaneState plane = ActivePlane(corp_);
  EXPECT_TRUE(plane.Connected);
  EXPECT_FALSE(plane.Ready);
  EXPECT_EQ(plane.InterfaceIndex, static_cast<int>(index));
  EXPECT_EQ(plane.InterfaceAlias, "Office");
  EXPECT_EQ(plane.SourceIPv4, "10.8.0.5");
  EXPECT_EQ(plane.Missing, Strings{"10.1.0.0/16"});

  EXPECT_EQ(EnsureActiveRoutes(corp_),
            (Outcome{true, "добавлены активные корпоративные маршруты: 1"}));
  std::vector<corpnet::Route> routes = routesOn(index);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].destination_prefix, "10.1.0.0/16");
  EXPECT_EQ(routes[1].next_hop, "0.0.0.0");
  EXPECT_EQ(routes[1].route_metric, 5);
  // The plane stored before the routes were added is not kept.
  EXPECT_FALSE(CachedPlane("Office", 12s).second);
  plane = ActivePlane(corp_);
  EXPECT_TRUE(plane.Ready);
  EXPECT_EQ(plane.Message, "корпоративная плоскость готова");
  EXPECT_EQ(EnsureActiveRoutes(corp_), (Outcome{true, "корпоративные маршруты уже активны"}));
}

TEST_F(CorpPlaneTest, AFullTunnelConnection) {
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) {
    net.profiles[0].split_tunneling = false;
  }));
  connect("Office");
  EXPECT_EQ(EnsureActiveRoutes(corp_),
            (Outcome{true,
                     "добавлены активные корпоративные маршруты: 2; Windows оставила корпоративный "
                     "default route до следующего подключения"}));
  // Without any prefix the full tunnel is the plane.
  config::Corp bare;
  bare.vpn_name = "Office";
  PlaneState plane = ActivePlane(bare);
  EXPECT_TRUE(plane.Ready);
  EXPECT_EQ(plane.Message,
            "корпоративная плоскость готова в full-tunnel; для адресных правил добавьте CIDR");
  EXPECT_EQ(EnsureActiveRoutes(bare),
            (Outcome{true, "корпоративный full-tunnel активен; для адресных правил добавьте CIDR"}));
}

// Walks through the failures in turn on one network; each step builds on the state left by the one
// before.
TEST_F(CorpPlaneTest, NotReadyStatesAndTheirMessages) {
  EXPECT_EQ(ActivePlane(corp_).Message, "корпоративный VPN не подключён");
  EXPECT_EQ(EnsureActiveRoutes(corp_), (Outcome{false, "корпоративный VPN не подключён"}));

  connect("Office");
  const uint32_t index = interfaceOf("Office");
  // The interface is still found, but a link-local address does not count as a working source.
  ASSERT_TRUE(corpnet::UpdateForTest([&](corpnet::Network& net) {
    corpnet::FindInterface(net, index)->ipv4 = "169.254.10.10";
  }));
  PlaneState plane = ActivePlane(corp_);
  EXPECT_FALSE(plane.Ready);
  EXPECT_EQ(plane.Message,
            "у корпоративного интерфейса " + std::to_string(index) + " нет рабочего IPv4-адреса");

  // The script now fails with exit code 1. Connected stays true because it comes from the VPN
  // status and not from the script, and the text after the error marker ends up in the message.
  ASSERT_TRUE(corpnet::OverrideScriptForTest({"plane-check", "VELMORA_ERROR|denied\n", 1, 0}));
  plane = ActivePlane(corp_);
  EXPECT_TRUE(plane.Connected);
  EXPECT_EQ(plane.InterfaceIndex, 0);
  EXPECT_EQ(plane.Message, "не удалось проверить корпоративную плоскость: denied");

  // A prefix that cannot be read gives a state that is not connected, although the tunnel is still
  // up. That failed state is cached under the profile like any other.
  config::Corp invalid = corp_;
  invalid.subnets = {"not a subnet"};
  plane = ActivePlane(invalid);
  EXPECT_FALSE(plane.Connected);
  EXPECT_FALSE(plane.Message.empty());
  EXPECT_EQ(CachedPlane("Office", 12s).first.Message, plane.Message);
}

TEST_F(CorpPlaneTest, ARefusedRouteEndsTheScriptAndKeepsWhatWasAdded) {
  corp_.subnets = {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"};
  connect("Office");
  ASSERT_TRUE(corpnet::AddRouteFaultForTest({"New-NetRoute", "10.2.0.0/16", "Access is denied."}));
  EXPECT_EQ(EnsureActiveRoutes(corp_),
            (Outcome{false, "не удалось подготовить активные корпоративные маршруты: Access is denied."}));
  std::vector<std::string> prefixes;
  for (const corpnet::Route& r : routesOn(interfaceOf("Office"))) {
    prefixes.push_back(r.destination_prefix);
  }
  EXPECT_EQ(prefixes, (Strings{"10.0.0.0/24", "10.1.0.0/16"}));
}

// Routes go only to the profile's own interface: another VPN's tunnel is never
// taken for it, whether the profile is down or up under another alias.
TEST_F(CorpPlaneTest, AnotherTunnelNeverCarriesTheCorporateRoutes) {
  ASSERT_TRUE(corpnet::AddInterfaceForTest(tunnel(40, "PPP adapter Partner")));
  PlaneState plane = ActivePlane(corp_);
  EXPECT_FALSE(plane.Connected);
  EXPECT_EQ(plane.InterfaceIndex, 0);
  EXPECT_FALSE(EnsureActiveRoutes(corp_).ok);
  EXPECT_TRUE(routesOn(40).empty());

  connect("Office");
  const uint32_t office = interfaceOf("Office");
  // Renamed after connecting, so the alias no longer equals the profile name and cannot be what
  // links the two.
  ASSERT_TRUE(corpnet::UpdateForTest([&](corpnet::Network& net) {
    corpnet::FindInterface(net, office)->alias = "PPP adapter Office";
  }));
  ASSERT_TRUE(EnsureActiveRoutes(corp_).ok);
  EXPECT_TRUE(routesOn(40).empty());
  EXPECT_EQ(routesOn(office).size(), 2u);
}

TEST_F(CorpPlaneTest, TheCacheIsPerProfileIgnoringCaseAndEmptiedByDialAndHangUp) {
  connect("Office");
  // The fake clock must be in place before the check, since the age of the cached state is
  // measured from the time it was stored.
  clock::UseFakeForTest(1'700'000'000, false);
  const PlaneState first = ActivePlane(corp_);
  auto [cached, fresh] = CachedPlane(" OFFICE ", 12s);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(cached.Message, first.Message);
  EXPECT_FALSE(CachedPlane("Branch", 12s).second);
  EXPECT_FALSE(CachedPlane("Office", 0s).second);
  EXPECT_FALSE(CachedPlane(" ", 12s).second);

  // Within 12 seconds the cached state answers, even after the network changed.
  replaceTool({"WindowsPowerShell", "v1.0", "powershell.exe"}, "exit 1");
  // Exactly 12 seconds old is still fresh, because the limit is inclusive; one more second makes
  // it stale. PowerShell now fails, so an unchanged message can only come from the cache.
  clock::AdvanceFakeForTest(12s);
  EXPECT_EQ(ActivePlaneCached(12s, corp_).Message, first.Message);
  clock::AdvanceFakeForTest(1s);
  auto [stale, staleFresh] = CachedPlane("office", 12s);
  EXPECT_FALSE(staleFresh);
  EXPECT_EQ(stale.Message, first.Message);
  EXPECT_NE(ActivePlaneCached(12s, corp_).Message, first.Message);

  // A dial or hang-up of the profile empties the cache; of another, not.
  ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
  ActivePlane(corp_);
  invalidateVerifiedVPNStatus("Branch");
  EXPECT_TRUE(CachedPlane("Office", 12s).second);
  invalidateVerifiedVPNStatus("oFFice");
  EXPECT_FALSE(CachedPlane("Office", 12s).second);
}

// A check that was under way while a hang-up emptied the cache answers its
// caller, but leaves the cache empty: what it saw may be gone already.
TEST_F(CorpPlaneTest, ACheckOvertakenByAHangUpIsNotKept) {
  connect("Office");
  // While this file exists the scripted check is held, and a ".held" file beside it shows that the
  // check has got that far.
  const std::string hold = root_.path() + "/plane-check.hold";
  writeBytes(hold, "");
  ASSERT_TRUE(corpnet::OverrideScriptForTest(
      {"plane-check", "connected|true\nindex|30\nalias|Office\nip|10.8.0.5\n", 0, 0, hold}));
  PlaneState seen;
  std::thread check([&] { seen = ActivePlane(corp_); });
  const bool held = WaitUntil([&] { return std::filesystem::exists(hold + ".held"); }, 20s);
  // A plain condition instead of an assertion: returning from here would destroy a joinable thread
  // and end the process. The assertion on `held` waits until after the join.
  if (held) {
    EXPECT_TRUE(VPNDisconnect("Office").ok);
  }
  // Releases the script. It must precede the join, which would otherwise wait for a check that is
  // still held.
  std::filesystem::remove(hold);
  check.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(seen.Ready);
  EXPECT_FALSE(CachedPlane("Office", 12s).second);
}

}  // namespace
}  // namespace velmora::corp
