#include "corp/powershell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "corp/corp_test_util.h"
#include "corp/tun_bypass.h"
#include "winutil/powershell_quote.h"
#include "winutil/process.h"

namespace velmora::corp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CorpPowerShellTest : public CorpVpnTest {
 protected:
  static void fakePowerShell(const std::string& body) {
    replaceTool({"WindowsPowerShell", "v1.0", "powershell.exe"}, body);
  }
};

// The text is what follows the last marker, else the output, standard error included, else the
// exit status. A marker followed only by blanks counts as empty, hence "exit status 1".
TEST_F(CorpPowerShellTest, FailureTextComesFromTheLastMarkerOrTheExitStatus) {
  struct Case {
    std::string script;
    std::string want;
  };
  // One character over the limit: 701 are cut to 700 plus an ellipsis, while exactly 700 pass
  // unchanged.
  const std::string long701(701, 'x');
  const std::string cyrillic701 = [] {
    std::string s;
    for (int i = 0; i < 701; ++i) s += "ж";
    return s;
  }();
  // Each letter takes two bytes in UTF-8, so 1400 bytes are 700 letters: the limit counts
  // characters, not bytes, and never splits one.
  const std::string cyrillic700 = cyrillic701.substr(0, 1400);
  const Case cases[] = {
      // The script's own text holds the marker: the last one wins, white space
      // collapsed.
      {"printf 'noise\\r\\nVELMORA_ERROR|first\\nVELMORA_ERROR|Access is\\r\\n  denied.\\n'; exit 1",
       "Access is denied."},
      {"echo 'no marker at all' >&2; exit 1", "no marker at all"},
      {"exit 3", "exit status 3"},
      {"printf 'VELMORA_ERROR|   \\n'; exit 1", "exit status 1"},
      {"printf 'VELMORA_ERROR|" + long701 + "'; exit 1", std::string(700, 'x') + "…"},
      {"printf 'VELMORA_ERROR|" + cyrillic701 + "'; exit 1", cyrillic700 + "…"},
      {"printf 'VELMORA_ERROR|" + std::string(700, 'y') + "'; exit 1", std::string(700, 'y')},
  };
  for (const Case& c : cases) {
    fakePowerShell(c.script);
    ScriptRun run = runPowerShellScript("'x'", 10s);
    ASSERT_FALSE(run.status) << c.script;
    EXPECT_EQ(run.status.error().message(), c.want) << c.script;
  }
}

TEST_F(CorpPowerShellTest, SuccessKeepsTheOutputAndSendsTheScriptOnStandardInput) {
  const std::string argsFile = root_.path() + "/args";
  // Records the arguments one per line, then echoes standard input between blank lines, which the
  // expected output no longer has.
  fakePowerShell("printf '%s\\n' \"$@\" > '" + argsFile + "'\nprintf ' \\r\\n'; cat; printf '\\r\\n\\n'");
  ScriptRun run = runPowerShellScript("$n='Main Office''s VPN'\r\n'connected'", 10s);
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.output, "$n='Main Office''s VPN'\n'connected'");
  std::ifstream args(argsFile);
  std::string line, all;
  while (std::getline(args, line)) all += line + "|";
  // The encoded argument is the fixed wrapper; the script itself never appears on the command
  // line.
  EXPECT_EQ(all, "-NoProfile|-NonInteractive|-ExecutionPolicy|Bypass|-EncodedCommand|" +
                     winutil::EncodePowerShellCommand(stdinScriptWrapper()) + "|");
}

TEST_F(CorpPowerShellTest, TheLimitBeatsTheExitCode) {
  // With exec, sleep replaces the shell, so ending the started process leaves no child holding the
  // output open.
  fakePowerShell("printf 'VELMORA_ERROR|late'; exec sleep 30");
  ScriptRun run = runPowerShellScript("'x'", 1500ms);
  ASSERT_FALSE(run.status);
  // The marker already printed is ignored, and 1.5 s is shown rounded as 2s.
  EXPECT_EQ(run.status.error().message(), "PowerShell превысил 2s: context deadline exceeded");
}

TEST_F(CorpPowerShellTest, EachChannelNamesItsOwnLimit) {
  // Sleeps longer than the longest of the three limits, 30 s.
  fakePowerShell("exec sleep 60");
  std::string query, profile, bypass;
  runWhileTimePasses([&] { query = pwsh("'x'").status.error().message(); });
  runWhileTimePasses([&] { profile = runGeneratedCorpScript("'x'").error().message(); });
  runWhileTimePasses([&] { bypass = detail::runTunBypassPowerShell("'x'").error().message(); });
  EXPECT_EQ(query, "PowerShell превысил 15s: context deadline exceeded");
  EXPECT_EQ(profile,
            "не удалось применить корпоративные маршруты: PowerShell превысил 30s: context "
            "deadline exceeded");
  EXPECT_EQ(bypass,
            "системная команда маршрутизации: PowerShell превысил 8s: context deadline exceeded");
}

TEST_F(CorpPowerShellTest, MissingPowerShellFailsWithTheStartFailure) {
  auto path = winutil::PowerShellPath();
  ASSERT_TRUE(path);
  fs::remove(*path);
  ScriptRun run = pwsh("'x'");
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.status.error().message().find("powershell.exe"), std::string::npos)
      << run.status.error().message();
}

TEST(CorpPsLiteral, DoublesEveryQuoteCharacter) {
  EXPECT_EQ(psLiteral("Main Office's VPN"), "'Main Office''s VPN'");
  // PowerShell also takes typographic single quotes as string delimiters, so each is doubled as
  // itself.
  EXPECT_EQ(psLiteral("Office’s ‘x‚ y‛"), "'Office’’s ‘‘x‚‚ y‛‛'");
  EXPECT_EQ(psLiteral(""), "''");
}

}  // namespace
}  // namespace velmora::corp
