/*
 * Exercises the split-tunnel code against a simulated Windows: a network state with VPN profiles,
 * a hosts file in a temporary root, and system programs that a test can replace with shell
 * commands. The text tests call the pure helpers on records directly. The fixture tests set up a
 * hosts file and a profile, run an apply or a full-tunnel switch, then read the profile, the hosts
 * bytes and the folder contents back. Faults are injected through the network state, which keeps
 * them until a test changes it.
 */
#include "corp/split_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/store.h"
#include "corp/corp_test_util.h"
#include "corp/validation.h"
#include "corp/watchdog_state.h"
#include "platform/environment.h"

namespace velmora::corp {
namespace {

namespace fs = std::filesystem;

// Takes the name first and the address second, the reverse of their order on a hosts line.
config::HostEntry host(std::string domain, std::string ip) {
  return config::HostEntry{std::move(domain), std::move(ip)};
}

TEST(CorpSplitTunnelText, RegexEscapeEscapesExactlyTheSpecialCharacters) {
  EXPECT_EQ(regexEscape("intranet.corp-1.example"), "intranet\\.corp\\-1\\.example");
  EXPECT_EQ(regexEscape(".\\+*?[^]$(){}=!<>|:-#"),
            "\\.\\\\\\+\\*\\?\\[\\^\\]\\$\\(\\)\\{\\}\\=\\!\\<\\>\\|\\:\\-\\#");
  // Space, underscore, slash and a two-byte UTF-8 letter pass through unchanged, which shows that
  // nothing outside the listed set gains a backslash.
  EXPECT_EQ(regexEscape("abc XYZ_09 ж/"), "abc XYZ_09 ж/");
}

// The prefixes the profile gets and the hosts lines, from records as they stand
// (the record check refuses the invalid entries before any script is built).
TEST(CorpSplitTunnelText, ProfilePrefixesAndHostsLines) {
  // One record is checked against both outputs, because an entry can count for one and not for the
  // other.
  struct Case {
    const char* what;
    config::Corp corp;
    std::vector<std::string> prefixes;
    std::vector<std::string> lines;
  };
  // The argument order, subnets, detected subnets, hosts, DNS servers, is also the order in which
  // their prefixes are expected in the result.
  auto make = [](std::vector<std::string> subnets, std::vector<std::string> detected,
                 std::vector<config::HostEntry> hosts, std::vector<std::string> dns) {
    config::Corp c;
    c.subnets = std::move(subnets);
    c.detected_subnets = std::move(detected);
    c.hosts = std::move(hosts);
    c.detected_dns = std::move(dns);
    return c;
  };
  const Case cases[] = {
      {"only detected subnets", make({}, {"10.8.0.0/16", "10.9.1.7/24"}, {}, {}),
       {"10.8.0.0/16", "10.9.1.0/24"}, {}},
      {"each prefix once", make({"10.0.0.0/24", "10.0.0.9/24"}, {"10.0.0.0/24"}, {}, {}),
       {"10.0.0.0/24"}, {}},
      {"host and DNS after the subnets",
       make({"10.0.0.0/24"}, {"10.1.0.0/16"}, {host("intranet.corp.example", "10.0.0.5")},
            {"10.0.0.53"}),
       {"10.0.0.0/24", "10.1.0.0/16", "10.0.0.5/32", "10.0.0.53/32"},
       {"10.0.0.5 intranet.corp.example # harbex-vpn-client"}},
      {"a DNS server equal to a host address is listed once",
       make({}, {}, {host("a.corp.example", "10.0.0.5")}, {"10.0.0.5"}), {"10.0.0.5/32"},
       {"10.0.0.5 a.corp.example # harbex-vpn-client"}},
      {"an invalid name adds no line but its address is a prefix",
       make({}, {}, {host("bad_name!", "10.0.0.7"), host("ok.corp.example", "10.0.0.8")}, {}),
       {"10.0.0.7/32", "10.0.0.8/32"},
       {"10.0.0.8 ok.corp.example # harbex-vpn-client"}},
      {"IPv6 and loopback DNS servers are no prefixes",
       make({"10.0.0.0/24"}, {}, {}, {"fd00::53", "127.0.0.1", "::ffff:10.0.0.53", "junk"}),
       {"10.0.0.0/24", "10.0.0.53/32"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effectiveActivePrefixes(c.corp), c.prefixes) << c.what;
    EXPECT_EQ(detail::hostsFileLines(c.corp), c.lines) << c.what;
  }
  // The entry with an empty name must give no pattern: an empty name between the two white-space
  // parts would match nearly every line of a hosts file.
  EXPECT_EQ(detail::hostsFilePatterns(make({}, {}, {host("a-b.corp.example", "10.0.0.1"),
                                                    host("", "10.0.0.2")},
                                           {})),
            std::vector<std::string>{"\\sa\\-b\\.corp\\.example(\\s|$)"});
}

// Starts each test with a disconnected full-tunnel profile that already holds one of the two
// configured subnets, so an apply has something to keep as well as something to add.
class CorpSplitTunnelTest : public CorpVpnTest {
 protected:
  void SetUp() override {
    CorpVpnTest::SetUp();
    // The script writes its hosts backup into the data folder, so an apply fails unless that
    // folder exists.
    ASSERT_TRUE(config::EnsureDirs());
    corpnet::Profile office = profile("Office");
    office.routes = {"10.0.0.0/24"};
    addProfile(office);
    corp_.vpn_name = "Office";
    corp_.subnets = {"10.0.0.0/24", "10.20.0.0/16"};
    corp_.hosts = {host("intranet.corp.example", "10.0.0.5")};
  }

  // Returns a reference into net. The caller keeps the network in a local variable, or reads the
  // field within the same expression when it passes a temporary.
  static const corpnet::Profile& officeIn(const corpnet::Network& net) {
    for (const corpnet::Profile& p : net.profiles) {
      if (p.name == "Office") return p;
    }
    // Static, so that the reference stays valid after the failure has been recorded and the test
    // can run on.
    static corpnet::Profile none;
    ADD_FAILURE() << "no profile Office";
    return none;
  }
  std::string hosts() const { return readBytes(hostsPath()); }
  void setHosts(std::string_view bytes) const { writeBytes(hostsPath(), bytes); }

  // For applies that must succeed. Tests that expect a refusal call ApplyRoutesNoReconnect
  // themselves, since this helper would record a failure.
  Outcome apply() const {
    Outcome out = ApplyRoutesNoReconnect(corp_);
    EXPECT_TRUE(out.ok) << out.text;
    return out;
  }

  config::Corp corp_;
};

TEST_F(CorpSplitTunnelTest, ADisconnectedProfileGetsTheMissingPrefixesAndSplitMode) {
  setHosts("127.0.0.1 localhost\r\n");
  corp_.detected_dns = {"10.0.0.53"};
  const Outcome out = apply();
  EXPECT_EQ(out.text,
            "корпоративные назначения сохранены; профиль изменяется только в отключённом "
            "состоянии");
  corpnet::Network net = network();
  EXPECT_EQ(officeIn(net).routes,
            (std::vector<std::string>{"10.0.0.0/24", "10.20.0.0/16", "10.0.0.5/32", "10.0.0.53/32"}));
  EXPECT_TRUE(officeIn(net).split_tunneling);
  // The spaces around the name are trimmed before the profile is looked up.
  EXPECT_TRUE(IsSplitOn(" Office "));
  EXPECT_EQ(hosts(),
            "127.0.0.1 localhost\r\n10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n");
  // The backup is the file as it was before the first change, made once.
  EXPECT_EQ(readBytes(corpnet::HostsBackupPath(root_.path())), "127.0.0.1 localhost\r\n");
  // By now the hosts file holds our line, so a backup taken again would differ from the original
  // text.
  apply();
  EXPECT_EQ(readBytes(corpnet::HostsBackupPath(root_.path())), "127.0.0.1 localhost\r\n");
}

// The routes are still added while the connection is up: two subnets and one host address make
// three, as this record has no DNS server. Only the switch to split mode is left out.
TEST_F(CorpSplitTunnelTest, AConnectedProfileKeepsItsMode) {
  setHosts("");
  connect("Office");
  apply();
  corpnet::Network net = network();
  EXPECT_FALSE(officeIn(net).split_tunneling);
  EXPECT_EQ(officeIn(net).routes.size(), 3u);
  EXPECT_FALSE(IsSplitOn("Office"));
}

TEST_F(CorpSplitTunnelTest, RefusesSettingsThatRouteNothing) {
  // Any PowerShell start would now fail with another message, so the exact texts below also show
  // that the refusal comes before a script runs.
  replaceTool({"WindowsPowerShell", "v1.0", "powershell.exe"}, "exit 1");
  config::Corp nothing;
  nothing.vpn_name = "Office";
  // A loopback subnet is present in the record but yields no route, so the list is not empty and
  // the settings still route nothing.
  nothing.subnets = {"127.0.0.0/8"};
  EXPECT_EQ(ApplyRoutesNoReconnect(nothing),
            (Outcome{false,
                     "не найдены корпоративные подсети: сначала подключите VPN в обычном режиме и "
                     "обновите параметры либо добавьте подсеть вручную"}));
  // This record has routes, so the blank name alone causes the refusal.
  config::Corp unnamed = corp_;
  unnamed.vpn_name = " ";
  EXPECT_EQ(ApplyRoutesNoReconnect(unnamed), (Outcome{false, "профиль не выбран"}));
}

// The rewrite keeps every line of another origin as the bytes it was, in the
// file's own encoding, and removes only our lines and the lines that map one of
// the configured names.
TEST_F(CorpSplitTunnelTest, TheHostsRewriteKeepsOtherLinesByteForByte) {
  // Two hosts, so that the order of the written lines is visible as well.
  corp_.hosts = {host("intranet.corp.example", "10.0.0.5"), host("git.corp.example", "10.0.0.6")};
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // The expected tail of each rewritten file: our lines in record order, ending in CR LF whatever
  // line ends the rest of the file uses.
  const std::string ours =
      "10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n"
      "10.0.0.6 git.corp.example # harbex-vpn-client\r\n";
  // These bytes are not valid UTF-8, so a rewrite that decoded the file as UTF-8 would not give
  // them back unchanged.
  const std::string cp1251Comment = "# \xCA\xEE\xEC\xEC\xE5\xED\xF2\xE0\xF0\xE8\xE9\r\n";
  // Puts a zero byte after each character, which is correct UTF-16LE for ASCII input only.
  auto utf16le = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  // In the first case the tab-separated upper-case name goes because names match in any case, and
  // the stale host goes by its marker alone, although the record does not name it. The two names
  // that merely contain a configured one stay. The last line has no line end, so it gets CR LF
  // before ours are appended; otherwise the first of our lines would run on from it.
  const Case cases[] = {
      {"UTF-8 without a mark",
       "# Комментарий администратора\r\n"
       "10.1.1.1 wiki.other.example # добавлено другим инструментом\n"
       "10.9.9.9\tINTRANET.CORP.EXAMPLE\r\n"
       "10.9.9.8 myintranet.corp.example\r\n"
       "10.9.9.7 intranet.corp.example.other\r\n"
       "10.0.0.99 stale.corp.example # HARBEX-VPN-CLIENT\r\n"
       "127.0.0.1 localhost",
       "# Комментарий администратора\r\n"
       "10.1.1.1 wiki.other.example # добавлено другим инструментом\n"
       "10.9.9.8 myintranet.corp.example\r\n"
       "10.9.9.7 intranet.corp.example.other\r\n"
       "127.0.0.1 localhost\r\n" +
           ours},
      {"UTF-8 with its mark, the first line removed",
       "\xEF\xBB\xBF" "10.9.9.9 git.corp.example\r\n# Ж\r\n",
       "\xEF\xBB\xBF# Ж\r\n" + ours},
      {"the ANSI code page", cp1251Comment + "10.2.2.2 host\xE0.example\r\n",
       cp1251Comment + "10.2.2.2 host\xE0.example\r\n" + ours},
      {"UTF-16 with its mark",
       "\xFF\xFE" + utf16le("# keep\r\n10.9.9.9 git.corp.example\r\n"),
       "\xFF\xFE" + utf16le("# keep\r\n" + ours)},
      // A lone CR ends a line as CR LF and LF do; each kept line keeps its own.
      {"CR line ends among the others",
       "# keep\r10.9.9.9 git.corp.example\r10.1.1.1 wiki.other.example\n"
       "127.0.0.1 localhost\r\n10.9.9.8 INTRANET.corp.example\r# last",
       "# keep\r10.1.1.1 wiki.other.example\n127.0.0.1 localhost\r\n# last\r\n" + ours},
      {"UTF-16 with CR line ends",
       "\xFF\xFE" + utf16le("# keep\r10.9.9.9 git.corp.example\r# end\r"),
       "\xFF\xFE" + utf16le("# keep\r# end\r" + ours)},
  };
  for (const Case& c : cases) {
    setHosts(c.before);
    apply();
    // The second run removes the lines the first one added and appends them again, so the bytes
    // must come out identical.
    EXPECT_EQ(hosts(), c.after) << c.what;
    // A second apply changes nothing: one line of ours per host.
    apply();
    EXPECT_EQ(hosts(), c.after) << c.what << ", applied twice";
  }
}

// Without hosts there are no name patterns, so the marker alone has to find our lines, including
// one for a host the record never held. The subnets stay in the record, so the apply is not
// refused for routing nothing.
TEST_F(CorpSplitTunnelTest, AnApplyWithoutHostsRemovesEveryLineOfOurs) {
  setHosts("# keep\r\n10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n"
           "10.0.0.77 old.corp.example # harbex-vpn-client\r\n");
  corp_.hosts.clear();
  apply();
  EXPECT_EQ(hosts(), "# keep\r\n");
}

// Whatever fails in the rewrite, a whole hosts file stays in place and nothing
// is left beside it: a write cut short, and a replacement that Windows cannot
// move in, with the old file still in its place (1176) or already moved away
// (1177).
TEST_F(CorpSplitTunnelTest, AFailedRewriteLeavesTheOldFileWhole) {
  // The old line maps the configured name without our marker, so a rewrite that took effect in
  // spite of the fault would show in the comparison.
  const std::string before = "# Комментарий\r\n10.9.9.9 intranet.corp.example\r\n";
  struct Case {
    const char* what;
    std::function<void(corpnet::Network&)> fault;
    std::string message;
  };
  const Case cases[] = {
      {"a full disk",
       [](corpnet::Network& net) {
         net.hosts_write_fault = "There is not enough space on the disk.";
       },
       "There is not enough space on the disk."},
      {"1176", [](corpnet::Network& net) { net.hosts_replace_error = 1176; },
       "The file to be replaced has retained its original name."},
      {"1177", [](corpnet::Network& net) { net.hosts_replace_error = 1177; },
       "The file to be replaced has been renamed using the backup name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setHosts(before);
    // The network state outlives a case, so both faults are cleared before the next one is set.
    // The last case leaves just the replace error behind, which is why that alone is reset after
    // the loop.
    ASSERT_TRUE(corpnet::UpdateForTest([&](corpnet::Network& net) {
      net.hosts_write_fault.clear();
      net.hosts_replace_error = 0;
      c.fault(net);
    }));
    const Outcome out = ApplyRoutesNoReconnect(corp_);
    EXPECT_FALSE(out.ok);
    // The user sees a fixed prefix followed by the cause that Windows reported, and both parts are
    // checked.
    EXPECT_TRUE(out.text.starts_with("не удалось применить корпоративные маршруты: ")) << out.text;
    EXPECT_NE(out.text.find(c.message), std::string::npos) << out.text;
    EXPECT_EQ(hosts(), before);
    // The listing would reveal a new copy or a renamed old file left beside the hosts file. The
    // lasting backup does not appear here because it is kept in the data folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(hostsPath()).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"hosts"});
  }
  // With the fault gone the next apply goes through.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) { net.hosts_replace_error = 0; }));
  apply();
  EXPECT_EQ(hosts(), "# Комментарий\r\n10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n");
}

// ReplaceFile fails with 1177 (the old file already under the backup name) and
// moving it back fails too: the new copy is tried in its place, and what no
// move could put back, the next apply puts back before it reads the file.
TEST_F(CorpSplitTunnelTest, ADoubleFaultNeverLeavesTheHostsFileMissingForGood) {
  const std::string before = "# Комментарий\r\n10.9.9.9 intranet.corp.example\r\n";
  // The text after a successful rewrite. It also appears below in a run that reports failure, so
  // content and outcome have to be checked separately.
  const std::string after = "# Комментарий\r\n10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n";
  const fs::path folder = fs::path(hostsPath()).parent_path();
  auto namesInFolder = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  // Sets both kinds of fault at once and replaces earlier ones, so a call with 0 and an empty list
  // clears everything. The list names the files whose move is to fail.
  auto faults = [](int replaceError, std::vector<std::string> moves) {
    ASSERT_TRUE(corpnet::UpdateForTest([&](corpnet::Network& net) {
      net.hosts_replace_error = replaceError;
      net.hosts_move_faults = moves;
    }));
  };

  // Only the move of the old file back fails. The new copy then takes the free place, so the apply
  // reports an error although the hosts file already has the new content and nothing is left over.
  setHosts(before);
  faults(1177, {"hosts.velmora-old"});
  Outcome out = ApplyRoutesNoReconnect(corp_);
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("renamed using the backup name"), std::string::npos) << out.text;
  EXPECT_EQ(hosts(), after);
  EXPECT_EQ(namesInFolder(), std::vector<std::string>{"hosts"});

  // Now neither file can be moved, so no file named hosts exists. Both copies stay under their
  // side names, and the old one must still hold the original bytes for the recovery to use.
  setHosts(before);
  faults(1177, {"hosts.velmora-old", "hosts.velmora-new"});
  out = ApplyRoutesNoReconnect(corp_);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"hosts.velmora-new", "hosts.velmora-old"}));
  EXPECT_EQ(readBytes((folder / "hosts.velmora-old").string()), before);

  // The next apply first puts the old file back and then rewrites it as usual, so the result
  // equals an apply that never failed, and both side files are gone.
  faults(0, {});
  apply();
  EXPECT_EQ(hosts(), after);
  EXPECT_EQ(namesInFolder(), std::vector<std::string>{"hosts"});
}

// A UTF-16 file with an odd number of bytes is read in whole code units: the
// byte past the last one stays the file's last byte, and our lines go in whole
// units before it, once however often the apply runs.
TEST_F(CorpSplitTunnelTest, AUTF16FileWithAnOddNumberOfBytesGetsOurLinesOnce) {
  auto utf16le = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const std::string ours = "10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n";
  // In the first case the closing "\r" is one byte, half a code unit, so it is not a line end: "#
  // end" gets a full CR LF, our line follows, and the lone byte moves to the end. In the second
  // our line is already there and the spare "x" stays last, so the file must not change at all.
  const Case cases[] = {
      {"cut inside its last code unit",
       "\xFF\xFE" + utf16le("# keep\r\n10.9.9.9 intranet.corp.example\r\n# end") + "\r",
       "\xFF\xFE" + utf16le("# keep\r\n# end\r\n" + ours) + "\r"},
      {"one byte after its last line", "\xFF\xFE" + utf16le("# keep\r\n" + ours) + "x",
       "\xFF\xFE" + utf16le("# keep\r\n" + ours) + "x"},
  };
  for (const Case& c : cases) {
    setHosts(c.before);
    // Three runs, because our line placed at an odd offset would not be recognised by the next run
    // and would pile up.
    for (int run = 1; run <= 3; ++run) {
      apply();
      EXPECT_EQ(::testing::PrintToString(hosts()), ::testing::PrintToString(c.after))
          << c.what << ", applied " << run << " times";
    }
  }
}

TEST_F(CorpSplitTunnelTest, AMissingBackupFolderFailsTheScript) {
  setHosts("");
  // The backup is written to this folder before the hosts file is changed. The legacy clean-up
  // also works there but ignores missing files, so the apply gets as far as the script and the
  // error names the backup.
  fs::remove_all(config::BaseDir());
  const Outcome out = ApplyRoutesNoReconnect(corp_);
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("hosts.backup"), std::string::npos) << out.text;
}

TEST_F(CorpSplitTunnelTest, TheApplyDisarmsARecordedWatchdog) {
  setHosts("");
  // The contents do not matter to this test; it checks that a successful apply removes both the
  // state file and the old script.
  writeBytes(config::Path(kWatchdogStateFile), "{}");
  writeBytes(config::Path("corp-watchdog.ps1"), "old");
  apply();
  EXPECT_FALSE(fs::exists(config::Path(kWatchdogStateFile)));
  EXPECT_FALSE(fs::exists(config::Path("corp-watchdog.ps1")));
}

TEST_F(CorpSplitTunnelTest, FullTunnelTurnsSplitOffAndChecksIt) {
  setHosts("");
  apply();
  // Without this, a flag that had never been on would make the checks after the switch pass for
  // nothing.
  ASSERT_TRUE(IsSplitOn("Office"));
  auto ok = SetFullTunnelChecked(corp_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(IsSplitOn("Office"));
  EXPECT_FALSE(officeIn(network()).split_tunneling);
  // The routes stay in the profile.
  EXPECT_EQ(officeIn(network()).routes.size(), 3u);

  // A flag that Windows did not change.
  ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) {
    for (auto& p : net.profiles) p.split_tunneling = true;
  }));
  // The script now reports success with no output and changes nothing, so only the read-back can
  // notice that the flag is still on.
  ASSERT_TRUE(corpnet::OverrideScriptForTest({"full-tunnel", "", 0, 0}));
  auto unchanged = SetFullTunnelChecked(corp_);
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().message(),
            "Windows не отключила split-tunneling у профиля \"Office\"");

  // The text after the bar in the script's error line becomes the cause. Two prefixes precede it,
  // the one of the script run and, outside it, the one of the full-tunnel switch.
  ASSERT_TRUE(corpnet::OverrideScriptForTest({"full-tunnel", "VELMORA_ERROR|Access denied\n", 1, 0}));
  auto failed = SetFullTunnelChecked(corp_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "не удалось вернуть VPN-профиль в полный режим: не удалось применить корпоративные "
            "маршруты: Access denied");
}

// A profile shared by all users is found only with the matching scope switch, so both the read and
// the change have to work out the scope. The lower-case "shared" must find it too.
TEST_F(CorpSplitTunnelTest, TheSplitFlagOfTheAllUsersProfile) {
  corpnet::Profile shared = profile("Shared");
  shared.all_users = true;
  shared.split_tunneling = true;
  addProfile(shared);
  EXPECT_TRUE(IsSplitOn("shared"));
  EXPECT_FALSE(IsSplitOn("Nobody"));
  EXPECT_FALSE(IsSplitOn(""));
  // A name is enough here: unlike the apply, the full-tunnel switch does not ask for routes.
  config::Corp corp;
  corp.vpn_name = "Shared";
  ASSERT_TRUE(SetFullTunnelChecked(corp));
  EXPECT_FALSE(IsSplitOn("Shared"));
  corp.vpn_name = "Nobody";
  EXPECT_FALSE(SetFullTunnelChecked(corp));
}

TEST_F(CorpSplitTunnelTest, TheLegacyTaskAndItsFilesAreRemoved) {
  // The same path that TaskExists builds from SystemRoot, so writing a file here makes the task
  // exist.
  const std::string task = root_.path() + "/Windows/System32/Tasks/HarbexCorpApply";
  // With nothing to remove, the clean-up succeeds and the fixed message comes back.
  EXPECT_EQ(SetupTask(),
            (Outcome{true, "Velmora уже запущен с нужными правами; служебная задача не требуется"}));
  EXPECT_FALSE(TaskExists());

  writeBytes(task, "<Task/>");
  writeBytes(config::Path("corp-apply.ps1"), "x");
  writeBytes(config::Path("corp-apply.done"), "x");
  EXPECT_TRUE(TaskExists());
  ASSERT_TRUE(CleanupLegacyTask());
  EXPECT_FALSE(TaskExists());
  EXPECT_FALSE(fs::exists(config::Path("corp-apply.ps1")));
  EXPECT_FALSE(fs::exists(config::Path("corp-apply.done")));

  // A task that schtasks claims to delete but that stays.
  writeBytes(task, "<Task/>");
  // The exit code claims success while the task file stays, which only the second look for the
  // task can catch.
  replaceTool({"schtasks.exe"}, "exit 0");
  EXPECT_EQ(SetupTask(), (Outcome{false, "устаревшая задача HarbexCorpApply не удалена"}));
  // The failure is reported by its exit status; what schtasks wrote to its error stream is not
  // part of the message.
  replaceTool({"schtasks.exe"}, "echo 'ERROR: Access is denied.' >&2; exit 1");
  EXPECT_EQ(SetupTask(),
            (Outcome{false, "не удалось удалить устаревшую задачу HarbexCorpApply: exit status 1"}));
  // The apply stops at the task it cannot remove.
  EXPECT_FALSE(ApplyRoutesNoReconnect(corp_).ok);
  // Without SystemRoot there is no task to look for; a folder is no task.
  platform::sim::SetEnvironmentValueForTest("SystemRoot", " ");
  EXPECT_FALSE(TaskExists());
  // Brings SystemRoot back, so that the last check is false because of the folder and not because
  // the variable is blank.
  platform::sim::ClearEnvironmentForTest();
  fs::remove(task);
  fs::create_directories(task);
  EXPECT_FALSE(TaskExists());
}

TEST_F(CorpSplitTunnelTest, ResolveHostAnswersTheFirstIPv4Address) {
  // The IPv6 address stands first, so taking the first answer of any family would return the wrong
  // one.
  ASSERT_TRUE(corpnet::SetNameForTest("intranet.corp.example", {"fd00::5", "10.0.0.5", "10.0.0.6"}));
  ASSERT_TRUE(corpnet::SetNameForTest("v6only.corp.example", {"fd00::6"}));
  // The name is trimmed and its case does not matter.
  EXPECT_EQ(ResolveHost(" Intranet.Corp.Example "), "10.0.0.5");
  EXPECT_EQ(ResolveHost("v6only.corp.example"), "");
  EXPECT_EQ(ResolveHost("unknown.corp.example"), "");
  // A name that is no host name starts no PowerShell.
  const std::string ran = root_.path() + "/ran";
  replaceTool({"WindowsPowerShell", "v1.0", "powershell.exe"}, "touch '" + ran + "'; exit 1");
  EXPECT_EQ(ResolveHost("intranet corp"), "");
  EXPECT_EQ(ResolveHost("x'; calc; '"), "");
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(CorpSplitTunnelTest, ResolveHostWithinTellsALateAnswerFromNoAddress) {
  // Windows answers well within 15 seconds that the name is unknown, which gives an empty string
  // and not a missing value.
  EXPECT_EQ(ResolveHostWithin("unknown.corp.example", std::chrono::seconds(15)), "");
  // exec lets sleep take over the shell's process, so stopping that process at the limit leaves no
  // child running. 30 seconds is far beyond the 300 ms allowed.
  replaceTool({"WindowsPowerShell", "v1.0", "powershell.exe"}, "exec sleep 30");
  EXPECT_EQ(ResolveHostWithin("slow.corp.example", std::chrono::milliseconds(300)), std::nullopt);
}

}  // namespace
}  // namespace velmora::corp
