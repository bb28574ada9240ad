// The hosts rewrite of the split-tunnel script where more than one thing fails,
// at the next apply after such a failure, and on a UTF-16 file with an odd
// number of bytes: through PowerShell 7 with the stand-in cmdlets and through
// the C++ stand-in of powershell.exe alike (agreement_test_util.h), with the
// faults of the stand-in cmdlets ([IO.File]::Replace failing with 1177, and
// [IO.File]::Move failing for the named files).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/corp.h"
#include "corp/powershell.h"
#include "corp/split_tunnel.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/programs/powershell/agreement_test_util.h"
#include "testing/linux/pwsh.h"

// A namespace of its own: the test files of a component are compiled in
// batches, and these names would meet those of the other agreement tests.
namespace velmora::corp::hosts_rewrite_agreement {
namespace {

namespace corpnet = platform::sim::corpnet;
namespace pwsh7 = testing::pwsh;
using standin::powershell::AgreementCase;
using standin::powershell::ExpectStandInAgrees;
using standin::powershell::Outcome;

constexpr std::string_view kHosts = "Windows/System32/drivers/etc/hosts";
constexpr std::string_view kOldCopy = "Windows/System32/drivers/etc/hosts.velmora-old";
constexpr std::string_view kNewCopy = "Windows/System32/drivers/etc/hosts.velmora-new";

std::string path(std::string_view relative) {
  return std::string(relative);
}

corpnet::Network officeNetwork() {
  corpnet::Network net = corpnet::DefaultNetwork();
  corpnet::Profile p;
  p.name = "Office VPN";
  p.server = "vpn.corp.example";
  net.profiles.push_back(p);
  return net;
}

std::string officeApplyScript() {
  config::Corp corp;
  corp.enabled = true;
  corp.vpn_name = "Office VPN";
  corp.subnets = {"10.1.0.0/16"};
  corp.hosts = {{"intranet.corp.example", "10.0.0.5"}, {"mail.corp.example", "10.0.0.7"}};
  auto script = buildCorpScript(corp);
  EXPECT_TRUE(script) << script.error().message();
  return script ? *script : "";
}

constexpr std::string_view kOurs =
    "10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n"
    "10.0.0.7 mail.corp.example # harbex-vpn-client\r\n";

const std::string kBefore = "# hosts\r\n127.0.0.1 localhost\r\n10.9.9.9 intranet.corp.example\r\n";
const std::string kAfter = "# hosts\r\n127.0.0.1 localhost\r\n" + std::string(kOurs);

// The copies beside the hosts file that a case leaves, by path.
std::map<std::string, std::string> copiesIn(const Outcome& outcome) {
  std::map<std::string, std::string> copies;
  for (const auto& [file, bytes] : outcome.files) {
    if (file.find("velmora-") != std::string::npos) copies[file] = bytes;
  }
  return copies;
}

std::optional<std::string> hostsIn(const Outcome& outcome) {
  auto it = outcome.files.find(path(kHosts));
  if (it == outcome.files.end()) return std::nullopt;
  return it->second;
}

// Writes `bytes` at `relative` below the root, when given.
std::function<void(const std::string&)> leave(std::map<std::string, std::string> files) {
  return [files](const std::string& root) {
    for (const auto& [relative, bytes] : files) {
      standin::powershell::agreement::writeBytes(root + "/" + relative, bytes);
    }
  };
}

// ReplaceFile fails with 1177 (the hosts file already under the backup name)
// and the move back fails too: the script tries the other copy, and what it
// cannot put back the next apply does, before it reads the file. Each case
// runs in both tiers; the next apply runs on what the real PowerShell left.
TEST(CorpHostsRewriteAgreement, ADoubleFaultNeverLeavesTheHostsFileMissingForGood) {
  VELMORA_REQUIRE_PWSH();
  const std::string script = officeApplyScript();
  auto faulty = [](std::vector<std::string> moves, int replaceError = 1177) {
    corpnet::Network net = officeNetwork();
    net.hosts_replace_error = replaceError;
    net.hosts_move_faults = std::move(moves);
    return net;
  };
  const std::vector<AgreementCase> first = {
      {"1177, the old copy cannot move back", faulty({"hosts.velmora-old"}), kBefore, script},
      {"1177, neither copy can move", faulty({"hosts.velmora-old", "hosts.velmora-new"}), kBefore,
       script},
      {"copies left beside a whole file", officeNetwork(), kBefore, script, pwsh7::Mode::kLines,
       leave({{path(kOldCopy), "# stale old\r\n"}, {path(kNewCopy), "# stale new\r\n"}})},
      {"only the new copy left", officeNetwork(), std::nullopt, script, pwsh7::Mode::kLines,
       leave({{path(kNewCopy), "# the new one\r\n"}})},
      {"both copies left, the old one cannot move", faulty({"hosts.velmora-old"}, 0), std::nullopt,
       script, pwsh7::Mode::kLines,
       leave({{path(kOldCopy), "# the old one\r\n"}, {path(kNewCopy), kAfter}})},
  };
  const std::vector<Outcome> real = ExpectStandInAgrees(first, stdinScriptWrapper());
  ASSERT_EQ(real.size(), first.size());

  // The old copy could not move back: the new one stands, whole, and nothing
  // is left beside it; the apply still reports the failed replace.
  EXPECT_EQ(real[0].answer.exit, 1);
  EXPECT_EQ(hostsIn(real[0]), kAfter);
  EXPECT_TRUE(copiesIn(real[0]).empty()) << ::testing::PrintToString(copiesIn(real[0]));

  // Neither could move: both copies are whole beside the missing file.
  EXPECT_EQ(real[1].answer.exit, 1);
  EXPECT_EQ(hostsIn(real[1]), std::nullopt);
  EXPECT_EQ(copiesIn(real[1]),
            (std::map<std::string, std::string>{{path(kOldCopy), kBefore}, {path(kNewCopy), kAfter}}));

  // Copies of an earlier run beside a whole file are not read, and go.
  EXPECT_EQ(real[2].answer.exit, 0) << ::testing::PrintToString(real[2].answer.lines);
  EXPECT_EQ(hostsIn(real[2]), kAfter);
  EXPECT_TRUE(copiesIn(real[2]).empty());

  // A missing file is put back from a copy first: the old one, else the new.
  EXPECT_EQ(real[3].answer.exit, 0) << ::testing::PrintToString(real[3].answer.lines);
  EXPECT_EQ(hostsIn(real[3]), "# the new one\r\n" + std::string(kOurs));
  EXPECT_TRUE(copiesIn(real[3]).empty());
  EXPECT_EQ(real[4].answer.exit, 0) << ::testing::PrintToString(real[4].answer.lines);
  EXPECT_EQ(hostsIn(real[4]), kAfter);
  EXPECT_TRUE(copiesIn(real[4]).empty());

  // The next apply, with the faults gone, on what the double fault left.
  const std::map<std::string, std::string> left = copiesIn(real[1]);
  const std::vector<AgreementCase> next = {
      {"the next apply", officeNetwork(), std::nullopt, script, pwsh7::Mode::kLines, leave(left)},
  };
  const std::vector<Outcome> after = ExpectStandInAgrees(next, stdinScriptWrapper());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].answer.exit, 0) << ::testing::PrintToString(after[0].answer.lines);
  EXPECT_EQ(hostsIn(after[0]), kAfter);
  EXPECT_TRUE(copiesIn(after[0]).empty());
  // The backup of the data folder is taken from the file put back.
  const auto backup = after[0].files.find("ProgramData/Velmora/hosts.backup");
  ASSERT_NE(backup, after[0].files.end());
  EXPECT_EQ(backup->second, kBefore);
}

std::string utf16(std::string_view ascii, bool bigEndian) {
  std::string out;
  for (char c : ascii) {
    out += bigEndian ? '\0' : c;
    out += bigEndian ? c : '\0';
  }
  return out;
}

// A UTF-16 file with an odd number of bytes: the byte past the last whole code
// unit stays the file's last byte, and the lines are read, and ours added, in
// whole code units. A second apply leaves the bytes of the first.
TEST(CorpHostsRewriteAgreement, AUTF16FileWithAnOddNumberOfBytesGetsOurLinesOnce) {
  VELMORA_REQUIRE_PWSH();
  const std::string script = officeApplyScript();
  const std::string le = "\xFF\xFE";
  const std::string be = "\xFE\xFF";
  struct Fixture {
    std::string name;
    std::string hosts;
    std::optional<std::string> first;  // what the first apply leaves, when told
  };
  const std::vector<Fixture> fixtures = {
      {"UTF-16 LE cut inside its last code unit",
       le + utf16("# keep\r\n10.9.9.9 intranet.corp.example\r\n127.0.0.1 localhost", false) + "\r",
       le + utf16("# keep\r\n127.0.0.1 localhost\r\n" + std::string(kOurs), false) + "\r"},
      {"UTF-16 LE with one byte after its last line",
       le + utf16("# keep\r\n10.0.0.5 intranet.corp.example # harbex-vpn-client\r\n", false) + "x",
       le + utf16("# keep\r\n" + std::string(kOurs), false) + "x"},
      {"UTF-16 BE with one byte after its last line",
       be + utf16("# keep\r\n10.9.9.9 MAIL.corp.example\r\n", true) + std::string(1, '\0'),
       be + utf16("# keep\r\n" + std::string(kOurs), true) + std::string(1, '\0')},
      {"UTF-16 LE with a byte lost inside",
       le + utf16("# keep\r\n", false) + utf16("127.0.0.1 localhost\r\n# end\r\n", false).substr(1),
       std::nullopt},
      {"UTF-16 LE with only its mark and one byte", le + "\n",
       le + utf16(std::string(kOurs), false) + "\n"},
  };
  std::vector<AgreementCase> once;
  for (const Fixture& f : fixtures) once.push_back({f.name, officeNetwork(), f.hosts, script});
  const std::vector<Outcome> first = ExpectStandInAgrees(once, stdinScriptWrapper());
  ASSERT_EQ(first.size(), fixtures.size());
  std::vector<AgreementCase> twice;
  for (size_t i = 0; i < fixtures.size(); ++i) {
    SCOPED_TRACE(fixtures[i].name);
    EXPECT_EQ(first[i].answer.exit, 0) << ::testing::PrintToString(first[i].answer.lines);
    ASSERT_TRUE(hostsIn(first[i]));
    if (fixtures[i].first) {
      EXPECT_EQ(::testing::PrintToString(*hostsIn(first[i])),
                ::testing::PrintToString(*fixtures[i].first));
    }
    EXPECT_EQ(hostsIn(first[i])->size() % 2, 1u);
    twice.push_back({fixtures[i].name + ", applied again", officeNetwork(), *hostsIn(first[i]), script});
  }
  const std::vector<Outcome> second = ExpectStandInAgrees(twice, stdinScriptWrapper());
  ASSERT_EQ(second.size(), fixtures.size());
  for (size_t i = 0; i < fixtures.size(); ++i) {
    SCOPED_TRACE(fixtures[i].name);
    EXPECT_EQ(second[i].answer.exit, 0);
    EXPECT_EQ(::testing::PrintToString(hostsIn(second[i]).value_or("none")),
              ::testing::PrintToString(*hostsIn(first[i])));
  }
}

}  // namespace
}  // namespace velmora::corp::hosts_rewrite_agreement
