// The corporate VPN's scripts run for real: through PowerShell 7 with the
// stand-in cmdlets and through the C++ stand-in of powershell.exe, on the same
// simulated networks and hosts files, with the same answers and the same state
// afterwards (agreement_test_util.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/corp.h"
#include "corp/powershell.h"
#include "corp/scripts.h"
#include "corp/split_tunnel.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/programs/powershell/agreement_test_util.h"
#include "platform/sim/sim_test_util.h"
#include "testing/linux/pwsh.h"

// A namespace of its own: the test files of a component are compiled in
// batches, and the stand-in's Outcome would meet corp::Outcome there.
namespace velmora::corp::scripts_agreement {
namespace {

namespace corpnet = platform::sim::corpnet;
namespace pwsh7 = testing::pwsh;
using standin::powershell::AgreementCase;
using standin::powershell::ExpectStandInAgrees;
using standin::powershell::Outcome;

constexpr std::string_view kHostsFile = "Windows/System32/drivers/etc/hosts";

corpnet::Profile officeProfile(bool allUsers = false) {
  corpnet::Profile p;
  p.name = "Office VPN";
  p.all_users = allUsers;
  p.server = "vpn.corp.example";
  return p;
}

// A home machine with the office profile in the user's phone book.
corpnet::Network withProfile() {
  corpnet::Network net = corpnet::DefaultNetwork();
  net.profiles.push_back(officeProfile());
  return net;
}

config::Corp officeRecord() {
  config::Corp corp;
  corp.enabled = true;
  corp.vpn_name = "Office VPN";
  corp.subnets = {"10.1.0.0/16"};
  corp.hosts = {{"intranet.corp.example", "10.0.0.5"}, {"mail.corp.example", "10.0.0.7"}};
  return corp;
}

std::string applyScript() {
  auto script = buildCorpScript(officeRecord());
  EXPECT_TRUE(script) << script.error().message();
  return script ? *script : "";
}

// ---- the hosts file ---------------------------------------------------------

std::string utf16(std::string_view ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    out += bigEndian ? '\0' : c;
    out += bigEndian ? c : '\0';
  }
  return out;
}

// Lines of other tools, an old line of ours, a configured name in capitals and
// a longer name that only ends in a configured one, with `eol` line ends.
std::string mixedHosts(const std::string& eol) {
  return "# hosts of the machine" + eol + "127.0.0.1 localhost" + eol +
         "10.9.9.9   INTRANET.CORP.EXAMPLE" + eol + "10.8.8.8 old.corp.example # harbex-vpn-client" +
         eol + "10.1.1.1 xintranet.corp.example" + eol + "10.2.2.2\tmail.corp.example\t# tool" + eol +
         "192.168.1.5 nas.local";
}

void makeReadOnly(const std::string& root) {
  std::filesystem::permissions(corpnet::HostsPath(root), std::filesystem::perms(0444));
}

TEST(CorpScriptsAgreement, TheHostsRewriteLeavesTheSameBytesAsTheStandIn) {
  VELMORA_REQUIRE_PWSH();
  const platform::sim::TestRoot root;
  const std::string script = applyScript();
  const std::string original = mixedHosts("\r\n");
  // A code page 1251 file: Cyrillic comments, and a configured name after
  // "…" (0x85, no white space there) and after a no-break space (0xA0, white
  // space).
  const std::string cp1251 =
      "# \xD1\xE5\xF0\xE2\xE5\xF0\xFB \xEE\xF4\xE8\xF1\xE0\r\n10.3.3.3\x85intranet.corp.example\r\n"
      "10.4.4.4\xA0intranet.corp.example\r\n127.0.0.1 localhost\r\n";
  struct Fixture {
    std::string name;
    std::optional<std::string> hosts;
    std::function<void(corpnet::Network&)> network = {};
    std::function<void(const std::string&)> prepare = {};
    bool fails = false;
  };
  const std::vector<Fixture> fixtures = {
      {"UTF-8 with LF", mixedHosts("\n") + "\n"},
      {"UTF-8 with CR LF, no end of line at the end", original},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF# \xD0\xBE\xD1\x84\xD0\xB8\xD1\x81\r\n" + original},
      {"UTF-8 with other text", "# caf\xC3\xA9 \xE2\x80\x94 r\xC3\xA9seau\n" + mixedHosts("\n")},
      {"code page 1251", cp1251},
      {"UTF-16 LE", utf16(mixedHosts("\r\n") + "\r\n", false)},
      {"UTF-16 BE", utf16(mixedHosts("\r\n"), true)},
      {"CR only", mixedHosts("\r")},
      {"empty", ""},
      {"read-only", original, {}, makeReadOnly, true},
      {"Replace fails with 1176", original, [](corpnet::Network& n) { n.hosts_replace_error = 1176; }, {}, true},
      {"Replace fails with 1177", original, [](corpnet::Network& n) { n.hosts_replace_error = 1177; }, {}, true},
      {"the write fails half-way", original,
       [](corpnet::Network& n) { n.hosts_write_fault = "There is not enough space on the disk."; }, {}, true},
      {"no backup folder", original, {},
       [](const std::string& root) { std::filesystem::remove_all(std::filesystem::path(root) / "ProgramData" / "Velmora"); },
       true},
      {"no hosts file", std::nullopt, {}, {}, true},
      {"a backup made before", original, {},
       [](const std::string& root) {
         standin::powershell::agreement::writeBytes(corpnet::HostsBackupPath(root), "# the first hosts\n");
       }},
  };
  std::vector<AgreementCase> cases;
  for (const Fixture& f : fixtures) {
    corpnet::Network net = withProfile();
    if (f.network) f.network(net);
    cases.push_back({f.name, net, f.hosts, script, pwsh7::Mode::kLines, f.prepare});
  }
  const std::vector<Outcome> real = ExpectStandInAgrees(cases, stdinScriptWrapper());
  ASSERT_EQ(real.size(), fixtures.size());
  for (size_t i = 0; i < fixtures.size(); ++i) {
    SCOPED_TRACE(fixtures[i].name);
    EXPECT_EQ(real[i].answer.exit, fixtures[i].fails ? 1 : 0)
        << ::testing::PrintToString(real[i].answer.lines);
    // Whatever fails, a whole hosts file stands where one stood, and only it.
    if (!fixtures[i].hosts) {
      EXPECT_FALSE(real[i].files.contains(std::string(kHostsFile)));
      continue;
    }
    ASSERT_TRUE(real[i].files.contains(std::string(kHostsFile)));
    if (fixtures[i].fails) {
      EXPECT_EQ(real[i].files.at(std::string(kHostsFile)), *fixtures[i].hosts);
    }
    for (const auto& [path, bytes] : real[i].files) {
      EXPECT_EQ(path.find("velmora-"), std::string::npos) << path;
    }
  }
  // The rewrite itself, as read in the UTF-8 file with CR LF ends: every line
  // of ours and every line naming a configured host goes, the rest stays.
  EXPECT_EQ(real[1].files.at(std::string(kHostsFile)),
            "# hosts of the machine\r\n127.0.0.1 localhost\r\n10.1.1.1 xintranet.corp.example\r\n"
            "192.168.1.5 nas.local\r\n10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n"
            "10.0.0.7 mail.corp.example # harbex-vpn-client\r\n");
  EXPECT_EQ(real[4].files.at(std::string(kHostsFile)),
            "# \xD1\xE5\xF0\xE2\xE5\xF0\xFB \xEE\xF4\xE8\xF1\xE0\r\n10.3.3.3\x85intranet.corp.example\r\n"
            "127.0.0.1 localhost\r\n10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n"
            "10.0.0.7 mail.corp.example # harbex-vpn-client\r\n");
}

// ---- the other script kinds -------------------------------------------------

// The networks every kind runs on: no profile; the profile disconnected; the
// profile connected in full-tunnel mode; the all-users profile connected in
// split mode with its DNS settings and names, beside a second tunnel.
enum class State { kNoProfile, kDisconnected, kConnected, kSplit };

corpnet::Network networkIn(State state) {
  if (state == State::kNoProfile) return corpnet::DefaultNetwork();
  if (state == State::kDisconnected) return withProfile();
  if (state == State::kConnected) {
    corpnet::Network full = withProfile();
    corpnet::Dial(full, "Office VPN", nullptr, nullptr);
    return full;
  }
  corpnet::Network split = corpnet::DefaultNetwork();
  corpnet::Profile p = officeProfile(true);
  p.split_tunneling = true;
  p.routes = {"10.1.0.0/16", "10.20.3.4/16"};
  p.dns_servers = {"10.0.0.53", "fd00::53"};
  p.dns_suffix = "Corp.Example.";
  split.profiles.push_back(p);
  corpnet::Dial(split, "Office VPN", nullptr, nullptr);
  corpnet::Interface other;
  other.index = 40;
  other.alias = "Other VPN";
  other.description = "WAN Miniport (SSTP)";
  other.ipv4 = "172.16.5.2";
  other.prefix_length = 32;
  other.metric = 5;
  split.interfaces.push_back(other);
  split.names["intranet.corp.example"] = {"fd00::5", "10.0.0.5"};
  split.route_faults.push_back({"New-NetRoute", "10.30.0.0/16", "Access is denied."});
  return split;
}

class CorpScriptsAgreementIn : public ::testing::TestWithParam<State> {};

TEST_P(CorpScriptsAgreementIn, EveryScriptKindAgreesWithTheStandIn) {
  VELMORA_REQUIRE_PWSH();
  const platform::sim::TestRoot root;
  const std::string name = "Office VPN";
  const std::vector<std::string> desired = {"10.1.0.0/16", "10.0.0.5/32"};
  const RouteScriptValues route{"198.51.100.7/32", "198.51.100.7", "192.168.1.1", 12, 4242};
  const RouteScriptValues existing{"192.168.1.0/24", "192.168.1.0", "0.0.0.0", 12, 256};
  // The scripts that read or change the profile and its interface run on every
  // network; the routes ones on the home network and the split one.
  const std::vector<std::pair<std::string, std::string>> profileScripts = {
      {"status", vpnStatusScript(name)},
      {"interface index", vpnInterfaceIndexScript(name)},
      {"interface alias", vpnInterfaceAliasScript(name)},
      {"scope", vpnScopeScript(name)},
      {"server address", vpnServerAddressScript(name, "")},
      {"server address, all users", vpnServerAddressScript(name, "-AllUserConnection ")},
      {"split flag", vpnSplitFlagScript(name, "")},
      {"split flag, all users", vpnSplitFlagScript(name, "-AllUserConnection ")},
      {"discovery", discoveryScript(name, "", 0, true)},
      {"discovery, not verified", discoveryScript(name, "", 0, false)},
      {"discovery by index", discoveryScript(name, "", 40, false)},
      {"plane", planeCheckScript(name, 0, desired, true)},
      {"plane, by routes", planeCheckScript("Elsewhere", 0, {"10.1.0.0/16"}, false)},
      {"plane, no prefixes", planeCheckScript(name, 0, {}, false)},
      {"apply", applyScript()},
      {"apply without prefixes", splitProfileScript(name, {}, regexEscape(kHostsMarker), {}, {})},
      {"full tunnel", fullTunnelScript(name)},
  };
  const std::vector<std::pair<std::string, std::string>> routeScripts = {
      {"resolve host", resolveHostScript("intranet.corp.example")},
      {"resolve an unknown host", resolveHostScript("nowhere.corp.example")},
      {"active routes", activeRouteScript(20, name, {"10.1.0.0/16", "10.0.0.5/32"})},
      {"active routes, refused", activeRouteScript(20, name, {"10.30.0.0/16"})},
      {"active routes, no interface", activeRouteScript(77, name, {"10.1.0.0/16"})},
      {"bypass uplink", tunBypassUplinkScript()},
      {"bypass presence", tunBypassPresenceScript(route, true)},
      {"bypass presence of a route in place", tunBypassPresenceScript(existing, false)},
      {"bypass add", tunBypassAddScript(route)},
      {"bypass add of a route in place", tunBypassAddScript(existing)},
      {"bypass verify", tunBypassVerifyScript({route})},
      {"bypass verify of a route in place", tunBypassVerifyScript({existing})},
      {"bypass remove", tunBypassRemoveScript({route})},
  };
  const corpnet::Network net = networkIn(GetParam());
  std::vector<AgreementCase> cases;
  auto add = [&](const std::vector<std::pair<std::string, std::string>>& scripts) {
    for (const auto& [kind, script] : scripts) cases.push_back({kind, net, "127.0.0.1 localhost\r\n", script});
  };
  add(profileScripts);
  if (GetParam() == State::kNoProfile || GetParam() == State::kSplit) add(routeScripts);
  ExpectStandInAgrees(cases, stdinScriptWrapper());
}

std::string stateName(const ::testing::TestParamInfo<State>& info) {
  constexpr const char* kNames[] = {"NoProfile", "Disconnected", "Connected", "SplitBesideAnotherTunnel"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Networks, CorpScriptsAgreementIn,
                         ::testing::Values(State::kNoProfile, State::kDisconnected, State::kConnected,
                                           State::kSplit),
                         stateName);

}  // namespace
}  // namespace velmora::corp::scripts_agreement
