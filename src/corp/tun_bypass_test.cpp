/*
 * Tests how direct host routes to the corporate VPN server are pinned outside the tunnel and taken
 * back again. The fixture sets up a VPN profile and a server name in a simulated network;
 * EnsureTunBypass then adds one /32 route per usable server address through the physical uplink
 * and records its own routes in a JSON state file, and RemoveTunBypass works from that file. Most
 * tests therefore compare two things after a call, the simulated route table and the file, which
 * must agree even when an add, a check or a removal fails. The last two tests need no fixture and
 * check the route and uplink helpers on plain values.
 */
#include "corp/tun_bypass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/store.h"
#include "corp/corp_test_util.h"

namespace velmora::corp {
namespace {

namespace fs = std::filesystem;

// Ends at the open bracket: a test appends the prefix, the next hop, the interface and the cause
// to get the full message.
constexpr std::string_view kAddFailedPrefix =
    "не удалось создать прямой маршрут к серверу корпоративного VPN (";

tunBypassRoute bypass(std::string prefix, std::string hop = "192.168.1.1", int64_t index = 12) {
  return tunBypassRoute{std::move(prefix), std::move(hop), index, 4242};
}

// Reads and changes the simulated network and the state file for the tests, so that each can check
// the table and the record separately.
class CorpTunBypassTest : public CorpVpnTest {
 protected:
  void SetUp() override {
    CorpVpnTest::SetUp();
    ASSERT_TRUE(config::EnsureDirs());
    // The mixed case, port and path are deliberate: the name registered below is bare and
    // lower-case, so the lookup succeeds only once the address has been reduced to its host.
    addProfile(profile("Office", "https://VPN.corp.example:443/remote"));
    ASSERT_TRUE(corpnet::SetNameForTest("vpn.corp.example",
                                        {"203.0.113.20", "203.0.113.10", "127.0.0.1"}));
    corp_.vpn_name = "Office";
  }

  // The routes with the bypass metric in the simulated table, as routes.
  static std::vector<tunBypassRoute> tableBypassRoutes() {
    std::vector<tunBypassRoute> out;
    for (const auto& r : network().routes) {
      // Rows with another metric, such as default routes or a route made by someone else, are left
      // out here; a test about those has to read network() itself.
      if (r.route_metric == 4242) {
        out.push_back(tunBypassRoute{r.destination_prefix, r.next_hop, r.interface_index, 4242});
      }
    }
    // Merging with an empty list puts the rows in key order, so comparisons do not depend on the
    // order of creation. It also drops repeats, so a doubled row would show only in
    // network().routes.
    return detail::mergeTunBypassRoutes(out, {});
  }
  // The load is checked with EXPECT because a fatal ASSERT cannot be used in a function that
  // returns a value. After a failed load the test is marked failed but goes on with whatever
  // `state` holds.
  static std::vector<tunBypassRoute> recorded() {
    tunBypassState state;
    EXPECT_TRUE(config::LoadJSON(kTunBypassStateFile, state));
    return state.routes;
  }
  static bool stateFileExists() { return fs::exists(config::Path(kTunBypassStateFile)); }
  // Writes the bytes as given, so a test can store malformed JSON or a version the program would
  // not write itself.
  static void writeState(std::string_view json) {
    ASSERT_TRUE(config::SaveBytes(kTunBypassStateFile, json));
  }
  // Makes one command fail for one destination prefix with the given message. To make an add fail,
  // both New-NetRoute and route.exe need a fault, since the second is tried when the first fails.
  static void routeFault(std::string operation, std::string prefix, std::string message) {
    ASSERT_TRUE(corpnet::AddRouteFaultForTest({std::move(operation), std::move(prefix),
                                               std::move(message)}));
  }
  static void addTableRoute(corpnet::Route route) {
    ASSERT_TRUE(corpnet::UpdateForTest([&](corpnet::Network& net) { net.routes.push_back(route); }));
  }

  // Only the profile name is set; the server address has to come from the VPN profile.
  config::Corp corp_;
};

// In key order, as tableBypassRoutes and the state file give them.
const std::vector<tunBypassRoute> kBoth = {bypass("203.0.113.10/32"), bypass("203.0.113.20/32")};

TEST_F(CorpTunBypassTest, ABlankProfileNameNeedsNothing) {
  // With PowerShell replaced by a command that exits with 1, success below shows that neither call
  // depends on a script.
  replaceTool({"WindowsPowerShell", "v1.0", "powershell.exe"}, "exit 1");
  config::Corp blank;
  blank.vpn_name = " \t";
  EXPECT_TRUE(EnsureTunBypass(blank));
  // Without a state file there is nothing to remove either.
  EXPECT_TRUE(RemoveTunBypass());
}

TEST_F(CorpTunBypassTest, PinsEveryServerAddressAndRemovesExactlyThose) {
  auto ok = EnsureTunBypass(corp_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(tableBypassRoutes(), kBoth);
  EXPECT_EQ(recorded(), kBoth);
  auto bytes = config::LoadBytes(kTunBypassStateFile);
  ASSERT_TRUE(bytes);
  // Searches the raw text, so the space after the colon counts as well as the version number.
  EXPECT_NE(bytes->find("\"version\": 1"), std::string::npos) << *bytes;

  // Unchanged server and uplink: nothing is added (an add would fail here).
  for (const auto& r : kBoth) {
    routeFault("New-NetRoute", r.destination_prefix, "Access is denied.");
    routeFault("route.exe", r.destination_prefix, "Access is denied.");
  }
  ok = EnsureTunBypass(corp_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(recorded(), kBoth);

  ASSERT_TRUE(RemoveTunBypass());
  EXPECT_TRUE(tableBypassRoutes().empty());
  EXPECT_FALSE(stateFileExists());
  // A second removal finds no file and still succeeds, so callers may repeat it.
  EXPECT_TRUE(RemoveTunBypass());
}

TEST_F(CorpTunBypassTest, ARouteSomeoneElseMadeIsReliedOnButNeverRecorded) {
  // Same prefix, hop and interface as the route wanted for .10, but with metric 10. It already
  // leads to the server, so only the .20 route is created and recorded.
  addTableRoute({"203.0.113.10/32", "192.168.1.1", 12, 10});
  ASSERT_TRUE(EnsureTunBypass(corp_));
  EXPECT_EQ(recorded(), std::vector<tunBypassRoute>{bypass("203.0.113.20/32")});
  ASSERT_TRUE(RemoveTunBypass());
  corpnet::Network net = network();
  // Counts rows of whatever metric, because tableBypassRoutes would not show the metric 10 route
  // that has to survive.
  ASSERT_EQ(std::count_if(net.routes.begin(), net.routes.end(),
                          [](const auto& r) { return r.destination_prefix.starts_with("203."); }),
            1);
}

// Only the gateway changes here, the interface stays 12, so the hop alone must make the recorded
// routes stale. This test sees the end state; the order of adding before removing shows in
// AFailedStaleRemovalKeepsBothInTheFile.
TEST_F(CorpTunBypassTest, AnUplinkChangeAddsTheNewRoutesThenRemovesTheOld) {
  ASSERT_TRUE(EnsureTunBypass(corp_));
  ASSERT_TRUE(corpnet::SetUplinkForTest("192.168.1.254", 12));
  ASSERT_TRUE(EnsureTunBypass(corp_));
  const std::vector<tunBypassRoute> moved = {bypass("203.0.113.10/32", "192.168.1.254"),
                                             bypass("203.0.113.20/32", "192.168.1.254")};
  EXPECT_EQ(tableBypassRoutes(), moved);
  EXPECT_EQ(recorded(), moved);
}

TEST_F(CorpTunBypassTest, TheUplinkIsTheCheapestDefaultRouteOfAPhysicalAdapter) {
  ASSERT_TRUE(corpnet::AddInterfaceForTest(
      {7, (uint64_t{6} << 48) | 7, "Ethernet 2", "Realtek PCIe GbE", true, true, "10.7.0.2", 24, 35}));
  ASSERT_TRUE(corpnet::AddInterfaceForTest(
      {4, (uint64_t{71} << 48) | 4, "Wi-Fi", "Intel Wi-Fi 6", true, true, "10.4.0.2", 24, 10}));
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) {
    // The network's own default route goes first, or it would compete with the ones under test.
    std::erase_if(net.routes, [](const auto& r) { return r.destination_prefix == "0.0.0.0/0"; });
    // The route metric alone does not decide: interface 7 has 0 and interface 4 has 25, yet 4 is
    // the expected uplink.
    net.routes.push_back({"0.0.0.0/0", "10.7.0.1", 7, 0});
    net.routes.push_back({"0.0.0.0/0", "10.4.0.1", 4, 25});
    // A virtual adapter's default route never counts.
    net.interfaces.push_back({30, 30, "Velmora", "Wintun Userspace Tunnel", false, true, "", 0, 1});
    net.routes.push_back({"0.0.0.0/0", "10.255.255.1", 30, 0});
  }));
  auto uplink = detail::physicalTunBypassUplink();
  ASSERT_TRUE(uplink) << uplink.error().message();
  EXPECT_EQ(*uplink, (std::pair<std::string, int64_t>{"10.4.0.1", 4}));

  // Leaves only the virtual adapter's default route. The answer must then be an error, not a fall
  // back to that adapter, which would send the VPN server's traffic into the tunnel.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) {
    std::erase_if(net.routes, [](const auto& r) {
      return r.destination_prefix == "0.0.0.0/0" && r.interface_index != 30;
    });
  }));
  EXPECT_EQ(detail::physicalTunBypassUplink().error().message(),
            "не найден физический uplink для корпоративного VPN");
}

TEST_F(CorpTunBypassTest, AFailedAddTakesBackWhatTheRunCreated) {
  struct Case {
    std::string prefix;  // the route whose add fails
    std::string message;
    std::string want;  // after "(<prefix> через 192.168.1.1, интерфейс 12): "
  };
  // Routes are added in key order, .10 before .20, so the first case has a route to take back and
  // the second fails before creating one. The message picks the wording: "Access is denied." gives
  // the text about administrator rights, the other the general routing text.
  const Case cases[] = {
      // The second route fails after the first was created.
      {"203.0.113.20/32", "The object already exists.",
       "системная команда маршрутизации: New-NetRoute: The object already exists.; route.exe "
       "exit=1"},
      {"203.0.113.10/32", "Access is denied.",
       "для прямого маршрута VPN нужны права администратора: New-NetRoute: Access is denied.; "
       "route.exe exit=1"},
  };
  for (const Case& c : cases) {
    // Drops the previous case's faults, so that each case fails only at its own prefix.
    ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) { net.route_faults.clear(); }));
    routeFault("New-NetRoute", c.prefix, c.message);
    routeFault("route.exe", c.prefix, c.message);
    auto ok = EnsureTunBypass(corp_);
    ASSERT_FALSE(ok) << c.prefix;
    EXPECT_EQ(ok.error().message(), std::string(kAddFailedPrefix) + c.prefix +
                                        " через 192.168.1.1, интерфейс 12): " + c.want);
    EXPECT_TRUE(tableBypassRoutes().empty()) << c.prefix;
    EXPECT_TRUE(recorded().empty()) << c.prefix;
  }
}

TEST_F(CorpTunBypassTest, ARouteTheRollBackCannotRemoveStaysRecorded) {
  // The first route is created, the second fails, and taking the first back
  // fails too.
  routeFault("New-NetRoute", "203.0.113.20/32", "The object already exists.");
  routeFault("route.exe", "203.0.113.20/32", "The object already exists.");
  routeFault("Remove-NetRoute", "203.0.113.10/32", "The object is in use.");
  ASSERT_FALSE(EnsureTunBypass(corp_));
  // The file must follow the table: removal works from the recorded routes, so a route left in the
  // table but dropped from the file would never be taken away.
  const std::vector<tunBypassRoute> left = {bypass("203.0.113.10/32")};
  EXPECT_EQ(tableBypassRoutes(), left);
  EXPECT_EQ(recorded(), left);

  // Once Windows lets it go, the next removal takes it.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) { net.route_faults.clear(); }));
  ASSERT_TRUE(RemoveTunBypass());
  EXPECT_TRUE(tableBypassRoutes().empty());
  EXPECT_FALSE(stateFileExists());
}

TEST_F(CorpTunBypassTest, RouteExeStandsInWhenNewNetRouteFails) {
  // Only New-NetRoute fails, and only for .10. The route made by route.exe must look the same in
  // the table and be recorded like the other.
  routeFault("New-NetRoute", "203.0.113.10/32", "The parameter is incorrect.");
  ASSERT_TRUE(EnsureTunBypass(corp_));
  EXPECT_EQ(tableBypassRoutes(), kBoth);
  EXPECT_EQ(recorded(), kBoth);
}

TEST_F(CorpTunBypassTest, AFailedVerificationTakesBackTheRun) {
  // The script prints an error line and exits with 1. The expected message carries only the text
  // after the bar, without the marker or the line break, and both routes of the run are taken
  // back.
  ASSERT_TRUE(corpnet::OverrideScriptForTest(
      {"bypass-verify", "VELMORA_ERROR|route verification failed\n", 1, 0}));
  auto ok = EnsureTunBypass(corp_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(),
            "не удалось проверить прямой маршрут к серверу корпоративного VPN: системная команда "
            "маршрутизации: route verification failed");
  EXPECT_TRUE(tableBypassRoutes().empty());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(CorpTunBypassTest, AFailedStaleRemovalKeepsBothInTheFile) {
  ASSERT_TRUE(EnsureTunBypass(corp_));
  ASSERT_TRUE(corpnet::SetUplinkForTest("192.168.1.254", 12));
  // The fault names a prefix, not a hop. The old .20 route has no fault of its own, yet it stays
  // too: two old and two new routes make the four expected in the table and in the file.
  routeFault("Remove-NetRoute", "203.0.113.10/32", "The object is in use.");
  auto ok = EnsureTunBypass(corp_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(),
            "не удалось удалить временный прямой маршрут VPN: системная команда маршрутизации: "
            "The object is in use.");
  const std::vector<tunBypassRoute> all = {
      bypass("203.0.113.10/32"), bypass("203.0.113.10/32", "192.168.1.254"),
      bypass("203.0.113.20/32"), bypass("203.0.113.20/32", "192.168.1.254")};
  EXPECT_EQ(recorded(), all);
  // The new routes stay.
  EXPECT_EQ(tableBypassRoutes().size(), 4u);
}

TEST_F(CorpTunBypassTest, AStateFileItCannotTrustBlocksBothWays) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A sound entry, used so that the first case is wrong in its version alone and the second in its
  // other entry alone.
  const std::string valid =
      R"({"destination_prefix": "203.0.113.10/32", "next_hop": "192.168.1.1", )"
      R"("interface_index": 12, "route_metric": 4242})";
  // One bad entry refuses the whole file: the /24 in the second case blocks the valid route beside
  // it. The last two show a loopback next hop and a prefix in IPv4-mapped form.
  const Case cases[] = {
      {R"({"version": 2, "routes": [)" + valid + "]}",
       "неизвестное состояние прямого маршрута VPN; не удаляю маршруты автоматически"},
      {R"({"version": 1, "routes": [)" + valid +
           R"(, {"destination_prefix": "203.0.113.0/24", "next_hop": "192.168.1.1", )"
           R"("interface_index": 12, "route_metric": 4242}]})",
       "повреждено состояние прямого маршрута VPN; не удаляю маршруты автоматически"},
      {R"({"version": 1, "routes": [{"destination_prefix": "203.0.113.10/32", )"
       R"("next_hop": "127.0.0.1", "interface_index": 12, "route_metric": 4242}]})",
       "повреждено состояние прямого маршрута VPN; не удаляю маршруты автоматически"},
      {R"({"version": 1, "routes": [{"destination_prefix": "::ffff:203.0.113.10/128", )"
       R"("next_hop": "192.168.1.1", "interface_index": 12, "route_metric": 4242}]})",
       "повреждено состояние прямого маршрута VPN; не удаляю маршруты автоматически"},
  };
  // Matches the sound entry exactly, so a removal that acted on the good part of a refused file
  // would be noticed.
  addTableRoute({"203.0.113.10/32", "192.168.1.1", 12, 4242});
  for (const Case& c : cases) {
    writeState(c.json);
    auto ensure = EnsureTunBypass(corp_);
    ASSERT_FALSE(ensure) << c.json;
    EXPECT_EQ(ensure.error().message(), c.error);
    auto remove = RemoveTunBypass();
    ASSERT_FALSE(remove) << c.json;
    EXPECT_EQ(remove.error().message(), c.error);
    // The refused file stays byte for byte as it was, so the record of what may need removing is
    // not lost.
    EXPECT_EQ(*config::LoadBytes(kTunBypassStateFile), c.json);
    EXPECT_EQ(tableBypassRoutes(), std::vector<tunBypassRoute>{bypass("203.0.113.10/32")});
  }
  writeState("{not json");
  auto unreadable = RemoveTunBypass();
  ASSERT_FALSE(unreadable);
  // Only the beginning is compared, since the reader's own error text follows it.
  EXPECT_TRUE(unreadable.error().message().starts_with(
      "не удалось прочитать состояние прямого маршрута VPN: "))
      << unreadable.error().message();

  // Another version with no routes reads as nothing recorded.
  writeState(R"({"version": 2, "routes": []})");
  EXPECT_TRUE(RemoveTunBypass());
  // Unlike a removal that takes recorded routes away, this one succeeds and leaves the file in
  // place.
  EXPECT_TRUE(stateFileExists());
}

TEST_F(CorpTunBypassTest, ARecordedMappedNextHopIsRemovedInItsIPv4Form) {
  addTableRoute({"203.0.113.10/32", "192.168.1.1", 12, 4242});
  writeState(R"({"version": 1, "routes": [{"destination_prefix": "203.0.113.10/32", )"
             R"("next_hop": "::ffff:192.168.1.1", "interface_index": 12, "route_metric": 4242}]})");
  ASSERT_TRUE(RemoveTunBypass());
  EXPECT_TRUE(tableBypassRoutes().empty());
  EXPECT_FALSE(stateFileExists());
}

TEST_F(CorpTunBypassTest, ServerEndpoints) {
  struct Case {
    std::string server;
    std::vector<std::string> want;
    std::string error;
  };
  // This name resolves, but only to loopback and link-local addresses, which gives a different
  // error from a name that does not resolve.
  ASSERT_TRUE(corpnet::SetNameForTest("loop.corp.example", {"127.0.0.1", "169.254.1.1"}));
  // The second server reduces to vpn.corp.example: spaces trimmed, path cut, lower-cased, final
  // dot dropped. Literal IPv4 addresses answer themselves without a registered name. A server of
  // two quotes is read but empty once they are stripped, so its error differs from that of an
  // empty server field.
  const Case cases[] = {
      {"vpn.corp.example:443", {"203.0.113.10", "203.0.113.20"}, ""},
      {"  VPN.CORP.EXAMPLE./sstp", {"203.0.113.10", "203.0.113.20"}, ""},
      {"203.0.113.99", {"203.0.113.99"}, ""},
      {"::ffff:203.0.113.98", {"203.0.113.98"}, ""},
      {"[2001:db8::1]", {}, "в профиле корпоративного VPN указан неподдерживаемый адрес сервера"},
      {"127.0.0.1", {}, "в профиле корпоративного VPN указан неподдерживаемый адрес сервера"},
      {"loop.corp.example", {}, "сервер корпоративного VPN не вернул доступный IPv4-адрес"},
      {"unknown.corp.example", {}, "не удалось определить адрес сервера корпоративного VPN"},
      {"vpn_corp!", {}, "в профиле корпоративного VPN указан некорректный адрес сервера"},
      {"\"\"", {}, "в профиле корпоративного VPN не указан адрес сервера"},
      {"", {}, "не удалось прочитать адрес сервера из профиля корпоративного VPN"},
  };
  for (const Case& c : cases) {
    // Each round reuses the name "Office", so the loop relies on the newest server being the one
    // read.
    addProfile(profile("Office", c.server));
    auto got = detail::vpnEndpointIPs("Office");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.server << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.server;
    } else {
      ASSERT_FALSE(got) << c.server;
      EXPECT_EQ(got.error().message(), c.error) << c.server;
    }
  }
  // An all-users profile is addressed in its own phone book.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) {
    net.profiles.clear();
    corpnet::Profile shared;
    shared.name = "Shared VPN";
    shared.all_users = true;
    shared.server = "203.0.113.77";
    net.profiles.push_back(shared);
  }));
  EXPECT_EQ(*detail::vpnEndpointIPs("Shared VPN"), std::vector<std::string>{"203.0.113.77"});
  // A blank name is an error at this level, although EnsureTunBypass treats it as nothing to do.
  EXPECT_EQ(detail::vpnEndpointIPs(" ").error().message(), "профиль корпоративного VPN не выбран");
}

TEST(CorpTunBypassRoutes, ValidityKeysAndMerge) {
  EXPECT_TRUE(detail::validTunBypassRoute(bypass("203.0.113.10/32")));
  EXPECT_TRUE(detail::validTunBypassRoute(bypass("203.0.113.10/32", "::ffff:10.0.0.1")));
  // Each entry breaks one rule. Prefixes must be a plain IPv4 address with /32 and no leading
  // zeros; hops must be usable IPv4 unicast addresses. A mapped hop is accepted above, a mapped
  // prefix is not. The last entry is written out because bypass() cannot give it metric 5.
  for (const tunBypassRoute& bad :
       {bypass("203.0.113.10/31"), bypass("203.0.113.010/32"), bypass("::ffff:203.0.113.10/32"),
        bypass("203.0.113.10"), bypass("203.0.113.10/32", "0.0.0.0"),
        bypass("203.0.113.10/32", "127.0.0.1"), bypass("203.0.113.10/32", "224.0.0.1"),
        bypass("203.0.113.10/32", "169.254.0.1"), bypass("203.0.113.10/32", "2001:db8::1"),
        bypass("203.0.113.10/32", "192.168.1.1", 0),
        tunBypassRoute{"203.0.113.10/32", "192.168.1.1", 12, 5}}) {
    EXPECT_FALSE(detail::validTunBypassRoute(bad)) << bad.destination_prefix << " " << bad.next_hop;
  }
  // The full key ends in the metric; the target key below leaves it out, so routes that differ
  // only in metric share a target. Both write a mapped hop in its IPv4 form.
  EXPECT_EQ(detail::tunBypassRouteKey(bypass("10.1.2.3/32")), "10.1.2.3/32|192.168.1.1|12|4242");
  EXPECT_EQ(detail::tunBypassRouteTargetKey(bypass("10.1.2.3/32", "::ffff:192.168.1.1")),
            "10.1.2.3/32|192.168.1.1|12");
  // Valid entries only, next hops in IPv4 form, once each, in key order.
  EXPECT_EQ(detail::mergeTunBypassRoutes(
                {bypass("203.0.113.20/32"), bypass("203.0.113.10/32", "::ffff:192.168.1.1")},
                {bypass("203.0.113.10/32"), bypass("bad"), bypass("203.0.113.3/32", "10.0.0.1", 2)}),
            (std::vector<tunBypassRoute>{bypass("203.0.113.10/32"), bypass("203.0.113.20/32"),
                                         bypass("203.0.113.3/32", "10.0.0.1", 2)}));
}

TEST(CorpTunBypassRoutes, UplinkAnswers) {
  struct Case {
    std::string answer;
    std::string gateway;
    int64_t index;
    std::string error;
  };
  // An answer is "gateway|interface" on the first line, with spaces around either part ignored.
  // Without a bar there is no uplink at all, while a bar with a bad part names that part. The
  // interface must be a whole positive number: "12a" is refused, not read as 12.
  const Case cases[] = {
      {" 192.168.1.1 | 12 \nignored", "192.168.1.1", 12, ""},
      {"::ffff:10.0.0.1|4", "10.0.0.1", 4, ""},
      {"", "", 0, "не найден физический uplink для корпоративного VPN"},
      {"192.168.1.1", "", 0, "не найден физический uplink для корпоративного VPN"},
      {"0.0.0.0|12", "", 0, "физический uplink для корпоративного VPN вернул некорректный шлюз"},
      {"fe80::1|12", "", 0, "физический uplink для корпоративного VPN вернул некорректный шлюз"},
      {"192.168.1.1|0", "", 0,
       "физический uplink для корпоративного VPN вернул некорректный интерфейс"},
      {"192.168.1.1|-3", "", 0,
       "физический uplink для корпоративного VPN вернул некорректный интерфейс"},
      {"192.168.1.1|12a", "", 0,
       "физический uplink для корпоративного VPN вернул некорректный интерфейс"},
  };
  for (const Case& c : cases) {
    auto got = detail::parseTunBypassUplink(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.answer;
      EXPECT_EQ(got->first, c.gateway);
      EXPECT_EQ(got->second, c.index);
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().message(), c.error) << c.answer;
    }
  }
}

}  // namespace
}  // namespace velmora::corp
